// One git command as a child process of its own group, so that at the time limit git
// and every helper it started (git-remote-https, pack-objects) go at once.

#include <optional>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "zarnet_platform/async.hpp"
#include "zarnet_platform/git.hpp"
#include "zarnet_platform/process.hpp"
#include "zarnet_platform/utf8.hpp"
#include "zarnet_runner/git/git.hpp"

extern char** environ;

namespace zarnet_runner::git {
namespace {

namespace process = zarnet_platform::process;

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

}  // namespace

std::string cleaned(std::string_view captured, std::string_view token, std::size_t characters) {
  auto text = zarnet_platform::utf8::lossy(captured);
  replace_all(text, token, "***");
  text = trimmed(text);
  return std::string(zarnet_platform::utf8::first_chars(text, characters));
}

std::string git_message(std::string_view captured, std::string_view token) {
  return cleaned(captured, token, error_characters);
}

asio::awaitable<std::expected<void, Error>> git(std::filesystem::path folder, const GitAccess& access,
                                                std::vector<std::string> args, Run run) {
  std::vector<std::string> argv{"-c", "protocol.file.allow=always", "-c", "http.followRedirects=false"};
  for (auto& setting : run.settings) {
    argv.push_back("-c");
    argv.push_back(std::move(setting));
  }
  std::move(args.begin(), args.end(), std::back_inserter(argv));

  // Made for this run alone, and gone with it.
  auto home = zarnet_platform::git::PrivateFolder::make("zarnet-runner-git-");
  if (!home) co_return std::unexpected(Error{error::Kind::Io, home.error().message()});
  process::Command command("git", zarnet_platform::git::shielded(std::move(argv)));
  command.clear_env = true;
  for (const auto& pair : git_environment(access, environ, home->path())) {
    const auto equals = pair.find('=');
    command.env.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
  }
  command.directory = std::move(folder);
  command.in = process::Stdio::Null;
  command.out = process::Stdio::Null;
  command.err = process::Stdio::Pipe;
  command.own_group = true;

  // A run given up at the limit is cancelled, which kills git's whole group.
  auto running = process::capture(std::move(command), kept_error_bytes);
  auto ended = co_await zarnet_platform::async::timeout(run.limit, std::move(running));
  if (!ended) co_return std::unexpected(Error{error::Kind::Git, "it took too long"});
  if (!*ended) co_return std::unexpected(Error{error::Kind::Io, ended->error().message()});
  if ((*ended)->status.success()) co_return std::expected<void, Error>{};
  co_return std::unexpected(Error{error::Kind::Git, git_message((*ended)->err, access.token())});
}

}  // namespace zarnet_runner::git
