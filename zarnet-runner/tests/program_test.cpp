// The real `zarnet-runner` program: its start-up errors, "runner started" and the ways
// it is stopped.
#include "zarnet_runner/runner.hpp"

#include "zarnet_runner/sessions/sandbox.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "runner_support.hpp"
#include "zarnet_platform/process.hpp"
#include "zarnet_testing/fake_chat_routes_runner.hpp"
#include "zarnet_testing/fake_chat_server.hpp"
#include "zarnet_testing/fake_engine.hpp"
#include "zarnet_testing/run.hpp"

namespace zarnet_runner {
namespace {

namespace asio = boost::asio;
namespace process = zarnet_platform::process;
using namespace std::chrono_literals;
using testing::TempFolder;
using zarnet_testing::FakeEngine;

using Entries = std::vector<std::pair<std::string, std::string>>;

process::Command runner(const Entries& entries, const std::string& path) {
  process::Command command(ZARNET_RUNNER_PROGRAM);
  command.clear_env = true;
  // A server nobody listens at, unless the test names one.
  command.env = {{"PATH", path}, {"NO_COLOR", "1"}, {"ZARNET_SERVER", "http://127.0.0.1:9"}};
  command.env.insert(command.env.end(), entries.begin(), entries.end());
  command.in = process::Stdio::Null;
  command.out = process::Stdio::Pipe;
  command.err = process::Stdio::Pipe;
  return command;
}

process::Captured run_to_end(const Entries& entries, const std::string& path = "/usr/bin:/bin") {
  std::optional<process::Captured> done;
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    auto ran = co_await zarnet_platform::async::timeout(30s, process::capture(runner(entries, path)));
    EXPECT_TRUE(ran.has_value()) << "the runner did not end";
    if (ran && *ran) done = std::move(**ran);
  });
  if (!done) return {};
  return std::move(*done);
}

TEST(RunnerProgram, StartUpErrorsPrintOneLineAndExitOne) {
  TempFolder data("program-errors");
  const Entries base{{"ZARNET_RUNNER_TOKEN", "t"}, {"ZARNET_RUNNER_DATA", data.path().string()}};
  struct Case {
    Entries entries;
    std::string line;
  };
  const std::vector<Case> cases{
      {{}, "Error: \"set ZARNET_RUNNER_TOKEN to the runner's token\"\n"},
      {{{"ZARNET_IDLE_SECS", ""}}, "Error: \"ZARNET_IDLE_SECS is not a number\"\n"},
      {{{"ZARNET_IDLE_SECS", " 60"}}, "Error: \"ZARNET_IDLE_SECS is not a number\"\n"},
      {{{"ZARNET_IDLE_SECS", "-1"}}, "Error: \"ZARNET_IDLE_SECS is not a number\"\n"},
      {{{"ZARNET_IDLE_SECS", "18446744073709551616"}}, "Error: \"ZARNET_IDLE_SECS is not a number\"\n"},
      {{{"ZARNET_SANDBOX", "Podman"}}, "Error: \"ZARNET_SANDBOX is podman, docker or process, not Podman\"\n"},
      {{{"ZARNET_SANDBOX", " podman"}}, "Error: \"ZARNET_SANDBOX is podman, docker or process, not  podman\"\n"},
      {{{"ZARNET_SANDBOX", "process"}, {"ZARNET_RELAY_LISTEN", "localhost:8080"}},
       "Error: \"ZARNET_RELAY_LISTEN is not an address and port\"\n"},
  };
  for (const auto& c : cases) {
    Entries entries = c.entries.empty() ? Entries{} : base;
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    const auto done = run_to_end(entries);
    EXPECT_EQ(done.status, (process::Status{1, 0})) << c.line;
    EXPECT_EQ(done.err, c.line);
    // Warnings logged before the failure stay; nothing after it happens.
    EXPECT_EQ(done.out.find("runner started"), std::string::npos);
  }
}

// What the settings name is looked at before anything starts: each failure names the
// setting and the path, in one line, with exit status 1.
TEST(RunnerProgram, StartUpChecksNameTheSettingAndThePath) {
  TempFolder data("program-checks");
  testing::write_file(data / "a-file", "x");
  testing::write_file(data / "not-runnable", "#!/bin/sh\n");
  std::filesystem::create_directories(data / "folder");
  TempFolder empty("program-checks-path");
  const auto at = [&](const char* name) { return (data / name).string(); };
  const Entries base{{"ZARNET_RUNNER_TOKEN", "t"}, {"ZARNET_SANDBOX", "process"}};
  struct Case {
    Entries entries;
    std::string path;
    std::string line;
  };
  const std::vector<Case> cases{
      {{{"ZARNET_HOST_BIN", at("missing")}, {"ZARNET_RUNNER_DATA", at("data")}},
       "/usr/bin:/bin",
       "Error: \"ZARNET_HOST_BIN: cannot run " + at("missing") + ": No such file or directory\"\n"},
      {{{"ZARNET_HOST_BIN", at("folder")}, {"ZARNET_RUNNER_DATA", at("data")}},
       "/usr/bin:/bin",
       "Error: \"ZARNET_HOST_BIN: cannot run " + at("folder") + ": Is a directory\"\n"},
      {{{"ZARNET_HOST_BIN", at("not-runnable")}, {"ZARNET_RUNNER_DATA", at("data")}},
       "/usr/bin:/bin",
       "Error: \"ZARNET_HOST_BIN: cannot run " + at("not-runnable") + ": Permission denied\"\n"},
      {{{"ZARNET_HOST_BIN", ZARNET_AGENT_HOST}, {"ZARNET_RUNNER_DATA", at("a-file")}},
       "/usr/bin:/bin",
       "Error: \"ZARNET_RUNNER_DATA: cannot make the folder " + at("a-file") + ": Not a directory\"\n"},
      {{{"ZARNET_SANDBOX", "docker"}, {"ZARNET_RUNNER_DATA", at("data")}},
       empty.path().string(),
       "Error: \"ZARNET_SANDBOX is docker, but no program docker is on PATH\"\n"},
  };
  for (const auto& c : cases) {
    Entries entries = base;
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    const auto done = run_to_end(entries, c.path);
    EXPECT_EQ(done.status, (process::Status{1, 0})) << c.line;
    EXPECT_EQ(done.err, c.line);
    EXPECT_EQ(done.out.find("runner started"), std::string::npos) << done.out;
  }
  EXPECT_FALSE(std::filesystem::exists(data / "data" / "workspaces.json"));
  // A data folder that can be made is made, for the user alone.
  const auto done = run_to_end({{"ZARNET_RUNNER_TOKEN", "t"},
                                {"ZARNET_SANDBOX", "process"},
                                {"ZARNET_RUNNER_DATA", at("new/data")},
                                {"ZARNET_RUNNER_STDIN_STOP", "1"}});
  EXPECT_EQ(done.status, (process::Status{0, 0})) << done.err;
  struct stat st {};
  ASSERT_EQ(::stat(at("new/data").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(RunnerProgram, EngineCheckFailuresWithTheFakeEngine) {
  struct Case {
    int status;
    std::string out;
    std::string line;
  };
  const std::vector<Case> cases{
      {0, "false\n", "Error: \"Podman runs as root here: run it rootless\"\n"},
      {1, "", "Error: \"Podman does not answer: is it installed?\"\n"},
  };
  for (const auto& c : cases) {
    FakeEngine engine;
    engine.answer("info", c.status, c.out);
    Entries entries{{"ZARNET_RUNNER_TOKEN", "t"}, {"ZARNET_SANDBOX", ""}};
    const auto variables = engine.variables();
    entries.insert(entries.end(), variables.begin(), variables.end());
    const auto done = run_to_end(entries, engine.path("/usr/bin:/bin"));
    EXPECT_EQ(done.status, (process::Status{1, 0}));
    EXPECT_EQ(done.err, c.line);
    EXPECT_EQ(engine.calls().size(), 1u);
  }
}

TEST(RunnerProgram, StartsAndSaysSoWithoutUserInformation) {
  TempFolder data("program-start");
  const auto done = run_to_end({{"ZARNET_RUNNER_TOKEN", ""},
                                {"ZARNET_SERVER", "http://someone:hunter2@127.0.0.1:9/base"},
                                {"ZARNET_IDLE_SECS", "+60"},
                                {"ZARNET_SANDBOX", "process"},
                                {"ZARNET_HOST_BIN", ZARNET_AGENT_HOST},
                                {"ZARNET_RELAY_LISTEN", "[::1]:0"},
                                {"ZARNET_MODEL_KEY_OPENAI", "sk-secret"},
                                {"ZARNET_MODEL_KEY_anthropic", "sk-other"},
                                {"ZARNET_RUNNER_DATA", data.path().string()},
                                {"ZARNET_RUNNER_STDIN_STOP", "1"}});
  EXPECT_EQ(done.status, (process::Status{0, 0})) << done.err;
  EXPECT_EQ(done.err, "");
  EXPECT_NE(done.out.find(" WARN zarnet_runner: sessions run as plain processes, without isolation\n"),
            std::string::npos)
      << done.out;
  EXPECT_NE(done.out.find(" INFO zarnet_runner: runner started server=http://127.0.0.1:9/base providers=2 "
                          "sandbox=\"Process { program: \\\"" ZARNET_AGENT_HOST "\\\" }\"\n"),
            std::string::npos)
      << done.out;
  EXPECT_EQ(done.out.find("hunter2"), std::string::npos);
  EXPECT_EQ(done.out.find("sk-"), std::string::npos);
  // The sweep ran once and wrote the index.
  EXPECT_EQ(testing::read_file(data / "workspaces.json"), "{}");
}

TEST(RunnerProgram, SharedServicesThatCannotStartEndItWithOne) {
  TempFolder data("program-taken");
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto done = run_to_end({{"ZARNET_RUNNER_TOKEN", "t"},
                                {"ZARNET_SANDBOX", "process"},
                                {"ZARNET_RELAY_LISTEN", "127.0.0.1:" + std::to_string(taken.local_endpoint().port())},
                                {"ZARNET_RUNNER_DATA", data.path().string()},
                                {"ZARNET_RUNNER_STDIN_STOP", "1"}});
  EXPECT_EQ(done.status, (process::Status{1, 0}));
  const std::string cannot = "ERROR zarnet_runner: the runner cannot start error=\"the relay cannot listen: "
                             "Address already in use\"\n";
  EXPECT_NE(done.out.find(cannot),
            std::string::npos)
      << done.out;
}

TEST(RunnerProgram, TheGatewayGoesWithTheRunner) {
  TempFolder data("program-gateway");
  FakeEngine engine;
  engine.answer("info", 0, "true\n");
  Entries entries{{"ZARNET_RUNNER_TOKEN", "t"},
                  {"ZARNET_RELAY_LISTEN", "127.0.0.1:0"},
                  {"ZARNET_RUNNER_DATA", data.path().string()},
                  {"ZARNET_RUNNER_STDIN_STOP", "1"}};
  const auto variables = engine.variables();
  entries.insert(entries.end(), variables.begin(), variables.end());
  const auto done = run_to_end(entries, engine.path("/usr/bin:/bin"));
  EXPECT_EQ(done.status, (process::Status{0, 0})) << done.out;
  const auto name = sandbox::gateway_name(data.path());
  const auto calls = engine.commands();
  ASSERT_GE(calls.size(), 4u);
  const zarnet_testing::Argv removal{"podman", "rm", "--force", "--time", "0", name};
  EXPECT_EQ(calls[1], removal);
  EXPECT_EQ(calls[2][1], "run");
  // The sweep lists the volumes beside it, so the removal is the last but for that.
  auto last = calls.back() == zarnet_testing::Argv{"podman", "volume", "ls", "--quiet"} ? calls.end()[-2] : calls.back();
  EXPECT_EQ(last, removal);
}

TEST(RunnerProgram, ReleasesItsEarlierSessionsThenClaimsWorkAndPushesUntilStopped) {
  TempFolder data("program-claims");
  zarnet_testing::FakeChatServer server;
  zarnet_testing::RunnerRoutes routes{server, {.token = "runner-token"}};
  namespace runner_api = zarnet_testing::runner_api;
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto command = runner({{"ZARNET_RUNNER_TOKEN", "runner-token"},
                           {"ZARNET_SERVER", server.base_url()},
                           {"ZARNET_SANDBOX", "process"},
                           {"ZARNET_RUNNER_DATA", data.path().string()},
                           {"ZARNET_RUNNER_STDIN_STOP", "1"}},
                          "/usr/bin:/bin");
    command.in = process::Stdio::Pipe;
    auto child = process::spawn(executor, command);
    EXPECT_TRUE(child.has_value());
    if (!child) co_return;
    // Both long polls held open at once: the push loop runs beside the claim loop.
    auto both = [&] { return routes.count(runner_api::claim) >= 1 && routes.count(runner_api::push_claim) >= 1; };
    for (int i = 0; i < 1000 && !both(); ++i) co_await zarnet_platform::async::sleep(10ms);
    EXPECT_TRUE(both());
    child->input().reset();
    auto status = co_await zarnet_platform::async::timeout(20s, child->wait());
    EXPECT_TRUE(status && *status && (**status).success());
  });
  EXPECT_EQ(routes.count(runner_api::reset), 1u);
  const auto requests = server.http().requests();
  ASSERT_FALSE(requests.empty());
  // The reset comes before any claim of sessions.
  for (const auto& r : requests) {
    if (r.path() == runner_api::reset) break;
    EXPECT_NE(r.path(), runner_api::claim);
  }
  for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Bearer runner-token") << r.target;
  EXPECT_EQ(routes.received<zarnet::api::v1::ClaimPushRequest>(runner_api::push_claim)[0].wait_ms(), 25'000u);
  // The stop closed both held polls.
  EXPECT_TRUE(server.http().wait_holds_closed(2, 5s));
}

enum class Stopper { Interrupt, Terminate, EmptyLine, LineWithReturn, EndOfInput };

TEST(RunnerProgram, StopsWithStatusZero) {
  for (const auto how : {Stopper::Interrupt, Stopper::Terminate, Stopper::EmptyLine, Stopper::LineWithReturn,
                         Stopper::EndOfInput}) {
    TempFolder data("program-stop");
    Entries entries{{"ZARNET_RUNNER_TOKEN", "t"},
                    {"ZARNET_SANDBOX", "process"},
                    {"ZARNET_RUNNER_DATA", data.path().string()}};
    const bool by_input = how != Stopper::Interrupt && how != Stopper::Terminate;
    if (by_input) entries.emplace_back("ZARNET_RUNNER_STDIN_STOP", "1");
    zarnet_testing::run([&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      auto command = runner(entries, "/usr/bin:/bin");
      command.in = process::Stdio::Pipe;
      auto child = process::spawn(executor, command);
      EXPECT_TRUE(child.has_value());
      if (!child) co_return;
      std::string out;
      auto read = asio::async_read_until(*child->output(), asio::dynamic_buffer(out), "runner started",
                                         asio::use_awaitable);
      auto started = co_await zarnet_platform::async::timeout(20s, std::move(read));
      EXPECT_TRUE(started.has_value()) << out;
      switch (how) {
        case Stopper::Interrupt:
          ::kill(child->pid(), SIGINT);
          break;
        case Stopper::Terminate:
          ::kill(child->pid(), SIGTERM);
          break;
        case Stopper::EmptyLine:
        case Stopper::LineWithReturn: {
          const std::string line = how == Stopper::EmptyLine ? "\n" : "stop\r\n";
          co_await asio::async_write(*child->input(), asio::buffer(line), asio::use_awaitable);
          break;
        }
        case Stopper::EndOfInput:
          child->input().reset();
          break;
      }
      auto status = co_await zarnet_platform::async::timeout(20s, child->wait());
      EXPECT_TRUE(status.has_value()) << "still running after the stop";
      if (status && *status) {
        EXPECT_EQ(**status, (process::Status{0, 0})) << static_cast<int>(how);
      }
    });
  }
}

TEST(RunnerProgram, StandardInputIsNotReadWithoutTheSetting) {
  TempFolder data("program-no-stdin");
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto command = runner({{"ZARNET_RUNNER_TOKEN", "t"},
                           {"ZARNET_SANDBOX", "process"},
                           {"ZARNET_RUNNER_DATA", data.path().string()}},
                          "/usr/bin:/bin");
    command.in = process::Stdio::Pipe;
    auto child = process::spawn(executor, command);
    EXPECT_TRUE(child.has_value());
    if (!child) co_return;
    std::string out;
    auto read =
        asio::async_read_until(*child->output(), asio::dynamic_buffer(out), "runner started", asio::use_awaitable);
    auto started = co_await zarnet_platform::async::timeout(20s, std::move(read));
    EXPECT_TRUE(started.has_value());
    const std::string line = "stop\n";
    co_await asio::async_write(*child->input(), asio::buffer(line), asio::use_awaitable);
    child->input().reset();
    auto early = co_await zarnet_platform::async::timeout(500ms, child->wait());
    EXPECT_FALSE(early.has_value()) << "the runner read its standard input";
    ::kill(child->pid(), SIGTERM);
    auto status = co_await zarnet_platform::async::timeout(20s, child->wait());
    EXPECT_TRUE(status && *status && (**status).success());
  });
}

// Root may read any process's memory: as root, the command runs as nobody.
void unprivileged(process::Command& command) {
  if (::geteuid() != 0) return;
  std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", command.program};
  args.insert(args.end(), command.args.begin(), command.args.end());
  command.program = "/usr/bin/setpriv";
  command.args = std::move(args);
}

// Another process of the runner's user tries to open the runner's memory and map,
// and, to show that it could, a sleeping sibling's.
std::string probe_of(pid_t pid) {
  const std::string target = std::to_string(pid);
  return "sleep 30 & sibling=$!; for f in maps mem; do "
         "(exec 3</proc/" + target + "/$f) 2>/dev/null && echo \"runner $f opened\" || echo \"runner $f refused\"; "
         "(exec 3</proc/$sibling/$f) 2>/dev/null && echo \"sibling $f opened\" || echo \"sibling $f refused\"; "
         "done; kill $sibling";
}

TEST(RunnerProgram, ItsMemoryIsClosedToProcessesOfItsOwnUser) {
  TempFolder data("program-private");
  std::filesystem::permissions(data.path(), std::filesystem::perms::all);
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto command = runner({{"ZARNET_RUNNER_TOKEN", "t"},
                           {"ZARNET_SANDBOX", "process"},
                           {"ZARNET_RUNNER_DATA", data.path().string()},
                           {"ZARNET_RUNNER_STDIN_STOP", "1"}},
                          "/usr/bin:/bin");
    command.in = process::Stdio::Pipe;
    unprivileged(command);
    auto child = process::spawn(executor, command);
    EXPECT_TRUE(child.has_value());
    if (!child) co_return;
    std::string out;
    auto read =
        asio::async_read_until(*child->output(), asio::dynamic_buffer(out), "runner started", asio::use_awaitable);
    auto started = co_await zarnet_platform::async::timeout(20s, std::move(read));
    EXPECT_TRUE(started.has_value()) << out;

    process::Command probe("/bin/sh", {"-c", probe_of(child->pid())});
    probe.out = process::Stdio::Pipe;
    unprivileged(probe);
    auto probed = co_await zarnet_platform::async::timeout(20s, process::capture(probe));
    EXPECT_TRUE(probed && *probed);
    if (probed && *probed) {
      EXPECT_EQ((**probed).out, "runner maps refused\nsibling maps opened\nrunner mem refused\nsibling mem opened\n");
    }

    // The runner still works: it stops when told.
    const std::string line = "stop\n";
    co_await asio::async_write(*child->input(), asio::buffer(line), asio::use_awaitable);
    auto status = co_await zarnet_platform::async::timeout(20s, child->wait());
    EXPECT_TRUE(status && *status && (**status).success());
  });
}

}  // namespace
}  // namespace zarnet_runner
