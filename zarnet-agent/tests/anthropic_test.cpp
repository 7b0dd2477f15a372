#include "zarnet_agent/anthropic.hpp"

#include "model_test.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zarnet_agent::anthropic {
namespace {

using model::Json;
using model::Reply;
using model::Stop;
using model::Text;
using model::ToolCall;

constexpr std::string_view golden =
    R"({"max_tokens":4096,"messages":[)"
    R"({"content":[{"text":"What is in this picture?","type":"text"},)"
    R"({"source":{"data":"iVBORw==","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"},)"
    R"({"content":[{"text":"Let me look.","type":"text"},)"
    R"({"id":"call_1","input":{"id":"abc"},"name":"read_thread","type":"tool_use"},)"
    R"({"id":"call_2","input":{"text":"hi"},"name":"post_message","type":"tool_use"}],"role":"assistant"},)"
    R"({"content":[{"content":"thread text","is_error":false,"tool_use_id":"call_1","type":"tool_result"},)"
    R"({"content":"failed: no","is_error":true,"tool_use_id":"call_2","type":"tool_result"},)"
    R"({"cache_control":{"type":"ephemeral"},"text":"Here you go.","type":"text"}],"role":"user"}],)"
    R"("model":"claude-x",)"
    R"("system":[{"cache_control":{"type":"ephemeral"},"text":"You are Ada.","type":"text"}],)"
    R"("tools":[{"description":"Read a thread.","input_schema":{"properties":{"id":{"type":"string"}},"required":["id"],"type":"object"},"name":"read_thread"},)"
    R"({"description":"Post a message.","input_schema":{"properties":{"text":{"type":"string"}},"type":"object"},"name":"post_message"}]})";

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(AnthropicBody, SharedRequestGivesTheGoldenBody) {
  EXPECT_EQ(model::wire::compact(body("claude-x", model::testing::shared_request())), golden);
}

TEST(AnthropicBody, NoToolsLeavesTheKeyOut) {
  auto request = model::testing::shared_request();
  request.tools.clear();
  EXPECT_FALSE(body("claude-x", request).contains("tools"));
}

TEST(AnthropicBody, CacheMarkerInSystemAndNewestBlockOnly) {
  auto request = model::testing::shared_request();
  EXPECT_EQ(occurrences(model::wire::compact(body("m", request)), "cache_control"), 2u);

  request.turns.clear();
  const Json empty = body("m", request);
  EXPECT_EQ(occurrences(model::wire::compact(empty), "cache_control"), 1u);
  EXPECT_EQ(empty["system"][0]["cache_control"], cached());
  EXPECT_EQ(empty["messages"], Json::array());
}

TEST(AnthropicBody, CacheMarkerIsEphemeral) {
  EXPECT_EQ(model::wire::compact(cached()), R"({"type":"ephemeral"})");
}

TEST(AnthropicBody, TwoByteImageIsPadded) {
  model::Request request;
  request.turns = {model::Turn{model::Role::user, {model::Image{"image/gif", {0xff, 0x00}}}}};
  const Json sent = body("m", request);
  EXPECT_EQ(sent["messages"][0]["content"][0]["source"]["data"], "/wA=");
}

TEST(AnthropicBody, TurnWithoutPartsGetsNoMarker) {
  model::Request request;
  request.turns = {model::Turn{model::Role::user, {Text{"hi"}}}, model::Turn{model::Role::assistant, {}}};
  const Json sent = body("m", request);
  EXPECT_EQ(sent["messages"][1]["content"], Json::array());
  EXPECT_FALSE(sent["messages"][0]["content"][0].contains("cache_control"));
}

// An answer as the API reference shows it: a thinking block, a text, a tool call.
constexpr std::string_view reference_answer = R"({
  "id": "msg_01XFDUDYJgAACzvnptvVoYEL",
  "type": "message",
  "role": "assistant",
  "model": "claude-x",
  "content": [
    {"type": "thinking", "thinking": "The user wants the thread.", "signature": "EqQBCgIYAhIM"},
    {"type": "text", "text": "I'll read the thread. "},
    {"type": "tool_use", "id": "toolu_01A09q90qw90lq917835lq9", "name": "read_thread",
     "input": {"id": "abc"}}
  ],
  "stop_reason": "tool_use",
  "stop_sequence": null,
  "usage": {"input_tokens": 10, "cache_creation_input_tokens": 5,
            "cache_read_input_tokens": 100, "output_tokens": 7}
})";

TEST(AnthropicParse, ReferenceAnswer) {
  const auto reply = parse(Json::parse(reference_answer));
  ASSERT_TRUE(reply.has_value()) << reply.error().debug();
  const Reply expected{
      .parts = {Text{"I'll read the thread. "},
                ToolCall{"toolu_01A09q90qw90lq917835lq9", "read_thread", Json{{"id", "abc"}}}},
      .input = 115,
      .output = 7,
      .cached = 100,
      .stop = Stop::end,
  };
  EXPECT_EQ(*reply, expected);
}

TEST(AnthropicParse, ToolUseWithoutInputGetsAnEmptyObject) {
  const auto reply = parse(Json::parse(
      R"({"content":[{"type":"tool_use","id":"t1","name":"now"}],"stop_reason":"tool_use"})"));
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->parts.size(), 1u);
  EXPECT_EQ(std::get<ToolCall>(reply->parts[0]).arguments, Json::object());
}

TEST(AnthropicParse, SkipsBlocksItDoesNotRead) {
  const auto reply = parse(Json::parse(
      R"({"content":[7,{"text":"untyped"},{"type":3},{"type":"redacted_thinking","data":"x"},)"
      R"({"type":"text","text":"hello"}]})"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->parts, std::vector<model::Part>{Text{"hello"}});
}

TEST(AnthropicParse, StopKinds) {
  const struct {
    std::string_view stop_reason;  // JSON text, or empty to leave the key out
    Stop stop;
  } cases[] = {
      {R"("end_turn")", Stop::end},      {R"("tool_use")", Stop::end},
      {R"("stop_sequence")", Stop::end}, {R"("max_tokens")", Stop::token_limit},
      {R"("refusal")", Stop::refusal},   {"null", Stop::end},
      {"2", Stop::end},                  {"", Stop::end},
  };
  for (const auto& c : cases) {
    std::string text = R"({"content":[])";
    if (!c.stop_reason.empty()) text += std::string(R"(,"stop_reason":)") + std::string(c.stop_reason);
    text += "}";
    const auto reply = parse(Json::parse(text));
    ASSERT_TRUE(reply.has_value()) << text;
    EXPECT_EQ(reply->stop, c.stop) << text;
  }
}

TEST(AnthropicParse, CountsThatAreNotNonNegativeIntegersReadAsZero) {
  const auto reply = parse(Json::parse(
      R"({"content":[],"usage":{"input_tokens":-3,"cache_read_input_tokens":2.5,)"
      R"("cache_creation_input_tokens":"9","output_tokens":4}})"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->input, 0u);
  EXPECT_EQ(reply->cached, 0u);
  EXPECT_EQ(reply->output, 4u);
}

TEST(AnthropicParse, Failures) {
  const model::testing::Refused cases[] = {
      {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", "no content"},
      {R"({"content":"hello"})", "no content"},
      {R"([{"content":[]}])", "no content"},
      {R"({"content":[{"type":"text","text":"a"},{"type":"text"}]})", "no text"},
      {R"({"content":[{"type":"text","text":7}]})", "no text"},
      {R"({"content":[{"type":"tool_use","name":"x","input":{}}]})", "no id"},
      {R"({"content":[{"type":"tool_use","id":"t","input":{}}]})", "no name"},
  };
  model::testing::expect_refused(parse, cases);
}

}  // namespace
}  // namespace zarnet_agent::anthropic
