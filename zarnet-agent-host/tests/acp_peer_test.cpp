// The ACP client against an agent built on the official ACP TypeScript SDK
// (peers/acp_agent.mjs), started through spawn over its standard input and output.

#include "zarnet_agent_host/acp.hpp"

#include "zarnet_testing/co_assert.hpp"
#include "zarnet_testing/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace zarnet_agent_host::acp {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> answer_permission(Spawned* agent, std::string* asked) {
  auto request = co_await agent->requests.pop();
  if (!request) co_return;
  *asked = request->method + " " + request->params["toolCall"].value("title", "");
  agent->client.respond(request->id, Json{{"outcome", {{"outcome", "selected"}, {"optionId", "allow"}}}});
}

asio::awaitable<void> drive(std::string node, std::filesystem::path peers) {
  auto ex = co_await asio::this_coro::executor;
  auto agent = spawn(ex, node, {(peers / "acp_agent.mjs").string()}, {});
  if (!agent) {
    ADD_FAILURE() << agent.error().message();
    co_return;
  }
  // Every request's parts are named before the wait: g++ 12 destroys a braced
  // temporary twice when its full-expression holds a co_await.
  Json init_params = {{"protocolVersion", 1},
                      {"clientCapabilities",
                       {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}}};
  std::string method = "initialize";
  auto init = co_await agent->client.request(std::move(method), std::move(init_params));
  if (!init) {
    ADD_FAILURE() << init.error().message();
    co_return;
  }
  EXPECT_EQ((*init)["protocolVersion"], 1);

  Json new_params = {{"cwd", "/workspace"}, {"mcpServers", Json::array()}};
  method = "session/new";
  auto session = co_await agent->client.request(std::move(method), std::move(new_params));
  if (!session) {
    ADD_FAILURE() << session.error().message();
    co_return;
  }
  const std::string id = (*session)["sessionId"];
  EXPECT_EQ(id, "session in /workspace");

  std::string asked;
  asio::co_spawn(ex, answer_permission(&*agent, &asked), asio::detached);
  Json prompt = {{"sessionId", id}, {"prompt", Json::array({{{"type", "text"}, {"text", "hello"}}})}};
  method = "session/prompt";
  auto turn = co_await agent->client.request(std::move(method), std::move(prompt));
  if (!turn) {
    ADD_FAILURE() << turn.error().message();
    co_return;
  }
  EXPECT_EQ((*turn)["stopReason"], "end_turn");
  EXPECT_EQ(asked, "session/request_permission Write a file");
  auto first = agent->updates.try_pop();
  auto second = agent->updates.try_pop();
  CO_ASSERT(first && second);
  EXPECT_EQ((*first)["update"]["content"]["text"], "echo: hello");
  EXPECT_EQ((*second)["update"]["content"]["text"], "chose allow");
  EXPECT_EQ((*second)["sessionId"], id);

  Json refused = {{"sessionId", id}, {"prompt", Json::array({{{"type", "text"}, {"text", "fail"}}})}};
  method = "session/prompt";
  auto failed = co_await agent->client.request(std::move(method), std::move(refused));
  CO_ASSERT(!(failed.has_value()));
  EXPECT_EQ(failed.error().message(), "the ACP harness answered with code -32000: told to fail");

  method = "zarnet/nothing";
  Json nothing = Json::object();
  auto unknown = co_await agent->client.request(std::move(method), std::move(nothing));
  CO_ASSERT(!(unknown.has_value()));
  CO_ASSERT((unknown.error().get<Error::Rpc>()) != (nullptr));
  EXPECT_EQ(unknown.error().get<Error::Rpc>()->code, -32601);
}

TEST(AcpPeer, TheOfficialSdkAgent) {
  const std::string node = ZARNET_NODE;
  const std::filesystem::path peers = ZARNET_PEERS_DIR;
  if (node.empty() || !std::filesystem::exists(peers / "node_modules/@agentclientprotocol/sdk")) {
    GTEST_SKIP() << "node or the peers' packages are missing";
  }
  zarnet_testing::run([&] { return drive(node, peers); });
}

}  // namespace
}  // namespace zarnet_agent_host::acp
