#include "zarnet/updater.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop_support.hpp"
#include "zarnet_platform/base64.hpp"
#include "zarnet_testing/http_server.hpp"
#include "zarnet_testing/test_ca.hpp"

namespace zarnet::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using zarnet_test::read;

std::string b64(const std::string& text) { return zarnet_platform::base64::encode(std::string_view(text)); }

TEST(Versions, NewerIsSemanticOrder) {
  EXPECT_TRUE(newer("0.4.0", "0.3.2"));
  EXPECT_TRUE(newer("0.3.10", "0.3.2"));
  EXPECT_TRUE(newer("v1.0.0", "0.3.2"));
  EXPECT_TRUE(newer("0.3.2", "0.3.2-beta.1"));
  EXPECT_FALSE(newer("0.3.2", "0.3.2"));
  EXPECT_FALSE(newer("0.3.1", "0.3.2"));
  EXPECT_FALSE(newer("0.3.2-rc.1", "0.3.2"));
  EXPECT_FALSE(newer("nonsense", "0.3.2"));
}

// A release server over TLS with packages signed at test time by Debian's minisign.
struct Release : ::testing::Test {
  zarnet_testing::TestCa ca;
  std::unique_ptr<zarnet_testing::HttpServer> server;
  fs::path dir;
  fs::path installed;
  std::vector<std::string> events;

  void SetUp() override {
    ::setenv("CURL_CA_BUNDLE", ca.ca_file().c_str(), 1);
    server = std::make_unique<zarnet_testing::HttpServer>(zarnet_testing::HttpServer::Options{.tls = ca.leaf()});
    std::string pattern = (fs::temp_directory_path() / "zarnet-release-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    installed = dir / "installed";
    fs::create_directories(installed);
    fs::create_directories(dir / "new");
    for (const char* name : {"zarnet", "zarnet-runner", "zarnet-agent-host"}) {
      std::ofstream(installed / name) << "old " << name;
      std::ofstream(dir / "new" / name) << "new " << name << std::string(300000, static_cast<char>(name[6]));
    }
    // Bytes that do not compress: a package of several progress steps.
    ASSERT_EQ(sh("head -c 700000 /dev/urandom >> new/zarnet-agent-host"), 0);
    ASSERT_EQ(sh("tar -C new -czf package.tar.gz zarnet zarnet-runner zarnet-agent-host"), 0);
    ASSERT_EQ(sh("minisign -G -W -p one.pub -s one.key && minisign -G -W -p two.pub -s two.key"), 0);
  }
  void TearDown() override { fs::remove_all(dir); }

  int sh(const std::string& command) {
    return std::system(("cd '" + dir.string() + "' && (" + command + ") >/dev/null 2>&1 </dev/null").c_str());
  }
  std::string signature(const std::string& key, const std::string& version, const std::string& extra = "") {
    EXPECT_EQ(sh("minisign -S " + extra + " -s " + key + " -m package.tar.gz -x package.sig -t 'version:" + version + "'"), 0);
    return b64(read(dir / "package.sig"));
  }
  void publish(const std::string& version, const std::string& sig, const std::string& package) {
    const nlohmann::json manifest{
        {"version", version},
        {"notes", "notes"},
        {"pub_date", "2026-12-01T00:00:00Z"},
        {"platforms", {{"linux-x86_64", {{"url", server->url("/package")}, {"signature", sig}}}}}};
    server->answer("/latest.json", zarnet_testing::Response{.body = manifest.dump()});
    server->answer("/package", zarnet_testing::Response{.body = package});
  }
  UpdateState check(std::chrono::milliseconds stall = 30s, std::uint64_t package_limit = max_package) {
    UpdaterSettings settings{server->url("/latest.json"), b64(read(dir / "one.pub")), "0.3.2", installed, 30s, stall,
                             package_limit};
    Updates updates(
        "0.3.2",
        [&]() -> std::expected<std::unique_ptr<Updater>, std::string> {
          return std::make_unique<Recording>(std::make_unique<HttpUpdater>(settings), pieces);
        },
        [&](const UpdateState& s) {
          events.push_back(s.status);
          states.push_back(s);
        });
    return updates.run_check(true);
  }

  // The updater as it is, with each piece that the download hands on noted.
  struct Recording final : Updater {
    std::unique_ptr<Updater> real;
    std::vector<std::uint64_t>& pieces;
    Recording(std::unique_ptr<Updater> updater, std::vector<std::uint64_t>& into) : real(std::move(updater)), pieces(into) {}
    std::expected<std::optional<Found>, std::string> check() override { return real->check(); }
    std::expected<void, std::string> download(
        const Found& update, const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& chunk) override {
      return real->download(update, [&](std::uint64_t length, std::optional<std::uint64_t> total) {
        pieces.push_back(length);
        chunk(length, total);
      });
    }
    std::expected<void, std::string> install() override { return real->install(); }
  };
  std::vector<std::uint64_t> pieces;
  std::vector<UpdateState> states;
  bool untouched() {
    for (const char* name : {"zarnet", "zarnet-runner", "zarnet-agent-host"}) {
      if (read(installed / name) != std::string("old ") + name) return false;
    }
    return true;
  }
};

TEST_F(Release, AnUpdateIsVerifiedAndReplacesTheThreePrograms) {
  for (const std::string extra : {"", "-l"}) {
    for (const char* name : {"zarnet", "zarnet-runner", "zarnet-agent-host"}) std::ofstream(installed / name) << "old " << name;
    publish("0.4.0", signature("one.key", "0.4.0", extra), read(dir / "package.tar.gz"));
    const auto state = check();
    EXPECT_EQ(state.status, "ready") << state.json();
    EXPECT_EQ(state.version, "0.4.0");
    EXPECT_EQ(state.downloaded, read(dir / "package.tar.gz").size());
    for (const char* name : {"zarnet", "zarnet-runner", "zarnet-agent-host"}) {
      EXPECT_EQ(read(installed / name), read(dir / "new" / name)) << name;
      EXPECT_EQ(fs::status(installed / name).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    }
    EXPECT_EQ(events.front(), "checking");
    EXPECT_EQ(events.back(), "ready");
    events.clear();
  }
}

TEST_F(Release, NoNewerVersionIsUpToDate) {
  publish("0.3.2", signature("one.key", "0.3.2"), read(dir / "package.tar.gz"));
  EXPECT_EQ(check().status, "upToDate");
  EXPECT_TRUE(untouched());
}

TEST_F(Release, WhatFailsLeavesTheProgramsAlone) {
  const std::string package = read(dir / "package.tar.gz");
  std::string changed = package;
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
         signature("one.key", "0.4.0");
         std::string file = read(dir / "package.sig");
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
         server->answer("/package", zarnet_testing::Response{.headers = {{"Content-Length", "300000000"}}, .body = "x", .close = true});
       },
       "the update package is over 256 MiB"},
  };
  for (const auto& c : cases) {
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
  big += std::string((1u << 20) - big.size() + 1, 'x');
  server->answer("/package", zarnet_testing::Response{.body = big, .chunked = true});
  const auto state = check(30s, 1u << 20);
  EXPECT_EQ(state.error, "the update package is over 1 MiB");
  EXPECT_TRUE(untouched());
}

// The progress events of the download, as the page receives them.
std::vector<UpdateState> reports(const std::vector<UpdateState>& states) {
  std::vector<UpdateState> out;
  for (const auto& s : states) {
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
  ASSERT_GT(size, 2 * report_step);
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "with a Content-Length" : "chunked");
    for (const char* name : {"zarnet", "zarnet-runner", "zarnet-agent-host"}) std::ofstream(installed / name) << "old " << name;
    pieces.clear();
    states.clear();
    publish("0.4.0", signature("one.key", "0.4.0"), package);
    server->answer("/package", zarnet_testing::Response{.body = package, .chunked = !announced, .trickle = 16384});
    const auto done = check();
    ASSERT_EQ(done.status, "ready") << done.json();
    EXPECT_EQ(done.downloaded, size);
    EXPECT_EQ(done.total, announced ? std::optional(size) : std::nullopt);
    ASSERT_GT(pieces.size(), 2u);

    // Where each piece ends, counted from the start.
    std::vector<std::uint64_t> ends;
    for (std::uint64_t sum = 0; auto piece : pieces) ends.push_back(sum += piece);
    const auto got = reports(states);
    ASSERT_FALSE(got.empty());
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::uint64_t at = *got[i].downloaded;
      EXPECT_EQ(got[i].total, announced ? std::optional(size) : std::nullopt);
      const auto end = std::find(ends.begin(), ends.end(), at);
      ASSERT_NE(end, ends.end()) << at << " is not where a piece ends";
      const std::uint64_t before = end == ends.begin() ? 0 : *(end - 1);
      const bool first = announced && i == 0;
      const bool whole = announced && at == size;
      if (!first && !whole) {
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
      EXPECT_LT(size - last, report_step);
    }
  }
}

TEST_F(Release, AStalledDownloadFails) {
  publish("0.4.0", signature("one.key", "0.4.0"), "");
  server->answer("/package", zarnet_testing::Hold{});
  const auto state = check(1s);
  EXPECT_EQ(state.error, "the update download stalled");
  EXPECT_EQ(state.version, "0.4.0");
  EXPECT_TRUE(untouched());
}

}  // namespace
}  // namespace zarnet::updates
