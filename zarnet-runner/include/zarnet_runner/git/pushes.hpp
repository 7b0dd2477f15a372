#pragma once
// The push loop: claims approved pushes from the server one at a time, applies each
// agent's bundle to that agent's mirror, pushes the branch to the git host, opens its
// pull request where the host has a known API, and tells the server how it went.
//
//   asio::co_spawn(asio::make_strand(io), pushes(server, token, mirrors, stop), asio::detached);
//   stop_writer.set(true);   // ends the loop at its next claim or pause
//
// A push that has begun runs to its end and is reported; the stop signal is looked at
// only while claiming and while pausing after a failed claim. A claim is bounded (the
// server's hold plus a margin), so a connection that never answers cannot stall the
// loop; the time-out counts as a failed claim. Every failure is logged here.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zarnet_platform/secret.hpp"
#include "zarnet_runner/git/git.hpp"
#include "zarnet_runner/runner.hpp"

namespace zarnet_runner {

// The loop's durations; tests shorten them.
struct PushTimes {
  std::chrono::milliseconds claim_wait{25'000};   // how long the server may hold a claim
  std::chrono::milliseconds claim_limit{35'000};  // a claim's whole call, at most
  std::chrono::milliseconds failure_pause{5'000};
};

// Runs until the stop signal (or its writer's end). Calls the server at `server` with
// the runner token as bearer; `mirrors` is the store the relay's bundles share.
boost::asio::awaitable<void> pushes(std::string server, zarnet_platform::Secret runner_token,
                                    std::shared_ptr<git::Mirrors> mirrors, Stop stop, PushTimes times = {});

}  // namespace zarnet_runner
