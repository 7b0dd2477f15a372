/*
 * Checks how the runner's configuration is built from environment entries. The parsers for
 * seconds, addresses, hosts and model keys are tested directly, and read_config is then run as a
 * whole for its defaults, settings, errors and engine checks. The engine tests put a fake podman
 * or docker on PATH, script its answers and look at the calls it received. Warnings are part of
 * the expected behaviour and are compared through a captured log. Some tests change the working
 * folder or PATH, which belong to the whole process, so tests sharing a process must not run at
 * the same time.
 */
#include "zarnet_runner/config.hpp"

#include <gtest/gtest.h>

#include "runner_support.hpp"
#include "zarnet_testing/fake_engine.hpp"
#include "zarnet_testing/run.hpp"

namespace zarnet_runner {
namespace {

namespace asio = boost::asio;
using testing::CapturedLog;
using testing::TempFolder;
using zarnet_testing::FakeEngine;

using Entries = std::vector<std::pair<std::string, std::string>>;

// Runs the read_config coroutine to its end and returns a plain result. The optional starts empty
// and is filled inside the coroutine; env and result are captured by reference, so run must not
// return before the coroutine is done.
std::expected<Config, StartError> read(Entries entries) {
  Environment env{std::move(entries)};
  std::optional<std::expected<Config, StartError>> result;
  zarnet_testing::run([&]() -> asio::awaitable<void> { result.emplace(co_await read_config(env)); });
  return std::move(*result);
}

// Unwraps the secrets into plain strings, so that whole maps can be compared and a mismatch
// printed.
std::map<std::string, std::string> exposed(const std::map<std::string, zarnet_platform::Secret>& keys) {
  std::map<std::string, std::string> out;
  for (const auto& [provider, key] : keys) out[provider] = key.expose();
  return out;
}

const std::string rootless = "{{.Host.Security.Rootless}}";

// The whole text must be digits after at most one plus sign, with no trimming.
// 18446744073709551615 is the largest 64-bit value; one more is refused, not wrapped or clamped.
TEST(RunnerConfig, IdleSeconds) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Case> cases{
      {"60", 60},
      {"+60", 60},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"", std::nullopt},
      {" 60", std::nullopt},
      {"60 ", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"+", std::nullopt},
      {"1e3", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_idle_secs(c.text), c.expected) << "'" << c.text << "'";
}

// Only numeric addresses with a port are taken, so host names are refused. IPv6 needs brackets
// because "::1:8080" is itself a valid IPv6 address and the port could not be told apart; IPv4
// must not have them. Port 0 is allowed, 65536 is out of range, and a signed port is refused.
TEST(RunnerConfig, ListenAddress) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;  // the endpoint as Asio writes it
  };
  const std::vector<Case> cases{
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:8080", "[::1]:8080"},
      {"[::]:65535", "[::]:65535"},
      {"localhost:8080", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"::1:8080", std::nullopt},
      {"[::1]", std::nullopt},
      {"[127.0.0.1]:80", std::nullopt},
      {" 127.0.0.1:80", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_listen(c.text);
    // Stays empty when parsing fails, so refused and accepted texts go through the same
    // comparison.
    std::optional<std::string> shown;
    if (parsed) {
      std::ostringstream out;
      out << *parsed;
      shown = out.str();
    }
    EXPECT_EQ(shown, c.expected) << c.text;
  }
}

// Host names are trimmed and lower-cased, and empty items between commas are dropped. User
// information is cut only from the part between "://" and the path: the "@" in "/x@y" stays, and
// text without a scheme is returned unchanged.
TEST(RunnerConfig, TrustedHostsAndUserInformation) {
  EXPECT_EQ(parse_trusted_hosts(" A.example ,,b.example"), (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(parse_trusted_hosts(" , "), std::vector<std::string>{});
  EXPECT_EQ(without_user_info("https://u:p@chat.example:8443/x@y"), "https://chat.example:8443/x@y");
  EXPECT_EQ(without_user_info("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
  EXPECT_EQ(without_user_info("no scheme@all"), "no scheme@all");
}

// The rest of the variable's name, lower-cased, becomes the provider. OpenAI and OPENAI therefore
// both become "openai", and the later entry wins. Empty values and values that are not UTF-8 are
// left out, while a name that ends right after the prefix gives the provider "".
TEST(RunnerConfig, ModelKeysFollowTheEnvironmentsOrder) {
  Environment env{{{"ZARNET_MODEL_KEY_OpenAI", "first"},
                   {"ZARNET_MODEL_KEY_OPENAI", "second"},
                   {"ZARNET_MODEL_KEY_ANTHROPIC", ""},
                   {"ZARNET_MODEL_KEY_OPEN_ROUTER", "or"},
                   {"ZARNET_MODEL_KEY_", "nameless"},
                   {"ZARNET_MODEL_KEY", "too short"},
                   {"ZARNET_MODEL_KEY_BAD", "\xff"}}};
  auto keys = Config::scan_model_keys(env);
  EXPECT_EQ(exposed(keys), (std::map<std::string, std::string>{{"openai", "second"}, {"open_router", "or"}, {"", "nameless"}}));
  // With the two OpenAI entries swapped, "first" now comes last and wins, which shows that
  // position decides and not spelling.
  std::reverse(env.entries.begin(), env.entries.begin() + 2);
  EXPECT_EQ(Config::scan_model_keys(env).at("openai").expose(), "first");

  Config config;
  config.model_keys = std::move(keys);
  CapturedLog log;
  // A dash in the provider matches the underscore in the variable's name, and a key from the claim
  // goes before one from the environment. Case is not folded at lookup, so "Open-Router" finds
  // nothing and logs a warning.
  EXPECT_EQ(config.model_key("open-router", "")->expose(), "or");
  EXPECT_EQ(config.model_key("openai", "from the claim")->expose(), "from the claim");
  EXPECT_FALSE(config.model_key("Open-Router", "").has_value());
  EXPECT_TRUE(log.has("WARN zarnet_runner: no key for this provider provider=Open-Router\n")) << log.text();
}

// Only the engine is really chosen here. The token is set but empty, which is accepted; a missing
// one is an error, as StartErrors shows.
TEST(RunnerConfig, ProcessEngineDefaults) {
  TempFolder cwd("defaults");
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  CapturedLog log;
  auto config = read({{"ZARNET_RUNNER_TOKEN", ""}, {"ZARNET_SANDBOX", "process"}, {"ZARNET_SANDBOX_RUNTIME", "kata"}});
  // Restored before the first ASSERT, since a failing ASSERT leaves the test at once and later
  // tests would then run in the temporary folder.
  std::filesystem::current_path(before);
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->runner_token.expose(), "");
  EXPECT_EQ(config->server, "http://127.0.0.1:8080");
  EXPECT_EQ(config->idle_secs, 900u);
  const auto& s = config->sandbox;
  // The temporary folder's path may go through a symbolic link, while the current folder is
  // reported resolved, so the expected path is made canonical first.
  EXPECT_EQ(s.data_folder, std::filesystem::canonical(cwd.path()) / "runner-data");
  EXPECT_EQ(s.sandbox_host, "127.0.0.1");
  EXPECT_EQ(s.relay_listen, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_EQ(s.acp_command, "claude-agent-acp");
  EXPECT_TRUE(s.acp_args.empty());
  EXPECT_TRUE(s.trusted_hosts.empty());
  EXPECT_FALSE(s.local_remotes);
  EXPECT_EQ(s.sandbox_server, std::nullopt);
  const auto* process = std::get_if<sandbox::Process>(&s.backend);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->program.filename(), "zarnet-agent-host");
  EXPECT_TRUE(process->program.is_absolute());
  // The runtime is not read for the process engine: no gVisor warning.
  EXPECT_EQ(log.text().find("gVisor"), std::string::npos);
  EXPECT_TRUE(log.has("WARN zarnet_runner: sessions run as plain processes, without isolation\n"));
}

// Gives each setting a value other than its default, so one that is ignored shows up. An empty
// ZARNET_SERVER counts as set and stays empty instead of falling back to the default address.
TEST(RunnerConfig, EverySettingRead) {
  auto config = read({{"ZARNET_RUNNER_TOKEN", "t"},
                      {"ZARNET_SERVER", ""},
                      {"ZARNET_IDLE_SECS", "+60"},
                      {"ZARNET_SANDBOX", "process"},
                      {"ZARNET_HOST_BIN", "/opt/host"},
                      {"ZARNET_RELAY_LISTEN", "[::1]:8080"},
                      {"ZARNET_SANDBOX_SERVER", "http://inside:1"},
                      {"ZARNET_SANDBOX_HOST", "runner-host"},
                      {"ZARNET_RUNNER_DATA", "/srv/data"},
                      {"ZARNET_EGRESS_TRUSTED_HOSTS", " A.example ,,b.example"},
                      {"ZARNET_GIT_LOCAL_REMOTES", "1"},
                      {"ZARNET_ACP_COMMAND", "my-agent --acp"}});
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->server, "");
  EXPECT_EQ(config->idle_secs, 60u);
  const auto& s = config->sandbox;
  EXPECT_EQ(s.backend, sandbox::Backend(sandbox::Process{"/opt/host"}));
  EXPECT_EQ(s.relay_listen, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("::1"), 8080));
  EXPECT_EQ(s.sandbox_server, std::optional<std::string>("http://inside:1"));
  EXPECT_EQ(s.sandbox_host, "runner-host");
  EXPECT_EQ(s.data_folder, "/srv/data");
  EXPECT_EQ(s.trusted_hosts, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_TRUE(s.local_remotes);
  // The command is kept as one string; it is not split at the space here.
  EXPECT_EQ(s.acp_command, "my-agent --acp");
}

// Messages are compared word for word. Engine names are matched exactly, so "Podman" and " podman"
// are both refused, and the latter is echoed untrimmed, which is why its message has two spaces.
// An empty ZARNET_IDLE_SECS is an error, unlike an unset one, which gives 900.
TEST(RunnerConfig, StartErrors) {
  struct Case {
    Entries entries;
    std::string message;
  };
  const std::vector<Case> cases{
      {{}, "set ZARNET_RUNNER_TOKEN to the runner's token"},
      {{{"ZARNET_RUNNER_TOKEN", "\xff"}}, "set ZARNET_RUNNER_TOKEN to the runner's token"},
      {{{"ZARNET_RUNNER_TOKEN", "t"}, {"ZARNET_IDLE_SECS", ""}}, "ZARNET_IDLE_SECS is not a number"},
      {{{"ZARNET_RUNNER_TOKEN", "t"}, {"ZARNET_SANDBOX", "Podman"}},
       "ZARNET_SANDBOX is podman, docker or process, not Podman"},
      {{{"ZARNET_RUNNER_TOKEN", "t"}, {"ZARNET_SANDBOX", " podman"}},
       "ZARNET_SANDBOX is podman, docker or process, not  podman"},
      {{{"ZARNET_RUNNER_TOKEN", "t"}, {"ZARNET_SANDBOX", "process"}, {"ZARNET_RELAY_LISTEN", "localhost:8080"}},
       "ZARNET_RELAY_LISTEN is not an address and port"},
  };
  for (const auto& c : cases) {
    auto config = read(c.entries);
    ASSERT_FALSE(config.has_value()) << c.message;
    EXPECT_EQ(config.error(), (StartError{c.message, false}));
  }
  // The flag chooses how the line is printed: with false the message is quoted and its quotes and
  // line breaks are escaped, with true it is printed as it stands.
  EXPECT_EQ((StartError{"say \"no\"\n", false}).line(), "Error: \"say \\\"no\\\"\\n\"\n");
  EXPECT_EQ((StartError{"No such file or directory", true}).line(), "Error: No such file or directory\n");
}

// The exit status is looked at before the output, so 125 fails even though the text says "true".
// With status 0 the output is trimmed, and anything but "true", even nothing, counts as running as
// root.
TEST(RunnerConfig, PodmanCheck) {
  struct Case {
    int status;
    std::string out;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases{
      {0, "true\n", std::nullopt},
      {0, "  true ", std::nullopt},
      {0, "false\n", "Podman runs as root here: run it rootless"},
      {0, "", "Podman runs as root here: run it rootless"},
      {125, "true\n", "Podman does not answer: is it installed?"},
  };
  for (const auto& c : cases) {
    FakeEngine engine;
    engine.answer("info", c.status, c.out);
    engine.put_first_on_path();
    // An empty ZARNET_SANDBOX selects Podman.
    auto config = read({{"ZARNET_RUNNER_TOKEN", "t"}, {"ZARNET_SANDBOX", ""}, {"ZARNET_SANDBOX_RUNTIME", "default"}});
    if (c.error) {
      ASSERT_FALSE(config.has_value()) << c.out;
      EXPECT_EQ(config.error().message, *c.error);
    } else {
      ASSERT_TRUE(config.has_value()) << config.error().message;
      // The runtime is empty because "default" was asked for; with auto the result would depend on
      // whether runsc is on PATH.
      EXPECT_EQ(config->sandbox.backend, sandbox::Backend(sandbox::Container{sandbox::Engine::Podman, "zarnet-agent", std::nullopt}));
      EXPECT_EQ(config->sandbox.sandbox_host, "host.containers.internal");
      // Containers reach the relay through the host's name and not over its loopback, so it
      // listens on all IPv4 interfaces, unlike the process engine's 127.0.0.1.
      EXPECT_EQ(config->sandbox.relay_listen.address().to_string(), "0.0.0.0");
    }
    // Checked for failing cases too: the rootless question is the first thing asked of Podman,
    // whatever it answers.
    EXPECT_EQ(engine.calls().front(),
              (zarnet_testing::Argv{"podman", "--network-backend", "netavark", "info", "--format", rootless}));
  }
  // No podman at all.
  TempFolder empty("no-podman");
  // PATH holds only an empty folder, so the program can't be started at all; the message is the
  // same as for a failing exit status.
  testing::ScopedVariable path("PATH", empty.path().string());
  auto config = read({{"ZARNET_RUNNER_TOKEN", "t"}});
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message, "Podman does not answer: is it installed?");
}

// With no runtime named, Podman gets runsc if it is on PATH, while Docker gets it only if its own
// list of runtimes has it. A named runtime is taken as given, without a lookup.
TEST(RunnerConfig, RuntimesAndGvisor) {
  const std::string warning = "WARN zarnet_runner: gVisor is not available: containers share the host's kernel\n";
  const std::string docker_warning = "WARN zarnet_runner: Docker is for development: sandboxes are not rootless\n";
  struct Case {
    std::string engine;
    std::string runtime;  // empty: unset, so auto
    bool runsc_on_path;
    std::optional<std::pair<int, std::string>> docker_runtimes;
    std::optional<std::string> expected;
  };
  // The Docker rows with runsc on PATH still expect none, which proves that PATH does not count
  // there. "runsc-ish" must not pass for "runsc", and output that mentions runsc is ignored when
  // the command failed.
  const std::vector<Case> cases{
      {"podman", "", true, std::nullopt, "runsc"},
      {"podman", "auto", false, std::nullopt, std::nullopt},
      {"podman", "default", true, std::nullopt, std::nullopt},
      {"podman", "crun", false, std::nullopt, "crun"},
      {"docker", "", false, std::pair(0, "{\"io.containerd.runc.v2\":{},\"runsc\":{\"path\":\"runsc\"}}\n"), "runsc"},
      {"docker", "", true, std::pair(0, "{\"runc\":{},\"runsc-ish\":{}}\n"), std::nullopt},
      {"docker", "", true, std::pair(1, "\"runsc\""), std::nullopt},
      {"docker", "kata", false, std::nullopt, "kata"},
  };
  for (const auto& c : cases) {
    FakeEngine engine;
    // Podman has to pass its rootless check before a runtime is chosen; Docker has no such check,
    // so its only scripted answer is the runtime list.
    if (c.engine == "podman") engine.answer("info", 0, "true\n");
    if (c.docker_runtimes) engine.answer("info", c.docker_runtimes->first, c.docker_runtimes->second);
    if (c.runsc_on_path) testing::write_file(engine.bin() / "runsc", "#!/bin/sh\n", true);
    engine.put_first_on_path();
    Entries entries{{"ZARNET_RUNNER_TOKEN", "t"}, {"ZARNET_SANDBOX", c.engine}, {"ZARNET_SANDBOX_IMAGE", "img"}};
    if (!c.runtime.empty()) entries.emplace_back("ZARNET_SANDBOX_RUNTIME", c.runtime);
    CapturedLog log;
    auto config = read(entries);
    const auto label = c.engine + " " + c.runtime;
    ASSERT_TRUE(config.has_value()) << label;
    const auto* container = std::get_if<sandbox::Container>(&config->sandbox.backend);
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(container->image, "img");
    EXPECT_EQ(container->runtime, c.expected) << label;
    // The warning depends on whether a runtime was chosen, not on which: "crun" and "kata" silence
    // it, and "default" does not.
    EXPECT_EQ(log.has(warning), !c.expected.has_value()) << label << log.text();
    EXPECT_EQ(log.has(docker_warning), c.engine == "docker") << label;
    if (c.engine == "docker") {
      EXPECT_EQ(config->sandbox.sandbox_host, "host.docker.internal");
      // Docker is asked once when the runtime is left open and not at all when it is named, as
      // with "kata".
      const bool asked = c.runtime.empty();
      EXPECT_EQ(engine.calls().size(), asked ? 1u : 0u) << label;
      if (asked) {
        EXPECT_EQ(engine.calls()[0], (zarnet_testing::Argv{"docker", "info", "--format", "{{json .Runtimes}}"}));
      }
    }
  }
}

}  // namespace
}  // namespace zarnet_runner
