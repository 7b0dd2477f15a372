/*
 * Renders an error as a sentence for people and as a debug form that shows its fields, and exposes
 * the cause carried by a decode error. Both renderers visit the kind held and pick a branch for it
 * at compile time, so no kind is looked up by number or string. Text taken from elsewhere passes
 * through the quoting helper in the debug form only; the plain message uses it as it is.
 */
#include "zarnet_proto/error.hpp"

namespace zarnet_proto::error {

std::string Error::message() const {
  return visit([this](const auto& k) -> std::string {
    using K = std::decay_t<decltype(k)>;
    if constexpr (std::is_same_v<K, TooLarge>) {
      return text_of(k.size, k.max);
    } else if constexpr (std::is_same_v<K, Decode>) {
      return text_of(k.cause);
    } else if constexpr (std::is_same_v<K, UnsupportedEnvelopeVersion>) {
      return text_of(k.version);
    } else if constexpr (std::is_same_v<K, InvalidHeader>) {
      return text_of(k.reason);
    } else if constexpr (std::is_same_v<K, UnknownAlgorithm>) {
      return text_of(k.algorithm);
    } else if constexpr (std::is_same_v<K, ClockSkew>) {
      return text_of(k.skew_ms, k.limit_ms);
    } else {
      // Reached only by kinds that no branch above names, so adding a kind with fields but no
      // branch stops the build instead of losing the fields.
      static_assert(std::is_empty_v<K>, "a kind with fields needs its fields in its text");
      return text_of();
    }
  });
}

std::string Error::debug() const {
  return visit([this](const auto& k) -> std::string {
    using K = std::decay_t<decltype(k)>;
    if constexpr (std::is_same_v<K, TooLarge>) {
      // Doubled braces print as single ones: size 5 and max 4 end in "{ size: 5, max: 4 }".
      return fmt::format("{} {{ size: {}, max: {} }}", name(kind()), k.size, k.max);
    } else if constexpr (std::is_same_v<K, Decode>) {
      return debug_of(debug_quoted(k.cause));
    } else if constexpr (std::is_same_v<K, UnsupportedEnvelopeVersion>) {
      return debug_of(k.version);
    } else if constexpr (std::is_same_v<K, InvalidHeader>) {
      return debug_of(debug_quoted(k.reason));
    } else if constexpr (std::is_same_v<K, UnknownAlgorithm>) {
      return debug_of(k.algorithm);
    } else if constexpr (std::is_same_v<K, ClockSkew>) {
      return fmt::format("{} {{ skew_ms: {}, limit_ms: {} }}", name(kind()), k.skew_ms, k.limit_ms);
    } else {
      static_assert(std::is_empty_v<K>, "a kind with fields needs its fields in its debug form");
      return std::string(name(kind()));
    }
  });
}

// Returns a copy of the cause, and nullopt for every kind other than Decode.
std::optional<std::string> Error::source() const {
  if (const auto* decode = get<Decode>()) return decode->cause;
  return std::nullopt;
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass the test for control
    // characters; unsigned, it is copied unchanged, which keeps UTF-8 text readable.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace zarnet_proto::error
