#pragma once
// One prompt turn of a session that an external agent carries: the prompt built from
// the conversation as the agent sees it, sent with `session/prompt`, the wait for its
// answer raced against the halt and the tool bridge's wake-up, and the answer posted
// as the agent's reply (a draft reply when the place is hushed).
//
//   session::Turn turn{.acp_session = id, .client = client, .shared = shared, ...};
//   auto end = co_await session::task(std::move(turn));   // done, halted or waiting
//
// The harness's streamed text reaches `State::reply` through the update pump while
// the turn waits; the turn holds the state lock only for its short steps, never while
// it waits. Once the answer has come, the turn waits until the pump has handled every
// update the agent sent before it, so that the reply is whole. A halt sends
// `session/cancel` and ends the turn at once, as does a tool call that leaves the
// session waiting; the cancelled prompt's answer is never read, but the next turn
// waits for it (at most `cancelled_answer_wait`) before it prompts, and drops every
// update the agent sent before its own prompt.

#include "zarnet_agent_host/acp.hpp"
#include "zarnet_agent_host/acp_session.hpp"
#include "zarnet_agent_host/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace zarnet_agent_host::session {

// How long a turn waits for the answer to a cancelled prompt before its own. An agent
// answers a cancel as soon as it has stopped; one that has not after this long is
// not waited for any more.
inline constexpr std::chrono::seconds cancelled_answer_wait{10};

// The fixed tails of every prompt, for a place with a thread and for one without.
inline constexpr std::string_view thread_tail =
    "\n\nZarnet's tools are on the MCP server zarnet. Your final message is posted in the thread as your reply.";
inline constexpr std::string_view top_tail =
    "\n\nZarnet's tools are on the MCP server zarnet. Your final message is posted at the top of the conversation "
    "as your reply, unless someone explicitly asked you to open a thread: then call open_thread first.";

namespace turn_end {
// Answered, refused, cancelled, empty, or no model to think with.
struct Done {};
// The halt signal was set during or right after the turn.
struct Halted {};
// A tool call left the session waiting; the harness was cancelled.
struct Waiting {
  std::string text;
};
}  // namespace turn_end
using TurnEnd = std::variant<turn_end::Done, turn_end::Halted, turn_end::Waiting>;

// What one turn is given by the live loop.
struct Turn {
  std::string acp_session;  // the id `session/new` answered
  acp::Client client;
  std::shared_ptr<Shared> shared;
  bool has_model = false;  // the assignment names a model endpoint
  std::string instructions;  // the instructions section
  // The section heads the prompt: the first turn of this run, when the harness
  // declared no system-prompt capability.
  bool instructions_first = false;
  Persona persona;
  HaltSignal halt;
};

// One turn, to its end.
Task<TurnEnd> task(Turn turn);

// The prompt text from the place as it stands now; raises `seen`. Takes the lock and
// holds it throughout.
Task<std::string> build_prompt(Shared& shared, std::string_view instructions, bool instructions_first);

}  // namespace zarnet_agent_host::session
