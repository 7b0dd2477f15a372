#pragma once
// The agent host's one error type: what the ACP-driven session, the MCP proxy and the
// scripted agent fail with. The errors of the server client, the protocol library,
// the agent library and the ACP client keep their own texts inside it.

#include "zarnet_agent_host/acp.hpp"

#include "zarnet_agent/error.hpp"
#include "zarnet_client/error.hpp"
#include "zarnet_platform/error.hpp"
#include "zarnet_proto/error.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zarnet_agent_host {

class Error {
public:
  struct Client {
    zarnet_client::error::Error error;
  };
  struct Proto {
    zarnet_proto::error::Error error;
  };
  struct Agent {
    zarnet_agent::Error error;
  };
  struct Acp {
    acp::Error error;
  };
  // An operating-system input or output error, by its text.
  struct Io {
    std::string text;
  };
  // Bytes that are not the protobuf message they should be. `what` names the message
  // as the text shows it ("the launch"), so that each caller gets its own text.
  struct Decode {
    std::string what;
    std::string text;  // the decoder's diagnostic
  };
  struct Json {
    std::string text;
  };
  struct Random {
    zarnet_platform::Error error;
  };
  // A refusal of the host's own.
  struct Tool {
    std::string text;
  };

  using Payload = std::variant<Client, Proto, Agent, Acp, Io, Decode, Json, Random, Tool>;
  enum class Kind : std::uint8_t { Client, Proto, Agent, Acp, Io, Decode, Json, Random, Tool };
  static constexpr std::size_t kind_count = std::variant_size_v<Payload>;

  struct KindInfo {
    std::string_view name;
    std::string_view text;  // "{}": the wrapped error's text (Decode: what, then text)
  };
  // One row per kind, in the order of Kind.
  static constexpr std::array<KindInfo, kind_count> kinds{{
      {"Client", "{}"},
      {"Proto", "{}"},
      {"Agent", "{}"},
      {"Acp", "{}"},
      {"Io", "{}"},
      {"Decode", "cannot decode {}: {}"},
      {"Json", "cannot decode JSON: {}"},
      {"Random", "no random token: {}"},
      {"Tool", "{}"},
  }};

  Error(zarnet_client::error::Error error) : payload_(Client{std::move(error)}) {}  // NOLINT
  Error(zarnet_proto::error::Error error) : payload_(Proto{std::move(error)}) {}    // NOLINT
  Error(zarnet_agent::Error error) : payload_(Agent{std::move(error)}) {}           // NOLINT
  Error(acp::Error error) : payload_(Acp{std::move(error)}) {}                      // NOLINT
  Error(Payload payload) : payload_(std::move(payload)) {}                          // NOLINT

  static Error io(std::string text) { return Payload{Io{std::move(text)}}; }
  static Error decode(std::string what, std::string text) { return Payload{Decode{std::move(what), std::move(text)}}; }
  static Error json(std::string text) { return Payload{Json{std::move(text)}}; }
  static Error random(zarnet_platform::Error error) { return Payload{Random{std::move(error)}}; }
  static Error tool(std::string text) { return Payload{Tool{std::move(text)}}; }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }
  template <class K>
  const K* get() const {
    return std::get_if<K>(&payload_);
  }

  // The display text.
  std::string message() const;
  // The next cause in the chain: the wrapped error itself for Decode, Json and
  // Random; the wrapped error's own cause for the kinds that show its text; none for
  // Tool.
  std::optional<std::string> source() const;

private:
  Payload payload_;
};

}  // namespace zarnet_agent_host

template <>
struct fmt::formatter<zarnet_agent_host::Error> : fmt::formatter<std::string_view> {
  auto format(const zarnet_agent_host::Error& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
