#pragma once
// The ACP agent of peers/ (on the official ACP SDK) started for a test and brought to
// an open session: `initialize`, then `session/new` naming the session's MCP server as
// the host's own `mcp` mode, as the harness start-up names it.

#include "zarnet_agent_host/acp.hpp"
#include "zarnet_agent_host/mcp.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarnet_agent_host::testing {

// Whether node and the peers' packages are here.
inline bool peers_ready() {
  const std::string node = ZARNET_NODE;
  const std::filesystem::path peers = ZARNET_PEERS_DIR;
  return !node.empty() && std::filesystem::exists(peers / "node_modules/@agentclientprotocol/sdk") &&
         std::filesystem::exists(peers / "node_modules/@modelcontextprotocol/sdk");
}

struct OpenPeer {
  acp::Spawned agent;
  std::string session;  // the id session/new answered
};

// Nothing, with a test failure, when the agent did not come up.
inline boost::asio::awaitable<std::optional<OpenPeer>> open_peer(std::vector<std::pair<std::string, std::string>> env,
                                                                 std::optional<mcp::Server> server = std::nullopt,
                                                                 std::string cwd = "/workspace") {
  auto ex = co_await boost::asio::this_coro::executor;
  const std::filesystem::path script = std::filesystem::path(ZARNET_PEERS_DIR) / "acp_agent.mjs";
  auto spawned = acp::spawn(ex, ZARNET_NODE, {script.string()}, std::move(env));
  if (!spawned) {
    ADD_FAILURE() << spawned.error().message();
    co_return std::nullopt;
  }
  // Each request's parts are named before the wait: g++ 12 destroys a braced
  // temporary twice when its full-expression holds a co_await.
  acp::Json init = {{"clientCapabilities", {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
                    {"protocolVersion", 1}};
  std::string method = "initialize";
  auto initialized = co_await spawned->client.request(std::move(method), std::move(init));
  if (!initialized) {
    ADD_FAILURE() << initialized.error().message();
    co_return std::nullopt;
  }
  acp::Json servers = acp::Json::array();
  if (server) {
    acp::Json variables = acp::Json::array({{{"name", "ZARNET_MCP_ADDR"}, {"value", server->addr}},
                                            {{"name", "ZARNET_MCP_TOKEN"}, {"value", server->token}}});
    servers.push_back({{"args", {"mcp"}}, {"command", ZARNET_AGENT_HOST}, {"env", std::move(variables)}, {"name", "zarnet"}});
  }
  acp::Json params = {{"cwd", std::move(cwd)}, {"mcpServers", std::move(servers)}};
  method = "session/new";
  auto opened = co_await spawned->client.request(std::move(method), std::move(params));
  if (!opened) {
    ADD_FAILURE() << opened.error().message();
    co_return std::nullopt;
  }
  std::string session = (*opened)["sessionId"];
  co_return OpenPeer{.agent = std::move(*spawned), .session = std::move(session)};
}

// Stops the agent and lets what read from it see the end of its output: the request
// and update queues end, waiting requests fail, and the tasks on them finish before
// the test's loop stops.
inline boost::asio::awaitable<void> close_peer(std::optional<OpenPeer>& peer) {
  peer.reset();
  co_await zarnet_platform::async::sleep(std::chrono::milliseconds(200));
}

}  // namespace zarnet_agent_host::testing
