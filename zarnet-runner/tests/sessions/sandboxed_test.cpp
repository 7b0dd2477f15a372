/*
 * Runs whole sessions through run_sandboxed with a recorder program in the agent host's place,
 * then checks what the host was handed, which word it was sent and how the run ended. A session
 * test makes the runtime inside Fixture::run and runs one launch with short times; the records are
 * read once the loop has returned. The process backend runs the recorder in the workspace, while
 * the container tests put a fake engine around it whose logged commands show the order of set-up
 * and clean-up. The recorder's plan must be written before the host starts.
 */
#include "zarnet_runner/sessions/sandboxed.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <google/protobuf/unknown_field_set.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "config_support.hpp"
#include "runner_support.hpp"
#include "zarnet_platform/base64.hpp"
#include "zarnet_testing/fake_engine.hpp"
#include "zarnet_testing/recorder_host.hpp"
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

namespace recorder = zarnet_testing::recorder;

struct Fixture {
  TempFolder data{"sandboxed"};
  // The loop the runtime is made on: the runtime outlives the run, and must go before it.
  asio::io_context io;
  // Null until prepare_runtime succeeds. The test bodies check it and co_return, because the
  // ASSERT macros expand to a plain return and cannot be used in a coroutine.
  std::shared_ptr<const Runtime> runtime;
  // The recorder's folder: the workspace of the test's agent in channel C1, where the
  // process engine runs it.
  std::filesystem::path records =
      data / "runner-data" / "workspaces" / sandbox::workspace_name("did:z:a:bot", "channel:C1");

  void run(std::function<asio::awaitable<void>()> body) { zarnet_testing::run(io, std::move(body)); }

  // The arguments come by value so that they live in the coroutine's frame across the co_await on
  // prepare. The default server address has a path, so tests can see it survive when the host part
  // is rewritten.
  asio::awaitable<void> prepare_runtime(sandbox::Backend backend, std::uint64_t idle = 900,
                                        std::map<std::string, zarnet_platform::Secret> keys = {},
                                        std::string server = "http://127.0.0.1:9/base") {
    auto config = testing::config_for(std::move(backend), data / "runner-data", std::move(server));
    config.idle_secs = idle;
    config.model_keys = std::move(keys);
    config.sandbox.acp_command = "my-agent";
    auto executor = co_await asio::this_coro::executor;
    auto made = co_await prepare(std::move(config), executor);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().text());
    if (made) runtime = std::move(*made);
  }

  // The process engine with the recorder as its agent host, following the plan.
  sandbox::Backend recorder_host(std::string_view plan) {
    recorder::plan(records, plan);
    return sandbox::Process{recorder::program()};
  }

  // A recorded word keeps its line end, as in "stop\n", so the bare "none" for a host that
  // recorded no word cannot be mistaken for one.
  std::string word() const { return recorder::word(records).value_or("none"); }
};

// A fake container engine whose `run` runs the recorder with this plan, recording in
// the fixture's folder.
struct Engine {
  FakeEngine engine;
  testing::ScopedVariable folder;

  // Has to be made before prepare_runtime: preparing a container backend already calls the engine,
  // to remove and start the gateway, and that call must find the fake one on the path.
  Engine(const Fixture& f, std::string_view plan)
      : folder(recorder::folder_variable, f.records.string()) {
    recorder::plan(f.records, plan);
    engine.run_program(recorder::program());
    engine.put_first_on_path();
  }

  // The first two words of each call after the gateway's removal and start.
  std::vector<std::string> session_calls() const {
    // Word 0 of a call is the engine's name, so {"podman", "network", "create", ...} becomes
    // "network create". The loop starts at 2 to pass over the gateway's two calls.
    auto calls = engine.commands();
    std::vector<std::string> firsts;
    for (std::size_t i = 2; i < calls.size(); ++i) firsts.push_back(calls[i][1] + " " + calls[i][2]);
    return firsts;
  }
};

sandbox::Backend podman() { return sandbox::Container{sandbox::Engine::Podman, "zarnet-agent", std::nullopt}; }

// The agent and channel must stay those that Fixture::records is named after, or the tests would
// look for the records in another workspace.
Launch a_launch(std::string session = "s-1") {
  Launch launch;
  launch.assignment.set_session(std::move(session));
  launch.assignment.set_agent("did:z:a:bot");
  launch.assignment.set_channel("C1");
  launch.key_secret.fill(7);
  return launch;
}

// Grace is how long a host may take to end after its word before it is killed. The wall clock lies
// far beyond a normal run here, so a test that wants it to strike has to shorten it.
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
  EXPECT_EQ(resolve_limits(a), (sandbox::Limits{500, 1024, 256, 2048, 7200}));
  a.set_channel("C");
  EXPECT_EQ(workspace_key(a), "channel:C");
  // The channel is still set here, so this shows that the thread root wins; its raw bytes are the
  // key, with no prefix of the "channel:" kind.
  a.set_thread_root(std::string("\x01\x02", 2));
  EXPECT_EQ(workspace_key(a), std::string("\x01\x02", 2));
}

TEST(SandboxedRun, TheLaunchLineCarriesTheRouteThePassAndTheAssignment) {
  Fixture f;
  auto launch = a_launch();
  auto* model = launch.assignment.mutable_model();
  model->set_provider("open-router");
  model->set_base_url("https://models.example/v1");
  model->set_model("m");
  launch.assignment.set_git(true);  // but no git access: no git route
  launch.assignment.mutable_checkpoint()->set_seen(41);
  // Protobuf keeps fields it does not know and writes them out again, so without being dropped on
  // purpose field 999 would travel on to the host.
  launch.assignment.GetReflection()->MutableUnknownFields(&launch.assignment)->AddVarint(999, 1);
  api::StartSessionResponse started;
  started.set_key_id("k1");
  launch.started = started;
  std::map<std::string, zarnet_platform::Secret> keys;
  // Filed under open_router while the assignment says open-router: the model route checked below
  // comes about only if the lookup takes the two spellings as one.
  keys.emplace("open_router", zarnet_platform::Secret("sk-runner"));
  std::string inside_server;
  std::uint16_t relay_port = 0;
  std::uint16_t proxy_port = 0;
  f.run([&]() -> asio::awaitable<void> {
    auto backend = f.recorder_host("");
    co_await f.prepare_runtime(std::move(backend), 5'000'000'000ull, std::move(keys));
    if (!f.runtime) co_return;
    inside_server = f.runtime->inside.server;
    relay_port = f.runtime->relay.address().port();
    proxy_port = f.runtime->proxy.address().port();
    auto [writer, halt] = async::make_watch(Halt::stop);
    auto ran = co_await run_sandboxed(launch, f.runtime, halt, quick());
    EXPECT_TRUE(ran.has_value()) << (ran ? "" : ran.error().text());
  });
  // protoc saw no field the schema does not name.
  EXPECT_EQ(recorder::launch_text(f.records).find("999"), std::string::npos) << recorder::launch_text(f.records);
  auto recorded = recorder::launch(f.records);
  ASSERT_TRUE(recorded.has_value()) << recorder::launch_text(f.records);
  EXPECT_EQ(recorded->server(), "http://127.0.0.1:9/base");
  EXPECT_EQ(recorded->server(), inside_server);
  const auto& a = recorded->assignment();
  const std::string relay_base = "http://127.0.0.1:" + std::to_string(relay_port) + "/";
  EXPECT_EQ(a.model().base_url().substr(0, relay_base.size()), relay_base);
  EXPECT_EQ(a.model().base_url().size(), relay_base.size() + 43);
  EXPECT_EQ(recorded->model_token(), a.model().base_url().substr(relay_base.size()));
  // Everything else as claimed.
  auto expected = launch.assignment;
  // The two changes meant to happen are made on the copy as well, the dropped unknown field and
  // the new base URL, so the byte comparison fails on any other difference.
  expected.DiscardUnknownFields();
  expected.mutable_model()->set_base_url(a.model().base_url());
  EXPECT_EQ(a.SerializeAsString(), expected.SerializeAsString()) << a.DebugString();
  EXPECT_EQ(recorded->started().key_id(), "k1");
  EXPECT_EQ(recorded->key_secret(), std::string(32, '\x07'));
  // 5,000,000,000 seconds do not fit into 32 bits and are capped at 2^32 - 1; a plain cast would
  // wrap round to 705,032,704.
  EXPECT_EQ(recorded->idle_secs(), 4294967295u);
  const std::string proxy_prefix = "http://session:";
  EXPECT_EQ(recorded->web_proxy().substr(0, proxy_prefix.size()), proxy_prefix);
  EXPECT_EQ(recorded->web_proxy().size(), proxy_prefix.size() + 43 + std::string("@127.0.0.1:").size() +
                                              std::to_string(proxy_port).size());
  EXPECT_NE(recorded->web_proxy().find("@127.0.0.1:" + std::to_string(proxy_port)), std::string::npos);
  EXPECT_EQ(recorded->git_relay(), "");
  EXPECT_EQ(recorded->acp_command(), "my-agent");
  EXPECT_EQ(f.word(), "stop\n");
  // The workspace was used (touched at start and end) and released.
  const auto name = sandbox::workspace_name("did:z:a:bot", "channel:C1");
  EXPECT_EQ(f.runtime->workspaces.read().count(name), 1u);
  EXPECT_FALSE(f.runtime->workspaces.held(name));
}

// A model that gets no route is taken out of the assignment altogether. A missing key is passed
// over in silence, while a key held back from a plain HTTP address is logged with its provider.
TEST(SandboxedRun, NoRouteWithoutAKeyOrForTheRunnersKeyOnPlainHttp) {
  struct Case {
    std::string base_url;
    std::map<std::string, std::string> keys;
    bool warned;
  };
  const std::vector<Case> cases{
      {"https://models.example", {}, false},
      {"http://models.example", {{"p", "sk-runner"}}, true},
      {"http://10.0.0.1:8080", {{"p", "sk-runner"}}, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto launch = a_launch();
    launch.assignment.mutable_model()->set_provider("p");
    launch.assignment.mutable_model()->set_base_url(c.base_url);
    std::map<std::string, zarnet_platform::Secret> keys;
    for (const auto& [p, k] : c.keys) keys.emplace(p, zarnet_platform::Secret(k));
    CapturedLog log;
    f.run([&]() -> asio::awaitable<void> {
      auto backend = f.recorder_host("");
      co_await f.prepare_runtime(std::move(backend), 900, std::move(keys));
      if (!f.runtime) co_return;
      auto [writer, halt] = async::make_watch(Halt::stop);
      auto ran = co_await run_sandboxed(launch, f.runtime, halt, quick());
      EXPECT_TRUE(ran.has_value());
    });
    auto recorded = recorder::launch(f.records);
    ASSERT_TRUE(recorded.has_value());
    EXPECT_FALSE(recorded->assignment().has_model()) << c.base_url;
    EXPECT_EQ(recorded->model_token(), "");
    EXPECT_EQ(log.has("WARN zarnet_runner: the runner's own key goes only to HTTPS or loopback model addresses "
                      "provider=p\n"),
              c.warned)
        << log.text();
    EXPECT_EQ(log.text().find("sk-runner"), std::string::npos);
  }
}

TEST(SandboxedRun, GitAccessGivesTheHostAGitRouteButNotTheAccess) {
  Fixture f;
  auto launch = a_launch();
  launch.assignment.set_git(true);
  api::GitAccess access;
  access.set_name("origin");
  access.set_url("https://git.example/team/app.git");
  access.set_token("ghp-secret");
  // With the git flag alone the launch test above gets an empty git_relay; with this entry the
  // runner opens a route. The host sees the relay's address and a pass, and the runner keeps the
  // real address and token.
  launch.git.push_back(access);
  std::uint16_t relay_port = 0;
  CapturedLog log;
  f.run([&]() -> asio::awaitable<void> {
    auto backend = f.recorder_host("");
    co_await f.prepare_runtime(std::move(backend));
    if (!f.runtime) co_return;
    relay_port = f.runtime->relay.address().port();
    auto [writer, halt] = async::make_watch(Halt::stop);
    auto ran = co_await run_sandboxed(launch, f.runtime, halt, quick());
    EXPECT_TRUE(ran.has_value()) << (ran ? "" : ran.error().text());
  });
  auto recorded = recorder::launch(f.records);
  ASSERT_TRUE(recorded.has_value());
  const std::string git_base = "http://127.0.0.1:" + std::to_string(relay_port) + "/git/";
  EXPECT_EQ(recorded->git_relay().substr(0, git_base.size()), git_base);
  EXPECT_EQ(recorded->git_relay().size(), git_base.size() + 43);
  // The access list stays with the runner.
  EXPECT_EQ(recorder::launch_text(f.records).find("ghp-secret"), std::string::npos);
  EXPECT_EQ(recorder::launch_text(f.records).find("git.example"), std::string::npos);
  EXPECT_EQ(log.text().find("ghp-secret"), std::string::npos);
}

TEST(SandboxedRun, Supervision) {
  enum class Cause { HaltBeforeStart, SenderGone, WallClock, IgnoresItsWord, DiskExactlyFull, DiskOverFull,
                     SuspendAfterLimit };
  struct Case {
    Cause cause;
    std::string plan;
    std::string word;
    std::string log;  // a line that must be there
  };
  // The disk limit is set to 1 MB below, which is 1,048,576 bytes. A host that fills just that
  // much is within its limit and runs on until the wall clock, and one byte more counts as full.
  const std::vector<Case> cases{
      {Cause::HaltBeforeStart, "", "limit\n", ""},
      {Cause::SenderGone, "", "stop\n", ""},
      {Cause::WallClock, "", "limit\n", ""},
      {Cause::IgnoresItsWord, "ignore\n", "suspend\n", "WARN zarnet_runner: the sandbox did not stop in time; killing it\n"},
      {Cause::DiskExactlyFull, "fill 1048576\n", "limit\n", ""},
      {Cause::DiskOverFull, "fill 1048577\n", "limit\n", "WARN zarnet_runner: the sandbox's disk is full used=1048577\n"},
      {Cause::SuspendAfterLimit, "linger 1\n", "limit\n", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto launch = a_launch();
    launch.assignment.mutable_limits()->set_disk_mb(1);
    auto times = quick();
    // 800 ms leaves room for several disk checks at 100 ms apart, so an exactly full disk is
    // really looked at before the wall clock ends the run.
    if (c.cause == Cause::WallClock || c.cause == Cause::DiskExactlyFull) times.wall = 800ms;
    if (c.cause == Cause::SuspendAfterLimit) {
      // The wall clock speaks at 200 ms and the suspend follows at 500 ms, while the host still
      // lingers; the grace of 3 s keeps the runner from killing it in between.
      times.wall = 200ms;
      times.grace = 3s;
    }
    CapturedLog log;
    const auto began = std::chrono::steady_clock::now();
    f.run([&]() -> asio::awaitable<void> {
      auto backend = f.recorder_host(c.plan);
      co_await f.prepare_runtime(std::move(backend));
      if (!f.runtime) co_return;
      auto [w, halt] = async::make_watch(Halt::none);
      // Held in an optional so that the writer can be destroyed before the run begins. The
      // SenderGone case does this and expects "stop\n": a halt that can no longer be given is
      // taken as a stop.
      std::optional<async::WatchWriter<Halt>> writer(std::move(w));
      if (c.cause == Cause::HaltBeforeStart) writer->set(Halt::limit);
      if (c.cause == Cause::SenderGone) writer.reset();
      if (c.cause == Cause::IgnoresItsWord) writer->set(Halt::suspend);
      if (c.cause == Cause::SuspendAfterLimit) {
        // The runner's stop comes once the wall clock's word was written.
        auto executor = co_await asio::this_coro::executor;
        // Takes the writer as a parameter and captures nothing: parameters are copied into the
        // coroutine's frame, but captures stay in the lambda object, which is gone when this block
        // ends, before the 500 ms are over. The pointer itself holds as long as the body is
        // waiting for run_sandboxed.
        auto later = [](async::WatchWriter<Halt>* suspend) -> asio::awaitable<void> {
          co_await async::sleep(500ms);
          suspend->set(Halt::suspend);
        };
        asio::co_spawn(executor, later(&*writer), asio::detached);
      }
      auto ran = co_await run_sandboxed(launch, f.runtime, halt, times);
      EXPECT_TRUE(ran.has_value()) << (ran ? "" : ran.error().text());
    });
    EXPECT_EQ(f.word(), c.word) << static_cast<int>(c.cause);
    if (!c.log.empty()) {
      EXPECT_TRUE(log.has(c.log)) << static_cast<int>(c.cause) << log.text();
    }
    if (c.cause == Cause::DiskExactlyFull) {
      // Only the wall clock ended it.
      EXPECT_EQ(log.text().find("disk is full"), std::string::npos) << log.text();
      // A full disk would send the same "limit\n", so the missing warning and the time taken show
      // which of the two it was.
      EXPECT_GE(std::chrono::steady_clock::now() - began, 800ms);
    }
    if (c.cause == Cause::SuspendAfterLimit) {
      EXPECT_EQ(testing::read_file(f.records / "rest"), "");
    }
    if (c.cause != Cause::IgnoresItsWord) {
      EXPECT_EQ(log.text().find("did not stop in time"), std::string::npos) << log.text();
    }
  }
}

// Here the runner did not send the signal, so the death counts as a failure; in the ignoring case
// above the runner kills the host itself and the run still succeeds.
TEST(SandboxedRun, AHostKilledFromOutsideFailsTheRun) {
  Fixture f;
  f.run([&]() -> asio::awaitable<void> {
    auto backend = f.recorder_host("kill\n");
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

// No halt is given, so the host leaves by itself with status 3. The status goes into a warning,
// the run counts as done, and no word is recorded.
TEST(SandboxedRun, AHostThatExitsWithAFailureIsNoFailureOfTheRun) {
  Fixture f;
  CapturedLog log;
  f.run([&]() -> asio::awaitable<void> {
    auto backend = f.recorder_host("quit 3\n");
    co_await f.prepare_runtime(std::move(backend));
    if (!f.runtime) co_return;
    auto [writer, halt] = async::make_watch(Halt::none);
    auto ran = co_await run_sandboxed(a_launch(), f.runtime, halt, quick());
    EXPECT_TRUE(ran.has_value());
  });
  EXPECT_TRUE(log.has("WARN zarnet_runner: the sandbox ended with an error status=\"exit status 3\"\n")) << log.text();
  EXPECT_EQ(f.word(), "none");
}

TEST(SandboxedRun, ACancelledRunStillCleansUp) {
  Fixture f;
  Engine engine(f, "hang\n");
  std::optional<std::expected<void, Error>> result;
  f.run([&]() -> asio::awaitable<void> {
    auto backend = podman();
    co_await f.prepare_runtime(std::move(backend));
    if (!f.runtime) co_return;
    auto executor = co_await asio::this_coro::executor;
    auto [writer, halt] = async::make_watch(Halt::none);
    asio::cancellation_signal cancel;
    // A completion handler cannot co_await, so it stores the result and sets this watch, on which
    // the body waits. That wait also keeps the locals captured by reference alive until the
    // handler has run.
    auto [done_writer, done] = async::make_watch(false);
    auto finished = [&](std::exception_ptr, std::expected<void, Error> ran) {
      result.emplace(std::move(ran));
      done_writer.set(true);
    };
    asio::co_spawn(executor, run_sandboxed(a_launch("AbC"), f.runtime, halt, quick()),
                   asio::bind_cancellation_slot(cancel.slot(), finished));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Cancels only once the host has recorded its launch, so that the cancellation meets a running
    // container and not the set-up. The deadline keeps a host that never starts from hanging the
    // test.
    while (recorder::launch_text(f.records).empty() && std::chrono::steady_clock::now() < deadline) {
      co_await async::sleep(10ms);
    }
    // Terminal is the kind that an Asio coroutine listens to by default; partial or total
    // cancellation would be filtered out unless the coroutine asked for it.
    cancel.emit(asio::cancellation_type::terminal);
    auto is_done = [](bool d) { return d; };
    co_await done.wait_for(is_done);
  });
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().text(), "the sandbox failed: the session was cancelled");
  EXPECT_EQ(engine.session_calls(),
            (std::vector<std::string>{"network create", "network connect", "run --rm", "rm --force",
                                      "network disconnect", "network rm"}));
  const auto name = sandbox::workspace_name("did:z:a:bot", "channel:C1");
  EXPECT_FALSE(f.runtime->workspaces.held(name));
  EXPECT_EQ(f.runtime->workspaces.read().count(name), 1u);
}

// What was made has to be taken down in reverse: the container, then the gateway's link to the
// network, then the network, which an engine may refuse to remove while something is attached.
TEST(SandboxedRun, ContainerEnginesMakeAndRemoveTheSessionsNetwork) {
  enum class Case { Plain, HttpsServerName, ConnectFails, RemoveFails, IgnoresItsWord, GoneBeforeItsLaunch };
  for (const auto c : {Case::Plain, Case::HttpsServerName, Case::ConnectFails, Case::RemoveFails,
                       Case::IgnoresItsWord, Case::GoneBeforeItsLaunch}) {
    Fixture f;
    const std::string plan = c == Case::IgnoresItsWord ? "ignore\n" : c == Case::GoneBeforeItsLaunch ? "gone 0\n" : "";
    Engine engine(f, plan);
    // The message comes back in the run's error with its line end removed. No container was
    // started and the gateway was not attached, so the clean-up removes only the network.
    if (c == Case::ConnectFails) engine.engine.answer("network connect", 125, "", "no such container\n");
    if (c == Case::RemoveFails) engine.engine.answer("network rm", 2, "", "network is in use\n");
    std::string gateway;
    CapturedLog log;
    auto launch = a_launch("AbC");
    // Larger than a pipe holds: a host that never reads it cannot take it.
    if (c == Case::GoneBeforeItsLaunch) launch.assignment.set_instructions(std::string(256 * 1024, 'i'));
    f.run([&]() -> asio::awaitable<void> {
      const std::string server = c == Case::HttpsServerName ? "https://chat.example" : "http://127.0.0.1:9/base";
      std::map<std::string, zarnet_platform::Secret> no_keys;
      auto backend = podman();
      co_await f.prepare_runtime(std::move(backend), 900, std::move(no_keys), server);
      if (!f.runtime) co_return;
      gateway = f.runtime->gateway->name;
      auto [writer, halt] = async::make_watch(Halt::stop);
      auto ran = co_await run_sandboxed(launch, f.runtime, halt, quick());
      EXPECT_EQ(ran.has_value(), c != Case::ConnectFails && c != Case::GoneBeforeItsLaunch) << static_cast<int>(c);
      if (!ran && c == Case::ConnectFails) {
        EXPECT_EQ(ran.error().text(), "the sandbox failed: podman network: no such container");
      }
      if (!ran && c == Case::GoneBeforeItsLaunch) {
        EXPECT_EQ(ran.error().text().rfind("the sandbox failed: ", 0), 0u) << ran.error().text();
      }
    });
    const auto firsts = engine.session_calls();
    switch (c) {
      case Case::ConnectFails:
        EXPECT_EQ(firsts, (std::vector<std::string>{"network create", "network connect", "network rm"}));
        // This continue belongs to the for loop, so the case skips the checks after the switch,
        // which assume a container was started.
        continue;
      case Case::IgnoresItsWord:
        // Killing the engine's client would leave the container running.
        EXPECT_EQ(firsts, (std::vector<std::string>{"network create", "network connect", "run --rm", "rm --force",
                                                    "network disconnect", "network rm"}));
        EXPECT_TRUE(log.has("WARN zarnet_runner: the sandbox did not stop in time; killing it\n")) << log.text();
        continue;
      default:
        break;
    }
    // The container goes before its network, even when its engine client has ended.
    EXPECT_EQ(firsts, (std::vector<std::string>{"network create", "network connect", "run --rm", "rm --force",
                                                "network disconnect", "network rm"}))
        << static_cast<int>(c);
    const auto calls = engine.engine.commands();
    ASSERT_EQ(calls.size(), 8u);
    // The session is called AbC but its network and container carry abc, so names are put in lower
    // case. --internal cuts the network off from outside, leaving the gateway as the way out.
    EXPECT_EQ(calls[2], (Argv{"podman", "network", "create", "--internal", "--label", "zarnet.session=1",
                              "zarnet-net-abc"}));
    if (c == Case::HttpsServerName) {
      // An HTTPS server must be reached under its own name for its certificate to match, so the
      // gateway answers to that name as well inside the session's network.
      EXPECT_EQ(calls[3], (Argv{"podman", "network", "connect", "--alias", "zarnet-gateway", "--alias", "chat.example",
                                "zarnet-net-abc", gateway}));
    } else {
      EXPECT_EQ(calls[3], (Argv{"podman", "network", "connect", "--alias", "zarnet-gateway", "zarnet-net-abc", gateway}));
    }
    EXPECT_EQ(calls[5], (Argv{"podman", "rm", "--force", "--time", "0", "zarnet-session-abc"}));
    EXPECT_EQ(calls[6], (Argv{"podman", "network", "disconnect", "--force", "zarnet-net-abc", gateway}));
    EXPECT_EQ(calls[7], (Argv{"podman", "network", "rm", "zarnet-net-abc"}));
    EXPECT_EQ(log.has("WARN zarnet_runner::sandbox: cannot remove this network error=\"the sandbox failed: podman "
                      "network: network is in use\" network=zarnet-net-abc\n"),
              c == Case::RemoveFails)
        << log.text();
    if (c == Case::GoneBeforeItsLaunch) {
      EXPECT_EQ(f.word(), "none");
      continue;
    }
    auto recorded = recorder::launch(f.records);
    ASSERT_TRUE(recorded.has_value());
    if (c == Case::HttpsServerName) {
      EXPECT_EQ(recorded->server(), "https://chat.example");
    } else {
      EXPECT_EQ(recorded->server(), "http://zarnet-gateway:9/base");
    }
    EXPECT_NE(recorded->web_proxy().find("@zarnet-gateway:"), std::string::npos);
  }
}

TEST(SandboxedRun, ContainerLimitsReachTheEngine) {
  struct Case {
    bool cpu_only;
    std::string cpus;
    std::string memory;
  };
  // CPU goes in as thousandths and comes out as a decimal: 1000 becomes "1.000" and 500 becomes
  // "0.500". The memory stays the same in both, so one limit does not disturb the other.
  for (const auto& c : {Case{false, "1.000", "1024m"}, Case{true, "0.500", "1024m"}}) {
    Fixture f;
    Engine engine(f, "");
    auto launch = a_launch("AbC");
    if (c.cpu_only) launch.assignment.mutable_limits()->set_cpu_millis(500);
    f.run([&]() -> asio::awaitable<void> {
      auto backend = podman();
      co_await f.prepare_runtime(std::move(backend));
      if (!f.runtime) co_return;
      auto [writer, halt] = async::make_watch(Halt::stop);
      auto ran = co_await run_sandboxed(launch, f.runtime, halt, quick());
      EXPECT_TRUE(ran.has_value());
    });
    const auto calls = engine.engine.commands();
    const auto run = std::find_if(calls.begin() + 2, calls.end(), [](const Argv& a) { return a[1] == "run"; });
    ASSERT_NE(run, calls.end());
    // Gives the word after a flag, or an empty string when the flag is missing or comes last, so a
    // missing flag fails the comparison and the end iterator is not read.
    auto after = [&](const std::string& flag) {
      const auto at = std::find(run->begin(), run->end(), flag);
      return at == run->end() || at + 1 == run->end() ? std::string() : *(at + 1);
    };
    EXPECT_EQ(after("--cpus"), c.cpus);
    EXPECT_EQ(after("--memory"), c.memory);
    EXPECT_EQ(after("--pids-limit"), "256");
    EXPECT_EQ(after("--tmpfs"), "/tmp:rw,nosuid,nodev,size=512m");
  }
}

}  // namespace
}  // namespace zarnet_runner
