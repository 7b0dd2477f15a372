#pragma once
// A loopback model service for tests: the Anthropic Messages, OpenAI Chat Completions
// and OpenAI Responses APIs under one base URL, answering each call with the next
// scripted answer and recording every request (body and headers) as it arrived.
//
//   zarnet_testing::FakeModelServer models;
//   using zarnet_testing::ModelApi;
//   namespace answer = zarnet_testing::model_answer;
//   models.script(ModelApi::messages, answer::tool_calls(ModelApi::messages,
//                                         {{"toolu_1", "read_thread", {{"id", "abc"}}}}));
//   models.script(ModelApi::messages, answer::text(ModelApi::messages, "Done."));
//   models.script(ModelApi::chat, answer::budget("12.50 USD of 12.50 USD"));
//   ... endpoint.set_base_url(models.base_url()) ...
//   models.calls()[0].header("x-api-key");       // what the client sent
//   models.body(0)["messages"];                  // the request body as JSON
//
// A call with no answer left gets 500 with the error message "no scripted answer",
// so a test that scripts too few fails loudly instead of hanging. Scripted answers
// are shaped as the providers' API references show them.
//
// A request whose body carries a conversation ("messages" for Messages and Chat
// Completions, "input" for Responses) that the real API refuses gets the real API's
// 400 instead of the next scripted answer, which stays queued:
//   Messages: no "max_tokens"; a text block (system or message) that is empty or only
//     white space; a message without content; a tool_result after another block of
//     its user message; a tool_use whose tool_result is not in the next user message.
//   Chat Completions: a "tool" message whose tool_call_id no earlier assistant
//     message's tool_calls names.
//   Responses: a function_call_output whose call_id no earlier function_call names.
// Other bodies (probes that only test what carries them) are answered as scripted.

#include "zarnet_testing/http_server.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarnet_testing {

// The three model APIs, each posted to its own path under the base URL.
enum class ModelApi { messages, chat, responses };

// "/messages", "/chat/completions" or "/responses".
std::string_view model_path(ModelApi api);

struct ModelToolCall {
  std::string id;
  std::string name;
  nlohmann::json arguments = nlohmann::json::object();
};

// Token counts of an answer; input includes the cached tokens, as all three APIs
// are read by the clients.
struct ModelUsage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cached = 0;
};

// Why the scripted model stopped: its normal end (or a stop to call tools), the
// token limit, or a refusal.
enum class ModelStop { end, token_limit, refusal };

// What a scripted model says: a text (none when empty), then tool calls.
struct ModelSaid {
  std::string text;
  std::vector<ModelToolCall> calls;
  ModelUsage usage;
  ModelStop stop = ModelStop::end;
};

namespace model_answer {

// A 200 answer of the API saying this.
Response said(ModelApi api, const ModelSaid& said);
Response text(ModelApi api, std::string text, ModelUsage usage = {});
Response tool_calls(ModelApi api, std::vector<ModelToolCall> calls, std::string text = {});
// An error answer in the shape all three APIs share: {"error":{"message":...}}.
Response error(unsigned status, std::string message);
// The real API's 400 for a body it refuses as invalid, in that API's error shape.
Response invalid(ModelApi api, std::string message);
// The relay's budget signal: 429 with the message "budget reached: " + rest.
Response budget(std::string rest);
// A body that is not JSON (an HTML page from a proxy, say).
Response not_json(unsigned status, std::string body);
// Any JSON body.
Response json(unsigned status, const nlohmann::json& body);
// A 200 server-sent event stream of the API saying this text, with its usage where
// the API puts it in a stream (Messages: message_start and message_delta; Chat
// Completions: a last chunk before "[DONE]"; Responses: response.completed). As the
// Chat Completions API does, the server sends that chunk, and the "usage" member of
// the others, only to a call whose body asks with `stream_options.include_usage`.
Response streamed(ModelApi api, std::string text, ModelUsage usage = {});

}  // namespace model_answer

class FakeModelServer {
public:
  FakeModelServer();
  explicit FakeModelServer(HttpServer::Options options);

  // "http://127.0.0.1:PORT/v1" (https with TLS): the endpoint's base URL.
  std::string base_url() const;
  // The base URL followed by the API's path.
  std::string url(ModelApi api) const;

  // Queues the answer to the next call of that API; answers go out in order.
  // Hold{} keeps a call open until the client gives up.
  void script(ModelApi api, Answer answer);

  struct Scripts;

  // Every request received, in order, on any path.
  std::vector<Request> calls() const;
  std::size_t call_count() const;
  // The body of the n-th call as JSON; null when it is not JSON.
  nlohmann::json body(std::size_t n) const;

  // The underlying server: routes of one's own, holds, connection counts.
  HttpServer& http() { return server_; }
  const HttpServer& http() const { return server_; }

private:
  std::shared_ptr<Scripts> scripts_;
  HttpServer server_;
};

// The real API's refusal of this request body, or nothing when the API takes it (or
// the body carries no conversation).
std::optional<Response> refusal(ModelApi api, const nlohmann::json& body);

}  // namespace zarnet_testing
