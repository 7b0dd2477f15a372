#include "zarnet_platform/process.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace zarnet_platform::process {

namespace {

using boost::system::error_code;

std::error_code last_error() { return {errno, std::system_category()}; }

// Through syscall(): glibc 2.36's <sys/pidfd.h> declares its wrappers without C
// linkage, so C++ cannot link them.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int pidfd_kill(int pidfd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0u)); }

// A descriptor that closes itself unless handed on.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// posix_spawn's attribute and file-action records, destroyed on every path.
struct SpawnRecords {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnRecords() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnRecords() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnRecords(const SpawnRecords&) = delete;
  SpawnRecords& operator=(const SpawnRecords&) = delete;
};

std::vector<std::string> environment_of(const Command& command) {
  std::vector<std::string> env;
  if (!command.clear_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  for (const auto& [name, value] : command.env) {
    std::erase_if(env, [&](const std::string& entry) {
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
    });
    env.push_back(name + "=" + value);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> raw;
  raw.reserve(texts.size() + 1);
  for (auto& t : texts) raw.push_back(t.data());
  raw.push_back(nullptr);
  return raw;
}

Status status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return Status{info.si_status, 0};
  return Status{-1, info.si_status};
}

// Reaps the child now if it has ended: its status, nothing while it runs.
std::expected<std::optional<Status>, std::error_code> reap(pid_t pid, bool block) {
  for (;;) {
    siginfo_t info{};
    const int flags = WEXITED | (block ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) == 0) {
      if (info.si_pid != pid) return std::optional<Status>();
      return std::optional<Status>(status_of(info));
    }
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

// Reading and writing pipes must not kill the parent when the other end is gone.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Reads a pipe to its end, keeping the first `limit` bytes.
asio::awaitable<void> drain(asio::posix::stream_descriptor& pipe, std::string& into, bool& truncated,
                            std::size_t limit) {
  std::array<char, 16384> buffer;
  for (;;) {
    error_code ec;
    const std::size_t n =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t room = limit - into.size();
    into.append(buffer.data(), std::min(n, room));
    if (n > room) truncated = true;
    if (ec) co_return;
  }
}

}  // namespace

Child::Child(asio::any_io_executor executor, pid_t pid, int pidfd, bool group)
    : pid_(pid), group_(group), pidfd_(std::in_place, std::move(executor), pidfd) {}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_(other.group_),
      status_(std::exchange(other.status_, std::nullopt)),
      pidfd_(std::exchange(other.pidfd_, std::nullopt)),
      in_(std::exchange(other.in_, std::nullopt)),
      out_(std::exchange(other.out_, std::nullopt)),
      err_(std::exchange(other.err_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    group_ = other.group_;
    status_ = std::exchange(other.status_, std::nullopt);
    pidfd_ = std::exchange(other.pidfd_, std::nullopt);
    in_ = std::exchange(other.in_, std::nullopt);
    out_ = std::exchange(other.out_, std::nullopt);
    err_ = std::exchange(other.err_, std::nullopt);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  in_.reset();
  out_.reset();
  err_.reset();
  if (pid_ > 0 && !status_) {
    kill();
    auto done = reap(pid_, false);
    if (done && !*done) {
      // SIGKILL is on its way; a thread of its own waits for the end, so that
      // releasing never blocks the caller.
      try {
        std::thread([pid = pid_] { (void)reap(pid, true); }).detach();
      } catch (const std::system_error&) {
        (void)reap(pid_, true);
      }
    }
  }
  pidfd_.reset();
  pid_ = -1;
}

void Child::kill() {
  if (pid_ <= 0 || status_) return;
  if (group_) ::kill(-pid_, SIGKILL);
  if (pidfd_) pidfd_kill(pidfd_->native_handle());
}

std::optional<Status> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto done = reap(pid_, false);
  if (done && *done) status_ = **done;
  return status_;
}

asio::awaitable<std::expected<Status, std::error_code>> Child::wait() {
  for (;;) {
    if (status_) co_return *status_;
    if (pid_ <= 0 || !pidfd_) co_return std::unexpected(std::make_error_code(std::errc::no_child_process));
    auto done = reap(pid_, false);
    if (!done) co_return std::unexpected(done.error());
    if (*done) {
      status_ = **done;
      co_return *status_;
    }
    error_code ec;
    co_await pidfd_->async_wait(asio::posix::descriptor_base::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(std::error_code(ec.value(), std::system_category()));
  }
}

std::expected<Child, std::error_code> spawn(asio::any_io_executor executor, const Command& command) {
  ignore_sigpipe();

  // The child's end and the parent's end of each piped stream.
  std::array<Fd, 3> child_end;
  std::array<Fd, 3> parent_end;
  const std::array<Stdio, 3> streams{command.in, command.out, command.err};
  for (int fd = 0; fd < 3; ++fd) {
    if (streams[fd] != Stdio::Pipe) continue;
    auto pipe = make_pipe();
    if (!pipe) return std::unexpected(pipe.error());
    child_end[fd] = fd == 0 ? std::move(pipe->read) : std::move(pipe->write);
    parent_end[fd] = fd == 0 ? std::move(pipe->write) : std::move(pipe->read);
  }

  SpawnRecords records;
  for (int fd = 0; fd < 3; ++fd) {
    switch (streams[fd]) {
      case Stdio::Inherit:
        break;
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&records.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Pipe:
        posix_spawn_file_actions_adddup2(&records.actions, child_end[fd].get(), fd);
        break;
    }
  }
  if (command.directory) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&records.actions, command.directory->c_str()); rc != 0) {
      return std::unexpected(std::error_code(rc, std::system_category()));
    }
  }
  posix_spawn_file_actions_addclosefrom_np(&records.actions, 3);

  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&records.attr, 0);
  }
  posix_spawnattr_setsigmask(&records.attr, &none);
  posix_spawnattr_setsigdefault(&records.attr, &all);
  posix_spawnattr_setflags(&records.attr, flags);

  // A relative path names a file in the parent's folder, not in the child's.
  std::string program = command.program;
  if (command.directory && program.find('/') != std::string::npos && program.front() != '/') {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(program, ec);
    if (ec) return std::unexpected(ec);
    program = absolute.string();
  }

  std::vector<std::string> argv_texts;
  argv_texts.reserve(command.args.size() + 1);
  argv_texts.push_back(command.program);
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  auto argv = pointers(argv_texts);
  auto env_texts = environment_of(command);
  auto envp = pointers(env_texts);

  pid_t pid = -1;
  if (int rc = posix_spawnp(&pid, program.c_str(), &records.actions, &records.attr, argv.data(), envp.data());
      rc != 0) {
    return std::unexpected(std::error_code(rc, std::system_category()));
  }
  for (auto& fd : child_end) fd.reset();

  // The child is ours and not reaped, so its pid cannot have been taken by another.
  const int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    auto failure = last_error();
    ::kill(pid, SIGKILL);
    (void)reap(pid, true);
    return std::unexpected(failure);
  }

  Child child(executor, pid, pidfd, command.own_group);
  if (parent_end[0].get() >= 0) child.in_.emplace(executor, parent_end[0].release());
  if (parent_end[1].get() >= 0) child.out_.emplace(executor, parent_end[1].release());
  if (parent_end[2].get() >= 0) child.err_.emplace(executor, parent_end[2].release());
  return child;
}

asio::awaitable<std::expected<Captured, std::error_code>> capture(Command command, std::size_t limit) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto child = spawn(executor, command);
  if (!child) co_return std::unexpected(child.error());
  child->input().reset();

  Captured captured;
  auto& out = child->output();
  auto& err = child->errors();
  if (out && err) {
    co_await (drain(*out, captured.out, captured.out_truncated, limit) &&
              drain(*err, captured.err, captured.err_truncated, limit));
  } else if (out) {
    co_await drain(*out, captured.out, captured.out_truncated, limit);
  } else if (err) {
    co_await drain(*err, captured.err, captured.err_truncated, limit);
  }
  out.reset();
  err.reset();

  auto status = co_await child->wait();
  if (!status) co_return std::unexpected(status.error());
  captured.status = *status;
  co_return captured;
}

bool keep_memory_private() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0) return true;
  std::fprintf(stderr, "cannot make the process undumpable: %s\n", std::strerror(errno));
  return false;
}

}  // namespace zarnet_platform::process
