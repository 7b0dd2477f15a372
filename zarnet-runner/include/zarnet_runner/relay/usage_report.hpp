#pragma once
// The runner's usage callback: each answer's usage reported to the chat server, whose
// answer carries the over-budget verdict.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zarnet_client/http.hpp"
#include "zarnet_runner/relay/relay.hpp"

namespace zarnet_runner {

// POSTs a ReportUsageRequest to /v1/runner/sessions/usage with the runner's client
// (its runner token as bearer) and answers the server's non-empty over_budget text.
// A report that fails is logged ("usage not reported") and answers nothing; it is
// never retried. Each call works on a copy of the client, so calls may overlap.
relay::Meter usage_report(zarnet_client::http::Http runner_client);

// The same reports, losing nothing when one fails: its counts are kept per session and
// added to that session's next report, and `send_kept` sends what a session still has
// kept once, when it ends. Shared by the relay's callback and the sessions.
class UsageReporter {
 public:
  explicit UsageReporter(zarnet_client::http::Http runner_client);

  // The relay's callback; it holds the reporter.
  relay::Meter meter() const;
  // One report of what is kept for the session, if anything; dropped when it fails.
  boost::asio::awaitable<void> send_kept(std::string session) const;
  // The counts kept for the session (for tests).
  std::optional<relay::Usage> kept(const std::string& session) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zarnet_runner
