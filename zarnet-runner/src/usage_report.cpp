/*
 * Builds the relay's usage meter, a callback that sends one session's token counts to the server
 * and passes back its verdict. A failed call is logged and gives no verdict, just as an empty
 * over_budget does, so the meter's caller can't tell the two apart.
 */
#include "zarnet_runner/usage_report.hpp"

#include <memory>
#include <utility>

#include "zarnet_platform/log.hpp"

namespace zarnet_runner {
namespace {

namespace asio = boost::asio;
constexpr std::string_view usage_path = "/v1/runner/sessions/usage";

// Both parameters are taken by value so that the coroutine's frame owns them across the co_await,
// even if the meter that started it is gone.
asio::awaitable<relay::Verdict> report(std::shared_ptr<const zarnet_client::http::Http> shared, relay::Usage usage) {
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
  if (answer->over_budget().empty()) co_return std::nullopt;
  co_return answer->over_budget();
}

}  // namespace

relay::Meter usage_report(zarnet_client::http::Http runner_client) {
  auto shared = std::make_shared<const zarnet_client::http::Http>(std::move(runner_client));
  return [shared](relay::Usage usage) { return report(shared, std::move(usage)); };
}

}  // namespace zarnet_runner
