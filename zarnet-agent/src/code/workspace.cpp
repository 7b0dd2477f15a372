// The workspace: confinement beneath its root, its child processes and the six file
// and command tools.

#include "code/run.hpp"

#include "zarnet_agent/place.hpp"

#include "zarnet_platform/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

namespace zarnet_agent::code {

namespace asio = boost::asio;
namespace process = zarnet_platform::process;
namespace utf8 = zarnet_platform::utf8;
using model::Json;
using tools::Answer;

namespace {

// Lets the agent run shell commands and read, write, edit, list and attach files below one root
// folder. workspace_call picks a handler; the file tools pass the model's path through confine,
// which judges only its text, and then open it with open_beneath, where the kernel refuses links
// that lead outside. File work runs as jobs on the blocking() pool and comes back as a result or a
// failure text. Commands go through prepare and then run, which reads both pipes into Capped
// buffers until the child ends or its limit passes; the git tools share these two.
std::unexpected<Error> refused(std::string text) { return std::unexpected(Error::tool(std::move(text))); }

constexpr std::string_view blanks = " \t\n\r\f\v";

std::string_view trim_end(std::string_view text) {
  const auto end = text.find_last_not_of(blanks);
  // A text of blanks alone has no last character to keep and gives an empty view.
  return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

// A descriptor closed at the end of its scope.
struct Fd {
  // Any negative value means that nothing is owned, so open_beneath's negated errno can be stored
  // here and read back by the caller.
  int fd = -1;
  explicit Fd(int fd) : fd(fd) {}
  // The source is left at -1; otherwise both destructors would close the same number, which may by
  // then belong to another file.
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The first and the last half of what a stream wrote; the middle is counted and dropped.
class Capped {
 public:
  // With a cap of 1048576 each half is 524288 bytes. A single write of 2000000 bytes puts 524288
  // in the head and the last 524288 in the tail, and text() reports 951424 left out.
  void add(std::string_view bytes) {
    // Counts everything that arrives, kept or not; text() works out the gap from it.
    total_ += bytes.size();
    constexpr std::size_t half = stream_cap / 2;
    if (head_.size() < half) {
      const auto take = std::min(half - head_.size(), bytes.size());
      head_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
    }
    // A piece of at least half the cap replaces the whole tail, so the ring starts again with its
    // oldest byte at 0.
    if (bytes.size() >= half) {
      tail_.assign(bytes.substr(bytes.size() - half));
      at_ = 0;
      return;
    }
    // Until the tail is full it only grows, and at_ stays 0.
    if (tail_.size() < half) {
      const auto take = std::min(half - tail_.size(), bytes.size());
      tail_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
    }
    while (!bytes.empty()) {
      // Overwrites the oldest bytes and wraps at the end: with at_ at 524280, 20 new bytes put 8
      // at the end and 12 at the start, which leaves at_ at 12.
      const auto take = std::min(half - at_, bytes.size());
      std::memcpy(tail_.data() + at_, bytes.data(), take);
      at_ = (at_ + take) % half;
      bytes.remove_prefix(take);
    }
  }

  std::string text() const {
    std::string out = head_;
    // Zero as long as the stream fits the cap; head and tail then join without a gap or a note.
    const auto left_out = total_ - head_.size() - tail_.size();
    if (left_out > 0) out += fmt::format("\n(… {} bytes left out …)\n", left_out);
    // The ring is unrolled from its oldest byte. While it is not full at_ is 0, so the first
    // append takes all of it and the second nothing.
    out.append(tail_, at_, std::string::npos);
    out.append(tail_, 0, at_);
    // The cuts fall at byte counts and may split a UTF-8 character, which lossy turns into valid
    // text.
    return utf8::lossy(out);
  }

 private:
  std::string head_;
  std::string tail_;    // a ring once full, its oldest byte at at_
  std::size_t at_ = 0;
  std::uint64_t total_ = 0;
};

asio::awaitable<void> drain(asio::posix::stream_descriptor& pipe, Capped& into, std::error_code& failure) {
  std::array<char, 1 << 16> buffer;
  for (;;) {
    // as_tuple hands the error back as a value instead of throwing, so the end of a pipe is an
    // ordinary result.
    auto [error, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Added before the error is looked at, so bytes that come along with one are kept.
    if (n > 0) into.add({buffer.data(), n});
    if (error) {
      // The end of the pipe is how reading normally stops, and an aborted read means that the
      // grace second or the time limit cancelled it. Neither is a failure of the run.
      if (error != asio::error::eof && error != asio::error::operation_aborted) failure = error;
      co_return;
    }
  }
}

asio::awaitable<void> drain_both(process::Child& child, Capped& out, Capped& err, std::error_code& failure) {
  using namespace asio::experimental::awaitable_operators;
  // Both pipes are read at the same time. Read one after the other, a child that fills the second
  // pipe would block on it and never close the first.
  co_await (drain(*child.output(), out, failure) && drain(*child.errors(), err, failure));
}

using Ended = std::expected<process::Status, std::error_code>;

// The child's end, then one second more for what its background children still write.
asio::awaitable<void> end_and_grace(process::Child& child, std::optional<Ended>& ended) {
  // Set before the pause, so the exit status is kept even if the time limit strikes during that
  // second.
  ended = co_await child.wait();
  co_await zarnet_platform::async::sleep(std::chrono::seconds(1));
}

asio::awaitable<void> finish(process::Child& child, Capped& out, Capped& err, std::error_code& failure,
                             std::optional<Ended>& ended) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever side ends first cancels the other. For `sleep 100 & echo hi` the shell ends at once
  // while the sleep holds the pipes open, so the grace second ends the reading, with "hi" kept.
  co_await (drain_both(child, out, err, failure) || end_and_grace(child, ended));
  // The pipes may close before the end is seen: that wait was then cancelled.
  if (!ended || !*ended) ended = co_await child.wait();
}

// The relative path of a model's path text: no root, no "..".
std::expected<std::filesystem::path, Error> confine(std::string_view text) {
  const auto trimmed = trim(text);
  const std::filesystem::path path(trimmed);
  bool bad = path.has_root_path();
  // Compares whole components, so "src/../x" is refused while "a..b" is an ordinary name. Symbolic
  // links are not looked at here; that is open_beneath's part.
  for (const auto& part : path) bad = bad || part == "..";
  if (bad) return refused("give a path inside the workspace, without `..`");
  // Blank text means the root folder itself.
  return trimmed.empty() ? std::filesystem::path(".") : path;
}

std::string outside(std::string_view text) { return fmt::format("{} leads outside the workspace", text); }

// The failure text of a descriptor that did not open: outside, or `form` with the
// system's words.
std::string open_failure(int result, std::string_view form, std::string_view text) {
  if (result == -EXDEV) return outside(text);
  // `form` has two places, for the path text and for the system's words. It is only known at run
  // time, hence fmt::runtime. `result` is a negated errno and is turned back for system_text.
  return fmt::format(fmt::runtime(form), text, system_text(-result));
}

using Done = std::expected<Answer, std::string>;
using Bytes = std::expected<std::string, std::string>;

// What each file tool takes of a file at most.
inline constexpr std::uint64_t read_limit = 1048576;
// 16 MiB, well above read_limit's 1 MiB, so edit_file can still change a file that read_file
// refuses for its size.
inline constexpr std::uint64_t edit_limit = 16777216;
// 20 MiB.
inline constexpr std::uint64_t attach_limit = 20971520;

std::string not_a_file(std::string_view text) { return fmt::format("{} is not a file", text); }

// Whether what lies at `rel` is there but neither a regular file nor a folder: a FIFO,
// a device or a socket, whose open may fail where a file's would not.
bool special_at(const std::filesystem::path& root, const std::filesystem::path& rel) {
  // O_PATH only locates the file and does not open the device or FIFO behind it, so this works
  // where the real open failed. Opening a FIFO for writing without waiting, for example, fails
  // when it has no reader.
  Fd fd(open_beneath(root, rel, O_PATH | O_CLOEXEC));
  struct stat st {};
  return fd.fd >= 0 && ::fstat(fd.fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// A regular file beneath the root and its size. It is opened without waiting, so a FIFO
// or a device never holds a thread, and only a regular file is taken; a folder fails
// with the system's text for "cannot {verb}", or as not a file when `folders` says so.
struct Opened {
  // Owned here, so the file is closed when the holder goes.
  Fd fd;
  // As fstat gave it at opening; the file may grow afterwards, which read_up_to allows for.
  std::uint64_t size = 0;
};
enum class Folders { SystemText, NotAFile };
std::expected<Opened, std::string> open_regular(const std::filesystem::path& root, const std::filesystem::path& rel,
                                                std::string_view text, int flags, std::string_view verb,
                                                Folders folders = Folders::SystemText) {
  // The mode 0666 counts only when the flags hold O_CREAT; open_beneath drops it otherwise.
  // O_NOCTTY keeps a terminal device from becoming the process's controlling terminal.
  Fd fd(open_beneath(root, rel, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (fd.fd < 0) {
    // A failure that would puzzle the reader, such as "No such device or address" for a FIFO, is
    // reported as "is not a file" instead. A path that leads outside keeps its own message.
    if (fd.fd != -EXDEV && special_at(root, rel)) return std::unexpected(not_a_file(text));
    // The doubled braces survive this first formatting: with the verb "read" it gives "cannot read
    // {}: {}", which open_failure then fills.
    return std::unexpected(open_failure(fd.fd, fmt::format("cannot {} {{}}: {{}}", verb), text));
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the type and size are those of the file that will
  // be read or written, even if the path is swapped meanwhile.
  if (::fstat(fd.fd, &st) != 0) {
    return std::unexpected(fmt::format("cannot {} {}: {}", verb, text, system_text(errno)));
  }
  // Opening a folder for reading succeeds, so the system's error for it is supplied by hand.
  if (S_ISDIR(st.st_mode) && folders == Folders::SystemText) {
    return std::unexpected(fmt::format("cannot {} {}: {}", verb, text, system_text(EISDIR)));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_file(text));
  return Opened{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// The content of a descriptor up to `limit` bytes and one more, which tells that the
// file grew past the limit after its size was read.
std::expected<std::string, int> read_up_to(int fd, std::uint64_t size, std::uint64_t limit) {
  std::string out;
  // The announced size only sets how much is reserved, bounded by the limit; the loop reads what
  // is really there.
  out.reserve(std::min(size, limit) + 1);
  std::array<char, 1 << 16> buffer;
  while (out.size() <= limit) {
    // Stops one byte past the limit. With a limit of 1048576 and as many bytes already read, one
    // single byte is asked for: if it comes, the result has 1048577 and the caller sees that the
    // file is too big.
    const auto want = std::min<std::uint64_t>(buffer.size(), limit + 1 - out.size());
    const auto n = ::read(fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return out;
}

// The size of a file that grew while it was read: what it has now, at least what was read.
std::uint64_t size_now(int fd, std::uint64_t read) {
  // If fstat fails, `now` is 0 and the count of bytes read stands. The reading stops one past the
  // limit, so the file's own size is usually the better number for the message.
  struct stat st {};
  const auto now = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return std::max(now, read);
}

// Gives 0, or the errno of the write that failed.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may be short; the rest goes in the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// A regular file beneath the root read whole, when it has at most `limit` bytes; a
// larger one fails with `too_big` (the path text, its size) before anything is read.
std::expected<std::string, std::string> read_file_at(const std::filesystem::path& root,
                                                     const std::filesystem::path& rel, std::string_view text,
                                                     std::uint64_t limit, std::string_view too_big) {
  auto opened = open_regular(root, rel, text, O_RDONLY, "read");
  if (!opened) return std::unexpected(std::move(opened.error()));
  // `too_big` is a format text with two places, the path and the size, and every caller's text
  // must have exactly these.
  const auto over = [&](std::uint64_t size) { return fmt::format(fmt::runtime(too_big), text, size); };
  if (opened->size > limit) return std::unexpected(over(opened->size));
  auto bytes = read_up_to(opened->fd.fd, opened->size, limit);
  if (!bytes) return std::unexpected(fmt::format("cannot read {}: {}", text, system_text(bytes.error())));
  // The size at opening was within the limit, but the file grew while it was read.
  if (bytes->size() > limit) return std::unexpected(over(size_now(opened->fd.fd, bytes->size())));
  return std::move(*bytes);
}

std::optional<std::string> write_file_at(const std::filesystem::path& root, const std::filesystem::path& rel,
                                         std::string_view text, std::string_view content) {
  // Emptied only once it is known to be a regular file.
  auto opened = open_regular(root, rel, text, O_WRONLY | O_CREAT, "write");
  if (!opened) return std::move(opened.error());
  // The same file is emptied and filled again rather than replaced, so it keeps its permissions
  // and its other hard links.
  if (::ftruncate(opened->fd.fd, 0) != 0) return fmt::format("cannot write {}: {}", text, system_text(errno));
  if (const int error = write_all(opened->fd.fd, content); error != 0) {
    return fmt::format("cannot write {}: {}", text, system_text(error));
  }
  return std::nullopt;
}

// Makes the folders above `rel` that are missing, each beneath the root.
std::optional<std::string> make_folders(const std::filesystem::path& root, const std::filesystem::path& rel,
                                        std::string_view text) {
  // For "a/b/c.txt" the rounds are "a" within "." and then "a/b" within "a"; the last component is
  // the file and is not made here.
  std::filesystem::path prefix;
  for (const auto& part : rel.parent_path()) {
    if (part == "." || part.empty()) continue;
    const auto above = prefix.empty() ? std::filesystem::path(".") : prefix;
    prefix /= part;
    // O_DIRECTORY makes a plain file in the way fail with its own error, which is reported below
    // instead of being taken for a missing folder.
    const int found = open_beneath(root, prefix, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (found >= 0) {
      ::close(found);
      continue;
    }
    if (found == -EXDEV) return outside(text);
    if (found != -ENOENT) return fmt::format("cannot make the folder of {}: {}", text, system_text(-found));
    // The new folder is made through the descriptor of its parent and by a single name, so no
    // longer path is followed outside open_beneath's rules.
    Fd parent(open_beneath(root, above, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (parent.fd < 0) return open_failure(parent.fd, "cannot make the folder of {}: {}", text);
    // EEXIST is accepted, because a running command may have made the same folder in between.
    if (::mkdirat(parent.fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
      return fmt::format("cannot make the folder of {}: {}", text, system_text(errno));
    }
  }
  return std::nullopt;
}

tools::Task<Answer> run_command(const Code& code, const Json& arguments) {
  auto command = documents::string(arguments, "command");
  if (!command) co_return std::unexpected(std::move(command.error()));
  // Without a usable timeout_secs a command gets 120 seconds, and a larger wish is cut to 600:
  // 3600 becomes 600.
  std::uint64_t seconds = 120;
  if (arguments.contains("timeout_secs")) {
    if (auto given = tools::non_negative(arguments["timeout_secs"])) seconds = std::min<std::uint64_t>(*given, 600);
  }
  process::Command shell("sh", {"-c", *command});
  prepare(code, shell);
  const auto limit = std::chrono::steady_clock::duration(std::chrono::seconds(seconds));
  auto output = co_await run(std::move(shell), limit);
  // Only a command that could not be run is an error here. A non-zero exit or a stop at the limit
  // is part of the answer's text.
  if (!output) co_return std::unexpected(std::move(output.error()));
  std::string_view line = *command;
  // The summary shows the first line alone, without the carriage return of a Windows line end, cut
  // to 60 characters.
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  co_return Answer{output->text(), fmt::format("ran {}", utf8::first_chars(line, 60))};
}

tools::Task<Answer> read_file(const Code& code, const Json& arguments) {
  auto text = documents::string(arguments, "path");
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto rel = confine(*text);
  if (!rel) co_return std::unexpected(std::move(rel.error()));
  // The job runs on another thread and owns copies of all it needs. It reports failures as plain
  // text, which becomes a tool error back in the coroutine.
  auto job = [root = code.root, rel = *rel, text = *text]() -> Done {
    auto bytes = read_file_at(root, rel, text, read_limit, "{} has {} bytes: read parts of it with run_command");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The answer goes to the model as text, so bytes that are not UTF-8 are refused rather than
    // altered.
    if (!utf8::valid(*bytes)) return std::unexpected(fmt::format("{} is not text", text));
    return Answer{std::move(*bytes), fmt::format("read {}", text)};
  };
  auto done = co_await blocking().run(std::move(job));
  if (!done) co_return refused(std::move(done.error()));
  co_return std::move(*done);
}

tools::Task<Answer> write_file(const Code& code, const Json& arguments) {
  auto text = documents::string(arguments, "path");
  if (!text) co_return std::unexpected(std::move(text.error()));
  // An empty string is accepted and gives an empty file.
  if (!arguments.contains("content") || !arguments["content"].is_string()) co_return refused("give content");
  auto rel = confine(*text);
  if (!rel) co_return std::unexpected(std::move(rel.error()));
  auto job = [root = code.root, rel = *rel, text = *text,
              content = arguments["content"].get<std::string>()]() -> Done {
    // The folders come first, since O_CREAT makes only the file itself and fails when a folder
    // above it is missing.
    if (auto failed = make_folders(root, rel, text)) return std::unexpected(std::move(*failed));
    if (auto failed = write_file_at(root, rel, text, content)) return std::unexpected(std::move(*failed));
    return Answer{fmt::format("wrote {} bytes", content.size()), fmt::format("wrote {}", text)};
  };
  auto done = co_await blocking().run(std::move(job));
  if (!done) co_return refused(std::move(done.error()));
  co_return std::move(*done);
}

tools::Task<Answer> edit_file(const Code& code, const Json& arguments) {
  auto text = documents::string(arguments, "path");
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto old = documents::string(arguments, "old");
  if (!old) co_return std::unexpected(std::move(old.error()));
  // An empty `new` is accepted and deletes the text that was found.
  if (!arguments.contains("new") || !arguments["new"].is_string()) co_return refused("give new");
  auto rel = confine(*text);
  if (!rel) co_return std::unexpected(std::move(rel.error()));
  auto job = [root = code.root, rel = *rel, text = *text, old = *old,
              replacement = arguments["new"].get<std::string>()]() -> Done {
    // Built once. The doubled braces become single ones, so the result still has the two places
    // that read_file_at fills, with 16777216 already written into it.
    static const auto too_big =
        fmt::format("{{}} has {{}} bytes: edit_file takes at most {}; change it with run_command", edit_limit);
    auto bytes = read_file_at(root, rel, text, edit_limit, too_big);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The same refusal of non-text as in read_file, made before the search so that such a file is
    // never written back.
    if (!utf8::valid(*bytes)) {
      return std::unexpected(fmt::format("cannot read {}: {}", text, "stream did not contain valid UTF-8"));
    }
    std::size_t count = 0;
    std::size_t first = std::string::npos;
    // The search goes on behind each match, so overlapping ones are not counted: "aa" is found
    // once in "aaa".
    for (auto at = bytes->find(old); at != std::string::npos; at = bytes->find(old, at + old.size())) {
      if (count++ == 0) first = at;
    }
    // Zero or several matches return before anything is written, so the file changes only when the
    // place is unambiguous.
    if (count == 0) return std::unexpected(fmt::format("{} does not have `old`", text));
    if (count > 1) return std::unexpected(fmt::format("{} has `old` {} times: give more of it", text, count));
    bytes->replace(first, old.size(), replacement);
    if (auto failed = write_file_at(root, rel, text, *bytes)) return std::unexpected(std::move(*failed));
    return Answer{"edited", fmt::format("edited {}", text)};
  };
  auto done = co_await blocking().run(std::move(job));
  if (!done) co_return refused(std::move(done.error()));
  co_return std::move(*done);
}

tools::Task<Answer> list_files(const Code& code, const Json& arguments) {
  std::string text = ".";
  if (arguments.contains("path") && arguments["path"].is_string()) text = arguments["path"].get<std::string>();
  auto rel = confine(text);
  if (!rel) co_return std::unexpected(std::move(rel.error()));
  auto job = [root = code.root, rel = *rel, text]() -> Done {
    const int fd = open_beneath(root, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(open_failure(fd, "cannot list {}: {}", text));
    // On success the DIR takes the descriptor over and closedir closes it; on failure it is still
    // ours to close.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(fmt::format("cannot list {}: {}", text, system_text(error)));
    }
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on an error, and only errno tells them apart, so
      // it must be cleared before each call.
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        const int error = errno;
        if (error == 0) break;
        ::closedir(dir);
        return std::unexpected(system_text(error));
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool folder = entry->d_type == DT_DIR;
      // Some file systems do not report the type with the entry, so it is asked for separately.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        // The link itself is examined, not its target, so a link to a folder gets no slash here,
        // just as when the type comes with the entry.
        folder = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      names.push_back(utf8::lossy(name) + (folder ? "/" : ""));
    }
    ::closedir(dir);
    // readdir promises no order, so the names are sorted to give the same list each time.
    std::sort(names.begin(), names.end());
    std::string out = names.empty() ? "(empty)" : fmt::format("{}", fmt::join(names, "\n"));
    return Answer{std::move(out), fmt::format("listed {}", text)};
  };
  auto done = co_await blocking().run(std::move(job));
  if (!done) co_return refused(std::move(done.error()));
  co_return std::move(*done);
}

tools::Task<Answer> attach_file(const Code& code, place::Place& place, const Json& arguments) {
  // Comes first, so nothing is read or uploaded when the place no longer takes writing.
  if (place.hushed()) co_return refused("you may no longer write here: cannot attach files");
  auto text = documents::string(arguments, "path");
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto rel = confine(*text);
  if (!rel) co_return std::unexpected(std::move(rel.error()));
  // The last component names the upload: "out/report.pdf" goes up as "report.pdf". For "." the
  // normal form ends in a slash and the name is empty, which the job refuses.
  const auto name = (code.root / *rel).lexically_normal().filename().string();
  auto job = [root = code.root, rel = *rel, text = *text, name]() -> Bytes {
    // NotAFile gives a folder the same answer as any other thing that cannot be attached.
    auto opened = open_regular(root, rel, text, O_RDONLY, "read", Folders::NotAFile);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const auto over = [&](std::uint64_t size) {
      return fmt::format("{} is {} bytes: a file may have at most {}", text, size, attach_limit);
    };
    if (opened->size > attach_limit) return std::unexpected(over(opened->size));
    if (name.empty() || name == "." || name == ".." || !utf8::valid(name)) {
      return std::unexpected(std::string("that path has no file name"));
    }
    // Reads one byte more than allowed at most, so growth after the size check above is still
    // noticed below.
    auto bytes = read_up_to(opened->fd.fd, opened->size, attach_limit);
    if (!bytes) return std::unexpected(fmt::format("cannot read {}: {}", text, system_text(bytes.error())));
    if (bytes->size() > attach_limit) return std::unexpected(over(size_now(opened->fd.fd, bytes->size())));
    return std::move(*bytes);
  };
  auto bytes = co_await blocking().run(std::move(job));
  if (!bytes) co_return refused(std::move(bytes.error()));
  // The upload starts only after the whole file was read within the limit.
  auto file = co_await place.http().upload(place.channel(), name, std::move(*bytes));
  if (!file) co_return std::unexpected(Error(std::move(file.error())));
  // Done only after the upload succeeded, since the place needs the file that the upload returned.
  place.attach(*file);
  co_return Answer{fmt::format("Attached {} ({} bytes); it will go with your next reply.", file->name(), file->size()),
                   fmt::format("attached {}", file->name())};
}

}  // namespace

std::string_view trim(std::string_view text) {
  // The result points into the argument's characters, so the caller must keep that text alive.
  const auto start = text.find_first_not_of(blanks);
  if (start == std::string_view::npos) return {};
  return trim_end(text.substr(start));
}

std::string system_text(int error) { return std::system_category().message(error); }

// One pool for the git tools and the file tools alike, built at the first call; C++ makes that
// first call sound from several threads.
zarnet_platform::async::Blocking& blocking() {
  static zarnet_platform::async::Blocking pool(2);
  return pool;
}

int open_beneath(const std::filesystem::path& root, const std::filesystem::path& relative, int flags, unsigned mode) {
  // The root is opened anew for each call and serves as the starting point that the kernel
  // confines the path to.
  const int base = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (base < 0) return -errno;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  // openat2 refuses a mode that is not zero when nothing is to be created, so it is passed only
  // together with O_CREAT.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  // RESOLVE_BENEATH makes the kernel fail with EXDEV as soon as the path leaves the root, absolute
  // links included. The check is part of the open itself, so a link changed meanwhile cannot slip
  // between the two. RESOLVE_NO_MAGICLINKS refuses links like those in /proc/self/fd.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // An empty path would fail with ENOENT. It does occur: the parent path of "a.txt" is empty and
  // means the root.
  const auto path = relative.empty() ? std::filesystem::path(".") : relative;
  long fd = 0;
  // Besides interruption, openat2 reports EAGAIN when a rename or mount change kept it from
  // proving that the path stayed beneath the root; trying again is the expected reply.
  do {
    fd = ::syscall(SYS_openat2, base, path.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  // Saved before close, which may change errno.
  const int error = errno;
  ::close(base);
  return fd < 0 ? -error : static_cast<int>(fd);
}

std::string Output::text() const {
  std::string out = code ? fmt::format("exit {}", *code) : std::string("stopped: it took too long");
  // Code 1 with "a\n" on the first stream and blanks on the second gives "exit 1\na". Standard
  // output always comes before standard error, whatever order they were written in.
  for (const auto* stream : {&stdout_text, &stderr_text}) {
    const auto kept = trim_end(*stream);
    if (!kept.empty()) {
      out += '\n';
      out += kept;
    }
  }
  return out;
}

void prepare(const Code& code, process::Command& command) {
  command.directory = code.root;
  const auto email = code.email();
  // Git prefers these variables to the user's and the repository's config, so commits carry the
  // agent's identity both from the git tools and from shell commands.
  command.env.emplace_back("GIT_AUTHOR_NAME", code.author);
  command.env.emplace_back("GIT_COMMITTER_NAME", code.author);
  command.env.emplace_back("GIT_AUTHOR_EMAIL", email);
  command.env.emplace_back("GIT_COMMITTER_EMAIL", email);
  // Git then fails when it would ask for a password, instead of waiting for an answer that cannot
  // come.
  command.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  // Many programs need a home folder; the temporary folder stands in only when the host has none
  // set.
  if (std::getenv("HOME") == nullptr) {
    std::error_code ignored;
    command.env.emplace_back("HOME", std::filesystem::temp_directory_path(ignored).string());
  }
  if (code.proxy) {
    // Both spellings are set because programs differ in which they read; curl, for one, takes the
    // plain HTTP proxy only from the lower-case name.
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
      command.env.emplace_back(name, *code.proxy);
    }
  }
  // A command that reads its input sees the end at once instead of waiting until the time limit.
  command.in = process::Stdio::Null;
  // run reads both streams through these pipes, so a command must pass through prepare before it
  // is given to run.
  command.out = process::Stdio::Pipe;
  command.err = process::Stdio::Pipe;
  // run's kill at the limit relies on this: without a group of its own, the processes that the
  // shell started would be missed.
  command.own_group = true;
}

asio::awaitable<std::expected<Output, Error>> run(process::Command command, std::chrono::steady_clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  auto child = process::spawn(executor, command);
  if (!child) co_return refused(fmt::format("cannot run it: {}", child.error().message()));
  Capped out;
  Capped err;
  std::error_code failure;
  std::optional<Ended> ended;
  auto work = finish(*child, out, err, failure, ended);
  // False when the limit came first; the reading is then cancelled, and what the two buffers hold
  // so far is still returned.
  const bool finished = co_await zarnet_platform::async::timeout(limit, std::move(work));
  // When the work has finished, finish has always set `ended`, so looking inside it is valid here.
  if (finished && !*ended) co_return refused(fmt::format("it failed: {}", ended->error().message()));
  if (failure) co_return refused(fmt::format("it failed: {}", failure.message()));
  Output output{.stdout_text = out.text(), .stderr_text = err.text(), .code = std::nullopt};
  // The status counts even when the limit struck: a command that ended half a second before it is
  // still in its grace second, and its real exit code is reported.
  if (ended && *ended) {
    output.code = (*ended)->code;
  } else {
    child->kill();  // the whole group: the shell and what it started
  }
  co_return output;
}

std::string commit_email(std::string_view did) {
  constexpr std::string_view web = "did:web:";
  if (did.size() >= web.size() && did.starts_with(web)) {
    const auto rest = did.substr(web.size());
    const auto marker = rest.find(":a:");
    if (marker != std::string_view::npos) {
      std::string host(rest.substr(0, marker));
      // A did:web name writes the colon before a port as %3A, because plain colons separate its
      // parts.
      for (auto at = host.find("%3A"); at != std::string::npos; at = host.find("%3A", at + 1)) {
        host.replace(at, 3, ":");
      }
      std::string handle(rest.substr(marker + 3));
      for (auto& c : handle) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      return handle + "@" + host;
    }
  }
  return "agent@zarnet.invalid";
}

std::string Code::email() const { return commit_email(agent); }

std::expected<std::filesystem::path, Error> Code::inside(std::string_view text) const {
  auto rel = confine(text);
  // Only the text is judged here; a symbolic link on the way is not noticed until something opens
  // the path through open_beneath.
  if (!rel) return std::unexpected(std::move(rel.error()));
  // Blank text gives the root as it is, without the "/." that joining confine's "." would add.
  return trim(text).empty() ? root : root / *rel;
}

std::expected<std::filesystem::path, Error> repository(const Code& code, const Json& arguments) {
  auto text = documents::string(arguments, "repository");
  if (!text) return std::unexpected(std::move(text.error()));
  auto rel = confine(*text);
  if (!rel) return std::unexpected(std::move(rel.error()));
  // Either a folder or a file named .git will do, since O_PATH takes both; linked worktrees have a
  // file there.
  const int fd = open_beneath(code.root, *rel / ".git", O_PATH | O_CLOEXEC);
  if (fd == -EXDEV) return refused(outside(*text));
  if (fd < 0) return refused(fmt::format("{} is no clone: clone one with git_clone", *text));
  ::close(fd);
  // This is the joined path, not a resolved one: the check above has shown only that .git was
  // found beneath the root at that moment.
  return code.root / *rel;
}

tools::Task<Answer> workspace_call(const Code& code, place::Place& place, std::string_view name,
                                   const Json& arguments) {
  if (name == "run_command") co_return co_await run_command(code, arguments);
  if (name == "read_file") co_return co_await read_file(code, arguments);
  if (name == "write_file") co_return co_await write_file(code, arguments);
  if (name == "edit_file") co_return co_await edit_file(code, arguments);
  if (name == "list_files") co_return co_await list_files(code, arguments);
  // Every name not matched above is taken as attach_file, so the caller must pass only this
  // group's six tool names.
  co_return co_await attach_file(code, place, arguments);
}

}  // namespace zarnet_agent::code
