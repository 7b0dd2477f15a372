/*
 * Brings up what the runner's sessions share: the git mirrors, the egress proxy, the relay with
 * its usage meter and, for a container backend, a gateway container. prepare drives it and returns
 * the lot as one Runtime. Ports fix the order: relay and proxy must be listening before
 * start_gateway can write its forwards, and the gateway's addresses then replace the first ones. A
 * step that fails returns its error, and what was started before it goes with the coroutine's
 * locals.
 */
#include "zarnet_runner/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "zarnet_client/http.hpp"
#include "zarnet_platform/log.hpp"
#include "zarnet_runner/egress/check.hpp"
#include "zarnet_runner/relay/usage_report.hpp"

namespace zarnet_runner {

namespace asio = boost::asio;
namespace log = zarnet_platform::log;

namespace {

// The runner's own client of the server, as each callback holds one.
zarnet_client::http::Http runner_client(const Config& config, const asio::any_io_executor& executor) {
  return zarnet_client::http::Http(executor, config.server).with_session(config.runner_token.expose());
}

bool is_ip(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return true;
  boost::system::error_code ec;
  asio::ip::make_address(std::string(host), ec);
  return !ec;
}

// "host:port", the host as host_port gives it (an IPv6 address in brackets).
std::string target(std::string_view host, std::uint16_t port) { return fmt::format("{}:{}", host, port); }

// fd00::1 becomes [fd00::1], since target would otherwise run address and port together; names,
// IPv4 and text already in brackets come back unchanged.
std::string bracketed(const std::string& host) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec && address.is_v6()) return "[" + host + "]";
  return host;
}

// Relay::start serves on event loops of its own. Wrapped in an optional, which
// co_spawn can make empty.
asio::awaitable<std::optional<std::expected<relay::Relay, relay::Error>>> start_relay(
    asio::ip::tcp::endpoint listen, std::shared_ptr<git::Mirrors> mirrors) {
  co_return co_await relay::Relay::start(listen, std::move(mirrors));
}

}  // namespace

// A configured sandbox_server wins; otherwise reach swaps a loopback host for sandbox_host,
// because inside a container localhost is the container itself.
Inside first_inside(const Config& config) {
  const auto& s = config.sandbox;
  Inside inside{s.sandbox_host, s.sandbox_server.value_or(sandbox::reach(config.server, s.sandbox_host)),
                std::nullopt};
  return inside;
}

asio::awaitable<std::expected<Inside, Error>> start_gateway(const Config& config, const Inside& first,
                                                            std::uint16_t relay_port, std::uint16_t proxy_port,
                                                            const Gateway& gateway) {
  // The name is the same on each start with this data folder, so a container left behind would
  // make the run below fail; the result is ignored because there may be none to remove.
  auto rm = sandbox::remove_args(gateway.engine, gateway.name);
  co_await sandbox::output(gateway.engine, std::move(rm));

  const auto server = sandbox::host_port(first.server);
  if (!server || server->first.empty()) co_return std::unexpected(Error::sandbox("the server's URL has no host"));
  const auto host = bracketed(config.sandbox.sandbox_host);
  // Each forward listens on the port number it leads to, so the relay's and the proxy's ports are
  // the same on both sides of the gateway.
  const std::vector<sandbox::Forward> forwards{
      {relay_port, target(host, relay_port)},
      {proxy_port, target(host, proxy_port)},
      {server->second, target(server->first, server->second)},
  };
  // std::get throws for a Process backend; prepare calls this after finding a Container.
  const auto& container = std::get<sandbox::Container>(config.sandbox.backend);
  auto args = sandbox::gateway_args(gateway.name, gateway.engine, container.image, forwards);
  auto started = co_await sandbox::run(gateway.engine, std::move(args));
  if (!started) co_return std::unexpected(started.error());
  log::info("zarnet_runner", "the containers' gateway started", {{"gateway", gateway.name}});

  Inside inside{std::string(sandbox::gateway_alias), {}, std::nullopt};
  const auto split = first.server.find("://");
  const auto scheme = first.server.substr(0, split);
  // Through the gateway under the server's own name, so that its certificate verifies.
  if (scheme == "https" && !is_ip(server->first)) {
    inside.server = first.server;
    inside.server_alias = server->first;
  } else {
    inside.server = sandbox::through(first.server, sandbox::gateway_alias, server->second);
  }
  co_return inside;
}

asio::awaitable<std::expected<std::shared_ptr<Runtime>, Error>> prepare(Config config,
                                                                        asio::any_io_executor services) {
  // s refers into config, so config may be moved from only once nothing reads s any more, at the
  // very end.
  const auto& s = config.sandbox;
  auto mirrors = git::Mirrors::create(services, s.data_folder, git::Reach{s.trusted_hosts, s.local_remotes});
  if (!mirrors) co_return std::unexpected(Error::http_client(mirrors.error()));

  auto inside = first_inside(config);

  auto proxy_ip = s.relay_listen.address();
  if (proxy_ip.is_v6()) {
    auto v6 = proxy_ip.to_v6();
    v6.scope_id(0);
    proxy_ip = v6;
  }
  auto proxy = proxy::Proxy::start(asio::ip::tcp::endpoint(proxy_ip, 0), s.trusted_hosts);
  if (!proxy) co_return std::unexpected(Error::sandbox(proxy.error().message()));
  proxy->check_with(proxy::egress_check(proxy::server_watch(runner_client(config, services))));

  // Runs on services while this coroutine waits on its own executor. An exception is rethrown
  // here, so past this line the optional is filled.
  auto started = co_await asio::co_spawn(services, start_relay(s.relay_listen, *mirrors), asio::use_awaitable);
  auto relay = std::move(*started);
  if (!relay) co_return std::unexpected(Error(relay.error()));
  auto usage = std::make_shared<UsageReporter>(runner_client(config, services));
  relay->meter_with(usage->meter());

  std::optional<Gateway> gateway;
  if (const auto* container = std::get_if<sandbox::Container>(&s.backend)) {
    gateway = Gateway{container->engine, sandbox::gateway_name(s.data_folder)};
    auto final_inside =
        co_await start_gateway(config, inside, relay->address().port(), proxy->address().port(), *gateway);
    if (!final_inside) co_return std::unexpected(final_inside.error());
    inside = std::move(*final_inside);
  }

  sandbox::Workspaces workspaces(s.data_folder);
  auto runtime = std::make_shared<Runtime>(Runtime{std::move(config), std::move(workspaces), std::move(inside),
                                                   std::move(gateway), std::move(*relay), std::move(*proxy),
                                                   std::move(*mirrors), std::move(usage)});
  co_return runtime;
}

}  // namespace zarnet_runner
