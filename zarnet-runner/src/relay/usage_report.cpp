/*
 * Sends the token counts of a session to the service and turns the answer into a verdict for the
 * caller. One meter forgets a report that fails. The other, from UsageReporter, holds failed
 * counts per session in a mutex-guarded map shared by its coroutines, and adds them to that
 * session's next report.
 */
#include "zarnet_runner/relay/usage_report.hpp"

#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "zarnet_platform/log.hpp"

namespace zarnet_runner {
namespace {

namespace asio = boost::asio;
constexpr std::string_view usage_path = "/v1/runner/sessions/usage";

// The verdict of one report, or nothing when it failed (logged).
asio::awaitable<std::optional<relay::Verdict>> send(std::shared_ptr<const zarnet_client::http::Http> shared,
                                                    relay::Usage usage) {
  const auto client = *shared;
  zarnet::api::v1::ReportUsageRequest request;
  request.set_session(usage.session);
  request.set_input_tokens(usage.input);
  request.set_output_tokens(usage.output);
  request.set_cached_tokens(usage.cached);
  const auto answer = co_await client.call<zarnet::api::v1::ReportUsageResponse>(usage_path, request);
  if (!answer) {
    zarnet_platform::log::warn("zarnet_runner", "usage not reported",
                               {{"session", usage.session}, {"error", answer.error().message()}});
    co_return std::nullopt;
  }
  // An empty over_budget still yields an engaged outer optional, so callers can tell an answer
  // without a verdict from a failed report.
  if (answer->over_budget().empty()) co_return relay::Verdict();
  co_return relay::Verdict(answer->over_budget());
}

// A failed report gives the same empty verdict as an answer with no budget exceeded; its counts
// are not kept.
asio::awaitable<relay::Verdict> report(std::shared_ptr<const zarnet_client::http::Http> shared, relay::Usage usage) {
  auto sent = co_await send(std::move(shared), std::move(usage));
  co_return sent ? *sent : relay::Verdict();
}

}  // namespace

struct UsageReporter::State {
  explicit State(zarnet_client::http::Http client) : client(std::move(client)) {}
  const zarnet_client::http::Http client;
  // Guards `kept` only, and is released before any network wait.
  mutable std::mutex mutex;
  std::unordered_map<std::string, relay::Usage> kept;

  // Removes the entry as it returns it, so two concurrent reports of one session cannot both send
  // the same counts.
  std::optional<relay::Usage> take(const std::string& session) {
    const std::lock_guard lock(mutex);
    auto it = kept.find(session);
    if (it == kept.end()) return std::nullopt;
    auto usage = std::move(it->second);
    kept.erase(it);
    return usage;
  }

  // Adds instead of overwriting, because another report of the session may have failed and been
  // kept in the meantime.
  void keep(const relay::Usage& usage) {
    const std::lock_guard lock(mutex);
    auto& k = kept[usage.session];
    k.session = usage.session;
    k.input += usage.input;
    k.output += usage.output;
    k.cached += usage.cached;
  }
};

namespace {

asio::awaitable<relay::Verdict> report_keeping(std::shared_ptr<UsageReporter::State> state, relay::Usage usage) {
  // With 100 input tokens kept and 40 new ones, 140 are sent; if that fails, `keep` stores the
  // 140.
  if (auto earlier = state->take(usage.session)) {
    usage.input += earlier->input;
    usage.output += earlier->output;
    usage.cached += earlier->cached;
  }
  // Points at the client but shares ownership of the whole state, so both outlive the wait.
  auto shared = std::shared_ptr<const zarnet_client::http::Http>(state, &state->client);
  auto sent = co_await send(shared, usage);
  if (!sent) {
    state->keep(usage);
    co_return std::nullopt;
  }
  co_return *sent;
}

}  // namespace

UsageReporter::UsageReporter(zarnet_client::http::Http runner_client)
    : state_(std::make_shared<State>(std::move(runner_client))) {}

// The meter holds its own share of the state and so may outlive the reporter.
relay::Meter UsageReporter::meter() const {
  return [state = state_](relay::Usage usage) { return report_keeping(state, std::move(usage)); };
}

namespace {

asio::awaitable<void> send_kept_in(std::shared_ptr<UsageReporter::State> state, std::string session) {
  auto usage = state->take(session);
  if (!usage) co_return;
  auto shared = std::shared_ptr<const zarnet_client::http::Http>(state, &state->client);
  co_await send(shared, *usage);
}

}  // namespace

// No coroutine itself: the awaitable gets its own share of the state before it starts,
// so it never reads this object, which may be gone by then.
asio::awaitable<void> UsageReporter::send_kept(std::string session) const {
  return send_kept_in(state_, std::move(session));
}

// Returns a copy; counts that a running report has taken do not show here.
std::optional<relay::Usage> UsageReporter::kept(const std::string& session) const {
  const std::lock_guard lock(state_->mutex);
  auto it = state_->kept.find(session);
  if (it == state_->kept.end()) return std::nullopt;
  return it->second;
}

relay::Meter usage_report(zarnet_client::http::Http runner_client) {
  auto shared = std::make_shared<const zarnet_client::http::Http>(std::move(runner_client));
  return [shared](relay::Usage usage) { return report(shared, std::move(usage)); };
}

}  // namespace zarnet_runner
