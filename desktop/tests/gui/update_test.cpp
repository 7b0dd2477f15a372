// One update through the whole program: the program pointed at a release server of
// the test's own finds a signed package, the page follows it on "update-state",
// the three programs are replaced, and restart_to_update stops the personal
// runners and runs the new program in the same process.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "../desktop_support.hpp"
#include "harness.hpp"
#include "zarnet/runner_store.hpp"
#include "zarnet/updater.hpp"
#include "zarnet_platform/base64.hpp"
#include "zarnet_testing/http_server.hpp"
#include "zarnet_testing/test_ca.hpp"

namespace zarnet_test {
namespace {

namespace fs = std::filesystem;

std::string b64(const std::string& text) { return zarnet_platform::base64::encode(std::string_view(text)); }

int sh(const fs::path& dir, const std::string& command) {
  return std::system(("cd '" + dir.string() + "' && (" + command + ") >/dev/null 2>&1 </dev/null").c_str());
}

constexpr const char* programs[] = {"zarnet", "zarnet-runner", "zarnet-agent-host"};

// Runs in a copy of this test program, started by the case below: the copy's
// folder is the installed program's.
TEST(UpdateChild, ChecksInstallsAndRestartsIntoTheNewProgram) {
  const char* record = std::getenv("ZARNET_UPDATE_RECORD");
  if (record == nullptr) GTEST_SKIP() << "started by Update.ThroughTheProgram";
  const auto& args = program_args();
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  const zarnet::StartLine start = zarnet::start_line(static_cast<int>(argv.size()), argv.data());
  const fs::path installed = fs::path(start.path).parent_path();

  // The release: the new zarnet notes how it was started and whether the runners
  // had ended by then; the agent host is large enough for progress reports.
  TempDir release;
  const fs::path dir = release.path;
  fs::create_directories(dir / "new");
  std::ofstream(dir / "new" / "zarnet") << "#!/bin/sh\n{ echo \"$$\"; for a; do echo \"$a\"; done; "
                                           "cat \"$XDG_DATA_HOME\"/com.zarnet.desktop/personal-runners/*/ended; } > '"
                                        << record << "'\n";
  std::ofstream(dir / "new" / "zarnet-runner") << "new runner";
  ASSERT_EQ(sh(dir, "chmod 755 new/zarnet && head -c 600000 /dev/urandom > new/zarnet-agent-host"), 0);
  ASSERT_EQ(sh(dir, "tar -C new -czf package.tar.gz zarnet zarnet-runner zarnet-agent-host"), 0);
  ASSERT_EQ(sh(dir, "minisign -G -W -p key.pub -s key.sec && "
                    "minisign -S -s key.sec -m package.tar.gz -x package.sig -t 'version:0.4.0'"),
            0);

  zarnet_testing::TestCa ca;
  ::setenv("CURL_CA_BUNDLE", ca.ca_file().c_str(), 1);
  zarnet_testing::HttpServer server({.tls = ca.leaf()});
  const nlohmann::json manifest{
      {"version", "0.4.0"},
      {"notes", "notes"},
      {"pub_date", "2026-12-01T00:00:00Z"},
      {"platforms",
       {{"linux-x86_64", {{"url", server.url("/package.tar.gz")}, {"signature", b64(read(dir / "package.sig"))}}}}}};
  // The check at start-up finds the endpoint down, which a background check keeps quiet.
  server.once("/latest.json", zarnet_testing::Response{.status = 503});
  server.answer("/latest.json", zarnet_testing::Response{.body = manifest.dump()});
  server.answer("/package.tar.gz", zarnet_testing::Response{.body = read(dir / "package.tar.gz"), .trickle = 65536});

  zarnet::updates::UpdaterSettings settings{server.url("/latest.json"), b64(read(dir / "key.pub")), "0.3.2", installed};
  PageOptions options{.start = start};
  options.make_updater = [settings]() -> std::expected<std::unique_ptr<zarnet::updates::Updater>, std::string> {
    return std::make_unique<zarnet::updates::HttpUpdater>(settings);
  };
  with_page(
      [&](Page& page) {
        ASSERT_TRUE(spin_until(
            [&] {
              return server.request_count() == 1 &&
                     page.js("return (await fixture.call('update_state')).ok.status") == "idle";
            },
            20s));
        page.js("await fixture.listen('update-state')");
        const Json answer = page.js("return (await fixture.call('check_for_updates')).ok");
        EXPECT_EQ(answer["status"], "ready") << answer;
        ASSERT_TRUE(spin_until([&] { return page.js("return fixture.events.at(-1)?.payload.status") == "ready"; }, 10s));
        const Json seen = page.js("return fixture.events.map((e) => e.payload.status)");
        ASSERT_GE(seen.size(), 4u) << seen;
        EXPECT_EQ(seen.front(), "checking") << seen;
        EXPECT_EQ(seen[1], "downloading") << seen;
        EXPECT_EQ(seen.back(), "ready") << seen;
        EXPECT_EQ(page.js("return fixture.events.at(-1).payload"),
                  Json::parse(R"({"currentVersion":"0.3.2","status":"ready","version":"0.4.0","downloaded":)" +
                              std::to_string(read(dir / "package.tar.gz").size()) + R"(,"total":)" +
                              std::to_string(read(dir / "package.tar.gz").size()) + R"(,"error":null})"));
        for (const char* name : programs) EXPECT_EQ(read(installed / name), read(dir / "new" / name)) << name;
        if (::testing::Test::HasFailure()) return;
        page.js("fixture.call('restart_to_update'); return null");
        spin_for(20s);
        ADD_FAILURE() << "the program did not restart";
      },
      options);
}

TEST(Update, ThroughTheProgram) {
  TempDir tmp;
  const fs::path folder = fs::path(tmp.path) / "installed";
  fs::create_directories(folder);
  const fs::path copy = folder / "zarnet";
  fs::copy_file("/proc/self/exe", copy);
  fs::permissions(copy, fs::perms::owner_all);
  const fs::path record = fs::path(tmp.path) / "record";

  // Two personal runners, running when the restart comes.
  const fs::path runner = fs::path(tmp.path) / "runner";
  std::ofstream(runner) << "#!/bin/sh\nread line\necho \"got $line\" > stopped\nsleep 0.3\necho ended > ended\n";
  fs::permissions(runner, fs::perms::owner_all);
  zarnet::keys::SystemVault vault;
  zarnet::runner::SavedSet saved;
  for (const char* account : {"alice", "bob"}) {
    saved[zarnet::runner::key_of("https://chat.example", account).first] = {
        "https://chat.example", account, "token", std::string(28, '0') + "abc" + account[0]};
  }
  ASSERT_TRUE(zarnet::runner::save(vault, saved));

  // The child's own scratch folders go under ours: it ends by becoming another
  // program, so it never removes them itself.
  Child child({copy.string(), "--gtest_filter=UpdateChild.ChecksInstallsAndRestartsIntoTheNewProgram", "x y"},
              {"ZARNET_UPDATE_RECORD=" + record.string(), "ZARNET_RUNNER_BIN=" + runner.string(),
               "TMPDIR=" + tmp.path});
  ASSERT_EQ(child.wait(70s), 0);
  // The new program ran in the same process, with the same arguments, after both
  // runners had taken their stop line and ended.
  EXPECT_EQ(read(record), std::to_string(child.pid()) +
                              "\n--gtest_filter=UpdateChild.ChecksInstallsAndRestartsIntoTheNewProgram\nx y\nended\nended\n");
  for (const auto& [key, config] : saved) {
    const fs::path own = fs::path(std::getenv("XDG_DATA_HOME")) / "com.zarnet.desktop/personal-runners" / config.id;
    EXPECT_EQ(read(own / "stopped"), "got stop\n") << config.account;
  }
}

// Quit while the start-up check waits on a server that never answers, for the
// manifest or in the download: the program ends at once, and the request goes.
TEST(Update, QuitDuringAStuckCheckEndsTheProgramAtOnce) {
  zarnet_testing::TestCa ca;
  ::setenv("CURL_CA_BUNDLE", ca.ca_file().c_str(), 1);
  for (const std::string held : {"/latest.json", "/package.tar.gz"}) {
    SCOPED_TRACE(held);
    zarnet_testing::HttpServer server({.tls = ca.leaf()});
    TempDir installed;
    const nlohmann::json manifest{{"version", "0.4.0"}, {"url", server.url("/package.tar.gz")}, {"signature", "s"}};
    server.answer("/latest.json", zarnet_testing::Response{.body = manifest.dump()});
    server.answer(held, zarnet_testing::Hold{});
    const zarnet::updates::UpdaterSettings settings{server.url("/latest.json"), "", "0.3.2", installed.path};
    PageOptions options;
    options.make_updater = [settings]() -> std::expected<std::unique_ptr<zarnet::updates::Updater>, std::string> {
      return std::make_unique<zarnet::updates::HttpUpdater>(settings);
    };
    std::chrono::steady_clock::time_point quit;
    with_page(
        [&](Page&) {
          ASSERT_TRUE(spin_until([&] { return server.holds_open() == 1; }, 20s));
          quit = std::chrono::steady_clock::now();
        },
        options);
    EXPECT_LT(std::chrono::steady_clock::now() - quit, 10s);
    EXPECT_TRUE(server.wait_holds_closed(1, 5s));
    EXPECT_TRUE(fs::is_empty(installed.path));
  }
}

}  // namespace
}  // namespace zarnet_test
