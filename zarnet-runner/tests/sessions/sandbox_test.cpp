/*
 * Checks how a session's sandbox is named, addressed and started, without a real container engine.
 * Pure helpers are compared with literal results, while calls that would reach podman or docker go
 * to a FakeEngine placed first on PATH, which logs each argument list and replies with prepared
 * exit codes and output. The last tests go through start_sandbox as a session does: start the
 * child, write to its input, close that input, then wait for its exit. Environment variables and
 * folders are process-wide state, so the tests change them through scoped helpers and work in
 * temporary folders of their own.
 */
#include "zarnet_runner/sessions/sandbox.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/write.hpp>

#include "runner_support.hpp"
#include "zarnet_testing/fake_engine.hpp"
#include "zarnet_testing/run.hpp"

namespace zarnet_runner::sandbox {
namespace {

namespace asio = boost::asio;
using zarnet_runner::testing::TempFolder;
using zarnet_testing::Argv;
using zarnet_testing::FakeEngine;

// The engine's name, then the arguments, as the fake engine logs them.
Argv with_engine(std::string engine, const std::vector<std::string>& args) {
  Argv argv{std::move(engine)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The literal digests pin how names are derived, so a change that would give the same agent and
// channel a different workspace name fails here. A workspace name carries 32 hex digits and
// depends on both agent and channel, while a gateway name carries 12 and depends on the data
// folder alone.
TEST(SandboxNames, AfterTheSessionTheAgentAndTheDataFolder) {
  EXPECT_EQ(container_name("AbC"), "zarnet-session-abc");
  EXPECT_EQ(network_name("AbC"), "zarnet-net-abc");
  // Only A to Z are lowered.
  EXPECT_EQ(container_name("Ä-Z_1"), "zarnet-session-Ä-z_1");
  EXPECT_EQ(workspace_name("did:z:a:bot", "channel:C1"), "zarnet-ws-59327043b422d8d1fb007a4cce5c9c70");
  EXPECT_NE(workspace_name("did:z:a:bot", "channel:C2"), workspace_name("did:z:a:bot", "channel:C1"));
  // The zero byte keeps "ab" + "c" apart from "a" + "bc".
  EXPECT_NE(workspace_name("ab", "c"), workspace_name("a", "bc"));
  EXPECT_EQ(gateway_name("/srv/runner-data"), "zarnet-gateway-6b1a22eeec6c");
}

// Runs the arguments through run() and the fake engine rather than comparing the vector from
// run_args directly, so the options that run() puts before the subcommand are checked as well.
TEST(SandboxArgs, SessionContainerArgumentsReachTheEngineExactly) {
  struct Case {
    Limits limits;
    std::optional<std::string> runtime;
    std::string tmpfs;
    std::string cpus;
  };
  // The first limit is thousandths of a CPU, written with three padded decimals: 1500 becomes
  // 1.500 and 1 becomes 0.001. The /tmp size is a quarter of the fourth limit but at least 16:
  // 2048 gives 512 and 68 gives 17, while 40 would give 10 and is raised to 16. The fifth limit
  // has no place in the arguments.
  const std::vector<Case> cases{
      {{1500, 512, 100, 2048, 60}, std::nullopt, "size=512m", "1.500"},
      {{250, 512, 100, 40, 60}, std::nullopt, "size=16m", "0.250"},
      {{1, 512, 100, 64, 60}, "runsc", "size=16m", "0.001"},
      {{1000, 512, 100, 68, 60}, "runc", "size=17m", "1.000"},
  };
  FakeEngine engine;
  engine.put_first_on_path();
  for (const auto& c : cases) {
    const auto args = run_args("AbC", "zarnet-ws-0123", "zarnet-agent", c.runtime, c.limits, "zarnet-net-abc");
    zarnet_testing::run([&]() -> asio::awaitable<void> {
      auto ran = co_await run(Engine::Podman, args);
      // The ASSERT_ macros leave with a plain return, which a coroutine may not contain. Checks
      // inside these lambdas therefore use EXPECT_, with an if or a co_return before a value that
      // may be absent is used.
      EXPECT_TRUE(ran.has_value());
    });
    // Equal values for --memory and --memory-swap leave the container no swap beyond its memory
    // limit. --interactive keeps standard input open, which the session needs because its launch
    // line arrives there.
    Argv expected{"podman",
                  "--network-backend",
                  "netavark",
                  "run",
                  "--rm",
                  "--interactive",
                  "--name",
                  "zarnet-session-abc",
                  "--label",
                  "zarnet.session=AbC",
                  "--read-only",
                  "--tmpfs",
                  "/tmp:rw,nosuid,nodev," + c.tmpfs,
                  "--cap-drop",
                  "ALL",
                  "--security-opt",
                  "no-new-privileges",
                  "--pids-limit",
                  "100",
                  "--memory",
                  "512m",
                  "--memory-swap",
                  "512m",
                  "--cpus",
                  c.cpus,
                  "--volume",
                  "zarnet-ws-0123:/workspace",
                  "--workdir",
                  "/workspace",
                  "--env",
                  "HOME=/tmp",
                  "--network",
                  "zarnet-net-abc"};
    if (c.runtime) {
      expected.push_back("--runtime");
      expected.push_back(*c.runtime);
    }
    // The image must come after every option, because the engine hands whatever follows it to the
    // container as its command. The optional --runtime is therefore added before this.
    expected.push_back("zarnet-agent");
    // Guards back() below, which is undefined on an empty log. The engine is shared by all cases
    // and its log grows, so the last entry belongs to the current case.
    ASSERT_FALSE(engine.calls().empty());
    EXPECT_EQ(engine.calls().back(), expected);
  }
}

// Each forward becomes one "port=host:port" word, in the order given and with its target unchanged
// for either engine. Port 443 shows why NET_BIND_SERVICE is given back after all capabilities are
// dropped: ports below 1024 normally need it.
TEST(SandboxArgs, GatewayArgumentsForBothEngines) {
  const std::vector<Forward> forwards{
      {40001, "host.containers.internal:40001"}, {40002, "host.containers.internal:40002"}, {443, "chat.example:443"}};
  const Argv head{"run",       "--detach",       "--rm",
                  "--name",    "zarnet-gateway-6b1a22eeec6c",
                  "--label",   "zarnet.gateway=1",
                  "--read-only", "--cap-drop",   "ALL",
                  "--cap-add", "NET_BIND_SERVICE",
                  "--security-opt", "no-new-privileges",
                  "--pids-limit", "64",          "--memory",
                  "64m",       "--entrypoint",   "/usr/local/bin/zarnet-agent-host"};
  // --entrypoint takes just the program, so that program's own arguments, "forward" and the pairs,
  // have to stand after the image.
  const Argv tail{"zarnet-agent", "forward", "40001=host.containers.internal:40001",
                  "40002=host.containers.internal:40002", "443=chat.example:443"};
  FakeEngine engine;
  engine.put_first_on_path();
  for (const auto which : {Engine::Podman, Engine::Docker}) {
    zarnet_testing::run([&]() -> asio::awaitable<void> {
      auto args = gateway_args("zarnet-gateway-6b1a22eeec6c", which, "zarnet-agent", forwards);
      auto ran = co_await run(which, std::move(args));
      EXPECT_TRUE(ran.has_value());
    });
    Argv expected{std::string(program(which))};
    // These are options of podman itself and not of its run command, so they stand before the
    // subcommand. Docker gets none.
    if (which == Engine::Podman) expected.insert(expected.end(), {"--network-backend", "netavark"});
    expected.insert(expected.end(), head.begin(), head.end());
    // The engines differ in how the gateway reaches the host. Docker is told to map
    // host.docker.internal to the host's address, while Podman joins its default network by name.
    if (which == Engine::Docker) {
      expected.insert(expected.end(), {"--add-host", "host.docker.internal:host-gateway"});
    } else {
      expected.insert(expected.end(), {"--network", "podman"});
    }
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(engine.calls().back(), expected);
  }
}

TEST(SandboxRun, FailuresCarryTheEnginesTrimmedErrors) {
  FakeEngine engine;
  // Standard output is filled here too, to show that a failure's message is taken from standard
  // error alone.
  engine.answer("network create", 125, "ignored output\n", "  \tmsg\n");
  engine.answer("info", 0, "true\n", "noise");
  engine.answer("volume rm", 1, "", "no such volume");
  engine.put_first_on_path();
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    std::vector<std::string> create{"network", "create", "--internal", "zarnet-net-x"};
    auto failed = co_await run(Engine::Podman, std::move(create));
    EXPECT_FALSE(failed.has_value());
    if (!failed) {
      const auto* sandbox = failed.error().get<Error::Sandbox>();
      EXPECT_NE(sandbox, nullptr);
      if (sandbox) {
        // The text is the program, the first argument and the trimmed standard error, so "network
        // create" is reported as "podman network" and "  \tmsg\n" shrinks to "msg".
        EXPECT_EQ(sandbox->text, "podman network: msg");
      }
      EXPECT_EQ(failed.error().text(), "the sandbox failed: podman network: msg");
    }
    std::vector<std::string> info_args{"info", "--format", "x"};
    auto info = co_await output(Engine::Docker, std::move(info_args));
    // On success output() returns standard output untouched, final newline included, and drops
    // what came on standard error. A caller that compares the value has to allow for that newline.
    EXPECT_EQ(info, std::optional<std::string>("true\n"));
    std::vector<std::string> rm{"volume", "rm", "--force", "v"};
    auto gone = co_await output(Engine::Podman, std::move(rm));
    // Unlike run(), output() gives no reason for a failure: a non-zero exit and, further down, an
    // engine that cannot be started both end as nullopt.
    EXPECT_EQ(gone, std::nullopt);
  });
  // commands() lists the calls without the engine's leading options, whereas calls() in the tests
  // above keeps "--network-backend netavark".
  EXPECT_EQ(engine.commands().front(), (Argv{"podman", "network", "create", "--internal", "zarnet-net-x"}));

  // No engine on PATH: the system's own words.
  TempFolder empty("no-engine");
  testing::ScopedVariable path("PATH", empty.path().string());
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    std::vector<std::string> ps{"ps"};
    auto missing = co_await run(Engine::Docker, ps);
    EXPECT_FALSE(missing.has_value());
    if (!missing) {
      EXPECT_EQ(missing.error().text(), "the sandbox failed: cannot run docker: No such file or directory");
    }
    auto none = co_await output(Engine::Docker, ps);
    EXPECT_EQ(none, std::nullopt);
  });
}

TEST(SandboxAddresses, Reach) {
  struct Case {
    std::string address;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"http://127.0.0.1:8080/v1/x", "http://H:8080/v1/x"},
      {"http://localhost", "http://H"},
      {"https://[::1]/base", "https://H/base"},
      {"http://localhost:99", "http://H:99"},
      {"http://127.0.0.10:80", "http://127.0.0.10:80"},
      {"http://LOCALHOST", "http://LOCALHOST"},
      {"http://localhostx/", "http://localhostx/"},
      {"http://chat.example:8080", "http://chat.example:8080"},
      {"localhost:8080", "localhost:8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(reach(c.address, "H"), c.expected) << c.address;
}

// Everything between the scheme and the path is replaced, user and password included, so
// credentials in an address do not survive the rewrite. The port is written even when it is the
// scheme's default, and the one passed in wins: "u:p@h:1" with port 2 becomes "zarnet-gateway:2".
TEST(SandboxAddresses, Through) {
  struct Case {
    std::string address;
    std::uint16_t port;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"https://user@server:8443/base/path", 8443, "https://zarnet-gateway:8443/base/path"},
      {"http://h", 80, "http://zarnet-gateway:80"},
      {"http://u:p@h:1/a?b=c", 2, "http://zarnet-gateway:2/a?b=c"},
      {"no-scheme/path", 80, "no-scheme/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(through(c.address, "zarnet-gateway", c.port), c.expected) << c.address;
}

// Without a port the result is 443 for a scheme written exactly "https" and 80 otherwise. IPv6
// hosts keep their brackets, so the host can be joined with a port again.
TEST(SandboxAddresses, HostPort) {
  using HostPort = std::optional<std::pair<std::string, std::uint16_t>>;
  struct Case {
    std::string address;
    HostPort expected;
  };
  // The authority ends at the first slash, so the "@" in "/p@q:1" is not taken for a user, and
  // within the authority the last "@" counts. A port may have one leading plus sign, must not be
  // empty and must fit 16 bits: 65535 passes and 70000 yields nullopt.
  const std::vector<Case> cases{
      {"https://user:pass@h", HostPort({"h", 443})},
      {"http://[::1]:9000", HostPort({"[::1]", 9000})},
      {"http://h:70000", std::nullopt},
      {"h:80", std::nullopt},
      {"http://h:+80/x", HostPort({"h", 80})},
      {"http://h:++80", std::nullopt},
      {"http://h:", std::nullopt},
      {"http://[::1", std::nullopt},
      {"http://[::1]:", std::nullopt},
      {"http://[::1]x", HostPort({"[::1]", 80})},
      {"https://h/p@q:1", HostPort({"h", 443})},
      {"HTTPS://h", HostPort({"h", 80})},
      {"ws://a@b@chat.example:65535/", HostPort({"chat.example", 65535})},
  };
  for (const auto& c : cases) EXPECT_EQ(host_port(c.address), c.expected) << c.address;
}

TEST(SandboxHelpers, OnPath) {
  TempFolder a("path-a");
  TempFolder b("path-b");
  std::filesystem::create_directory(a / "runsc");  // a folder of that name does not count
  testing::write_file(b / "real", "x");
  std::filesystem::create_symlink(b / "real", b / "runsc");
  std::filesystem::create_symlink(b / "nowhere", b / "dangling");
  {
    // The two leading colons add empty entries, which must not upset the search. The folder named
    // runsc in the first real entry must not end it either, since the match is the link in the
    // second.
    testing::ScopedVariable path("PATH", "::" + a.path().string() + ":" + b.path().string());
    EXPECT_TRUE(on_path("runsc"));
    EXPECT_FALSE(on_path("dangling"));
    EXPECT_FALSE(on_path("absent"));
  }
  {
    // With PATH unset there is no fallback list of folders, so even sh is not found.
    testing::ScopedVariable path("PATH", std::nullopt);
    EXPECT_FALSE(on_path("sh"));
  }
}

TEST(SandboxHelpers, SizeOfCountsLinksByTheirOwnSize) {
  TempFolder folder("size");
  testing::write_file(folder / "a", std::string(10, 'a'));
  std::filesystem::create_directories(folder / "sub" / "deeper");
  testing::write_file(folder.path() / "sub" / "b", std::string(20, 'b'));
  testing::write_file(folder.path() / "sub" / "deeper" / "c", std::string(5, 'c'));
  std::filesystem::create_directory_symlink("sub", folder / "link");  // 3 bytes, not followed
  std::filesystem::create_symlink("a", folder / "flink");             // 1 byte
  // The files give 35 bytes and the links 4, the length of the targets they store, and folders add
  // nothing. Following "link" would count the 25 bytes below "sub" a second time.
  EXPECT_EQ(size_of(folder.path()), 10u + 20u + 5u + 3u + 1u);
  EXPECT_EQ(size_of(folder / "missing"), 0u);
}

TEST(SandboxHelpers, PrivateFoldersAreMadeForTheUserAlone) {
  TempFolder folder("private");
  const auto deep = folder / "one" / "two";
  // The returned value is true on an error, so EXPECT_FALSE here means success.
  EXPECT_FALSE(make_private_folders(deep));
  for (const auto& made : {folder / "one", deep}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    // The mask takes in the set-id and sticky bits as well, and the parent made on the way is held
    // to the same mode as the last folder.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
  }
  // An existing folder is left as it is; a file in the way is an error.
  EXPECT_FALSE(make_private_folders(deep));
  testing::write_file(folder / "file", "x");
  EXPECT_TRUE(make_private_folders(folder / "file" / "below"));
}

// A missing runtime prints as a bare none while a given one is quoted, so a runtime that is really
// called "none" would still read differently.
TEST(SandboxDescribe, OneReadableLine) {
  EXPECT_EQ(describe(Process{"/opt/zarnet/zarnet-agent-host"}), "Process { program: \"/opt/zarnet/zarnet-agent-host\" }");
  EXPECT_EQ(describe(Container{Engine::Podman, "zarnet-agent", std::nullopt}),
            "Container { engine: Podman, image: \"zarnet-agent\", runtime: none }");
  EXPECT_EQ(describe(Container{Engine::Docker, "img", "runsc"}),
            "Container { engine: Docker, image: \"img\", runtime: \"runsc\" }");
}

TEST(StartSandbox, ProcessSeesOnlyTheKeptVariablesInItsPrivateWorkspace) {
  TempFolder data("process-sandbox");
  const auto probe = data / "probe";
  testing::write_probe(probe);
  testing::ScopedVariable log("ZARNET_LOG", "debug");
  testing::ScopedVariable tmp("TMP", "/tmp/zarnet-tmp");
  // Unset so that values from the surrounding environment cannot reach the child and alter the
  // exact text compared below.
  testing::ScopedVariable temp("TEMP", std::nullopt);
  testing::ScopedVariable root("SYSTEMROOT", std::nullopt);
  testing::ScopedVariable secret("ZARNET_RUNNER_TOKEN", "must-not-leak");
  const auto workspaces = data / "workspaces";
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto running = start_sandbox(executor, Process{probe}, workspaces, "s1", "zarnet-ws-abc", Limits{});
    EXPECT_TRUE(running.has_value());
    if (!running) co_return;
    EXPECT_EQ(running->engine, std::nullopt);
    EXPECT_EQ(running->folder, workspaces / "zarnet-ws-abc");
    const std::string line = "{\"launch\":1}\n";
    co_await asio::async_write(running->input, asio::buffer(line), asio::use_awaitable);
    // Closing the input is what gives the child its end of file. A child that reads to the end
    // would otherwise never exit, and the wait below would not return.
    running->input.close();
    auto status = co_await running->child.wait();
    EXPECT_TRUE(status && status->success());
  });
  const auto folder = workspaces / "zarnet-ws-abc";
  const std::string expected = "PATH=" + std::string(std::getenv("PATH")) +
                               "\nTMP=/tmp/zarnet-tmp\nZARNET_LOG=debug\ncwd=" + folder.string() +
                               "\nstdin={\"launch\":1}\n";
  EXPECT_EQ(testing::read_file(folder / "seen"), expected);
  for (const auto& made : {workspaces, folder}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
  }
}

TEST(StartSandbox, Failures) {
  TempFolder data("sandbox-failures");
  testing::write_file(data / "workspaces", "a file where the folder goes");
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // The workspace folder is made before the program is started, so this fails on the path that
    // runs through a file, and /bin/true is not reached.
    auto no_folder = start_sandbox(executor, Process{"/bin/true"}, data / "workspaces", "s", "w", Limits{});
    EXPECT_FALSE(no_folder.has_value());
    if (!no_folder) {
      EXPECT_EQ(no_folder.error().text(),
                "the sandbox failed: cannot make the workspace folder " + (data / "workspaces" / "w").string() +
                    ": Not a directory");
    }
    // Uses another folder that can be made, so that the missing program is the sole cause. The
    // error comes from start_sandbox itself and not later from waiting on a child.
    auto no_program = start_sandbox(executor, Process{data / "missing"}, data / "elsewhere", "s", "w", Limits{});
    EXPECT_FALSE(no_program.has_value());
    if (!no_program) {
      EXPECT_EQ(no_program.error().text(),
                "the sandbox failed: cannot run " + (data / "missing").string() + ": No such file or directory");
    }
  });
  // A container engine that is not there: named too.
  TempFolder empty("no-engine");
  testing::ScopedVariable path("PATH", empty.path().string());
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto no_engine = start_sandbox(executor, Container{Engine::Podman, "zarnet-agent", std::nullopt},
                                   data / "elsewhere", "s", "w", Limits{});
    EXPECT_FALSE(no_engine.has_value());
    if (!no_engine) {
      EXPECT_EQ(no_engine.error().text(), "the sandbox failed: cannot run podman: No such file or directory");
    }
  });
}

TEST(StartSandbox, ContainerRunsTheEngineWithTheSessionsArguments) {
  TempFolder data("container-sandbox");
  const auto probe = data / "probe";
  testing::write_probe(probe);
  // Tells the probe where to write. The variable is set in the test's own environment and reaches
  // the probe through the fake engine, which runs it in place of a container.
  testing::ScopedVariable out("ZARNET_PROBE_OUT", (data / "seen").string());
  FakeEngine engine;
  engine.run_program(probe);
  engine.put_first_on_path();
  const Limits limits{2000, 256, 64, 1024, 60};
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto running = start_sandbox(executor, Container{Engine::Podman, "zarnet-agent", "runsc"}, data / "workspaces",
                                 "AbC", "zarnet-ws-1", limits);
    EXPECT_TRUE(running.has_value());
    if (!running) co_return;
    EXPECT_EQ(running->engine, Engine::Podman);
    EXPECT_EQ(running->container, "zarnet-session-abc");
    const std::string line = "launch\n";
    co_await asio::async_write(running->input, asio::buffer(line), asio::use_awaitable);
    running->input.close();
    auto status = co_await running->child.wait();
    EXPECT_TRUE(status && status->success());
  });
  // Exactly one call means that start_sandbox does not create the network it names, so
  // zarnet-net-abc has to exist before a real engine is asked to run the session.
  ASSERT_EQ(engine.calls().size(), 1u);
  // The expected list is built with run_args itself, so this checks which values start_sandbox
  // hands over, including the network name it derives from the session. The exact wording is
  // pinned in the SandboxArgs tests.
  EXPECT_EQ(engine.calls()[0],
            with_engine("podman", engine_args(Engine::Podman, run_args("AbC", "zarnet-ws-1", "zarnet-agent", "runsc",
                                                                      limits, "zarnet-net-abc"))));
  EXPECT_NE(testing::read_file(data / "seen").find("stdin=launch\n"), std::string::npos);
  // No folder of the process engine for a container.
  EXPECT_FALSE(std::filesystem::exists(data / "workspaces"));
}

}  // namespace
}  // namespace zarnet_runner::sandbox
