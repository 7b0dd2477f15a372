#include "zarnet/updater.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "zarnet_platform/base64.hpp"
#include "zarnet_testing/http_server.hpp"
#include "zarnet_testing/test_ca.hpp"

namespace zarnet::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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
  UpdateState check(std::chrono::milliseconds stall = 30s) {
    UpdaterSettings settings{server->url("/latest.json"), b64(read(dir / "one.pub")), "0.3.2", installed, 30s, stall};
    Updates updates(
        "0.3.2", [&]() -> std::expected<std::unique_ptr<Updater>, std::string> { return std::make_unique<HttpUpdater>(settings); },
        [&](const UpdateState& s) { events.push_back(s.status); });
    return updates.run_check(true);
  }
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
