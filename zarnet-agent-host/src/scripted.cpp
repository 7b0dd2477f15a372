/*
 * Plays an ACP agent over standard input and output whose behaviour is scripted by the prompt
 * itself. run reads one JSON message per line and answers it before reading the next; a prompt
 * goes to process_prompt, which takes a JSON directive from the text and acts it out as permission
 * request, tool calls, environment check and closing words. Tool calls go through McpClient, which
 * starts the session's MCP server as a child process and speaks to it over pipes. State carries
 * the session, the remembered server and its client from one message to the next.
 */
#include "zarnet_agent_host/scripted.hpp"

#include "zarnet_agent_host/acp.hpp"

#include "zarnet_platform/json.hpp"
#include "zarnet_platform/utf8.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <unistd.h>

namespace zarnet_agent_host::scripted {
namespace {

namespace asio = boost::asio;
namespace process = zarnet_platform::process;
using boost::system::error_code;

constexpr std::int64_t no_such_method = -32601;
// Added to the count of permission requests after it is raised, so the first request goes out with
// id 1001.
constexpr std::uint64_t permission_ids = 1000;
constexpr std::string_view mcp_protocol = "2025-06-18";

// The variables a session gives its external agent; the session token and the key
// secret are not among them: the agent reaches the session through its tools only.
constexpr std::array<std::string_view, 6> session_variables{
    "ZARNET_SERVER", "ZARNET_COMMUNITY", "ZARNET_ACTOR", "ZARNET_KEY_ID", "ZARNET_MCP_ADDR", "ZARNET_MCP_TOKEN",
};

// The member of an object; nothing for a missing member or a value that is no object.
const Json* member(const Json& value, std::string_view key) {
  // The result points into value, so value must outlive it and stay unchanged while it is used.
  // Since anything but an object yields nothing, callers can look up members of unchecked input.
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Falls back for a missing value and for one of another type; an empty string in the message stays
// empty.
std::string text_of(const Json* value, std::string_view otherwise = {}) {
  if (value == nullptr || !value->is_string()) return std::string(otherwise);
  return value->get<std::string>();
}

// What is offered here has to match what run handles: loadSession is false, and a request to load
// a session would indeed fall through to the unknown method error.
Json initialize_result() {
  return Json{
      {"protocolVersion", 1},
      {"agentCapabilities",
       {{"loadSession", false},
        {"promptCapabilities", {{"image", false}, {"audio", false}, {"embeddedContext", false}}},
        {"mcpCapabilities", {{"http", false}, {"sse", false}}},
        {"sessionCapabilities", {{"systemPrompt", Json::object()}}}}},
      {"agentInfo", {{"name", "zarnet-scripted-acp"}, {"version", "0.0.0"}}},
      {"authMethods", Json::array()},
  };
}

// A plan update with a single entry. process_prompt sends it twice, first as in_progress and at
// the end as completed, so the client sees one step change its status.
Json plan(std::string_view status) {
  Json entry = {{"content", "Follow the scripted directive"}, {"priority", "high"}, {"status", status}};
  return Json{{"sessionUpdate", "plan"}, {"entries", Json::array({std::move(entry)})}};
}

Json message_chunk(std::string text) {
  return Json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", std::move(text)}}}};
}

// Unlike a plain test for presence, an empty value counts as not set, and so does one that is not
// UTF-8.
bool is_set(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr && *value != '\0' && zarnet_platform::utf8::valid(value);
}

// Whether the answer to a permission request chose an option that allows.
bool allowed(const Json& answer) {
  // Reads result.outcome.outcome and result.outcome.optionId. "selected" with "allow-once" gives
  // true; "selected" with "reject-once", another outcome, or an error answer without a result all
  // give false, so whatever is not clearly an approval counts as a refusal.
  const Json* outcome = member(answer, "result");
  if (outcome != nullptr) outcome = member(*outcome, "outcome");
  if (outcome == nullptr || text_of(member(*outcome, "outcome")) != "selected") return false;
  const Json* option = member(*outcome, "optionId");
  return option != nullptr && option->is_string() && option->get_ref<const std::string&>().starts_with("allow");
}

// Asks the client for the directive's permission; whether it was granted, or nothing
// when the wait was cancelled (a `session/cancel`, or the end of standard input).
Task<std::optional<bool>> ask_permission(State& state, Input& input, asio::posix::stream_descriptor& out,
                                         std::string_view session, const Json& permission) {
  // The id is kept as a Json value so that it can be compared directly with the id of each
  // incoming message.
  const Json id = ++state.permissions + permission_ids;
  const Json* raw = member(permission, "rawInput");
  Json tool_call = {{"toolCallId", "permission-1"},
                    {"title", text_of(member(permission, "title"), "a sensitive action")},
                    {"kind", text_of(member(permission, "kind"), "execute")},
                    {"rawInput", raw != nullptr ? *raw : Json()}};
  Json options = Json::array({
      {{"optionId", "allow-once"}, {"name", "Allow once"}, {"kind", "allow_once"}},
      {{"optionId", "reject-once"}, {"name", "Reject"}, {"kind", "reject_once"}},
  });
  Json params = {{"sessionId", session}, {"toolCall", std::move(tool_call)}, {"options", std::move(options)}};
  Json request = {{"id", id}, {"jsonrpc", "2.0"}, {"method", "session/request_permission"}, {"params", std::move(params)}};
  if (auto written = co_await write_message(out, request); !written) co_return std::unexpected(written.error());
  // run is suspended in process_prompt meanwhile, so this loop is the one reader of standard input
  // and has to look for the cancel itself. Messages that are neither the cancel nor the answer to
  // this id are passed over without a reply.
  for (;;) {
    auto line = co_await input.next();
    if (!line) co_return std::unexpected(std::move(line.error()));
    if (!*line) co_return std::nullopt;
    auto message = zarnet_platform::json::parse(**line);
    if (!message || !message->is_object()) continue;
    if (text_of(member(*message, "method")) == "session/cancel") co_return std::nullopt;
    if (const Json* answered = member(*message, "id"); answered != nullptr && *answered == id) {
      co_return allowed(*message);
    }
  }
}

// Starts the MCP client of the remembered server, with its handshake and tool list.
Task<void> start_mcp(State& state) {
  // The caller makes sure that state.server is set, as it is dereferenced here unchecked.
  auto executor = co_await asio::this_coro::executor;
  auto client = McpClient::spawn(executor, *state.server);
  if (!client) co_return std::unexpected(std::move(client.error()));
  if (auto shaken = co_await client->initialize(); !shaken) co_return std::unexpected(Error::tool(shaken.error()));
  std::string method = "tools/list";
  Json params = Json::object();
  // The tool list itself is not used; asking for it proves that the server answers requests before
  // a prompt relies on it.
  if (auto listed = co_await client->request(std::move(method), std::move(params)); !listed) {
    co_return std::unexpected(Error::tool(std::move(listed.error())));
  }
  // Stored last, so state.mcp holds a client only after its handshake and listing have succeeded.
  // On an earlier return the local client is simply destroyed.
  state.mcp.emplace(std::move(*client));
  co_return std::expected<void, Error>{};
}

// One tool call of the directive, shown as a tool call with its update.
Task<void> call_tool(State& state, asio::posix::stream_descriptor& out, std::string_view session, std::size_t number,
                     const Json& entry) {
  const std::string name = text_of(member(entry, "name"));
  const Json* given = member(entry, "arguments");
  Json arguments = given != nullptr ? *given : Json::object();
  // Numbered by position in the directive, from "call-0". The same id ties the later update to the
  // call announced here.
  const std::string call_id = "call-" + std::to_string(number);
  Json shown = {{"sessionUpdate", "tool_call"},
                {"toolCallId", call_id},
                {"title", "Call " + name},
                {"name", name},
                {"kind", kind_of(name)},
                {"status", "in_progress"},
                {"rawInput", arguments}};
  if (auto sent = co_await send_update(out, session, std::move(shown)); !sent) co_return sent;

  // These starting values are the outcome when the session has no MCP server; the branch below
  // replaces the text, and clears the failure only on a good result.
  bool failed = true;
  std::string text = "no MCP server";
  if (state.mcp) {
    std::string method = "tools/call";
    Json params = {{"name", name}, {"arguments", std::move(arguments)}};
    auto result = co_await state.mcp->request(std::move(method), std::move(params));
    if (!result) {
      text = std::move(result.error());
    } else {
      const Json* error_flag = member(*result, "isError");
      // A tool can fail inside a successful JSON-RPC answer, by isError being true or by an error
      // member in the result, so both are looked at here. Protocol errors took the branch above.
      failed = (error_flag != nullptr && *error_flag == true) || member(*result, "error") != nullptr;
      text = result_text(*result);
    }
  }
  Json body = {{"type", "text"}, {"text", std::move(text)}};
  Json content = {{"type", "content"}, {"content", std::move(body)}};
  Json update = {{"sessionUpdate", "tool_call_update"},
                 {"toolCallId", call_id},
                 {"status", failed ? "failed" : "completed"},
                 {"content", Json::array({std::move(content)})}};
  co_return co_await send_update(out, session, std::move(update));
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> write_mcp(asio::posix::stream_descriptor& input,
                                                           const Json& message) {
  std::string line;
  // nlohmann's exceptions are turned into an error value here, since callers check the returned
  // expected and do not catch.
  try {
    line = acp::line_of(message);
  } catch (const nlohmann::json::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
  error_code ec;
  co_await asio::async_write(input, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

McpClient::McpClient(process::Child child, asio::posix::stream_descriptor input,
                     asio::posix::stream_descriptor output)
    : child_(std::move(child)), input_(std::move(input)), output_(std::move(output)) {}

// Starts the server that an entry describes: command is required, args is a list of strings, and
// env is a list of objects with name and value.
std::expected<McpClient, Error> McpClient::spawn(asio::any_io_executor executor, const Json& entry) {
  const Json* program = member(entry, "command");
  if (program == nullptr || !program->is_string()) return std::unexpected(Error::tool("the MCP server has no command"));
  std::vector<std::string> args;
  if (const Json* given = member(entry, "args"); given != nullptr && given->is_array()) {
    for (const auto& arg : *given) {
      // Arguments that are not strings are left out, so those after them move up a place.
      if (arg.is_string()) args.push_back(arg.get<std::string>());
    }
  }
  process::Command command(program->get<std::string>(), std::move(args));
  if (const Json* env = member(entry, "env"); env != nullptr && env->is_array()) {
    for (const auto& pair : *env) {
      const Json* name = member(pair, "name");
      const Json* value = member(pair, "value");
      // An env entry counts only if both name and value are strings; others are skipped without
      // failing the start.
      if (name == nullptr || !name->is_string() || value == nullptr || !value->is_string()) continue;
      command.env.emplace_back(name->get<std::string>(), value->get<std::string>());
    }
  }
  command.in = process::Stdio::Pipe;
  command.out = process::Stdio::Pipe;
  // The server's standard error goes where this process's own does, so its diagnostics stay out of
  // the pipe that carries the protocol.
  command.err = process::Stdio::Inherit;
  auto child = process::spawn(std::move(executor), command);
  if (!child) return std::unexpected(Error::io(child.error().message()));
  if (!child->input()) return std::unexpected(Error::tool("the MCP server has no input"));
  if (!child->output()) return std::unexpected(Error::tool("the MCP server has no output"));
  auto input = std::move(*child->input());
  auto output = std::move(*child->output());
  // A moved-from optional still counts as holding a value, so both are cleared; from here on the
  // pipes belong to the McpClient alone.
  child->input().reset();
  child->output().reset();
  return McpClient(std::move(*child), std::move(input), std::move(output));
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> McpClient::next_line() {
  for (;;) {
    // The search starts where the last one stopped, so a long line that comes in many chunks is
    // not scanned again from the front. With "ab" already searched, scanned_ is 2; when "c" and a
    // newline arrive, the search begins at 2, finds the newline at 3 and yields "abc".
    if (const auto end = buffer_.find('\n', scanned_); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      // What is left in the buffer has not been searched yet, and its positions have shifted.
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Checked on the whole line and not on each chunk, because a chunk may end in the middle of
      // a multi-byte character.
      if (!zarnet_platform::utf8::valid(line)) co_return std::unexpected("a line of the MCP server is not UTF-8");
      co_return std::optional(std::move(line));
    }
    scanned_ = buffer_.size();
    if (ended_) {
      // At the end of the stream, leftover bytes without a newline still form a last line. Taking
      // them empties the buffer, so the next call comes here and returns an empty optional, which
      // means closed.
      if (buffer_.empty()) co_return std::optional<std::string>();
      std::string line = std::exchange(buffer_, {});
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!zarnet_platform::utf8::valid(line)) co_return std::unexpected("a line of the MCP server is not UTF-8");
      co_return std::optional(std::move(line));
    }
    char chunk[buffer_size];
    error_code ec;
    const std::size_t n =
        co_await output_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    buffer_.append(chunk, n);
    if (ec == asio::error::eof) {
      // Not returned at once: the loop goes round again so that lines still in the buffer are
      // handed out first.
      ended_ = true;
    } else if (ec) {
      co_return std::unexpected(ec.message());
    }
  }
}

asio::awaitable<std::expected<void, std::string>> McpClient::initialize() {
  std::string method = "initialize";
  Json params = {{"protocolVersion", mcp_protocol},
                 {"capabilities", Json::object()},
                 {"clientInfo", {{"name", "zarnet-scripted-acp"}, {"version", "0"}}}};
  auto result = co_await request(std::move(method), std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  // Only the presence of serverInfo is checked, as a sign that the other side answered as an MCP
  // server; the version it chose is not compared.
  if (member(*result, "serverInfo") == nullptr) co_return std::unexpected("the MCP server gave no serverInfo");
  // A notification, so it has no id and no answer is awaited.
  Json initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", Json::object()}};
  co_return co_await write_mcp(input_, initialized);
}

// Sends one request and reads until its answer comes. Lines with another id or none, such as
// notifications, are dropped, so requests on one client must be awaited one after another: two at
// once would throw away each other's answers.
asio::awaitable<std::expected<Json, std::string>> McpClient::request(std::string method, Json params) {
  const std::uint64_t id = ++ids_;
  Json message = {{"id", id}, {"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}};
  if (auto written = co_await write_mcp(input_, message); !written) co_return std::unexpected(written.error());
  for (;;) {
    auto line = co_await next_line();
    if (!line) co_return std::unexpected(std::move(line.error()));
    if (!*line) co_return std::unexpected("the MCP server closed");
    auto answer = zarnet_platform::json::parse(**line);
    // A line that is not JSON ends the request with an error, while run merely skips such a line
    // from its client.
    if (!answer) co_return std::unexpected(answer.error().text());
    const Json* answered = member(*answer, "id");
    // The type is tested as well as the value, since Json compares numbers across types and 1.0
    // would otherwise pass for 1.
    if (answered == nullptr || !(answered->is_number_unsigned() || answered->is_number_integer()) || *answered != id) {
      continue;
    }
    if (const Json* error = member(*answer, "error")) co_return std::unexpected(text_of(member(*error, "message"), "MCP error"));
    const Json* result = member(*answer, "result");
    // An answer with neither error nor result counts as success with a null value, in which member
    // finds nothing.
    co_return result != nullptr ? *result : Json();
  }
}

Task<std::optional<std::string>> Input::next() {
  // The job owns a share of the reader, so the reader stays alive for a blocked read even if the
  // waiting coroutine goes first.
  auto job = [reader = reader] { return reader->next(); };
  auto line = co_await blocking.run(std::move(job));
  if (!line) co_return std::unexpected(Error::io(std::move(line.error())));
  co_return std::move(*line);
}

Task<void> write_message(asio::posix::stream_descriptor& out, const Json& message) {
  std::string line;
  try {
    line = acp::line_of(message);
  } catch (const nlohmann::json::exception& e) {
    // A message that cannot be written as JSON and a broken output are kept apart as json and io
    // errors. In either case the error travels up and ends run.
    co_return std::unexpected(Error::json(e.what()));
  }
  error_code ec;
  co_await asio::async_write(out, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(Error::io(ec.message()));
  co_return std::expected<void, Error>{};
}

Task<void> respond(asio::posix::stream_descriptor& out, const Json& id, Json result) {
  Json message = {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
  co_return co_await write_message(out, message);
}

Task<void> respond_error(asio::posix::stream_descriptor& out, const Json& id, std::int64_t code, std::string message) {
  Json answer = {{"error", {{"code", code}, {"message", std::move(message)}}}, {"id", id}, {"jsonrpc", "2.0"}};
  co_return co_await write_message(out, answer);
}

// Session updates are notifications: they carry no id, and the client's reaction is not awaited.
Task<void> send_update(asio::posix::stream_descriptor& out, std::string_view session_id, Json update) {
  Json params = {{"sessionId", session_id}, {"update", std::move(update)}};
  Json message = {{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", std::move(params)}};
  co_return co_await write_message(out, message);
}

// Takes the directive from the line that holds the marker, in the text of the prompt's first
// block; later blocks are not looked at. Without a marker or with broken JSON the result is an
// empty object, and the prompt then runs with its defaults.
Json parse_directive(const Json& params) {
  std::string_view text;
  if (const Json* prompt = member(params, "prompt"); prompt != nullptr && prompt->is_array() && !prompt->empty()) {
    if (const Json* first = member(prompt->front(), "text"); first != nullptr && first->is_string()) {
      // A view into params, not a copy; it is valid because params outlives this function.
      text = first->get_ref<const std::string&>();
    }
  }
  const auto at = text.find(marker);
  if (at == std::string_view::npos) return Json::object();
  std::string_view rest = text.substr(at + marker.size());
  // Everything after the marker's line is cut off. If no newline follows, find gives npos and
  // substr keeps the whole rest.
  rest = rest.substr(0, rest.find('\n'));
  if (rest.ends_with('\r')) rest.remove_suffix(1);
  auto directive = zarnet_platform::json::parse(zarnet_platform::utf8::trim(rest));
  if (!directive) return Json::object();
  // The JSON may be something other than an object, such as a number; process_prompt reads it
  // through member, which then finds nothing.
  return std::move(*directive);
}

std::string kind_of(std::string_view name) {
  static constexpr std::array<std::string_view, 8> reads{
      "recall", "read_note", "read_thread", "find_people", "read_channel", "read_profile", "list_members",
      "who_is_active",
  };
  static constexpr std::array<std::string_view, 2> searches{"web_fetch", "search_messages"};
  // Names are compared whole: "recall" gives "read", "web_fetch" gives "search", and a name in
  // neither list gives "other".
  for (auto read : reads) {
    if (name == read) return "read";
  }
  for (auto search : searches) {
    if (name == search) return "search";
  }
  return "other";
}

std::string result_text(const Json& result) {
  const Json* content = member(result, "content");
  // Only the first content block counts. If it has no text, or there is no block at all, the tool
  // call is shown with an empty text.
  if (content == nullptr || !content->is_array() || content->empty()) return {};
  return text_of(member(content->front(), "text"));
}

// Runs one prompt from the first plan update to the response that ends the turn. A failed write or
// a server that does not start returns an error without responding to id, and run then stops.
Task<void> process_prompt(State& state, Input& input, asio::posix::stream_descriptor& out, const Json& id,
                          const Json& params) {
  const std::string session = state.session_id.value_or(std::string(default_session));
  Json started = plan("in_progress");
  if (auto sent = co_await send_update(out, session, std::move(started)); !sent) co_return sent;
  // The server is started by the first prompt that needs it, not when the session opens, and its
  // client is kept in state for later prompts.
  if (state.server && !state.mcp) {
    if (auto mcp = co_await start_mcp(state); !mcp) co_return mcp;
  }
  const Json directive = parse_directive(params);

  if (const Json* permission = member(directive, "permission"); permission != nullptr && permission->is_object()) {
    auto granted = co_await ask_permission(state, input, out, session, *permission);
    if (!granted) co_return std::unexpected(std::move(granted.error()));
    // Three layers: an error, an empty optional for a cancelled wait, and the client's choice.
    // Only the first two end the prompt here; a refusal is put into words and the directive's
    // calls still follow.
    if (!*granted) {
      Json cancelled = {{"stopReason", "cancelled"}};
      co_return co_await respond(out, id, std::move(cancelled));
    }
    Json said = message_chunk(**granted ? "The command was allowed." : "The command was refused.");
    if (auto sent = co_await send_update(out, session, std::move(said)); !sent) co_return sent;
  }

  if (const Json* calls = member(directive, "calls"); calls != nullptr && calls->is_array()) {
    for (std::size_t number = 0; number < calls->size(); ++number) {
      if (auto called = co_await call_tool(state, out, session, number, (*calls)[number]); !called) co_return called;
    }
  }

  // Needs the JSON value true; 1 or "true" does not count. Nothing is said when all variables are
  // set; otherwise the names are joined, as in "Missing CLI environment: ZARNET_ACTOR,
  // ZARNET_KEY_ID".
  if (const Json* check = member(directive, "checkEnv"); check != nullptr && *check == true) {
    std::string missing;
    for (auto name : session_variables) {
      if (is_set(name)) continue;
      if (!missing.empty()) missing += ", ";
      missing += name;
    }
    if (!missing.empty()) {
      Json said = message_chunk("Missing CLI environment: " + missing);
      if (auto sent = co_await send_update(out, session, std::move(said)); !sent) co_return sent;
    }
  }

  const Json* say = member(directive, "say");
  // A directive with an empty say ends the turn without closing words, while a missing say, or one
  // that is no string, gives the default sentence.
  std::string closing = say != nullptr && say->is_string() ? say->get<std::string>() : "Done from ACP.";
  if (!closing.empty()) {
    Json said = message_chunk(std::move(closing));
    if (auto sent = co_await send_update(out, session, std::move(said)); !sent) co_return sent;
  }
  Json completed = plan("completed");
  if (auto sent = co_await send_update(out, session, std::move(completed)); !sent) co_return sent;
  Json ended = {{"stopReason", "end_turn"}};
  // Comes after all updates, because this response tells the client that the turn is over.
  co_return co_await respond(out, id, std::move(ended));
}

Task<void> run(zarnet_platform::async::Blocking& blocking) {
  auto executor = co_await asio::this_coro::executor;
  // The stream descriptor closes its descriptor when destroyed, so it is given a duplicate and
  // standard output itself stays open.
  const int fd = ::dup(STDOUT_FILENO);
  if (fd < 0) co_return std::unexpected(Error::io(std::strerror(errno)));
  asio::posix::stream_descriptor out(executor, fd);
  Input input{std::make_shared<LineReader>(STDIN_FILENO), blocking};
  State state;
  for (;;) {
    auto line = co_await input.next();
    if (!line) co_return std::unexpected(std::move(line.error()));
    if (!*line) break;
    auto message = zarnet_platform::json::parse(**line);
    // Lines that are not JSON objects are skipped without a reply, and so are objects without a
    // method, such as an answer that nobody waits for any more.
    if (!message || !message->is_object()) continue;
    const Json* method_value = member(*message, "method");
    if (method_value == nullptr || !method_value->is_string()) continue;
    const std::string method = method_value->get<std::string>();
    const Json* id = member(*message, "id");
    const Json* given = member(*message, "params");
    const Json params = given != nullptr ? *given : Json();

    // Starts out as success, so a message without an id, which gets no response, leaves the loop
    // running.
    std::expected<void, Error> done;
    if (method == "initialize") {
      Json result = initialize_result();
      if (id != nullptr) done = co_await respond(out, *id, std::move(result));
    } else if (method == "session/new") {
      const Json* servers = member(params, "mcpServers");
      if (servers != nullptr && servers->is_array() && !servers->empty()) {
        // Only the first server of the list is used. It is copied into state because message lives
        // for just one turn of the loop.
        state.server = servers->front();
      } else {
        state.server.reset();
      }
      state.session_id = std::string(default_session);
      Json opened = {{"sessionId", default_session}};
      if (id != nullptr) done = co_await respond(out, *id, std::move(opened));
    } else if (method == "session/prompt") {
      // No further line is read here until the prompt is finished, which is why ask_permission
      // reads the input on its own.
      if (id != nullptr) done = co_await process_prompt(state, input, out, *id, params);
    } else if (method != "session/cancel") {
      std::string text = "no such method";
      if (id != nullptr) done = co_await respond_error(out, *id, no_such_method, std::move(text));
    }
    if (!done) co_return done;
  }
  // Reached when standard input ends, which is the normal way to stop.
  co_return std::expected<void, Error>{};
}

}  // namespace zarnet_agent_host::scripted
