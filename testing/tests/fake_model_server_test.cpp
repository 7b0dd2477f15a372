/*
 * Checks a fake model server that speaks three APIs: messages, chat and responses. Tests queue
 * answers per API and post to the server with curl, or build an answer and inspect its JSON
 * directly. They cover the order of scripted answers, the recording of calls, and the place where
 * each API puts text, tool calls, stop reasons and usage. They also cover the malformed
 * conversations that are refused, and event streams, in which chat usage depends on what the
 * request asked for.
 */
#include "zarnet_testing/fake_model_server.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace zarnet_testing {
namespace {

using nlohmann::json;
namespace answer = model_answer;

struct Got {
  unsigned status = 0;
  std::string body;
};

// POSTs a JSON body with real curl, the way any HTTP client would.
Got post(const std::string& url, std::string_view body) {
  // The write-out format puts the status on a line of its own after the body. The body stands
  // between single quotes in a shell command, so it must not contain a single quote itself.
  const std::string command = "curl -s -o - -w '\\n%{http_code}' -H 'content-type: application/json' "
                              "-H 'x-api-key: k' --data-binary '" + std::string(body) + "' '" + url + "'";
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Without a fail option, curl exits with zero for HTTP errors too, so this catches transport
  // failures while 401 or 500 answers pass through.
  EXPECT_EQ(::pclose(p), 0) << command;
  // The last newline is the one that curl added, even when the body has newlines of its own, as
  // event streams do. For example, "a\nb\n200" splits into the body "a\nb" and the status 200.
  const auto cut = out.rfind('\n');
  if (cut == std::string::npos) return {};
  return {static_cast<unsigned>(std::stoul(out.substr(cut + 1))), out.substr(0, cut)};
}

TEST(FakeModelServer, AnswersEachApiInScriptedOrderAndRecords) {
  FakeModelServer models;
  EXPECT_EQ(models.base_url(), "http://127.0.0.1:" + std::to_string(models.http().port()) + "/v1");
  EXPECT_EQ(models.url(ModelApi::chat), models.base_url() + "/chat/completions");

  // Each API has its own queue. The responses answer is scripted last but waits for a call to that
  // API, while the two messages answers are used in the order given.
  models.script(ModelApi::messages, answer::text(ModelApi::messages, "one"));
  models.script(ModelApi::messages, answer::error(401, "invalid x-api-key"));
  models.script(ModelApi::responses, answer::text(ModelApi::responses, "other"));

  const auto first = post(models.url(ModelApi::messages), R"({"n":1})");
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(json::parse(first.body)["content"][0]["text"], "one");
  const auto second = post(models.url(ModelApi::messages), R"({"n":2})");
  EXPECT_EQ(second.status, 401u);
  EXPECT_EQ(json::parse(second.body)["error"]["message"], "invalid x-api-key");
  // Both messages answers are used up by now, so the error comes from the empty queue and not from
  // the body that is not JSON. The waiting responses answer is not used in its place.
  const auto third = post(models.url(ModelApi::messages), "not json");
  EXPECT_EQ(third.status, 500u);
  EXPECT_EQ(json::parse(third.body)["error"]["message"], "no scripted answer");
  EXPECT_EQ(json::parse(post(models.url(ModelApi::responses), "{}").body)["output"][0]["content"][0]["text"],
            "other");

  // The call that found no scripted answer is recorded as well, which makes four.
  ASSERT_EQ(models.call_count(), 4u);
  const auto calls = models.calls();
  EXPECT_EQ(calls[0].path(), "/v1/messages");
  EXPECT_EQ(calls[0].header("x-api-key"), "k");
  EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
  EXPECT_EQ(models.body(1), json({{"n", 2}}));
  // A recorded body that is not JSON and an index past the recorded calls both read as JSON null.
  EXPECT_EQ(models.body(2), nullptr);
  EXPECT_EQ(models.body(9), nullptr);
  EXPECT_EQ(calls[3].path(), "/v1/responses");
}

TEST(FakeModelServer, AnswersAreShapedAsEachApiReads) {
  // The input count includes the cached part: 100 of the 115 tokens were cached. The same answer
  // is rendered for all three APIs below, so differences in the JSON come from the API alone.
  const ModelSaid said{.text = "Checking.",
                       .calls = {{"call_1", "read_thread", {{"id", "abc"}}}},
                       .usage = {.input = 115, .output = 7, .cached = 100}};

  const json messages = json::parse(answer::said(ModelApi::messages, said).body);
  EXPECT_EQ(messages["content"][1], json({{"type", "tool_use"}, {"id", "call_1"}, {"name", "read_thread"},
                                          {"input", {{"id", "abc"}}}}));
  EXPECT_EQ(messages["stop_reason"], "tool_use");
  // The Messages API reports cached tokens apart from the remaining input, so its three fields
  // must add up to 115. The other two give the cached count as a detail of their total.
  EXPECT_EQ(messages["usage"]["input_tokens"].get<int>() + messages["usage"]["cache_read_input_tokens"].get<int>() +
                messages["usage"]["cache_creation_input_tokens"].get<int>(),
            115);

  const json chat = json::parse(answer::said(ModelApi::chat, said).body);
  EXPECT_EQ(chat["choices"][0]["message"]["content"], "Checking.");
  // Chat carries the arguments as a string holding JSON text, whereas the Messages block above has
  // a nested object.
  EXPECT_EQ(chat["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"], R"({"id":"abc"})");
  EXPECT_EQ(chat["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ(chat["usage"]["prompt_tokens_details"]["cached_tokens"], 100);

  const json responses = json::parse(answer::said(ModelApi::responses, said).body);
  EXPECT_EQ(responses["output"][0]["content"][0]["text"], "Checking.");
  EXPECT_EQ(responses["output"][1]["call_id"], "call_1");
  // A tool call does not change this status; it shows as an item of its own in the output list.
  EXPECT_EQ(responses["status"], "completed");
  EXPECT_EQ(responses["usage"]["input_tokens_details"]["cached_tokens"], 100);

  // Each row gives the place where an API reports a stop and the value expected there. A refusal
  // in the Responses API shows in the type of the content part, while the token limit shows in the
  // top-level status.
  const struct {
    ModelApi api;
    ModelStop stop;
    std::string_view pointer;
    std::string_view value;
  } stops[] = {
      {ModelApi::messages, ModelStop::token_limit, "/stop_reason", "max_tokens"},
      {ModelApi::messages, ModelStop::refusal, "/stop_reason", "refusal"},
      {ModelApi::chat, ModelStop::token_limit, "/choices/0/finish_reason", "length"},
      {ModelApi::chat, ModelStop::refusal, "/choices/0/finish_reason", "content_filter"},
      {ModelApi::responses, ModelStop::token_limit, "/status", "incomplete"},
      {ModelApi::responses, ModelStop::refusal, "/output/0/content/0/type", "refusal"},
  };
  for (const auto& s : stops) {
    const json body = json::parse(answer::said(s.api, ModelSaid{.stop = s.stop}).body);
    // A JSON pointer lets one loop reach fields at different depths. at() throws when the path is
    // absent, so a missing field fails the test instead of comparing as null.
    EXPECT_EQ(body.at(json::json_pointer(std::string(s.pointer))), s.value) << s.pointer;
  }

  const auto budget = answer::budget("12 USD");
  EXPECT_EQ(budget.status, 429u);
  EXPECT_EQ(json::parse(budget.body)["error"]["message"], "budget reached: 12 USD");
  // The body is passed on unchanged, so a test can imitate a gateway that answers with a page
  // instead of JSON.
  EXPECT_EQ(answer::not_json(502, "<html>").body, "<html>");
}

TEST(FakeModelServer, RefusesWhatTheRealApisRefuse) {
  constexpr std::string_view user_hi = R"({"role":"user","content":[{"type":"text","text":"hi"}]})";
  // Two tool calls in one turn let the cases below answer both, just one, or neither, and put
  // other content between the two results.
  constexpr std::string_view two_uses =
      R"({"role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"n","input":{}},)"
      R"({"type":"tool_use","id":"toolu_2","name":"n","input":{}}]})";
  // Wraps a message list in the fields a Messages request needs, so a refusal comes from the list
  // itself. The cases about a missing max_tokens and a bad system block write out their own
  // envelope.
  const auto messages = [](std::string_view list) {
    return R"({"model":"m","max_tokens":5,"messages":[)" + std::string(list) + "]}";
  };
  // Positions in the refusals count from zero. With user_hi at 0 and two_uses at 1,
  // "messages.2.content.2" is the third block of the third message, the result placed after the
  // text. Unanswered tool calls are reported at 2, where their results belong, even when the list
  // ends at 1. An empty assistant message is accepted at the end of the list but refused in the
  // middle. Blank text includes the Unicode spaces U+3000 and U+00A0, not just ASCII ones.
  const struct {
    ModelApi api;
    std::string body;
    std::string_view refusal;  // empty: accepted
  } cases[] = {
      {ModelApi::messages, messages(user_hi), ""},
      {ModelApi::messages, R"({"model":"m","messages":[)" + std::string(user_hi) + "]}",
       "max_tokens: Field required"},
      {ModelApi::messages, messages(R"({"role":"user","content":[{"type":"text","text":""}]})"),
       "messages: text content blocks must be non-empty"},
      {ModelApi::messages, messages(R"({"role":"user","content":[{"type":"text","text":" \n\t"}]})"),
       "messages: text content blocks must contain non-whitespace text"},
      {ModelApi::messages, messages(R"({"role":"user","content":[{"type":"text","text":"\u3000\u00a0"}]})"),
       "messages: text content blocks must contain non-whitespace text"},
      {ModelApi::messages, messages(R"({"role":"user","content":"  "})"),
       "messages: text content blocks must contain non-whitespace text"},
      {ModelApi::messages,
       R"({"max_tokens":5,"system":[{"type":"text","text":""}],"messages":[)" + std::string(user_hi) + "]}",
       "system: text content blocks must be non-empty"},
      {ModelApi::messages, messages(R"({"role":"user","content":[]})"),
       "messages.0: all messages must have non-empty content except for the optional final assistant message"},
      {ModelApi::messages, messages(std::string(user_hi) + R"(,{"role":"assistant","content":[]})"), ""},
      {ModelApi::messages,
       messages(std::string(user_hi) + R"(,{"role":"assistant","content":[]},)" + std::string(user_hi)),
       "messages.1: all messages must have non-empty content except for the optional final assistant message"},
      {ModelApi::messages,
       messages(std::string(user_hi) + "," + std::string(two_uses) +
                R"(,{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"a"},)"
                R"({"type":"tool_result","tool_use_id":"toolu_2","content":"b"},{"type":"text","text":"news"}]})"),
       ""},
      {ModelApi::messages,
       messages(std::string(user_hi) + "," + std::string(two_uses) +
                R"(,{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"a"},)"
                R"({"type":"text","text":"news"},{"type":"tool_result","tool_use_id":"toolu_2","content":"b"}]})"),
       "messages.2.content.2: tool_result blocks must come before any other content in a user message"},
      {ModelApi::messages,
       messages(std::string(user_hi) + "," + std::string(two_uses) +
                R"(,{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"a"}]})"),
       "messages.2: `tool_use` ids were found without `tool_result` blocks immediately after: toolu_2. Each "
       "`tool_use` block must have a corresponding `tool_result` block in the next message."},
      {ModelApi::messages, messages(std::string(user_hi) + "," + std::string(two_uses)),
       "messages.2: `tool_use` ids were found without `tool_result` blocks immediately after: toolu_1, toolu_2. "
       "Each `tool_use` block must have a corresponding `tool_result` block in the next message."},
      {ModelApi::chat,
       R"({"model":"m","messages":[{"role":"user","content":"hi"},)"
       R"({"role":"assistant","content":"","tool_calls":[{"id":"call_1","type":"function",)"
       R"("function":{"name":"n","arguments":"{}"}}]},{"role":"tool","tool_call_id":"call_1","content":"a"}]})",
       ""},
      {ModelApi::chat,
       R"({"model":"m","messages":[{"role":"user","content":"hi"},)"
       R"({"role":"tool","tool_call_id":"call_1","content":"a"}]})",
       "Invalid parameter: messages with role 'tool' must be a response to a preceding message with 'tool_calls'."},
      {ModelApi::chat,
       R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[{"id":"call_1","type":"function",)"
       R"("function":{"name":"n","arguments":"{}"}}]},{"role":"tool","tool_call_id":"call_2","content":"a"}]})",
       "Invalid parameter: messages with role 'tool' must be a response to a preceding message with 'tool_calls'."},
      {ModelApi::responses,
       R"({"model":"m","input":[{"role":"user","content":"hi"},)"
       R"({"type":"function_call","call_id":"call_1","name":"n","arguments":"{}"},)"
       R"({"type":"function_call_output","call_id":"call_1","output":"a"}]})",
       ""},
      {ModelApi::responses,
       R"({"model":"m","input":[{"role":"user","content":"hi"},)"
       R"({"type":"function_call_output","call_id":"call_9","output":"a"},)"
       R"({"type":"function_call","call_id":"call_9","name":"n","arguments":"{}"}]})",
       "No tool call found for function call output with call_id call_9."},
  };
  // One server serves all cases, so each case must leave its API's queue empty for the next one.
  FakeModelServer models;
  for (const auto& c : cases) {
    // A refusal leaves the scripted answer for the next call.
    models.script(c.api, answer::text(c.api, "taken"));
    const auto got = post(models.url(c.api), c.body);
    // With exceptions turned off, a body that is not JSON gives a discarded value, so the status
    // check below can still report the case.
    const json answer = json::parse(got.body, nullptr, false);
    // An accepted case has used the scripted answer itself, so there is nothing left to collect.
    if (c.refusal.empty()) {
      EXPECT_EQ(got.status, 200u) << c.body << "\n" << got.body;
      continue;
    }
    EXPECT_EQ(got.status, 400u) << c.body;
    EXPECT_EQ(answer["error"].value("message", ""), c.refusal) << c.body;
    EXPECT_EQ(answer["error"].value("type", ""), "invalid_request_error") << c.body;
    // This call collects the answer that the refused one left behind. Its 200 proves that the
    // refusal did not use it up, and it empties the queue for the next case. An empty object has
    // no message list to object to and passes the checks.
    EXPECT_EQ(post(models.url(c.api), "{}").status, 200u) << c.body;
  }
}

// The data lines of an event stream, each parsed; "[DONE]" is kept as a string.
std::vector<json> data_lines(const std::string& stream) {
  std::vector<json> out;
  std::istringstream lines(stream);
  for (std::string line; std::getline(lines, line);) {
    // Lines that name events and the blank lines between events are skipped. The prefix is six
    // characters long, which is where the data begins.
    if (!line.starts_with("data: ")) continue;
    const auto data = line.substr(6);
    // The end marker is not valid JSON, so parsing it would throw.
    out.push_back(data == "[DONE]" ? json(data) : json::parse(data));
  }
  return out;
}

TEST(FakeModelServer, StreamsCarryTextAndUsageWhereEachApiPutsThem) {
  // Of the 50 input tokens 20 are cached, so an API that reports them separately must show 30 and
  // 20.
  const ModelUsage usage{.input = 50, .output = 9, .cached = 20};
  for (auto api : {ModelApi::messages, ModelApi::chat, ModelApi::responses}) {
    const auto r = answer::streamed(api, "hi", usage);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers.front(), (Header{"Content-Type", "text/event-stream"}));
    // A blank line ends an event; without it a client would not deliver the last one.
    EXPECT_TRUE(r.body.ends_with("\n\n"));
    const auto data = data_lines(r.body);
    ASSERT_FALSE(data.empty());
    switch (api) {
      case ModelApi::messages:
        // This is 50 less the 20 cached tokens, which stand in their own field.
        EXPECT_EQ(data.front()["message"]["usage"]["input_tokens"], 30);
        EXPECT_EQ(data.front()["message"]["usage"]["cache_read_input_tokens"], 20);
        // The fixed positions also pin the order of events: the text is in the fourth, the output
        // count in the sixth, and the stop event comes last.
        EXPECT_EQ(data[3]["delta"]["text"], "hi");
        EXPECT_EQ(data[5]["usage"]["output_tokens"], 9);
        EXPECT_EQ(data.back()["type"], "message_stop");
        break;
      case ModelApi::chat:
        EXPECT_EQ(data[1]["choices"][0]["delta"]["content"], "hi");
        // Usage has a chunk of its own just before the end marker, hence the second position from
        // the end. Here the 50 includes the cached tokens.
        EXPECT_EQ(data[data.size() - 2]["usage"]["prompt_tokens"], 50);
        EXPECT_EQ(data.back(), "[DONE]");
        break;
      case ModelApi::responses:
        EXPECT_EQ(data[1]["delta"], "hi");
        // The final event repeats the whole response, so a client can take both the text and the
        // usage from it without adding up the deltas.
        EXPECT_EQ(data.back()["response"]["usage"]["output_tokens"], 9);
        EXPECT_EQ(data.back()["response"]["output"][0]["content"][0]["text"], "hi");
        break;
    }
  }
}

// As the Chat Completions API: a stream carries its usage only to a call that asks.
TEST(FakeModelServer, ChatStreamsCarryUsageOnlyWhenAsked) {
  FakeModelServer models;
  const ModelUsage usage{.input = 50, .output = 9, .cached = 20};
  struct Case {
    std::string body;
    bool usage;
  };
  // Leaving the option out and setting it to false must behave alike.
  const Case cases[] = {
      {R"({"stream":true})", false},
      {R"({"stream":true,"stream_options":{"include_usage":false}})", false},
      {R"({"stream":true,"stream_options":{"include_usage":true}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The scripted stream contains usage in all three cases. What differs is the request, so it is
    // the server that leaves the usage out.
    const auto scripted = answer::streamed(ModelApi::chat, "hi", usage);
    models.script(ModelApi::chat, scripted);
    const auto got = post(models.url(ModelApi::chat), c.body);
    EXPECT_EQ(got.status, 200u);
    if (c.usage) {
      // When usage is asked for, the stream must arrive byte for byte as scripted.
      EXPECT_EQ(got.body, scripted.body);
      continue;
    }
    const auto data = data_lines(got.body);
    // Exactly one data line is gone, the usage chunk; the checks below show that the text and the
    // end marker stay in place.
    ASSERT_EQ(data.size(), data_lines(scripted.body).size() - 1);
    EXPECT_EQ(data[1]["choices"][0]["delta"]["content"], "hi");
    EXPECT_EQ(data.back(), "[DONE]");
    // The key itself must be absent, so a null usage would fail here too.
    for (const auto& chunk : data) EXPECT_FALSE(chunk.contains("usage")) << chunk.dump();
  }
}

}  // namespace
}  // namespace zarnet_testing
