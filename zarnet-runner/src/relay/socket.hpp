#pragma once
// What the relay's connections share on both sides: a lazy deadline, and a send and
// reads that move what the socket takes or holds at once, without a trip through the
// loop, and wait for the socket only when it must.
//
// A connection's deadline, kept lazily: moving it later only stores a time, and the
// timer wakes when the earliest time it was set for comes, to close the socket if
// the deadline has passed by then or to sleep again until the new one. A keep-alive
// connection thus changes no timer for each call it carries.
//
//   struct Connection { tcp::socket socket; relay::Deadline deadline{socket}; };
//   auto connection = std::make_shared<Connection>(...);
//   connection->deadline.watch(connection);      // the owner, held weakly
//   connection->deadline.set(now + 120s);         // before each read or write
//   ... an operation fails once the socket is closed: deadline.expired() says why
//
// One thread only: the loop that runs the socket.

#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

namespace zarnet_runner::relay {

class Deadline {
public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(boost::asio::ip::tcp::socket& socket) : timer_(socket.get_executor()), socket_(socket) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // The object that holds the socket and this deadline: the timer's wake-up touches
  // neither once it is gone.
  void watch(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  // The socket closes once `at` has passed; Clock::time_point::max() is never.
  void set(Clock::time_point at) {
    at_ = at;
    if (waiting_ && timer_.expiry() <= at) return;  // it wakes first and sleeps on
    timer_.expires_at(at);  // the earlier wait ends as cancelled
    wait();
  }

  void never() { set(Clock::time_point::max()); }

  // Whether the deadline closed the socket.
  bool expired() const { return expired_; }

private:
  void wait() {
    waiting_ = true;
    timer_.async_wait([owner = owner_, self = this](const boost::system::error_code& error) {
      if (error) return;  // set again, or the owner is going
      const auto alive = owner.lock();
      if (!alive) return;
      self->waiting_ = false;
      if (Clock::now() < self->at_) {
        self->timer_.expires_at(self->at_);
        self->wait();
        return;
      }
      self->expired_ = true;
      boost::system::error_code ignored;
      self->socket_.close(ignored);
    });
  }

  boost::asio::steady_timer timer_;
  boost::asio::ip::tcp::socket& socket_;
  std::weak_ptr<void> owner_;
  Clock::time_point at_ = Clock::time_point::max();
  bool waiting_ = false;
  bool expired_ = false;
};

// Writes the buffers: what the socket takes at once without a trip through the loop
// (a small answer, usually all of it), the rest as the socket drains.
template <class Buffers>
boost::asio::awaitable<boost::system::error_code> send(boost::asio::ip::tcp::socket& socket, const Buffers& buffers) {
  boost::system::error_code error;
  if (!socket.non_blocking()) socket.non_blocking(true, error);  // a system call: once
  const std::size_t sent = error ? 0 : socket.write_some(buffers, error);
  if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) error = {};
  if (error || sent == boost::asio::buffer_size(buffers)) co_return error;
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(sent);
  auto [late, n] = co_await boost::asio::async_write(socket, rest, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return late;
}

// What a connection's read buffer starts with: a head and a small body come in one
// read.
inline constexpr std::size_t read_room = 16 * 1024;

// What `read_until` reads to: a message's head, or the whole message.
inline constexpr auto header_done = [](const auto& parser) { return parser.is_header_done(); };
inline constexpr auto message_done = [](const auto& parser) { return parser.is_done(); };

// Feeds `parser` what `buffer` holds, until `done(parser)` or it needs more; fails as
// the parser does.
template <class Parser, class Done>
boost::system::error_code parse_buffered(boost::beast::flat_buffer& buffer, Parser& parser, Done done) {
  boost::system::error_code error;
  while (buffer.size() > 0 && !done(parser)) {
    const auto used = parser.put(buffer.data(), error);
    buffer.consume(used);
    if (error == boost::beast::http::error::need_more) return {};
    if (error || used == 0) return error;
  }
  return error;
}

// Feeds `parser` what `buffer` holds and what the socket holds, until `done(parser)`.
// A read goes to the socket at once; only when it has nothing does the call wait for
// it to become readable. The end of the stream is told to the parser, which decides
// whether the message was whole; before any byte it is http::error::end_of_stream.
// For a loop of one thread: a wait is queued before the loop looks for events again.
//
// `awaited`: the bytes are not expected yet (the next call on a keep-alive
// connection, an answer just asked for), so the first read is the loop's own, which
// waits for them without a wasted try.
template <class Parser, class Done>
boost::asio::awaitable<boost::system::error_code> read_until(boost::asio::ip::tcp::socket& socket,
                                                             boost::beast::flat_buffer& buffer, Parser& parser,
                                                             Done done, bool awaited = false) {
  namespace http = boost::beast::http;
  boost::system::error_code error;
  if (!socket.non_blocking()) socket.non_blocking(true, error);
  if (error) co_return error;
  if (awaited && buffer.size() == 0) {
    auto [first, n] = co_await socket.async_read_some(buffer.prepare(boost::beast::read_size(buffer, 65536)),
                                                      boost::asio::as_tuple(boost::asio::use_awaitable));
    if (first == boost::asio::error::eof) co_return http::error::end_of_stream;
    if (first) co_return first;
    buffer.commit(n);
  }
  for (;;) {
    error = parse_buffered(buffer, parser, done);
    if (error || done(parser)) co_return error;
    const auto room = boost::beast::read_size(buffer, 65536);
    const auto n = socket.read_some(buffer.prepare(room), error);
    if (!error) {
      buffer.commit(n);
      continue;
    }
    if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) {
      auto [waited] = co_await socket.async_wait(boost::asio::socket_base::wait_read,
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
      if (waited) co_return waited;
      continue;
    }
    if (error != boost::asio::error::eof) co_return error;
    if (!parser.got_some()) co_return http::error::end_of_stream;
    error = {};
    parser.put_eof(error);
    if (error) co_return error;
    co_return done(parser) ? boost::system::error_code() : boost::system::error_code(http::error::partial_message);
  }
}

// Fills the buffer from the socket, reading at once and waiting only when it must.
inline boost::asio::awaitable<boost::system::error_code> read_exactly(boost::asio::ip::tcp::socket& socket,
                                                                      boost::asio::mutable_buffer into) {
  boost::system::error_code error;
  if (!socket.non_blocking()) socket.non_blocking(true, error);
  while (!error && into.size() > 0) {
    const auto n = socket.read_some(into, error);
    if (!error) {
      into += n;
      continue;
    }
    if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) {
      auto [waited] = co_await socket.async_wait(boost::asio::socket_base::wait_read,
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
      error = waited;
    }
  }
  co_return error;
}

}  // namespace zarnet_runner::relay
