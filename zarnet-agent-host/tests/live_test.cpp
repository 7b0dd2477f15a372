/*
 * Tests the live phase of an agent session in widening circles: the environment given to the
 * external agent, the ACP hand-shake, whole sessions in the host program, and the loop between
 * turns. The hand-shake tests run acp_live inside run_with and keep the failure text that the
 * session itself does not return. The whole-session tests start the host as a child, write it a
 * launch line, and store a signed message from Ada after the first turn has answered. The loop
 * tests call live_loop through run_loop, with turns that only count themselves and note the state
 * they found. Results are read from what the fake servers recorded, from the peer's record file,
 * or from the loop's ending.
 */
#include "zarnet_agent_host/live.hpp"

#include "child.hpp"
#include "servers.hpp"
#include "shared.hpp"

#include "zarnet_testing/co_assert.hpp"
#include "zarnet_testing/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <unistd.h>

namespace zarnet_agent_host::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::Servers;

const std::filesystem::path peers = ZARNET_PEERS_DIR;

// An empty node path or a missing SDK package makes the tests that ask this skip instead of fail.
bool have_peers() {
  return !std::string(ZARNET_NODE).empty() && std::filesystem::exists(peers / "node_modules/@agentclientprotocol/sdk");
}

// A record file of a peer, removed with it.
struct Record {
  std::filesystem::path path;
  Record() {
    // mkstemp writes the chosen name into this string, so it has to be a mutable copy. It also
    // creates the file, which lets lines() read an empty record, instead of a missing one, when no
    // peer ever wrote. The descriptor is closed at once because the peer is given the path alone.
    std::string name = (std::filesystem::temp_directory_path() / "zarnet-live-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    EXPECT_GE(fd, 0);
    ::close(fd);
    path = name;
  }
  ~Record() { std::filesystem::remove(path); }
  std::vector<Json> lines() const {
    std::vector<Json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      // Json::parse throws on a half-written line, so the tests read the record after the session
      // has ended.
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }
  std::optional<Json> step(std::string_view name) const {
    // The first match wins: after two turns, step("prompt") is the prompt of the first. Lines
    // without a "step" count as having an empty one and are passed over.
    for (auto& line : lines()) {
      if (line.value("step", "") == name) return line;
    }
    return std::nullopt;
  }
};

// Signal 0 delivers nothing and only asks whether the process exists. A zombie still exists, so
// this turns true only after the process has ended and has been waited for as well. Any other
// error, such as a lack of permission, means that it is there.
bool process_gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// ---------------------------------------------------------------------------
// The external agent's environment.

api::SessionLaunch launch_with(std::string agent, bool started, std::string key_secret, std::string model_token) {
  api::SessionLaunch launch;
  launch.set_server("http://127.0.0.1:9");
  launch.mutable_assignment()->set_agent(std::move(agent));
  // Calling mutable_started() is enough to make the field present, so it must stay untouched for
  // the case that expects no ZARNET_KEY_ID.
  if (started) {
    launch.mutable_started()->set_session_token("session-token-s3cret");
    launch.mutable_started()->set_key_id("key-1");
  }
  launch.set_key_secret(std::move(key_secret));
  launch.set_model_token(std::move(model_token));
  return launch;
}

TEST(HarnessEnvs, FromTheLaunchWithoutTheSessionsCredentials) {
  api::ModelEndpoint model;
  model.set_base_url("http://relay:8/route//");
  model.set_model("model-x");
  api::ModelEndpoint slashes;
  slashes.set_base_url("//");
  const Env fixed = {{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                     {"DISABLE_AUTOUPDATER", "1"},
                     {"CLAUDE_AGENT_ACP_PROTOCOL", "v1"},
                     {"ZARNET_SERVER", "http://127.0.0.1:9"}};
  // The lists are compared in order, so a case gives its variables in the order harness_envs adds
  // them, after the four fixed ones.
  auto with = [&](Env tail) {
    Env env = fixed;
    env.insert(env.end(), tail.begin(), tail.end());
    return env;
  };
  struct Case {
    std::string name;
    api::SessionLaunch launch;
    // Null stands for an agent without a model, and then no ANTHROPIC variable is expected.
    const api::ModelEndpoint* model;
    Env env;
  };
  // The community is what comes before the first ":a:". "did:c:a:x:a:y" gives "did:c", ":a:bot"
  // gives an empty value that is still set, and "did:c:bot" has no ":a:", so the variable is left
  // out. An empty model token likewise leaves out ANTHROPIC_API_KEY, whereas an empty model name
  // is passed on as an empty ANTHROPIC_MODEL.
  const std::vector<Case> cases = {
      {"everything", launch_with("did:c:a:bot", true, std::string(32, '\x01'), "model-token-s3cret"), &model,
       with({{"ZARNET_ACTOR", "did:c:a:bot"},
             {"ZARNET_COMMUNITY", "did:c"},
             {"ZARNET_KEY_ID", "key-1"},
             {"ANTHROPIC_BASE_URL", "http://relay:8/route"},
             {"ANTHROPIC_API_KEY", "model-token-s3cret"},
             {"ANTHROPIC_MODEL", "model-x"}})},
      {"no :a:", launch_with("did:c:bot", true, "k", ""), nullptr,
       with({{"ZARNET_ACTOR", "did:c:bot"}, {"ZARNET_KEY_ID", "key-1"}})},
      {":a: twice", launch_with("did:c:a:x:a:y", true, "k", ""), nullptr,
       with({{"ZARNET_ACTOR", "did:c:a:x:a:y"}, {"ZARNET_COMMUNITY", "did:c"}, {"ZARNET_KEY_ID", "key-1"}})},
      {"an empty community", launch_with(":a:bot", true, "k", ""), nullptr,
       with({{"ZARNET_ACTOR", ":a:bot"}, {"ZARNET_COMMUNITY", ""}, {"ZARNET_KEY_ID", "key-1"}})},
      {"no started", launch_with("did:c:a:bot", false, "k", ""), nullptr,
       with({{"ZARNET_ACTOR", "did:c:a:bot"}, {"ZARNET_COMMUNITY", "did:c"}})},
      {"an empty key", launch_with("did:c:a:bot", true, "", ""), nullptr,
       with({{"ZARNET_ACTOR", "did:c:a:bot"}, {"ZARNET_COMMUNITY", "did:c"}, {"ZARNET_KEY_ID", "key-1"}})},
      {"an empty model token", launch_with("did:c:a:bot", true, "k", ""), &model,
       with({{"ZARNET_ACTOR", "did:c:a:bot"},
             {"ZARNET_COMMUNITY", "did:c"},
             {"ZARNET_KEY_ID", "key-1"},
             {"ANTHROPIC_BASE_URL", "http://relay:8/route"},
             {"ANTHROPIC_MODEL", "model-x"}})},
      {"a base address of slashes", launch_with("did:c:a:bot", true, "k", "t"), &slashes,
       with({{"ZARNET_ACTOR", "did:c:a:bot"},
             {"ZARNET_COMMUNITY", "did:c"},
             {"ZARNET_KEY_ID", "key-1"},
             {"ANTHROPIC_BASE_URL", ""},
             {"ANTHROPIC_API_KEY", "t"},
             {"ANTHROPIC_MODEL", ""}})},
  };
  for (const auto& c : cases) {
    const Env env = harness_envs(c.launch.assignment(), c.launch, c.model);
    EXPECT_EQ(env, c.env) << c.name;
    for (const auto& [name, value] : env) {
      EXPECT_NE(name, "ZARNET_SESSION_TOKEN") << c.name;
      EXPECT_NE(name, "ZARNET_KEY_SECRET") << c.name;
      // The values are searched too, so the session token is found under whatever name it might be
      // passed.
      EXPECT_EQ(value.find("session-token-s3cret"), std::string::npos) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------
// The hand-shake, against agents that answer what the SDK never would.

api::SessionLaunch acp_launch(const Servers& s, std::string command, std::vector<std::string> args) {
  api::SessionLaunch launch;
  // Parsing replaces the whole message, so the command and its arguments have to be set
  // afterwards.
  EXPECT_TRUE(launch.ParseFromString(testing::launch_bytes(s.launch_text(0, 2))));
  launch.set_acp_command(std::move(command));
  for (auto& arg : args) launch.add_acp_args(std::move(arg));
  return launch;
}

// Runs the session with acp_live behind the seam; the live phase's failure text.
std::string run_session(api::SessionLaunch launch, Harness harness) {
  asio::io_context ioc;
  // Nothing writes to this watch, so the session has to end by itself and not by a halt.
  auto [writer, signal] = zarnet_platform::async::make_watch(Halt::none);
  std::string failure;
  // run_with reports success even when the live phase fails, as the completion handler below
  // expects. The wrapper therefore copies the error's text on its way through and hands the result
  // on unchanged.
  Live live = [&](LiveStart start) -> Task<Ending> {
    auto op = acp_live(std::move(start), harness);
    auto ended = co_await std::move(op);
    if (!ended) failure = ended.error().message();
    co_return ended;
  };
  bool done = false;
  asio::co_spawn(ioc, run_with(std::move(launch), std::move(signal), std::move(live)),
                 [&](std::exception_ptr e, std::expected<void, Error> result) {
                   if (e) std::rethrow_exception(e);
                   EXPECT_TRUE(result.has_value()) << result.error().message();
                   done = true;
                   ioc.stop();
                 });
  // Ends a session that hangs: run() returns after 20 s with done still false, and the test fails
  // instead of blocking. When the session does end, its handler stops the context, since this
  // pending timer would otherwise keep run() going for the rest of the 20 s.
  asio::steady_timer guard(ioc, 20s);
  guard.async_wait([&](boost::system::error_code ec) {
    if (!ec) ioc.stop();
  });
  ioc.run();
  EXPECT_TRUE(done) << "the session did not end";
  return failure;
}

TEST(AcpLive, HandShakeFailuresEndTheSessionAndTheAgent) {
  if (!have_peers()) GTEST_SKIP() << "node or the peers' packages are missing";
  struct Case {
    std::string name;
    std::string mode;  // of raw_acp_agent.mjs; empty: no agent starts
    std::string error;
  };
  // The type of the version counts as well as its value: 1.0 and "1" are refused just as 2 is.
  const std::vector<Case> cases = {
      {"version 1.0", "version-1.0", "the ACP harness does not speak protocol version 1"},
      {"version \"1\"", "version-text", "the ACP harness does not speak protocol version 1"},
      {"version 2", "version-2", "the ACP harness does not speak protocol version 1"},
      {"no answer to initialize", "silent", "the ACP harness did not answer initialize"},
      {"a numeric session id", "numeric-session", "the ACP harness opened no session"},
      {"an agent that exits at once", "exit", "the ACP harness closed its output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Servers s;
    Record record;
    auto launch = acp_launch(s, ZARNET_NODE, {(peers / "raw_acp_agent.mjs").string(), record.path.string(), c.mode});
    // The short wait is for the silent agent, which is given up after 2 s, well before the 20 s
    // guard in run_session.
    const std::string failure = run_session(std::move(launch), Harness{.waits = {.handshake = 2s}});
    EXPECT_EQ(failure, c.error);
    // People in the chat see the same general card whatever went wrong; the precise reason is in
    // the failure text alone.
    EXPECT_EQ(s.record(), (std::vector<std::string>{"started", "card Something went wrong; I stopped.",
                                                    "stopped SESSION_STOP_REASON_FAILED"}));
    const auto lines = record.lines();
    ASSERT_FALSE(lines.empty());
    // The peer's first record line carries its process id. The session may be over slightly before
    // the agent has been ended and waited for, hence the polling for up to 5 s.
    const pid_t pid = lines.front()["pid"].get<pid_t>();
    EXPECT_TRUE(Servers::eventually([&] { return process_gone(pid); }, 5s)) << "the agent still runs";
  }
}

TEST(AcpLive, AnAgentThatCannotStartOrAModelOfAnotherApi) {
  {
    Servers s;
    auto launch = acp_launch(s, "/nonexistent/acp-agent", {});
    EXPECT_EQ(run_session(std::move(launch), {}), "the ACP harness failed: No such file or directory");
    EXPECT_TRUE(s.recorded("stopped SESSION_STOP_REASON_FAILED"));
  }
  {
    Servers s;
    Record record;
    auto launch = acp_launch(s, ZARNET_NODE, {(peers / "raw_acp_agent.mjs").string(), record.path.string(), "exit"});
    // The model's API is checked before the agent is started. The command here is one that would
    // run and write to the record, so a record that stays empty shows that no process came up.
    launch.mutable_assignment()->mutable_model()->set_api(api::MODEL_API_OPENAI_COMPATIBLE);
    EXPECT_EQ(run_session(std::move(launch), {}),
              "the ACP harness needs an Anthropic Messages model; this agent's model uses API 3");
    EXPECT_TRUE(s.recorded("stopped SESSION_STOP_REASON_FAILED"));
    EXPECT_TRUE(record.lines().empty()) << "the agent was started";
  }
}

// ---------------------------------------------------------------------------
// A whole session in the host program, with an agent on the official ACP SDK.

TEST(AcpLive, AWholeSessionWithAnAgentOnTheSdk) {
  if (!have_peers()) GTEST_SKIP() << "node or the peers' packages are missing";
  // Both rounds run the same session; only the peer's extra argument differs. The session/new
  // request is expected to carry systemPrompt in the second round and to lack the field altogether
  // in the first.
  for (const bool system_prompt : {false, true}) {
    SCOPED_TRACE(system_prompt ? "with a system prompt" : "without one");
    Servers s;
    Record record;
    std::string text = s.launch_text(2, 2);
    // The launch is protobuf text, so paths are escaped before they go between quotes. Repeated
    // acp_args lines add up in order: the script, its record file, then the optional switch.
    text += fmt::format("acp_command: \"{}\"\n", testing::escaped(ZARNET_NODE));
    text += fmt::format("acp_args: \"{}\"\n", testing::escaped((peers / "acp_session_agent.mjs").string()));
    text += fmt::format("acp_args: \"{}\"\n", testing::escaped(record.path.string()));
    if (system_prompt) text += "acp_args: \"system-prompt\"\n";
    // These variables are taken out of the host's environment so that values set where the tests
    // run cannot pass for the ones checked further down.
    testing::Child host(ZARNET_AGENT_HOST, {.unset = {"ZARNET_LOG", "ZARNET_MCP_ADDR", "ZARNET_MCP_TOKEN"}});
    host.write(testing::launch_line(text));
    // The first turn starts at once; a second mention in the thread starts another.
    ASSERT_TRUE(Servers::eventually([&] { return s.recorded("message \"I looked at the members.\\n\\n— Planner\""); }))
        << host.err();
    zarnet_client::Identity ada(zarnet_testing::test_key(2), std::string(testing::community),
                                std::string(testing::ada_did), "ada-key");
    zarnet::chat::v1::Message again;
    again.set_text("@Planner once more");
    again.add_mentions(std::string(testing::agent_did));
    std::vector<zarnet_proto::event::Ref> refs(1);
    // The reference to the question places the message in the session's thread. A mention in
    // another thread would start no turn, as OnlyACallOnTheAgentStartsATurn shows, and the host
    // would go idle after one answer.
    refs[0].set_kind(zarnet::event::v1::REF_KIND_THREAD_ROOT);
    refs[0].set_id(s.question());
    auto event = ada.sign("zarnet.chat.v1.Message", "general", std::move(refs), zarnet_proto::pb::encode(again));
    ASSERT_TRUE(event.has_value());
    s.chat().store(std::move(*event));
    // The host leaves by itself once it has been idle, with exit code 0. Reading the record after
    // that gives the complete one, so the count of two answers, one for each turn, is final.
    ASSERT_EQ(host.wait(20s), 0) << host.err();

    const auto record_lines = s.record();
    EXPECT_EQ(std::count(record_lines.begin(), record_lines.end(), "message \"I looked at the members.\\n\\n— Planner\""),
              2)
        << host.err();
    EXPECT_EQ(record_lines.back(), "stopped SESSION_STOP_REASON_IDLE");
    EXPECT_EQ(record_lines[record_lines.size() - 2], "card Done.");

    auto init = record.step("initialize");
    ASSERT_TRUE(init.has_value());
    EXPECT_EQ((*init)["params"]["protocolVersion"], 1);
    EXPECT_EQ((*init)["params"]["clientInfo"],
              Json::parse(R"({"name":"zarnet-agent-host","title":"Zarnet","version":"0.0.0"})"));
    EXPECT_EQ((*init)["params"]["clientCapabilities"]["auth"], Json::parse(R"({"terminal":false})"));
    auto opened = record.step("session/new");
    ASSERT_TRUE(opened.has_value());
    const Json& params = (*opened)["params"];
    EXPECT_TRUE(std::filesystem::path(params["cwd"].get<std::string>()).is_absolute());
    ASSERT_EQ(params["mcpServers"].size(), 1u);
    EXPECT_EQ(params["mcpServers"][0]["name"], "zarnet");
    // The session's tools reach the agent through an MCP server that it starts itself, with "mcp"
    // as the sole argument.
    EXPECT_EQ(params["mcpServers"][0]["args"], Json::parse(R"(["mcp"])"));
    EXPECT_EQ(params.contains("systemPrompt"), system_prompt);
    if (system_prompt) {
      EXPECT_EQ(params["systemPrompt"]["mode"], "append");
      EXPECT_NE(params["systemPrompt"]["content"][0]["text"].get<std::string>().find("Help the team plan."),
                std::string::npos);
    }
    auto tools = record.step("tools");
    ASSERT_TRUE(tools.has_value());
    EXPECT_NE(std::ranges::find((*tools)["names"], Json("list_members")), (*tools)["names"].end());
    auto call = record.step("call");
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ((*call)["isError"], false) << (*call)["text"];
    auto prompt = record.step("prompt");
    ASSERT_TRUE(prompt.has_value());
    EXPECT_EQ((*prompt)["sessionId"], "peer-session");

    // HarnessEnvs checks the list that is built; this checks what the agent's process really
    // received, including anything it inherited from the host.
    auto env = record.step("env");
    ASSERT_TRUE(env.has_value());
    const Json& vars = (*env)["env"];
    EXPECT_FALSE(vars.contains("ZARNET_SESSION_TOKEN"));
    EXPECT_FALSE(vars.contains("ZARNET_KEY_SECRET"));
    EXPECT_EQ(vars.value("ZARNET_ACTOR", ""), testing::agent_did);
    EXPECT_EQ(vars.value("ZARNET_COMMUNITY", ""), testing::community);
    EXPECT_EQ(vars.value("ZARNET_KEY_ID", ""), "key-1");
    EXPECT_EQ(vars.value("ZARNET_SERVER", ""), s.chat().base_url());
    EXPECT_EQ(vars.value("ANTHROPIC_API_KEY", ""), "model-token-s3cret");
    EXPECT_EQ(vars.value("ANTHROPIC_MODEL", ""), "model-x");
    // The agent's own environment and the entry for its MCP server must name the same address and
    // token. The comparison goes by position, so the address has to stay first in that entry's
    // list and the token second.
    EXPECT_EQ(vars.value("ZARNET_MCP_ADDR", ""), params["mcpServers"][0]["env"][0]["value"]);
    EXPECT_EQ(vars.value("ZARNET_MCP_TOKEN", ""), params["mcpServers"][0]["env"][1]["value"]);
    for (const auto& [name, value] : vars.items()) {
      EXPECT_EQ(value.get<std::string>().find("session-token-s3cret"), std::string::npos) << name;
    }
    // The model token is meant to reach the agent, as checked above, but must not show up in what
    // the host logs.
    EXPECT_EQ(host.err().find("model-token-s3cret"), std::string::npos) << host.err();
  }
}

// The card's lines other than its life-cycle line: "KIND STATE title|text".
std::vector<std::string> work_lines(Servers& s) {
  std::vector<std::string> out;
  for (const auto& published : s.chat().publishes()) {
    const auto& event = published.publish.event();
    auto header = zarnet_proto::event::decode_header(event.header());
    // Chat messages, and events that do not decode, are passed over without failing the test, so a
    // missing line shows up only when a caller compares the whole list.
    if (!header || header->type() != "zarnet.agent.v1.Activity") continue;
    auto activity = zarnet_proto::pb::decode<zarnet::agent::v1::Activity>(event.body());
    if (!activity || activity->kind() == zarnet::agent::v1::ACTIVITY_KIND_LIFECYCLE) continue;
    out.push_back(fmt::format("{} {} {}|{}", zarnet::agent::v1::ActivityKind_Name(activity->kind()),
                              zarnet::agent::v1::ActivityStatus_Name(activity->status()), activity->title(),
                              activity->summary()));
  }
  return out;
}

// The whole road on loopback: the host with the scripted agent as its external agent.
// Ada's mention carries a directive: a permission that Ada approves through the
// server, one session tool through the mcp proxy, the environment check and a text.
TEST(AcpLive, TheScriptedAgentsWholeRoad) {
  Servers s;
  auto& http = s.chat().http();
  api::CreateApprovalResponse created;
  created.mutable_approval()->set_id("ap-1");
  http.answer("/v1/agents/approvals/create", zarnet_testing::reply(created));
  // Plays Ada's part: whatever approval the host asks about is approved at once. The id "ap-1"
  // that the create route handed out comes back here in the question. A request that names no
  // approval is held open, as a long poll with no news would be.
  http.route("/v1/agents/decisions/wait", [](const zarnet_testing::Request& request) -> zarnet_testing::Answer {
    api::WaitDecisionsRequest asked;
    if (!asked.ParseFromString(request.body) || asked.approvals().empty()) return zarnet_testing::Hold{};
    api::WaitDecisionsResponse answer;
    for (const auto& id : asked.approvals()) {
      auto* approval = answer.add_approvals();
      approval->set_id(id);
      approval->set_state(api::APPROVAL_STATE_APPROVED);
      approval->set_decided_by(std::string(testing::ada_did));
    }
    return zarnet_testing::reply(answer);
  });

  std::string text = s.launch_text(2, 2);
  // The host's own program also plays the agent, under another argument, so this test needs no
  // node and is not skipped without the peers.
  text += fmt::format("acp_command: \"{}\"\n", testing::escaped(ZARNET_AGENT_HOST));
  text += "acp_args: \"scripted-acp\"\n";
  testing::Child host(ZARNET_AGENT_HOST, {.unset = {"ZARNET_LOG", "ZARNET_MCP_ADDR", "ZARNET_MCP_TOKEN"}});
  host.write(testing::launch_line(text));
  // The question itself has no directive: the agent's closing text only.
  ASSERT_TRUE(Servers::eventually([&] { return s.recorded("message \"Done from ACP.\\n\\n— Planner\""); }))
      << host.err();

  zarnet_client::Identity ada(zarnet_testing::test_key(2), std::string(testing::community),
                              std::string(testing::ada_did), "ada-key");
  zarnet::chat::v1::Message asked;
  // The JSON after "ACP-DIRECTIVE: " scripts the turn. The leading space in "say" matters, because
  // the text is joined directly to the outcome of the permission: "The command was allowed." and "
  // All checked." become the one message counted below.
  asked.set_text(R"(@Planner please run the tests ACP-DIRECTIVE: {"permission":{"title":"make test","kind":"execute","rawInput":{"command":"make test"}},"calls":[{"name":"list_members","arguments":{}}],"checkEnv":true,"say":" All checked."})");
  asked.add_mentions(std::string(testing::agent_did));
  std::vector<zarnet_proto::event::Ref> refs(1);
  refs[0].set_kind(zarnet::event::v1::REF_KIND_THREAD_ROOT);
  refs[0].set_id(s.question());
  auto event = ada.sign("zarnet.chat.v1.Message", "general", std::move(refs), zarnet_proto::pb::encode(asked));
  ASSERT_TRUE(event.has_value());
  s.chat().store(std::move(*event));
  ASSERT_EQ(host.wait(30s), 0) << host.err();

  const auto record = s.record();
  EXPECT_EQ(std::count(record.begin(), record.end(), "message \"The command was allowed. All checked.\\n\\n— Planner\""),
            1)
      << fmt::format("{}", fmt::join(record, " | "));
  EXPECT_EQ(std::count(record.begin(), record.end(), "message \"Done from ACP.\\n\\n— Planner\""), 1);
  ASSERT_GE(record.size(), 2u);
  EXPECT_EQ(record[record.size() - 2], "card Done.");
  EXPECT_EQ(record.back(), "stopped SESSION_STOP_REASON_IDLE");

  // Just one approval is expected: the command needs one, while the list_members call goes through
  // without asking. The request is searched as text, so the check holds whichever field carries
  // the command.
  std::size_t approvals = 0;
  for (const auto& request : http.requests()) {
    if (request.path() != "/v1/agents/approvals/create") continue;
    ++approvals;
    api::CreateApprovalRequest create;
    ASSERT_TRUE(create.ParseFromString(request.body));
    EXPECT_NE(create.DebugString().find("make test"), std::string::npos) << create.DebugString();
  }
  EXPECT_EQ(approvals, 1u);

  // What the server saw, for a person running this test by hand.
  std::cout << "what the fake chat server saw:\n";
  for (const auto& line : record) std::cout << "  " << line << "\n";
  for (const auto& line : work_lines(s)) std::cout << "  card line: " << line << "\n";
  std::cout << "  approvals asked: " << approvals << "\n";

  // The plan of each turn, and the tool call of the second with its result.
  const std::string started = "ACTIVITY_KIND_PLAN ACTIVITY_STATUS_RUNNING Plan|- [in_progress] Follow the scripted directive";
  const std::string completed = "ACTIVITY_KIND_PLAN ACTIVITY_STATUS_DONE Plan|- [completed] Follow the scripted directive";
  // The first turn leaves only its plan, running and then done. The second puts the tool call's
  // two lines between the same pair, and the permission adds no line here. The running call has no
  // text yet, so its line ends at the bar.
  EXPECT_EQ(work_lines(s), (std::vector<std::string>{
                               started,
                               completed,
                               started,
                               "ACTIVITY_KIND_TOOL_CALL ACTIVITY_STATUS_RUNNING list_members|",
                               "ACTIVITY_KIND_TOOL_CALL ACTIVITY_STATUS_DONE list_members|- Ada — member, offline — "
                               "did:zarnet:test:ada",
                               completed,
                           }));
}

// ---------------------------------------------------------------------------
// The loop between turns, with a turn of the test's own.

// What the test's turns saw, and how they end.
struct Turns {
  int count = 0;
  std::vector<std::vector<std::string>> work;  // the state's work at each turn's start
  // Decides how each turn ends, and may change the state, since turns_of calls it with the lock
  // held. By default a turn is simply done.
  std::function<TurnEnd(State&)> end = [](State&) { return TurnEnd{turn_end::Done{}}; };
};

TurnRunner turns_of(Turns& turns) {
  // The runner holds a reference, so the Turns object has to outlive the loop; the tests keep it
  // on their stack until run_loop has returned.
  return [&turns](Turn turn) -> Task<TurnEnd> {
    // Held until the turn returns. The loop must have let go of the lock before it starts a turn,
    // or both would wait for ever.
    auto held = co_await turn.shared->lock.lock();
    ++turns.count;
    turns.work.push_back(turn.shared->state.work);
    co_return turns.end(turn.shared->state);
  };
}

// A client whose agent never answers: the test's turns do not speak to it.
acp::Client quiet_client(asio::any_io_executor ex) {
  // The client writes to in[1] and reads from out[0], and the stream descriptors take over closing
  // those two. The opposite ends are closed here, so nobody reads a request and the client soon
  // sees the end of its input.
  int in[2];
  int out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  ::close(in[0]);
  ::close(out[1]);
  auto connected = acp::connect(asio::posix::stream_descriptor(ex, in[1]), asio::posix::stream_descriptor(ex, out[0]));
  return connected.client;
}

struct LoopRun {
  // Starts as an error, so a run that gives up before live_loop cannot pass for one that ended
  // well.
  std::expected<Ending, Error> ended = std::unexpected(Error::tool("not run"));
  std::chrono::steady_clock::duration took{};
};

struct LoopCase {
  std::chrono::steady_clock::duration idle = 0s;
  bool start_working = false;
  bool in_thread = true;
  Halt halt = Halt::none;
  // A refused poll is tried again after only 50 ms, which fits the retry tests into their one
  // second of idle time.
  LiveWaits waits = {.awaited_news = 30s, .decisions_wait_ms = 25000, .decisions_retry = 50ms};
  std::function<void(State&)> before;  // under the lock, before the loop starts
  // Runs beside the loop once it has subscribed.
  std::function<asio::awaitable<void>(Servers&)> beside;
};

asio::awaitable<void> pause_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

LoopRun run_loop(Servers& s, const LoopCase& c, Turns& turns) {
  LoopRun run;
  asio::io_context ioc;
  zarnet_testing::run(ioc, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // An empty root makes it a session in the conversation rather than in a thread, which changes
    // the waiting card.
    std::string root = c.in_thread ? s.question() : std::string();
    auto shared = co_await testing::shared_on(s, std::move(root));
    CO_ASSERT(shared != nullptr);
    if (c.before) {
      // The lock is released at the end of this block; kept any longer, it would block the first
      // turn, which takes the same one.
      auto held = co_await shared->lock.lock();
      c.before(shared->state);
    }
    // The signal already holds the case's value, so Halt::stop is there before the loop takes its
    // first step.
    auto [writer, signal] = zarnet_platform::async::make_watch(c.halt);
    if (c.beside) {
      auto beside = [&s, &c]() -> asio::awaitable<void> {
        // Cases read subscriptions(1)[0] for the id to act on, so the list must not be empty by
        // then. Waiting also means that a stored message meets a loop that is already listening.
        std::function<bool(const zarnet_testing::FakeChatServer&)> subscribed = [](const auto& chat) {
          return !chat.subscriptions(1).empty();
        };
        co_await s.chat().eventually(std::move(subscribed));
        co_await c.beside(s);
      };
      asio::co_spawn(ex, beside(), asio::detached);
    }
    LiveLoop loop{.idle = c.idle,
                  .shared = shared,
                  .client = quiet_client(ex),
                  .acp_session = "acp-1",
                  .halt = signal,
                  .start_working = c.start_working};
    // Only the loop is timed, without the set-up before it, because one test draws conclusions
    // from how long the idle clock ran.
    const auto started = std::chrono::steady_clock::now();
    auto op = live_loop(std::move(loop), turns_of(turns), c.waits);
    run.ended = co_await std::move(op);
    run.took = std::chrono::steady_clock::now() - started;
  });
  // The quiet client's reader and writer end once nothing holds it.
  ioc.restart();
  // Runs what is ready without waiting for more. A context whose run has finished does nothing
  // until it is restarted, so the order of these two calls matters.
  ioc.poll();
  return run;
}

// A message signed by Ada, in the thread of the question or in another one.
zarnet::event::v1::SignedEvent message_from(std::string_view author, int key, std::string thread, bool mention) {
  zarnet_client::Identity who(zarnet_testing::test_key(key), std::string(testing::community), std::string(author),
                              "key");
  zarnet::chat::v1::Message message;
  message.set_text("@Planner here");
  if (mention) message.add_mentions(std::string(testing::agent_did));
  std::vector<zarnet_proto::event::Ref> refs;
  // With an empty thread the message carries no reference at all, rather than one with an empty
  // id.
  if (!thread.empty()) {
    auto& ref = refs.emplace_back();
    ref.set_kind(zarnet::event::v1::REF_KIND_THREAD_ROOT);
    ref.set_id(std::move(thread));
  }
  auto event = who.sign("zarnet.chat.v1.Message", "general", std::move(refs), zarnet_proto::pb::encode(message));
  // A failed signing marks the test as failed and goes on with an empty event, so that the value
  // is not read from an error.
  if (!event) ADD_FAILURE() << event.error().message();
  return event.value_or(zarnet::event::v1::SignedEvent{});
}

TEST(LiveLoop, IdleHaltAndTheStream) {
  auto waiting = [](State& state) { state.waiting = "an answer from Ada"; };
  auto approvals = [](State& state) { state.place.awaiting.approvals = {"ap-1"}; };
  struct Case {
    std::string name;
    LoopCase loop;
    Ending ending;
    int turns = 0;
  };
  // What the session still waits for decides how an idle end is named: with an idle time of 0 and
  // a bare state it is done, and with a waiting text or a pending approval it is paused. The cases
  // with 60 s of idle time must be ended by something else, a halt, a resync or a revoked scope,
  // or the test would run for a minute.
  std::vector<Case> cases = {
      {"idle 0", {}, Ending::done},
      {"idle 0 while waiting", {.before = waiting}, Ending::paused},
      {"halted before the start", {.idle = 60s, .halt = Halt::stop}, Ending::halted},
      {"a turn at the start, then idle", {.start_working = true}, Ending::done, 1},
      {"resync", {.idle = 60s, .beside = [](Servers& s) -> asio::awaitable<void> {
                    s.chat().resync(1, s.chat().subscriptions(1)[0].sub_id, 1);
                    co_return;
                  }},
       Ending::done},
      {"scope revoked", {.idle = 60s, .beside = [](Servers& s) -> asio::awaitable<void> {
                           s.chat().revoke_scope(1, s.chat().subscriptions(1)[0].sub_id, "general");
                           co_return;
                         }},
       Ending::done},
      {"approvals pending at the idle time",
       {.idle = 600ms, .waits = {.awaited_news = 50ms, .decisions_wait_ms = 25000}, .before = approvals},
       Ending::paused},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Servers s;
    // Leaves the polls unanswered, so the pending approval is still pending when the idle time is
    // up.
    s.chat().http().answer("/v1/agents/decisions/wait", zarnet_testing::Hold{});
    Turns turns;
    const auto run = run_loop(s, c.loop, turns);
    ASSERT_TRUE(run.ended.has_value()) << run.ended.error().message();
    EXPECT_EQ(*run.ended, c.ending);
    EXPECT_EQ(turns.count, c.turns);
    if (c.name == "approvals pending at the idle time") {
      // The news wait is cut at 50 ms: one long poll started per round.
      std::size_t polls = 0;
      for (const auto& r : s.chat().http().requests()) polls += r.path() == "/v1/agents/decisions/wait";
      // In 600 ms there is room for about twelve rounds of 50 ms. Asking for four leaves slack for
      // a slow machine, yet one poll kept open for the whole time would still fail.
      EXPECT_GE(polls, 4u);
    }
  }
}

TEST(LiveLoop, OnlyACallOnTheAgentStartsATurn) {
  struct Case {
    std::string name;
    std::string author;
    int key;
    bool other_thread;
    bool mention;
    int turns;
  };
  // All three messages mention the agent, so the thread and the author make the difference. The
  // agent's own message must not count, or an answer of its own could call it again.
  const std::vector<Case> cases = {
      {"a mention in the thread", std::string(testing::ada_did), 2, false, true, 1},
      {"a mention in another thread", std::string(testing::ada_did), 2, true, true, 0},
      {"the agent's own message", std::string(testing::agent_did), 1, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Servers s;
    Turns turns;
    LoopCase loop{.idle = 1500ms, .beside = [&c](Servers& s) -> asio::awaitable<void> {
                    // One second falls inside the idle time of 1.5 s, so the loop is still there
                    // to see the message, and late enough for a restarted clock to show clearly in
                    // the time taken.
                    co_await pause_for(1000ms);
                    s.chat().store(message_from(c.author, c.key, c.other_thread ? std::string(32, 'x') : s.question(), c.mention));
                  }};
    const auto run = run_loop(s, loop, turns);
    ASSERT_TRUE(run.ended.has_value()) << run.ended.error().message();
    EXPECT_EQ(*run.ended, Ending::done);
    EXPECT_EQ(turns.count, c.turns);
    if (c.turns == 0) {
      // The idle clock ran on from the start: restarted by the message, the loop
      // would have lasted 2.5 s.
      EXPECT_LT(run.took, 2200ms);
    } else {
      EXPECT_TRUE(s.recorded("card Working on it."));
      EXPECT_TRUE(s.recorded("card Waiting for news in the thread."));
    }
  }
}

TEST(LiveLoop, AfterATurnTheCardSaysWhatTheSessionWaitsFor) {
  struct Case {
    std::string name;
    bool in_thread;
    bool waits;
    std::string card;
  };
  // The idle time stays 0 here, so the loop ends right after the turn at the start and the record
  // holds exactly two cards. The text of a waiting turn becomes the card word for word.
  const std::vector<Case> cases = {
      {"in a thread", true, false, "card Waiting for news in the thread."},
      {"in the conversation", false, false, "card Waiting for news in the conversation."},
      {"waiting for someone", true, true, "card an answer from Ada"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Servers s;
    Turns turns;
    if (c.waits) turns.end = [](State&) { return TurnEnd{turn_end::Waiting{"an answer from Ada"}}; };
    const auto run = run_loop(s, {.start_working = true, .in_thread = c.in_thread}, turns);
    ASSERT_TRUE(run.ended.has_value()) << run.ended.error().message();
    EXPECT_EQ(*run.ended, c.waits ? Ending::paused : Ending::done);
    EXPECT_EQ(s.record(), (std::vector<std::string>{"card Working on it.", c.card}));
    // The state is saved on both sides of the turn: first marked as working, then no longer
    // working and with the text of what it waits for, which is empty after a turn that was done.
    const auto saves = s.saves();
    ASSERT_EQ(saves.size(), 2u);
    EXPECT_TRUE(saves[0].checkpoint().working());
    EXPECT_FALSE(saves[1].checkpoint().working());
    EXPECT_EQ(saves[1].checkpoint().waiting(), c.waits ? "an answer from Ada" : "");
  }
  {
    SCOPED_TRACE("a halted turn");
    Servers s;
    Turns turns;
    // A halted turn ends the loop at once; 60 s of idle time would otherwise follow it.
    turns.end = [](State&) { return TurnEnd{turn_end::Halted{}}; };
    const auto run = run_loop(s, {.idle = 60s, .start_working = true}, turns);
    ASSERT_TRUE(run.ended.has_value());
    EXPECT_EQ(*run.ended, Ending::halted);
  }
}

api::AgentApproval approval(std::string id, api::ApprovalState state, std::string action) {
  api::AgentApproval a;
  a.set_id(std::move(id));
  a.set_state(state);
  a.set_action(std::move(action));
  a.set_decided_by(std::string(testing::ada_did));
  return a;
}

// The pull request and the error shape the note that the loop writes. A pushed branch with an
// address is reported with "; pull request: " and the address, and without one with ", and it was
// pushed".
api::AgentPush push(std::string id, api::PushState state, std::string pr, std::string error = {}) {
  api::AgentPush p;
  p.set_id(std::move(id));
  p.set_state(state);
  p.set_branch("fix");
  p.set_remote("origin");
  p.set_pull_request_url(std::move(pr));
  p.set_error(std::move(error));
  p.set_decided_by(std::string(testing::ada_did));
  return p;
}

// The decisions route as the server answers it: the decided ones among those asked
// for, on every poll, after the first `refusals` polls got the refusal. Each answer
// waits a little, so that the subscription's catching up comes first.
void decide(Servers& s, api::WaitDecisionsResponse decided, std::size_t refusals = 0,
            std::optional<zarnet_testing::Response> refusal = std::nullopt) {
  // The route's handler outlives this call and holds copies of what it uses. Behind a shared
  // pointer the count stays a single one, even if the handler itself is copied, and being atomic
  // it can be raised from any thread that serves a request.
  auto polls = std::make_shared<std::atomic<std::size_t>>(0);
  s.chat().http().route("/v1/agents/decisions/wait", [=](const zarnet_testing::Request& request) -> zarnet_testing::Answer {
    std::this_thread::sleep_for(50ms);
    // The count is raised before it is compared, so with refusals at 0 the first poll already
    // compares 1 and the empty refusal is not touched. A caller that asks for refusals must also
    // pass the response. With 2, polls one and two are refused and the third is answered.
    if (++*polls <= refusals) return *refusal;
    api::WaitDecisionsRequest asked;
    if (!asked.ParseFromString(request.body)) return zarnet_testing::Response{.status = 400};
    api::WaitDecisionsResponse answer;
    // Only what was asked for is returned. Once the loop has taken "ap-1" off its list it no
    // longer asks for it, so the same decision does not come back and start a second turn.
    for (const auto& a : decided.approvals()) {
      if (std::ranges::find(asked.approvals(), a.id()) != asked.approvals().end()) *answer.add_approvals() = a;
    }
    for (const auto& p : decided.pushes()) {
      if (std::ranges::find(asked.pushes(), p.id()) != asked.pushes().end()) *answer.add_pushes() = p;
    }
    // With nothing decided among the ids asked for, the poll is held open. An empty answer would
    // come back at once and could have the loop polling without a pause.
    if (answer.approvals_size() == 0 && answer.pushes_size() == 0) return zarnet_testing::Hold{};
    return zarnet_testing::reply(answer);
  });
}

TEST(LiveLoop, PeoplesDecisionsBecomeNotesAndOneTurn) {
  struct Case {
    std::string name;
    api::WaitDecisionsResponse answer;
    std::string note;
  };
  // Each case decides one of the three things awaited below and expects one note. The decisions
  // name Ada by her identifier, while the notes show her name.
  std::vector<Case> cases(5);
  cases[0].name = "an approval refused";
  *cases[0].answer.add_approvals() = approval("ap-1", api::APPROVAL_STATE_REFUSED, "run the whole test suite again");
  cases[0].note = "people decided: your request to run the whole test suite again was refused by Ada";
  cases[1].name = "pushed, with a pull request";
  *cases[1].answer.add_pushes() = push("pu-1", api::PUSH_STATE_PUSHED, "https://git.example/pr/1");
  cases[1].note = "people decided: Ada approved the push of fix to origin; pull request: https://git.example/pr/1";
  cases[2].name = "pushed";
  *cases[2].answer.add_pushes() = push("pu-1", api::PUSH_STATE_PUSHED, "");
  cases[2].note = "people decided: Ada approved the push of fix to origin, and it was pushed";
  cases[3].name = "refused";
  *cases[3].answer.add_pushes() = push("pu-1", api::PUSH_STATE_REFUSED, "");
  cases[3].note = "people decided: Ada refused the push of fix to origin";
  cases[4].name = "failed";
  *cases[4].answer.add_pushes() = push("pu-1", static_cast<api::PushState>(5), "", "the remote refused");
  cases[4].note = "people decided: Ada approved the push of fix to origin, but it failed: the remote refused";

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Servers s;
    decide(s, c.answer);
    Turns turns;
    LoopCase loop{.idle = 500ms, .before = [](State& state) {
                    // No case decides "ap-2", so something is left to wait for whichever answer
                    // came.
                    state.place.awaiting.approvals = {"ap-1", "ap-2"};
                    state.place.awaiting.pushes = {"pu-1"};
                  }};
    const auto run = run_loop(s, loop, turns);
    ASSERT_TRUE(run.ended.has_value()) << run.ended.error().message();
    ASSERT_EQ(turns.count, 1);
    EXPECT_EQ(turns.work[0], std::vector<std::string>{c.note});
    // What was decided is off the lists; the rest is still awaited.
    EXPECT_EQ(*run.ended, Ending::paused);
  }
}

TEST(LiveLoop, ADecisionsPollThatFails) {
  api::WaitDecisionsResponse answer;
  *answer.add_approvals() = approval("ap-1", api::APPROVAL_STATE_APPROVED, "deploy");
  struct Case {
    std::string name;
    zarnet_testing::Response refusal;
    std::size_t refusals;
    bool goes_on;
  };
  // Two refusals are over quickly: three polls of about 50 ms and two retries of 50 ms make some
  // 250 ms, well within the idle time of 1 s. The count of 1000 for Forbidden is more than the
  // loop could get through, so only giving up at the refusal, and not a later answer, can explain
  // its end.
  const std::vector<Case> cases = {
      {"Unavailable, retried", zarnet_testing::refuse(503, api::ERROR_CODE_UNAVAILABLE, "down"), 2, true},
      {"RateLimited, retried", zarnet_testing::refuse(429, api::ERROR_CODE_RATE_LIMITED, "slow down"), 2, true},
      {"Forbidden ends it", zarnet_testing::refuse(403, api::ERROR_CODE_FORBIDDEN, "no"), 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Servers s;
    decide(s, answer, c.refusals, c.refusal);
    Turns turns;
    LoopCase loop{.idle = 1s, .before = [](State& state) { state.place.awaiting.approvals = {"ap-1"}; }};
    const auto run = run_loop(s, loop, turns);
    // A refusal that is not retried ends the whole loop with an error. Had it been ignored, the
    // idle time would have ended the loop with a value instead.
    if (!c.goes_on) {
      ASSERT_FALSE(run.ended.has_value());
      EXPECT_EQ(turns.count, 0);
      continue;
    }
    ASSERT_TRUE(run.ended.has_value()) << run.ended.error().message();
    // "ap-1" was all the session waited for, so once it is decided the end is done and not paused.
    EXPECT_EQ(*run.ended, Ending::done);
    ASSERT_EQ(turns.count, 1);
    EXPECT_EQ(turns.work[0], std::vector<std::string>{"people decided: your request to deploy was approved by Ada"});
  }
  {
    SCOPED_TRACE("no answer within the wait and its grace");
    Servers s;
    s.chat().http().answer("/v1/agents/decisions/wait", zarnet_testing::Hold{});
    Turns turns;
    // The loop's own deadline is tested here: 50 ms of wait and 50 ms of grace, then 50 ms until
    // the next try, make about 150 ms a round. That leaves room for some four polls in 700 ms, and
    // two are enough to show that it asks again. A poll without an answer is no error, so the
    // session ends paused with its approval still pending.
    LoopCase loop{.idle = 700ms,
                  .waits = {.awaited_news = 30s, .decisions_wait_ms = 50, .decisions_grace = 50ms,
                            .decisions_retry = 50ms},
                  .before = [](State& state) { state.place.awaiting.approvals = {"ap-1"}; }};
    const auto run = run_loop(s, loop, turns);
    ASSERT_TRUE(run.ended.has_value()) << run.ended.error().message();
    EXPECT_EQ(*run.ended, Ending::paused);
    std::size_t polls = 0;
    for (const auto& r : s.chat().http().requests()) polls += r.path() == "/v1/agents/decisions/wait";
    EXPECT_GE(polls, 2u);
  }
}

TEST(LiveLoop, AnEventThatDoesNotDecode) {
  Servers s;
  Turns turns;
  LoopCase loop{.idle = 60s, .beside = [](Servers& s) -> asio::awaitable<void> {
                  auto event = message_from(testing::ada_did, 2, s.question(), true);
                  // Replaces the body once the event is signed. Each of these bytes announces that
                  // another follows, so the first number in the message has no end and protobuf
                  // cannot read it.
                  event.set_body("\xff\xff\xff");
                  s.chat().store(std::move(event));
                  co_return;
                }};
  const auto run = run_loop(s, loop, turns);
  ASSERT_FALSE(run.ended.has_value());
  // Unlike a message from another thread, which is passed over, an event that cannot be read ends
  // the loop with an error. Only the start of the text is fixed here; the rest comes with the
  // particular failure.
  EXPECT_TRUE(run.ended.error().message().starts_with("cannot decode an event: ")) << run.ended.error().message();
}

}  // namespace
}  // namespace zarnet_agent_host::session
