#pragma once
// The built-in agent's one error type: what its session, place, card and tools fail
// with. The errors of the server client, the protocol library and the model client
// convert into it by kind; the rest are the agent's own.

#include "zarnet_agent/model.hpp"

#include "zarnet_client/error.hpp"
#include "zarnet_proto/error.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace zarnet_agent {

class Error {
public:
  struct Client {
    zarnet_client::error::Error error;
  };
  struct Proto {
    zarnet_proto::error::Error error;
  };
  // A received event whose bytes do not decode; the decoder's text.
  struct Decode {
    std::string text;
  };
  struct Model {
    model::ModelError error;
  };
  // An agent DID without the ":a:" marker before its handle.
  struct Agent {
    std::string did;
  };
  // A refusal of the agent's own, in words the model reads.
  struct Tool {
    std::string text;
  };

  using Payload = std::variant<Client, Proto, Decode, Model, Agent, Tool>;
  enum class Kind : std::uint8_t { Client, Proto, Decode, Model, Agent, Tool };
  static constexpr std::size_t kind_count = std::variant_size_v<Payload>;

  Error(zarnet_client::error::Error error) : payload_(Client{std::move(error)}) {}  // NOLINT
  Error(zarnet_proto::error::Error error) : payload_(Proto{std::move(error)}) {}    // NOLINT
  Error(model::ModelError error) : payload_(Model{std::move(error)}) {}             // NOLINT
  Error(Payload payload) : payload_(std::move(payload)) {}                           // NOLINT

  static Error decode(std::string text) { return Payload{Decode{std::move(text)}}; }
  static Error agent(std::string did) { return Payload{Agent{std::move(did)}}; }
  static Error tool(std::string text) { return Payload{Tool{std::move(text)}}; }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }
  template <class K>
  const K* get() const {
    return std::get_if<K>(&payload_);
  }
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

private:
  Payload payload_;
};

// The kind's name as the debug form shows it ("Decode").
std::string_view name(Error::Kind kind);

}  // namespace zarnet_agent

template <>
struct fmt::formatter<zarnet_agent::Error> : fmt::formatter<std::string_view> {
  auto format(const zarnet_agent::Error& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
