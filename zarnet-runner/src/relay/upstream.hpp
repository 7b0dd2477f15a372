#pragma once
// The relay's own HTTP/1.1 client for the model APIs it reaches directly. Each event
// loop keeps a pool of keep-alive connections, plain or TLS, and uses it from its own
// thread only, so a forwarded call never leaves the loop that took it and never waits
// on a lock. A call writes its head and body in one go and reads a body of announced
// length straight into the answer's string, with room past its end for the usage
// reader. When the environment names a proxy, the relay forwards through the
// platform's HTTP client instead, which speaks every kind of proxy.
//
//   auto tls = upstream::tls_settings();           // once: the trust store
//   auto pool = std::make_shared<Shared::Upstream>(loop, *tls);   // per loop
//   if (auto* target = pool->target(url)) auto answer = co_await pool->post(*target, headers, body, deadline);

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "zarnet_platform/http.hpp"
#include "zarnet_runner/relay/relay.hpp"

namespace zarnet_runner::relay::upstream {

// What an http:// or https:// URL names.
struct Target {
  bool tls = false;
  std::string host;       // for resolution, SNI and the certificate check; IPv6 without brackets
  std::string port;
  std::string authority;  // the Host header: host and port as the URL writes them
  std::string path;       // origin form: path and query
  std::string key;        // the pool's name for the server: scheme, host and port
};

// http:// and https:// URLs with a host and without credentials; nothing for the rest,
// which the platform's client forwards.
std::optional<Target> target_of(std::string_view url);

struct Reply {
  unsigned status = 0;
  std::optional<std::string> content_type;
  std::optional<std::string> content_encoding;
  std::string body;
};

struct Failure {
  bool answered = false;  // false: no answer came (the model is out of reach); true: it broke off
  std::string detail;     // for the log: never the request's path, headers or body
};

// The trust every pool shares: the system's roots, or CURL_CA_BUNDLE / SSL_CERT_FILE
// and SSL_CERT_DIR as for the platform's client; the peer's chain and name are always
// verified. Read once, when the relay starts.
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> tls_settings();

// Whether the environment names a proxy that curl would use for a model call.
bool proxy_in_environment();

// Idle connections kept per server, and how long one may idle before it is dropped
// (servers commonly close keep-alive connections after a minute or two).
inline constexpr std::size_t idle_per_server = 256;
inline constexpr std::chrono::seconds idle_time_limit{50};

}  // namespace zarnet_runner::relay::upstream

namespace zarnet_runner::relay {

// One loop's connections to the model APIs. Used from the loop's thread only.
struct Shared::Upstream {
  Upstream(boost::asio::any_io_executor loop, std::shared_ptr<boost::asio::ssl::context> tls);
  ~Upstream();
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  // POSTs the body with the headers (the relay's own names; each value checked) and
  // reads the whole answer, all before the deadline. A connection taken from the pool that turns out closed
  // before any byte of the answer is retried once on a fresh one.
  boost::asio::awaitable<std::expected<upstream::Reply, upstream::Failure>> post(
      const upstream::Target& target, const zarnet_platform::http::Headers& headers, std::string_view body,
      std::chrono::steady_clock::time_point deadline);

  // Whether the caller runs on this pool's loop.
  bool here(const boost::asio::any_io_executor& caller) const;

  // What the URL names, read once per URL; nothing when this pool cannot reach it.
  const upstream::Target* target(std::string_view url);

  // Connections idle in the pool now.
  std::size_t idle() const;

  struct Connection;

private:
  boost::asio::any_io_executor loop_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Connection>>> idle_;
  // Found by the URL of each call without making a string of it.
  struct UrlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view url) const { return std::hash<std::string_view>{}(url); }
  };
  std::unordered_map<std::string, std::optional<upstream::Target>, UrlHash, std::equal_to<>> targets_;
};

}  // namespace zarnet_runner::relay
