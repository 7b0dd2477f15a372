#pragma once
// The middle of one claimed session's life in the runner: its limits and workspace,
// its relay route, git route and proxy pass, its network, its sandbox with the launch
// line, the supervision that turns a halt, the wall clock or a full disk into one
// control word, and the clean-up.
//
//   auto ran = co_await run_sandboxed(std::move(launch), runtime, halt);
//
// The run marks its workspace in use from the first touch to the last, so the sweep
// never removes it meanwhile. No log line or error text shows a route token, the
// proxy password or a key.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zarnet/api/v1/api.pb.h"
#include "zarnet_agent/session.hpp"
#include "zarnet_platform/secret.hpp"
#include "zarnet_runner/error.hpp"
#include "zarnet_runner/runtime.hpp"
#include "zarnet_runner/sessions/sandbox.hpp"

namespace zarnet_runner {

using Halt = zarnet_agent::session::Halt;
using HaltSignal = zarnet_agent::session::HaltSignal;

// What the session task prepared for the run.
struct Launch {
  zarnet::api::v1::SessionAssignment assignment;
  zarnet_platform::Secret model_key;  // the claim's; empty: the runner's own
  std::vector<zarnet::api::v1::GitAccess> git;
  std::optional<zarnet::api::v1::StartSessionResponse> started;
  std::array<std::uint8_t, 32> key_secret{};  // the session's fresh signing key
};

// The session's message for its agent host, with the guards of what it was given.
// Releasing it closes the route, the git route and the pass.
struct Given {
  zarnet::api::v1::SessionLaunch launch;
  proxy::Pass pass;
  std::optional<relay::Opened> route;
  std::optional<relay::GitOpened> git;
};

// The assignment's limits with each 0 (or all, without limits) the runner's default.
sandbox::Limits resolve_limits(const zarnet::api::v1::SessionAssignment& assignment);
// The thread root's bytes, or "channel:" and the channel outside a thread.
std::string workspace_key(const zarnet::api::v1::SessionAssignment& assignment);

// The route, the git route and the pass, and the launch message around them.
std::expected<Given, Error> give(const Runtime& runtime, const Launch& launch);
// The standard base64 of the encoded message, and a line feed.
std::string launch_line(const zarnet::api::v1::SessionLaunch& launch);

// The durations of a run; tests shorten them.
struct RunTimes {
  std::chrono::milliseconds grace{30'000};       // after the control word, before the kill
  std::chrono::milliseconds disk_every{30'000};  // the first check this long after the launch line
  std::chrono::milliseconds disk_limit{20'000};  // one container disk measurement
  std::chrono::milliseconds engine_limit{10'000};  // each engine command of the clean-up
  std::optional<std::chrono::milliseconds> wall;   // instead of the limits' wall_secs
};

namespace sandbox {
// `network create --internal` then `network connect --alias zarnet-gateway` (and the
// server's name as a second alias); a network whose connect failed is removed.
boost::asio::awaitable<std::expected<void, Error>> open_network(Engine engine, const std::string& network,
                                                                const std::string& gateway,
                                                                const std::optional<std::string>& alias);
// `network disconnect --force` (errors ignored), then `network rm` (WARN on failure).
boost::asio::awaitable<void> close_network(Engine engine, const std::string& network, const std::string& gateway);
}  // namespace sandbox

// Bytes in use: the workspace folder, or a container's /workspace and /tmp.
boost::asio::awaitable<std::uint64_t> disk_used(const Running& running, const RunTimes& times);
// Removes a container by force and at once, then kills the child and waits for it.
boost::asio::awaitable<void> kill(Running& running, const RunTimes& times);
// Until the agent host ends, or is killed after the grace; writes at most one
// control word. Fails only when waiting for the child fails.
boost::asio::awaitable<std::expected<void, Error>> supervise(Running& running, HaltSignal halt,
                                                             const sandbox::Limits& limits, const RunTimes& times);

// The text of a run that was cancelled (the drain at the runner's stop): its sandbox
// was still killed, its network removed and its workspace touched.
inline constexpr std::string_view cancelled_text = "the session was cancelled";

boost::asio::awaitable<std::expected<void, Error>> run_sandboxed(Launch launch, std::shared_ptr<const Runtime> runtime,
                                                                 HaltSignal halt, RunTimes times = {});

}  // namespace zarnet_runner
