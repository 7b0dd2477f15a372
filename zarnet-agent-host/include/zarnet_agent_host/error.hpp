#pragma once
// The agent host's one error type: what the ACP-driven session, the MCP proxy and the
// scripted agent fail with. The errors of the server client, the protocol library,
// the agent library and the ACP client keep their own texts inside it.

#include "zarnet_agent_host/acp.hpp"

#include "zarnet_agent/error.hpp"
#include "zarnet_client/error.hpp"
#include "zarnet_platform/error.hpp"
#include "zarnet_proto/error.hpp"

#include "zarnet_platform/error_table.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zarnet_agent_host {

struct ErrorKinds {
  struct Client : zarnet_platform::error::Wraps<zarnet_client::error::Error> {};
  struct Proto : zarnet_platform::error::Wraps<zarnet_proto::error::Error> {};
  struct Agent : zarnet_platform::error::Wraps<zarnet_agent::Error> {};
  struct Acp : zarnet_platform::error::Wraps<acp::Error> {};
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

  // In the order of the kinds.
  using Payload = std::variant<Client, Proto, Agent, Acp, Io, Decode, Json, Random, Tool>;
  enum class Kind : std::uint8_t { Client, Proto, Agent, Acp, Io, Decode, Json, Random, Tool };
  // One row per kind, in the order of Kind. "{}": the wrapped error's text (Decode: what,
  // then text).
  static constexpr std::array<zarnet_platform::error::Row<Kind>, 9> kinds{{
      {Kind::Client, "Client", "{}"},
      {Kind::Proto, "Proto", "{}"},
      {Kind::Agent, "Agent", "{}"},
      {Kind::Acp, "Acp", "{}"},
      {Kind::Io, "Io", "{}"},
      {Kind::Decode, "Decode", "cannot decode {}: {}"},
      {Kind::Json, "Json", "cannot decode JSON: {}"},
      {Kind::Random, "Random", "no random token: {}"},
      {Kind::Tool, "Tool", "{}"},
  }};
};

class Error : public zarnet_platform::error::OneOf<ErrorKinds> {
public:
  using OneOf::OneOf;

  static Error io(std::string text) { return Payload{Io{std::move(text)}}; }
  static Error decode(std::string what, std::string text) { return Payload{Decode{std::move(what), std::move(text)}}; }
  static Error json(std::string text) { return Payload{Json{std::move(text)}}; }
  static Error random(zarnet_platform::Error error) { return Payload{Random{std::move(error)}}; }
  static Error tool(std::string text) { return Payload{Tool{std::move(text)}}; }

  // The display text.
  std::string message() const;
  // The next cause in the chain: the wrapped error itself for Decode, Json and
  // Random; the wrapped error's own cause for the kinds that show its text; none for
  // Tool.
  std::optional<std::string> source() const;
};

}  // namespace zarnet_agent_host
