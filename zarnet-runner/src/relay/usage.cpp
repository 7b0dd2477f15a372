#include "zarnet_runner/relay/usage.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "relay/json_members.hpp"

namespace zarnet_runner::relay {
namespace {

using nlohmann::json;
namespace dom = simdjson::dom;

// Every answer passes through here before it is sent back, so the answer is read with
// simdjson (a whole MiB in well under a millisecond) and its usage counted straight
// from the parsed values. The rare documents simdjson refuses are read into nlohmann
// values, and the same rules count them.

// A parser keeps its buffers from one answer to the next; parsers are not shareable.
// Answers larger than this get a parser of their own so that no thread keeps holding
// the memory of a rare huge answer.
constexpr std::size_t kept_parser_bytes = 4u << 20;

dom::parser& kept_parser() {
  thread_local dom::parser parser;
  return parser;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
    ? std::numeric_limits<std::uint64_t>::max()
    : a + b;
}

// A count is a non-negative integer member; anything else reads as 0.
std::uint64_t count(const json& object, std::string_view name) {
  if (!object.is_object()) return 0;
  const auto it = object.find(name);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
  }
  return 0;
}

const json& member_or_null(const json& object, std::string_view name) {
  static const json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(name);
  return it == object.end() ? null_value : *it;
}

const json* find_usage(const json& document) {
  if (!document.is_object()) return nullptr;
  if (const auto it = document.find("usage"); it != document.end()) return &*it;
  for (const char* outer : {"message", "response"}) {
    const auto it = document.find(outer);
    if (it == document.end() || !it->is_object()) continue;
    if (const auto inner = it->find("usage"); inner != it->end()) return &*inner;
  }
  return nullptr;
}

// The last member of that name, as a JSON object reader that keeps one value per key
// would see it.
std::optional<dom::element> last_member(dom::object object, std::string_view name) {
  std::optional<dom::element> found;
  for (const auto field : object) {
    if (field.key == name) found = field.value;
  }
  return found;
}

std::optional<dom::element> member_or_null(const std::optional<dom::element>& object, std::string_view name) {
  if (!object || !object->is_object()) return std::nullopt;
  return last_member(dom::object(*object), name);
}

std::uint64_t count(const std::optional<dom::element>& object, std::string_view name) {
  const auto value = member_or_null(object, name);
  if (!value) return 0;
  switch (value->type()) {
  case dom::element_type::UINT64: return std::uint64_t(*value);
  case dom::element_type::INT64: {
    const auto signed_value = std::int64_t(*value);
    return signed_value < 0 ? 0 : static_cast<std::uint64_t>(signed_value);
  }
  default: return 0;
  }
}

// Where a parsed document keeps its usage, as `find_usage` finds it.
std::optional<dom::element> find_usage(dom::element document) {
  if (!document.is_object()) return std::nullopt;
  const dom::object object(document);
  if (auto found = last_member(object, "usage")) return found;
  for (const char* outer : {"message", "response"}) {
    const auto holder = last_member(object, outer);
    if (!holder || !holder->is_object()) continue;
    if (auto found = last_member(dom::object(*holder), "usage")) return found;
  }
  return std::nullopt;
}

// Each API's names for its counts, read from its usage object of either reader.
template <class Object>
Usage counted(std::int32_t api, const Object& usage) {
  Usage out;
  switch (api) {
  case anthropic_messages:
    out.cached = count(usage, "cache_read_input_tokens");
    out.input = saturating_add(
      saturating_add(count(usage, "input_tokens"), count(usage, "cache_creation_input_tokens")),
      out.cached);
    out.output = count(usage, "output_tokens");
    break;
  case openai_responses:
    out.input = count(usage, "input_tokens");
    out.output = count(usage, "output_tokens");
    out.cached = count(member_or_null(usage, "input_tokens_details"), "cached_tokens");
    break;
  default:
    out.input = count(usage, "prompt_tokens");
    out.output = count(usage, "completion_tokens");
    out.cached = count(member_or_null(usage, "prompt_tokens_details"), "cached_tokens");
    break;
  }
  return out;
}

json to_json(dom::element element) {
  switch (element.type()) {
  case dom::element_type::ARRAY: {
    json out = json::array();
    for (const dom::element item : dom::array(element)) out.push_back(to_json(item));
    return out;
  }
  case dom::element_type::OBJECT: {
    json out = json::object();
    // A later duplicate key replaces an earlier one, as when the whole document is
    // read into one JSON value.
    for (const auto field : dom::object(element)) out[std::string(field.key)] = to_json(field.value);
    return out;
  }
  case dom::element_type::INT64: return std::int64_t(element);
  case dom::element_type::UINT64: return std::uint64_t(element);
  case dom::element_type::DOUBLE: return double(element);
  case dom::element_type::STRING: return std::string(std::string_view(element));
  case dom::element_type::BOOL: return bool(element);
  case dom::element_type::NULL_VALUE: return nullptr;
  }
  return nullptr;
}

// ---- Documents nested deeper than the parser goes.
//
// The parser refuses a whole document when any member nests past its depth limit
// (a model can answer with a tool input of thousands of levels). The members of such
// a document are found by matching brackets, without recursion, and only the ones
// that can hold the usage are parsed: the usage is read whatever the depth of the rest.

// The value of `text` (inside the padded buffer), or nothing. An object too deep to
// parse whole keeps the members that parse, down to `levels` objects deep.
std::optional<json> readable(dom::parser& parser, std::string_view text, int levels) {
  dom::element element;
  const auto error = parser.parse(text.data(), text.size(), false).get(element);
  if (error == simdjson::SUCCESS) return to_json(element);
  if (error != simdjson::DEPTH_ERROR || levels == 0 || !text.starts_with('{')) return std::nullopt;
  json out = json::object();
  json_members::each(text, [&](std::string_view key, std::string_view value) {
    if (auto member = readable(parser, value, levels - 1)) out[std::string(key)] = std::move(*member);
  });
  return out;
}

// The part of a document too deep to parse whole that `usage_in` looks at: its usage
// member, or the one in its message or response.
json deep_projection(dom::parser& parser, std::string_view text) {
  std::optional<std::string_view> usage, message, response;
  json_members::each(text, [&](std::string_view key, std::string_view value) {
    if (key == "usage") usage = value;
    if (key == "message") message = value;
    if (key == "response") response = value;
  });
  if (usage) {
    auto read = readable(parser, *usage, 2);
    return read ? json{{"usage", std::move(*read)}} : json::object();
  }
  for (const auto& [outer, holder] : {std::pair{"message", message}, std::pair{"response", response}}) {
    if (!holder || !holder->starts_with('{')) continue;
    std::optional<std::string_view> inner;
    json_members::each(*holder, [&](std::string_view key, std::string_view value) {
      if (key == "usage") inner = value;
    });
    if (!inner) continue;
    auto read = readable(parser, *inner, 2);
    return read ? json{{outer, json{{"usage", std::move(*read)}}}} : json::object();
  }
  return json::object();
}

// Reads one JSON document of `text`, which must lie inside a buffer padded for simdjson.
std::optional<Usage> usage_of_document(dom::parser& parser, std::int32_t api, std::string_view text) {
  dom::element document;
  const auto error = parser.parse(text.data(), text.size(), false).get(document);
  if (error == simdjson::SUCCESS) {
    const auto found = find_usage(document);
    if (!found) return std::nullopt;
    return counted(api, found);
  }
  if (error == simdjson::DEPTH_ERROR) return usage_in(api, deep_projection(parser, text));
  // simdjson refuses integers beyond 64 bits, which a general JSON reader accepts as
  // floating-point numbers; such a document is rare enough to be read the slow way.
  // One that also nests too deeply for that reader is read as a deep one.
  if (error == simdjson::NUMBER_ERROR) {
    const auto slow = zarnet_platform::json::parse(text);
    if (slow) return usage_in(api, *slow);
    if (slow.error().kind == zarnet_platform::error::Kind::JsonDepth) return usage_in(api, deep_projection(parser, text));
  }
  return std::nullopt;
}

constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

void merge(std::optional<Usage>& total, const Usage& more) {
  if (!total) {
    total = more;
    return;
  }
  total->input = std::max(total->input, more.input);
  total->output = std::max(total->output, more.output);
  total->cached = std::max(total->cached, more.cached);
}

}  // namespace

std::optional<Usage> usage_in(std::int32_t api, const json& document) {
  const json* found = find_usage(document);
  if (found == nullptr) return std::nullopt;
  return counted(api, *found);
}

namespace {

// Reads a body that lies inside a buffer padded for simdjson.
std::optional<Usage> usage_of_padded(std::int32_t api, std::string_view text) {
  dom::parser own_parser;
  dom::parser& parser = text.size() > kept_parser_bytes ? own_parser : kept_parser();

  // Only an object can hold a usage, so a body that does not start like one is
  // not read as a document at all (an event stream starts with a field name).
  const auto first = std::find_if_not(text.begin(), text.end(), is_space);
  if (first != text.end() && *first == '{') {
    if (auto found = usage_of_document(parser, api, text)) return found;
  }

  if (!simdjson::validate_utf8(text.data(), text.size())) return std::nullopt;
  std::optional<Usage> total;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    if (!line.starts_with("data:")) continue;
    const std::string_view data = trim(line.substr(5));
    if (data.empty() || data == "[DONE]") continue;
    if (const auto found = usage_of_document(parser, api, data)) merge(total, *found);
  }
  return total;
}

}  // namespace

std::optional<Usage> usage(std::int32_t api, std::string_view body) {
  // One padded copy serves the whole-document read and every event line.
  const simdjson::padded_string padded(body);
  return usage_of_padded(api, std::string_view(padded.data(), padded.size()));
}

std::optional<Usage> usage_in_place(std::int32_t api, const std::string& body) {
  if (body.capacity() - body.size() < simdjson::SIMDJSON_PADDING) return usage(api, body);
  return usage_of_padded(api, body);
}

}  // namespace zarnet_runner::relay
