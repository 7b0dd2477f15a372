#pragma once
// Runs one coroutine test body to its end on a fresh io_context, so that every task
// it started (a connection's reader and writer, say) stops with it. A test whose
// objects made on the loop (timers, sockets, clients) outlive the body gives its own
// io_context, declared before those objects so that it goes after them.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <utility>

namespace zarnet_testing {

inline void run(boost::asio::io_context& ioc, std::function<boost::asio::awaitable<void>()> body) {
  ioc.restart();
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(ioc, body(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    ioc.stop();
  });
  ioc.run();
  ASSERT_TRUE(done);
  if (failure) std::rethrow_exception(failure);
}

inline void run(std::function<boost::asio::awaitable<void>()> body) {
  boost::asio::io_context ioc;
  run(ioc, std::move(body));
}

}  // namespace zarnet_testing
