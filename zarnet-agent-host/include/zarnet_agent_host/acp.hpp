#pragma once
// The client side of the Agent Client Protocol: an external coding agent as a child
// process, spoken to in JSON-RPC 2.0, one compact JSON object per line on its
// standard input and output. Its errors call that agent "the ACP harness".
//
//   auto acp = acp::spawn(executor, "claude-agent-acp", {}, {{"ZARNET_MCP_TOKEN", token}});
//   auto answer = co_await acp->client.request("initialize", params);
//   while (auto update = co_await acp->updates.pop()) ...;    // session/update params
//   while (auto request = co_await acp->requests.pop()) acp->client.respond(request->id, result);
//
// Lines are written compact, with every object's keys in ascending order. A request
// waits, without a time limit of its own, for the answer with its id, an error answer,
// or the end of the agent's output (Closed). The agent's own requests and its
// `session/update` notifications arrive on two unbounded queues, which end with its
// output. The agent's input is closed once every copy of the Client is gone.

#include "zarnet_platform/async.hpp"
#include "zarnet_platform/error_table.hpp"
#include "zarnet_platform/process.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace zarnet_agent_host::acp {

struct ErrorKinds {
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

  // In the order of the kinds.
  using Payload = std::variant<Io, Json, Closed, Rpc>;
  enum class Kind : std::uint8_t { Io, Json, Closed, Rpc };
  // One row per kind, in the order of Kind.
  static constexpr std::array<zarnet_platform::error::Row<Kind>, 4> kinds{{
      {Kind::Io, "Io", "the ACP harness failed: {}"},
      {Kind::Json, "Json", "the ACP harness sent invalid JSON: {}"},
      {Kind::Closed, "Closed", "the ACP harness closed its output"},
      {Kind::Rpc, "Rpc", "the ACP harness answered with code {}: {}"},
  }};
};

class Error : public zarnet_platform::error::OneOf<ErrorKinds> {
public:
  using OneOf::OneOf;
  static Error io(std::string text) { return Payload{Io{std::move(text)}}; }
  static Error closed() { return Payload{Closed{}}; }
  static Error rpc(std::int64_t code, std::string message) { return Payload{Rpc{code, std::move(message)}}; }

  std::string message() const;
  // The wrapped cause: the operating system's or the JSON reader's text.
  std::optional<std::string> source() const;

  friend bool operator==(const Error& a, const Error& b) { return a.message() == b.message() && a.kind() == b.kind(); }
};

using Json = nlohmann::json;

// A request of the agent's, to be answered with its id as it came.
struct Request {
  std::string method;
  Json id;
  Json params;  // null when the message has none
};

// An answer, with how many `session/update` notifications the agent sent before it:
// what its sender waits to see handled before it reads their effect.
struct Answered {
  std::expected<Json, Error> reply;
  std::uint64_t updates_before = 0;
};

class Client {
public:
  // Sends a request with the next id (1, 2, ...) and waits for its answer's result.
  boost::asio::awaitable<std::expected<Json, Error>> request(std::string method, Json params) const;
  // The same, with the answer's place among the updates.
  boost::asio::awaitable<Answered> request_counted(std::string method, Json params) const;
  // The `session/update` notifications read so far; the update queue has had as many.
  std::uint64_t updates_read() const;
  // Queue a notification, an answer and an error answer; dropped once the agent's
  // input is gone.
  void notify(std::string method, Json params) const;
  void respond(const Json& id, Json result) const;
  void respond_error(const Json& id, std::int64_t code, std::string message) const;

  struct Shared;
  explicit Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

private:
  std::shared_ptr<Shared> shared_;
};

// The two ends of a connection to an agent, and what comes from it.
struct Connected {
  Client client;
  zarnet_platform::async::Queue<Json> updates;
  zarnet_platform::async::Queue<Request> requests;
};

// Speaks the protocol over the two streams (the agent's input and output), with a
// writer and a reader task on the streams' executor.
Connected connect(boost::asio::posix::stream_descriptor input, boost::asio::posix::stream_descriptor output);

struct Spawned {
  zarnet_platform::process::Child child;  // killed when released
  Client client;
  zarnet_platform::async::Queue<Json> updates;
  zarnet_platform::async::Queue<Request> requests;
};

// Starts the agent with its input and output piped and its errors on ours, in our
// working folder, with `env` set over our environment.
std::expected<Spawned, Error> spawn(boost::asio::any_io_executor executor, std::string program,
                                    std::vector<std::string> args,
                                    std::vector<std::pair<std::string, std::string>> env);

// The line a message is written as: compact JSON, then "\n".
std::string line_of(const Json& message);

}  // namespace zarnet_agent_host::acp
