#pragma once

// Event loops of their own: single-threaded io_contexts, each run by one thread, so
// that whatever is started on one never changes threads. A server gives each loop
// its own listener (SO_REUSEPORT) and its own clients, as a multi-threaded
// io_context cannot: there a connection's handlers hop between threads.
//
//   auto loops = std::make_shared<async::Loops>();   // one per core
//   for (const auto& loop : loops->executors()) start_listener(loop);
//   // dropping the last reference stops every loop and joins its thread
//
// It must not be dropped on one of its own loops: that thread would wait for itself.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace zarnet_platform::async {

// One per core, at least one.
unsigned loops_per_core();

class Loops {
 public:
  // `count` 0: one per core.
  explicit Loops(unsigned count = 0);
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;
  // Stops every loop; what is still queued on them is destroyed without running,
  // every loop's before any loop is gone.
  ~Loops();

  std::size_t size() const { return executors_.size(); }
  const std::vector<boost::asio::any_io_executor>& executors() const { return executors_; }

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  class Context;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<boost::asio::any_io_executor> executors_;
  std::vector<std::thread> threads_;
};

}  // namespace zarnet_platform::async
