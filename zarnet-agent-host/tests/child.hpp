#pragma once
// A child process for the tests: the real host program or protoc, with pipes on its
// standard input and error, an environment of the test's choosing and a time limit
// on every wait, so that a hang fails one case.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zarnet_agent_host::testing {

class Child {
public:
  struct Options {
    std::vector<std::string> args;               // after the program
    std::map<std::string, std::string> env;      // added to (or replacing in) ours
    std::vector<std::string> unset;              // removed from ours
    bool capture_stdout = false;
    bool closed_stdout = false;  // its standard output is a pipe nobody reads: writes fail
  };

  Child(std::string program, Options options) {
    // A child that is gone must fail a write, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2];
    int err[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipes";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& name : options.unset) env.erase(name);
    for (const auto& [name, value] : options.env) env[name] = value;
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{program};
    for (const auto& a : options.args) argv_text.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The child starts with SIGPIPE's default action, as a shell would start it,
    // whatever this process ignores.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(err[1]);
    ::close(out[1]);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
      pid_ = -1;
    }
    stdin_ = in[1];
    err_reader_ = std::thread([this, fd = err[0]] { drain(fd, err_); });
    if (options.closed_stdout) {
      ::close(out[0]);
      return;
    }
    out_reader_ = std::thread([this, fd = out[0], keep = options.capture_stdout] {
      std::string sink;
      drain(fd, keep ? out_ : sink);
    });
  }

  ~Child() {
    close_stdin();
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (err_reader_.joinable()) err_reader_.join();
    if (out_reader_.joinable()) out_reader_.join();
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;  // the child is gone
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The exit status, or nothing when the child is still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (err_reader_.joinable()) err_reader_.join();
        if (out_reader_.joinable()) out_reader_.join();
        return status_;
      }
      if (done < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }
  std::string out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }

private:
  void drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      into.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::string err_;
  std::string out_;
  std::thread err_reader_;
  std::thread out_reader_;
};

// Runs protoc on the text with these arguments; its standard output.
inline std::string protoc(std::vector<std::string> args, const std::string& input) {
  args.insert(args.begin(), std::string("--proto_path=") + ZARNET_PROTO_DIR);
  args.push_back("zarnet/api/v1/api.proto");
  Child child(ZARNET_PROTOC, {.args = std::move(args), .capture_stdout = true});
  child.write(input);
  child.close_stdin();
  const auto status = child.wait();
  EXPECT_EQ(status, 0) << child.err();
  return child.out();
}

// The launch in protobuf text format, encoded by protoc.
inline std::string encode_launch(const std::string& text) {
  return protoc({"--encode=zarnet.api.v1.SessionLaunch"}, text);
}
inline std::string decode_launch_text(const std::string& bytes) {
  return protoc({"--decode=zarnet.api.v1.SessionLaunch"}, bytes);
}

}  // namespace zarnet_agent_host::testing
