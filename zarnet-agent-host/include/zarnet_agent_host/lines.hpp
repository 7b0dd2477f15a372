#pragma once
// A buffered reader of text lines from a file descriptor (standard input, a pipe),
// for the blocking side of the host: call it on the blocking pool, never on the
// runtime thread.
//
//   auto reader = std::make_shared<LineReader>(STDIN_FILENO);
//   auto job = [reader] { return reader->next(); };
//   auto line = co_await blocking.run(std::move(job));
//
// A line ends at "\n"; that and a "\r" just before it are removed. A line may be of
// any length, and a last line without "\n" is a line too. Bytes read beyond a line
// stay in the buffer for the next call, so a reader handed on loses nothing.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace zarnet_agent_host {

class LineReader {
public:
  static constexpr std::size_t buffer_size = 8192;

  // Reads `fd`, which stays open (the reader does not own it).
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line; nothing at the end of the input; the reason on a read error,
  // a line that is not UTF-8 included.
  std::expected<std::optional<std::string>, std::string> next();

private:
  int fd_;
  std::string buffer_;     // read, not yet handed out
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no "\n"
  bool ended_ = false;
};

}  // namespace zarnet_agent_host
