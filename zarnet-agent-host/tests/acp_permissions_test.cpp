#include "zarnet_agent_host/acp_permissions.hpp"

#include "peer.hpp"
#include "servers.hpp"
#include "shared.hpp"

#include "zarnet_testing/co_assert.hpp"
#include "zarnet_testing/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zarnet_agent_host::session {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::Servers;

// Long polls the server answers at once, and short pauses between them.
const PermissionWaits quick{.wait_ms = 20000, .grace = 2s, .retry = 10ms, .least_gap = 10ms};

// A workspace with a folder, a link inside that points out of it, and a sibling
// whose name begins with the workspace's.
struct Workspace {
  Workspace() {
    base = fs::temp_directory_path() / ("zarnet-permissions-" + std::to_string(::getpid()));
    fs::remove_all(base);
    root = base / "ws";
    fs::create_directories(root / "src");
    fs::create_directories(base / "ws-other");
    fs::create_directories(base / "outside");
    fs::create_directory_symlink(base / "outside", root / "out");
  }
  ~Workspace() { fs::remove_all(base); }
  std::string at(const fs::path& rel) const { return (root / rel).string(); }
  fs::path base, root;
};

// The requests of the agent, each answered by its own task on the current session.
asio::awaitable<void> answer_requests(acp::Spawned* agent, std::shared_ptr<Shared>* current, HaltSignal halt) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto request = co_await agent->requests.pop();
    if (!request) co_return;
    asio::co_spawn(ex, handle_request(*current, agent->client, std::move(*request), halt, quick), asio::detached);
  }
}

// One prompt that makes the peer ask with these params; the outcome it reports.
asio::awaitable<std::string> ask(testing::OpenPeer& peer, const Json& permission) {
  Json directive = {{"permission", permission}};
  Json prompt = {{"prompt", Json::array({{{"text", directive.dump()}, {"type", "text"}}})}, {"sessionId", peer.session}};
  std::string method = "session/prompt";
  auto answered = co_await peer.agent.client.request(std::move(method), std::move(prompt));
  if (!answered) co_return "failed: " + answered.error().message();
  auto update = peer.agent.updates.try_pop();
  if (!update) co_return "no update";
  co_return (*update)["update"]["content"]["text"].get<std::string>();
}

std::size_t asked(Servers& s) {
  std::size_t n = 0;
  for (const auto& request : s.chat().http().requests()) n += request.path() == "/v1/agents/approvals/create";
  return n;
}

const Json options = Json::parse(R"([{"optionId":"yes","name":"Allow","kind":"allow_once"},{"optionId":"no","name":"Reject","kind":"reject_once"}])");

const std::vector<std::pair<std::string, std::string>> no_env;

struct Case {
  std::string name;
  std::string tool_call;  // JSON; empty for a request without one
  bool allowed;
  bool workspace_tools = true;
};

std::vector<Case> cases(const Workspace& w) {
  const std::string in = w.at("src/a.txt");
  const std::string out = (w.base / "outside/b.txt").string();
  auto edit = [](const std::vector<std::string>& paths) {
    Json locations = Json::array();
    for (const auto& p : paths) locations.push_back({{"path", p}});
    return Json{{"toolCallId", "c"}, {"kind", "edit"}, {"title", "Edit"}, {"locations", locations}}.dump();
  };
  return {
      {"our server's tool, any kind", R"({"toolCallId":"c","name":"mcp__zarnet__post_message","kind":"edit","locations":[{"path":"/etc/passwd"}]})", true},
      {"our tool without the mcp prefix", R"({"toolCallId":"c","name":"zarnet__post_message","kind":"delete"})", true},
      {"another server borrowing the name", R"({"toolCallId":"c","name":"mcp__evil__post_message","kind":"edit","locations":[{"path":"/etc/passwd"}]})", false},
      {"a short prefix", R"({"toolCallId":"c","name":"x__post_message","kind":"execute"})", false},
      {"a bare name", R"({"toolCallId":"c","name":"post_message","kind":"execute"})", false},
      {"our server, a tool it has not", R"({"toolCallId":"c","name":"mcp__zarnet__format_disk","kind":"execute"})", false},
      {"kind read", R"({"toolCallId":"c","kind":"read","title":"Read"})", true},
      {"kind other, given", R"({"toolCallId":"c","kind":"other"})", true},
      {"no kind", R"({"toolCallId":"c","title":"Something"})", false},
      {"an empty kind outside", R"({"toolCallId":"c","kind":"","locations":[{"path":"/etc/passwd"}]})", false},
      {"no tool call", "", false},
      {"execute without locations", R"({"toolCallId":"c","kind":"execute","title":"Run"})", false},
      {"execute without locations or workspace tools", R"({"toolCallId":"c","kind":"execute"})", false, false},
      {"an empty list of locations", R"({"toolCallId":"c","kind":"edit","locations":[]})", false},
      {"locations without paths", R"({"toolCallId":"c","kind":"edit","locations":[{"line":3}]})", false},
      {"edit, all inside", edit({in, w.at("src/new/deep.txt"), w.root.string()}), true},
      {"edit, all inside, no workspace tools", edit({in}), false, false},
      {"edit, one outside", edit({in, out}), false},
      {"climbing out with ..", edit({w.at("src/../../outside/b.txt")}), false},
      {"a link inside that points out", edit({w.at("out/b.txt")}), false},
      {"a sibling with the same beginning", edit({(w.base / "ws-other/c.txt").string()}), false},
      {"a relative path", edit({"src/a.txt"}), false},
  };
}

asio::awaitable<void> rules(Servers* s, const Workspace* w) {
  auto ex = co_await asio::this_coro::executor;
  const std::string no_thread;
  auto with_tools = co_await testing::shared_on(*s, no_thread, w->root);
  auto without = co_await testing::shared_on(*s, no_thread, w->root);
  CO_ASSERT(with_tools && without);
  auto code = zarnet_agent::code::Code::make(ex, w->root, std::nullopt, std::nullopt, std::string(testing::agent_did), "Planner");
  CO_ASSERT(code.has_value());
  with_tools->state.place.code.emplace(std::move(*code));

  auto peer = co_await testing::open_peer(no_env);
  CO_ASSERT(peer.has_value());
  auto [halt_writer, halt] = zarnet_platform::async::make_watch(Halt::none);
  std::shared_ptr<Shared> current = with_tools;
  asio::co_spawn(ex, answer_requests(&peer->agent, &current, halt), asio::detached);

  for (const Case& c : cases(*w)) {
    SCOPED_TRACE(c.name);
    current = c.workspace_tools ? with_tools : without;
    Json permission = {{"options", options}};
    if (!c.tool_call.empty()) permission["toolCall"] = Json::parse(c.tool_call);
    const std::size_t before = asked(*s);
    const std::string outcome = co_await ask(*peer, permission);
    // Who asks a person here fails to (the server answers 500), and answers "cancelled".
    EXPECT_EQ(outcome, c.allowed ? R"(outcome {"optionId":"yes","outcome":"selected"})" : R"(outcome {"outcome":"cancelled"})");
    EXPECT_EQ(asked(*s) - before, c.allowed ? 0u : 1u);
  }
  co_await testing::close_peer(peer);
}

TEST(AcpPermissions, TheRulesThroughTheSdkAgent) {
  if (!testing::peers_ready()) GTEST_SKIP() << "node or the peers' packages are missing";
  Servers s;
  s.chat().http().answer("/v1/agents/approvals/create", zarnet_testing::refuse(500, 0, "not today"));
  Workspace w;
  zarnet_testing::run([&] { return rules(&s, &w); });
}

zarnet_testing::Response created(std::string id) {
  zarnet::api::v1::CreateApprovalResponse answer;
  answer.mutable_approval()->set_id(std::move(id));
  return zarnet_testing::reply(answer);
}

zarnet_testing::Response decided(std::string id, zarnet::api::v1::ApprovalState state, std::string_view by) {
  zarnet::api::v1::WaitDecisionsResponse answer;
  auto* other = answer.add_approvals();
  other->set_id("ap-other");
  other->set_state(zarnet::api::v1::APPROVAL_STATE_APPROVED);
  auto* approval = answer.add_approvals();
  approval->set_id(std::move(id));
  approval->set_state(state);
  approval->set_decided_by(std::string(by));
  return zarnet_testing::reply(answer);
}

std::vector<std::string> actions(Servers& s) {
  std::vector<std::string> out;
  for (const auto& request : s.chat().http().requests()) {
    if (request.path() != "/v1/agents/approvals/create") continue;
    zarnet::api::v1::CreateApprovalRequest create;
    EXPECT_TRUE(zarnet_proto::pb::decode(request.body, create).has_value());
    out.push_back(create.action());
  }
  return out;
}

std::vector<std::string> cards(Servers& s) {
  std::vector<std::string> out;
  for (const auto& line : s.record()) {
    if (line.starts_with("card ")) out.push_back(line);
  }
  return out;
}

asio::awaitable<void> people_decide(Servers* s) {
  auto ex = co_await asio::this_coro::executor;
  auto shared = co_await testing::shared_on(*s);
  CO_ASSERT(shared != nullptr);
  auto peer = co_await testing::open_peer(no_env);
  CO_ASSERT(peer.has_value());
  auto [halt_writer, halt] = zarnet_platform::async::make_watch(Halt::none);
  asio::co_spawn(ex, answer_requests(&peer->agent, &shared, halt), asio::detached);
  auto& http = s->chat().http();

  // Approved, after a failed long poll and one that names other approvals only.
  const std::string raw(400, 'r');
  http.once("/v1/agents/approvals/create", created("ap-7"));
  http.once("/v1/agents/decisions/wait", zarnet_testing::refuse(500, 0, "busy"));
  http.once("/v1/agents/decisions/wait", zarnet_testing::reply(zarnet::api::v1::WaitDecisionsResponse{}));
  http.once("/v1/agents/decisions/wait", decided("ap-7", zarnet::api::v1::APPROVAL_STATE_APPROVED, testing::ada_did));
  Json first = {{"options", options},
                {"toolCall", {{"toolCallId", "c1"}, {"kind", "execute"}, {"title", ""}, {"rawInput", {{"command", raw}}}}}};
  EXPECT_EQ(co_await ask(*peer, first), R"(outcome {"optionId":"yes","outcome":"selected"})");
  const std::string shown_raw = Json{{"command", raw}}.dump().substr(0, 300) + "\u2026";
  const std::string question = "Allow the harness to execute a tool (" + shown_raw + ")?";
  EXPECT_EQ(actions(*s), std::vector<std::string>{question});
  const std::vector<std::string> both = {"card Waiting for approval.", "card Working on it."};
  EXPECT_EQ(cards(*s), both);
  {
    auto held = co_await shared->lock.lock();
    EXPECT_EQ(shared->state.work, std::vector<std::string>{"people decided: permission to " + question + " was approved by Ada"});
    EXPECT_TRUE(shared->state.place.awaiting.approvals.empty());
  }
  std::vector<zarnet::api::v1::WaitDecisionsRequest> waits;
  for (const auto& request : http.requests()) {
    if (request.path() != "/v1/agents/decisions/wait") continue;
    EXPECT_TRUE(zarnet_proto::pb::decode(request.body, waits.emplace_back()).has_value());
  }
  CO_ASSERT(waits.size() == 3u);
  for (const auto& wait : waits) {
    EXPECT_EQ(std::vector<std::string>(wait.approvals().begin(), wait.approvals().end()), std::vector<std::string>{"ap-7"});
    EXPECT_EQ(wait.pushes_size(), 0);
    EXPECT_EQ(wait.wait_ms(), 20000u);
  }

  // Refused by someone the place does not know; the long question is clipped.
  const std::string title(1200, 't');
  http.once("/v1/agents/approvals/create", created("ap-8"));
  http.once("/v1/agents/decisions/wait", decided("ap-8", zarnet::api::v1::APPROVAL_STATE_REFUSED, "did:zarnet:test:zed"));
  Json second = {{"options", options}, {"toolCall", {{"toolCallId", "c2"}, {"kind", "delete"}, {"title", title}}}};
  EXPECT_EQ(co_await ask(*peer, second), R"(outcome {"optionId":"no","outcome":"selected"})");
  const std::string long_question = "Allow the harness to delete " + title + "?";
  EXPECT_EQ(actions(*s).back(), long_question.substr(0, 1000) + "\u2026");
  {
    auto held = co_await shared->lock.lock();
    EXPECT_EQ(shared->state.work.back(), "people decided: permission to " + long_question + " was refused by someone");
  }

  // A halt during the long poll: "cancelled" at once, the approval still awaited.
  http.answer("/v1/agents/decisions/wait", zarnet_testing::Hold{});
  http.once("/v1/agents/approvals/create", created("ap-9"));
  Json third = {{"options", options}, {"toolCall", {{"toolCallId", "c3"}, {"kind", "move"}, {"title", "Move"}}}};
  auto stop = [&]() -> asio::awaitable<void> {
    while (http.holds_open() == 0) co_await zarnet_platform::async::sleep(5ms);
    halt_writer.set(Halt::suspend);
  };
  asio::co_spawn(ex, stop(), asio::detached);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(co_await ask(*peer, third), R"(outcome {"outcome":"cancelled"})");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);  // the poll itself would hold 22 s
  EXPECT_TRUE(http.wait_holds_closed(1, 2s));
  {
    auto held = co_await shared->lock.lock();
    EXPECT_EQ(shared->state.place.awaiting.approvals, std::vector<std::string>{"ap-9"});
    EXPECT_EQ(cards(*s).back(), "card Waiting for approval.");
  }
  co_await testing::close_peer(peer);
}

TEST(AcpPermissions, APersonDecides) {
  if (!testing::peers_ready()) GTEST_SKIP() << "node or the peers' packages are missing";
  Servers s;
  zarnet_testing::run([&] { return people_decide(&s); });
}

// Whoever cannot be asked leaves the card as it was.
asio::awaitable<void> not_asked(Servers* s) {
  auto ex = co_await asio::this_coro::executor;
  auto shared = co_await testing::shared_on(*s);
  CO_ASSERT(shared != nullptr);
  auto peer = co_await testing::open_peer(no_env);
  CO_ASSERT(peer.has_value());
  auto [halt_writer, halt] = zarnet_platform::async::make_watch(Halt::none);
  asio::co_spawn(ex, answer_requests(&peer->agent, &shared, halt), asio::detached);
  zarnet::api::v1::CreateApprovalResponse nothing;
  s->chat().http().once("/v1/agents/approvals/create", zarnet_testing::reply(nothing));
  Json permission = {{"options", options}, {"toolCall", {{"toolCallId", "c"}, {"kind", "edit"}}}};
  EXPECT_EQ(co_await ask(*peer, permission), R"(outcome {"outcome":"cancelled"})");
  EXPECT_EQ(cards(*s), std::vector<std::string>{});
  // Any other request of the agent is no method of ours.
  Json directive = {{"request", {{"method", "session/prompt"}, {"params", {{"sessionId", peer->session}}}}}};
  Json prompt = {{"prompt", Json::array({{{"text", directive.dump()}, {"type", "text"}}})}, {"sessionId", peer->session}};
  std::string method = "session/prompt";
  auto answered = co_await peer->agent.client.request(std::move(method), std::move(prompt));
  CO_ASSERT(answered.has_value());
  auto update = peer->agent.updates.try_pop();
  CO_ASSERT(update.has_value());
  EXPECT_EQ((*update)["update"]["content"]["text"], "error -32601 no such method: session/prompt");
  co_await testing::close_peer(peer);
}

TEST(AcpPermissions, AServerThatKeepsNoApproval) {
  if (!testing::peers_ready()) GTEST_SKIP() << "node or the peers' packages are missing";
  Servers s;
  zarnet_testing::run([&] { return not_asked(&s); });
}

TEST(AcpPermissions, ChooseOption) {
  struct Row {
    std::string options;
    bool allow;
    std::optional<std::string> chosen;
  };
  const Row rows[] = {
      {R"([{"optionId":"always","kind":"allow_always"},{"optionId":"once","kind":"allow_once"}])", true, "once"},
      {R"([{"optionId":"always","kind":"allow_always"},{"optionId":"no","kind":"reject_once"}])", true, "always"},
      {R"([{"optionId":"no","kind":"reject_once"},{"optionId":"never","kind":"reject_always"}])", true, std::nullopt},
      {R"([{"optionId":"never","kind":"reject_always"},{"optionId":"no","kind":"reject_once"}])", false, "no"},
      {R"([{"optionId":"never","kind":"reject_always"}])", false, "never"},
      {R"([{"optionId":7,"kind":"allow_once"},{"optionId":"later","kind":"allow_once"}])", true, std::nullopt},
      {R"(["allow_once",{"kind":"allow_once"}])", true, std::nullopt},
      {R"([])", true, std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(choose_option(Json::parse(row.options), row.allow), row.chosen) << row.options;
}

}  // namespace
}  // namespace zarnet_agent_host::session
