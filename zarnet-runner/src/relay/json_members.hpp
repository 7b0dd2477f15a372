#pragma once
// The members of a JSON object found in its text by matching brackets, without
// recursion and without building a value: the usage reader takes the few members
// that can hold a usage out of a document too deep to parse whole, and the relay
// looks at the few members of a call's body that decide whether it can be metered.
//
//   json_members::each(text, [](std::string_view key, std::string_view value) { ... });
//
// `value` is a view into `text`, as written; `key` is decoded.

#include <cstddef>
#include <string>
#include <string_view>

#include "zarnet_platform/json.hpp"

namespace zarnet_runner::json_members {

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// Where the value that starts at `at` ends, or npos when the text ends first.
inline std::size_t value_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::string_view::npos;
  const char first = text[at];
  if (first != '{' && first != '[' && first != '"') {
    while (at < text.size() && !is_space(text[at]) && text[at] != ',' && text[at] != '}' && text[at] != ']') ++at;
    return at;
  }
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// Calls `each(key, value)` for the members of the object `object`, in order, until
// the text ends or stops being an object. Whether it was read to its closing brace.
template <class Each>
bool each(std::string_view object, Each&& each) {
  std::size_t at = skip_space(object, 0);
  if (at >= object.size() || object[at] != '{') return false;
  at = skip_space(object, at + 1);
  if (at < object.size() && object[at] == '}') return true;
  while (at < object.size() && object[at] == '"') {
    const auto key_end = value_end(object, at);
    if (key_end == std::string_view::npos) return false;
    std::string_view key = object.substr(at + 1, key_end - at - 2);
    std::string unescaped;
    if (key.find('\\') != std::string_view::npos) {
      const auto decoded = zarnet_platform::json::parse(object.substr(at, key_end - at));
      if (!decoded || !decoded->is_string()) return false;
      unescaped = decoded->get<std::string>();
      key = unescaped;
    }
    at = skip_space(object, key_end);
    if (at >= object.size() || object[at] != ':') return false;
    at = skip_space(object, at + 1);
    const auto end = value_end(object, at);
    if (end == std::string_view::npos || end == at) return false;
    each(key, object.substr(at, end - at));
    at = skip_space(object, end);
    if (at < object.size() && object[at] == '}') return true;
    if (at >= object.size() || object[at] != ',') return false;
    at = skip_space(object, at + 1);
  }
  return false;
}

}  // namespace zarnet_runner::json_members
