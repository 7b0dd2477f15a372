/*
 * Checks both directions of the Anthropic translation: body() turns a model::Request into the JSON
 * to send, and parse() turns an answer's JSON into a Reply or an error. The body tests mostly
 * compare the whole compact text, so a changed, missing or extra key shows up as a difference. The
 * parse tests feed in small hand-written answers and look at the parts, the token counts and the
 * stop kind. No test needs a network or shares state with another.
 */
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

// The comparison is byte for byte, so the order of keys matters: within each object they stand in
// alphabetical order, as in max_tokens, messages, model, system, tools. The cache marker sits in
// two places, on the system text and on the last block of the last message.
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

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The request is shared test data from the model_test header, so changing it there means changing
// the golden text here.
TEST(AnthropicBody, SharedRequestGivesTheGoldenBody) {
  EXPECT_EQ(model::wire::compact(body("claude-x", model::testing::shared_request())), golden);
}

// An empty tool list must drop the key altogether, not send "tools" as an empty array.
TEST(AnthropicBody, NoToolsLeavesTheKeyOut) {
  auto request = model::testing::shared_request();
  request.tools.clear();
  EXPECT_FALSE(body("claude-x", request).contains("tools"));
}

TEST(AnthropicBody, CacheMarkerInSystemAndNewestBlockOnly) {
  auto request = model::testing::shared_request();
  // One marker on the system text and one on the newest block. A marker left on an older block
  // would make this three.
  EXPECT_EQ(occurrences(model::wire::compact(body("m", request)), "cache_control"), 2u);

  // Without turns there is no newest block to mark, so only the system text's marker remains.
  request.turns.clear();
  const Json empty = body("m", request);
  EXPECT_EQ(occurrences(model::wire::compact(empty), "cache_control"), 1u);
  EXPECT_EQ(empty["system"][0]["cache_control"], cached());
  // The messages key stays as an empty array, unlike tools, which disappears when empty.
  EXPECT_EQ(empty["messages"], Json::array());
}

TEST(AnthropicBody, CacheMarkerIsEphemeral) {
  EXPECT_EQ(model::wire::compact(cached()), R"({"type":"ephemeral"})");
}

// Two bytes do not fill a base64 group of three, so one "=" is added. The bits of ff 00 split into
// 111111, 110000 and 0000 filled up with two zeros: 63, 48 and 0, which are "/", "w" and "A".
TEST(AnthropicBody, TwoByteImageIsPadded) {
  model::Request request;
  request.turns = {model::Turn{model::Role::user, {model::Image{"image/gif", {0xff, 0x00}}}}};
  const Json sent = body("m", request);
  EXPECT_EQ(sent["messages"][0]["content"][0]["source"]["data"], "/wA=");
}

// The API refuses text blocks that are empty or only white space, and messages
// without content: such texts are left out, and so is a turn with nothing left.
TEST(AnthropicBody, BlankTextsAndTurnsLeftWithoutBlocksAreLeftOut) {
  model::Request request;
  // The last character is the ideographic space, so blank means Unicode white space and not just
  // the ASCII kind. The expected body has no system key at all.
  request.system = " \n\u3000";
  // A tool result with an empty text must survive, because it still answers call t1; only text
  // blocks are dropped for being blank. " ok " keeps its blanks, since texts are tested for white
  // space but not trimmed.
  request.turns = {
      model::Turn{model::Role::user, {Text{""}, Text{"hi"}, Text{" \t\r\n"}, Text{"\u00a0\u2003"}}},
      model::Turn{model::Role::assistant, {Text{""}, ToolCall{"t1", "now", Json::object()}, Text{" "}}},
      model::Turn{model::Role::user, {model::ToolResult{"t1", "", false}, Text{"\n"}}},
      model::Turn{model::Role::assistant, {Text{"  "}}},
      model::Turn{model::Role::user, {}},
      model::Turn{model::Role::user, {Text{" ok "}}},
      model::Turn{model::Role::assistant, {}},
  };
  // The marker lands on " ok ", the newest block that is left, although an empty assistant turn
  // follows it in the request. The two user messages in a row stay separate; dropping the turn
  // between them does not merge them.
  EXPECT_EQ(model::wire::compact(body("m", request)),
            R"({"max_tokens":4096,"messages":[)"
            R"({"content":[{"text":"hi","type":"text"}],"role":"user"},)"
            R"({"content":[{"id":"t1","input":{},"name":"now","type":"tool_use"}],"role":"assistant"},)"
            R"({"content":[{"content":"","is_error":false,"tool_use_id":"t1","type":"tool_result"}],"role":"user"},)"
            R"({"content":[{"cache_control":{"type":"ephemeral"},"text":" ok ","type":"text"}],"role":"user"}],)"
            R"("model":"m"})");

  // When every text is blank, no block is left to carry a marker, and messages is still sent as an
  // empty array.
  request.system = "";
  request.turns = {model::Turn{model::Role::assistant, {Text{""}}}};
  EXPECT_EQ(model::wire::compact(body("m", request)), R"({"max_tokens":4096,"messages":[],"model":"m"})");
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
  // The input count is the sum of all three input figures, 10 + 5 + 100 = 115, and cached repeats
  // the 100 that were read from the cache. The thinking block leaves no part, and the text keeps
  // its trailing blank.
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

// A call without arguments is valid. It must read as an empty object rather than null, so that the
// arguments always have the shape of an object.
TEST(AnthropicParse, ToolUseWithoutInputGetsAnEmptyObject) {
  const auto reply = parse(Json::parse(
      R"({"content":[{"type":"tool_use","id":"t1","name":"now"}],"stop_reason":"tool_use"})"));
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->parts.size(), 1u);
  EXPECT_EQ(std::get<ToolCall>(reply->parts[0]).arguments, Json::object());
}

// A block that is no object, has no type, or has a type that is unknown or not a string is passed
// over without failing the answer. The missing stop_reason and usage do no harm either.
TEST(AnthropicParse, SkipsBlocksItDoesNotRead) {
  const auto reply = parse(Json::parse(
      R"({"content":[7,{"text":"untyped"},{"type":3},{"type":"redacted_thinking","data":"x"},)"
      R"({"type":"text","text":"hello"}]})"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->parts, std::vector<model::Part>{Text{"hello"}});
}

TEST(AnthropicParse, StopKinds) {
  // Only max_tokens and refusal have kinds of their own here; a null, a number or a missing key
  // counts as a normal end.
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
    // The value is pasted in as raw JSON, which is why the string cases carry their own quotes:
    // "2" gives {"content":[],"stop_reason":2}.
    if (!c.stop_reason.empty()) text += std::string(R"(,"stop_reason":)") + std::string(c.stop_reason);
    text += "}";
    const auto reply = parse(Json::parse(text));
    ASSERT_TRUE(reply.has_value()) << text;
    EXPECT_EQ(reply->stop, c.stop) << text;
  }
}

// A negative, fractional or quoted count becomes zero by itself: the answer still parses, and the
// good output count of 4 is kept.
TEST(AnthropicParse, CountsThatAreNotNonNegativeIntegersReadAsZero) {
  const auto reply = parse(Json::parse(
      R"({"content":[],"usage":{"input_tokens":-3,"cache_read_input_tokens":2.5,)"
      R"("cache_creation_input_tokens":"9","output_tokens":4}})"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->input, 0u);
  EXPECT_EQ(reply->cached, 0u);
  EXPECT_EQ(reply->output, 4u);
}

TEST(AnthropicParse, InputTokensSaturateInsteadOfWrapping) {
  // In the first case 2^64 - 6 plus 10 would wrap to 4. The last two add up to exactly 2^64 - 1
  // without overflowing, with the large figure once last and once first, so the order of adding
  // must not matter.
  const struct {
    std::string_view usage;
    std::uint64_t input;
  } cases[] = {
      {R"("input_tokens":18446744073709551610,"cache_read_input_tokens":10,"cache_creation_input_tokens":0)",
       18446744073709551615u},
      {R"("input_tokens":18446744073709551615,"cache_read_input_tokens":18446744073709551615,)"
       R"("cache_creation_input_tokens":18446744073709551615)",
       18446744073709551615u},
      {R"("input_tokens":5,"cache_read_input_tokens":10,"cache_creation_input_tokens":18446744073709551600)",
       18446744073709551615u},
      {R"("input_tokens":18446744073709551600,"cache_read_input_tokens":10,"cache_creation_input_tokens":5)",
       18446744073709551615u},
  };
  for (const auto& c : cases) {
    const auto reply = parse(Json::parse(R"({"content":[],"usage":{)" + std::string(c.usage) + "}}"));
    ASSERT_TRUE(reply.has_value()) << c.usage;
    EXPECT_EQ(reply->input, c.input) << c.usage;
  }
}

// Unlike an unknown block, a text or tool_use block that lacks a field it needs fails the whole
// answer, even after a good block. Content must be an array inside a top-level object.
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
