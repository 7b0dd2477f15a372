#pragma once

// Child processes on Asio: posix_spawn, and a pidfd to wait on without SIGCHLD.
//
//   process::Command git("git", {"-C", dir, "fetch", "--quiet"});
//   auto done = co_await process::capture(std::move(git));  // status, stdout, stderr
//
// or, to talk to the child while it runs:
//
//   process::Command host(program);
//   host.in = process::Stdio::Pipe;
//   auto child = process::spawn(executor, host);             // expected<Child, error_code>
//   co_await asio::async_write(*child->input(), asio::buffer(line), asio::use_awaitable);
//   auto status = co_await child->wait();
//
// What it promises:
// - The child gets exactly the streams the command names (the parent's, /dev/null, or
//   a pipe) and no other descriptor of the parent: every descriptor from 3 up is
//   closed in it, so a listener or a secret file of the parent never leaks into it.
// - Its signal mask is empty and every signal has its default action, whatever the
//   parent ignores or blocks.
// - Releasing a Child that has not been waited for kills it (SIGKILL; the whole
//   process group when it has its own) and reaps it; no zombie is left behind.
// - Every wait can be cancelled (a lost race); the child then still runs, and is
//   killed when its Child is released.
// - Spawning makes the parent ignore SIGPIPE (once, for the whole process), so that
//   writing to a child that has gone fails with EPIPE instead of ending the parent.
//
// A Child and its pipes belong to the executor they were made with; on an io_context
// run by several threads use them from one strand.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace zarnet_platform::process {

namespace asio = boost::asio;

// Where one of the child's standard streams goes.
enum class Stdio {
  Inherit,  // the parent's own
  Null,     // /dev/null
  Pipe,     // a pipe whose other end the Child holds
};

// What to start. Built with its constructor, then changed field by field: g++ 12
// destroys an aggregate temporary twice when its full-expression holds a co_await.
struct Command {
  explicit Command(std::string program, std::vector<std::string> args = {})
      : program(std::move(program)), args(std::move(args)) {}

  // A path (relative to the parent's working folder when it holds a "/"), or a bare
  // name looked up on the parent's PATH.
  std::string program;
  // The arguments after the program's name.
  std::vector<std::string> args;
  // The environment: the parent's with `env` set over it, or only `env` when
  // `clear_env` is set. A name given twice takes its last value.
  bool clear_env = false;
  std::vector<std::pair<std::string, std::string>> env;
  // The working folder; the parent's when unset.
  std::optional<std::filesystem::path> directory;
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  // A process group of its own, led by the child: killing the Child then kills
  // everything it started that stayed in the group, and a terminal's Ctrl-C does
  // not reach it.
  bool own_group = false;
};

// How a child ended.
struct Status {
  int code = -1;   // the exit status; -1 when a signal ended it
  int signal = 0;  // the signal that ended it; 0 when it exited

  bool success() const { return signal == 0 && code == 0; }
  friend bool operator==(const Status&, const Status&) = default;
};

class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills and reaps the child unless it was waited for.
  ~Child();

  pid_t pid() const { return pid_; }

  // The parent's ends of the pipes, for the streams that are Stdio::Pipe: the
  // child's standard input (write to it, release it to close), output and error.
  // Empty otherwise, or once moved out.
  std::optional<asio::posix::stream_descriptor>& input() { return in_; }
  std::optional<asio::posix::stream_descriptor>& output() { return out_; }
  std::optional<asio::posix::stream_descriptor>& errors() { return err_; }

  // Waits for the child to end and reaps it; later calls give the same status.
  // Cancelling the wait leaves the child running.
  asio::awaitable<std::expected<Status, std::error_code>> wait();
  // The status when the child has ended (and reaps it), nothing while it runs.
  std::optional<Status> try_wait();
  // Sends SIGKILL (to the group when it has its own) unless it was reaped; the
  // Child must still be waited for or released.
  void kill();

 private:
  friend std::expected<Child, std::error_code> spawn(asio::any_io_executor executor, const Command& command);
  Child(asio::any_io_executor executor, pid_t pid, int pidfd, bool group);
  void release();

  pid_t pid_ = -1;
  bool group_ = false;
  std::optional<Status> status_;
  std::optional<asio::posix::stream_descriptor> pidfd_;
  std::optional<asio::posix::stream_descriptor> in_;
  std::optional<asio::posix::stream_descriptor> out_;
  std::optional<asio::posix::stream_descriptor> err_;
};

// Starts the command. Fails with the system's error: the program not found or not
// executable, the working folder missing, out of processes or descriptors.
std::expected<Child, std::error_code> spawn(asio::any_io_executor executor, const Command& command);

// What a captured run gave: its status and the first `limit` bytes of each piped
// stream (the rest was read and dropped, so the child never blocks on a full pipe).
struct Captured {
  Status status;
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
};

inline constexpr std::size_t default_capture_limit = 1u << 20;

// Runs the command to its end on the caller's executor and collects the streams
// that it sets to Stdio::Pipe; its standard input, when piped, is closed at once.
// Cancelling kills the child.
asio::awaitable<std::expected<Captured, std::error_code>> capture(Command command,
                                                                   std::size_t limit = default_capture_limit);

// Makes this process undumpable, at a program's start before it holds a secret: no
// other process of the same user may then read its memory (/proc/PID/mem and
// /proc/PID/maps are refused) or attach to it, and it leaves no core file. Root and
// the kernel still can. Children are not affected: each exec makes its program
// dumpable again. False, after a line on standard error, when the kernel refuses.
bool keep_memory_private();

}  // namespace zarnet_platform::process
