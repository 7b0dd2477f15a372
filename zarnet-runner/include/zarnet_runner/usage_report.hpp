#pragma once
// The runner's usage callback: each answer's usage reported to the chat server, whose
// answer carries the over-budget verdict.

#include "zarnet_client/http.hpp"
#include "zarnet_runner/relay.hpp"

namespace zarnet_runner {

// POSTs a ReportUsageRequest to /v1/runner/sessions/usage with the runner's client
// (its runner token as bearer) and answers the server's non-empty over_budget text.
// A report that fails is logged ("usage not reported") and answers nothing; it is
// never retried. Each call works on a copy of the client, so calls may overlap.
relay::Meter usage_report(zarnet_client::http::Http runner_client);

}  // namespace zarnet_runner
