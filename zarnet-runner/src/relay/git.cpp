// The relay's git side: git routes, their guards, and the bundle handler that makes a
// remote's bundle from the runner's mirror of it.

#include <algorithm>

#include <fmt/format.h>

#include "relay/serve.hpp"
#include "zarnet_platform/log.hpp"
#include "zarnet_runner/relay/relay.hpp"

namespace zarnet_runner::relay {

namespace asio = boost::asio;

// Keeps a table of git routes keyed by token and serves bundle requests made through them.
// Relay::open_git files a route and returns a GitOpened guard, and the route lasts until that
// guard is closed or destroyed. A request target passes through match_git to become a token and a
// remote; bundle then looks the token up and asks the mirrors for the data. The table is read and
// changed under its mutex, and a lookup returns a copy, so a request under way keeps its route
// data even when the route is withdrawn meanwhile.
std::optional<Remotes> Shared::find_git(std::string_view token) const {
  const std::lock_guard lock(gits->mutex);
  const auto it = gits->map.find(std::string(token));
  if (it == gits->map.end()) return std::nullopt;
  return it->second;
}

std::size_t Shared::open_git_routes() const {
  const std::lock_guard lock(gits->mutex);
  return gits->map.size();
}

GitOpened::GitOpened(std::string token, std::string url, Shared shared)
    : token_(std::move(token)), url_(std::move(url)), shared_(std::move(shared)) {
  // A guard only files and withdraws: it holds nothing of a loop, which may end first.
  shared_.client.reset();
  shared_.upstream.reset();
  shared_.executor = {};
}

GitOpened::GitOpened(GitOpened&& other) noexcept
    : token_(std::move(other.token_)), url_(std::move(other.url_)), shared_(std::move(other.shared_)) {
  // Detaches the moved-from guard from the route table, so its destructor cannot withdraw the
  // route that now belongs to this one.
  other.shared_ = Shared{};
}

GitOpened& GitOpened::operator=(GitOpened&& other) noexcept {
  // Self-assignment must be skipped, because close() would withdraw the very route being kept.
  if (this != &other) {
    close();
    token_ = std::move(other.token_);
    url_ = std::move(other.url_);
    shared_ = std::move(other.shared_);
    other.shared_ = Shared{};
  }
  return *this;
}

GitOpened::~GitOpened() { close(); }

void GitOpened::close() {
  if (!shared_.gits) return;
  {
    const std::lock_guard lock(shared_.gits->mutex);
    shared_.gits->map.erase(token_);
  }
  // Dropped only after the lock's scope has ended, since the mutex lives in the state that shared_
  // lets go of here. A second close() then has no route left to withdraw.
  shared_ = Shared{};
}

std::expected<GitOpened, Error> Relay::open_git(std::string agent, std::vector<zarnet::api::v1::GitAccess> access,
                                                std::string_view relay_base) const {
  auto token = new_route_token();
  if (!token) return std::unexpected(token.error());
  {
    const std::lock_guard lock(shared_.gits->mutex);
    shared_.gits->map.insert_or_assign(*token, Remotes{.agent = std::move(agent), .access = std::move(access)});
  }
  while (relay_base.ends_with('/')) relay_base.remove_suffix(1);
  auto url = fmt::format("{}/git/{}", relay_base, *token);
  return GitOpened(std::move(*token), std::move(url), shared_);
}

namespace {

Answer text_answer(unsigned status, std::string_view text) {
  return Answer{.status = status, .content_type = std::string(text_plain), .body = std::string(text)};
}

}  // namespace

asio::awaitable<Answer> bundle(Shared shared, std::string token, std::string remote) {
  auto route = shared.find_git(token);
  if (!route) co_return text_answer(401, no_such_session);
  const auto access = std::ranges::find_if(route->access, [&](const auto& a) { return a.name() == remote; });
  if (access == route->access.end()) co_return text_answer(404, no_such_remote);

  // Only the agent is moved out of the route: access points into route->access, which must stay in
  // place until this call has finished.
  auto made = co_await shared.mirrors->bundle(std::move(route->agent), *access);
  if (!made) {
    const auto text = made.error().text();
    zarnet_platform::log::warn(serve::log_target, "no bundle of this remote", {{"remote", remote}, {"error", text}});
    co_return text_answer(502, shared.mirrors->shown(text));
  }
  co_return Answer{.status = 200, .content_type = std::string(bundle_type), .body = std::move(*made)};
}

namespace serve {

std::optional<BundleCall> match_git(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (!target.starts_with("/git/")) return std::nullopt;
  target.remove_prefix(5);
  const auto first = target.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  const auto rest = target.substr(first + 1);
  const auto second = rest.find('/');
  if (second == std::string_view::npos || rest.substr(second + 1) != "bundle") return std::nullopt;
  // Decoding comes after the split, so an encoded slash stays inside its part:
  // "/git/T/a%2Fb/bundle?x=1" gives token "T" and remote "a/b". Decoding first would move the
  // boundaries.
  auto token = percent_decode(target.substr(0, first));
  auto remote = percent_decode(rest.substr(0, second));
  if (!token || !remote || token->empty() || remote->empty()) return std::nullopt;
  return BundleCall{.token = std::move(*token), .remote = std::move(*remote)};
}

}  // namespace serve

}  // namespace zarnet_runner::relay
