#pragma once
// A loopback HTTP/1.1 server for tests: binds 127.0.0.1 port 0, runs on its own
// thread, answers by route, and records every request exactly as it arrived.
//
//   zarnet_testing::HttpServer server;                     // plain HTTP
//   server.route("POST", "/v1/x", [](const zarnet_testing::Request& r) {
//     return zarnet_testing::Response{.status = 200, .body = r.body};
//   });
//   server.once("/v1/y", zarnet_testing::Response{.status = 502, .reason = "Bad Gateway"});
//   server.answer("/v1/poll", zarnet_testing::Hold{});     // long poll, never answered
//   ... client calls server.url("/v1/x") ...
//   server.requests()[0].header("Content-Type");           // what the client sent
//   server.wait_holds_closed(1, 2s);                       // the client gave up
//
// TLS: HttpServer server{{.tls = ca.leaf()}}; then url() is https://127.0.0.1:PORT.
// Handlers run on the server's thread and must not block; the server's methods may
// be called from any thread.

#include "zarnet_testing/test_ca.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarnet_testing {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// "Name: value" in a test's failure message.
inline void PrintTo(const Header& header, std::ostream* out) { *out << header.name << ": " << header.value; }

// One request as received: header names keep their case, order and repetitions.
struct Request {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
  std::size_t connection = 0;  // which accepted connection carried it, counting from 1

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // The target without its query.
  std::string path() const;
};

struct Response {
  unsigned status = 200;
  std::string reason;  // empty: the standard phrase of the status
  Headers headers;     // sent as given; Content-Length is added unless present
  std::string body;
  bool close = false;  // close the connection after this answer
  bool chunked = false;  // the body chunk-encoded, without a Content-Length
  // Above 0: the body goes out in writes of this many bytes, 2 ms apart, as a
  // slow link brings it.
  std::size_t trickle = 0;
};

// Keep the request open without answering until the client goes away; the server
// counts when that happens (holds_closed).
struct Hold {};

using Answer = std::variant<Response, Hold>;
using Handler = std::function<Answer(const Request&)>;

class HttpServer {
public:
  struct Options {
    std::optional<Leaf> tls;  // serve HTTPS with this certificate
    // 0: one the system picks. A fixed port (443, say) only inside a network
    // namespace of the test's own, where nothing else can hold it.
    unsigned short port = 0;
  };

  HttpServer();
  explicit HttpServer(Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  unsigned short port() const;
  // "http://127.0.0.1:PORT" (or https), without a final "/".
  std::string base_url() const;
  // base_url() followed by the path.
  std::string url(std::string_view path) const;

  // Routes, looked up in this order: queued one-shot answers for the path, then the
  // routes (the latest added first), then the fallback (404 "no route" unless set).
  // A method of "" matches any method; a path ending in "*" matches by prefix;
  // paths are matched against the target without its query.
  void route(std::string method, std::string path, Handler handler);
  void route(std::string path, Handler handler);
  // Always answer the path with this.
  void answer(std::string path, Answer answer);
  // Answer the next request for the path with this, once; several queue up in order.
  void once(std::string path, Answer answer);
  void fallback(Handler handler);

  std::vector<Request> requests() const;
  std::size_t request_count() const;
  // The last request received; aborts if there is none.
  Request last() const;
  // Waits until at least n requests have been received.
  bool wait_requests(std::size_t n, std::chrono::milliseconds within) const;
  // The same for the requests of one path (the target without its query).
  std::vector<Request> requests(std::string_view path) const;
  bool wait_requests(std::string_view path, std::size_t n, std::chrono::milliseconds within) const;

  std::size_t connections_accepted() const;
  std::size_t holds_open() const;
  std::size_t holds_closed() const;
  // Waits until at least n held requests have seen their client go away.
  bool wait_holds_closed(std::size_t n, std::chrono::milliseconds within) const;

  struct State;

private:
  std::unique_ptr<State> state_;
};

// A loopback port that refuses every connection while the value lives: bound and
// never listened on, so no server of another test can take it meanwhile, as it can
// take a port that a server just let go.
//
//   zarnet_testing::RefusingPort closed;
//   ... client calls closed.url("/v1") and gets "connection refused" ...
class RefusingPort {
public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  unsigned short port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by the path.
  std::string url(std::string_view path = "") const;

private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

}  // namespace zarnet_testing
