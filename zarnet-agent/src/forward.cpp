#include "zarnet_agent/forward.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "zarnet_platform/log.hpp"
#include "zarnet_platform/port.hpp"

namespace zarnet_agent::forward {

namespace asio = boost::asio;
namespace log = zarnet_platform::log;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view log_target = "zarnet_agent::forward";

// The target's host to resolve (an IPv6 address without its brackets) and its port.
std::pair<std::string, std::string> host_and_port(std::string_view target) {
  const auto colon = target.rfind(':');
  auto host = target.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(target.substr(colon + 1))};
}

// Copies one direction until its end, then ends the sending half of the other side.
asio::awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
  std::array<char, 8192> buffer;
  for (;;) {
    error_code ec;
    const auto n = co_await from.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      to.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    if (ec) throw boost::system::system_error(ec);
    co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::use_awaitable);
  }
}

asio::awaitable<void> connection(tcp::socket client, std::string target) {
  auto executor = co_await asio::this_coro::executor;
  const auto [host, port] = host_and_port(target);
  tcp::resolver resolver(executor);
  error_code ec;
  auto addresses = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  tcp::socket upstream(executor);
  if (!ec) co_await asio::async_connect(upstream, addresses, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    log::warn(log_target, "cannot reach", {{"error", ec.message()}, {"to", target}});
    co_return;
  }
  try {
    using namespace asio::experimental::awaitable_operators;
    co_await (pipe(client, upstream) && pipe(upstream, client));
  } catch (const boost::system::system_error&) {
    // One side failed: both connections close.
  }
}

}  // namespace

std::expected<Forward, std::string> parse(std::string_view spec) {
  const auto eq = spec.find('=');
  if (eq == std::string_view::npos) return std::unexpected(fmt::format("{} is not port=host:port", spec));
  const auto local = spec.substr(0, eq);
  const auto port = zarnet_platform::port::parse(local);
  if (!port) return std::unexpected(fmt::format("{} is not a port", local));
  const auto target = spec.substr(eq + 1);
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos || !zarnet_platform::port::parse(target.substr(colon + 1))) {
    return std::unexpected(fmt::format("{} is not host:port", target));
  }
  return Forward{*port, std::string(target)};
}

asio::awaitable<void> serve(tcp::acceptor listener, std::string target) {
  auto executor = co_await asio::this_coro::executor;
  const auto port = listener.local_endpoint().port();
  for (;;) {
    error_code ec;
    tcp::socket client = co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors, say: trying again at once would only spin.
      log::warn(log_target, "cannot accept", {{"error", ec.message()}, {"port", port}});
      asio::steady_timer pause(executor, accept_pause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    asio::co_spawn(executor, connection(std::move(client), target), asio::detached);
  }
}

asio::awaitable<std::expected<void, std::string>> run(std::vector<Forward> forwards) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<tcp::acceptor> listeners;
  for (const auto& f : forwards) {
    tcp::acceptor listener(executor);
    error_code ec;
    const tcp::endpoint where(asio::ip::address_v4::any(), f.port);
    listener.open(where.protocol(), ec);
    if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener.bind(where, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return std::unexpected(ec.message());
    log::info(log_target, "forwarding", {{"port", f.port}, {"to", f.target}});
    listeners.push_back(std::move(listener));
  }
  if (listeners.empty()) co_return std::expected<void, std::string>();
  for (std::size_t i = 0; i + 1 < listeners.size(); ++i) {
    asio::co_spawn(executor, serve(std::move(listeners[i]), forwards[i].target), asio::detached);
  }
  // The last loop runs here; none of them ends by itself.
  co_await serve(std::move(listeners.back()), forwards.back().target);
  co_return std::expected<void, std::string>();
}

}  // namespace zarnet_agent::forward
