#pragma once

// The outbound HTTP client: libcurl's multi interface driven by an Asio executor,
// and for plain keep-alive calls (http:// with no proxy in effect and no redirect to
// follow) HTTP/1.1 connections of its own, which send the same bytes and read the
// same answers without curl's liveness poll on every reused connection.
//
//   auto client = http::Client::create(io.get_executor(), {.user_agent = "zarnet-runner/0.0.0"});
//   auto answer = co_await client->request(http::Request("POST", url, std::move(headers), std::move(bytes)));
//
// One Client value (and its copies) is one set of settings with one curl multi
// handle per event loop it was made for, each with its own pool of connections and
// driven on its loop: on the loop's own thread when the loop is one thread (made on
// async::Loops), else on a strand of the executor. A request asked on one of those
// loops (or a strand of one) runs there from start to end and never changes threads,
// and on a loop of one thread it starts without a hop through the queue; one asked from
// anywhere else runs on the first loop, and the answer resumes the caller on its own
// executor. The client can be used from any thread and any executor, the agent
// host's one thread and the runner's many alike. It must not outlive its loops'
// io_contexts. Abandoning the awaited request (a lost race) removes the transfer at
// once and closes its connection.
//
// The client sends exactly the headers of the request, plus Host, Content-Length
// and the user agent of the settings: none of curl's defaults (Accept, Expect,
// a form Content-Type). TLS always verifies the server's chain against the system
// trust store and its host name; CURL_CA_BUNDLE or SSL_CERT_FILE name another CA
// file and SSL_CERT_DIR a folder, as for the standard tools.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarnet_platform/error.hpp"

namespace zarnet_platform::async {
class Loops;
}

namespace zarnet_platform::http {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// The first header of that name, compared without regard to case.
std::optional<std::string_view> find(const Headers& headers, std::string_view name);

// Built with its constructor, not with designated initializers: g++ 12 destroys
// an aggregate temporary twice when its full-expression holds a co_await, and
// `co_await client.request({...})` is exactly that expression.
struct Request {
  Request() = default;
  Request(std::string method, std::string url, Headers headers = {}, std::string body = {})
      : method(std::move(method)), url(std::move(url)), headers(std::move(headers)), body(std::move(body)) {}

  std::string method = "GET";
  std::string url;
  // Sent as given, in order. Values must hold only tab and bytes 32 to 126.
  Headers headers;
  // Sent with a Content-Length when not empty, or when the method is POST, PUT or PATCH.
  std::string body;
  // Read at most this many bytes of the body: the answer then holds exactly the
  // first `body_limit` bytes, `truncated` is set and the rest is never downloaded.
  std::optional<std::size_t> body_limit;
  // Addresses to dial instead of looking the host up, as curl's resolve entries
  // "HOST:PORT:ADDR[,ADDR...]" (IPv6 addresses in brackets). curl keeps them in the
  // client's name cache, so later requests of the same client to that host and port
  // dial them too.
  std::vector<std::string> resolve;
};

struct Response {
  unsigned status = 0;
  // The standard reason phrase of the status ("Bad Gateway"), whatever the server
  // wrote (HTTP/2 has none on the wire); empty for a status without one.
  std::string reason;
  // Of the final answer, as received (HTTP/2 names are lower case).
  Headers headers;
  std::string body;
  // The address that answered: the request's, or the last one redirected to.
  std::string url;
  bool truncated = false;

  std::optional<std::string_view> header(std::string_view name) const { return find(headers, name); }
};

// The standard reason phrase of an HTTP status, empty when it has none.
std::string_view reason_phrase(unsigned status);
// The status, a blank and its reason phrase: "502 Bad Gateway", or
// "599 <unknown status code>" for a status without a standard phrase.
std::string status_text(unsigned status);

// The CA file and folder that the environment names in place of the system's trust
// store, as for the standard tools: CURL_CA_BUNDLE, else SSL_CERT_FILE, and
// SSL_CERT_DIR. Each is empty when not named.
struct Trust {
  std::string ca_file;
  std::string ca_dir;
};
Trust trust_from_environment();

struct Proxy {
  enum class Mode {
    None,         // connect directly, whatever the environment says
    Environment,  // http_proxy, https_proxy, all_proxy (either case but HTTP_PROXY)
    Url,          // every request through `url`
  };
  Mode mode = Mode::Environment;
  // With Mode::Url: http://, https://, socks4://, socks4a://, socks5:// or
  // socks5h://, with the port, and credentials as user:password@ when needed.
  std::string url;
  // Whether the environment's no_proxy / NO_PROXY list exempts hosts.
  bool honour_no_proxy = true;

  static Proxy none() { return {Mode::None, {}, false}; }
  static Proxy environment(bool honour_no_proxy = true) { return {Mode::Environment, {}, honour_no_proxy}; }
  static Proxy at(std::string url, bool honour_no_proxy = false) { return {Mode::Url, std::move(url), honour_no_proxy}; }
};

struct Settings {
  // Empty: no User-Agent header at all.
  std::string user_agent;
  Proxy proxy;
  // Nothing: no limit of the client's own (the system still bounds a TCP connect).
  std::optional<std::chrono::milliseconds> connect_timeout;
  // From the start of a request until its whole body is read.
  std::optional<std::chrono::milliseconds> total_timeout;
  // 0: redirects are not followed, a 3xx is the answer.
  unsigned max_redirects = 0;
  // The schemes that requests and redirects may use.
  std::vector<std::string> protocols = {"http", "https"};
  // Whether a connection may carry another request (or redirect) after its answer.
  // Off for peers that close connections after an answer without saying so
  // (tinyproxy does), where a request can go out on a connection already dying.
  bool reuse_connections = true;
  // Whether `request` may take the client's own HTTP/1.1 path where it serves (see
  // the top of this file); off, every request goes through curl. `open` always does.
  bool own_connections = true;
};

// An answer whose body is read piece by piece, as it arrives (event streams).
// Dropping it abandons the transfer.
class Stream {
 public:
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  // Status, reason, headers and address; the body stays empty.
  const Response& head() const { return head_; }

  // The next piece of the body, or an empty string once it has ended. Cancelling
  // a wait abandons the transfer.
  boost::asio::awaitable<std::expected<std::string, Error>> next();

  // The rest of the body in one string, once it has ended: each byte is copied once,
  // from curl into a string made for the announced length, with a little room past
  // its end so that a SIMD reader (simdjson) can read it in place. Cancelling the
  // wait abandons the transfer.
  boost::asio::awaitable<std::expected<std::string, Error>> rest();

  struct Transfer;

 private:
  friend class Client;
  Stream(std::shared_ptr<Transfer> transfer, Response head);
  std::shared_ptr<Transfer> transfer_;
  Response head_;
};

class Client {
 public:
  // The client's transfers run on `executor` (through a strand of its own).
  // Fails when curl cannot be set up or the settings cannot be used.
  static std::expected<Client, Error> create(boost::asio::any_io_executor executor, Settings settings = {});
  // One multi handle per loop, the first serving callers from elsewhere. A request
  // from a loop runs on that loop's thread from start to end, without a strand: a
  // loop is one thread. The loops must outlive the client. Fails as above.
  static std::expected<Client, Error> create(const async::Loops& loops, Settings settings = {});

  // Sends the request and reads the whole answer. Any status is an answer; only
  // a transfer that fails is an error.
  boost::asio::awaitable<std::expected<Response, Error>> request(Request request) const;

  // Sends the request and waits for the answer's head; the body follows through
  // the stream. `body_limit` is ignored.
  boost::asio::awaitable<std::expected<Stream, Error>> open(Request request) const;

  // Transfers under way, curl's and those on the client's own connections (for
  // tests of cancellation).
  std::size_t transfers() const;

  const Settings& settings() const;

  struct Impl;

 private:
  explicit Client(std::vector<std::shared_ptr<Impl>> lanes) : lanes_(std::move(lanes)) {}
  // The multi handle of the caller's loop, else the first.
  const std::shared_ptr<Impl>& lane_for(const boost::asio::any_io_executor& caller) const;
  std::vector<std::shared_ptr<Impl>> lanes_;
};

}  // namespace zarnet_platform::http
