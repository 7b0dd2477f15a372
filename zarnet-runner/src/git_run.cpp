// One git command as a child process. Boost.Process v2 (header-only) lives in this
// file alone: the child gets a process group of its own, so that at the time limit
// git and every helper it started (git-remote-https, pack-objects) go at once.

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/start_dir.hpp>
#include <boost/process/v2/stdio.hpp>

#include "zarnet_platform/async.hpp"
#include "zarnet_platform/utf8.hpp"
#include "zarnet_runner/git.hpp"

extern char** environ;

// g++ 12 mistakes the frames of some Asio coroutines for mismatched new/delete, and
// the launcher's copy of its three standard descriptors for an overflow.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"

namespace zarnet_runner::git {
namespace {

namespace bp = boost::process::v2;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// In the child, before exec: a process group of its own, and the default handling
// of every signal that the runner may ignore or block.
struct OwnGroup {
  bp::error_code on_exec_setup(bp::posix::default_launcher&, const bp::filesystem::path&, const char* const*) {
    if (::setpgid(0, 0) != 0) return bp::error_code(errno, bp::system_category());
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    return {};
  }
};

// The child's whole environment, "NAME=VALUE" strings that outlive the start.
struct Environment {
  std::vector<const char*> pointers;

  explicit Environment(const std::vector<std::string>& pairs) {
    for (const auto& pair : pairs) pointers.push_back(pair.c_str());
    pointers.push_back(nullptr);
  }
  bp::error_code on_setup(bp::posix::default_launcher& launcher, const bp::filesystem::path&, const char* const*) {
    launcher.env = pointers.data();
    return {};
  }
};

// "git" on the search path of git's own environment.
std::optional<std::filesystem::path> find_git(const std::vector<std::string>& environment) {
  std::string_view path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : environment) {
    if (entry.starts_with("PATH=")) path = std::string_view(entry).substr(5);
  }
  for (;;) {
    const auto colon = path.find(':');
    const auto folder = path.substr(0, colon);
    const auto candidate = std::filesystem::path(folder.empty() ? "." : folder) / "git";
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Reads the pipe to its end, keeping the first bytes.
asio::awaitable<void> drain(asio::readable_pipe& pipe, std::string& kept) {
  std::array<char, 8192> buffer;
  for (;;) {
    auto [error, n] = co_await pipe.async_read_some(asio::buffer(buffer), use_tuple);
    if (n > 0 && kept.size() < kept_error_bytes) kept.append(buffer.data(), std::min(n, kept_error_bytes - kept.size()));
    if (error) co_return;
  }
}

// The exit code (or the signal's number); nothing when the wait failed.
asio::awaitable<std::optional<int>> end_of(bp::process& child) {
  auto [error, code] = co_await child.async_wait(use_tuple);
  if (error) co_return std::nullopt;
  co_return code;
}

// Both ends: the child's exit and the end of its standard error.
asio::awaitable<std::optional<int>> finish(bp::process& child, asio::readable_pipe& errors, std::string& kept) {
  auto ended = co_await (drain(errors, kept) && end_of(child));
  co_return ended;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

Error io_error(const std::error_code& error) { return Error{error::Kind::Io, error.message()}; }

}  // namespace

// Git's error text as a failure carries it: lossy UTF-8, the token hidden, trimmed,
// at most 1,000 characters.
std::string git_message(std::string_view captured, std::string_view token) {
  auto text = zarnet_platform::utf8::lossy(captured);
  replace_all(text, token, "***");
  text = trimmed(text);
  return std::string(zarnet_platform::utf8::first_chars(text, error_characters));
}

asio::awaitable<std::expected<void, Error>> git(std::filesystem::path folder, const GitAccess& access,
                                                std::vector<std::string> args, Run run) {
  const auto executor = co_await asio::this_coro::executor;
  const auto environment = git_environment(access, environ);
  const auto program = find_git(environment);
  if (!program) co_return std::unexpected(io_error(std::make_error_code(std::errc::no_such_file_or_directory)));

  std::vector<std::string> argv{"-c", "credential.helper=", "-c", "core.hooksPath=", "-c",
                                "protocol.file.allow=always", "-c", "http.followRedirects=false"};
  for (auto& setting : run.settings) {
    argv.push_back("-c");
    argv.push_back(std::move(setting));
  }
  std::move(args.begin(), args.end(), std::back_inserter(argv));

  asio::readable_pipe errors(executor);
  asio::writable_pipe errors_end(executor);
  boost::system::error_code piped;
  asio::connect_pipe(errors, errors_end, piped);
  if (piped) co_return std::unexpected(Error{error::Kind::Io, piped.message()});

  bp::error_code started;
  auto child = bp::default_process_launcher()(
      executor, started, bp::filesystem::path(program->string()), argv,
      bp::process_stdio{nullptr, nullptr, errors_end}, Environment(environment),
      bp::process_start_dir(bp::filesystem::path(folder.string())), OwnGroup{});
  errors_end.close(piped);
  if (started) co_return std::unexpected(Error{error::Kind::Io, started.message()});
  const auto group = child.id();

  std::string kept;
  auto ended = co_await zarnet_platform::async::timeout(run.limit, finish(child, errors, kept));
  if (!ended) {
    // The group's leader is not reaped yet, so its number still names this group.
    ::kill(-group, SIGKILL);
    bp::error_code ignored;
    child.wait(ignored);
    co_return std::unexpected(Error{error::Kind::Git, "it took too long"});
  }
  if (*ended == 0) co_return std::expected<void, Error>{};
  co_return std::unexpected(Error{error::Kind::Git, git_message(kept, access.token())});
}

}  // namespace zarnet_runner::git
