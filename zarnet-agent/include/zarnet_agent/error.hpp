#pragma once
// The built-in agent's one error type: what its session, place, card and tools fail
// with. The errors of the server client, the protocol library and the model client
// convert into it by kind; the rest are the agent's own.

#include "zarnet_agent/model.hpp"

#include "zarnet_client/error.hpp"
#include "zarnet_proto/error.hpp"

#include "zarnet_platform/error_table.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zarnet_agent {

struct ErrorKinds {
  struct Client : zarnet_platform::error::Wraps<zarnet_client::error::Error> {};
  struct Proto : zarnet_platform::error::Wraps<zarnet_proto::error::Error> {};
  // A received event whose bytes do not decode; the decoder's text.
  struct Decode {
    std::string text;
  };
  struct Model : zarnet_platform::error::Wraps<model::ModelError> {};
  // An agent DID without the ":a:" marker before its handle.
  struct Agent {
    std::string did;
  };
  // A refusal of the agent's own, in words the model reads.
  struct Tool {
    std::string text;
  };

  // In the order of the kinds.
  using Payload = std::variant<Client, Proto, Decode, Model, Agent, Tool>;
  enum class Kind : std::uint8_t { Client, Proto, Decode, Model, Agent, Tool };
  // One row per kind, in the order of Kind; the texts are fmt patterns over its fields.
  static constexpr std::array<zarnet_platform::error::Row<Kind>, 6> kinds{{
      {Kind::Client, "Client", "{}"},
      {Kind::Proto, "Proto", "{}"},
      {Kind::Decode, "Decode", "cannot decode an event: {}"},
      {Kind::Model, "Model", "{}"},
      {Kind::Agent, "Agent", "the agent's DID names no community: {}"},
      {Kind::Tool, "Tool", "{}"},
  }};
};

class Error : public zarnet_platform::error::OneOf<ErrorKinds> {
public:
  using OneOf::OneOf;

  static Error decode(std::string text) { return Payload{Decode{std::move(text)}}; }
  static Error agent(std::string did) { return Payload{Agent{std::move(did)}}; }
  static Error tool(std::string text) { return Payload{Tool{std::move(text)}}; }
  // The server client's error inside a Client kind.
  const zarnet_client::error::Error* client() const {
    const auto* c = get<Client>();
    return c != nullptr ? &c->error : nullptr;
  }
  bool is_tool() const { return kind() == Kind::Tool; }

  // The kind's fixed text: the wrapped error's own text for Client, Proto and Model.
  std::string message() const;
  // The kind's name with the inner value in parentheses, for log lines.
  std::string debug() const;
  // The underlying cause: the wrapped error's own cause for Client, Proto and Model,
  // the decoder's text for Decode, none for Agent and Tool.
  std::optional<std::string> source() const;
};

}  // namespace zarnet_agent
