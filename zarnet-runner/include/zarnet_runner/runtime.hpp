#pragma once
// The runner's shared state, made once at start by `prepare` and then read by every
// task: the configuration, the workspace index, how sandboxes reach the runner's host
// and the server, the egress proxy and the model relay with their callbacks to the
// server, the git mirror store, and the gateway container of the container engines.
//
//   auto runtime = co_await prepare(std::move(config), io.get_executor());
//   if (!runtime) log::error("zarnet_runner", "the runner cannot start", {{"error", runtime.error().text()}});

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zarnet_runner/config.hpp"
#include "zarnet_runner/error.hpp"
#include "zarnet_runner/git/git.hpp"
#include "zarnet_runner/egress/proxy.hpp"
#include "zarnet_runner/relay/relay.hpp"
#include "zarnet_runner/relay/usage_report.hpp"
#include "zarnet_runner/sessions/workspaces.hpp"

namespace zarnet_runner {

// How a sandbox reaches the runner's host and the server.
struct Inside {
  std::string host;    // where the relay and the proxy are, for a sandbox
  std::string server;  // the server's base address for a sandbox: every launch's `server`
  // An https server's host name, kept in `server`, under which the gateway must also be
  // known on session networks so that the server's certificate still verifies.
  std::optional<std::string> server_alias;
  friend bool operator==(const Inside&, const Inside&) = default;
};

struct Gateway {
  sandbox::Engine engine = sandbox::Engine::Podman;
  std::string name;
};

struct Runtime {
  Config config;
  sandbox::Workspaces workspaces;
  Inside inside;
  std::optional<Gateway> gateway;
  relay::Relay relay;
  // Opening a session's pass changes only the proxy's own shared state, which guards
  // itself: it may happen on a state that is otherwise read-only.
  mutable proxy::Proxy proxy;
  std::shared_ptr<git::Mirrors> mirrors;
  // The relay's usage callback, which keeps the counts of failed reports.
  std::shared_ptr<UsageReporter> usage;
};

// The inside addresses before any gateway: the sandbox host, and the configured
// sandbox server or the server with a loopback host replaced by the sandbox host.
Inside first_inside(const Config& config);

// Starts the git mirror store, the egress proxy (on the relay's IP, a port the system
// picks), the model relay, their server callbacks and, for container engines, the
// gateway. The proxy and the relay serve on `services` until the program ends.
boost::asio::awaitable<std::expected<std::shared_ptr<Runtime>, Error>> prepare(Config config,
                                                                               boost::asio::any_io_executor services);

// The gateway container: an old one of its name removed, then started with the
// forwards to the relay, the proxy and the server. Gives the final inside addresses.
boost::asio::awaitable<std::expected<Inside, Error>> start_gateway(const Config& config, const Inside& first,
                                                                   std::uint16_t relay_port, std::uint16_t proxy_port,
                                                                   const Gateway& gateway);

}  // namespace zarnet_runner
