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

}  // namespace

std::expected<nlohmann::json, Error> parse(std::string_view text, std::size_t depth) {
  if (!within(text, depth)) {
    return std::unexpected(Error{error::Kind::JsonDepth, fmt::format("more than {} levels", depth)});
  }
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(Error{error::Kind::Json, ""});
  return value;
}

}  // namespace zarnet_platform::json
