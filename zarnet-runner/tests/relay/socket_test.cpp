#include "relay/socket.hpp"

#include <array>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <gtest/gtest.h>

#include "zarnet_testing/co_assert.hpp"
#include "zarnet_testing/run.hpp"

namespace zarnet_runner::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A connected pair on loopback; `near` is watched by a deadline.
struct Pair {
  explicit Pair(asio::io_context& io) : near(io), far(io) {
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    near.connect(acceptor.local_endpoint());
    acceptor.accept(far);
  }
  tcp::socket near;
  tcp::socket far;
  Deadline deadline{near};
};

// How long a read on the watched side waits until the deadline ends it, as the
// deadline is set at the start and moved while it waits.
TEST(Deadline, ClosesTheSocketOnceItsLatestTimeHasPassed) {
  struct Case {
    std::string_view name;
    std::chrono::milliseconds first;
    std::chrono::milliseconds moved_to;  // 0: not moved
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"as set", 100ms, 0ms, 90ms, 1000ms},
           {"moved later: no timer change, it sleeps on", 100ms, 300ms, 290ms, 1500ms},
           {"moved earlier: the timer is set again", 1000ms, 100ms, 90ms, 900ms},
       }) {
    asio::io_context io;
    auto pair = std::make_shared<Pair>(io);
    pair->deadline.watch(pair);
    zarnet_testing::run(io, [&]() -> asio::awaitable<void> {
      const auto start = Deadline::Clock::now();
      pair->deadline.set(start + c.first);
      if (c.moved_to > 0ms) {
        asio::steady_timer pause(io, 20ms);
        co_await pause.async_wait(asio::use_awaitable);
        pair->deadline.set(start + c.moved_to);
      }
      std::array<char, 16> bytes{};
      auto [error, n] = co_await pair->near.async_read_some(asio::buffer(bytes), use_tuple);
      const auto waited = Deadline::Clock::now() - start;
      EXPECT_EQ(error, asio::error::operation_aborted) << c.name;
      EXPECT_TRUE(pair->deadline.expired()) << c.name;
      EXPECT_GE(waited, c.at_least) << c.name;
      EXPECT_LT(waited, c.below) << c.name;
    });
  }
}

TEST(Deadline, NeverLeavesTheSocketOpenAndAGoneOwnerIsNotTouched) {
  asio::io_context io;
  auto pair = std::make_shared<Pair>(io);
  pair->deadline.watch(pair);
  zarnet_testing::run(io, [&]() -> asio::awaitable<void> {
    pair->deadline.set(Deadline::Clock::now() + 50ms);
    pair->deadline.never();
    asio::steady_timer pause(io, 150ms);
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_TRUE(pair->near.is_open());
    EXPECT_FALSE(pair->deadline.expired());

    // The owner goes while its timer waits: the wake-up finds nothing to close.
    pair->deadline.set(Deadline::Clock::now() + 20ms);
    pair.reset();
    pause.expires_after(60ms);
    co_await pause.async_wait(asio::use_awaitable);
  });
}

TEST(Send, WritesAllAtOnceOrTheRestAsTheSocketDrains) {
  asio::io_context io;
  Pair pair(io);
  for (const std::size_t size : {std::size_t{5}, std::size_t{8} << 20}) {
    const std::string head = "head:";
    const std::string body(size, 'b');
    std::string received;
    bool done = false;
    zarnet_testing::run(io, [&]() -> asio::awaitable<void> {
      // Read on the far side while the near side sends: 8 MiB fills the socket.
      auto reader = [&]() -> asio::awaitable<void> {
        received.resize(head.size() + body.size());
        auto [error, n] = co_await asio::async_read(pair.far, asio::buffer(received), use_tuple);
        EXPECT_FALSE(error);
        done = true;
      };
      asio::co_spawn(io, reader(), asio::detached);
      const std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body)};
      const auto error = co_await send(pair.near, out);
      EXPECT_FALSE(error) << error.message();
      asio::steady_timer pause(io);
      for (int i = 0; i < 500 && !done; ++i) {
        pause.expires_after(10ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
      EXPECT_TRUE(done);
    });
    EXPECT_EQ(received, head + body) << size;
  }
}


// One HTTP request head on the near side, read as the relay reads its calls.
asio::awaitable<boost::system::error_code> read_call(Pair& pair, boost::beast::flat_buffer& buffer) {
  boost::beast::http::request_parser<boost::beast::http::empty_body> parser;
  co_return co_await read_until(pair.near, buffer, parser, header_done, true);
}

constexpr std::string_view call = "GET /a HTTP/1.1\r\nHost: relay\r\n\r\n";

// Bytes that come while no read waits have their one event taken by the loop: the
// next read still finds them at once, and a read that waits is woken by what comes
// later, or by the end of the stream. Each round runs many times, since what it proves
// lies in the order of the loop's events.
TEST(ReadUntil, FindsWhatCameWhileNobodyReadAndWaitsOnlyForWhatHasNot) {
  enum class Then { sent_while_busy, sent_in_parts_while_waiting, closed_while_busy, deadline_while_waiting };
  for (int round = 0; round < 40; ++round) {
    for (const auto then : {Then::sent_while_busy, Then::sent_in_parts_while_waiting, Then::closed_while_busy,
                            Then::deadline_while_waiting}) {
      asio::io_context io;
      auto pair = std::make_shared<Pair>(io);
      pair->deadline.watch(pair);
      zarnet_testing::run(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer pause(io);
        boost::beast::flat_buffer buffer;
        pair->deadline.set(Deadline::Clock::now() + 5s);
        asio::write(pair->far, asio::buffer(call));
        CO_ASSERT(!co_await read_call(*pair, buffer));
        switch (then) {
          case Then::sent_while_busy:
          case Then::closed_while_busy:
            if (then == Then::sent_while_busy) {
              asio::write(pair->far, asio::buffer(call));
            } else {
              pair->far.shutdown(tcp::socket::shutdown_send);
            }
            // The loop sees the event while no read of ours is queued.
            pause.expires_after(5ms);
            co_await pause.async_wait(asio::use_awaitable);
            break;
          case Then::sent_in_parts_while_waiting: {
            // The rest comes in two parts while the read waits.
            auto writer = [&]() -> asio::awaitable<void> {
              asio::steady_timer step(io);
              for (const auto part : {call.substr(0, 9), call.substr(9)}) {
                step.expires_after(5ms);
                co_await step.async_wait(asio::use_awaitable);
                asio::write(pair->far, asio::buffer(part));
              }
            };
            asio::co_spawn(io, writer(), asio::detached);
            break;
          }
          case Then::deadline_while_waiting: pair->deadline.set(Deadline::Clock::now() + 20ms); break;
        }
        const auto started = Deadline::Clock::now();
        const auto error = co_await read_call(*pair, buffer);
        const auto waited = Deadline::Clock::now() - started;
        switch (then) {
          case Then::sent_while_busy:
          case Then::sent_in_parts_while_waiting:
            EXPECT_FALSE(error) << error.message();
            EXPECT_FALSE(pair->deadline.expired());
            break;
          case Then::closed_while_busy: EXPECT_EQ(error, boost::beast::http::error::end_of_stream); break;
          case Then::deadline_while_waiting:
            EXPECT_TRUE(error);
            EXPECT_TRUE(pair->deadline.expired());
            break;
        }
        EXPECT_LT(waited, 2s);
      });
    }
  }
}

}  // namespace
}  // namespace zarnet_runner::relay
