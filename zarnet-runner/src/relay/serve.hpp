#pragma once
// Between the relay's two transports (HTTP/1.1 on Beast, HTTP/2 on nghttp2) and its
// handlers: one request as either reads it, the router, and the server's own refusals.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "zarnet_runner/relay/relay.hpp"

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

// "/{token}/{*path}", both parts percent-decoded; the query is no part of them.
struct ModelCall {
  std::string token;
  std::string path;
};
std::optional<ModelCall> match(std::string_view target);

// The bound that a body would pass.
enum class Over { none, connection, route, relay };

// What one request body holds of the bounds, given back when it goes. A body is held
// only by a POST on an open model route, paid for by that route; any other request's
// body is counted for its size and dropped, since no answer to it reads it.
//
//   Hold hold = Hold::of(shared, "POST", target, connection);  // when the head is read
//   if (hold.reserve(text, announced) != Over::none) ... 503 ...
//   if (hold.append(text, bytes) != Over::none) ... 503 ...
class Hold {
public:
  Hold() = default;
  Hold(std::shared_ptr<Held> relay, std::shared_ptr<Held> route, std::shared_ptr<Held> connection = nullptr)
      : relay_(std::move(relay)), route_(std::move(route)), connection_(std::move(connection)) {}
  Hold(Hold&& other) noexcept;
  Hold& operator=(Hold&& other) noexcept;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { release(); }

  // The hold of a request's body, found by its head; `call` is the model call that the
  // target names, when it names one. An HTTP/2 connection passes its own bound.
  static Hold of(const Shared& shared, std::string_view method, const std::optional<ModelCall>& call,
                 std::shared_ptr<Held> connection = nullptr);

  // Whether the body is kept (and paid for), or only counted.
  bool keeps() const { return relay_ != nullptr; }
  std::size_t bytes() const { return bytes_; }

  // Makes room in `text` for `length` bytes in all, paid for first. Nothing changes
  // when a bound refuses.
  Over reserve(std::string& text, std::size_t length);
  // Appends the bytes, paying for what the string grows by.
  Over append(std::string& text, std::string_view bytes);

  // Gives back all that is held; the body goes with it.
  void release();

private:
  Over raise(std::size_t total);

  std::shared_ptr<Held> relay_;
  std::shared_ptr<Held> route_;
  std::shared_ptr<Held> connection_;
  std::size_t bytes_ = 0;
};

// The 503 of a body over a bound.
Answer held_too_much(Over over);

struct Incoming {
  std::string method;
  std::string target;  // origin form: path and query
  CallHeaders headers;
  std::string body;
  // What the target names, when it was matched already as the head arrived.
  std::optional<ModelCall> call;
  Hold hold;  // the body's, held until the call is answered
};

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

// Accepts connections until the listener fails for good, each served on the loop of
// `loops` (one `Shared` for each) that serves the fewest connections then.
boost::asio::awaitable<void> accept_loop(std::vector<Shared> loops, boost::asio::ip::tcp::acceptor acceptor);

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
