#pragma once
// A session's shared record on the fake chat server: connected as the agent Planner,
// seated in #general, its card keyed "s-1".

#include "servers.hpp"

#include "zarnet_agent_host/acp_session.hpp"

#include "zarnet_client/client.hpp"
#include "zarnet_client/connection.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace zarnet_agent_host::testing {

// Nothing when the connection fails; the thread root is empty for a channel place.
inline boost::asio::awaitable<std::shared_ptr<session::Shared>> shared_on(Servers& s, std::string thread_root = {},
                                                                          std::filesystem::path root = "/workspace") {
  auto ex = co_await boost::asio::this_coro::executor;
  zarnet_client::Identity identity(zarnet_testing::test_key(1), std::string(community), std::string(agent_did),
                                   "key-1");
  auto connection = co_await zarnet_client::connection::Connection::connect(
      zarnet_client::ws_url(s.chat().base_url()), "session-token-s3cret", identity);
  if (!connection) co_return nullptr;
  auto http = zarnet_client::http::Http(ex, s.chat().base_url()).with_session("session-token-s3cret");
  co_return std::make_shared<session::Shared>(std::move(root), std::move(http), std::move(*connection),
                                              std::move(identity), "general", std::move(thread_root),
                                              zarnet_agent::card::Card::of_session("s-1", nullptr), "s-1");
}

}  // namespace zarnet_agent_host::testing
