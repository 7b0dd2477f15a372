#include "zarnet_client/error.hpp"

#include <array>

#include "zarnet_proto/pb.hpp"

namespace zarnet_client::error {
namespace {

struct KindText {
  std::string_view name;
  std::string_view text;  // fmt pattern over the payload's own text
};

// The one table of kinds, in the order of Error::Kind.
constexpr std::array<KindText, Error::kind_count> kinds{{
    {"Http", "HTTP request failed: {}"},
    {"WebSocket", "WebSocket failed: {}"},
    {"Decode", "cannot decode the server's answer: {}"},
    {"Json", "cannot encode or decode JSON: {}"},
    {"Sign", "cannot sign: {}"},
    {"Api", "server refused ({}): {}"},
    {"Protocol", "unexpected answer from the server: {}"},
    {"Closed", "the connection is closed"},
    {"Timeout", "timed out"},
}};

template <typename... Args>
std::string text_of(Error::Kind kind, const Args&... args) {
  return fmt::format(fmt::runtime(kinds[static_cast<std::size_t>(kind)].text), args...);
}

}  // namespace

std::string_view name(Error::Kind kind) { return kinds[static_cast<std::size_t>(kind)].name; }

Error Error::api(std::int32_t code, std::string message, std::uint64_t retry_after_ms) {
  return Api{zarnet_proto::pb::read_error_code(code), std::move(message), retry_after_ms};
}

std::string Error::message() const {
  return std::visit(
      [this](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Http>) {
          return text_of(kind(), k.error.text());
        } else if constexpr (std::is_same_v<K, Sign>) {
          return text_of(kind(), k.error.message());
        } else if constexpr (std::is_same_v<K, Api>) {
          return text_of(kind(), zarnet_proto::pb::error_code_name(k.code), k.message);
        } else if constexpr (std::is_empty_v<K>) {
          return text_of(kind());
        } else {
          return text_of(kind(), k.text);
        }
      },
      payload_);
}

std::string Error::debug() const {
  const std::string_view n = name(kind());
  return std::visit(
      [n](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Http>) {
          return fmt::format("{}({})", n, k.error.debug());
        } else if constexpr (std::is_same_v<K, Sign>) {
          return fmt::format("{}({})", n, k.error.debug());
        } else if constexpr (std::is_same_v<K, Api>) {
          return fmt::format("{} {{ code: {}, message: {}, retry_after_ms: {} }}", n,
                             zarnet_proto::pb::error_code_name(k.code),
                             zarnet_proto::error::debug_quoted(k.message), k.retry_after_ms);
        } else if constexpr (std::is_empty_v<K>) {
          return std::string(n);
        } else {
          return fmt::format("{}({})", n, zarnet_proto::error::debug_quoted(k.text));
        }
      },
      payload_);
}

}  // namespace zarnet_client::error
