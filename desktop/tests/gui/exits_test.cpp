// The program's ways out with personal runners running: the tray's Quit and SIGTERM
// each give every runner its stop line and wait for it to end before the program
// does; the real zarnet-runner beside the program serves its server until then.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "../desktop_support.hpp"
#include "harness.hpp"
#include "zarnet/runner_store.hpp"
#include "zarnet_testing/fake_chat_server.hpp"

namespace zarnet_test {
namespace {

namespace fs = std::filesystem;
using zarnet::runner::key_of;

fs::path runner_folder(const std::string& id) {
  return fs::path(std::getenv("XDG_DATA_HOME")) / "com.zarnet.desktop" / "personal-runners" / id;
}

// Saves runners in the session's keychain, as the program finds them at its start;
// their ids.
std::vector<std::string> save_runners(const std::string& server, int count) {
  zarnet::keys::SystemVault vault;
  zarnet::runner::SavedSet saved;
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    const std::string account = "member" + std::to_string(i);
    ids.push_back(std::string(31, '0') + std::to_string(i));
    saved[key_of(server, account).first] = {server, account, "token-" + std::to_string(i), ids.back()};
  }
  EXPECT_TRUE(zarnet::runner::save(vault, saved));
  return ids;
}

// A stand-in runner: notes its start, its stop line, and its end a while after,
// so that an end that comes only with the program's shows. The one with the token
// "token-2" ends at once, so its stop line meets a closed pipe.
fs::path stand_in(const TempDir& tmp) {
  const fs::path script = fs::path(tmp.path) / "runner";
  std::ofstream(script) << "#!/bin/sh\necho started > started\n[ \"$ZARNET_RUNNER_TOKEN\" = token-2 ] && exit 0\n"
                           "read line\necho \"got $line\" > stopped\nsleep 0.3\necho ended > ended\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

enum class WayOut { Quit, Sigterm };
void PrintTo(WayOut way, std::ostream* out) { *out << (way == WayOut::Quit ? "the tray's Quit" : "SIGTERM"); }

struct Exits : ::testing::TestWithParam<WayOut> {};

TEST_P(Exits, EveryRunnerGetsItsStopLineAndEndsBeforeTheProgram) {
  TempDir tmp;
  const auto ids = save_runners("https://chat.example", 3);
  TrayHost host;
  Child program({ZARNET_PROGRAM, "--hidden"}, {"ZARNET_RUNNER_BIN=" + stand_in(tmp).string()});
  ASSERT_TRUE(spin_until(
      [&] {
        for (const auto& id : ids) {
          if (!fs::exists(runner_folder(id) / "started")) return false;
        }
        return !host.items().empty();
      },
      20s));
  if (GetParam() == WayOut::Quit) {
    host.click(2);
  } else {
    ::kill(program.pid(), SIGTERM);
  }
  std::optional<int> status;
  spin_until([&] { return (status = program.wait(0ms)).has_value(); }, 30s);
  // Not ended by the broken pipe of the runner that had gone.
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(runner_folder(ids[2]) / "stopped"));
  for (const auto& id : {ids[0], ids[1]}) {
    EXPECT_EQ(read(runner_folder(id) / "stopped"), "got stop\n") << id;
    // It had ended when the program ended: the program waited for it.
    EXPECT_EQ(read(runner_folder(id) / "ended"), "ended\n") << id;
  }
}

INSTANTIATE_TEST_SUITE_P(Program, Exits, ::testing::Values(WayOut::Quit, WayOut::Sigterm),
                         [](const ::testing::TestParamInfo<WayOut>& info) {
                           return info.param == WayOut::Quit ? std::string("TheTraysQuit") : std::string("Sigterm");
                         });

// A runner child holds its standard streams and nothing else of the program's:
// whatever the program or its libraries opened stays with the program.
TEST(Runners, AChildInheritsOnlyItsStandardStreams) {
  TempDir tmp;
  const auto ids = save_runners("https://chat.example", 1);
  const fs::path script = fs::path(tmp.path) / "runner";
  // The shell's own descriptors as another process sees them, written to its
  // standard output (the runner's log): the script's, which the shell opens
  // itself, aside.
  std::ofstream(script) << "#!/bin/sh\nls -l /proc/$$/fd\necho listed\nread line\n";
  fs::permissions(script, fs::perms::owner_all);
  Child program({ZARNET_PROGRAM, "--hidden"}, {"ZARNET_RUNNER_BIN=" + script.string()});
  const fs::path listed = runner_folder(ids[0]) / "runner.log";
  ASSERT_TRUE(spin_until([&] { return read(listed).ends_with("listed\n"); }, 20s));
  std::vector<std::string> inherited;
  std::istringstream lines(read(listed));
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::string target = line.substr(arrow + 4);
    if (target == script.string()) continue;
    const auto blank = line.rfind(' ', arrow - 1);
    inherited.push_back(line.substr(blank + 1, arrow - blank - 1) + " " + target.substr(0, target.find(':')));
  }
  EXPECT_EQ(inherited, (std::vector<std::string>{"0 pipe", "1 " + listed.string(), "2 " + listed.string()}))
      << read(listed);
  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait(30s), 0);
}

#ifdef ZARNET_RUNNER_PROGRAM
TEST(RealRunner, BesideTheProgramItServesItsServerAndStopsWithIt) {
  zarnet_testing::FakeChatServer server;
  server.http().answer("/v1/runner/reset", zarnet_testing::reply(zarnet::api::v1::ResetRunnerResponse()));
  server.http().answer("/v1/runner/claim", zarnet_testing::Hold{});
  server.http().answer("/v1/runner/pushes/claim", zarnet_testing::Hold{});
  const auto ids = save_runners(server.base_url(), 1);

  // A zarnet-runner on the search path, which must not be the one that runs.
  TempDir tmp;
  fs::create_directories(fs::path(tmp.path) / "path");
  const fs::path decoy = fs::path(tmp.path) / "path" / "zarnet-runner";
  std::ofstream(decoy) << "#!/bin/sh\ntouch '" << tmp.path << "/decoy-ran'\n";
  fs::permissions(decoy, fs::perms::owner_all);
  ::unsetenv("ZARNET_RUNNER_BIN");
  Child program({ZARNET_PROGRAM, "--hidden"},
                {"PATH=" + (fs::path(tmp.path) / "path").string() + ":" + std::getenv("PATH"), "NO_COLOR=1"});

  const fs::path log = runner_folder(ids[0]) / "runner.log";
  // The reset, then its two long polls: the claims of work and of pushes.
  ASSERT_TRUE(server.http().wait_requests(3, 20s)) << read(log);
  ASSERT_TRUE(spin_until([&] { return server.http().holds_open() == 2; }, 10s)) << read(log);
  for (const auto* path : {"/v1/runner/claim", "/v1/runner/pushes/claim"}) {
    const auto claims = server.http().requests(path);
    ASSERT_EQ(claims.size(), 1u) << path;
    EXPECT_EQ(claims[0].header("Authorization"), "Bearer token-0") << path;
  }

  const auto begun = std::chrono::steady_clock::now();
  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait(40s), 0);
  // It ended on its stop line, long before the grace would have killed it.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  EXPECT_TRUE(server.http().wait_holds_closed(2, 5s));
  const std::string text = read(log);
  EXPECT_NE(text.find("INFO zarnet_runner: runner started server=" + server.base_url()), std::string::npos) << text;
  // The runner beside the program: it finds the agent host beside itself.
  const std::string host = (fs::path(ZARNET_PROGRAM).parent_path() / "zarnet-agent-host").string();
  EXPECT_NE(text.find("sandbox=\"Process { program: \\\"" + host + "\\\" }\""), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(fs::path(tmp.path) / "decoy-ran"));
}
#endif

}  // namespace
}  // namespace zarnet_test
