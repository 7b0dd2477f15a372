#pragma once
// The external agent's requests to the host, of which it serves one: permission to
// run a tool call. A call is let through at once when it is one of the session's own
// tools on our MCP server, of a harmless kind the agent named, or touches only paths
// inside the workspace of a session with workspace tools; otherwise a person decides,
// through an approval on the server, and the agent gets the option that matches.
//
//   while (auto request = co_await spawned.requests.pop())
//     asio::co_spawn(executor, session::handle_request(shared, client, *request, halt), asio::detached);
//
// A halt ends every open wait for a decision: the agent is then answered "cancelled".

#include "zarnet_agent_host/acp.hpp"
#include "zarnet_agent_host/acp_session.hpp"

#include "zarnet_client/http.hpp"

#include "zarnet/api/v1/api.pb.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace zarnet_agent_host::session {

// The name our MCP server has for the agent: its tools are "mcp__zarnet__NAME".
inline constexpr std::string_view mcp_server_name = "zarnet";

// The waits for a person's decision; tests shorten them.
struct PermissionWaits {
  std::uint32_t wait_ms = 25000;  // how long the server may hold one long poll
  // Past the server's own wait, a long poll is given up as failed.
  std::chrono::steady_clock::duration grace = std::chrono::seconds(10);
  // After a failed long poll.
  std::chrono::steady_clock::duration retry = std::chrono::seconds(5);
  // The least time between the starts of two long polls, for a server that answers
  // at once without the decision.
  std::chrono::steady_clock::duration least_gap = std::chrono::seconds(1);
};

// Answers one request of the agent through the client.
boost::asio::awaitable<void> handle_request(std::shared_ptr<Shared> shared, acp::Client client, acp::Request request,
                                            HaltSignal halt, PermissionWaits waits = {});

namespace decision {
struct Allow {};
struct Ask {
  std::string question;  // "Allow the harness to KIND TITLE (RAW INPUT)?"
};
}  // namespace decision
using Decision = std::variant<decision::Allow, decision::Ask>;

// Whether the tool call passes without a person, else the question for one.
boost::asio::awaitable<Decision> permission_decision(Shared& shared, const nlohmann::json& tool_call);

// Whether the call names at least one path and every path it names lies inside the
// directory, once `.`, `..` and symbolic links (as far as they exist) are resolved.
bool inside_workspace(const nlohmann::json& tool_call, const std::filesystem::path& directory);

// The decided approval; nothing when the session is halted first.
boost::asio::awaitable<std::optional<zarnet::api::v1::AgentApproval>> wait_for_approval(
    zarnet_client::http::Http http, std::string id, HaltSignal halt, PermissionWaits waits = {});

// The option to select: the first of kind "allow_once" (or "reject_once"), else the
// first whose kind begins with "allow" (or "reject"); nothing without one.
std::optional<std::string> choose_option(const nlohmann::json& options, bool allow);

// The answer: the option selected, or "cancelled" without one.
void respond_permission(const acp::Client& client, const nlohmann::json& id, const std::optional<std::string>& option);

}  // namespace zarnet_agent_host::session
