/*
 * Checks the port forwards: how a specification is parsed, and what happens to connections and
 * bytes while the forwards run. The running tests use real loopback sockets, usually with the
 * forward started as a detached coroutine on the same executor as its client and target. Nothing
 * signals that it is listening, so clients retry or wait briefly before they connect. The last
 * test puts the chat client in front of a forward and the fake chat server behind it.
 */
#include "zarnet_agent/forward.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "zarnet/api/v1/api.pb.h"
#include "zarnet_client/http.hpp"
#include "zarnet_platform/async.hpp"
#include "zarnet_platform/log.hpp"
#include "zarnet_testing/fake_chat_server.hpp"
#include "zarnet_testing/run.hpp"

namespace zarnet_agent::forward {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

TEST(ForwardParse, Specifications) {
  struct Case {
    std::string spec;
    std::expected<Forward, std::string> expected;
  };
  // The first "=" ends the port, so "80=a=b:1" has the target "a=b:1", and the target's port
  // follows its last ":", as "[::1]:8443" needs. Ports must fit 16 bits: 65536 fails. A leading
  // "+", port 0 and an empty host are accepted, while blanks are not trimmed and fail. Each
  // failure quotes the part that was wrong, or the whole text when there is no "=".
  const std::vector<Case> cases{
      {"8080=relay:8080", Forward{8080, "relay:8080"}},
      {"+80=relay:+80", Forward{80, "relay:+80"}},
      {"0=relay:1", Forward{0, "relay:1"}},
      {"80=a=b:1", Forward{80, "a=b:1"}},
      {"80=:1", Forward{80, ":1"}},
      {"443=[::1]:8443", Forward{443, "[::1]:8443"}},
      {"8080", std::unexpected(std::string("8080 is not port=host:port"))},
      {"=relay:80", std::unexpected(std::string(" is not a port"))},
      {"80x=relay:80", std::unexpected(std::string("80x is not a port"))},
      {"65536=relay:80", std::unexpected(std::string("65536 is not a port"))},
      {"-1=relay:80", std::unexpected(std::string("-1 is not a port"))},
      {" 80=relay:80", std::unexpected(std::string(" 80 is not a port"))},
      {"80=relay", std::unexpected(std::string("relay is not host:port"))},
      {"80=relay:", std::unexpected(std::string("relay: is not host:port"))},
      {"80=relay:70000", std::unexpected(std::string("relay:70000 is not host:port"))},
      {"80=relay:80 ", std::unexpected(std::string("relay:80  is not host:port"))},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.spec), c.expected) << c.spec;
}

// Reads until the peer closes. The buffer can grow, so the read ends with an error, normally end
// of file; redirecting it into ec keeps it from being thrown and the bytes read so far are
// returned. A broken connection looks the same, so callers must compare the content.
asio::awaitable<std::string> read_all(tcp::socket& socket) {
  std::string data;
  boost::system::error_code ec;
  co_await asio::async_read(socket, asio::dynamic_buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  co_return data;
}

TEST(ForwardRun, NoForwardsEndsAtOnce) {
  zarnet_testing::run([]() -> asio::awaitable<void> {
    std::vector<Forward> none;
    // Awaited directly, not detached: if run waited for something here, the test would never
    // finish.
    auto ran = co_await run(none);
    EXPECT_TRUE(ran.has_value());
  });
}

TEST(ForwardRun, APortThatCannotBeOpenedFailsTheRun) {
  zarnet_testing::run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Port 0 lets the system choose a free port. The acceptor stays open so that run finds the
    // port in use.
    tcp::acceptor taken(executor, tcp::endpoint(asio::ip::address_v4::any(), 0));
    const auto port = taken.local_endpoint().port();
    std::vector<Forward> forwards{{port, "127.0.0.1:1"}};
    auto ran = co_await run(forwards);
    EXPECT_FALSE(ran.has_value());
    if (!ran) {
      // The system's own wording for this error on Linux.
      EXPECT_EQ(ran.error(), "Address already in use");
    }

    // The same port twice: the second listen fails.
    taken.close();
    // The port is free again, so the conflict can only come from the list's own first entry.
    std::vector<Forward> twice{{port, "127.0.0.1:1"}, {port, "127.0.0.1:2"}};
    auto again = co_await run(twice);
    EXPECT_FALSE(again.has_value());
  });
}

// The client finishes sending before the target answers, as a request that ends with a half-close
// does. The forward must pass on the end of one direction and keep the other open.
TEST(ForwardRun, HalfCloseStillDeliversTheTargetsRemainingBytes) {
  zarnet_testing::run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor target(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto target_port = target.local_endpoint().port();
    // The probe only finds a free port and must be closed before run opens the same one.
    tcp::acceptor probe(executor, tcp::endpoint(asio::ip::address_v4::any(), 0));
    const auto port = probe.local_endpoint().port();
    probe.close();
    std::vector<Forward> forwards{{port, "127.0.0.1:" + std::to_string(target_port)}};
    // Detached because run keeps accepting as long as its listeners work; awaiting it would block
    // the test here.
    asio::co_spawn(executor, run(forwards), asio::detached);

    tcp::socket client(executor);
    const tcp::endpoint where(asio::ip::make_address("127.0.0.1"), port);
    boost::system::error_code ec;
    // The spawned run may not be listening yet. Up to 50 tries, 20 ms apart, give it about a
    // second, and each failed try starts over with a fresh socket.
    for (int i = 0; i < 50; ++i) {
      co_await client.async_connect(where, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) break;
      client = tcp::socket(executor);
      co_await zarnet_platform::async::sleep(20ms);
    }
    EXPECT_FALSE(ec) << ec.message();
    const std::string hello = "hello";
    co_await asio::async_write(client, asio::buffer(hello), asio::use_awaitable);
    // Without this the target would never see an end of file, and read_all(upstream) would wait
    // forever.
    client.shutdown(tcp::socket::shutdown_send);

    // Accepting this late works because the system completes connections to a listening socket and
    // queues them.
    auto upstream = co_await target.async_accept(asio::use_awaitable);
    auto heard = co_await read_all(upstream);
    EXPECT_EQ(heard, "hello");
    // The client's sending side is closed; the target still answers.
    const std::string world(100000, 'w');
    co_await asio::async_write(upstream, asio::buffer(world), asio::use_awaitable);
    // Closing is what ends read_all(client); the forward has to deliver the bytes still under way
    // first.
    upstream.close();
    auto answer = co_await read_all(client);
    EXPECT_EQ(answer.size(), world.size());
    EXPECT_EQ(answer, world);
  });
}

// The log is sent to a temporary file because the warnings in it are the visible sign of why a
// connection was closed.
TEST(ForwardRun, AnUnreachableTargetClosesEachConnectionAndAcceptingGoesOn) {
  std::FILE* file = std::tmpfile();
  zarnet_platform::log::install({zarnet_platform::log::Filter::info(), false, file});
  zarnet_testing::run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Opened and closed again to get a port on which nothing listens, so that connecting to it is
    // refused.
    tcp::acceptor closed(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto refusing = closed.local_endpoint().port();
    closed.close();
    tcp::acceptor probe(executor, tcp::endpoint(asio::ip::address_v4::any(), 0));
    const auto port = probe.local_endpoint().port();
    probe.close();
    std::vector<Forward> forwards{{port, "127.0.0.1:" + std::to_string(refusing)}};
    asio::co_spawn(executor, run(forwards), asio::detached);
    co_await zarnet_platform::async::sleep(50ms);
    // The second client shows that the first failure did not stop the forward from accepting.
    for (int i = 0; i < 2; ++i) {
      tcp::socket client(executor);
      // Connecting succeeds although the target is down, since the forward's own listener answers.
      // The client learns of the failure by an end of file without any bytes.
      co_await client.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
      auto got = co_await read_all(client);
      EXPECT_EQ(got, "");
    }
  });
  // Buffered lines are written out before the file is read from its start.
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, n);
  // The log goes back to stderr before the file is closed; the other way round, it would still
  // hold a closed file.
  zarnet_platform::log::install({zarnet_platform::log::Filter::info(), false, stderr});
  std::fclose(file);
  std::size_t count = 0;
  for (auto at = text.find("WARN zarnet_agent::forward: cannot reach"); at != std::string::npos;
       at = text.find("WARN zarnet_agent::forward: cannot reach", at + 1)) {
    ++count;
  }
  // One warning for each of the two clients.
  EXPECT_EQ(count, 2u) << text;
  EXPECT_NE(text.find("INFO zarnet_agent::forward: forwarding port="), std::string::npos) << text;
}

// The gateway's path without a container: a server call through a forward.
TEST(ForwardRun, ACallToTheChatServerThroughAForward) {
  zarnet_testing::FakeChatServer server;
  zarnet::api::v1::ResetRunnerResponse released;
  released.set_released(2);
  server.http().answer("/v1/runner/reset", zarnet_testing::reply(released));
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor probe(executor, tcp::endpoint(asio::ip::address_v4::any(), 0));
    const auto port = probe.local_endpoint().port();
    probe.close();
    std::vector<Forward> forwards{{port, "127.0.0.1:" + std::to_string(server.port())}};
    asio::co_spawn(executor, run(forwards), asio::detached);
    co_await zarnet_platform::async::sleep(50ms);
    // The address is the forward's port, not the server's, so an answer can only have come through
    // the forward.
    const auto client =
        zarnet_client::http::Http(executor, "http://127.0.0.1:" + std::to_string(port)).with_session("runner-token");
    const zarnet::api::v1::ResetRunnerRequest request;
    auto answer = co_await client.call<zarnet::api::v1::ResetRunnerResponse>("/v1/runner/reset", request);
    EXPECT_TRUE(answer.has_value());
    if (answer) {
      EXPECT_EQ(answer->released(), 2u);
    }
  });
  const auto requests = server.http().requests();
  // A single request arrived, and its session header passed the forward unchanged.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), std::optional<std::string>("Bearer runner-token"));
}

}  // namespace
}  // namespace zarnet_agent::forward
