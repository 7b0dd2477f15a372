#pragma once
// The port forwarder of the runner's gateway container: for each "port=host:port" it
// listens on that port of every IPv4 address and copies each connection, both ways,
// to the target, whose name is resolved anew for every connection.
//
//   auto forwards = forward::parse("8080=host.containers.internal:8080");  // or the error text
//   auto failed = co_await forward::run({*forwards});  // runs until the process ends
//
// Connections share nothing and are not limited in number; a target that cannot be
// reached closes that one connection (WARN "cannot reach"); an error while copying
// closes that pair without a log line.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace zarnet_agent::forward {

struct Forward {
  std::uint16_t port = 0;
  // Everything after the first "=", as written: "host:port", the host possibly an
  // IPv6 address in brackets.
  std::string target;
  friend bool operator==(const Forward&, const Forward&) = default;
};

// One specification, nothing trimmed: "{} is not port=host:port" (no "="), "{} is not a
// port" (the local port's text), "{} is not host:port" (the target's text).
std::expected<Forward, std::string> parse(std::string_view spec);

// After an accept fails (no free descriptor, say), the next try comes this much later.
inline constexpr std::chrono::milliseconds accept_pause{100};

// Opens one listener per forward on 0.0.0.0, in order, logging "forwarding" for each,
// then serves them all. Ends at once with success for no forwards, and with the
// system's text when a port cannot be opened; otherwise never.
boost::asio::awaitable<std::expected<void, std::string>> run(std::vector<Forward> forwards);

// The accept loop of one listener.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor listener, std::string target);

}  // namespace zarnet_agent::forward
