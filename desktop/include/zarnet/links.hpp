#pragma once

// Deep links: `zarnet:` URLs that the system hands to the program, read by the
// platform's URL reader, and the in-app link (a path of the web interface) each one
// opens; and the link that waits for the page.
//
//   auto url = zarnet_platform::url::parse("zarnet://team:8443/c/7?x=1#m");
//   zarnet::links::in_app_link({*url});   // "/at/team:8443/c/7?x=1#m"
//   waiting.put(link);  …  waiting.take();   // the link, then nothing

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarnet_platform/url.hpp"

namespace zarnet {

namespace links {

using Url = zarnet_platform::url::Url;

// The in-app link of the first URL whose scheme is `zarnet` and whose host is not
// empty: "/at/{host}{:port}/{path without leading slashes}{?query}{#fragment}".
std::optional<std::string> in_app_link(std::span<const Url> urls);

// The arguments of a start that are `zarnet:` URLs (the scheme in any case), in order.
std::vector<std::string> scheme_arguments(std::span<const std::string> args);

}  // namespace links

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
