#include "zarnet_runner/git/pushes.hpp"

#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "zarnet/api/v1/api.pb.h"
#include "zarnet_client/error.hpp"
#include "zarnet_client/http.hpp"
#include "zarnet_platform/async.hpp"
#include "zarnet_platform/log.hpp"

namespace zarnet_runner {
namespace {

namespace asio = boost::asio;
namespace api = zarnet::api::v1;
namespace async = zarnet_platform::async;
namespace log = zarnet_platform::log;
using ClientError = zarnet_client::error::Error;

constexpr std::string_view log_target = "zarnet_runner";
constexpr std::string_view claim_path = "/v1/runner/pushes/claim";
constexpr std::string_view finish_path = "/v1/runner/pushes/finish";

using ClaimResult = std::expected<api::ClaimPushResponse, ClientError>;

// One claim, bounded: a call past its limit fails as timed out.
asio::awaitable<ClaimResult> claim(const zarnet_client::http::Http& client, const PushTimes& times) {
  api::ClaimPushRequest request;
  request.set_wait_ms(static_cast<std::uint32_t>(times.claim_wait.count()));
  auto call = client.call<api::ClaimPushResponse>(claim_path, request);
  auto answer = co_await async::timeout(times.claim_limit, std::move(call));
  if (!answer) co_return std::unexpected(ClientError(ClientError::Timeout{}));
  co_return std::move(*answer);
}

// The claim, or nothing when the stop signal came first.
asio::awaitable<std::optional<ClaimResult>> claim_or_stop(const zarnet_client::http::Http& client,
                                                          const PushTimes& times, Stop& stop) {
  auto is_set = [](bool set) { return set; };
  auto claiming = claim(client, times);
  auto stopping = stop.wait_for(is_set);
  auto raced = co_await async::race(std::move(claiming), std::move(stopping));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

// True when the stop signal ended the pause.
asio::awaitable<bool> pause(Stop& stop, std::chrono::milliseconds length) {
  auto is_set = [](bool set) { return set; };
  auto sleeping = async::sleep(length);
  auto stopping = stop.wait_for(is_set);
  auto raced = co_await async::race(std::move(sleeping), std::move(stopping));
  co_return raced.index() == 1;
}

// The push on its mirror, then its pull request: the link, possibly empty.
asio::awaitable<std::expected<std::string, git::Error>> carry_out(git::Mirrors& mirrors,
                                                                  api::ClaimPushResponse claimed) {
  auto pushed = co_await mirrors.push(claimed.push(), claimed.access(), std::move(*claimed.mutable_bundle()));
  if (!pushed) co_return std::unexpected(std::move(pushed.error()));
  co_return co_await mirrors.pull_request(claimed.push(), claimed.access(), claimed.agent_name());
}

asio::awaitable<void> report(const zarnet_client::http::Http& client, const api::FinishPushRequest& finish) {
  auto answer = co_await client.call<api::FinishPushResponse>(finish_path, finish);
  if (!answer) {
    log::warn(log_target, "cannot say how the push went", {{"push", finish.id()}, {"error", answer.error().message()}});
  }
}

}  // namespace

asio::awaitable<void> pushes(std::string server, zarnet_platform::Secret runner_token,
                             std::shared_ptr<git::Mirrors> mirrors, Stop stop, PushTimes times) {
  const auto executor = co_await asio::this_coro::executor;
  const auto client = zarnet_client::http::Http(executor, server).with_session(runner_token.expose());
  for (;;) {
    auto claimed = co_await claim_or_stop(client, times, stop);
    if (!claimed) co_return;
    if (!*claimed) {
      log::warn(log_target, "claiming pushes failed; trying again", {{"error", claimed->error().message()}});
      if (co_await pause(stop, times.failure_pause)) co_return;
      continue;
    }
    auto& answer = **claimed;
    // Nothing to do: the server's hold paces the loop.
    if (!answer.has_push() || !answer.has_access()) continue;

    const std::string id = answer.push().id();
    const std::string remote = answer.push().remote();
    auto outcome = co_await carry_out(*mirrors, std::move(answer));
    api::FinishPushRequest finish;
    finish.set_id(id);
    if (outcome) {
      log::info(log_target, "pushed", {{"push", id}, {"remote", remote}});
      finish.set_link(std::move(*outcome));
    } else {
      const auto text = outcome.error().text();
      log::warn(log_target, "the push failed", {{"push", id}, {"error", text}});
      // The agent is told how its push went.
      finish.set_error(mirrors->shown(text));
    }
    co_await report(client, finish);
  }
}

}  // namespace zarnet_runner
