#include "zarnet_platform/json.hpp"

#include <fmt/format.h>

namespace zarnet_platform::json {

namespace {

// Whether no bracket of the text opens deeper than `depth`, brackets inside strings
// left out. For valid JSON that is exactly its nesting; for anything else the parser
// that follows refuses it anyway.
bool within(std::string_view text, std::size_t depth) {
  std::size_t open = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        // Skip the string: to the next quote that no backslash escapes.
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        break;
      case '[':
      case '{':
        if (++open > depth) return false;
        break;
      case ']':
      case '}':
        if (open > 0) --open;
        break;
      default:
        break;
    }
  }
  return true;
}

// Refuses what the library would misread or build too deep.
std::expected<void, Error> readable(std::string_view text, std::size_t depth) {
  if (!within(text, depth)) {
    return std::unexpected(Error{error::Kind::JsonDepth, fmt::format("more than {} levels", depth)});
  }
  // The library's lexer takes a NUL for the end of the text, so `1\0junk` would read
  // as 1 with the rest unseen. No JSON text holds a raw NUL anywhere; past that, the
  // library refuses text after the value and ill-formed UTF-8 itself.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(Error{error::Kind::Json, ""});
  return {};
}

}  // namespace

template <class Json>
std::expected<Json, Error> parse(std::string_view text, std::size_t depth) {
  if (auto refused = readable(text, depth); !refused) return std::unexpected(refused.error());
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(Error{error::Kind::Json, ""});
  return value;
}

template std::expected<nlohmann::json, Error> parse<nlohmann::json>(std::string_view, std::size_t);
template std::expected<nlohmann::ordered_json, Error> parse<nlohmann::ordered_json>(std::string_view, std::size_t);

std::expected<void, Error> sax_parse(std::string_view text, nlohmann::json_sax<nlohmann::json>& sax, std::size_t depth) {
  if (auto refused = readable(text, depth); !refused) return refused;
  if (!nlohmann::json::sax_parse(text, &sax)) return std::unexpected(Error{error::Kind::Json, ""});
  return {};
}

}  // namespace zarnet_platform::json
