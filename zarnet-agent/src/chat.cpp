/*
 * Translates between the program's own model types and the JSON of the Chat Completions format.
 * Going out, body takes the frame, which already holds the system message, and has with_turns add
 * the messages that entries makes of each turn. Coming back, parse reads the first choice into a
 * Reply, or gives an error. Nothing is kept between calls.
 */
#include "zarnet_agent/chat.hpp"

#include "text.hpp"
#include "turns.hpp"

#include <fmt/format.h>

#include <utility>

namespace zarnet_agent::chat {

using model::Json;

namespace {

// Puts the turn's text and all its tool calls into one message. The arguments go out as a string
// of JSON, not as an object, which is why parse has to read them back from text.
Json assistant_message(const model::Turn& turn) {
  Json calls = Json::array();
  for (const auto& part : turn.parts) {
    if (const auto* call = std::get_if<model::ToolCall>(&part)) {
      calls.push_back({{"id", call->id},
                       {"type", "function"},
                       {"function", {{"name", call->name},
                                     {"arguments", model::wire::compact(call->arguments)}}}});
    }
  }
  Json message = Json::object();
  message["role"] = "assistant";
  message["content"] = model::wire::joined_text(turn.parts);
  // Left out when there are no calls, since the API refuses an empty tool_calls list.
  if (!calls.empty()) message["tool_calls"] = std::move(calls);
  return message;
}

// One turn can become several messages: one per tool result, then at most one user message with
// the rest. Two results and a text give tool, tool, user, wherever the text stood among the parts,
// because this format wants the results right after the assistant message that made the calls.
void add_user_messages(const model::Turn& turn, Json& messages) {
  bool has_text = false;
  bool has_image = false;
  for (const auto& part : turn.parts) {
    if (const auto* result = std::get_if<model::ToolResult>(&part)) {
      messages.push_back({{"role", "tool"}, {"tool_call_id", result->id}, {"content", result->content}});
    }
    has_text = has_text || std::holds_alternative<model::Text>(part);
    has_image = has_image || std::holds_alternative<model::Image>(part);
  }
  // A turn of tool results only ends here, without an empty user message after them.
  if (!has_text && !has_image) return;

  Json message = Json::object();
  message["role"] = "user";
  std::string text = model::wire::joined_text(turn.parts);
  // Content is a plain string unless there is an image, which needs the list form. In the list,
  // the joined text comes before the images, and an empty text gets no entry.
  if (!has_image) {
    message["content"] = std::move(text);
  } else {
    Json content = Json::array();
    if (!text.empty()) content.push_back({{"type", "text"}, {"text", std::move(text)}});
    for (const auto& part : turn.parts) {
      if (const auto* image = std::get_if<model::Image>(&part)) {
        content.push_back(
            {{"type", "image_url"}, {"image_url", {{"url", model::wire::data_url(*image)}}}});
      }
    }
    message["content"] = std::move(content);
  }
  messages.push_back(std::move(message));
}

}  // namespace

// An assistant turn gives exactly one message; a user turn gives none, one or several.
Json entries(const model::Turn& turn) {
  Json messages = Json::array();
  if (turn.role == model::Role::assistant) {
    messages.push_back(assistant_message(turn));
  } else {
    add_user_messages(turn, messages);
  }
  return messages;
}

Json frame(std::string_view model, const model::Request& request) {
  Json tools = Json::array();
  for (const auto& spec : request.tools) {
    tools.push_back({{"type", "function"},
                     {"function", {{"name", spec.name},
                                   {"description", spec.description},
                                   {"parameters", spec.parameters}}}});
  }
  Json out = Json::object();
  out["model"] = model;
  // This format has no field of its own for the system text, so it is the first message, and it is
  // sent even when it is empty.
  out[turns_key] = Json::array({Json{{"role", "system"}, {"content", request.system}}});
  out["max_tokens"] = request.max_tokens;
  if (!tools.empty()) out["tools"] = std::move(tools);
  return out;
}

Json body(std::string_view model, const model::Request& request) {
  return model::wire::with_turns(frame(model, request), turns_key, request.turns, entries);
}

// Any malformed tool call fails the whole answer, even when the text and earlier calls were good,
// so a caller never acts on half of a reply.
model::Result<model::Reply> parse(const Json& answer) {
  const Json* choice = model::wire::find(answer, "/choices/0");
  if (choice == nullptr) return model::wire::bad_answer("no choice");
  if (!choice->is_object() || !choice->contains("message")) {
    return model::wire::bad_answer("no message");
  }

  model::Reply reply;
  const Json& message = (*choice)["message"];
  // A message that is not an object gives a reply without parts; its stop reason and token counts
  // are still read.
  if (message.is_object()) {
    if (const std::string* content = model::wire::string_at(message, "content")) {
      // With tool calls the content is often null or empty; neither becomes a text part.
      if (!text::trim(*content).empty()) reply.parts.emplace_back(model::Text{*content});
    }
    auto calls = message.find("tool_calls");
    if (calls != message.end() && calls->is_array()) {
      for (const auto& call : *calls) {
        if (!call.is_object() || !call.contains("function")) {
          return model::wire::bad_answer("no function");
        }
        const std::string* id = model::wire::string_at(call, "id");
        if (id == nullptr) return model::wire::bad_answer("no id");
        const Json& function = call["function"];
        const std::string* name = model::wire::string_at(function, "name");
        if (name == nullptr) return model::wire::bad_answer("no name");
        const std::string* text = model::wire::string_at(function, "arguments");
        // A call without an arguments string counts as one with no arguments. Text that cannot be
        // read as arguments fails the answer with the error from model::arguments.
        auto arguments = model::arguments(text != nullptr ? *text : "{}");
        if (!arguments) return std::unexpected(std::move(arguments.error()));
        reply.parts.emplace_back(model::ToolCall{*id, *name, std::move(*arguments)});
      }
    }
  }

  // Any other finish reason, or none, leaves the stop value that Reply starts with.
  const std::string* finish = model::wire::string_at(*choice, "finish_reason");
  if (finish != nullptr && *finish == "content_filter") {
    reply.stop = model::Stop::refusal;
  } else if (finish != nullptr && *finish == "length") {
    reply.stop = model::Stop::token_limit;
  }

  // prompt_tokens already includes the cached ones, so nothing is added up here as it is in
  // anthropic.cpp: 2400 prompt tokens with 2000 cached give input 2400 and cached 2000.
  reply.input = model::wire::count(answer, "/usage/prompt_tokens");
  reply.output = model::wire::count(answer, "/usage/completion_tokens");
  reply.cached = model::wire::count(answer, "/usage/prompt_tokens_details/cached_tokens");
  return reply;
}

}  // namespace zarnet_agent::chat
