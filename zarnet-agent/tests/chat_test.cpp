#include "zarnet_agent/chat.hpp"

#include "model_test.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zarnet_agent::chat {
namespace {

using model::Image;
using model::Json;
using model::Reply;
using model::Role;
using model::Stop;
using model::Text;
using model::ToolCall;
using model::ToolResult;
using model::Turn;

constexpr std::string_view golden =
    R"({"max_tokens":4096,"messages":[)"
    R"({"content":"You are Ada.","role":"system"},)"
    R"({"content":[{"text":"What is in this picture?","type":"text"},)"
    R"({"image_url":{"url":"data:image/png;base64,iVBORw=="},"type":"image_url"}],"role":"user"},)"
    R"({"content":"Let me look.","role":"assistant","tool_calls":[)"
    R"({"function":{"arguments":"{\"id\":\"abc\"}","name":"read_thread"},"id":"call_1","type":"function"},)"
    R"({"function":{"arguments":"{\"text\":\"hi\"}","name":"post_message"},"id":"call_2","type":"function"}]},)"
    R"({"content":"thread text","role":"tool","tool_call_id":"call_1"},)"
    R"({"content":"failed: no","role":"tool","tool_call_id":"call_2"},)"
    R"({"content":"Here you go.","role":"user"}],)"
    R"("model":"gpt-x",)"
    R"("tools":[{"function":{"description":"Read a thread.","name":"read_thread",)"
    R"("parameters":{"properties":{"id":{"type":"string"}},"required":["id"],"type":"object"}},"type":"function"},)"
    R"({"function":{"description":"Post a message.","name":"post_message",)"
    R"("parameters":{"properties":{"text":{"type":"string"}},"type":"object"}},"type":"function"}]})";

TEST(ChatBody, SharedRequestGivesTheGoldenBody) {
  EXPECT_EQ(model::wire::compact(body("gpt-x", model::testing::shared_request())), golden);
}

// The messages that one turn becomes, after the system message.
Json messages_of(const Turn& turn) {
  model::Request request;
  request.system = "s";
  request.turns = {turn};
  Json messages = body("m", request)["messages"];
  messages.erase(0);
  return messages;
}

TEST(ChatBody, TurnsToMessages) {
  const struct {
    std::string_view name;
    Turn turn;
    std::string_view messages;
  } cases[] = {
      {"assistant with only tool calls",
       Turn{Role::assistant, {ToolCall{"c1", "now", Json::object()}}},
       R"([{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"now"},"id":"c1","type":"function"}]}])"},
      {"assistant texts joined, images and results not sent",
       Turn{Role::assistant, {Text{"a"}, Image{"image/png", {1}}, ToolResult{"c", "r", false}, Text{"b"}}},
       R"([{"content":"a\n\nb","role":"assistant"}])"},
      {"user result then text",
       Turn{Role::user, {ToolResult{"c1", "done", false}, Text{"thanks"}}},
       R"([{"content":"done","role":"tool","tool_call_id":"c1"},{"content":"thanks","role":"user"}])"},
      {"user text before results still sends the results first",
       Turn{Role::user, {Text{"x"}, ToolResult{"c1", "1", true}, ToolResult{"c2", "2", false}}},
       R"([{"content":"1","role":"tool","tool_call_id":"c1"},{"content":"2","role":"tool","tool_call_id":"c2"},{"content":"x","role":"user"}])"},
      {"user with only an image",
       Turn{Role::user, {Image{"image/jpeg", {0xff, 0xd8, 0xff}}}},
       R"([{"content":[{"image_url":{"url":"data:image/jpeg;base64,/9j/"},"type":"image_url"}],"role":"user"}])"},
      {"user with only results",
       Turn{Role::user, {ToolResult{"c1", "ok", false}}},
       R"([{"content":"ok","role":"tool","tool_call_id":"c1"}])"},
      {"tool calls of a user turn are not sent",
       Turn{Role::user, {ToolCall{"c1", "now", Json::object()}, Text{"a"}, Text{"b"}}},
       R"([{"content":"a\n\nb","role":"user"}])"},
      {"user turn with nothing to send", Turn{Role::user, {}}, "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model::wire::compact(messages_of(c.turn)), c.messages) << c.name;
  }
}

TEST(ChatBody, NoToolsLeavesTheKeyOut) {
  auto request = model::testing::shared_request();
  request.tools.clear();
  EXPECT_FALSE(body("m", request).contains("tools"));
}

// An answer as the API reference shows it, with text and two tool calls.
constexpr std::string_view reference_answer = R"({
  "id": "chatcmpl-abc123",
  "object": "chat.completion",
  "created": 1741570283,
  "model": "gpt-x",
  "choices": [{
    "index": 0,
    "message": {
      "role": "assistant",
      "content": " Reading it now. ",
      "refusal": null,
      "tool_calls": [
        {"id": "call_abc", "type": "function",
         "function": {"name": "read_thread", "arguments": "{\"id\": \"abc\"}"}},
        {"id": "call_def", "type": "function",
         "function": {"name": "post_message", "arguments": "[1, 2] "}}
      ]
    },
    "logprobs": null,
    "finish_reason": "tool_calls"
  }],
  "usage": {
    "prompt_tokens": 1117, "completion_tokens": 46, "total_tokens": 1163,
    "prompt_tokens_details": {"cached_tokens": 1024, "audio_tokens": 0},
    "completion_tokens_details": {"reasoning_tokens": 0}
  }
})";

TEST(ChatParse, ReferenceAnswer) {
  const auto reply = parse(Json::parse(reference_answer));
  ASSERT_TRUE(reply.has_value()) << reply.error().debug();
  const Reply expected{
      .parts = {Text{" Reading it now. "},
                ToolCall{"call_abc", "read_thread", Json{{"id", "abc"}}},
                ToolCall{"call_def", "post_message", Json::array({1, 2})}},
      .input = 1117,
      .output = 46,
      .cached = 1024,
      .stop = Stop::end,
  };
  EXPECT_EQ(*reply, expected);
}

Json answer_with_message(std::string_view message) {
  return Json::parse(std::string(R"({"choices":[{"finish_reason":"stop","message":)") +
                     std::string(message) + "}]}");
}

TEST(ChatParse, ContentAndArguments) {
  const struct {
    std::string_view message;
    std::vector<model::Part> parts;
  } cases[] = {
      {R"({"content":" \n\t "})", {}},
      {R"({"content":"\u3000"})", {}},
      {R"({"content":null})", {}},
      {R"({"content":"  hi  "})", {Text{"  hi  "}}},
      {R"({"tool_calls":[{"id":"c","function":{"name":"n"}}]})", {ToolCall{"c", "n", Json::object()}}},
      {R"({"tool_calls":[{"id":"c","function":{"name":"n","arguments":{"a":1}}}]})",
       {ToolCall{"c", "n", Json::object()}}},
      {R"({"tool_calls":[{"id":"c","function":{"name":"n","arguments":"{\"a\":"}}]})",
       {ToolCall{"c", "n", Json::object()}}},
      {R"({"tool_calls":[{"id":"c","function":{"name":"n","arguments":"{} x"}}]})",
       {ToolCall{"c", "n", Json::object()}}},
      {R"({"tool_calls":"none","content":"x"})", {Text{"x"}}},
      {R"("a string")", {}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    const auto reply = parse(answer_with_message(c.message));
    ASSERT_TRUE(reply.has_value()) << c.message << ": " << reply.error().debug();
    EXPECT_EQ(reply->parts, c.parts) << c.message;
  }
}

TEST(ChatParse, StopKinds) {
  const struct {
    std::string_view finish_reason;
    Stop stop;
  } cases[] = {
      {R"("stop")", Stop::end},         {R"("tool_calls")", Stop::end},
      {R"("function_call")", Stop::end}, {R"("length")", Stop::token_limit},
      {R"("content_filter")", Stop::refusal}, {"null", Stop::end},
  };
  for (const auto& c : cases) {
    const auto answer = Json::parse(std::string(R"({"choices":[{"message":{},"finish_reason":)") +
                                    std::string(c.finish_reason) + "}]}");
    const auto reply = parse(answer);
    ASSERT_TRUE(reply.has_value()) << c.finish_reason;
    EXPECT_EQ(reply->stop, c.stop) << c.finish_reason;
  }
}

TEST(ChatParse, Failures) {
  const model::testing::Refused cases[] = {
      {R"({"error":{"message":"quota","type":"insufficient_quota"}})", "no choice"},
      {R"({"choices":[]})", "no choice"},
      {R"({"choices":"all"})", "no choice"},
      {R"({"choices":[{"finish_reason":"stop"}]})", "no message"},
      {R"({"choices":["text"]})", "no message"},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"c"}]}}]})", "no function"},
      {R"({"choices":[{"message":{"tool_calls":[7]}}]})", "no function"},
      {R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"n"}}]}}]})", "no id"},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":1}}]}}]})", "no name"},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":"n"}]}}]})", "no name"},
  };
  model::testing::expect_refused(parse, cases);
}

}  // namespace
}  // namespace zarnet_agent::chat
