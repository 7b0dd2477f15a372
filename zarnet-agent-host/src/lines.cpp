#include "zarnet_agent_host/lines.hpp"

#include "zarnet_platform/utf8.hpp"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace zarnet_agent_host {

std::expected<std::optional<std::string>, std::string> LineReader::next() {
  for (;;) {
    if (const auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!zarnet_platform::utf8::valid(line)) return std::unexpected("a line of the input is not UTF-8");
      return line;
    }
    scanned_ = buffer_.size();
    if (ended_) {
      if (buffer_.empty()) return std::nullopt;
      std::string line = std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!zarnet_platform::utf8::valid(line)) return std::unexpected("a line of the input is not UTF-8");
      return line;
    }
    char chunk[buffer_size];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::strerror(errno));
    }
    if (n == 0) {
      ended_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace zarnet_agent_host
