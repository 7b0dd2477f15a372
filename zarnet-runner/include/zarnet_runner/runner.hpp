#pragma once
// The runner program's entry and main sequence: configuration, the stop signal and
// its watchers, "runner started", then the runner's tasks until the stop signal.
//
//   int main() { return zarnet_runner::main(); }
//
// The stop signal is a watched boolean, false at start and only ever set: by SIGINT or
// SIGTERM, or, with ZARNET_RUNNER_STDIN_STOP=1, by the first line (or the end) of
// standard input. Every long-running task holds a reader of it.

#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "zarnet_platform/async.hpp"
#include "zarnet_runner/config.hpp"

namespace zarnet_runner {

using Stop = zarnet_platform::async::Watch<bool>;
using StopWriter = zarnet_platform::async::WatchWriter<bool>;

// Sets the stop signal on SIGINT or SIGTERM, or at once when their handler cannot be
// installed.
void watch_interrupts(boost::asio::io_context& io, std::shared_ptr<StopWriter> stop);
// Sets the stop signal once standard input gives a line feed, ends or fails.
void watch_standard_input(std::shared_ptr<StopWriter> stop);

// What a claimed session's task runs (see sessions/claim.hpp).
struct Claimed;
struct Runtime;

// The main sequence after "runner started": the shared services, the sweep, the push
// loop, the claim loop with `run_session` (without one, a wait for `stop`), then the
// gateway's removal.
// The exit status: 1 when the shared services cannot start ("the runner cannot
// start"), else 0. The services serve on `services`.
boost::asio::awaitable<int> run(
    Config config, Stop stop, boost::asio::any_io_executor services,
    std::optional<std::function<boost::asio::awaitable<std::expected<void, Error>>(Claimed, std::shared_ptr<const Runtime>, Stop)>>
        run_session);

// The whole program: exit status 1 for a runner that cannot start, else 0.
int main();

}  // namespace zarnet_runner
