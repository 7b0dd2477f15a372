/*
 * Starts the runner's runtime through `prepare` and checks what it listens on, what address a
 * sandbox is told to use, and how a start fails. The relay and the egress proxy open real loopback
 * sockets, while container engines are played by a fake program that records its command lines.
 * Most tests await `prepare` inside a short run and let the runtime go within it. The egress test
 * instead keeps a loop on a second thread, because it blocks on curl while the proxy has to
 * answer.
 */
#include "zarnet_runner/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include "config_support.hpp"
#include "relay/relay_support.hpp"
#include "runner_support.hpp"
#include "zarnet_testing/fake_chat_routes_runner.hpp"
#include "zarnet_testing/fake_chat_server.hpp"
#include "zarnet_testing/fake_engine.hpp"
#include "zarnet_testing/run.hpp"

namespace zarnet_runner {
namespace {

namespace asio = boost::asio;
namespace api = zarnet::api::v1;
using tcp = asio::ip::tcp;
using testing::CapturedLog;
using testing::config_for;
using testing::TempFolder;
using zarnet_testing::Argv;
using zarnet_testing::FakeEngine;

// Binding to port 0 makes the system pick a port. The probe closes on return, which leaves the
// port for the relay to bind.
std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

// Port 0 again, for tests that don't need to know the port beforehand; the real one is read from
// the runtime's address.
const tcp::endpoint any_loopback(asio::ip::make_address("127.0.0.1"), 0);

TEST(Prepare, ProcessEngineListensAndKeepsTheServerAddress) {
  TempFolder data("prepare-process");
  const auto relay_port = free_port();
  struct Case {
    std::optional<std::string> sandbox_server;
    std::string expected;
  };
  // Without an address of its own for the sandbox, the sandbox is told the server's address as it
  // stands; with one, it gets that address word for word, path included.
  for (const auto& c : {Case{std::nullopt, "http://127.0.0.1:8080"}, Case{"http://inside.example:1/x", "http://inside.example:1/x"}}) {
    // Made before `prepare` so that the lines written at start are caught, and anew for each case
    // so that a line from the case before cannot match.
    CapturedLog log;
    auto config = config_for(sandbox::Process{"/bin/true"}, data.path(), "http://127.0.0.1:8080", "127.0.0.1",
                             tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay_port));
    config.sandbox.sandbox_server = c.sandbox_server;
    zarnet_testing::run([&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      auto runtime = co_await prepare(std::move(config), executor);
      EXPECT_TRUE(runtime.has_value()) << (runtime ? "" : runtime.error().text());
      // A coroutine cannot use the plain `return` inside ASSERT macros, so a failure is noted with
      // EXPECT and left with `co_return` before the runtime is dereferenced.
      if (!runtime) co_return;
      const auto& r = **runtime;
      EXPECT_EQ(r.relay.address().port(), relay_port);
      EXPECT_EQ(r.proxy.address().address().to_string(), "127.0.0.1");
      EXPECT_NE(r.proxy.address().port(), 0);
      EXPECT_EQ(r.inside, (Inside{"127.0.0.1", c.expected, std::nullopt}));
      EXPECT_FALSE(r.gateway.has_value());
      EXPECT_EQ(r.workspaces.file(), data / "workspaces.json");
      EXPECT_TRUE(log.has("INFO zarnet_runner::relay: model relay listening address=127.0.0.1:" + std::to_string(relay_port)))
          << log.text();
      EXPECT_TRUE(log.has("egress proxy listening address=127.0.0.1:" + std::to_string(r.proxy.address().port())))
          << log.text();
    });
  }
}

// The egress proxy that `prepare` starts asks the fake chat server about every
// request of an unlocked session, at once and without a lock of its own; a session
// that the server calls locked, or a refused check, reaches no untrusted host.
TEST(Prepare, TheEgressCheckAsksTheServerAndARefusalCountsAsLocked) {
  TempFolder data("prepare-egress");
  zarnet_testing::FakeChatServer server;
  zarnet_testing::RunnerRoutes routes{server, {.token = "runner-token"}};
  namespace runner_api = zarnet_testing::runner_api;
  asio::io_context io;
  // Keeps `run` from returning while the loop has nothing to do, as before the first spawn.
  auto work = asio::make_work_guard(io);
  // The loop needs its own thread: the test thread blocks in `get()` and in curl, and the server
  // check and the proxy's answer must go on meanwhile.
  std::thread thread([&] { io.run(); });
  // Everything made on the loop goes before the loop stops.
  [&] {
    // An ASSERT in here leaves just this lambda, so the loop is still stopped and the thread
    // joined below. Destroying a thread that can still be joined would end the whole program.
    auto config = config_for(sandbox::Process{"/bin/true"}, data.path(), server.base_url(), "127.0.0.1", any_loopback);
    auto runtime = asio::co_spawn(io, prepare(std::move(config), io.get_executor()), asio::use_future).get();
    ASSERT_TRUE(runtime.has_value()) << runtime.error().text();
    // The pass's password is what ties a request to session `s-1`; curl sends it as the proxy
    // password under the user name `session`.
    auto pass = (*runtime)->proxy.open("s-1");
    ASSERT_TRUE(pass.has_value());
    const auto proxy = fmt::format("http://session:{}@127.0.0.1:{}", pass->password().expose(),
                                   (*runtime)->proxy.address().port());

    // What a sandbox gets for a request to an untrusted address.
    const auto answer = [&] {
      // A new folder for each request, so a request that yields no body cannot be mistaken for the
      // answer before it.
      relay::testing::TempDir dir;
      const auto body = dir.path() / "body";
      relay::testing::run("curl", {"-sS", "--max-time", "10", "-x", proxy, "-o", body.string(), "http://127.0.0.1:9/"});
      return relay::testing::read_file(body);
    };
    const std::string private_address = "zarnet egress: private addresses are not reached";
    const std::string locked =
        "zarnet egress: this session read a conversation not every member can read, and reaches only the hosts the "
        "runner trusts now";
    api::WatchSessionResponse says_locked;
    says_locked.set_egress_locked(true);
    struct Case {
      std::optional<zarnet_testing::Answer> server;  // none: the route's own answer
      std::string body;
    };
    // The fourth case has status 200 but a body that cannot be parsed: both bytes have the
    // continuation bit set, so the message ends in the middle of a number. It must count as
    // locked, just like the 401.
    const std::vector<Case> cases{
        {std::nullopt, private_address},  // unlocked: the address rule decides
        {zarnet_testing::reply(says_locked), locked},
        {zarnet_testing::refuse(401, 1, "not a runner of this community"), locked},
        {zarnet_testing::Response{.status = 200, .body = "\xff\xff"}, locked},
        {std::nullopt, private_address},  // each answer holds for its request alone
    };
    for (const auto& c : cases) {
      // Queued for one request only; the cases without an answer get the route's own, which leaves
      // the session unlocked.
      if (c.server) routes.once(runner_api::session_watch, *c.server);
      EXPECT_EQ(answer(), c.body);
    }

    const auto asked = routes.received<api::WatchSessionRequest>(runner_api::session_watch);
    // Five requests, five checks: no answer was remembered and reused, in either direction.
    ASSERT_EQ(asked.size(), cases.size());
    for (const auto& a : asked) {
      EXPECT_EQ(a.session(), "s-1");
      EXPECT_EQ(a.wait_ms(), 0u);
      EXPECT_FALSE(a.egress_locked());
    }
    EXPECT_EQ(routes.requests(runner_api::session_watch)[0].header("Authorization"), "Bearer runner-token");
  }();
  // The runtime is gone by now. Stopping makes `run` return even if work is still pending, and the
  // join has to come before the loop is destroyed.
  work.reset();
  io.stop();
  thread.join();
}

TEST(Prepare, ATakenRelayPortCannotStart) {
  TempFolder data("prepare-taken");
  asio::io_context io;
  // Holds its port until the test ends, so the relay is given an address that is surely in use.
  tcp::acceptor taken(io, any_loopback);
  auto config = config_for(sandbox::Process{"/bin/true"}, data.path(), "http://127.0.0.1:8080", "127.0.0.1",
                           taken.local_endpoint());
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto runtime = co_await prepare(std::move(config), executor);
    EXPECT_FALSE(runtime.has_value());
    if (!runtime) {
      EXPECT_EQ(runtime.error().text(), "the relay cannot listen: Address already in use");
    }
  });
}

TEST(Prepare, ContainerEnginesStartTheGateway) {
  struct Case {
    std::string server;
    Inside inside;  // the host and port parts filled in below
    std::string server_forward;
  };
  const std::vector<Case> cases{
      {"http://127.0.0.1:8080/base", {"zarnet-gateway", "http://zarnet-gateway:8080/base", std::nullopt},
       "8080=host.containers.internal:8080"},
      {"https://chat.example/base", {"zarnet-gateway", "https://chat.example/base", "chat.example"},
       "443=chat.example:443"},
      {"https://10.1.2.3:8443", {"zarnet-gateway", "https://zarnet-gateway:8443", std::nullopt},
       "8443=10.1.2.3:8443"},
      {"http://[::1]:9000", {"zarnet-gateway", "http://zarnet-gateway:9000", std::nullopt},
       "9000=host.containers.internal:9000"},
  };
  for (const auto& c : cases) {
    TempFolder data("prepare-gateway");
    FakeEngine engine;
    // Has to come before `prepare`, so that `podman` is found as the fake and not as an installed
    // engine.
    engine.put_first_on_path();
    auto config = config_for(sandbox::Container{sandbox::Engine::Podman, "zarnet-agent", std::nullopt}, data.path(),
                             c.server, "host.containers.internal", any_loopback);
    CapturedLog log;
    // The system picks both ports, and the runtime is gone after the run, so they are copied out
    // to build the expected command.
    std::uint16_t relay_port = 0;
    std::uint16_t proxy_port = 0;
    zarnet_testing::run([&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      auto runtime = co_await prepare(std::move(config), executor);
      EXPECT_TRUE(runtime.has_value()) << (runtime ? "" : runtime.error().text());
      if (!runtime) co_return;
      const auto& r = **runtime;
      relay_port = r.relay.address().port();
      proxy_port = r.proxy.address().port();
      EXPECT_EQ(r.inside, c.inside) << c.server;
      EXPECT_TRUE(r.gateway.has_value());
      if (r.gateway) {
        EXPECT_EQ(r.gateway->name, sandbox::gateway_name(data.path()));
      }
    });
    const auto name = sandbox::gateway_name(data.path());
    const auto calls = engine.commands();
    // The gateway's name comes from the data folder, so one with the same name may remain from an
    // earlier start; it is removed first, and then the new one is run.
    ASSERT_EQ(calls.size(), 2u) << c.server;
    EXPECT_EQ(calls[0], (Argv{"podman", "rm", "--force", "--time", "0", name}));
    Argv expected{"podman"};
    const auto args = sandbox::gateway_args(
        name, sandbox::Engine::Podman, "zarnet-agent",
        {{relay_port, "host.containers.internal:" + std::to_string(relay_port)},
         {proxy_port, "host.containers.internal:" + std::to_string(proxy_port)}});
    expected.insert(expected.end(), args.begin(), args.end());
    // The relay and proxy forwards go through `gateway_args`, while the server's forward is
    // written out in the cases and must come last.
    expected.push_back(c.server_forward);
    EXPECT_EQ(calls[1], expected) << c.server;
    EXPECT_TRUE(log.has("INFO zarnet_runner: the containers' gateway started gateway=" + name + "\n"));
  }
}

TEST(Prepare, GatewayFailures) {
  struct Case {
    std::string server;
    bool engine_fails;
    std::string error;
  };
  // `chat.example:8080` has no `//`, so nothing in it counts as a host. In the last case the
  // engine's error output, without its line end, becomes the tail of the message, after the engine
  // and the command that failed.
  const std::vector<Case> cases{
      {"http:///path", false, "the sandbox failed: the server's URL has no host"},
      {"chat.example:8080", false, "the sandbox failed: the server's URL has no host"},
      {"http://chat.example", true, "the sandbox failed: docker run: no such image"},
  };
  for (const auto& c : cases) {
    TempFolder data("prepare-gateway-fails");
    FakeEngine engine;
    // Set for `run` alone: exit status 125 with a line on the error output.
    if (c.engine_fails) engine.answer("run", 125, "", "no such image\n");
    engine.put_first_on_path();
    auto config = config_for(sandbox::Container{sandbox::Engine::Docker, "zarnet-agent", std::nullopt}, data.path(),
                             c.server, "host.docker.internal", any_loopback);
    zarnet_testing::run([&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      auto runtime = co_await prepare(std::move(config), executor);
      EXPECT_FALSE(runtime.has_value()) << c.server;
      if (!runtime) {
        EXPECT_EQ(runtime.error().text(), c.error);
      }
    });
  }
}

}  // namespace
}  // namespace zarnet_runner
