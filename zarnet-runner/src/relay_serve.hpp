#pragma once
// Between the relay's two transports (HTTP/1.1 on Beast, HTTP/2 on nghttp2) and its
// handlers: one request as either reads it, the router, and the server's own refusals.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "zarnet_runner/relay.hpp"

namespace zarnet_runner::relay {

struct Shared::Gits {
  mutable std::mutex mutex;
  std::unordered_map<std::string, Remotes> map;
};

}  // namespace zarnet_runner::relay

namespace zarnet_runner::relay::serve {

inline constexpr std::string_view log_target = "zarnet_runner::relay";

// The first bytes of every HTTP/2 connection with prior knowledge.
inline constexpr std::string_view h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct Incoming {
  std::string method;
  std::string target;  // origin form: path and query
  CallHeaders headers;
  std::string body;
};

// "/{token}/{*path}", both parts percent-decoded; the query is no part of them.
struct ModelCall {
  std::string token;
  std::string path;
};
std::optional<ModelCall> match(std::string_view target);

// "/git/{token}/{remote}/bundle", both segments percent-decoded.
struct BundleCall {
  std::string token;
  std::string remote;
};
std::optional<BundleCall> match_git(std::string_view target);

std::optional<std::string> percent_decode(std::string_view text);

// Routes the request: the git route for GET and HEAD, the model-call route for POST,
// 405 for other methods on either, 404 for every other path.
// `shared` must outlive the call, which is awaited at once.
boost::asio::awaitable<Answer> route(const Shared& shared, Incoming request);

// The server's own refusals.
Answer body_too_large();
Answer bad_request();

// Serves one HTTP/2 connection whose first `received` bytes were already read.
boost::asio::awaitable<void> serve_h2(Shared shared, boost::asio::ip::tcp::socket socket, std::string received);

// Accepts connections until the listener fails for good.
boost::asio::awaitable<void> accept_loop(Shared shared, boost::asio::ip::tcp::acceptor acceptor);

// The client through which every model call is forwarded, a lane on each loop.
std::expected<std::shared_ptr<const zarnet_platform::http::Client>, Error> make_client(
    const zarnet_platform::async::Loops& loops);

// An answer's HTTP/1.x head with a body of `length` bytes: the status line with the
// standard reason ("Status" for a status without one), Content-Type, Allow when set,
// Connection when it differs from the version's default, Content-Length.
std::string response_head(const Answer& answer, unsigned version, bool keep_alive, std::size_t length);

// "127.0.0.1:8080", "[::1]:8080".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// Text bytes 32 to 126 and horizontal tab only: what a credential or a passed-on
// header value may hold.
bool usable_value(std::string_view value);

}  // namespace zarnet_runner::relay::serve
