#include "zarnet_proto/error.hpp"

#include <array>

namespace zarnet_proto::error {
namespace {

struct KindText {
  std::string_view name;
  std::string_view text;  // fmt pattern over the kind's fields, in their order
};

// The one table of kinds, in the order of Error::Kind.
constexpr std::array<KindText, Error::kind_count> kinds{{
    {"TooLarge", "event is {} bytes, more than the {}-byte limit"},
    {"Decode", "header could not be decoded: {}"},
    {"NonCanonicalHeader", "header is not in canonical encoding"},
    {"UnsupportedEnvelopeVersion", "envelope version {} is not supported"},
    {"InvalidHeader", "invalid header: {}"},
    {"UnknownAlgorithm", "signature algorithm {} is not supported"},
    {"UnknownKey", "signing key is unknown or not active"},
    {"AlgorithmMismatch", "signature algorithm does not match the signing key"},
    {"InvalidKey", "key bytes are invalid for this algorithm"},
    {"BadSignature", "signature does not verify"},
    {"BodyHashMismatch", "body does not match the header's body hash"},
    {"ClockSkew", "created_at is {} ms away from the server clock (limit {} ms)"},
    {"Random", "system random number generator failed"},
}};

template <typename... Args>
std::string text_of(Error::Kind kind, const Args&... fields) {
  return fmt::format(fmt::runtime(kinds[static_cast<std::size_t>(kind)].text), fields...);
}

}  // namespace

std::string_view name(Error::Kind kind) { return kinds[static_cast<std::size_t>(kind)].name; }

std::string Error::message() const {
  return std::visit(
      [this](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, TooLarge>) {
          return text_of(kind(), k.size, k.max);
        } else if constexpr (std::is_same_v<K, Decode>) {
          return text_of(kind(), k.cause);
        } else if constexpr (std::is_same_v<K, UnsupportedEnvelopeVersion>) {
          return text_of(kind(), k.version);
        } else if constexpr (std::is_same_v<K, InvalidHeader>) {
          return text_of(kind(), k.reason);
        } else if constexpr (std::is_same_v<K, UnknownAlgorithm>) {
          return text_of(kind(), k.algorithm);
        } else if constexpr (std::is_same_v<K, ClockSkew>) {
          return text_of(kind(), k.skew_ms, k.limit_ms);
        } else {
          static_assert(std::is_empty_v<K>, "a kind with fields needs its fields in its text");
          return text_of(kind());
        }
      },
      payload_);
}

std::string Error::debug() const {
  const std::string_view n = name(kind());
  return std::visit(
      [n](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, TooLarge>) {
          return fmt::format("{} {{ size: {}, max: {} }}", n, k.size, k.max);
        } else if constexpr (std::is_same_v<K, Decode>) {
          return fmt::format("{}({})", n, debug_quoted(k.cause));
        } else if constexpr (std::is_same_v<K, UnsupportedEnvelopeVersion>) {
          return fmt::format("{}({})", n, k.version);
        } else if constexpr (std::is_same_v<K, InvalidHeader>) {
          return fmt::format("{}({})", n, debug_quoted(k.reason));
        } else if constexpr (std::is_same_v<K, UnknownAlgorithm>) {
          return fmt::format("{}({})", n, k.algorithm);
        } else if constexpr (std::is_same_v<K, ClockSkew>) {
          return fmt::format("{} {{ skew_ms: {}, limit_ms: {} }}", n, k.skew_ms, k.limit_ms);
        } else {
          static_assert(std::is_empty_v<K>, "a kind with fields needs its fields in its debug form");
          return std::string(n);
        }
      },
      payload_);
}

std::optional<std::string> Error::source() const {
  if (const auto* decode = get<Decode>()) return decode->cause;
  return std::nullopt;
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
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
