/*
 * Serves scripted replies over HTTP in the wire formats of three model APIs, so that client code
 * can be tested without a model. A test builds replies with the model_answer functions, which turn
 * one neutral ModelSaid into the JSON or event stream of the chosen API, and queues them per API
 * with script(). For a request, the route handler first lets refusal() check the conversation
 * against some of the API's rules, and only then takes the front of that API's queue. Replies must
 * therefore be scripted in the order in which the calls will arrive.
 */
#include "zarnet_testing/fake_model_server.hpp"

#include "zarnet_platform/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace zarnet_testing {

namespace {

using nlohmann::json;

constexpr std::string_view base_path = "/v1";
constexpr std::string_view model_name = "fake-model";

Response json_response(unsigned status, const json& body) {
  // The replace handler writes U+FFFD for invalid UTF-8, where a plain dump() would throw, so an
  // answer may carry broken text.
  return Response{.status = status,
                  .headers = {{"Content-Type", "application/json"}},
                  .body = body.dump(-1, ' ', false, json::error_handler_t::replace)};
}

json messages_answer(const ModelSaid& said) {
  json content = json::array();
  if (!said.text.empty()) content.push_back({{"type", "text"}, {"text", said.text}});
  for (const auto& call : said.calls) {
    content.push_back(
        {{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", call.arguments}});
  }
  // The first match wins: a token limit or a refusal is reported even when the answer also holds
  // tool calls.
  const char* stop = said.stop == ModelStop::token_limit ? "max_tokens"
                     : said.stop == ModelStop::refusal   ? "refusal"
                     : said.calls.empty()                ? "end_turn"
                                                         : "tool_use";
  // This API counts cached input apart from the rest, so 100 input tokens with 30 cached become
  // input_tokens 70 and cache_read_input_tokens 30. The min() keeps the difference at zero when a
  // test gives more cached tokens than input.
  return {{"id", "msg_fake"},
          {"type", "message"},
          {"role", "assistant"},
          {"model", model_name},
          {"content", std::move(content)},
          {"stop_reason", stop},
          {"stop_sequence", nullptr},
          {"usage",
           {{"input_tokens", said.usage.input - std::min(said.usage.cached, said.usage.input)},
            {"cache_read_input_tokens", said.usage.cached},
            {"cache_creation_input_tokens", 0},
            {"output_tokens", said.usage.output}}}};
}

json chat_usage(const ModelUsage& usage) {
  // Unlike in the Messages answer, cached tokens stay part of the prompt count: 100 input tokens
  // with 30 cached are sent as 100 and 30.
  return {{"prompt_tokens", usage.input},
          {"completion_tokens", usage.output},
          {"total_tokens", usage.input + usage.output},
          {"prompt_tokens_details", {{"cached_tokens", usage.cached}}}};
}

json chat_answer(const ModelSaid& said) {
  // An answer without text has a null content here, not an empty string. The tool_calls member is
  // likewise added only when there are calls.
  json message = {{"role", "assistant"},
                  {"content", said.text.empty() ? json(nullptr) : json(said.text)},
                  {"refusal", nullptr}};
  if (!said.calls.empty()) {
    json calls = json::array();
    for (const auto& call : said.calls) {
      // The arguments go out as a string of JSON, dumped once more inside the body, while
      // messages_answer() nests them as an object.
      calls.push_back({{"id", call.id},
                       {"type", "function"},
                       {"function", {{"name", call.name}, {"arguments", call.arguments.dump()}}}});
    }
    message["tool_calls"] = std::move(calls);
  }
  const char* finish = said.stop == ModelStop::token_limit ? "length"
                       : said.stop == ModelStop::refusal   ? "content_filter"
                       : said.calls.empty()                ? "stop"
                                                           : "tool_calls";
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion"},
          {"created", 1741570283},
          {"model", model_name},
          {"choices",
           json::array({{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}}})},
          {"usage", chat_usage(said.usage)}};
}

json responses_usage(const ModelUsage& usage) {
  return {{"input_tokens", usage.input},
          {"input_tokens_details", {{"cached_tokens", usage.cached}}},
          {"output_tokens", usage.output},
          {"output_tokens_details", {{"reasoning_tokens", 0}}},
          {"total_tokens", usage.input + usage.output}};
}

json responses_message(std::string_view text, bool refused) {
  json content = json::array();
  if (!text.empty()) {
    content.push_back({{"type", "output_text"}, {"text", text}, {"annotations", json::array()}});
  }
  if (refused) content.push_back({{"type", "refusal"}, {"refusal", "I can't help with that."}});
  return {{"type", "message"},
          {"id", "msg_fake"},
          {"status", "completed"},
          {"role", "assistant"},
          {"content", std::move(content)}};
}

json responses_answer(const ModelSaid& said, std::string_view status) {
  json output = json::array();
  // A refusal needs a message item to sit in, even when there is no text; an answer of tool calls
  // alone gets no message item.
  if (!said.text.empty() || said.stop == ModelStop::refusal) {
    output.push_back(responses_message(said.text, said.stop == ModelStop::refusal));
  }
  for (const auto& call : said.calls) {
    // The item has its own id beside the call's: a call "c1" gives id "fc_c1" and call_id "c1".
    // Tool outputs refer to call_id, which is what responses_refusal() looks up.
    output.push_back({{"type", "function_call"},
                      {"id", "fc_" + call.id},
                      {"call_id", call.id},
                      {"name", call.name},
                      {"arguments", call.arguments.dump()},
                      {"status", "completed"}});
  }
  json answer = {{"id", "resp_fake"},
                 {"object", "response"},
                 {"created_at", 1741476542},
                 {"status", status},
                 {"error", nullptr},
                 {"incomplete_details", nullptr},
                 {"model", model_name},
                 {"output", std::move(output)},
                 {"store", false},
                 {"usage", responses_usage(said.usage)}};
  // The caller chooses the status, but the reason is set here from the stop, so a caller that
  // passes a token_limit stop should pass "incomplete" as said() does.
  if (said.stop == ModelStop::token_limit) {
    answer["incomplete_details"] = {{"reason", "max_output_tokens"}};
  }
  return answer;
}

// One server-sent event; the event line is left out when the name is empty.
void event(std::string& out, std::string_view name, const json& data) {
  // dump() without indentation escapes line breaks inside strings, so the payload stays on one
  // line and the blank line marks only the event's end; without_usage() splits on that. No error
  // handler is given, so the text must be valid UTF-8 or dump() throws.
  if (!name.empty()) out.append("event: ").append(name).append("\n");
  out.append("data: ").append(data.dump()).append("\n\n");
}

std::string messages_stream(const std::string& text, const ModelUsage& usage) {
  std::string out;
  // The opening message reuses the shape of a full answer, then takes back what is not known at
  // the start of a stream: the content is empty, the stop reason null and the output count a mere
  // 1. The real count follows in message_delta.
  ModelSaid start{.usage = usage};
  start.usage.output = 1;
  json message = messages_answer(start);
  message["content"] = json::array();
  message["stop_reason"] = nullptr;
  event(out, "message_start", {{"type", "message_start"}, {"message", std::move(message)}});
  event(out, "content_block_start",
        {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  event(out, "ping", {{"type", "ping"}});
  event(out, "content_block_delta",
        {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
  event(out, "content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
  event(out, "message_delta",
        {{"type", "message_delta"},
         {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
         {"usage", {{"output_tokens", usage.output}}}});
  event(out, "message_stop", {{"type", "message_stop"}});
  return out;
}

// As streamed to a call that asks for its usage: every chunk has a "usage" member,
// null but in the last one, which carries no choice.
std::string chat_stream(const std::string& text, const ModelUsage& usage) {
  std::string out;
  auto chunk = [](json choices) {
    return json{{"id", "chatcmpl-fake"},
                {"object", "chat.completion.chunk"},
                {"created", 1741570283},
                {"model", model_name},
                {"choices", std::move(choices)},
                {"usage", nullptr}};
  };
  // The order is a chunk with the role, one with the whole text, one with the finish reason, one
  // with the usage, and then the [DONE] line, which is not JSON.
  event(out, "",
        chunk(json::array({{{"index", 0},
                            {"delta", {{"role", "assistant"}, {"content", ""}}},
                            {"finish_reason", nullptr}}})));
  event(out, "",
        chunk(json::array({{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}}})));
  event(out, "",
        chunk(json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}})));
  json last = chunk(json::array());
  last["usage"] = chat_usage(usage);
  event(out, "", last);
  out.append("data: [DONE]\n\n");
  return out;
}

std::string responses_stream(const std::string& text, const ModelUsage& usage) {
  std::string out;
  // The response is announced with no output and no usage; both arrive in response.completed,
  // which repeats the whole text already sent as a delta.
  json created = responses_answer(ModelSaid{}, "in_progress");
  created["usage"] = nullptr;
  event(out, "response.created", {{"type", "response.created"}, {"response", created}});
  event(out, "response.output_text.delta",
        {{"type", "response.output_text.delta"},
         {"item_id", "msg_fake"},
         {"output_index", 0},
         {"content_index", 0},
         {"delta", text}});
  event(out, "response.completed",
        {{"type", "response.completed"},
         {"response", responses_answer(ModelSaid{.text = text, .usage = usage}, "completed")}});
  return out;
}

// Whether a Chat Completions call asks for the usage in its stream.
bool asks_usage(const json& body) {
  if (!body.is_object()) return false;
  const auto options = body.find("stream_options");
  if (options == body.end() || !options->is_object()) return false;
  const auto include = options->find("include_usage");
  // Only a literal true counts. The type test comes before get<bool>(), which would throw on a
  // string or a number.
  return include != options->end() && include->is_boolean() && include->get<bool>();
}

// A Chat Completions stream as sent to a call that did not ask for its usage: no
// chunk has a "usage" member, and the chunk that carries only the usage is left out.
std::string without_usage(std::string_view stream) {
  std::string out;
  std::size_t start = 0;
  while (start < stream.size()) {
    // An event runs up to and including its blank line, so events that are passed on keep their
    // exact bytes. A last event without a blank line takes the rest of the stream.
    auto end = stream.find("\n\n", start);
    end = end == std::string_view::npos ? stream.size() : end + 2;
    const auto event = stream.substr(start, end - start);
    start = end;
    // Named events and the closing [DONE] line do not start this way and pass through unchanged.
    if (!event.starts_with("data: {")) {
      out.append(event);
      continue;
    }
    // Six characters are the length of "data: "; the line breaks left at the end are white space
    // to a JSON parser.
    auto chunk = zarnet_platform::json::parse(event.substr(6));
    if (!chunk || !chunk->is_object() || !chunk->contains("usage")) {
      out.append(event);
      continue;
    }
    // With usage an object and no choices, the chunk has nothing else to say and is dropped. A
    // chunk with choices stays and loses just the member, whether that was null or not.
    if ((*chunk)["usage"].is_object() && (*chunk)["choices"].empty()) continue;
    chunk->erase("usage");
    out.append("data: ").append(chunk->dump()).append("\n\n");
  }
  return out;
}

// Whether a text is empty or only white space, as Unicode defines it.
bool blank(std::string_view text) {
  // Decodes UTF-8 by hand and stops at the first character that is not white space. Empty text
  // gives true, so empty_text() tests for that first to choose its message.
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b != ' ' && (b < 0x09 || b > 0x0d)) return false;
      ++i;
      continue;
    }
    // The lead byte gives the length: 110xxxxx starts two bytes and 1110xxxx three. Four-byte
    // characters get 0 and count as not blank, as no Unicode white space lies above U+FFFF; a
    // cut-off or malformed start does the same.
    const std::size_t len = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : 0;
    if (len == 0 || i + len > text.size()) return false;
    // The shift leaves the lead byte's payload: 0x1f for two bytes, 0x0f for three. For E2 80 83
    // the value goes 0x2, 0x80, 0x2003, which is an em space and so counts as blank.
    char32_t c = b & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    const bool space = c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
                       c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
    if (!space) return false;
    i += len;
  }
  return true;
}

const std::string* string_at(const json& object, std::string_view key) {
  // Gives null for a non-object, a missing key or a value that is not a string, so callers can
  // probe request bodies of any shape. The pointer leads into the given object and is good only
  // while that lives unchanged.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool of_type(const json& block, std::string_view type) {
  const std::string* t = string_at(block, "type");
  return t != nullptr && *t == type;
}

// The Messages API's refusal of a text block, if it refuses it; `where` is "system"
// or "messages".
std::optional<std::string> empty_text(std::string_view where, std::string_view text) {
  if (text.empty()) return fmt::format("{}: text content blocks must be non-empty", where);
  if (blank(text)) return fmt::format("{}: text content blocks must contain non-whitespace text", where);
  return std::nullopt;
}

std::optional<std::string> messages_refusal(const json& body) {
  // The checks run in a fixed order and the first failure is the whole answer: max_tokens, then
  // the system blocks, then the messages from first to last. A system prompt given as a plain
  // string is not checked.
  if (!body.contains("max_tokens")) return "max_tokens: Field required";
  if (auto system = body.find("system"); system != body.end() && system->is_array()) {
    for (const auto& block : *system) {
      if (const std::string* text = of_type(block, "text") ? string_at(block, "text") : nullptr) {
        if (auto refused = empty_text("system", *text)) return refused;
      }
    }
  }
  // operator[] on a const object needs the key to exist; refusal() has made sure of that before it
  // calls here.
  const json& messages = body["messages"];
  if (!messages.is_array()) return "messages: Input should be a valid list";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json& message = messages[i];
    const bool assistant = string_at(message, "role") != nullptr && *string_at(message, "role") == "assistant";
    const json* content = message.is_object() && message.contains("content") ? &message["content"] : nullptr;
    const bool empty = content == nullptr || (content->is_array() && content->empty()) ||
                       (content->is_string() && content->get_ref<const std::string&>().empty());
    // Missing content, an empty list and an empty string all count as empty. Of three messages,
    // only messages.2 may be so, and only if the assistant wrote it.
    if (empty && !(assistant && i + 1 == messages.size())) {
      return fmt::format("messages.{}: all messages must have non-empty content except for the optional final "
                         "assistant message",
                         i);
    }
    if (content == nullptr) continue;
    if (content->is_string()) {
      // The `!empty` lets through the one empty string allowed above, in a final assistant
      // message. A string of spaces there is still refused.
      if (auto refused = empty_text("messages", content->get_ref<const std::string&>()); refused && !empty) {
        return refused;
      }
      continue;
    }
    if (!content->is_array()) continue;
    // Set by the first block that is not a tool_result: [tool_result, text] passes, while [text,
    // tool_result] is refused at content.1.
    bool other_seen = false;
    std::vector<std::string> uses;
    for (std::size_t j = 0; j < content->size(); ++j) {
      const json& block = (*content)[j];
      if (of_type(block, "text")) {
        if (const std::string* text = string_at(block, "text")) {
          if (auto refused = empty_text("messages", *text)) return refused;
        }
      }
      if (of_type(block, "tool_result")) {
        if (other_seen) {
          return fmt::format("messages.{}.content.{}: tool_result blocks must come before any other content "
                             "in a user message",
                             i, j);
        }
      } else {
        other_seen = true;
      }
      // Collects the ids in the order of the blocks, so the refusal below lists them in that
      // order.
      if (assistant && of_type(block, "tool_use")) {
        if (const std::string* id = string_at(block, "id")) uses.push_back(*id);
      }
    }
    if (uses.empty()) continue;
    // Every tool_use needs its tool_result in the very next message, a user one.
    std::set<std::string, std::less<>> answered;
    // A next message without a role is treated as a user one. When the calls stand in the last
    // message, or another assistant message follows, the set stays empty and each call counts as
    // unanswered.
    if (i + 1 < messages.size() && !(string_at(messages[i + 1], "role") != nullptr &&
                                     *string_at(messages[i + 1], "role") == "assistant")) {
      const json& next = messages[i + 1];
      if (next.contains("content") && next["content"].is_array()) {
        for (const auto& block : next["content"]) {
          if (!of_type(block, "tool_result")) continue;
          if (const std::string* id = string_at(block, "tool_use_id")) answered.insert(*id);
        }
      }
    }
    // With uses a, b and c and a result for b alone, this becomes "a, c".
    std::string missing;
    for (const auto& id : uses) {
      if (answered.contains(id)) continue;
      missing += missing.empty() ? id : ", " + id;
    }
    if (!missing.empty()) {
      // The index is that of the message where the results were due: calls in messages.1 are
      // reported as messages.2.
      return fmt::format("messages.{}: `tool_use` ids were found without `tool_result` blocks immediately after: "
                         "{}. Each `tool_use` block must have a corresponding `tool_result` block in the next "
                         "message.",
                         i + 1, missing);
    }
  }
  return std::nullopt;
}

std::optional<std::string> chat_refusal(const json& body) {
  const json& messages = body["messages"];
  if (!messages.is_array()) return std::nullopt;
  // Ids gather over the whole conversation so far, so a tool message may answer a call from any
  // earlier message. It must come after that call, though, and a call left without an answer is
  // not refused here.
  std::set<std::string, std::less<>> called;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json& message = messages[i];
    const std::string* role = string_at(message, "role");
    if (role == nullptr) continue;
    if (*role == "assistant" && message.contains("tool_calls") && message["tool_calls"].is_array()) {
      for (const auto& call : message["tool_calls"]) {
        if (const std::string* id = string_at(call, "id")) called.insert(*id);
      }
    } else if (*role == "tool") {
      const std::string* id = string_at(message, "tool_call_id");
      if (id == nullptr || !called.contains(*id)) {
        return "Invalid parameter: messages with role 'tool' must be a response to a preceding message with "
               "'tool_calls'.";
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> responses_refusal(const json& body) {
  const json& input = body["input"];
  // The input may also be a plain string, which holds no calls to check.
  if (!input.is_array()) return std::nullopt;
  std::set<std::string, std::less<>> called;
  for (const auto& item : input) {
    const std::string* id = string_at(item, "call_id");
    if (of_type(item, "function_call") && id != nullptr) called.insert(*id);
    // As in chat_refusal(), the call must stand before its output in the list. An output without a
    // call_id is refused too, with nothing in the id's place.
    if (of_type(item, "function_call_output") && (id == nullptr || !called.contains(*id))) {
      return fmt::format("No tool call found for function call output with call_id {}.", id != nullptr ? *id : "");
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Response> refusal(ModelApi api, const nlohmann::json& body) {
  const std::string_view conversation = api == ModelApi::responses ? "input" : "messages";
  // Guards the three checks below, which index this key on a const object. A body without it is
  // not refused and goes on to the scripted answer.
  if (!body.is_object() || !body.contains(conversation)) return std::nullopt;
  std::optional<std::string> refused;
  switch (api) {
    case ModelApi::messages:
      refused = messages_refusal(body);
      break;
    case ModelApi::chat:
      refused = chat_refusal(body);
      break;
    case ModelApi::responses:
      refused = responses_refusal(body);
      break;
  }
  if (!refused) return std::nullopt;
  return model_answer::invalid(api, std::move(*refused));
}

// Held by shared_ptr, with a copy in each route handler, so the queues live as long as a handler
// that may still use them. The mutex covers script() on the test's side and the handlers on the
// server's.
struct FakeModelServer::Scripts {
  std::mutex mutex;
  // One queue per API, so a call to one API cannot use up an answer meant for another.
  std::map<ModelApi, std::deque<Answer>> queued;
};

// Both the routes and url() take the path from here, so they cannot drift apart.
std::string_view model_path(ModelApi api) {
  switch (api) {
    case ModelApi::messages:
      return "/messages";
    case ModelApi::chat:
      return "/chat/completions";
    case ModelApi::responses:
      return "/responses";
  }
  return "/";
}

namespace model_answer {

Response said(ModelApi api, const ModelSaid& said) {
  switch (api) {
    case ModelApi::messages:
      return json_response(200, messages_answer(said));
    case ModelApi::chat:
      return json_response(200, chat_answer(said));
    case ModelApi::responses:
      // Only a token limit makes a response incomplete; a refusal is a completed response whose
      // message holds a refusal block.
      return json_response(
          200, responses_answer(said, said.stop == ModelStop::token_limit ? "incomplete" : "completed"));
  }
  return json_response(200, nlohmann::json::object());
}

Response text(ModelApi api, std::string text, ModelUsage usage) {
  return said(api, ModelSaid{.text = std::move(text), .usage = usage});
}

Response tool_calls(ModelApi api, std::vector<ModelToolCall> calls, std::string text) {
  return said(api, ModelSaid{.text = std::move(text), .calls = std::move(calls)});
}

Response error(unsigned status, std::string message) {
  // The same body shape serves all three APIs, as no api is passed in. For a 400 in the API's own
  // shape there is invalid().
  return json_response(status, {{"type", "error"},
                                {"error", {{"type", "api_error"}, {"message", std::move(message)}}}});
}

Response invalid(ModelApi api, std::string message) {
  // The Messages API marks the outer object with a type as well; the other two share a shape with
  // param and code, both null here.
  if (api == ModelApi::messages) {
    return json_response(400, {{"type", "error"},
                               {"error", {{"type", "invalid_request_error"}, {"message", std::move(message)}}}});
  }
  return json_response(400, {{"error",
                              {{"message", std::move(message)},
                               {"type", "invalid_request_error"},
                               {"param", nullptr},
                               {"code", nullptr}}}});
}

Response budget(std::string rest) { return error(429, "budget reached: " + rest); }

Response not_json(unsigned status, std::string body) {
  // The body is sent as given under an HTML type, to try a client on an error page that did not
  // come from the API.
  return Response{.status = status, .headers = {{"Content-Type", "text/html"}}, .body = std::move(body)};
}

Response json(unsigned status, const nlohmann::json& body) { return json_response(status, body); }

Response streamed(ModelApi api, std::string text, ModelUsage usage) {
  std::string body;
  switch (api) {
    case ModelApi::messages:
      body = messages_stream(text, usage);
      break;
    case ModelApi::chat:
      body = chat_stream(text, usage);
      break;
    case ModelApi::responses:
      body = responses_stream(text, usage);
      break;
  }
  // Content-Type must stay the first header, because the route handler looks at just that one to
  // recognize a stream. The events are all built beforehand and sent as one body.
  return Response{.status = 200,
                  .headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}},
                  .body = std::move(body)};
}

}  // namespace model_answer

FakeModelServer::FakeModelServer() : FakeModelServer(HttpServer::Options{}) {}

FakeModelServer::FakeModelServer(HttpServer::Options options)
    : scripts_(std::make_shared<Scripts>()), server_(std::move(options)) {
  for (auto api : {ModelApi::messages, ModelApi::chat, ModelApi::responses}) {
    server_.route(std::string(base_path) + std::string(model_path(api)),
                  [api, scripts = scripts_](const Request& request) -> Answer {
                    // A body that does not parse skips the refusal check and still gets the next
                    // scripted answer.
                    const auto body = zarnet_platform::json::parse(request.body);
                    if (body) {
                      // Comes before the queue is touched, so a refused call does not use up an
                      // answer.
                      if (auto refused = refusal(api, *body)) return std::move(*refused);
                    }
                    std::unique_lock lock{scripts->mutex};
                    auto& queued = scripts->queued[api];
                    if (queued.empty()) return model_answer::error(500, "no scripted answer");
                    Answer answer = std::move(queued.front());
                    queued.pop_front();
                    // The answer is ours by now, so the rewriting below need not keep other calls
                    // waiting for the queue.
                    lock.unlock();
                    auto* response = std::get_if<Response>(&answer);
                    const bool streamed = response != nullptr && !response->headers.empty() &&
                                          response->headers.front().value == "text/event-stream";
                    // chat_stream() writes its usage in any case, as the call is not known when a
                    // test scripts the answer. It is taken out here unless the call asked for it,
                    // and a body that did not parse counts as not asking.
                    if (api == ModelApi::chat && streamed && !(body && asks_usage(*body))) {
                      response->body = without_usage(response->body);
                    }
                    return answer;
                  });
  }
}

std::string FakeModelServer::base_url() const { return server_.url(base_path); }

std::string FakeModelServer::url(ModelApi api) const { return base_url() + std::string(model_path(api)); }

void FakeModelServer::script(ModelApi api, Answer answer) {
  std::lock_guard lock{scripts_->mutex};
  scripts_->queued[api].push_back(std::move(answer));
}

std::vector<Request> FakeModelServer::calls() const { return server_.requests(); }

std::size_t FakeModelServer::call_count() const { return server_.request_count(); }

nlohmann::json FakeModelServer::body(std::size_t n) const {
  const auto requests = server_.requests();
  // Null stands for both a call that has not come and a body that is not JSON, so a test can
  // compare the result without catching exceptions.
  if (n >= requests.size()) return nullptr;
  auto value = nlohmann::json::parse(requests[n].body, nullptr, false);
  return value.is_discarded() ? nlohmann::json(nullptr) : value;
}

}  // namespace zarnet_testing
