#pragma once
// The session's tools over the Model Context Protocol, for an external agent: a server
// on 127.0.0.1 guarded by a random token, and the `mcp` mode, the proxy that the agent
// starts as its MCP server and that relays lines between its standard input and output
// and that server.
//
//   auto server = co_await mcp::start(shared);            // addr "127.0.0.1:PORT", token
//   // the agent runs `zarnet-agent-host mcp` with ZARNET_MCP_ADDR and ZARNET_MCP_TOKEN
//
// A connection's first line is the token; then each line is one JSON-RPC message,
// answered in order, one compact line each. Tool calls take the session's lock for
// their whole run, so they never overlap each other or the session's own work.

#include "zarnet_agent_host/acp_session.hpp"
#include "zarnet_agent_host/error.hpp"

#include "zarnet_platform/async.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarnet_agent_host::mcp {

using Json = nlohmann::json;

inline constexpr std::string_view log_target = "zarnet_agent_host::mcp";
inline constexpr std::string_view addr_variable = "ZARNET_MCP_ADDR";
inline constexpr std::string_view token_variable = "ZARNET_MCP_TOKEN";

struct Server {
  std::string addr;   // "127.0.0.1:PORT"
  std::string token;  // 32 lower-case hexadecimal digits
};

// Binds the listener and starts accepting, for as long as the process lives.
boost::asio::awaitable<std::expected<Server, Error>> start(std::shared_ptr<session::Shared> shared);

// Serves one connection to its end; never fails, it logs instead.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket, std::string token,
                                   std::shared_ptr<session::Shared> shared);

// The answer to one message; nothing for a message without an id.
boost::asio::awaitable<std::optional<Json>> answer(Json message, std::shared_ptr<session::Shared> shared);

// Writes the message as one line in one write.
boost::asio::awaitable<boost::system::error_code> write_message(boost::asio::ip::tcp::socket& socket,
                                                                const Json& message);

// The `mcp` mode: standard input and output relayed to the server the environment
// names.
boost::asio::awaitable<std::expected<void, Error>> proxy(zarnet_platform::async::Blocking& blocking);

}  // namespace zarnet_agent_host::mcp
