#include "zarnet_platform/loops.hpp"

#include <algorithm>

namespace zarnet_platform::async {

unsigned loops_per_core() { return std::max(1u, std::thread::hardware_concurrency()); }

Loops::Loops(unsigned count) {
  if (count == 0) count = loops_per_core();
  for (unsigned i = 0; i < count; ++i) {
    // Told that one thread runs it, Asio's scheduler skips the waking of others.
    auto& context = contexts_.emplace_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(context->get_executor());
    executors_.emplace_back(context->get_executor());
  }
  for (auto& context : contexts_) threads_.emplace_back([io = context.get()] { io->run(); });
}

Loops::~Loops() {
  guards_.clear();
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) thread.join();
  // The contexts go now, on this thread, with whatever their loops still held.
  executors_.clear();
  contexts_.clear();
}

}  // namespace zarnet_platform::async
