/*
 * Checks both directions of the Responses API translation: body() turns a model::Request into the
 * JSON to send, and parse() turns an answer's JSON into a Reply or an error. The body tests
 * compare compact text, so key order and absent fields count as much as values. The parse tests
 * cover a full answer, content to skip, how the stop kind is chosen, and the answers that are
 * refused. Nothing here touches the network; the fixed request and the refusal check come from the
 * shared model test helpers.
 */
#include "zarnet_agent/responses.hpp"

#include "model_test.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zarnet_agent::responses {
namespace {

using model::Json;
using model::Reply;
using model::Role;
using model::Stop;
using model::Text;
using model::ToolCall;
using model::ToolResult;
using model::Turn;

// The adjacent raw literals join into one line with no whitespace between tokens, and keys are in
// alphabetical order at each level. A call's arguments travel as a JSON string, hence the escaped
// quotes, while a tool's parameters are a plain object.
constexpr std::string_view golden =
    R"({"input":[)"
    R"({"content":"What is in this picture?","role":"user"},)"
    R"({"content":[{"image_url":"data:image/png;base64,iVBORw==","type":"input_image"}],"role":"user"},)"
    R"({"content":"Let me look.","role":"assistant"},)"
    R"({"arguments":"{\"id\":\"abc\"}","call_id":"call_1","name":"read_thread","type":"function_call"},)"
    R"({"arguments":"{\"text\":\"hi\"}","call_id":"call_2","name":"post_message","type":"function_call"},)"
    R"({"call_id":"call_1","output":"thread text","type":"function_call_output"},)"
    R"({"call_id":"call_2","output":"failed: no","type":"function_call_output"},)"
    R"({"content":"Here you go.","role":"user"}],)"
    R"("instructions":"You are Ada.","max_output_tokens":4096,"model":"gpt-x","store":false,)"
    R"("tools":[{"description":"Read a thread.","name":"read_thread",)"
    R"("parameters":{"properties":{"id":{"type":"string"}},"required":["id"],"type":"object"},)"
    R"("strict":false,"type":"function"},)"
    R"({"description":"Post a message.","name":"post_message",)"
    R"("parameters":{"properties":{"text":{"type":"string"}},"type":"object"},)"
    R"("strict":false,"type":"function"}]})";

// golden spells out the turns and tools of shared_request(), so a change to that request needs the
// same change in golden.
TEST(ResponsesBody, SharedRequestGivesTheGoldenBody) {
  EXPECT_EQ(model::wire::compact(body("gpt-x", model::testing::shared_request())), golden);
}

// The user turn lists its text before the tool result, yet the result's item comes out first. A
// request without tools gets no "tools" key at all, and the true in ToolResult leaves no field of
// its own in the item.
TEST(ResponsesBody, EachPartIsAnItem) {
  model::Request request;
  request.system = "s";
  request.max_tokens = 10;
  request.turns = {
      Turn{Role::assistant, {Text{"one"}, Text{"two"}}},
      Turn{Role::user, {Text{"see"}, ToolResult{"c1", "out", true}}},
  };
  EXPECT_EQ(model::wire::compact(body("m", request)),
            R"({"input":[{"content":"one","role":"assistant"},{"content":"two","role":"assistant"},)"
            R"({"call_id":"c1","output":"out","type":"function_call_output"},{"content":"see","role":"user"}],)"
            R"("instructions":"s","max_output_tokens":10,"model":"m","store":false})");
}

// An answer as the API reference shows it: reasoning, a message, a function call.
constexpr std::string_view reference_answer = R"({
  "id": "resp_67ccd2bed1ec8190b14f964abc0542670bb6a6b452d3795b",
  "object": "response",
  "created_at": 1741476542,
  "status": "completed",
  "error": null,
  "incomplete_details": null,
  "model": "gpt-x",
  "output": [
    {"type": "reasoning", "id": "rs_1", "summary": []},
    {"type": "message", "id": "msg_1", "status": "completed", "role": "assistant",
     "content": [{"type": "output_text", "text": "Reading the thread.", "annotations": []}]},
    {"type": "function_call", "id": "fc_1", "call_id": "call_12345xyz", "name": "read_thread",
     "arguments": "{\"id\":\"abc\"}", "status": "completed"}
  ],
  "store": false,
  "usage": {
    "input_tokens": 328, "input_tokens_details": {"cached_tokens": 128},
    "output_tokens": 52, "output_tokens_details": {"reasoning_tokens": 0},
    "total_tokens": 380
  }
})";

// The reasoning item yields no part, and the arguments string is decoded into an object. The 128
// cached tokens are reported beside the input count of 328, not subtracted from it. A completed
// answer gives Stop::end even though it holds a tool call.
TEST(ResponsesParse, ReferenceAnswer) {
  const auto reply = parse(Json::parse(reference_answer));
  // Must be an ASSERT: the test dereferences reply further down, which is undefined when it holds
  // an error.
  ASSERT_TRUE(reply.has_value()) << reply.error().debug();
  const Reply expected{
      .parts = {Text{"Reading the thread."},
                ToolCall{"call_12345xyz", "read_thread", Json{{"id", "abc"}}}},
      .input = 328,
      .output = 52,
      .cached = 128,
      .stop = Stop::end,
  };
  EXPECT_EQ(*reply, expected);
}

// Non-objects, items without a type, unknown types and a message without content are skipped
// without an error. Text parts stay separate and keep their spaces, as in " b ". Arguments that
// are a string but not JSON become an empty object.
TEST(ResponsesParse, ContentItHasNoUseFor) {
  const auto reply = parse(Json::parse(
      R"({"output":[7,{"id":"x"},{"type":"web_search_call"},{"type":"message"},)"
      R"({"type":"message","content":[1,{"text":"untyped"},{"type":"output_audio"},)"
      R"({"type":"output_text","text":"a"},{"type":"output_text","text":" b "}]},)"
      R"({"type":"function_call","call_id":"c","name":"n","arguments":"not json"}]})"));
  ASSERT_TRUE(reply.has_value()) << reply.error().debug();
  EXPECT_EQ(reply->parts,
            (std::vector<model::Part>{Text{"a"}, Text{" b "}, ToolCall{"c", "n", Json::object()}}));
}

// A refusal in the content decides the stop kind whatever the status says: both "incomplete" and
// "completed" give Stop::refusal. Failed or missing statuses count as Stop::end.
TEST(ResponsesParse, StopKinds) {
  const struct {
    std::string_view answer;
    Stop stop;
  } cases[] = {
      {R"({"output":[],"status":"completed"})", Stop::end},
      {R"({"output":[],"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}})",
       Stop::token_limit},
      {R"({"output":[],"status":"failed"})", Stop::end},
      {R"({"output":[]})", Stop::end},
      {R"({"output":[{"type":"message","content":[{"type":"refusal","refusal":"I can't help."}]}],)"
       R"("status":"incomplete"})",
       Stop::refusal},
      {R"({"output":[{"type":"message","content":[{"type":"refusal","refusal":"No."}]}],"status":"completed"})",
       Stop::refusal},
  };
  for (const auto& c : cases) {
    const auto reply = parse(Json::parse(c.answer));
    ASSERT_TRUE(reply.has_value()) << c.answer;
    EXPECT_EQ(reply->stop, c.stop) << c.answer;
    // The refusal's text does not become a part either.
    EXPECT_TRUE(reply->parts.empty()) << c.answer;
  }
}

// Fields of a call are checked in the order call_id, name, arguments, so an item with none of them
// reports "no call_id". Arguments given as an object are refused, unlike a string that fails to
// parse.
TEST(ResponsesParse, Failures) {
  const model::testing::Refused cases[] = {
      {R"({"error":{"message":"Invalid value","type":"invalid_request_error"}})", "no output"},
      {R"({"output":{}})", "no output"},
      {R"("output")", "no output"},
      {R"({"output":[{"type":"message","content":[{"type":"output_text"}]}]})", "no text"},
      {R"({"output":[{"type":"function_call","name":"n","arguments":"{}"}]})", "no call_id"},
      {R"({"output":[{"type":"function_call","call_id":"c","arguments":"{}"}]})", "no name"},
      {R"({"output":[{"type":"function_call"}]})", "no call_id"},
      {R"({"output":[{"type":"function_call","call_id":"c","name":"n"}]})", "no arguments"},
      {R"({"output":[{"type":"function_call","call_id":"c","name":"n","arguments":{}}]})", "no arguments"},
  };
  model::testing::expect_refused(parse, cases);
}

}  // namespace
}  // namespace zarnet_agent::responses
