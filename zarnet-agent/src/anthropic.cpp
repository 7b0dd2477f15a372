/*
 * Translates between the program's own model types and the JSON of Anthropic's Messages API. On
 * the way out, body takes the frame (model, token limit, system text, tools), has with_turns fill
 * in the turns through entries, and then puts a cache mark on the newest block. On the way back,
 * parse turns an answer into a Reply with its parts, stop reason and token counts, or into an
 * error. Nothing is kept between calls.
 */
#include "zarnet_agent/anthropic.hpp"

#include "text.hpp"
#include "turns.hpp"
#include "zarnet_platform/base64.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

namespace zarnet_agent::anthropic {

using model::Json;

namespace {

Json block(const model::Part& part) {
  return std::visit(
      [](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        Json b = Json::object();
        if constexpr (std::is_same_v<P, model::Text>) {
          b["type"] = "text";
          b["text"] = p.text;
        } else if constexpr (std::is_same_v<P, model::Image>) {
          b["type"] = "image";
          b["source"] = {{"type", "base64"},
                         {"media_type", p.media_type},
                         {"data", zarnet_platform::base64::encode(p.bytes)}};
        } else if constexpr (std::is_same_v<P, model::ToolCall>) {
          b["type"] = "tool_use";
          b["id"] = p.id;
          b["name"] = p.name;
          b["input"] = p.arguments;
        } else {
          // A kind added to model::Part without a branch of its own stops the build here, instead
          // of going out as a tool result.
          static_assert(std::is_same_v<P, model::ToolResult>);
          b["type"] = "tool_result";
          b["tool_use_id"] = p.id;
          b["content"] = p.content;
          b["is_error"] = p.is_error;
        }
        return b;
      },
      part);
}

// The API refuses a text block that is empty or only white space.
bool blank(std::string_view text) { return text::trim(text).empty(); }

// Only text can be blank: a tool result with empty content still goes out, since its tool call
// needs an answer.
bool blank(const model::Part& part) {
  const auto* t = std::get_if<model::Text>(&part);
  return t != nullptr && blank(t->text);
}

}  // namespace

// The API caches the prompt from its start up to the block that carries this mark. Tools come
// before the system text in that order, so the mark on the system text covers them too.
Json cached() { return Json{{"type", "ephemeral"}}; }

// Gives one message for a turn, or an empty array when all its parts are blank, so that no message
// with empty content is sent. Tool results come first because the API wants them at the start of a
// user message.
Json entries(const model::Turn& turn) {
  Json content = Json::array();
  for (const auto* part : model::wire::results_first(turn)) {
    if (!blank(*part)) content.push_back(block(*part));
  }
  if (content.empty()) return Json::array();
  Json message = Json::object();
  message["role"] = turn.role == model::Role::assistant ? "assistant" : "user";
  message["content"] = std::move(content);
  return Json::array({std::move(message)});
}

// Marks the last block of the last message only: with content of a text and then a tool_use, the
// tool_use gets it. Does nothing when there is no message.
void mark_newest(Json& entries) {
  if (entries.empty()) return;
  auto& content = entries.back()["content"];
  if (content.is_array() && !content.empty() && content.back().is_object()) {
    content.back()["cache_control"] = cached();
  }
}

Json frame(std::string_view model, const model::Request& request) {
  Json tools = Json::array();
  for (const auto& spec : request.tools) {
    tools.push_back(
        {{"name", spec.name}, {"description", spec.description}, {"input_schema", spec.parameters}});
  }
  Json out = Json::object();
  out["model"] = model;
  out["max_tokens"] = request.max_tokens;
  // The system text is sent as a block, so a blank one is left out whole; a block is also what can
  // hold the cache mark.
  if (!blank(request.system)) {
    Json system = Json::object();
    system["type"] = "text";
    system["text"] = request.system;
    system["cache_control"] = cached();
    out["system"] = Json::array({std::move(system)});
  }
  out[turns_key] = Json::array();
  if (!tools.empty()) out["tools"] = std::move(tools);
  return out;
}

Json body(std::string_view model, const model::Request& request) {
  Json out = model::wire::with_turns(frame(model, request), turns_key, request.turns, entries);
  // This has to follow with_turns: the frame's own turns array is still empty, and there would be
  // nothing to mark.
  mark_newest(out[turns_key]);
  return out;
}

// Blocks of a type not handled here are skipped, but a text or tool_use block that lacks a field
// fails the whole answer, so a caller never gets part of a reply.
model::Result<model::Reply> parse(const Json& answer) {
  const Json* content = answer.is_object() ? model::wire::find(answer, "/content") : nullptr;
  if (content == nullptr || !content->is_array()) {
    return model::wire::bad_answer("no content");
  }
  auto missing = [](std::string_view key) { return model::wire::bad_answer(fmt::format("no {}", key)); };

  model::Reply reply;
  for (const auto& b : *content) {
    const std::string* type = model::wire::string_at(b, "type");
    if (type == nullptr) continue;
    if (*type == "text") {
      const std::string* text = model::wire::string_at(b, "text");
      if (text == nullptr) return missing("text");
      reply.parts.emplace_back(model::Text{*text});
    } else if (*type == "tool_use") {
      const std::string* id = model::wire::string_at(b, "id");
      if (id == nullptr) return missing("id");
      const std::string* name = model::wire::string_at(b, "name");
      if (name == nullptr) return missing("name");
      // A call without input gets an empty object, as for a tool that takes no arguments.
      auto input = b.find("input");
      reply.parts.emplace_back(
          model::ToolCall{*id, *name, input != b.end() ? *input : Json::object()});
    }
  }

  // Any other reason, or none, leaves the stop value that Reply starts with.
  const std::string* stop = model::wire::string_at(answer, "stop_reason");
  if (stop != nullptr && *stop == "refusal") {
    reply.stop = model::Stop::refusal;
  } else if (stop != nullptr && *stop == "max_tokens") {
    reply.stop = model::Stop::token_limit;
  }

  // This API counts cache reads and cache writes apart from input_tokens, while card::cost_micros
  // takes cached as a part of input, so the three are added up. With 100 plain, 2000 read and 300
  // written, input is 2400 and cached 2000.
  const auto cache_read = model::wire::count(answer, "/usage/cache_read_input_tokens");
  reply.input = model::wire::sum(model::wire::sum(model::wire::count(answer, "/usage/input_tokens"), cache_read),
                                 model::wire::count(answer, "/usage/cache_creation_input_tokens"));
  reply.output = model::wire::count(answer, "/usage/output_tokens");
  reply.cached = cache_read;
  return reply;
}

}  // namespace zarnet_agent::anthropic
