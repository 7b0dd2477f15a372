#pragma once
// The runner's one error type: what its shared services, sandboxes and sessions fail
// with. The server client's, the protocol library's and the relay's errors convert into
// it by kind and show their own texts; the rest are the runner's own.
//
//   if (!ok) return std::unexpected(Error::sandbox(ec.message()));
//   log::warn("zarnet_runner", "...", {{"error", error.text()}});

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "zarnet_client/error.hpp"
#include "zarnet_platform/error.hpp"
#include "zarnet_platform/error_table.hpp"
#include "zarnet_proto/error.hpp"
#include "zarnet_runner/relay/relay.hpp"

namespace zarnet_runner {

struct ErrorKinds {
  struct Client : zarnet_platform::error::Wraps<zarnet_client::error::Error> {};
  struct Protocol : zarnet_platform::error::Wraps<zarnet_proto::error::Error> {};
  struct Relay : zarnet_platform::error::Wraps<relay::Error> {};
  // An input/output failure of the runner's own: an engine command, the workspace
  // index, a sandbox start, a listener. The text is the system's, or the engine's.
  struct Sandbox {
    std::string text;
    friend bool operator==(const Sandbox&, const Sandbox&) = default;
  };
  // The random source failed while making a proxy pass.
  struct RandomKey {
    std::string text;
    friend bool operator==(const RandomKey&, const RandomKey&) = default;
  };
  struct HttpClient {
    zarnet_platform::Error error;
    friend bool operator==(const HttpClient&, const HttpClient&) = default;
  };

  // In the order of the kinds.
  using Payload = std::variant<Client, Protocol, Relay, Sandbox, RandomKey, HttpClient>;
  enum class Kind : std::uint8_t { Client, Protocol, Relay, Sandbox, RandomKey, HttpClient };
  // Every kind, in the order of Kind, with its name and its text; "{}" stands for the
  // inner text.
  static constexpr std::array<zarnet_platform::error::Row<Kind>, 6> kinds{{
      {Kind::Client, "Client", "{}"},
      {Kind::Protocol, "Protocol", "{}"},
      {Kind::Relay, "Relay", "{}"},
      {Kind::Sandbox, "Sandbox", "the sandbox failed: {}"},
      {Kind::RandomKey, "RandomKey", "no random key: {}"},
      {Kind::HttpClient, "HttpClient", "no HTTP client: {}"},
  }};
};

class Error : public zarnet_platform::error::OneOf<ErrorKinds> {
 public:
  using OneOf::OneOf;

  static Error sandbox(std::string text) { return Payload{Sandbox{std::move(text)}}; }
  static Error random_key(std::string text) { return Payload{RandomKey{std::move(text)}}; }
  static Error http_client(zarnet_platform::Error error) { return Payload{HttpClient{std::move(error)}}; }

  // The kind's text with the inner text in it; the wrapped error's own text for the
  // client, protocol and relay kinds.
  std::string text() const;
};

}  // namespace zarnet_runner
