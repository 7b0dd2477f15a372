#pragma once
// Line framing for the host's line protocols.
//
// LineBuffer splits bytes that arrive in pieces (a socket, a pipe) into lines, each
// at most a limit long: the bytes of a longer line are dropped as they come, never
// kept past the limit, and the line is reported as too long.
//
//   buffer.add(std::string_view(chunk, n));
//   while (auto line = buffer.next(limit)) take(*line);   // line->too_long: skipped
//   if (ended) if (auto last = buffer.last(limit)) take(*last);
//
// LineReader is a buffered reader of text lines from a file descriptor (standard input, a pipe),
// for the blocking side of the host: call it on the blocking pool, never on the
// runtime thread.
//
//   auto reader = std::make_shared<LineReader>(STDIN_FILENO);
//   auto job = [reader] { return reader->next(); };
//   auto line = co_await blocking.run(std::move(job));
//
// A line ends at "\n"; that and a "\r" just before it are removed. A last line without
// "\n" is a line too. A line longer than the reader's limit is dropped as it comes, never
// held past the limit and one read: `next` fails on it, `next_line` hands it on as too
// long. Bytes read beyond a line stay in the buffer for the next call, so a reader
// handed on loses nothing.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zarnet_agent_host {

// One line without its "\n" and a "\r" just before it; its text is empty when it was
// longer than the limit.
struct Line {
  std::string text;
  bool too_long = false;
};

class LineBuffer {
public:
  // Bytes as they were read. Inside a line already found too long they are dropped
  // up to its "\n".
  void add(std::string_view bytes);
  // The next whole line; a line without its "\n" yet that is already longer than
  // `limit` is reported too long at once, and the rest of it is dropped as it comes.
  std::optional<Line> next(std::size_t limit);
  // At the end of the stream: what is left, as a last line without "\n".
  std::optional<Line> last(std::size_t limit);
  // The bytes held.
  std::size_t size() const { return buffer_.size(); }

private:
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no "\n"
  bool dropping_ = false;    // inside a line found too long
};

class LineReader {
public:
  static constexpr std::size_t buffer_size = 8192;
  // No line the host reads from a pipe comes near this: a launch, a control word, a
  // JSON-RPC message.
  static constexpr std::size_t max_line = std::size_t{16} << 20;

  // Reads `fd`, which stays open (the reader does not own it).
  explicit LineReader(int fd, std::size_t limit = max_line) : fd_(fd), limit_(limit) {}

  // The next line; nothing at the end of the input; the reason on a read error,
  // a line that is not UTF-8 or longer than the limit included.
  std::expected<std::optional<std::string>, std::string> next();
  // The same, but a line longer than the limit is a Line marked too long.
  std::expected<std::optional<Line>, std::string> next_line();

private:
  int fd_;
  std::size_t limit_;
  LineBuffer lines_;  // read, not yet handed out
  bool ended_ = false;
};

}  // namespace zarnet_agent_host
