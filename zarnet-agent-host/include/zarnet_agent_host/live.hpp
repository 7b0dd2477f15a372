#pragma once
// The live phase of a session that an external agent carries: the agent started with
// its environment, the ACP hand-shake, and the loop between turns that runs a prompt
// turn whenever someone calls on the agent or people decide something it asked for,
// until the session is idle or halted.
//
//   auto ended = co_await session::acp_live(std::move(start));   // done, halted, paused
//
// The agent gets the session's MCP server (our own executable in its `mcp` mode) in
// `session/new` and in its environment, but never the session token or the key
// secret: it reaches the session only through the tools. It is killed whenever the
// call returns. The loop holds the state lock only for its short reads and writes,
// never while it waits; between turns it races the halt, the conversation's news and
// (while approvals or pushes are awaited) people's decisions, in a random order.

#include "zarnet_agent_host/acp.hpp"
#include "zarnet_agent_host/acp_session.hpp"
#include "zarnet_agent_host/acp_turn.hpp"
#include "zarnet_agent_host/error.hpp"

#include "zarnet/api/v1/api.pb.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarnet_agent_host::session {

inline constexpr std::string_view default_acp_command = "claude-agent-acp";

// The waits of the live phase; tests shorten them.
struct LiveWaits {
  // Each of `initialize` and `session/new`.
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(30);
  // The longest wait for news while approvals or pushes are awaited, so that the idle
  // deadline is looked at again.
  std::chrono::steady_clock::duration awaited_news = std::chrono::seconds(30);
  // How long the server may hold the decisions long poll.
  std::uint32_t decisions_wait_ms = 25000;
  // Beyond that wait, no answer counts as a passing failure of the poll.
  std::chrono::steady_clock::duration decisions_grace = std::chrono::seconds(10);
  // After a decisions long poll failed for a passing reason.
  std::chrono::steady_clock::duration decisions_retry = std::chrono::seconds(5);
};

// One prompt turn; the loop's own is `task`.
using TurnRunner = std::function<Task<TurnEnd>(Turn)>;

// What the loop between turns is lent for its length.
struct LiveLoop {
  std::chrono::steady_clock::duration idle{};  // the launch's idle time
  std::shared_ptr<Shared> shared;
  acp::Client client;
  std::string acp_session;
  Persona persona;
  std::string instructions;
  HaltSignal halt;
  std::optional<api::ModelEndpoint> model;
  bool system_prompt = false;  // `session/new` carried the instructions
  bool start_working = false;  // begin with a turn
};

// Turns and waits to the session's end: done (idle with nothing awaited, or the
// conversation's stream revoked or to be renewed), halted, or paused (idle while
// something is awaited).
Task<Ending> live_loop(LiveLoop loop, TurnRunner turn = task, LiveWaits waits = {});

using Env = std::vector<std::pair<std::string, std::string>>;

// The external agent's variables from the launch, without the MCP pair; no
// credential of the session's own.
Env harness_envs(const api::SessionAssignment& assignment, const api::SessionLaunch& launch,
                 const api::ModelEndpoint* model);

// How acp_live runs; tests change the turn and the waits.
struct Harness {
  TurnRunner turn = task;
  LiveWaits waits;
};

// The MCP server, the external agent, its hand-shake and the live loop.
Task<Ending> acp_live(LiveStart start, Harness harness = {});

// The live phase of a session, for run_with.
Live live_with(Harness harness);

}  // namespace zarnet_agent_host::session
