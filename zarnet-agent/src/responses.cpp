/*
 * Translates between the program's own model types and the JSON of a Responses-style API. On the
 * way out, frame() writes the settings and tools with an empty list of turns, and body() hands
 * that frame to with_turns() together with entries(), which turns one turn into input entries. On
 * the way back, parse() walks the output list and collects text and tool calls into a Reply with
 * its stop reason and token counts. No state is kept between calls.
 */
#include "zarnet_agent/responses.hpp"

#include "turns.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

namespace zarnet_agent::responses {

using model::Json;

namespace {

// Text and images carry the role of their turn. Tool calls and results have a type instead, and
// the shared call_id is what ties a result to its call.
Json item(const model::Part& part, std::string_view role) {
  return std::visit(
      [role](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        Json i = Json::object();
        if constexpr (std::is_same_v<P, model::Text>) {
          i["role"] = role;
          i["content"] = p.text;
        } else if constexpr (std::is_same_v<P, model::Image>) {
          i["role"] = role;
          // The array and the inner object are spelled out because bare braces could be read as
          // either shape; the content must be a list holding one object.
          i["content"] = Json::array(
              {Json{{"type", "input_image"}, {"image_url", model::wire::data_url(p)}}});
        } else if constexpr (std::is_same_v<P, model::ToolCall>) {
          i["type"] = "function_call";
          i["call_id"] = p.id;
          i["name"] = p.name;
          // The API takes arguments as a string of JSON, not as an object; parse() does the
          // reverse with model::arguments.
          i["arguments"] = model::wire::compact(p.arguments);
        } else {
          // A new kind of part stops the build here instead of being sent as a tool result.
          static_assert(std::is_same_v<P, model::ToolResult>);
          i["type"] = "function_call_output";
          i["call_id"] = p.id;
          i["output"] = p.content;
        }
        return i;
      },
      part);
}

}  // namespace

// One turn may give several entries: a text and two tool calls make three. Any role but assistant
// is sent as user.
Json entries(const model::Turn& turn) {
  const std::string_view role = turn.role == model::Role::assistant ? "assistant" : "user";
  Json input = Json::array();
  for (const auto* part : model::wire::results_first(turn)) input.push_back(item(*part, role));
  return input;
}

Json frame(std::string_view model, const model::Request& request) {
  Json tools = Json::array();
  for (const auto& spec : request.tools) {
    // Strict mode would demand a narrower form of schema, so it is turned off and the parameters
    // go out as each tool declares them.
    tools.push_back({{"type", "function"},
                     {"name", spec.name},
                     {"description", spec.description},
                     {"parameters", spec.parameters},
                     {"strict", false}});
  }
  Json out = Json::object();
  out["model"] = model;
  out["instructions"] = request.system;
  out[turns_key] = Json::array();
  out["max_output_tokens"] = request.max_tokens;
  // Asks the service not to keep the response, so each request has to carry its own turns.
  out["store"] = false;
  if (!tools.empty()) out["tools"] = std::move(tools);
  return out;
}

Json body(std::string_view model, const model::Request& request) {
  return model::wire::with_turns(frame(model, request), turns_key, request.turns, entries);
}

// Entries of an unknown type are skipped, but a known one that lacks a needed field fails the
// whole answer, so no half-read tool call is returned.
model::Result<model::Reply> parse(const Json& answer) {
  const Json* output = answer.is_object() ? model::wire::find(answer, "/output") : nullptr;
  if (output == nullptr || !output->is_array()) return model::wire::bad_answer("no output");
  auto missing = [](std::string_view key) { return model::wire::bad_answer(fmt::format("no {}", key)); };

  model::Reply reply;
  bool refused = false;
  for (const auto& entry : *output) {
    const std::string* type = model::wire::string_at(entry, "type");
    if (type == nullptr) continue;
    if (*type == "message") {
      auto content = entry.find("content");
      if (content == entry.end() || !content->is_array()) continue;
      for (const auto& element : *content) {
        const std::string* kind = model::wire::string_at(element, "type");
        if (kind == nullptr) continue;
        if (*kind == "output_text") {
          const std::string* text = model::wire::string_at(element, "text");
          if (text == nullptr) return missing("text");
          reply.parts.emplace_back(model::Text{*text});
        } else if (*kind == "refusal") {
          // Only noted here, so that the remaining entries and the token counts are still read.
          refused = true;
        }
      }
    } else if (*type == "function_call") {
      const std::string* call_id = model::wire::string_at(entry, "call_id");
      if (call_id == nullptr) return missing("call_id");
      const std::string* name = model::wire::string_at(entry, "name");
      if (name == nullptr) return missing("name");
      const std::string* arguments = model::wire::string_at(entry, "arguments");
      if (arguments == nullptr) return missing("arguments");
      auto value = model::arguments(*arguments);
      if (!value) return std::unexpected(std::move(value.error()));
      reply.parts.emplace_back(model::ToolCall{*call_id, *name, std::move(*value)});
    }
  }

  const std::string* status = model::wire::string_at(answer, "status");
  // A refusal wins over an incomplete status. With neither, stop keeps the default of Reply.
  if (refused) {
    reply.stop = model::Stop::refusal;
  } else if (status != nullptr && *status == "incomplete") {
    reply.stop = model::Stop::token_limit;
  }

  reply.input = model::wire::count(answer, "/usage/input_tokens");
  reply.output = model::wire::count(answer, "/usage/output_tokens");
  // Cached tokens are already part of the input count, so adding the two would count them twice.
  reply.cached = model::wire::count(answer, "/usage/input_tokens_details/cached_tokens");
  return reply;
}

}  // namespace zarnet_agent::responses
