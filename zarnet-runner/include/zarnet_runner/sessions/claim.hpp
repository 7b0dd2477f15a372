#pragma once
// The claim loop: the runner asks the server to release the sessions of its earlier
// run, then claims work until its stop signal, one task per session it is given, and
// at the stop gives the running sessions a while to wind down.
//
//   co_await take_sessions(runtime, stop, run_session);   // returns after the drain
//
// Every failure is logged and handled here. Calls to the server are bounded, a claim
// without work is followed by the next one no sooner than a second after it began,
// and a failed claim by a pause: the loop never spins.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zarnet/api/v1/api.pb.h"
#include "zarnet_client/error.hpp"
#include "zarnet_client/http.hpp"
#include "zarnet_platform/secret.hpp"
#include "zarnet_runner/error.hpp"
#include "zarnet_runner/runner.hpp"
#include "zarnet_runner/runtime.hpp"

namespace zarnet_runner {

// One session the server handed out; it belongs to the task that runs it.
struct Claimed {
  zarnet::api::v1::SessionAssignment assignment;
  zarnet_platform::Secret model_key;  // empty: the runner's own key for the provider
  std::vector<zarnet::api::v1::GitAccess> git;
};

// What a session task runs: the session's whole life in the runner.
using SessionRun =
    std::function<boost::asio::awaitable<std::expected<void, Error>>(Claimed, std::shared_ptr<const Runtime>, Stop)>;

// The loop's durations; tests shorten them.
struct LoopTimes {
  std::chrono::milliseconds claim_wait{25'000};  // how long the server may hold a claim
  std::chrono::milliseconds claim_limit{35'000};  // a claim's whole call, at most
  std::chrono::milliseconds reset_limit{30'000};
  std::chrono::milliseconds least_pass{1'000};   // from one claim without work to the next
  std::chrono::milliseconds failure_pause{5'000};
  std::chrono::milliseconds drain{30'000};       // for the sessions after the stop
  std::chrono::milliseconds cancelled{10'000};   // for cancelled sessions to clean up
};

// One claim: no work, one session, or the server client's error (a claim that takes
// longer than its limit fails as timed out).
boost::asio::awaitable<std::expected<std::optional<Claimed>, zarnet_client::error::Error>> claim(
    const zarnet_client::http::Http& client, const LoopTimes& times);

// Reset, the claim loop, the drain. `run_session` runs each claimed session.
boost::asio::awaitable<void> take_sessions(std::shared_ptr<const Runtime> runtime, Stop stop, SessionRun run_session,
                                           LoopTimes times = {});

}  // namespace zarnet_runner
