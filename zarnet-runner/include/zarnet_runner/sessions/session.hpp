#pragma once
// One claimed session's whole life in the runner: a fresh signing key, the start at
// the server, the watch that follows the server's and the runner's signals, the
// sandboxed run, and the stop report.
//
//   co_await take_sessions(runtime, stop, [](Claimed c, auto rt, Stop s) {
//     return run_session(std::move(c), std::move(rt), std::move(s));
//   });

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zarnet_client/http.hpp"
#include "zarnet_runner/sessions/claim.hpp"
#include "zarnet_runner/runner.hpp"
#include "zarnet_runner/runtime.hpp"
#include "zarnet_runner/sessions/sandboxed.hpp"

namespace zarnet_runner {

// The watch's durations; tests shorten them.
struct WatchTimes {
  std::chrono::milliseconds wait{20'000};        // how long the server may hold a watch
  std::chrono::milliseconds limit{30'000};       // a watch's whole call, at most
  std::chrono::milliseconds least_pass{1'000};   // from one watch with nothing new to the next
  std::chrono::milliseconds failure_pause{5'000};
};

// Follows the session at the server until it is told to stop (halt stop), the server
// no longer knows it here or the runner stops (halt suspend); locks its egress once
// the server says so. Writes the halt once, as it ends.
boost::asio::awaitable<void> watch_for_stop(std::string session, zarnet_client::http::Http client,
                                            proxy::Proxy& proxy, zarnet_platform::async::WatchWriter<Halt> halt,
                                            Stop stop, WatchTimes times = {});

struct SessionTimes {
  WatchTimes watch;
  RunTimes run;
};

boost::asio::awaitable<std::expected<void, Error>> run_session(Claimed claimed, std::shared_ptr<const Runtime> runtime,
                                                                Stop stop, SessionTimes times = {});

}  // namespace zarnet_runner
