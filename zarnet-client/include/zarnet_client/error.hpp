#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "zarnet_platform/error.hpp"
#include "zarnet_platform/error_table.hpp"
#include "zarnet_proto/error.hpp"

namespace zarnet_client::error {

// The failures of the client library and of its users: the HTTP API client, the
// WebSocket connection and event signing all report through this type.
struct ErrorKinds {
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

  // In the order of the kinds.
  using Payload = std::variant<Http, WebSocket, Decode, Json, Sign, Api, Protocol, Closed, Timeout>;
  enum class Kind : std::uint8_t { Http, WebSocket, Decode, Json, Sign, Api, Protocol, Closed, Timeout };
  // One row per kind, in the order of Kind; the texts are fmt patterns over its fields.
  static constexpr std::array<zarnet_platform::error::Row<Kind>, 9> kinds{{
      {Kind::Http, "Http", "HTTP request failed: {}"},
      {Kind::WebSocket, "WebSocket", "WebSocket failed: {}"},
      {Kind::Decode, "Decode", "cannot decode the server's answer: {}"},
      {Kind::Json, "Json", "cannot encode or decode JSON: {}"},
      {Kind::Sign, "Sign", "cannot sign: {}"},
      {Kind::Api, "Api", "server refused ({}): {}"},
      {Kind::Protocol, "Protocol", "unexpected answer from the server: {}"},
      {Kind::Closed, "Closed", "the connection is closed"},
      {Kind::Timeout, "Timeout", "timed out"},
  }};
};

class Error : public zarnet_platform::error::OneOf<ErrorKinds> {
 public:
  using OneOf::OneOf;

  // A refusal as received: a code outside 0 to 11 reads as 0, the unspecified code.
  static Error api(std::int32_t code, std::string message, std::uint64_t retry_after_ms);

  // The kind's fixed text with its payload's own text in it.
  std::string message() const;
  // The kind's name, then its payload's debug form, for log lines.
  std::string debug() const;
};

}  // namespace zarnet_client::error
