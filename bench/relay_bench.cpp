// The processes of the relay benchmark (bench/relay.sh):
//   zarnet-relay-bench model THREADS       a model API answering every POST at once, with a
//                                         1 KiB answer under /1k/ and a 1 MiB one under /1m/
//   zarnet-relay-bench relay THREADS BASE  the relay, with a route to BASE/1k and one to BASE/1m
//   zarnet-relay-bench free-port           a port on 127.0.0.1 that is free right now
// Each prints what the script needs on its first lines and runs until its standard
// input ends.

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zarnet_runner/relay/relay.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// An answer of the Messages API whose text makes it `size` bytes long.
std::string answer_of(std::size_t size) {
  nlohmann::json answer = {
      {"id", "msg_bench"},
      {"type", "message"},
      {"role", "assistant"},
      {"model", "model-large"},
      {"content", {{{"type", "text"}, {"text", ""}}}},
      {"stop_reason", "end_turn"},
      {"usage", {{"input_tokens", 120}, {"cache_read_input_tokens", 1000}, {"output_tokens", 250}}},
  };
  const auto empty = answer.dump().size();
  std::string text;
  for (std::size_t i = 0; text.size() + empty < size; ++i) text.push_back(i % 8 == 7 ? ' ' : 'a' + i % 26);
  answer["content"][0]["text"] = text;
  return answer.dump();
}

asio::awaitable<void> serve_model(tcp::socket socket, const std::string& small, const std::string& large) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    auto [read_error, n] = co_await http::async_read(stream, buffer, request, use_tuple);
    if (read_error) break;
    http::response<http::string_body> response(http::status::ok, request.version());
    response.set(http::field::content_type, "application/json");
    response.set("request-id", "req_bench");
    response.body() = request.target().starts_with("/1m/") ? large : small;
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    auto [write_error, m] = co_await http::async_write(stream, response, use_tuple);
    if (write_error || !request.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> accept_models(tcp::acceptor& acceptor, const std::string& small, const std::string& large) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), use_tuple);
    if (error) co_return;
    socket.set_option(tcp::no_delay(true));
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_model(std::move(socket), small, large), asio::detached);
  }
}

// The io_context's threads, from construction until standard input ends.
class Threads {
public:
  Threads(asio::io_context& io, int count) : io_(io), work_(io.get_executor()) {
    for (int i = 0; i < count; ++i) pool_.emplace_back([this] { io_.run(); });
  }
  ~Threads() { stop(); }
  void until_stdin_ends() {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    stop();
  }

private:
  void stop() {
    work_.reset();
    io_.stop();
    for (auto& t : pool_) t.join();
    pool_.clear();
  }

  asio::io_context& io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> pool_;
};

int model(int threads) {
  asio::io_context io(threads);
  const std::string small = answer_of(1024);
  const std::string large = answer_of(1024 * 1024);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  fmt::print("{}\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(io, accept_models(acceptor, small, large), asio::detached);
  Threads(io, threads).until_stdin_ends();
  return 0;
}

int relay(int threads, const std::string& base) {
  using namespace zarnet_runner::relay;
  // The relay serves on `threads` event loops of its own; this one only holds the
  // mirrors.
  asio::io_context io(1);
  Threads running(io, 1);
  // No git route is opened here: the mirrors stay empty, in a folder never made.
  auto mirrors = zarnet_runner::git::Mirrors::create(io.get_executor(), "relay-bench-data", {});
  if (!mirrors) {
    fmt::print(stderr, "{}\n", mirrors.error().text());
    return 1;
  }
  auto started = *asio::co_spawn(
                      io,
                      [mirrors = *mirrors, threads]() -> asio::awaitable<std::optional<std::expected<Relay, Error>>> {
                        const asio::ip::tcp::endpoint any_port{asio::ip::make_address("127.0.0.1"), 0};
                        co_return co_await Relay::start(any_port, mirrors, static_cast<unsigned>(threads));
                      },
                      asio::use_future)
                      .get();
  if (!started) {
    fmt::print(stderr, "{}\n", started.error().text());
    return 1;
  }
  // Every answer is metered as in a runner: read, then reported to a server that
  // always says the session is within budget.
  started->meter_with([](Usage) -> asio::awaitable<Verdict> { co_return std::nullopt; });
  std::vector<Opened> routes;
  const auto relay_base = fmt::format("http://127.0.0.1:{}", started->address().port());
  for (const char* size : {"1k", "1m"}) {
    zarnet::api::v1::ModelEndpoint endpoint;
    endpoint.set_api(zarnet::api::v1::ModelApi(1));
    endpoint.set_base_url(fmt::format("{}/{}", base, size));
    auto opened = started->open(endpoint, "bench-model-key", relay_base, fmt::format("bench-{}", size));
    if (!opened) return 1;
    routes.push_back(std::move(*opened));
  }
  fmt::print("{} {} {}\n", started->address().port(), routes[0].token(), routes[1].token());
  std::fflush(stdout);
  running.until_stdin_ends();
  return 0;
}

int free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  fmt::print("{}\n", acceptor.local_endpoint().port());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "model") return model(std::stoi(args[1]));
  if (args.size() == 3 && args[0] == "relay") return relay(std::stoi(args[1]), args[2]);
  if (args.size() == 1 && args[0] == "free-port") return free_port();
  fmt::print(stderr, "usage: zarnet-relay-bench model THREADS | relay THREADS BASE | free-port\n");
  return 2;
}
