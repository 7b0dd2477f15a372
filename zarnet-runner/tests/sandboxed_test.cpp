/*
 * Takes whole sessions through `run_sandboxed`, with small perl scripts playing the agent host,
 * and checks what the host was told, why it was ended and what was cleaned up. A test writes the
 * script, prepares a runtime on the fixture's loop, and passes a launch and a watched `Halt` to
 * the run. The script reads the launch as its first line of input and a control word as its
 * second, and stores both in the data folder, where the test reads them once the loop is done. For
 * containers, a fake engine runs the same script and records its command lines.
 */
#include "zarnet_runner/sandboxed.hpp"

#include <gtest/gtest.h>

#include <google/protobuf/unknown_field_set.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "runner_support.hpp"
#include "zarnet_platform/base64.hpp"
#include "zarnet_testing/fake_engine.hpp"
#include "zarnet_testing/run.hpp"

namespace zarnet_runner {
namespace {

namespace asio = boost::asio;
namespace async = zarnet_platform::async;
namespace api = zarnet::api::v1;
using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::TempFolder;
using zarnet_testing::Argv;
using zarnet_testing::FakeEngine;

// A stand-in agent host: records its launch line and its control word under `records`,
// and between the two does what `middle` says (perl).
void write_recorder(const std::filesystem::path& file, const std::filesystem::path& records, const std::string& middle,
                    const std::string& after_word = "exit 0;") {
  // The launch is stored before `middle` runs, so it is there even if the script then sleeps or
  // kills itself. An input closed without a word is stored as `EOF`, which differs from a script
  // that never got that far and left no file. The paths are pasted between single quotes, so
  // `records` must not contain one.
  testing::write_file(file,
                      "#!/usr/bin/perl\n"
                      "$| = 1;\n"
                      "my $launch = <STDIN>;\n"
                      "open(my $l, '>', '" + (records / "launch").string() + "') or die; print $l $launch; close($l);\n" +
                          middle +
                          "\nmy $word = <STDIN>;\n"
                          "open(my $w, '>', '" + (records / "word").string() +
                          "') or die; print $w ($word // 'EOF'); close($w);\n" + after_word + "\n",
                      true);
}

// Members are destroyed from the last to the first: the runtime, then its loop, then the folder
// that holds the runtime's data.
struct Fixture {
  TempFolder data{"sandboxed"};
  // The loop the runtime is made on: the runtime outlives the run, and must go before it.
  asio::io_context io;
  std::shared_ptr<const Runtime> runtime;
  std::filesystem::path host = data / "host";

  void run(std::function<asio::awaitable<void>()> body) { zarnet_testing::run(io, std::move(body)); }

  // Leaves its result in `runtime`. On failure that stays null and the test is marked as failed,
  // so callers check it and leave before they use it.
  asio::awaitable<void> prepare_runtime(sandbox::Backend backend, std::uint64_t idle = 900,
                                        std::map<std::string, zarnet_platform::Secret> keys = {}) {
    Config config;
    config.server = "http://127.0.0.1:9/base";
    config.runner_token = zarnet_platform::Secret("runner-token");
    config.idle_secs = idle;
    config.model_keys = std::move(keys);
    config.sandbox.backend = std::move(backend);
    config.sandbox.data_folder = data / "runner-data";
    config.sandbox.sandbox_host = "127.0.0.1";
    config.sandbox.acp_command = "my-agent";
    // Port 0 lets the system choose, so tests read the relay's port from the runtime.
    config.sandbox.relay_listen = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    auto executor = co_await asio::this_coro::executor;
    auto made = co_await prepare(std::move(config), executor);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().text());
    if (made) runtime = std::move(*made);
  }

  // Gives nothing if the file is missing, the line has no line end, the base64 is wrong or the
  // message cannot be parsed. A missing file reads as an empty string, so the check for empty has
  // to come before `back()`.
  std::optional<api::SessionLaunch> recorded_launch() const {
    auto line = testing::read_file(data / "launch");
    if (line.empty() || line.back() != '\n') return std::nullopt;
    line.pop_back();
    auto bytes = zarnet_platform::base64::decode(line);
    if (!bytes) return std::nullopt;
    api::SessionLaunch launch;
    if (!launch.ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) return std::nullopt;
    return launch;
  }
};

// Carries no model and no limits, so a test adds just what it is about. The agent and the channel
// decide the workspace name that some tests look up; the key is one repeated byte, easy to
// recognise in the recorded launch.
Launch a_launch(std::string session = "s-1") {
  Launch launch;
  launch.assignment.set_session(std::move(session));
  launch.assignment.set_agent("did:z:a:bot");
  launch.assignment.set_channel("C1");
  launch.key_secret.fill(7);
  return launch;
}

// Short enough for a test: half a second for the host to obey its word and a look at the disk
// every 100 ms. The wall clock of 20 seconds is far longer than the scripts that obey need, so it
// ends only runs for which a test shortens it.
RunTimes quick() {
  RunTimes times;
  times.grace = 500ms;
  times.disk_every = 100ms;
  times.wall = 20s;
  return times;
}

TEST(SandboxedRun, LimitsAndWorkspaceKeys) {
  api::SessionAssignment a;
  EXPECT_EQ(resolve_limits(a), (sandbox::Limits{1000, 1024, 256, 2048, 7200}));
  a.mutable_limits()->set_cpu_millis(500);
  // Each limit falls back on its own: setting the CPU leaves the other four at their defaults.
  EXPECT_EQ(resolve_limits(a), (sandbox::Limits{500, 1024, 256, 2048, 7200}));
  a.set_channel("C");
  EXPECT_EQ(workspace_key(a), "channel:C");
  a.set_thread_root(std::string("\x01\x02", 2));
  // A thread root wins over the channel, which is still set, and is used as raw bytes without a
  // prefix.
  EXPECT_EQ(workspace_key(a), std::string("\x01\x02", 2));
}

TEST(SandboxedRun, TheLaunchLineCarriesTheRouteThePassAndTheAssignment) {
  Fixture f;
  write_recorder(f.host, f.data.path(), "");
  auto launch = a_launch();
  auto* model = launch.assignment.mutable_model();
  model->set_provider("open-router");
  model->set_base_url("https://models.example/v1");
  model->set_model("m");
  launch.assignment.set_git(true);  // but no git access: no git route
  launch.assignment.mutable_checkpoint()->set_seen(41);
  // A field number the message type doesn't know; the host must get an assignment without it.
  launch.assignment.GetReflection()->MutableUnknownFields(&launch.assignment)->AddVarint(999, 1);
  api::StartSessionResponse started;
  started.set_key_id("k1");
  launch.started = started;
  std::map<std::string, zarnet_platform::Secret> keys;
  // Stored with an underscore while the assignment names the provider with a hyphen, so the key is
  // found only if the two spellings are treated as one.
  keys.emplace("open_router", zarnet_platform::Secret("sk-runner"));
  std::string inside_server;
  std::uint16_t relay_port = 0;
  std::uint16_t proxy_port = 0;
  f.run([&]() -> asio::awaitable<void> {
    sandbox::Backend backend = sandbox::Process{f.host};
    // The idle time is larger than 32 bits can hold, and has to arrive as the largest such value,
    // 4294967295, not wrapped around.
    co_await f.prepare_runtime(std::move(backend), 5'000'000'000ull, std::move(keys));
    if (!f.runtime) co_return;
    inside_server = f.runtime->inside.server;
    relay_port = f.runtime->relay.address().port();
    proxy_port = f.runtime->proxy.address().port();
    // The halt is set before the run starts, so the host gets its launch and then its word at
    // once. The writer stays in scope during the run, because losing it would by itself stop the
    // session.
    auto [writer, halt] = async::make_watch(Halt::stop);
    auto ran = co_await run_sandboxed(launch, f.runtime, halt, quick());
    EXPECT_TRUE(ran.has_value()) << (ran ? "" : ran.error().text());
  });
  auto recorded = f.recorded_launch();
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->server(), "http://127.0.0.1:9/base");
  EXPECT_EQ(recorded->server(), inside_server);
  const auto& a = recorded->assignment();
  EXPECT_EQ(a.session(), "s-1");
  EXPECT_EQ(a.checkpoint().seen(), 41);
  EXPECT_EQ(a.GetReflection()->GetUnknownFields(a).field_count(), 0);
  const std::string relay_base = "http://127.0.0.1:" + std::to_string(relay_port) + "/";
  EXPECT_EQ(a.model().base_url().substr(0, relay_base.size()), relay_base);
  // The model's own address is gone: what follows the relay's address is a pass of 43 characters,
  // and the same pass is sent separately as the model token.
  EXPECT_EQ(a.model().base_url().size(), relay_base.size() + 43);
  EXPECT_EQ(recorded->model_token(), a.model().base_url().substr(relay_base.size()));
  EXPECT_EQ(a.model().model(), "m");
  EXPECT_EQ(recorded->started().key_id(), "k1");
  EXPECT_EQ(recorded->key_secret(), std::string(32, '\x07'));
  EXPECT_EQ(recorded->idle_secs(), 4294967295u);
  const std::string proxy_prefix = "http://session:";
  EXPECT_EQ(recorded->web_proxy().substr(0, proxy_prefix.size()), proxy_prefix);
  EXPECT_NE(recorded->web_proxy().find("@127.0.0.1:" + std::to_string(proxy_port)), std::string::npos);
  EXPECT_EQ(recorded->git_relay(), "");
  EXPECT_EQ(recorded->acp_command(), "my-agent");
  EXPECT_EQ(testing::read_file(f.data / "word"), "stop\n");
  // The workspace was used (touched at start and end) and released.
  const auto name = sandbox::workspace_name("did:z:a:bot", "channel:C1");
  EXPECT_EQ(f.runtime->workspaces.read().count(name), 1u);
  EXPECT_FALSE(f.runtime->workspaces.held(name));
}

// Two reasons for having no route. Without a key there is nothing to pass on, and this is silent;
// with the runner's key and a plain http address that isn't loopback, the key is held back and a
// warning says so. Either way the host starts, but its assignment has no model.
TEST(SandboxedRun, NoRouteWithoutAKeyOrForTheRunnersKeyOnPlainHttp) {
  struct Case {
    std::string base_url;
    std::map<std::string, std::string> keys;
    bool warned;
  };
  const std::vector<Case> cases{
      {"https://models.example", {}, false},
      {"http://models.example", {{"p", "sk-runner"}}, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    write_recorder(f.host, f.data.path(), "");
    auto launch = a_launch();
    launch.assignment.mutable_model()->set_provider("p");
    launch.assignment.mutable_model()->set_base_url(c.base_url);
    std::map<std::string, zarnet_platform::Secret> keys;
    for (const auto& [p, k] : c.keys) keys.emplace(p, zarnet_platform::Secret(k));
    CapturedLog log;
    f.run([&]() -> asio::awaitable<void> {
      sandbox::Backend backend = sandbox::Process{f.host};
      co_await f.prepare_runtime(std::move(backend), 900, std::move(keys));
      if (!f.runtime) co_return;
      auto [writer, halt] = async::make_watch(Halt::stop);
      auto ran = co_await run_sandboxed(launch, f.runtime, halt, quick());
      EXPECT_TRUE(ran.has_value());
    });
    auto recorded = f.recorded_launch();
    ASSERT_TRUE(recorded.has_value());
    EXPECT_FALSE(recorded->assignment().has_model()) << c.base_url;
    EXPECT_EQ(recorded->model_token(), "");
    EXPECT_EQ(log.has("WARN zarnet_runner: the runner's own key goes only to HTTPS or loopback model addresses "
                      "provider=p\n"),
              c.warned)
        << log.text();
    // Checked for both cases: no log line may show the key itself, not even the warning about it.
    EXPECT_EQ(log.text().find("sk-runner"), std::string::npos);
  }
}

TEST(SandboxedRun, Supervision) {
  // What brings the session to its end. Each cause must reach the host as the right word, and two
  // of them must also leave a warning.
  enum class Cause { HaltBeforeStart, SenderGone, WallClock, IgnoresItsWord, DiskExactlyFull, DiskOverFull };
  struct Case {
    Cause cause;
    std::string word;
    std::string log;  // a line that must be there
  };
  // A limit set from outside, the wall clock and an overfull disk all give `limit`; a lost writer
  // gives `stop`. The host that ignores its word still gets it first, here `suspend`, and is
  // killed only afterwards.
  const std::vector<Case> cases{
      {Cause::HaltBeforeStart, "limit\n", ""},
      {Cause::SenderGone, "stop\n", ""},
      {Cause::WallClock, "limit\n", ""},
      {Cause::IgnoresItsWord, "suspend\n", "WARN zarnet_runner: the sandbox did not stop in time; killing it\n"},
      {Cause::DiskExactlyFull, "limit\n", ""},
      {Cause::DiskOverFull, "limit\n", "WARN zarnet_runner: the sandbox's disk is full used=1048577\n"},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string middle;
    if (c.cause == Cause::DiskExactlyFull || c.cause == Cause::DiskOverFull) {
      // The limit of 1 MB is 1048576 bytes. Exactly that many is still allowed, and one byte more
      // ends the session, with `used=1048577` in the log.
      const int bytes = c.cause == Cause::DiskOverFull ? 1048577 : 1048576;
      // Written to the script's working folder, where it counts against the disk limit. The script
      // then waits for its word, which leaves time for the next look at the disk.
      middle = "open(my $d, '>', 'data') or die; print $d ('x' x " + std::to_string(bytes) + "); close($d);";
    }
    // Sleeps far beyond the grace of 500 ms, so this host can end only by being killed.
    write_recorder(f.host, f.data.path(), middle, c.cause == Cause::IgnoresItsWord ? "sleep 30;" : "exit 0;");
    auto launch = a_launch();
    launch.assignment.mutable_limits()->set_disk_mb(1);
    auto times = quick();
    // A disk that is exactly full must not end the run, so the wall clock has to. With a look
    // every 100 ms, 800 ms leave room for several looks that must find nothing wrong.
    if (c.cause == Cause::WallClock || c.cause == Cause::DiskExactlyFull) times.wall = 800ms;
    CapturedLog log;
    const auto began = std::chrono::steady_clock::now();
    f.run([&]() -> asio::awaitable<void> {
      sandbox::Backend backend = sandbox::Process{f.host};
      co_await f.prepare_runtime(std::move(backend));
      if (!f.runtime) co_return;
      auto [w, halt] = async::make_watch(Halt::none);
      // Held in an optional so that one case can destroy it before the run and so play a sender
      // that went away.
      std::optional<async::WatchWriter<Halt>> writer(std::move(w));
      // Set before the run begins, so the run must act on the value it finds and not wait for a
      // change.
      if (c.cause == Cause::HaltBeforeStart) writer->set(Halt::limit);
      if (c.cause == Cause::SenderGone) writer.reset();
      if (c.cause == Cause::IgnoresItsWord) writer->set(Halt::suspend);
      auto ran = co_await run_sandboxed(launch, f.runtime, halt, times);
      // Even the host that had to be killed counts as a run that ended well, since the runner
      // itself ended it.
      EXPECT_TRUE(ran.has_value()) << (ran ? "" : ran.error().text());
    });
    EXPECT_EQ(testing::read_file(f.data / "word"), c.word) << static_cast<int>(c.cause);
    if (!c.log.empty()) {
      EXPECT_TRUE(log.has(c.log)) << static_cast<int>(c.cause) << log.text();
    }
    if (c.cause == Cause::DiskExactlyFull) {
      // Only the wall clock ended it.
      EXPECT_EQ(log.text().find("disk is full"), std::string::npos) << log.text();
      // The start was noted before the loop ran, so an earlier end by any other cause would show
      // as a shorter time.
      EXPECT_GE(std::chrono::steady_clock::now() - began, 800ms);
    }
    if (c.cause != Cause::IgnoresItsWord) {
      EXPECT_EQ(log.text().find("did not stop in time"), std::string::npos) << log.text();
    }
  }
}

TEST(SandboxedRun, AHostKilledFromOutsideFailsTheRun) {
  Fixture f;
  // The script kills itself with signal 9 before it reads a word. Nobody had asked it to end, so
  // this is an error, unlike a kill by the runner.
  write_recorder(f.host, f.data.path(), "kill 'KILL', $$;");
  f.run([&]() -> asio::awaitable<void> {
    sandbox::Backend backend = sandbox::Process{f.host};
    co_await f.prepare_runtime(std::move(backend));
    if (!f.runtime) co_return;
    auto [writer, halt] = async::make_watch(Halt::none);
    auto ran = co_await run_sandboxed(a_launch(), f.runtime, halt, quick());
    EXPECT_FALSE(ran.has_value());
    if (!ran) {
      EXPECT_EQ(ran.error().text(), "the sandbox failed: the agent host was killed by signal 9");
    }
  });
}

TEST(SandboxedRun, ACancelledRunStillCleansUp) {
  Fixture f;
  // Sleeps before it reads its word, so the cancellation meets a host that is still at work.
  write_recorder(f.host, f.data.path(), "sleep 30;");
  FakeEngine engine;
  engine.run_program(f.host);
  engine.put_first_on_path();
  // Stays empty unless the completion handler runs, which tells a run that never finished from one
  // that failed.
  std::optional<std::expected<void, Error>> result;
  f.run([&]() -> asio::awaitable<void> {
    sandbox::Backend backend = sandbox::Container{sandbox::Engine::Podman, "zarnet-agent", std::nullopt};
    co_await f.prepare_runtime(std::move(backend));
    if (!f.runtime) co_return;
    auto executor = co_await asio::this_coro::executor;
    auto [writer, halt] = async::make_watch(Halt::none);
    asio::cancellation_signal cancel;
    auto [done_writer, done] = async::make_watch(false);
    // Stores the result before it reports that it is done, so whoever waits finds it in place.
    auto finished = [&](std::exception_ptr, std::expected<void, Error> ran) {
      result.emplace(std::move(ran));
      done_writer.set(true);
    };
    // Spawned on its own with a cancellation slot, so that the signal reaches the session and not
    // the test's own coroutine.
    asio::co_spawn(executor, run_sandboxed(a_launch("AbC"), f.runtime, halt, quick()),
                   asio::bind_cancellation_slot(cancel.slot(), finished));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The launch file shows that the host is up. The wait is bounded, so a host that never starts
    // fails the checks below and doesn't hang the test.
    while (!std::filesystem::exists(f.data / "launch") && std::chrono::steady_clock::now() < deadline) {
      co_await async::sleep(10ms);
    }
    cancel.emit(asio::cancellation_type::terminal);
    auto is_done = [](bool d) { return d; };
    // The signal, the watch and the handler's captures live in this coroutine, so it must not end
    // before the session has cleaned up.
    co_await done.wait_for(is_done);
  });
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().text(), "the sandbox failed: the session was cancelled");
  std::vector<std::string> firsts;
  for (const auto& call : engine.calls()) firsts.push_back(call[1] + " " + call[2]);
  // The first two calls belong to the gateway. After the cancellation comes an `rm --force` that a
  // normal run doesn't need, because the container is still running; then the gateway leaves the
  // network, and only then is the network removed.
  EXPECT_EQ(firsts, (std::vector<std::string>{"rm --force", "run --detach", "network create", "network connect",
                                              "run --rm", "rm --force", "network disconnect", "network rm"}));
  const auto name = sandbox::workspace_name("did:z:a:bot", "channel:C1");
  // The hold is given up even though the run was cancelled, so a later session can take the
  // workspace; its record stays.
  EXPECT_FALSE(f.runtime->workspaces.held(name));
  EXPECT_EQ(f.runtime->workspaces.read().count(name), 1u);
}

TEST(SandboxedRun, ContainerEnginesMakeAndRemoveTheSessionsNetwork) {
  for (const bool connect_fails : {false, true}) {
    Fixture f;
    write_recorder(f.host, f.data.path(), "");
    FakeEngine engine;
    engine.run_program(f.host);
    // Only the connect step fails, so the network already exists and has to be removed again.
    if (connect_fails) engine.answer("network connect", 125, "", "no such container\n");
    engine.put_first_on_path();
    std::string gateway;
    CapturedLog log;
    f.run([&]() -> asio::awaitable<void> {
      sandbox::Backend backend = sandbox::Container{sandbox::Engine::Podman, "zarnet-agent", std::nullopt};
      co_await f.prepare_runtime(std::move(backend));
      if (!f.runtime) co_return;
      gateway = f.runtime->gateway->name;
      auto [writer, halt] = async::make_watch(Halt::stop);
      auto ran = co_await run_sandboxed(a_launch("AbC"), f.runtime, halt, quick());
      EXPECT_EQ(ran.has_value(), !connect_fails);
      if (!ran) {
        EXPECT_EQ(ran.error().text(), "the sandbox failed: podman network: no such container");
      }
    });
    auto calls = engine.calls();
    ASSERT_GE(calls.size(), 2u);
    calls.erase(calls.begin(), calls.begin() + 2);  // the gateway's removal and start
    std::vector<std::string> firsts;
    for (const auto& call : calls) firsts.push_back(call[1] + " " + call[2]);
    if (connect_fails) {
      // The gateway never joined and no host was started, so neither a disconnect nor a run may
      // appear. With no launch recorded either, the checks further down are skipped.
      EXPECT_EQ(firsts, (std::vector<std::string>{"network create", "network connect", "network rm"}));
      continue;
    }
    EXPECT_EQ(firsts, (std::vector<std::string>{"network create", "network connect", "run --rm", "network disconnect",
                                                "network rm"}));
    // The session `AbC` appears in lower case in the network's name, and the same name must be
    // used when connecting and disconnecting.
    EXPECT_EQ(calls[0], (Argv{"podman", "network", "create", "--internal", "--label", "zarnet.session=1",
                              "zarnet-net-abc"}));
    // The gateway joins each session's network under one fixed alias, which is the host name in
    // the addresses the agent host is given.
    EXPECT_EQ(calls[1], (Argv{"podman", "network", "connect", "--alias", "zarnet-gateway", "zarnet-net-abc", gateway}));
    EXPECT_EQ(calls[3], (Argv{"podman", "network", "disconnect", "--force", "zarnet-net-abc", gateway}));
    auto recorded = f.recorded_launch();
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->server(), "http://zarnet-gateway:9/base");
    EXPECT_NE(recorded->web_proxy().find("@zarnet-gateway:"), std::string::npos);
  }
}

}  // namespace
}  // namespace zarnet_runner
