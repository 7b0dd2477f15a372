#include "zarnet_platform/process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "zarnet_platform/async.hpp"
#include "zarnet_testing/run.hpp"

namespace zarnet_platform::process {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

Command shell(std::string script) {
  Command command("sh", {"-c", std::move(script)});
  command.in = Stdio::Null;
  command.out = Stdio::Pipe;
  command.err = Stdio::Pipe;
  return command;
}

std::filesystem::path fresh_folder(const std::string& name) {
  auto folder = std::filesystem::temp_directory_path() / ("zarnet-process-test-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

// Whether a process is still there and not a zombie.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(Process, CapturesStatusOutputAndErrors) {
  zarnet_testing::run([]() -> asio::awaitable<void> {
    auto done = co_await capture(shell("printf out; printf err >&2; exit 3"));
    EXPECT_TRUE(done.has_value());
    if (!done) co_return;
    EXPECT_EQ(done->status, (Status{3, 0}));
    EXPECT_FALSE(done->status.success());
    EXPECT_EQ(done->out, "out");
    EXPECT_EQ(done->err, "err");
    EXPECT_FALSE(done->out_truncated);
  });
}

TEST(Process, Environment) {
  ::setenv("ZARNET_PROCESS_TEST_PARENT", "from-parent", 1);
  struct Case {
    std::string name;
    bool clear;
    std::vector<std::pair<std::string, std::string>> env;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"inherited and added", false, {{"ADDED", "1"}}, "from-parent|1"},
      {"set over the parent's", false, {{"ZARNET_PROCESS_TEST_PARENT", "over"}}, "over|"},
      {"replaced", true, {{"ADDED", "2"}}, "|2"},
      {"last of a name wins", true, {{"ADDED", "a"}, {"ADDED", "b"}}, "|b"},
  };
  for (const auto& c : cases) {
    zarnet_testing::run([&]() -> asio::awaitable<void> {
      // An absolute shell: a replaced environment has no PATH.
      auto command = shell("printf '%s|%s' \"$ZARNET_PROCESS_TEST_PARENT\" \"$ADDED\"");
      command.program = "/bin/sh";
      command.clear_env = c.clear;
      command.env = c.env;
      auto done = co_await capture(std::move(command));
      EXPECT_TRUE(done.has_value()) << c.name;
      if (done) {
        EXPECT_EQ(done->out, c.expected) << c.name;
      }
    });
  }
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    Command command("/usr/bin/env");
    command.clear_env = true;
    command.env = {{"ONLY", "this"}};
    command.out = Stdio::Pipe;
    auto done = co_await capture(std::move(command));
    EXPECT_TRUE(done.has_value());
    if (done) {
      EXPECT_EQ(done->out, "ONLY=this\n");
    }
  });
}

TEST(Process, WorkingFolderAndRelativeProgram) {
  const auto here = fresh_folder("here");
  const auto there = fresh_folder("there");
  {
    std::ofstream script(here / "tool.sh");
    script << "#!/bin/sh\npwd\n";
  }
  std::filesystem::permissions(here / "tool.sh", std::filesystem::perms::owner_all);
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(here);
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    Command command("./tool.sh");
    command.directory = there;
    command.out = Stdio::Pipe;
    auto done = co_await capture(std::move(command));
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().message());
    if (done) {
      EXPECT_EQ(done->out, there.string() + "\n");
    }
  });
  std::filesystem::current_path(before);
  std::filesystem::remove_all(here);
  std::filesystem::remove_all(there);
}

TEST(Process, SpawnFailuresAreTheSystemsErrors) {
  asio::io_context io;
  Command missing("zarnet-no-such-program");
  auto a = spawn(io.get_executor(), missing);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), std::errc::no_such_file_or_directory);

  Command nowhere("true");
  nowhere.directory = "/nonexistent/zarnet";
  auto b = spawn(io.get_executor(), nowhere);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), std::errc::no_such_file_or_directory);
}

TEST(Process, ChildGetsOnlyItsStreamsAndDefaultSignals) {
  // A descriptor the parent forgot to mark close-on-exec.
  const int leaked = ::dup(2);
  ASSERT_GE(leaked, 3);
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    auto done = co_await capture(shell("ls /proc/self/fd | sort -n | tr '\\n' ' '; grep -E '^Sig(Ign|Blk)' /proc/self/status"));
    EXPECT_TRUE(done.has_value());
    if (!done) co_return;
    // ls's own descriptor for reading the folder is 3.
    EXPECT_EQ(done->out.substr(0, done->out.find('S')), "0 1 2 3 ");
    // The standard signals 1 to 31; glibc keeps its own two above them ignored.
    for (const std::string field : {"SigBlk:\t", "SigIgn:\t"}) {
      const auto at = done->out.find(field);
      EXPECT_NE(at, std::string::npos) << done->out;
      if (at == std::string::npos) continue;
      const auto mask = std::stoull(done->out.substr(at + field.size(), 16), nullptr, 16);
      EXPECT_EQ(mask & 0x7fffffffu, 0u) << field << done->out;
    }
  });
  ::close(leaked);
}

TEST(Process, SignalEndsAreReported) {
  zarnet_testing::run([]() -> asio::awaitable<void> {
    auto done = co_await capture(shell("kill -TERM $$"));
    EXPECT_TRUE(done.has_value());
    if (done) {
      EXPECT_EQ(done->status, (Status{-1, SIGTERM}));
    }
  });
}

TEST(Process, PipesBothWays) {
  zarnet_testing::run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    Command cat("cat");
    cat.in = Stdio::Pipe;
    cat.out = Stdio::Pipe;
    auto child = spawn(executor, cat);
    EXPECT_TRUE(child.has_value());
    if (!child) co_return;
    const std::string line = "a launch line\n";
    co_await asio::async_write(*child->input(), asio::buffer(line), asio::use_awaitable);
    child->input().reset();
    std::string echoed;
    boost::system::error_code ec;
    co_await asio::async_read(*child->output(), asio::dynamic_buffer(echoed),
                              asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(echoed, line);
    auto status = co_await child->wait();
    EXPECT_TRUE(status && status->success());
    // Waiting again gives the same status.
    auto again = co_await child->wait();
    EXPECT_TRUE(again && again->success());
  });
}

TEST(Process, CaptureKeepsOnlyTheBound) {
  zarnet_testing::run([]() -> asio::awaitable<void> {
    auto done = co_await capture(shell("head -c 200000 /dev/zero; printf e >&2"), 1000);
    EXPECT_TRUE(done.has_value());
    if (!done) co_return;
    EXPECT_TRUE(done->status.success());
    EXPECT_EQ(done->out.size(), 1000u);
    EXPECT_TRUE(done->out_truncated);
    EXPECT_EQ(done->err, "e");
    EXPECT_FALSE(done->err_truncated);
  });
}

TEST(Process, CancelledWaitLeavesTheChildRunning) {
  zarnet_testing::run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    Command sleeper("sleep", {"30"});
    auto child = spawn(executor, sleeper);
    EXPECT_TRUE(child.has_value());
    if (!child) co_return;
    auto waited = co_await async::timeout(50ms, child->wait());
    EXPECT_FALSE(waited.has_value());
    EXPECT_FALSE(child->try_wait().has_value());
    EXPECT_TRUE(alive(child->pid()));
    child->kill();
    auto status = co_await child->wait();
    EXPECT_TRUE(status.has_value());
    if (status) {
      EXPECT_EQ(*status, (Status{-1, SIGKILL}));
    }
  });
}

TEST(Process, ReleasingKillsTheChildAndItsGroup) {
  pid_t leader = -1;
  pid_t grandchild = -1;
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto command = shell("sleep 30 & echo $!; wait");
    command.own_group = true;
    auto child = spawn(executor, command);
    EXPECT_TRUE(child.has_value());
    if (!child) co_return;
    leader = child->pid();
    EXPECT_EQ(::getpgid(leader), leader);
    std::string line;
    co_await asio::async_read_until(*child->output(), asio::dynamic_buffer(line), '\n', asio::use_awaitable);
    grandchild = std::stoi(line);
    EXPECT_TRUE(alive(grandchild));
    // `child` is released here, unwaited.
  });
  ASSERT_GT(grandchild, 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((alive(leader) || alive(grandchild)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(alive(leader));
  EXPECT_FALSE(alive(grandchild));
}

TEST(Process, CancelledCaptureKillsTheChild) {
  const auto folder = fresh_folder("cancel");
  const auto pid_file = folder / "pid";
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    auto command = shell("echo $$ > '" + pid_file.string() + "'; exec sleep 30");
    auto done = co_await async::timeout(300ms, capture(std::move(command)));
    EXPECT_FALSE(done.has_value());
  });
  std::ifstream in(pid_file);
  pid_t pid = -1;
  in >> pid;
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (alive(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(pid));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace zarnet_platform::process
