#pragma once
// The runner's one error type: what its shared services, sandboxes and sessions fail
// with. The server client's, the protocol library's and the relay's errors convert into
// it by kind and show their own texts; the rest are the runner's own.
//
//   if (!ok) return std::unexpected(Error::sandbox(ec.message()));
//   log::warn("zarnet_runner", "...", {{"error", error.text()}});

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "zarnet_client/error.hpp"
#include "zarnet_platform/error.hpp"
#include "zarnet_proto/error.hpp"
#include "zarnet_runner/relay.hpp"

namespace zarnet_runner {

class Error {
 public:
  struct Client {
    zarnet_client::error::Error error;
    friend bool operator==(const Client&, const Client&) = default;
  };
  struct Protocol {
    zarnet_proto::error::Error error;
    friend bool operator==(const Protocol&, const Protocol&) = default;
  };
  struct Relay {
    relay::Error error;
    friend bool operator==(const Relay&, const Relay&) = default;
  };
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

  using Payload = std::variant<Client, Protocol, Relay, Sandbox, RandomKey, HttpClient>;
  enum class Kind : std::uint8_t { Client, Protocol, Relay, Sandbox, RandomKey, HttpClient };
  static constexpr std::size_t kind_count = std::variant_size_v<Payload>;

  Error(zarnet_client::error::Error error) : payload_(Client{std::move(error)}) {}  // NOLINT
  Error(zarnet_proto::error::Error error) : payload_(Protocol{std::move(error)}) {}  // NOLINT
  Error(relay::Error error) : payload_(Relay{std::move(error)}) {}                   // NOLINT
  Error(Payload payload) : payload_(std::move(payload)) {}                            // NOLINT

  static Error sandbox(std::string text) { return Payload{Sandbox{std::move(text)}}; }
  static Error random_key(std::string text) { return Payload{RandomKey{std::move(text)}}; }
  static Error http_client(zarnet_platform::Error error) { return Payload{HttpClient{std::move(error)}}; }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }
  template <class K>
  const K* get() const {
    return std::get_if<K>(&payload_);
  }

  // The kind's text with the inner text in it; the wrapped error's own text for the
  // client, protocol and relay kinds.
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Payload payload_;
};

struct KindInfo {
  Error::Kind kind;
  std::string_view name;
  std::string_view text;  // "{}" stands for the inner text
};

// Every kind, in the order of Error::Kind, with its name and its text.
inline constexpr std::array<KindInfo, Error::kind_count> kinds{{
    {Error::Kind::Client, "Client", "{}"},
    {Error::Kind::Protocol, "Protocol", "{}"},
    {Error::Kind::Relay, "Relay", "{}"},
    {Error::Kind::Sandbox, "Sandbox", "the sandbox failed: {}"},
    {Error::Kind::RandomKey, "RandomKey", "no random key: {}"},
    {Error::Kind::HttpClient, "HttpClient", "no HTTP client: {}"},
}};

constexpr const KindInfo& info(Error::Kind kind) { return kinds[static_cast<std::size_t>(kind)]; }

}  // namespace zarnet_runner

template <>
struct fmt::formatter<zarnet_runner::Error> : fmt::formatter<std::string_view> {
  auto format(const zarnet_runner::Error& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.text(), ctx);
  }
};
