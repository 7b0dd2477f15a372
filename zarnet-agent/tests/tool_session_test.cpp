// The agent's own tools through the turn loop, on loopback: what the model is offered,
// what comes back to it, and what the card shows.

#include "tool_session.hpp"

#include "zarnet_testing/http_server.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace tool_session {
namespace {

using zarnet_agent::model::Json;

// The golden tool list, as the Messages API carries it, without the named tools.
Json golden_tools_without(const std::set<std::string>& left_out) {
  const char* root = std::getenv("ZARNET_SOURCE_DIR");
  EXPECT_NE(root, nullptr) << "ZARNET_SOURCE_DIR is not set";
  std::ifstream in(std::string(root ? root : ".") + "/zarnet-agent/tests/golden/tools.json");
  Json out = Json::array();
  for (const auto& tool : Json::parse(in)) {
    if (left_out.contains(tool["name"].get<std::string>())) continue;
    out.push_back({{"name", tool["name"]}, {"description", tool["description"]}, {"input_schema", tool["parameters"]}});
  }
  return out;
}

TEST(ToolsInTheTurnLoop, OfferedRunAndShown) {
  ToolSession s;
  const std::vector<zarnet_testing::ModelToolCall> calls{
      {.id = "toolu_1", .name = "roll_dice", .arguments = {{"count", 2}, {"sides", 6}, {"modifier", 3}}},
      {.id = "toolu_2", .name = "fly", .arguments = {{"to", "the moon"}}},
  };
  s.models().script(ModelApi::messages, answer::tool_calls(ModelApi::messages, calls));
  s.models().script(ModelApi::messages, answer::text(ModelApi::messages, "Rolled."));
  ASSERT_TRUE(s.run().has_value());
  ASSERT_EQ(s.models().call_count(), 2u);

  // Without the web and a workspace: 58 tools, as in the golden list.
  const auto offered = s.models().body(0)["tools"];
  EXPECT_EQ(offered.size(), 58u);
  EXPECT_EQ(offered, golden_tools_without({"search_web", "web_fetch", "run_command", "read_file", "write_file",
                                           "edit_file", "list_files", "attach_file", "git", "git_clone", "git_fetch",
                                           "request_push"}));

  // Both results come back in the next request, the unknown tool's marked as an error.
  const auto second = s.models().body(1);
  const auto& results = second["messages"][2]["content"];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].value("tool_use_id", ""), "toolu_1");
  EXPECT_TRUE(results[0].value("content", "").starts_with("Rolled 2d6 + 3: ")) << results[0];
  EXPECT_FALSE(results[0].value("is_error", true));
  EXPECT_EQ(results[1].value("tool_use_id", ""), "toolu_2");
  EXPECT_EQ(results[1].value("content", ""), "there is no tool fly");
  EXPECT_TRUE(results[1].value("is_error", false));

  EXPECT_EQ(s.card(), (std::vector<std::string>{
                          "RUNNING roll_dice: count: 2, modifier: 3, sides: 6",
                          "DONE roll_dice: rolled 2d6",
                          "RUNNING fly: to: the moon",
                          "FAILED fly: there is no tool fly",
                      }));
}

// A workspace adds its six tools; without the git part, no git tools.
TEST(ToolsInTheTurnLoop, AWorkspaceWithoutGit) {
  ToolSession s;
  s.models().script(ModelApi::messages, answer::text(ModelApi::messages, "Nothing to do."));
  ASSERT_TRUE(s.run({.code = zarnet_agent::code::Code{}}).has_value());
  EXPECT_EQ(s.models().body(0)["tools"],
            golden_tools_without({"search_web", "web_fetch", "git", "git_clone", "git_fetch", "request_push"}));
}

// A command the model asks for runs in the workspace; its result is in the next request.
TEST(ToolsInTheTurnLoop, ACommandRunsInTheWorkspace) {
  std::string folder = (std::filesystem::temp_directory_path() / "turn-ws-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  ToolSession s;
  const std::vector<zarnet_testing::ModelToolCall> calls{
      {.id = "toolu_1", .name = "run_command", .arguments = {{"command", "echo hi"}}},
  };
  s.models().script(ModelApi::messages, answer::tool_calls(ModelApi::messages, calls));
  s.models().script(ModelApi::messages, answer::text(ModelApi::messages, "It said hi."));
  ASSERT_TRUE(s.run({.code = zarnet_agent::code::Code{.root = folder}}).has_value());
  EXPECT_EQ(s.models().body(1)["messages"][2]["content"][0].value("content", ""), "exit 0\nhi");
  std::filesystem::remove_all(folder);
}

// A shell command that must succeed.
void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// A clone the model asks for comes from the runner's relay, through the session's own
// workspace and git client; the answer comes back in the next request.
TEST(ToolsInTheTurnLoop, AGitCloneComesThroughTheRelay) {
  std::string folder = (std::filesystem::temp_directory_path() / "turn-git-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const std::filesystem::path base = folder;
  const auto root = base / "ws";
  const auto upstream = base / "upstream";
  std::filesystem::create_directories(root);
  sh(fmt::format("git init -q -b main {0} && cd {0} && git config user.email up@x && git config user.name Up && "
                 "echo one > a && git add a && git commit -qm one && git branch feature && "
                 "git bundle create -q ../served.bundle --all 2>/dev/null",
                 upstream.string()));
  std::ifstream in(base / "served.bundle", std::ios::binary);
  const std::string bundle{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(bundle.empty());
  zarnet_testing::HttpServer relay;
  relay.route("GET", "/git/TOKEN/*", [&](const zarnet_testing::Request& r) -> zarnet_testing::Answer {
    if (r.path() != "/git/TOKEN/r/bundle") return zarnet_testing::Response{.status = 404, .body = "no such remote"};
    return zarnet_testing::Response{.status = 200, .body = bundle};
  });

  ToolSession s;
  auto workspace = zarnet_agent::code::Code::make(s.executor(), root, std::nullopt,
                                                  zarnet_agent::code::Git{.relay = relay.url("/git/TOKEN"), .remotes = {"r"}},
                                                  std::string(agent_did), "Planner");
  ASSERT_TRUE(workspace.has_value());
  const std::vector<zarnet_testing::ModelToolCall> calls{
      {.id = "toolu_1", .name = "git_clone", .arguments = {{"remote", "r"}}},
  };
  s.models().script(ModelApi::messages, answer::tool_calls(ModelApi::messages, calls));
  s.models().script(ModelApi::messages, answer::text(ModelApi::messages, "Cloned."));
  ASSERT_TRUE(s.run({.code = std::move(*workspace)}).has_value());

  ASSERT_EQ(s.models().call_count(), 2u);
  const auto result = s.models().body(1)["messages"][2]["content"][0];
  EXPECT_EQ(result.value("content", ""), "Cloned r into r. Branches: origin/feature, origin/main");
  EXPECT_FALSE(result.value("is_error", true));
  EXPECT_EQ(s.card(), (std::vector<std::string>{"RUNNING git_clone: remote: r", "DONE git_clone: cloned r"}));
  EXPECT_TRUE(std::filesystem::is_regular_file(root / "r" / "a"));
  EXPECT_EQ(relay.requests().size(), 1u);
  std::filesystem::remove_all(base);
}

// A chart made during a task goes with the task's final reply.
TEST(ToolsInTheTurnLoop, APictureGoesWithTheFinalReply) {
  ToolSession s;
  api::UploadFileResponse uploaded;
  uploaded.mutable_file()->set_name("chart.svg");
  uploaded.mutable_file()->set_size(900);
  uploaded.mutable_file()->set_hash(std::string(32, 'c'));
  s.chat().http().answer("/v1/files", zarnet_testing::reply(uploaded));
  const std::vector<zarnet_testing::ModelToolCall> calls{
      {.id = "toolu_1", .name = "render_chart", .arguments = {{"values", {3, 5, 2}}}},
  };
  s.models().script(ModelApi::messages, answer::tool_calls(ModelApi::messages, calls));
  s.models().script(ModelApi::messages, answer::text(ModelApi::messages, "Here is the chart."));
  ASSERT_TRUE(s.run().has_value());

  const auto second = s.models().body(1);
  const auto& results = second["messages"][2]["content"];
  EXPECT_EQ(results[0].value("content", ""),
            "Created and attached chart.svg (900 bytes); it goes with your next reply.");
  std::vector<std::string> replies;
  for (const auto& published : s.chat().publishes()) {
    auto header = zarnet_proto::event::decode_header(published.publish.event().header());
    if (!header || header->type() != "zarnet.chat.v1.Message") continue;
    auto message = zarnet_proto::pb::decode<zarnet::chat::v1::Message>(published.publish.event().body());
    ASSERT_TRUE(message.has_value());
    std::string line = message->text();
    for (const auto& file : message->files()) line += " [" + file.name() + "]";
    replies.push_back(line);
  }
  EXPECT_EQ(replies, (std::vector<std::string>{"Here is the chart. [chart.svg]"}));
  EXPECT_EQ(s.card(), (std::vector<std::string>{"RUNNING render_chart: values: [3,5,2]",
                                                "DONE render_chart: rendered chart chart.svg"}));
}

}  // namespace
}  // namespace tool_session
