// The runner's containers on a real Podman, as root with runc, in a store and network
// folder of the test's own: the session container's arguments on its internal
// network; a whole session from a claim, whose host inside resolves the gateway,
// connects and answers through the relay, with nothing of it left at the end; and a
// hung session container, killed soon after its grace. Each skips, saying why, when
// real Podman cannot be had here.
#include "zarnet_runner/sessions/sandbox.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "config_support.hpp"
#include "conversation_support.hpp"
#include "sessions/podman_support.hpp"
#include "runner_support.hpp"
#include "zarnet_platform/async.hpp"
#include "zarnet_platform/process.hpp"
#include "zarnet_runner/runner.hpp"
#include "zarnet_runner/runtime.hpp"
#include "zarnet_runner/sessions/sandboxed.hpp"
#include "zarnet_runner/sessions/session.hpp"
#include "zarnet_testing/run.hpp"

namespace zarnet_runner::sandbox {
namespace {

namespace asio = boost::asio;
namespace async = zarnet_platform::async;
namespace process = zarnet_platform::process;
namespace api = zarnet::api::v1;
using namespace std::chrono_literals;
using testing::Conversation;
using testing::RealPodman;
using zarnet_testing::ModelApi;
namespace answer = zarnet_testing::model_answer;

constexpr const char* busybox = "localhost/zarnet-test-busybox";
constexpr const char* agent_image = "localhost/zarnet-test-agent";
constexpr const char* hung_image = "localhost/zarnet-test-hung";
// A session container that ignores its control word, SIGTERM and SIGINT.
const std::vector<std::string> hung_entrypoint{"/bin/sh", "-c", "trap '' TERM INT; while :; do sleep 1; done"};

struct Ran {
  process::Status status;
  std::string out;
};

// Runs podman with the arguments (after the runner's own options), the script on its
// standard input.
asio::awaitable<std::optional<Ran>> podman(std::vector<std::string> args, std::string script) {
  auto executor = co_await asio::this_coro::executor;
  process::Command command("podman", engine_args(Engine::Podman, std::move(args)));
  command.in = process::Stdio::Pipe;
  command.out = process::Stdio::Pipe;
  auto child = process::spawn(executor, command);
  if (!child) co_return std::nullopt;
  co_await asio::async_write(*child->input(), asio::buffer(script), asio::use_awaitable);
  child->input().reset();
  Ran ran;
  boost::system::error_code ec;
  co_await asio::async_read(*child->output(), asio::dynamic_buffer(ran.out), asio::redirect_error(asio::use_awaitable, ec));
  auto status = co_await child->wait();
  if (!status) co_return std::nullopt;
  ran.status = *status;
  co_return ran;
}

// A container on the default network that holds its bridge up, so that the test's
// servers can listen on the bridge's address before the runner's gateway joins it.
std::optional<std::string> hold_the_bridge(const std::string& name) {
  if (!RealPodman::podman({"run", "--detach", "--rm", "--name", name, "--network", "podman", hung_image})) {
    return std::nullopt;
  }
  return RealPodman::bridge_address();
}

TEST(RealPodman, SessionContainerOnItsInternalNetwork) {
  RealPodman real("arguments");
  if (real.skip()) GTEST_SKIP() << *real.skip();
  if (auto failed = real.make_image(busybox, {"/bin/sh"}, false)) GTEST_SKIP() << *failed;

  const std::string id = "PodTest" + std::to_string(::getpid());
  const auto network = network_name(id);
  const auto workspace = workspace_name("did:z:a:podman-test", id);
  const Limits limits{500, 128, 32, 64, 60};
  const auto args = run_args(id, workspace, busybox, "runc", limits, network);

  std::string skip;
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    std::vector<std::string> probe{"run", "--rm", "--network", "none", busybox, "-c", "true"};
    if (auto started = co_await run(Engine::Podman, std::move(probe)); !started) {
      skip = "podman cannot start a container here: " + started.error().text();
      co_return;
    }

    auto made = co_await run(Engine::Podman, network_create_args(network));
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().text());

    auto first = co_await podman(args,
                                 "touch /probe 2>/dev/null && echo root=writable || echo root=read-only\n"
                                 "echo x > /tmp/probe && echo tmp=$(cat /tmp/probe)\n"
                                 "echo home=$HOME\n"
                                 "echo kept > /workspace/kept && echo wrote\n");
    EXPECT_TRUE(first.has_value());
    if (first) {
      EXPECT_TRUE(first->status.success());
      EXPECT_EQ(first->out, "root=read-only\ntmp=x\nhome=/tmp\nwrote\n");
    }
    std::vector<std::string> exists{"container", "exists", container_name(id)};
    auto still = co_await output(Engine::Podman, exists);
    EXPECT_FALSE(still.has_value()) << "the container outlived its run";

    auto second = co_await podman(args, "echo workspace=$(cat /workspace/kept)\n");
    EXPECT_TRUE(second.has_value());
    if (second) {
      EXPECT_EQ(second->out, "workspace=kept\n");
    }

    std::vector<std::string> volume_exists{"volume", "exists", workspace};
    auto there = co_await output(Engine::Podman, volume_exists);
    EXPECT_TRUE(there.has_value());
    std::vector<std::string> rm{"volume", "rm", "--force", workspace};
    auto removed = co_await output(Engine::Podman, std::move(rm));
    EXPECT_TRUE(removed.has_value());
    auto gone = co_await output(Engine::Podman, volume_exists);
    EXPECT_FALSE(gone.has_value()) << "the volume is still there";

    std::vector<std::string> network_rm{"network", "rm", network};
    auto network_gone = co_await run(Engine::Podman, std::move(network_rm));
    EXPECT_TRUE(network_gone.has_value());
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// The runner's main sequence with the real agent host in its container: the claim of
// Ada's question, the gateway's forwards to the relay and the chat server, the host's
// reply in the thread, the session's stop, and then nothing of the session or the
// gateway left in the engine.
TEST(RealPodman, AWholeSessionInAContainerFromAClaim) {
  RealPodman real("session");
  if (real.skip()) GTEST_SKIP() << *real.skip();
  if (auto failed = real.make_image(agent_image, {"/usr/local/bin/zarnet-agent-host"}, true)) GTEST_SKIP() << *failed;
  if (auto failed = real.make_image(hung_image, hung_entrypoint, false)) GTEST_SKIP() << *failed;
  const auto holder = "zarnet-test-holder-" + std::to_string(::getpid());
  const auto bridge = hold_the_bridge(holder);
  if (!bridge) GTEST_SKIP() << "podman cannot start a container on its default network here";

  testing::TempFolder data("podman-session");
  Conversation c("@Planner what is 6×7?", {answer::text(ModelApi::messages, "It is 42.")}, {}, *bridge);
  auto config = testing::config_for(Container{Engine::Podman, agent_image, "runc"}, data.path(),
                                    c.server.chat.base_url(), "host.containers.internal",
                                    {asio::ip::make_address(*bridge), 0});
  config.idle_secs = 0;
  config.model_keys.emplace("anthropic", zarnet_platform::Secret("sk-runner-key"));

  std::optional<int> status;
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto [writer, stop] = async::make_watch(false);
    auto stop_writer = std::make_shared<StopWriter>(std::move(writer));
    // The runner stops once the session has, or after a minute.
    auto watch = [&c, stop_writer]() -> asio::awaitable<void> {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (c.server.runner.count(zarnet_testing::runner_api::session_stop) == 0 &&
             std::chrono::steady_clock::now() < deadline) {
        co_await async::sleep(50ms);
      }
      stop_writer->set(true);
    };
    asio::co_spawn(executor, watch(), asio::detached);
    SessionRun sessions = [](Claimed claimed, std::shared_ptr<const Runtime> runtime, Stop stop) {
      return run_session(std::move(claimed), std::move(runtime), std::move(stop));
    };
    status = co_await zarnet_runner::run(std::move(config), stop, executor, std::move(sessions));
  });
  ASSERT_EQ(status, 0);

  const auto record = c.record();
  EXPECT_TRUE(c.recorded("message \"It is 42.\\n\\n— Planner\"")) << ::testing::PrintToString(record);
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(record.front(), "started");
  EXPECT_EQ(record.back(), "stopped SESSION_STOP_REASON_IDLE");
  ASSERT_EQ(c.models.call_count(), 1u);
  EXPECT_EQ(c.models.calls()[0].header("x-api-key"), "sk-runner-key");
  const auto stops = c.server.received<api::StopSessionRequest>(zarnet_testing::runner_api::session_stop);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_FALSE(stops[0].suspended());

  EXPECT_FALSE(RealPodman::exists("container", container_name("s-e2e")));
  EXPECT_FALSE(RealPodman::exists("network", network_name("s-e2e")));
  EXPECT_FALSE(RealPodman::exists("container", gateway_name(data.path())));
  EXPECT_TRUE(RealPodman::podman(remove_args(Engine::Podman, holder)).has_value());
}

// A session container that ignores its control word and SIGTERM is removed at the
// grace's end without the engine's own stop timeout, and its network after it.
TEST(RealPodman, AHungSessionContainerIsGoneSoonAfterItsGrace) {
  RealPodman real("hung");
  if (real.skip()) GTEST_SKIP() << *real.skip();
  if (auto failed = real.make_image(hung_image, hung_entrypoint, true)) GTEST_SKIP() << *failed;
  const auto holder = "zarnet-test-holder-" + std::to_string(::getpid());
  const auto bridge = hold_the_bridge(holder);
  if (!bridge) GTEST_SKIP() << "podman cannot start a container on its default network here";

  testing::TempFolder data("podman-hung");
  // The gateway listens on the server's port: a low one, as HTTPS servers have.
  auto config = testing::config_for(Container{Engine::Podman, hung_image, "runc"}, data.path(),
                                    "http://" + *bridge + ":443", "host.containers.internal",
                                    {asio::ip::make_address(*bridge), 0});
  Launch launch;
  launch.assignment.set_session("s-hung");
  launch.assignment.set_agent("did:z:a:bot");
  launch.assignment.set_channel("C1");
  RunTimes times;
  times.grace = 1s;
  times.wall = 60s;
  std::optional<std::expected<void, Error>> ran;
  std::chrono::steady_clock::duration took{};
  bool running_before = false;
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto runtime = co_await prepare(std::move(config), executor);
    EXPECT_TRUE(runtime.has_value()) << (runtime ? "" : runtime.error().text());
    if (!runtime) co_return;
    auto [writer, halt] = async::make_watch(Halt::none);
    auto writer_held = std::make_shared<async::WatchWriter<Halt>>(std::move(writer));
    // The stop comes once the container runs.
    auto stop_when_running = [writer_held, &running_before]() -> asio::awaitable<void> {
      for (int i = 0; i < 200 && !running_before; ++i) {
        std::vector<std::string> exists{"container", "exists", container_name("s-hung")};
        running_before = (co_await output(Engine::Podman, std::move(exists))).has_value();
        if (!running_before) co_await async::sleep(50ms);
      }
      writer_held->set(Halt::stop);
    };
    asio::co_spawn(executor, stop_when_running(), asio::detached);
    const auto began = std::chrono::steady_clock::now();
    ran = co_await run_sandboxed(std::move(launch), *runtime, halt, times);
    took = std::chrono::steady_clock::now() - began;
    auto rm = remove_args(Engine::Podman, (*runtime)->gateway->name);
    co_await output(Engine::Podman, std::move(rm));
  });
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(ran->has_value()) << ran->error().text();
  EXPECT_TRUE(running_before);
  // Podman's own stop timeout alone is 10 s.
  EXPECT_LT(took, times.grace + 8s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_FALSE(RealPodman::exists("container", container_name("s-hung")));
  EXPECT_FALSE(RealPodman::exists("network", network_name("s-hung")));
  EXPECT_TRUE(RealPodman::podman(remove_args(Engine::Podman, holder)).has_value());
}

}  // namespace
}  // namespace zarnet_runner::sandbox
