#include "zarnet_platform/loops.hpp"

#include <algorithm>

namespace zarnet_platform::async {

// A loop whose services can be shut down ahead of its destruction.
class Loops::Context : public boost::asio::io_context {
 public:
  // Told that one thread runs it, Asio's scheduler skips the waking of others.
  Context() : io_context(1) {}
  using execution_context::shutdown;
};

unsigned loops_per_core() { return std::max(1u, std::thread::hardware_concurrency()); }

Loops::Loops(unsigned count) {
  if (count == 0) count = loops_per_core();
  for (unsigned i = 0; i < count; ++i) {
    auto& context = contexts_.emplace_back(std::make_unique<Context>());
    guards_.emplace_back(context->get_executor());
    executors_.emplace_back(context->get_executor());
  }
  for (auto& context : contexts_) threads_.emplace_back([io = context.get()] { io->run(); });
}

Loops::~Loops() {
  guards_.clear();
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) thread.join();
  // What a loop still held goes now, on this thread. It may hold objects of another
  // loop (a client with a lane on every loop, say): each loop is shut down before any
  // is destroyed, so that those find their loop still there, shut down, to leave.
  executors_.clear();
  for (auto& context : contexts_) context->shutdown();
  contexts_.clear();
}

}  // namespace zarnet_platform::async
