#pragma once
// What the relay's connections share on both sides: a lazy deadline, and a send that
// leaves at once when the socket takes it all.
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

}  // namespace zarnet_runner::relay
