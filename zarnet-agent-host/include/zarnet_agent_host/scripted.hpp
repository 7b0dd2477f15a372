#pragma once
// The `scripted-acp` mode: a small ACP agent on standard input and output that stands
// in for a real coding agent. What it does in a prompt turn is written in the prompt
// itself, on a line that begins with the marker "ACP-DIRECTIVE:" followed by JSON:
//
//   ACP-DIRECTIVE: {"permission": {"title": "rm -rf build"},
//                   "calls": [{"name": "post_message", "arguments": {"text": "hi"}}],
//                   "checkEnv": true, "say": "All done."}
//
// It asks the client for that permission, calls those tools through the MCP server
// that `session/new` named (started as its child, the way a real agent does it),
// reports which of the session's variables it is missing and says the closing text.
// Without a directive it says "Done from ACP.".
//
// One task does everything, one request at a time; while a prompt waits for its
// permission answer it reads standard input itself, and only that answer or a
// `session/cancel` counts. Messages are written as the ACP client writes them: compact
// JSON, keys in ascending order, one per line.

#include "zarnet_agent_host/error.hpp"
#include "zarnet_agent_host/lines.hpp"

#include "zarnet_platform/async.hpp"
#include "zarnet_platform/process.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarnet_agent_host::scripted {

using Json = nlohmann::json;
template <class T>
using Task = boost::asio::awaitable<std::expected<T, Error>>;

inline constexpr std::string_view marker = "ACP-DIRECTIVE:";
inline constexpr std::string_view default_session = "scripted-session";

// Writes the message and "\n" to the MCP child's input; the failure's text.
boost::asio::awaitable<std::expected<void, std::string>> write_mcp(boost::asio::posix::stream_descriptor& input,
                                                                  const Json& message);

// An MCP server as a child process, spoken to in JSON-RPC lines.
class McpClient {
public:
  static constexpr std::size_t buffer_size = 8192;

  // Starts the server of an ACP MCP server entry (`command`, `args`, `env`), with its
  // input and output piped and its errors on ours.
  static std::expected<McpClient, Error> spawn(boost::asio::any_io_executor executor, const Json& entry);

  // The MCP handshake: `initialize`, then `notifications/initialized`.
  boost::asio::awaitable<std::expected<void, std::string>> initialize();
  // Sends a request with the next id (1, 2, ...) and reads lines up to its answer;
  // the answer's result, or the failure's text.
  boost::asio::awaitable<std::expected<Json, std::string>> request(std::string method, Json params);

private:
  McpClient(zarnet_platform::process::Child child, boost::asio::posix::stream_descriptor input,
            boost::asio::posix::stream_descriptor output);
  // The next line of the child's output; nothing at its end.
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_line();

  zarnet_platform::process::Child child_;  // killed when released
  boost::asio::posix::stream_descriptor input_;
  boost::asio::posix::stream_descriptor output_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool ended_ = false;
  std::uint64_t ids_ = 0;
};

// Standard input, read line by line on the blocking pool.
struct Input {
  std::shared_ptr<LineReader> reader;
  zarnet_platform::async::Blocking& blocking;

  Task<std::optional<std::string>> next();
};

// What the agent keeps for the whole process.
struct State {
  std::optional<McpClient> mcp;           // started by the first prompt that has a server
  std::optional<std::string> session_id;  // set by session/new
  std::optional<Json> server;             // the latest session/new's first MCP server entry
  std::uint64_t permissions = 0;          // permission requests asked so far
};

// The writers to standard output, one message per line, flushed each time.
Task<void> write_message(boost::asio::posix::stream_descriptor& out, const Json& message);
Task<void> respond(boost::asio::posix::stream_descriptor& out, const Json& id, Json result);
Task<void> respond_error(boost::asio::posix::stream_descriptor& out, const Json& id, std::int64_t code,
                         std::string message);
Task<void> send_update(boost::asio::posix::stream_descriptor& out, std::string_view session_id, Json update);

// The directive of a `session/prompt`'s parameters: the JSON after the first marker
// in the first prompt element's text, to the end of its line; an empty object when
// there is none or it is not exactly one JSON value.
Json parse_directive(const Json& params);
// The ACP tool kind shown for a tool: "read", "search" or "other".
std::string kind_of(std::string_view name);
// The text of an MCP `tools/call` result: its first content element's text.
std::string result_text(const Json& result);

// One `session/prompt`, answered by itself.
Task<void> process_prompt(State& state, Input& input, boost::asio::posix::stream_descriptor& out, const Json& id,
                          const Json& params);

// The whole mode, to the end of standard input.
Task<void> run(zarnet_platform::async::Blocking& blocking);

}  // namespace zarnet_agent_host::scripted
