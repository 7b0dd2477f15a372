#include "zarnet_agent_host/mcp.hpp"

#include "zarnet_agent_host/lines.hpp"

#include "zarnet_platform/hex.hpp"
#include "zarnet_platform/log.hpp"
#include "zarnet_platform/random.hpp"
#include "zarnet_platform/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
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
  if (line.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(line[i] ^ token[i]);
  return diff == 0;
}

Json error_answer(const Json& id, int code, std::string message) {
  return Json{{"error", {{"code", code}, {"message", std::move(message)}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

Json result_answer(const Json& id, Json result) { return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}; }

asio::awaitable<void> accept_loop(tcp::acceptor listener, std::string token, std::shared_ptr<session::Shared> shared) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A passing lack of descriptors must not take the tools away for good.
      log::warn(log_target, "the MCP server cannot accept", {{"error", ec.message()}});
      co_await zarnet_platform::async::sleep(std::chrono::milliseconds(100));
      continue;
    }
    asio::co_spawn(listener.get_executor(), serve(std::move(socket), token, shared), asio::detached);
  }
}

// The next line of the stream without its ending; nothing at its end.
asio::awaitable<std::optional<std::string>> read_line(tcp::socket& socket, std::string& buffer, error_code& ec) {
  const std::size_t n =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n', asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (ec == asio::error::eof && !buffer.empty()) {
      ec = {};
      std::string last = std::exchange(buffer, {});
      co_return last;
    }
    co_return std::nullopt;
  }
  std::string line = buffer.substr(0, n - 1);
  buffer.erase(0, n);
  if (line.ends_with('\r')) line.pop_back();
  co_return line;
}

}  // namespace

asio::awaitable<std::expected<Server, Error>> start(std::shared_ptr<session::Shared> shared) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor listener(executor);
  error_code ec;
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  listener.open(loopback.protocol(), ec);
  if (!ec) listener.bind(loopback, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint bound;
  if (!ec) bound = listener.local_endpoint(ec);
  if (ec) co_return std::unexpected(Error::io(ec.message()));
  std::array<std::uint8_t, 16> bytes{};
  if (auto drawn = zarnet_platform::random_bytes(bytes); !drawn) co_return std::unexpected(Error::random(drawn.error()));
  Server server{.addr = "127.0.0.1:" + std::to_string(bound.port()), .token = zarnet_platform::hex::encode(bytes)};
  asio::co_spawn(executor, accept_loop(std::move(listener), server.token, std::move(shared)), asio::detached);
  co_return server;
}

asio::awaitable<error_code> write_message(tcp::socket& socket, const Json& message) {
  std::string line;
  line.reserve(128);
  line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  line += '\n';
  error_code ec;
  co_await asio::async_write(socket, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<std::optional<Json>> answer(Json message, std::shared_ptr<session::Shared> shared) {
  if (!message.is_object() || !message.contains("id")) co_return std::nullopt;
  const Json id = message["id"];
  const auto method_it = message.find("method");
  const std::string method = method_it != message.end() && method_it->is_string() ? method_it->get<std::string>() : "";
  const auto params_it = message.find("params");
  const Json params = params_it != message.end() ? *params_it : Json();

  if (method == "ping") co_return result_answer(id, Json::object());
  if (method == "initialize") {
    std::string version(default_version);
    if (params.is_object()) {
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
    const Json* name = params.is_object() && params.contains("name") ? &params["name"] : nullptr;
    if (name == nullptr || !name->is_string()) co_return error_answer(id, -32602, "give the tool's name");
    Json arguments = params.contains("arguments") ? params["arguments"] : Json::object();
    auto op = shared->call_tool(name->get<std::string>(), std::move(arguments));
    auto result = co_await std::move(op);
    co_return result_answer(id, std::move(result));
  }
  co_return error_answer(id, -32601, "no such method: " + method);
}

asio::awaitable<void> serve(tcp::socket socket, std::string token, std::shared_ptr<session::Shared> shared) {
  std::string buffer;
  error_code ec;
  auto first = co_await read_line(socket, buffer, ec);
  if (!first || !same_token(zarnet_platform::utf8::trim(*first), token)) {
    socket.shutdown(tcp::socket::shutdown_both, ec);
    co_return;
  }
  for (;;) {
    auto line = co_await read_line(socket, buffer, ec);
    if (!line) break;
    const auto text = zarnet_platform::utf8::trim(*line);
    if (text.empty()) continue;
    Json message = Json::parse(text, nullptr, false);
    std::optional<Json> reply;
    if (message.is_discarded()) {
      reply = error_answer(Json(), -32700, "parse error");
    } else {
      auto op = answer(std::move(message), shared);
      reply = co_await std::move(op);
    }
    if (!reply) continue;
    ec = co_await write_message(socket, *reply);
    if (ec) break;
  }
  if (ec && ec != asio::error::eof) log::debug(log_target, "an MCP connection ended", {{"error", ec.message()}});
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

namespace {

std::optional<std::string> variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !zarnet_platform::utf8::valid(value)) return std::nullopt;
  return std::string(value);
}

// Standard input to the server, line by line; at its end the sending half goes and
// the server's answers still on their way keep coming.
asio::awaitable<std::expected<void, Error>> from_stdin(tcp::socket& socket, zarnet_platform::async::Blocking& blocking) {
  auto reader = std::make_shared<LineReader>(STDIN_FILENO);
  for (;;) {
    auto job = [reader] { return reader->next(); };
    auto line = co_await blocking.run(std::move(job));
    if (!line) co_return std::unexpected(Error::io(std::move(line.error())));
    if (!*line) break;
    std::string out = std::move(**line);
    out += '\n';
    error_code ec;
    co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(Error::io(ec.message()));
  }
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  // Only the server's end of the connection ends the mode now.
  zarnet_platform::async::Queue<int> never;
  co_await never.pop();
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> to_stdout(tcp::socket& socket) {
  asio::posix::stream_descriptor out(socket.get_executor(), ::dup(STDOUT_FILENO));
  std::string buffer;
  for (;;) {
    error_code ec;
    auto line = co_await read_line(socket, buffer, ec);
    if (!line) {
      if (ec && ec != asio::error::eof) co_return std::unexpected(Error::io(ec.message()));
      co_return std::expected<void, Error>{};
    }
    if (!zarnet_platform::utf8::valid(*line)) co_return std::unexpected(Error::io("a line from the MCP server is not UTF-8"));
    *line += '\n';
    co_await asio::async_write(out, asio::buffer(*line), asio::redirect_error(asio::use_awaitable, ec));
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
  std::string hello = *token + "\n";
  co_await asio::async_write(socket, asio::buffer(hello), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(Error::io(ec.message()));

  using namespace asio::experimental::awaitable_operators;
  auto up = from_stdin(socket, blocking);
  auto down = to_stdout(socket);
  auto ended = co_await (std::move(up) || std::move(down));
  co_return std::visit([](auto& r) { return std::move(r); }, ended);
}

}  // namespace zarnet_agent_host::mcp
