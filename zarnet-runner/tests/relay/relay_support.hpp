#pragma once
// What the relay's tests share: a relay running on its own io_context threads, and
// real curl as the sandbox that calls it.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zarnet_runner/relay/relay.hpp"

extern char** environ;

namespace zarnet_runner::relay::testing {

namespace asio = boost::asio;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A folder of its own for one test's files, removed afterwards.
class TempDir {
public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zarnet-relay-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

struct CurlResult {
  int exit = -1;
  unsigned status = 0;
  std::string content_type;
  std::string body;
  std::string headers;  // the answer's head as received
};

// Runs a program found on the search path; its exit status (-1 when it did not
// run or did not exit). Standard output goes to `output` when one is named.
inline int run(const std::string& program, const std::vector<std::string>& args,
               const std::optional<std::filesystem::path>& output = std::nullopt) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = 0;
  int exit = -1;
  if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, raw.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return exit;
}

// Runs curl with the arguments; the answer's status, content type, head and body.
inline CurlResult curl(const std::vector<std::string>& args) {
  TempDir dir;
  const auto body_file = dir.path() / "body";
  const auto meta_file = dir.path() / "meta";
  const auto head_file = dir.path() / "head";
  std::vector<std::string> all{"-sS", "--noproxy", "*", "--max-time", "20",
                               "-o", body_file.string(), "-D", head_file.string(),
                               "-w", "%{http_code}\n%{content_type}"};
  all.insert(all.end(), args.begin(), args.end());
  CurlResult result;
  result.exit = run("curl", all, meta_file);
  std::istringstream meta(read_file(meta_file));
  meta >> result.status;
  meta.ignore();
  std::getline(meta, result.content_type);
  result.body = read_file(body_file);
  result.headers = read_file(head_file);
  return result;
}

// A relay on 127.0.0.1 port 0 on `threads` event loops of its own, with mirrors in a
// data folder of its own (served, with the test's other tasks, by as many threads).
class RunningRelay {
public:
  explicit RunningRelay(int threads = 1, git::Reach reach = {}, git::Mirrors::Options options = {})
      : work_(io_.get_executor()) {
    auto mirrors = git::Mirrors::create(io_.get_executor(), data_.path(), std::move(reach), std::move(options));
    if (!mirrors) {
      std::fprintf(stderr, "no mirror store: %s\n", mirrors.error().text().c_str());
      std::abort();
    }
    mirrors_ = *mirrors;
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    // Wrapped, since a future needs a result that can be made empty.
    auto started = asio::co_spawn(
        io_,
        [mirrors = mirrors_, threads]() -> asio::awaitable<std::optional<std::expected<Relay, Error>>> {
          const asio::ip::tcp::endpoint any_port{asio::ip::make_address("127.0.0.1"), 0};
          co_return co_await Relay::start(any_port, mirrors, static_cast<unsigned>(threads));
        },
        asio::use_future);
    auto relay = *started.get();
    if (!relay) {
      // Nothing of a test can run without it.
      std::fprintf(stderr, "the relay did not start: %s\n", relay.error().text().c_str());
      std::abort();
    }
    relay_.emplace(std::move(*relay));
  }

  ~RunningRelay() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  Relay& relay() { return *relay_; }
  asio::io_context& io() { return io_; }
  const std::shared_ptr<git::Mirrors>& mirrors() const { return mirrors_; }
  const std::filesystem::path& data() const { return data_.path(); }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", relay_->address().port()); }

private:
  TempDir data_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<git::Mirrors> mirrors_;
  std::vector<std::thread> threads_;
  std::optional<Relay> relay_;
};

}  // namespace zarnet_runner::relay::testing
