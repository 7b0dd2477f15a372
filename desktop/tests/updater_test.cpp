/*
 * Runs the real HttpUpdater against a local TLS server with packages signed by minisign, then
 * checks the final state, the error text and the files on disk. SetUp lays out the old programs,
 * the new package and two key pairs in a temporary folder, publish() sets what the server answers,
 * and check() runs one check through a fresh Updates on the calling thread. The callbacks append
 * to the fixture's events, states and pieces, which carry over between checks until a test clears
 * them. Tests often publish first and then override one path, so that order matters.
 */
#include "zarnet/updater.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop_support.hpp"
#include "zarnet_platform/base64.hpp"
#include "zarnet_platform/json.hpp"
#include "zarnet_testing/http_server.hpp"
#include "zarnet_testing/test_ca.hpp"

namespace zarnet::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using zarnet_test::read;

// Both the public key file and the signature file go to the updater as base64 of their whole text,
// comment lines included.
std::string b64(const std::string& text) { return zarnet_platform::base64::encode(std::string_view(text)); }

TEST(Versions, NewerIsSemanticOrder) {
  EXPECT_TRUE(newer("0.4.0", "0.3.2"));
  // The parts compare as numbers: 10 is above 2, although as text "0.3.10" sorts before "0.3.2".
  EXPECT_TRUE(newer("0.3.10", "0.3.2"));
  EXPECT_TRUE(newer("v1.0.0", "0.3.2"));
  // A pre-release ranks below the release with the same numbers, so a beta user is offered the
  // final version and the reverse is refused.
  EXPECT_TRUE(newer("0.3.2", "0.3.2-beta.1"));
  EXPECT_FALSE(newer("0.3.2", "0.3.2"));
  EXPECT_FALSE(newer("0.3.1", "0.3.2"));
  EXPECT_FALSE(newer("0.3.2-rc.1", "0.3.2"));
  // Text that is no version counts as not newer, so a garbled manifest version starts no update.
  EXPECT_FALSE(newer("nonsense", "0.3.2"));
}

// A release server over TLS with packages signed at test time by Debian's minisign.
struct Release : ::testing::Test {
  // Declared before the server, which takes its certificate from it, and so destroyed after it.
  zarnet_testing::TestCa ca;
  std::unique_ptr<zarnet_testing::HttpServer> server;
  fs::path dir;
  fs::path installed;
  std::vector<std::string> events;

  void SetUp() override {
    ::setenv("CURL_CA_BUNDLE", ca.ca_file().c_str(), 1);
    server = std::make_unique<zarnet_testing::HttpServer>(zarnet_testing::HttpServer::Options{.tls = ca.leaf()});
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer; dir
    // then takes its own copy of the path.
    std::string pattern = (fs::temp_directory_path() / "zarnet-release-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    installed = dir / "installed";
    fs::create_directories(installed);
    fs::create_directories(dir / "new");
    for (const char* name : {"zarnet", "zarnet-runner", "zarnet-agent-host"}) {
      std::ofstream(installed / name) << "old " << name;
      // name[6] differs by program: "zarnet" has six characters, so index 6 is its terminating
      // zero byte, while the two longer names have '-' there. Each new program is therefore at
      // least 300,000 bytes and differs from its old file in content and size.
      std::ofstream(dir / "new" / name) << "new " << name << std::string(300000, static_cast<char>(name[6]));
    }
    // Bytes that do not compress: a package of several progress steps.
    ASSERT_EQ(sh("head -c 700000 /dev/urandom >> new/zarnet-agent-host"), 0);
    ASSERT_EQ(sh("tar -C new -czf package.tar.gz zarnet zarnet-runner zarnet-agent-host"), 0);
    // -W makes the keys without a password, so later signing asks for nothing. The settings name
    // only one.pub; two.key exists to make a valid signature by the wrong signer.
    ASSERT_EQ(sh("minisign -G -W -p one.pub -s one.key && minisign -G -W -p two.pub -s two.key"), 0);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs the command inside dir and returns the raw status of std::system, which is 0 only when
  // everything succeeded. The parentheses keep a chain of && together after the cd, and input from
  // /dev/null means that a tool that asks a question gets end of file instead of hanging the test.
  int sh(const std::string& command) {
    return std::system(("cd '" + dir.string() + "' && (" + command + ") >/dev/null 2>&1 </dev/null").c_str());
  }
  // Signs whatever package.tar.gz holds at the moment of the call and replaces package.sig, so a
  // test that wants another package signed must first put it under that name. The trusted comment
  // "version:X" is what the updater compares with the announced version. The check is an EXPECT
  // because an ASSERT cannot be used in a function that returns a value.
  std::string signature(const std::string& key, const std::string& version, const std::string& extra = "") {
    EXPECT_EQ(sh("minisign -S " + extra + " -s " + key + " -m package.tar.gz -x package.sig -t 'version:" + version + "'"), 0);
    return b64(read(dir / "package.sig"));
  }
  // The served package is a separate argument from the signed one, so a test can serve bytes that
  // its signature does not cover. Both paths are set anew, which also undoes overrides left by an
  // earlier case.
  void publish(const std::string& version, const std::string& sig, const std::string& package) {
    const nlohmann::json manifest{
        {"version", version},
        {"notes", "notes"},
        {"pub_date", "2026-12-01T00:00:00Z"},
        {"platforms", {{"linux-x86_64", {{"url", server->url("/package")}, {"signature", sig}}}}}};
    server->answer("/latest.json", zarnet_testing::Response{.body = manifest.dump()});
    server->answer("/package", zarnet_testing::Response{.body = package});
  }
  UpdaterSettings settings() {
    return {server->url("/latest.json"), b64(read(dir / "one.pub")), "0.3.2", installed};
  }
  // The settings are captured by value because the factory runs later, inside run_check, when the
  // caller's copy may be gone. The callbacks use the fixture through this, so the returned object
  // must not outlive the test.
  Updates updates(const UpdaterSettings& settings) {
    return Updates(
        "0.3.2",
        [this, settings]() -> std::expected<std::unique_ptr<Updater>, std::string> {
          return std::make_unique<Recording>(std::make_unique<HttpUpdater>(settings), pieces);
        },
        [this](const UpdateState& s) {
          events.push_back(s.status);
          states.push_back(s);
        });
  }
  // Each call makes a new Updates, so a "ready" or an error from an earlier check cannot affect
  // this one; what persists is the server's answers, the installed files and the recorded vectors.
  // The adjust function changes a private copy of the settings.
  UpdateState check(const std::function<void(UpdaterSettings&)>& adjust = {}) {
    auto with = settings();
    if (adjust) adjust(with);
    return updates(with).run_check(true);
  }
  // The programs' folder holds the three programs and nothing else.
  bool only_programs() {
    std::vector<std::string> names;
    // The directory comes in no fixed order, hence the sort before comparing. A leftover temporary
    // or backup file makes the list longer and the comparison false.
    for (const auto& entry : fs::directory_iterator(installed)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names == std::vector<std::string>{"zarnet", "zarnet-agent-host", "zarnet-runner"};
  }

  // The updater as it is, with each piece that the download hands on noted.
  struct Recording final : Updater {
    std::unique_ptr<Updater> real;
    // A reference to the fixture's vector, because the updater belongs to the Updates and is gone
    // by the time a test reads the pieces.
    std::vector<std::uint64_t>& pieces;
    Recording(std::unique_ptr<Updater> updater, std::vector<std::uint64_t>& into) : real(std::move(updater)), pieces(into) {}
    std::expected<std::optional<Found>, std::string> check() override { return real->check(); }
    std::expected<void, std::string> download(
        const Found& update, const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& chunk) override {
      return real->download(update, [&](std::uint64_t length, std::optional<std::uint64_t> total) {
        // Noted before it is passed on, so the list holds the raw piece sizes whether or not
        // Updates turns them into a report.
        pieces.push_back(length);
        chunk(length, total);
      });
    }
    std::expected<void, std::string> install() override { return real->install(); }
    // Without this forward a cancel would end at the wrapper and the real transfer would go on
    // waiting.
    void cancel() override { real->cancel(); }
  };
  std::vector<std::uint64_t> pieces;
  std::vector<UpdateState> states;
  // Compares content with what SetUp wrote, so a program replaced by anything else, emptied or
  // missing gives false.
  bool untouched() {
    for (const char* name : {"zarnet", "zarnet-runner", "zarnet-agent-host"}) {
      if (read(installed / name) != std::string("old ") + name) return false;
    }
    return true;
  }
};

TEST_F(Release, AnUpdateIsVerifiedAndReplacesTheThreePrograms) {
  // Once with minisign's default signature and once with -l, its legacy format; both must be
  // accepted.
  for (const std::string extra : {"", "-l"}) {
    // The first pass leaves the new programs in place. Without the reset the second pass would
    // find the expected content even if nothing had been installed.
    for (const char* name : {"zarnet", "zarnet-runner", "zarnet-agent-host"}) std::ofstream(installed / name) << "old " << name;
    publish("0.4.0", signature("one.key", "0.4.0", extra), read(dir / "package.tar.gz"));
    const auto state = check();
    EXPECT_EQ(state.status, "ready") << state.json();
    EXPECT_EQ(state.version, "0.4.0");
    EXPECT_EQ(state.downloaded, read(dir / "package.tar.gz").size());
    for (const char* name : {"zarnet", "zarnet-runner", "zarnet-agent-host"}) {
      EXPECT_EQ(read(installed / name), read(dir / "new" / name)) << name;
      // A file made through ofstream has no execute permission, so in the first pass the bit can
      // come only from the install.
      EXPECT_EQ(fs::status(installed / name).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    }
    EXPECT_EQ(events.front(), "checking");
    EXPECT_EQ(events.back(), "ready");
    // The fixture keeps appending, so without this front() in the second pass would still be the
    // first pass's event.
    events.clear();
  }
}

TEST_F(Release, NoNewerVersionIsUpToDate) {
  // The package and signature are valid, which leaves the equal version as the one reason not to
  // install.
  publish("0.3.2", signature("one.key", "0.3.2"), read(dir / "package.tar.gz"));
  EXPECT_EQ(check().status, "upToDate");
  EXPECT_TRUE(untouched());
}

TEST_F(Release, WhatFailsLeavesTheProgramsAlone) {
  const std::string package = read(dir / "package.tar.gz");
  std::string changed = package;
  // Flips one bit in the middle and keeps the length, so a size check cannot catch it; the
  // signature has to.
  changed[changed.size() / 2] ^= 1;
  const struct {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"a changed byte", [&] { publish("0.4.0", signature("one.key", "0.4.0"), changed); }, "the signature does not verify"},
      {"another key", [&] { publish("0.4.0", signature("two.key", "0.4.0"), package); }, "the signature was made with another key"},
      {"an edited trusted comment",
       [&] {
         // Called for the package.sig it leaves behind; the returned text is not used, because the
         // file has to be edited before it is encoded.
         signature("one.key", "0.4.0");
         std::string file = read(dir / "package.sig");
         // 13 is the length of "version:0.4.0". The signature over the package stays valid, so
         // what must fail is the second signature, which covers the trusted comment.
         file.replace(file.find("version:0.4.0"), 13, "version:0.4.0 edited");
         publish("0.4.0", b64(file), package);
       },
       "the signature's trusted comment does not verify"},
      {"another version",
       [&] { publish("0.4.0", signature("one.key", "0.4.1"), package); },
       "The update was signed for version 0.4.1 but the update endpoint announced version 0.4.0. The endpoint response "
       "may have been tampered with to force installing a different release."},
      {"no package",
       [&] {
         publish("0.4.0", signature("one.key", "0.4.0"), package);
         server->answer("/package", zarnet_testing::Response{.status = 404, .body = "gone"});
       },
       "`Download request failed with status: 404 Not Found`"},
      {"no manifest",
       [&] { server->answer("/latest.json", zarnet_testing::Response{.body = "<html>not json</html>"}); },
       "Could not fetch a valid release JSON from the remote"},
      {"an oversized package",
       [&] {
         publish("0.4.0", signature("one.key", "0.4.0"), package);
         // The header announces 300,000,000 bytes against a limit of 268,435,456, while the body
         // is a single byte, so the refusal has to come from the announced length.
         server->answer("/package", zarnet_testing::Response{.headers = {{"Content-Length", "300000000"}}, .body = "x", .close = true});
       },
       "the update package is over 256 MiB"},
  };
  for (const auto& c : cases) {
    // The cases share one server and one folder. That works because each failure must leave the
    // old programs as they were, which is checked at the end of each pass.
    c.arrange();
    const auto state = check();
    EXPECT_EQ(state.status, "error") << c.name;
    EXPECT_EQ(state.error, c.error) << c.name;
    EXPECT_TRUE(untouched()) << c.name;
  }
}

TEST_F(Release, APackageThatGrowsPastTheLimitWithoutAnnouncingItFails) {
  publish("0.4.0", signature("one.key", "0.4.0"), "");
  std::string big = read(dir / "package.tar.gz");
  // Pads to 1,048,577 bytes, one over the limit set below. The package must be smaller than that,
  // or the unsigned subtraction would wrap to a huge length.
  big += std::string((1u << 20) - big.size() + 1, 'x');
  // Chunked, so no length is announced and the limit can be noticed only by counting the bytes
  // that arrive. The padding also breaks the signature, but the size error must come first.
  server->answer("/package", zarnet_testing::Response{.body = big, .chunked = true});
  const auto state = check([](UpdaterSettings& s) { s.package_limit = 1u << 20; });
  EXPECT_EQ(state.error, "the update package is over 1 MiB");
  EXPECT_TRUE(untouched());
}

// The progress events of the download, as the page receives them.
std::vector<UpdateState> reports(const std::vector<UpdateState>& states) {
  std::vector<UpdateState> out;
  for (const auto& s : states) {
    // Leaves out the opening state, which says "downloading" with 0 bytes before any piece has
    // come.
    if (s.status == "downloading" && s.downloaded != 0u) out.push_back(s);
  }
  return out;
}

// Over HTTPS, in the pieces that the connection brings: a report at least 262,144
// bytes after the last one, at the first piece that gets there; with a
// Content-Length also at the first piece (the total became known) and at the total.
TEST_F(Release, ProgressIsReportedEvery262144BytesWithAndWithoutAContentLength) {
  const std::string package = read(dir / "package.tar.gz");
  const std::uint64_t size = package.size();
  // Guards the test itself: a package of two steps or less would give too few reports to show the
  // spacing.
  ASSERT_GT(size, 2 * report_step);
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "with a Content-Length" : "chunked");
    for (const char* name : {"zarnet", "zarnet-runner", "zarnet-agent-host"}) std::ofstream(installed / name) << "old " << name;
    pieces.clear();
    states.clear();
    publish("0.4.0", signature("one.key", "0.4.0"), package);
    // Replaces the plain answer from publish() with one sent in steps of 16,384 bytes, so that
    // many pieces fall between two reports.
    server->answer("/package", zarnet_testing::Response{.body = package, .chunked = !announced, .trickle = 16384});
    const auto done = check();
    ASSERT_EQ(done.status, "ready") << done.json();
    EXPECT_EQ(done.downloaded, size);
    EXPECT_EQ(done.total, announced ? std::optional(size) : std::nullopt);
    ASSERT_GT(pieces.size(), 2u);

    // Where each piece ends, counted from the start.
    std::vector<std::uint64_t> ends;
    // Running sums: pieces of 16384, 16384 and 5000 give the ends 16384, 32768 and 37768.
    for (std::uint64_t sum = 0; auto piece : pieces) ends.push_back(sum += piece);
    const auto got = reports(states);
    ASSERT_FALSE(got.empty());
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::uint64_t at = *got[i].downloaded;
      EXPECT_EQ(got[i].total, announced ? std::optional(size) : std::nullopt);
      const auto end = std::find(ends.begin(), ends.end(), at);
      ASSERT_NE(end, ends.end()) << at << " is not where a piece ends";
      // Where the piece before the reported one ended, or 0 if the report came with the very first
      // piece.
      const std::uint64_t before = end == ends.begin() ? 0 : *(end - 1);
      // These two reports are exempt from the spacing rule, and only with an announced length: the
      // first because the total became known, the last because the total was reached, however few
      // bytes after the previous report.
      const bool first = announced && i == 0;
      const bool whole = announced && at == size;
      if (!first && !whole) {
        // The two checks together pin a report to the first piece that completes a step. With
        // 16,384-byte pieces and a last report at 16,384, the next belongs at 278,528, exactly
        // 262,144 further; the piece before ended at 262,144, which is 245,760 further and still
        // too early.
        EXPECT_GE(at - last, report_step) << "a report too early, at " << at;
        EXPECT_LT(before - last, report_step) << "no report at " << before;
      }
      if (first) {
        EXPECT_EQ(at, ends.front());
      }
      last = at;
    }
    // Nothing went unreported past the last report but what is under a step (or,
    // with a Content-Length, nothing at all).
    if (announced) {
      EXPECT_EQ(*got.back().downloaded, size);
    } else {
      // Without a length nobody knows which piece is the last, so a tail shorter than one step
      // goes unreported until the "ready" state.
      EXPECT_LT(size - last, report_step);
    }
  }
}

TEST_F(Release, AStalledDownloadFails) {
  publish("0.4.0", signature("one.key", "0.4.0"), "");
  server->answer("/package", zarnet_testing::Hold{});
  // The package request is accepted and never answered, so the shortened stall limit is what ends
  // it. The version stays in the error state because the update had already been found.
  const auto state = check([](UpdaterSettings& s) { s.stall_limit = 1s; });
  EXPECT_EQ(state.error, "the update download stalled");
  EXPECT_EQ(state.version, "0.4.0");
  EXPECT_TRUE(untouched());
}

// The manifest is read with bounds on its size and its nesting; what is past them
// is refused as any manifest that is not one, and the next check goes on.
TEST_F(Release, AManifestPastItsBoundsIsRefusedAndTheNextCheckGoesOn) {
  const auto nested = [](std::size_t depth) {
    // The manifest itself is the first level.
    std::string notes = std::string(depth - 1, '[') + std::string(depth - 1, ']');
    // The version equals the running one, so a manifest that is accepted ends as "upToDate" and
    // its package address is never requested. That separates accepted from refused without a
    // download.
    return R"({"version":"0.3.2","notes":)" + notes + R"(,"url":"https://x.invalid/p","signature":"s"})";
  };
  const auto padded = [](std::size_t size) {
    std::string text = R"({"version":"0.3.2","url":"https://x.invalid/p","signature":"s"})";
    // Spaces after the closing brace are valid JSON, so the padding changes the size and nothing
    // else. The size asked for must be at least the length of the text.
    return text + std::string(size - text.size(), ' ');
  };
  const struct {
    std::string name;
    std::string body;
    // When true the answer has no Content-Length, so the bound must hold on the bytes received.
    bool chunked;
    std::string status;
  } cases[] = {
      {"100,000 levels", std::string(100000, '[') + std::string(100000, ']'), false, "error"},
      {"64 MiB of [ without a length", std::string(64u << 20, '['), true, "error"},
      {"one byte over the size", padded(max_manifest + 1), false, "error"},
      {"one level too deep", nested(zarnet_platform::json::max_depth + 1), false, "error"},
      {"just at the size", padded(max_manifest), false, "upToDate"},
      {"just at the depth", nested(zarnet_platform::json::max_depth), false, "upToDate"},
  };
  for (const auto& c : cases) {
    server->answer("/latest.json", zarnet_testing::Response{.body = c.body, .chunked = c.chunked});
    const auto state = check();
    EXPECT_EQ(state.status, c.status) << c.name;
    if (c.status == "error") {
      EXPECT_EQ(state.error, "Could not fetch a valid release JSON from the remote") << c.name;
    }
    EXPECT_TRUE(untouched()) << c.name;
  }
  // Same server after six manifests, four of them refused: a good release still installs.
  publish("0.4.0", signature("one.key", "0.4.0"), read(dir / "package.tar.gz"));
  EXPECT_EQ(check().status, "ready");
}

// Every step comes over HTTPS: the endpoint, the manifest a redirect leads to, the
// package's address and the package a redirect leads to. A plain-HTTP step fails
// the check before anything goes to the plain server.
TEST_F(Release, APlainHttpAddressAtAnyStepFailsTheCheck) {
  zarnet_testing::HttpServer plain;
  const std::string package = read(dir / "package.tar.gz");
  const std::string sig = signature("one.key", "0.4.0");
  // A redirect that the updater must examine before following, since its own request went to an
  // HTTPS address.
  const auto moved = [](const std::string& to) {
    return zarnet_testing::Response{.status = 302, .headers = {{"Location", to}}};
  };
  const struct {
    std::string name;
    std::function<void()> arrange;
    // Empty means the usual HTTPS endpoint is kept.
    std::string endpoint;
  } cases[] = {
      {"a plain endpoint", [] {}, plain.url("/latest.json")},
      {"a redirect to a plain manifest",
       [&] { server->answer("/latest.json", moved(plain.url("/latest.json"))); },
       ""},
      {"a plain package address",
       [&] {
         publish("0.4.0", sig, package);
         // publish() sets up a good HTTPS package first; then the manifest is replaced by one
         // whose package address is plain. It names the address and signature at the top level,
         // without the platforms table.
         const nlohmann::json manifest{{"version", "0.4.0"}, {"url", plain.url("/package")}, {"signature", sig}};
         server->answer("/latest.json", zarnet_testing::Response{.body = manifest.dump()});
       },
       ""},
      {"a package redirected to plain HTTP",
       [&] {
         publish("0.4.0", sig, package);
         server->answer("/package", moved(plain.url("/package")));
       },
       ""},
  };
  for (const auto& c : cases) {
    // The plain server offers a correct manifest and a correctly signed package in each pass. If
    // the updater took the plain step the update would succeed, so an error can be put down to the
    // address alone.
    const nlohmann::json manifest{{"version", "0.4.0"}, {"url", server->url("/package")}, {"signature", sig}};
    plain.answer("/latest.json", zarnet_testing::Response{.body = manifest.dump()});
    plain.answer("/package", zarnet_testing::Response{.body = package});
    c.arrange();
    const auto state = check([&](UpdaterSettings& s) {
      if (!c.endpoint.empty()) s.endpoint = c.endpoint;
    });
    EXPECT_EQ(state.status, "error") << c.name;
    EXPECT_EQ(state.error, "the update server named an address that is not HTTPS; updates come over HTTPS only")
        << c.name;
    // Zero requests shows that the address is refused before a connection is used, not after the
    // answer has been read. The count runs over all the cases.
    EXPECT_EQ(plain.request_count(), 0u) << c.name;
    EXPECT_TRUE(untouched()) << c.name;
  }
}

// A package that keeps coming, a byte at a time and never stalling, fails at the
// deadline of the whole download; the next check, on a sound link, succeeds.
TEST_F(Release, ATrickledDownloadFailsAtItsDeadlineAndALaterCheckSucceeds) {
  // Pins the default, as the test itself replaces it with two seconds.
  EXPECT_EQ(UpdaterSettings{}.download_limit, std::chrono::minutes(10));
  const std::string package = read(dir / "package.tar.gz");
  publish("0.4.0", signature("one.key", "0.4.0"), package);
  server->answer("/package", zarnet_testing::Response{.body = package, .trickle = 1});
  const auto started = std::chrono::steady_clock::now();
  const auto state = check([](UpdaterSettings& s) { s.download_limit = 2s; });
  // The lower bound shows that the check ran up to its deadline and did not fail early for some
  // other reason.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(state.status, "error");
  EXPECT_EQ(state.error, "the update download did not end within its time limit");
  // More than one piece means that data was flowing, which tells this failure from a stall.
  EXPECT_GT(pieces.size(), 1u);
  EXPECT_TRUE(untouched());

  // The manifest from publish() still stands; only the package answer changes, now sent without
  // the trickle.
  server->answer("/package", zarnet_testing::Response{.body = package});
  EXPECT_EQ(check().status, "ready");
}

// stop() ends a check that waits on a server that never answers, at the manifest
// or in the download, and later checks do not start.
TEST_F(Release, AStoppedCheckEndsAtOnceWhereverItWaits) {
  for (const std::string held : {"/latest.json", "/package"}) {
    SCOPED_TRACE(held);
    publish("0.4.0", signature("one.key", "0.4.0"), read(dir / "package.tar.gz"));
    server->answer(held, zarnet_testing::Hold{});
    // The count is cumulative, so the second pass has to compare with where it started.
    const std::size_t closed = server->holds_closed();
    auto running = updates(settings());
    std::promise<UpdateState> ended;
    std::thread worker([&] { ended.set_value(running.run_check(true)); });
    // Stopping before the server holds the request would test a check that is not waiting yet. The
    // 20 seconds keep a check that never gets there from hanging the test.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (server->holds_open() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server->holds_open(), 1u);
    running.stop();
    auto result = ended.get_future();
    // The time is judged before the join, because the join itself waits for as long as the check
    // takes. The ASSERT comes after the join, since returning with an unjoined thread would
    // terminate the program.
    const bool in_time = result.wait_for(5s) == std::future_status::ready;
    worker.join();
    ASSERT_TRUE(in_time);
    EXPECT_EQ(result.get().error, "the update check was cancelled");
    EXPECT_TRUE(server->wait_holds_closed(closed + 1, 5s));
    // The same object is used again on purpose: a stop is permanent for it and has its own error
    // text.
    EXPECT_EQ(running.run_check(true).error, "the program is ending");
    EXPECT_TRUE(untouched());
    EXPECT_TRUE(only_programs());
  }
}

// A failure as the second or the third program takes its place puts back the
// ones already replaced, and leaves no new file behind.
TEST_F(Release, AFailureWhileInstallingLeavesTheOldProgramsInPlace) {
  publish("0.4.0", signature("one.key", "0.4.0"), read(dir / "package.tar.gz"));
  for (const std::string failing : {"zarnet-runner", "zarnet-agent-host"}) {
    SCOPED_TRACE(failing);
    const auto state = check([&](UpdaterSettings& s) {
      s.rename = [failing](const char* from, const char* to) {
        // Fails just the rename that moves a new ".update-" file onto the chosen program. Other
        // renames go through, so the programs already replaced can be put back.
        if (std::string_view(from).find(".update-") != std::string_view::npos && fs::path(to).filename() == failing) {
          // The expected error text is built from strerror(EIO), so errno must be set as a real
          // failed rename would set it.
          errno = EIO;
          return -1;
        }
        return ::rename(from, to);
      };
    });
    EXPECT_EQ(state.status, "error");
    EXPECT_EQ(state.error, "cannot install " + failing + ": " + std::strerror(EIO));
    EXPECT_TRUE(untouched());
    EXPECT_TRUE(only_programs());
  }
}

// The bounds hold while the package unpacks, before a program is whole.
TEST_F(Release, AProgramOverItsBoundIsRefusedWhileUnpacking) {
  // Zeros compress to very little, so the package is small to download and only its unpacked size
  // is large: 700,000 + 700,000 + 3,000,000 = 4,400,000 bytes. The signature is valid, so
  // unpacking is reached.
  ASSERT_EQ(sh("mkdir big && cd big && head -c 700000 /dev/zero > zarnet && head -c 700000 /dev/zero > zarnet-runner && "
               "head -c 3000000 /dev/zero > zarnet-agent-host && tar -czf ../big.tar.gz zarnet zarnet-runner "
               "zarnet-agent-host"),
            0);
  const struct {
    // The bound for one program. At 2 MiB (2,097,152) the first two fit and zarnet-agent-host does
    // not, while the total stays under 8 MiB.
    std::uint64_t program;
    // The bound for the three together. At 3 MiB (3,145,728) the sum is over, although each
    // program is below its own 4 MiB.
    std::uint64_t whole;
    std::string error;
  } cases[] = {
      {2u << 20, 8u << 20, "the update package is unreadable: zarnet-agent-host unpacks to over 2 MiB"},
      {4u << 20, 3u << 20, "the update package is unreadable: its programs unpack to over 3 MiB"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(sh("cp big.tar.gz package.tar.gz"), 0);  // what signature() signs
    publish("0.4.0", signature("one.key", "0.4.0"), read(dir / "big.tar.gz"));
    const auto state = check([&](UpdaterSettings& s) {
      s.program_limit = c.program;
      s.unpacked_limit = c.whole;
    });
    EXPECT_EQ(state.error, c.error);
    EXPECT_TRUE(untouched());
    EXPECT_TRUE(only_programs());
  }
}

}  // namespace
}  // namespace zarnet::updates
