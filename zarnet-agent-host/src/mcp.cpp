/*
 * Serves the session's tools over MCP on a loopback TCP port, and holds the client half that joins
 * such a port to standard input and output. start binds the port, draws a token and leaves
 * accept_loop running; each accepted connection must send that token as its first line before its
 * messages reach answer. Messages are JSON-RPC objects, one to a line, read through Reader in both
 * directions. proxy finds address and token in its environment, sends the token, then runs
 * from_stdin and to_stdout side by side until one of them finishes.
 */
#include "zarnet_agent_host/mcp.hpp"

#include "zarnet_agent_host/lines.hpp"

#include "zarnet_platform/hex.hpp"
#include "zarnet_platform/json.hpp"
#include "zarnet_platform/log.hpp"
#include "zarnet_platform/random.hpp"
#include "zarnet_platform/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include <unistd.h>

namespace zarnet_agent_host::mcp {
namespace {

namespace asio = boost::asio;
namespace log = zarnet_platform::log;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::string_view default_version = "2025-06-18";

// Whether the line is the token, in time that does not depend on where they differ.
bool same_token(std::string_view line, std::string_view token) {
  // The loop below is bounded by the token alone, so the sizes must agree before line[i] may be
  // read. diff gathers the differing bits of every position and stays 0 only when all bytes are
  // equal.
  if (line.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(line[i] ^ token[i]);
  return diff == 0;
}

// The id is repeated as the request gave it. A line that could not be parsed has no id to repeat,
// so its caller passes a null Json.
Json error_answer(const Json& id, int code, std::string message) {
  return Json{{"error", {{"code", code}, {"message", std::move(message)}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

// One message, through the reader that bounds its nesting.
std::optional<Json> parsed(std::string_view text) {
  auto value = zarnet_platform::json::parse(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

Json result_answer(const Json& id, Json result) { return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}; }

// Whoever reaches the port may connect, so what a connection may hold before it has
// shown the token is small: a token line of at most this much, within this time,
// and at most so many such connections at once (more are closed at once).
constexpr std::size_t max_token_line = 4096;
// One deadline for the whole token line, not for each read, so sending it a byte at a time gains
// no extra time.
constexpr std::chrono::seconds token_wait{10};
constexpr std::size_t max_awaiting_token = 16;
// The longest message line after the token: far beyond any real message, refused as
// malformed, its bytes dropped as they come.
constexpr std::size_t max_line = std::size_t{16} << 20;
constexpr std::size_t buffer_size = 8192;

// The lines of one connection. Nothing is read after the end of the stream: on
// Debian 12's Asio a read after one that returned nothing can wait for ever.
class Reader {
public:
  // The socket is held by reference and must outlive the Reader. The callers keep both in one
  // coroutine or, in to_stdout, borrow the socket from proxy.
  explicit Reader(tcp::socket& socket) : socket_(socket) {}

  // The next line; nothing at the end of the stream, or on a failure (in ec).
  asio::awaitable<std::optional<Line>> next(std::size_t limit, error_code& ec) {
    for (;;) {
      // Buffered lines go out first: one read may bring several lines, and waiting for more bytes
      // while a full line is at hand could stall both sides.
      if (auto line = buffer_.next(limit)) co_return line;
      if (ended_) co_return buffer_.last(limit);
      char chunk[buffer_size];
      const std::size_t n =
          co_await socket_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      buffer_.add(std::string_view(chunk, n));
      if (ec == asio::error::eof) {
        // The end of the stream is no failure. Clearing ec lets callers that get no line tell the
        // two apart: ec set means the connection broke, ec clear means the peer finished. The loop
        // then goes round once more to hand out an unfinished last line.
        ec = {};
        ended_ = true;
      } else if (ec) {
        co_return std::nullopt;
      }
    }
  }

private:
  tcp::socket& socket_;
  LineBuffer buffer_;
  bool ended_ = false;
};

// A place among the connections that wait for their token; given back when it goes.
class Admission {
public:
  // A null pointer makes an Admission that counts nothing, which is what serve passes. The count
  // is a plain integer, so its holders must not run at the same time on different threads.
  explicit Admission(std::shared_ptr<std::size_t> awaiting) : awaiting_(std::move(awaiting)) {
    if (awaiting_) ++*awaiting_;
  }
  // Moving empties the source pointer, so the moved-from object's destructor takes nothing off the
  // count, and one place is given back once however often it is handed on.
  Admission(Admission&& other) noexcept : awaiting_(std::move(other.awaiting_)) {}
  Admission& operator=(Admission&&) = delete;
  ~Admission() { release(); }

  void release() {
    if (awaiting_) --*awaiting_;
    // Dropping the pointer makes a second call do nothing: serve_admitted releases early, and the
    // destructor calls this again.
    awaiting_.reset();
  }

private:
  std::shared_ptr<std::size_t> awaiting_;
};

// Checks the token, then answers one message at a time: the next line is not read until the reply
// to the last is written, so replies keep the order of the requests and a slow tool call holds up
// what follows it on the same connection.
asio::awaitable<void> serve_admitted(tcp::socket socket, std::string token, std::shared_ptr<session::Shared> shared,
                                     Admission admission) {
  Reader reader(socket);
  error_code ec;
  auto first_line = reader.next(max_token_line, ec);
  auto first = co_await zarnet_platform::async::timeout(token_wait, std::move(first_line));
  // The place goes back as soon as the wait is over, whatever its outcome. Kept longer, sixteen
  // connections with good tokens would shut out all later ones.
  admission.release();
  // Tested from the outside in: no value from the timeout, no line from the stream, a line past
  // the limit, and last a wrong token. The order matters, since each test dereferences what the
  // one before it found present.
  if (!first || !*first || (*first)->too_long || !same_token(zarnet_platform::utf8::trim((*first)->text), token)) {
    socket.shutdown(tcp::socket::shutdown_both, ec);
    co_return;
  }
  for (;;) {
    auto line = co_await reader.next(max_line, ec);
    if (!line) break;
    const auto text = zarnet_platform::utf8::trim(line->text);
    // Blank lines are passed over without a reply, but an overlong line is not, whatever text it
    // carries, because it must get its parse error.
    if (!line->too_long && text.empty()) continue;
    std::optional<Json> reply;
    auto message = line->too_long ? std::nullopt : parsed(text);
    if (!message) {
      reply = error_answer(Json(), -32700, "parse error");
    } else {
      auto op = answer(std::move(*message), shared);
      reply = co_await std::move(op);
    }
    // A message without an id is a notification in JSON-RPC and gets no answer line.
    if (!reply) continue;
    ec = co_await write_message(socket, *reply);
    if (ec) break;
  }
  if (ec) log::debug(log_target, "an MCP connection ended", {{"error", ec.message()}});
  error_code ignored;
  // Closing the sending half tells the peer that no more answers come; in proxy this is what ends
  // to_stdout.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, std::string token, std::shared_ptr<session::Shared> shared) {
  auto awaiting = std::make_shared<std::size_t>(0);
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A passing lack of descriptors must not take the tools away for good.
      log::warn(log_target, "the MCP server cannot accept", {{"error", ec.message()}});
      // A failing accept may return at once, so without this pause the loop would spin and flood
      // the log.
      co_await zarnet_platform::async::sleep(std::chrono::milliseconds(100));
      continue;
    }
    // With 16 connections still waiting for their token, the next is closed before a coroutine is
    // started for it.
    if (*awaiting >= max_awaiting_token) {
      socket.close(ec);
      continue;
    }
    // The Admission is built here, before the new coroutine runs, so the next turn of this loop
    // already sees the raised count. It then moves into the coroutine's frame and lives no longer
    // than the connection.
    asio::co_spawn(listener.get_executor(), serve_admitted(std::move(socket), token, shared, Admission(awaiting)),
                   asio::detached);
  }
}

}  // namespace

// Opens the listener, draws the token and starts accepting. The port already listens when the
// address is returned, so a client may connect at once.
asio::awaitable<std::expected<Server, Error>> start(std::shared_ptr<session::Shared> shared) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor listener(executor);
  error_code ec;
  // Port 0 lets the system choose a free port, which is why the real one is read back with
  // local_endpoint after the bind. Each step below runs only while ec is clear, so the first
  // failure is the one reported.
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  listener.open(loopback.protocol(), ec);
  if (!ec) listener.bind(loopback, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint bound;
  if (!ec) bound = listener.local_endpoint(ec);
  if (ec) co_return std::unexpected(Error::io(ec.message()));
  std::array<std::uint8_t, 16> bytes{};
  if (auto drawn = zarnet_platform::random_bytes(bytes); !drawn) co_return std::unexpected(Error::random(drawn.error()));
  // Sixteen random bytes become a token of 32 hex characters, which holds no newline or space and
  // so passes unchanged through the line framing and trim.
  Server server{.addr = "127.0.0.1:" + std::to_string(bound.port()), .token = zarnet_platform::hex::encode(bytes)};
  asio::co_spawn(executor, accept_loop(std::move(listener), server.token, std::move(shared)), asio::detached);
  co_return server;
}

asio::awaitable<error_code> write_message(tcp::socket& socket, const Json& message) {
  std::string line;
  line.reserve(128);
  // An indent of -1 writes the message on one line, and newlines inside strings are escaped, so
  // the one added below is the only raw newline and marks the end of the message. The replace
  // handler swaps invalid UTF-8 for a replacement character where dump would otherwise throw.
  line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  line += '\n';
  error_code ec;
  co_await asio::async_write(socket, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<std::optional<Json>> answer(Json message, std::shared_ptr<session::Shared> shared) {
  // Notifications, and values that are no object, such as an array of requests, get no reply.
  if (!message.is_object() || !message.contains("id")) co_return std::nullopt;
  const Json id = message["id"];
  const auto method_it = message.find("method");
  // A missing method, or one that is not a string, becomes the empty name, matches no branch and
  // ends in the -32601 error at the bottom.
  const std::string method = method_it != message.end() && method_it->is_string() ? method_it->get<std::string>() : "";
  const auto params_it = message.find("params");
  const Json params = params_it != message.end() ? *params_it : Json();

  if (method == "ping") co_return result_answer(id, Json::object());
  if (method == "initialize") {
    std::string version(default_version);
    if (params.is_object()) {
      // The client's own version is given back when it is a non-empty string: a request for
      // "2024-11-05" is answered with "2024-11-05", and one that names none with default_version.
      if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string() && !v->get<std::string>().empty()) {
        version = v->get<std::string>();
      }
    }
    co_return result_answer(id, Json{{"capabilities", {{"tools", Json::object()}}},
                                     {"protocolVersion", version},
                                     {"serverInfo", {{"name", "zarnet"}, {"version", "0.0.0"}}}});
  }
  if (method == "tools/list") {
    auto specs = co_await shared->tool_specs();
    Json tools = Json::array();
    for (auto& spec : specs) {
      tools.push_back(Json{{"description", spec.description}, {"inputSchema", spec.parameters}, {"name", spec.name}});
    }
    co_return result_answer(id, Json{{"tools", std::move(tools)}});
  }
  if (method == "tools/call") {
    // Indexing a const Json with a missing key is not allowed, hence contains first. A non-null
    // name also proves that params is an object, which the arguments line below relies on.
    const Json* name = params.is_object() && params.contains("name") ? &params["name"] : nullptr;
    if (name == nullptr || !name->is_string()) co_return error_answer(id, -32602, "give the tool's name");
    Json arguments = params.contains("arguments") ? params["arguments"] : Json::object();
    auto op = shared->call_tool(name->get<std::string>(), std::move(arguments));
    auto result = co_await std::move(op);
    co_return result_answer(id, std::move(result));
  }
  co_return error_answer(id, -32601, "no such method: " + method);
}

// Serves a connection that did not come through accept_loop. It takes no place in the count, but
// the token and its time limit apply all the same.
asio::awaitable<void> serve(tcp::socket socket, std::string token, std::shared_ptr<session::Shared> shared) {
  co_await serve_admitted(std::move(socket), std::move(token), std::move(shared), Admission(nullptr));
}

namespace {

// A variable that is set but empty counts as present here; one that is not valid UTF-8 counts as
// missing.
std::optional<std::string> variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !zarnet_platform::utf8::valid(value)) return std::nullopt;
  return std::string(value);
}

// Standard input to the server, line by line; at its end the sending half goes and
// the server's answers still on their way keep coming.
asio::awaitable<std::expected<void, Error>> from_stdin(tcp::socket& socket, zarnet_platform::async::Blocking& blocking) {
  auto reader = std::make_shared<LineReader>(STDIN_FILENO, max_line);
  for (;;) {
    // The job holds its own share of the reader, since a read that blocks on standard input may
    // outlast this coroutine when to_stdout ends first and it is cancelled.
    auto job = [reader] { return reader->next_line(); };
    auto line = co_await blocking.run(std::move(job));
    if (!line) co_return std::unexpected(Error::io(std::move(line.error())));
    if (!*line) break;
    // A line past the bound goes on as a line that is not JSON, so the server gives
    // the agent its parse error in its place, in order with the other answers.
    std::string out = (*line)->too_long ? std::string("-") : std::move((*line)->text);
    out += '\n';
    error_code ec;
    co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(Error::io(ec.message()));
  }
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  // Only the server's end of the connection ends the mode now.
  zarnet_platform::async::Queue<int> never;
  // Returning here would satisfy the || in proxy and cancel to_stdout while answers are still on
  // their way.
  co_await never.pop();
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> to_stdout(tcp::socket& socket) {
  // The descriptor object closes what it owns when it goes, so it gets a duplicate and the process
  // keeps its real standard output.
  asio::posix::stream_descriptor out(socket.get_executor(), ::dup(STDOUT_FILENO));
  Reader reader(socket);
  for (;;) {
    error_code ec;
    auto line = co_await reader.next(max_line, ec);
    if (!line) {
      if (ec) co_return std::unexpected(Error::io(ec.message()));
      co_return std::expected<void, Error>{};
    }
    if (line->too_long) co_return std::unexpected(Error::io("a line from the MCP server is too long"));
    if (!zarnet_platform::utf8::valid(line->text)) {
      co_return std::unexpected(Error::io("a line from the MCP server is not UTF-8"));
    }
    line->text += '\n';
    co_await asio::async_write(out, asio::buffer(line->text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(Error::io(ec.message()));
  }
}

}  // namespace

asio::awaitable<std::expected<void, Error>> proxy(zarnet_platform::async::Blocking& blocking) {
  auto addr = variable(addr_variable);
  if (!addr) co_return std::unexpected(Error::tool(std::string(addr_variable) + " is not set"));
  auto token = variable(token_variable);
  if (!token) co_return std::unexpected(Error::tool(std::string(token_variable) + " is not set"));
  const auto colon = addr->rfind(':');
  if (colon == std::string::npos) co_return std::unexpected(Error::io("the MCP address has no port: " + *addr));
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  error_code ec;
  auto found = co_await resolver.async_resolve(addr->substr(0, colon), addr->substr(colon + 1),
                                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(Error::io(ec.message()));
  tcp::socket socket(executor);
  co_await asio::async_connect(socket, found, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(Error::io(ec.message()));
  // The server takes the first line as the token, so this must be written in full before
  // from_stdin may send anything.
  std::string hello = *token + "\n";
  co_await asio::async_write(socket, asio::buffer(hello), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(Error::io(ec.message()));

  using namespace asio::experimental::awaitable_operators;
  auto up = from_stdin(socket, blocking);
  auto down = to_stdout(socket);
  // The first side to return, with success or with an error value, cancels the other. Both borrow
  // the local socket, which holds because the operator resumes only once both have finished.
  auto ended = co_await (std::move(up) || std::move(down));
  co_return std::visit([](auto& r) { return std::move(r); }, ended);
}

}  // namespace zarnet_agent_host::mcp
