#include "zarnet_platform/random.hpp"

#include <cerrno>
#include <cstring>

#include <sys/random.h>

namespace zarnet_platform {

std::expected<void, Error> random_bytes(std::span<std::uint8_t> out) {
  // getrandom blocks only until the kernel's pool is first seeded, and a call may return
  // fewer bytes than asked (large requests, signals), so it is called until done.
  while (!out.empty()) {
    const ssize_t got = ::getrandom(out.data(), out.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error{error::Kind::Random, std::strerror(errno)});
    }
    out = out.subspan(static_cast<std::size_t>(got));
  }
  return {};
}

}  // namespace zarnet_platform
