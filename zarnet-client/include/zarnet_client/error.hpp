#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "zarnet_platform/error.hpp"
#include "zarnet_proto/error.hpp"

namespace zarnet_client::error {

namespace detail {
template <typename T, typename Variant>
struct is_alternative;
template <typename T, typename... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
}  // namespace detail

// The failures of the client library and of its users: the HTTP API client, the
// WebSocket connection and event signing all report through this type.
class Error {
 public:
  struct Http {
    zarnet_platform::Error error;  // the HTTP client's failure
    bool operator==(const Http&) const = default;
  };
  struct WebSocket {
    std::string text;  // the WebSocket client's failure
    bool operator==(const WebSocket&) const = default;
  };
  struct Decode {
    std::string text;  // the protobuf decoder's failure
    bool operator==(const Decode&) const = default;
  };
  struct Json {
    std::string text;  // the JSON reader's or writer's failure
    bool operator==(const Json&) const = default;
  };
  struct Sign {
    zarnet_proto::error::Error error;
    bool operator==(const Sign&) const = default;
  };
  // The server's refusal. `code` is a zarnet.api.v1.ErrorCode number, 0 to 11; the texts
  // show it by its short name ("RateLimited").
  struct Api {
    std::int32_t code = 0;
    std::string message;
    std::uint64_t retry_after_ms = 0;
    bool operator==(const Api&) const = default;
  };
  struct Protocol {
    std::string text;
    bool operator==(const Protocol&) const = default;
  };
  struct Closed {
    bool operator==(const Closed&) const = default;
  };
  struct Timeout {
    bool operator==(const Timeout&) const = default;
  };

  using Payload = std::variant<Http, WebSocket, Decode, Json, Sign, Api, Protocol, Closed, Timeout>;

  enum class Kind : std::uint8_t { Http, WebSocket, Decode, Json, Sign, Api, Protocol, Closed, Timeout };
  static constexpr std::size_t kind_count = std::variant_size_v<Payload>;

  // Any kind converts to an error: `return Error::Closed{};`.
  template <typename K>
    requires detail::is_alternative<std::remove_cvref_t<K>, Payload>::value
  Error(K&& kind) : payload_(std::forward<K>(kind)) {}  // NOLINT(google-explicit-constructor)

  // A refusal as received: a code outside 0 to 11 reads as 0, the unspecified code.
  static Error api(std::int32_t code, std::string message, std::uint64_t retry_after_ms);

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }
  template <typename K>
  const K* get() const {
    return std::get_if<K>(&payload_);
  }

  // The kind's fixed text with its payload's own text in it.
  std::string message() const;
  // The kind's name, then its payload's debug form, for log lines.
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Payload payload_;
};

// The kind's name as the debug form shows it ("Api").
std::string_view name(Error::Kind kind);

}  // namespace zarnet_client::error

template <>
struct fmt::formatter<zarnet_client::error::Error> : fmt::formatter<std::string_view> {
  auto format(const zarnet_client::error::Error& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
