/*
 * Asks the server whether a session's egress is locked. server_watch returns a callable that sends
 * each WatchQuery and gives the flag, or nothing when the call fails, so a failure is never
 * mistaken for "not locked".
 */
#include "zarnet_runner/egress/check.hpp"

#include <memory>
#include <utility>

namespace zarnet_runner::proxy {
namespace {

constexpr std::string_view watch_path = "/v1/runner/sessions/watch";

// Takes the pointer by value, so the coroutine keeps the client alive by itself.
asio::awaitable<std::optional<bool>> ask(std::shared_ptr<const zarnet_client::http::Http> shared, WatchQuery query) {
  const auto client = *shared;
  zarnet::api::v1::WatchSessionRequest request;
  request.set_session(std::move(query.session));
  request.set_wait_ms(query.wait_ms);
  request.set_egress_locked(query.egress_locked);
  const auto answer = co_await client.call<zarnet::api::v1::WatchSessionResponse>(watch_path, request);
  if (!answer) co_return std::nullopt;
  co_return answer->egress_locked();
}

}  // namespace

Watch server_watch(zarnet_client::http::Http runner_client) {
  auto shared = std::make_shared<const zarnet_client::http::Http>(std::move(runner_client));
  return [shared](WatchQuery query) { return ask(shared, std::move(query)); };
}

}  // namespace zarnet_runner::proxy
