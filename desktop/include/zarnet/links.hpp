#pragma once

// The in-app link that waits for the page: the last one made and not yet taken.
//
//   waiting.put("/at/team/c/7");
//   auto link = waiting.take();   // "/at/team/c/7", then nothing

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zarnet {

class WaitingLink {
 public:
  // Replaces any link not taken yet.
  void put(std::string link) {
    std::lock_guard lock(mutex_);
    link_ = std::move(link);
  }

  // The link, leaving nothing behind.
  std::optional<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(link_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> link_;
};

}  // namespace zarnet
