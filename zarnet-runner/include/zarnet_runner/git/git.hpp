#pragma once
// The runner's own git: one function that runs every git command of the runner, the
// rule that decides whether a remote may be reached, and the store of bare mirrors,
// one per agent and remote, from which sandboxes get their bundles and approved
// pushes are sent. No credential ever reaches a sandbox, a command line or a file:
// git gets a remote's token only in its own environment.
//
//   auto mirrors = git::Mirrors::create(executor, data_folder, {.trusted = hosts});
//   auto bytes = co_await (*mirrors)->bundle(agent, access);  // refresh, then bundle
//
// Every caller keeps one order: `folder`, then `lock` and wait for it, then `fresh`,
// then the work on the mirror, then let go of the lock; so one task at a time uses
// a mirror, while different mirrors are worked on in parallel.

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zarnet/api/v1/api.pb.h"
#include "zarnet_platform/async.hpp"
#include "zarnet_platform/error.hpp"
#include "zarnet_platform/error_table.hpp"
#include "zarnet_platform/http.hpp"
#include "zarnet_runner/egress/proxy.hpp"

namespace zarnet_runner::git {

namespace asio = boost::asio;
using GitAccess = zarnet::api::v1::GitAccess;
using AgentPush = zarnet::api::v1::AgentPush;

namespace error {

enum class Kind {
  Unreachable,  // the reach rule refused the remote
  Git,          // git failed, or took too long
  PullRequest,  // the pull-request call failed
  Io,           // the operating system failed; its own text
  Refused,      // a push that names what cannot be a ref; the reason alone
};

// "{}" stands for the detail.
inline constexpr std::array<zarnet_platform::error::Row<Kind>, 5> kinds{{
    {Kind::Unreachable, "Unreachable", "this remote is not reachable from the runner: {}"},
    {Kind::Git, "Git", "git failed: {}"},
    {Kind::PullRequest, "PullRequest", "the pull request failed: {}"},
    {Kind::Io, "Io", "{}"},
    {Kind::Refused, "Refused", "{}"},
}};

static_assert(zarnet_platform::error::in_declaration_order(kinds, Kind::Refused),
              "the kinds table must list every kind in declaration order");

// The detail is the failing system or library call's own text.
using Error = zarnet_platform::error::Detailed<Kind, kinds, zarnet_platform::error::Detail::Within>;

}  // namespace error

using Error = error::Error;

// The time limit of one git command.
inline constexpr std::chrono::seconds git_time_limit{600};
// The most of git's standard error that is kept; the rest is read and dropped.
inline constexpr std::size_t kept_error_bytes = 64 * 1024;
// The most of git's error text that an error carries, in characters.
inline constexpr std::size_t error_characters = 1000;
// A name's lookup for the reach rule.
inline constexpr std::chrono::seconds resolve_time_limit{10};
inline constexpr std::string_view user_agent = "zarnet-runner/0.0.0";
// A pull-request call, from sending until the answer's body is read.
inline constexpr std::chrono::seconds pull_request_time_limit{30};
// The most of a pull-request answer that is read; a longer answer fails the call.
inline constexpr std::size_t pull_request_answer_bytes = 1 << 20;
// The most of a pull request's failure text, in characters, after the host's words.
inline constexpr std::size_t pull_request_error_characters = 500;

// How one git command runs besides its arguments.
struct Run {
  std::chrono::steady_clock::duration limit = git_time_limit;
  // Settings given as "-c NAME=VALUE" before the command, after the fixed ones.
  std::vector<std::string> settings;
};

// Runs git in `folder` with the access's credentials. Git reads no configuration of
// the machine or the user, no netrc and no replace refs, runs no hook or credential
// helper, prompts for nothing and follows no redirect; its environment is the
// runner's without the runner's own settings, model keys and git variables (other
// than where to find CA certificates), with HOME at an empty folder of the run's own.
// At the limit git and everything it started are killed. A failure carries git's
// standard error, the token shown as "***", trimmed and cut to 1,000 characters.
asio::awaitable<std::expected<void, Error>> git(std::filesystem::path folder, const GitAccess& access,
                                                std::vector<std::string> args, Run run = {});

// Git's standard error as a failure carries it: invalid UTF-8 replaced, the token
// shown as "***", trimmed, cut to 1,000 characters.
std::string git_message(std::string_view captured, std::string_view token);
// Outside words as a failure carries them: invalid UTF-8 replaced, every occurrence
// of the token shown as "***", trimmed, cut to `characters`.
std::string cleaned(std::string_view text, std::string_view token, std::size_t characters);
// The user of HTTP basic authentication: `username`, else the host kind's.
std::string git_user(const GitAccess& access);
// "Authorization: Basic ..." for the access; empty when it has no token.
std::string auth_header(const GitAccess& access);
// The environment git runs with, "NAME=VALUE" each, from the runner's own; HOME and
// XDG_CONFIG_HOME at `home`.
std::vector<std::string> git_environment(const GitAccess& access, char** inherited,
                                         const std::filesystem::path& home);

// Which remotes may be reached.
struct Reach {
  std::vector<std::string> trusted;  // host names, trimmed and lower case
  bool local = false;                // any remote, unchecked (local paths, http)
};

// A passed check: the addresses git may dial, as curl's resolve entries
// "HOST:PORT:ADDR,..." (none when nothing was resolved).
struct Reached {
  std::vector<std::string> pins;
};

// Whether the remote's address may be reached: https on the web's ports at public
// addresses, or a trusted host; any remote with `local`. An address with a user name
// or password is always refused, and no refusal text repeats it.
asio::awaitable<std::expected<Reached, Error>> check_reach(std::string_view url, const Reach& reach,
                                                           const proxy::Resolve& resolve);

// Whether the remote's address is one that every reader takes the same way: no
// blank, backslash or control byte, and a URL exactly as the URL reader writes it
// back. The refusal names the remote, never its address (which may hold a token).
std::expected<void, Error> plain_address(const GitAccess& access);

// A refreshed mirror: its folder, and the "-c" settings that keep later git runs
// against the remote on the addresses that the reach rule checked.
struct Fresh {
  std::filesystem::path folder;
  std::vector<std::string> settings;
};

// The mirror store: one per runner, shared by the relay and the push loop.
class Mirrors {
public:
  struct Options {
    proxy::Resolve resolve = proxy::system_resolver();
    std::chrono::steady_clock::duration git_limit = git_time_limit;
  };

  // Nothing is made on disk, and the folders of clones that a killed runner left
  // are removed; fails only when the HTTP client cannot be built.
  static std::expected<std::shared_ptr<Mirrors>, zarnet_platform::Error> create(asio::any_io_executor executor,
                                                                                  std::filesystem::path data,
                                                                                  Reach reach, Options options);
  static std::expected<std::shared_ptr<Mirrors>, zarnet_platform::Error> create(asio::any_io_executor executor,
                                                                                  std::filesystem::path data,
                                                                                  Reach reach);

  const std::filesystem::path& root() const { return root_; }
  const Reach& reach() const { return reach_; }
  const Options& options() const { return options_; }
  const zarnet_platform::http::Client& client() const { return client_; }

  // root / the first 16 bytes of SHA-256(agent, 0x00, url) in hex, ".git".
  std::filesystem::path folder(std::string_view agent, const GitAccess& access) const;
  // The mirror's lock, filed on first use and kept for the process's life.
  std::shared_ptr<zarnet_platform::async::Mutex> lock(const std::filesystem::path& folder);
  // A text of the git side as a sandbox may see it: every path of this machine shown
  // as "<path>" and every mirror's name as "<mirror>".
  std::string shown(std::string_view text) const;
  // Checks the remote's address and the reach rule, then clones the mirror or updates it, after removing the
  // lock files that a killed git left (older than git's time limit); the caller holds
  // the mirror's lock.
  asio::awaitable<std::expected<Fresh, Error>> fresh(std::string agent, GitAccess access);
  // Takes the lock, refreshes, and makes a bundle of HEAD, every branch and tag.
  asio::awaitable<std::expected<std::string, Error>> bundle(std::string agent, GitAccess access);
  // Takes the lock, refreshes, takes the push's branch from its bundle and pushes it
  // to the remote, not forced. No file or ref of the push stays behind.
  asio::awaitable<std::expected<void, Error>> push(AgentPush push, GitAccess access, std::string bundle);
  // Opens the push's pull request; its address, empty when none was made or the
  // answer names none. Runs without the mirror's lock.
  asio::awaitable<std::expected<std::string, Error>> pull_request(AgentPush push, GitAccess access,
                                                                  std::string agent_name);

  Mirrors(std::filesystem::path root, Reach reach, Options options, zarnet_platform::http::Client client);

private:
  asio::awaitable<std::expected<void, Error>> clone(const std::filesystem::path& folder, const GitAccess& access,
                                                    const std::vector<std::string>& settings);

  std::filesystem::path root_;
  Reach reach_;
  Options options_;
  zarnet_platform::http::Client client_;
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<zarnet_platform::async::Mutex>> locks_;
};

// The public services' fixed addresses.
inline constexpr std::string_view github_web_host = "github.com";
inline constexpr std::string_view github_api = "https://api.github.com";
inline constexpr std::string_view bitbucket_api = "https://api.bitbucket.org";

// A pull request ready to be posted.
struct PullRequestCall {
  std::string url;
  nlohmann::json body;  // an object; its members sorted by name
};

// The pull request of a push on its remote's host: nothing for a host kind without
// a known API (whatever its URL), or the `PullRequest` error of a URL that names no
// repository.
std::expected<std::optional<PullRequestCall>, Error> pull_request_call(const AgentPush& push,
                                                                       const GitAccess& access,
                                                                       std::string_view agent_name);

// Letters, digits, ".", "_" and "-"; not beginning with "." or "-"; no "..".
bool plain_name(std::string_view name);
// A branch name by git's ref rules, without "*" or ":" and not beginning with "-".
bool branch_name(std::string_view name);

// "-c" settings from a passed check: one `http.curloptResolve` per pin.
std::vector<std::string> pin_settings(const Reached& reached);

}  // namespace zarnet_runner::git
