#pragma once
// The client side of the Agent Client Protocol: an external coding agent as a child
// process, spoken to in JSON-RPC 2.0, one compact JSON object per line on its
// standard input and output. Its errors call that agent "the ACP harness".

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace zarnet_agent_host::acp {

class Error {
public:
  // The child could not be started, or a pipe to it is missing.
  struct Io {
    std::string text;
  };
  // A line the client had to read as JSON was not JSON.
  struct Json {
    std::string text;
  };
  // The agent's output ended (it exited, or it closed its standard output).
  struct Closed {};
  // The agent's error answer.
  struct Rpc {
    std::int64_t code = 0;
    std::string message;
  };

  using Payload = std::variant<Io, Json, Closed, Rpc>;
  enum class Kind : std::uint8_t { Io, Json, Closed, Rpc };
  static constexpr std::size_t kind_count = std::variant_size_v<Payload>;

  struct KindInfo {
    std::string_view name;
    std::string_view text;
  };
  // One row per kind, in the order of Kind.
  static constexpr std::array<KindInfo, kind_count> kinds{{
      {"Io", "the ACP harness failed: {}"},
      {"Json", "the ACP harness sent invalid JSON: {}"},
      {"Closed", "the ACP harness closed its output"},
      {"Rpc", "the ACP harness answered with code {}: {}"},
  }};

  Error(Payload payload) : payload_(std::move(payload)) {}  // NOLINT(google-explicit-constructor)
  static Error io(std::string text) { return Payload{Io{std::move(text)}}; }
  static Error closed() { return Payload{Closed{}}; }
  static Error rpc(std::int64_t code, std::string message) { return Payload{Rpc{code, std::move(message)}}; }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }
  template <class K>
  const K* get() const {
    return std::get_if<K>(&payload_);
  }

  std::string message() const;
  // The wrapped cause: the operating system's or the JSON reader's text.
  std::optional<std::string> source() const;

  friend bool operator==(const Error& a, const Error& b) { return a.message() == b.message() && a.kind() == b.kind(); }

private:
  Payload payload_;
};

}  // namespace zarnet_agent_host::acp
