/*
 * Cuts the bytes of a file descriptor into lines of bounded length. LineReader reads chunks into a
 * LineBuffer and takes finished lines out before it reads again.
 */
#include "zarnet_agent_host/lines.hpp"

#include "zarnet_platform/utf8.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <unistd.h>

namespace zarnet_agent_host {

// After an overlong line was reported, its remaining bytes are thrown away up to and including its
// newline.
void LineBuffer::add(std::string_view bytes) {
  if (dropping_) {
    const auto end = bytes.find('\n');
    if (end == std::string_view::npos) return;
    dropping_ = false;
    bytes.remove_prefix(end + 1);
  }
  buffer_.append(bytes);
}

std::optional<Line> LineBuffer::next(std::size_t limit) {
  // Starts where the last search stopped, so a long line that arrives in pieces is not searched
  // again from the front.
  const auto end = buffer_.find('\n', scanned_);
  if (end == std::string::npos) {
    scanned_ = buffer_.size();
    // With limit 5, "abcdefgh" is reported as too long before its newline comes, so the buffer
    // does not keep growing. A later "ij\nok\n" then leaves "ok\n".
    if (buffer_.size() <= limit) return std::nullopt;
    buffer_.clear();
    scanned_ = 0;
    dropping_ = true;
    return Line{.too_long = true};
  }
  Line line;
  // A carriage return before the newline counts towards the limit, as it is removed only
  // afterwards.
  if (end <= limit) {
    line.text = buffer_.substr(0, end);
    if (line.text.ends_with('\r')) line.text.pop_back();
  } else {
    line.too_long = true;
  }
  buffer_.erase(0, end + 1);
  scanned_ = 0;
  return line;
}

// For use after the end of the input: finished lines come first, then a rest without a newline
// counts as a line.
std::optional<Line> LineBuffer::last(std::size_t limit) {
  if (auto line = next(limit)) return line;
  if (buffer_.empty()) return std::nullopt;
  Line line{.text = std::exchange(buffer_, {})};
  scanned_ = 0;
  if (line.text.ends_with('\r')) line.text.pop_back();
  return line;
}

std::expected<std::optional<Line>, std::string> LineReader::next_line() {
  for (;;) {
    if (auto line = ended_ ? lines_.last(limit_) : lines_.next(limit_)) {
      if (!line->too_long && !zarnet_platform::utf8::valid(line->text)) {
        return std::unexpected("a line of the input is not UTF-8");
      }
      return line;
    }
    if (ended_) return std::nullopt;
    char chunk[buffer_size];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::strerror(errno));
    }
    if (n == 0) {
      // The loop goes round once more, so that last() can hand out what is still buffered.
      ended_ = true;
      continue;
    }
    lines_.add(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
}

std::expected<std::optional<std::string>, std::string> LineReader::next() {
  auto line = next_line();
  if (!line) return std::unexpected(std::move(line.error()));
  if (!*line) return std::nullopt;
  // next_line passes an overlong line on as a marked line; here it becomes an error.
  if ((*line)->too_long) return std::unexpected(fmt::format("a line of the input is longer than {} bytes", limit_));
  return std::move((*line)->text);
}

}  // namespace zarnet_agent_host
