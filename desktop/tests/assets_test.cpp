/*
 * Checks the table of web files built into the program: its bytes, script hashes, path lookup,
 * content types and page policy. Most tests compare a fixture table with the files on disk it was
 * made from, with openssl as a second opinion on the hashes. The last one looks at the shipped
 * table, whose content may change, and so tests relations between its parts instead of exact
 * values.
 */
#include "zarnet/assets.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <vector>

#include "desktop_support.hpp"
#include "zarnet/config.hpp"

namespace zarnet_test {
const zarnet::assets::Table& fixture_assets();
}

namespace zarnet::assets {
namespace {

namespace fs = std::filesystem;

using zarnet_test::read;

// Returns what the command prints, without the line ends at its end, or an empty string if no pipe
// can be opened.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  // A line longer than 255 characters arrives in several pieces, which are simply joined.
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

const Table& fixture() { return zarnet_test::fixture_assets(); }

// Every file of the build folder, plus the bridge client added under its own key.
std::vector<std::pair<std::string, fs::path>> fixture_files() {
  std::vector<std::pair<std::string, fs::path>> files;
  const fs::path root = ZARNET_FIXTURE_WEB;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Keys start with a slash and are relative to the root: assets/app.css below it becomes
    // /assets/app.css.
    if (entry.is_regular_file()) files.emplace_back("/" + fs::relative(entry.path(), root).generic_string(), entry.path());
  }
  // This one lies outside the fixture folder, so the walk above does not meet it, yet the table
  // must hold it.
  files.emplace_back("/assets/bridge.js", ZARNET_BRIDGE_CLIENT);
  return files;
}

TEST(Assets, EveryFileIsInTheTableWithItsBytes) {
  const auto files = fixture_files();
  // Equal counts rule out entries without a file; the loop then finds files without an entry.
  EXPECT_EQ(fixture().entries.size(), files.size());
  for (const auto& [key, path] : files) {
    const Entry* entry = find(fixture(), key);
    // ASSERT, not EXPECT, because the next step follows the pointer.
    ASSERT_NE(entry, nullptr) << key;
    auto bytes = decompress(*entry);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, read(path)) << key;
  }
}

TEST(Assets, ScriptHashesAreThoseOfOpenssl) {
  std::set<std::string> expected;
  for (const auto& [key, path] : fixture_files()) {
    // Source maps such as main.js.map do not end in .js and get no hash.
    if (!key.ends_with(".js")) continue;
    // Builds the form a content security policy expects, with the single quotes as part of the
    // source.
    expected.insert("'sha256-" + run("openssl dgst -sha256 -binary '" + path.string() + "' | base64") + "'");
  }
  const std::set<std::string> got(fixture().script_hashes.begin(), fixture().script_hashes.end());
  EXPECT_EQ(got, expected);
  // The sets above hide order and repeats, so the count is checked on the list itself.
  EXPECT_EQ(fixture().script_hashes.size(), 3u);
}

TEST(Assets, PathsFindTheirFiles) {
  // A path may leave out .html or /index.html, and one slash at the end is ignored. Escapes are
  // decoded, so %61pp.css finds app.css. Whatever matches no file, a broken escape such as %zz or
  // two slashes at the end included, gets the index page, which lets the page handle its own
  // routes such as /at/team/c/7.
  const struct {
    std::string_view requested;
    std::string_view found;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/at/team/c/7", "/index.html"},
      {"/at/team:8443/c/7", "/index.html"},
      {"/about", "/about.html"},
      {"/about/", "/about.html"},
      {"/about.html", "/about.html"},
      {"/nested", "/nested/index.html"},
      {"/nested/", "/nested/index.html"},
      {"/assets/app.css", "/assets/app.css"},
      {"/assets/%61pp.css", "/assets/app.css"},
      {"/assets/with%20space.txt", "/assets/with space.txt"},
      {"/assets/with space.txt", "/assets/with space.txt"},
      {"/assets/missing.js", "/index.html"},
      {"/assets/100%", "/index.html"},
      {"/assets/%zz", "/index.html"},
      {"/assets/app.css//", "/index.html"},
  };
  for (const auto& c : cases) {
    const Entry* entry = resolve(fixture(), c.requested);
    ASSERT_NE(entry, nullptr) << c.requested;
    EXPECT_EQ(entry->path, c.found) << c.requested;
  }
}

TEST(Assets, ContentTypes) {
  const struct {
    std::string_view requested;
    std::string_view type;
  } cases[] = {
      {"/", "text/html"},
      {"/at/team/c/7", "text/html"},
      {"/about", "text/html"},
      {"/assets/main.js", "text/javascript"},
      {"/assets/app.css", "text/css"},
      {"/assets/icon.png", "image/png"},
      {"/assets/font.woff2", "application/font-woff"},
      {"/assets/main.js.map", "application/json"},
      {"/assets/with%20space.txt", "text/plain"},
      {"/assets/blob.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    auto answer = serve(fixture(), c.requested);
    ASSERT_TRUE(answer) << c.requested;
    EXPECT_EQ(answer->content_type, c.type) << c.requested;
    // Compares two truth values, so it fails both for a page without a policy and for a policy on
    // any other type.
    EXPECT_EQ(answer->policy.has_value(), c.type == "text/html") << c.requested;
  }
}

// Builds the whole policy text, which is compared character by character: the directives stand in
// alphabetical order and the script hashes in the order of the table. The nonce appears in
// style-src alone, as scripts are allowed by hash.
std::string expected_policy(std::string_view nonce) {
  std::string scripts;
  for (const auto& hash : fixture().script_hashes) scripts += " " + std::string(hash);
  return "base-uri 'none'; connect-src 'self' ipc: https: wss: http: ws:; default-src 'self'; font-src 'self'; "
         "form-action 'none'; frame-src blob:; img-src 'self' blob: data: https: http:; "
         "media-src 'self' blob: https: http:; script-src 'self'" +
         scripts + "; style-src 'self' 'unsafe-inline' 'nonce-" + std::string(nonce) + "'; worker-src 'self'";
}

TEST(Assets, ThePageCarriesItsPolicyWithTheNonceOfItsStyle) {
  // A fixed nonce source makes both policy and page predictable.
  auto answer = serve(fixture(), "/", [] { return std::expected<std::string, Error>("42"); });
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->policy);
  EXPECT_EQ(*answer->policy, expected_policy("42"));
  EXPECT_NE(answer->body.find("<style nonce=\"42\">"), std::string::npos);
  // No placeholder may stay behind, or that element would carry a nonce the policy does not name.
  EXPECT_EQ(answer->body.find(nonce_placeholder), std::string::npos);
}

// Uses the default nonce source. Within one load the header and the page must agree, or the
// browser would refuse the style; between two loads the nonces must differ, so the set ends with
// two.
TEST(Assets, EachLoadOfThePageHasItsOwnNonce) {
  std::set<std::string> nonces;
  const std::regex in_header("'nonce-([0-9]+)'");
  const std::regex in_body("nonce=\"([0-9]+)\"");
  for (int i = 0; i < 2; ++i) {
    auto answer = serve(fixture(), "/index.html");
    ASSERT_TRUE(answer && answer->policy);
    std::smatch header;
    std::smatch body;
    ASSERT_TRUE(std::regex_search(*answer->policy, header, in_header));
    ASSERT_TRUE(std::regex_search(answer->body, body, in_body));
    EXPECT_EQ(header[1].str(), body[1].str());
    EXPECT_EQ(*answer->policy, expected_policy(header[1].str()));
    nonces.insert(header[1].str());
  }
  EXPECT_EQ(nonces.size(), 2u);
}

TEST(Assets, ANonceFailureFailsThePageOnly) {
  // Stands for a random source that fails. The page needs a nonce and reports the error, while a
  // stylesheet carries no policy and is served as usual.
  const NonceSource broken = [] { return std::expected<std::string, Error>(std::unexpected(Error{error::Kind::Random, ""})); };
  EXPECT_EQ(serve(fixture(), "/", broken).error().kind, error::Kind::Random);
  EXPECT_TRUE(serve(fixture(), "/assets/app.css", broken));
}

TEST(Assets, ATableWithoutIndexFailsUnknownPaths) {
  // Copies each entry but the index page, which takes away what unknown paths fall back to. /about
  // still works because it has its own file.
  std::vector<Entry> entries;
  for (const auto& entry : fixture().entries) {
    if (entry.path != "/index.html") entries.push_back(entry);
  }
  const Table table{entries, fixture().script_hashes, {}};
  EXPECT_EQ(resolve(table, "/at/x"), nullptr);
  EXPECT_EQ(resolve(table, "/"), nullptr);
  EXPECT_EQ(serve(table, "/").error().kind, error::Kind::NoAsset);
  EXPECT_TRUE(serve(table, "/about"));
}

TEST(Assets, ACorruptEntryIsAnError) {
  // The length is given because the data holds a zero byte; without it the view would end after
  // the first byte.
  const Entry entry{"/x.js", std::string_view("\xff\x00\x13", 3), 10};
  EXPECT_EQ(decompress(entry).error().kind, error::Kind::Decompress);
}

TEST(Assets, TheShippedBuildHasItsPageAndScripts) {
  const auto& shipped = zarnet::web_assets();
  ASSERT_NE(find(shipped, "/index.html"), nullptr);
  std::size_t scripts = 0;
  // Each comparison adds 0 or 1, giving the number of scripts, which must equal the number of
  // hashes.
  for (const auto& entry : shipped.entries) scripts += entry.path.ends_with(".js");
  EXPECT_EQ(shipped.script_hashes.size(), scripts);
  auto page = serve(shipped, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body.find(nonce_placeholder), std::string::npos);
  EXPECT_NE(page->policy->find("'nonce-"), std::string::npos);
}

}  // namespace
}  // namespace zarnet::assets
