// Every use of Beast in the test support lives here, behind http_server.hpp, so that
// tests compile fast and only this file pays for the Beast templates.
#include "zarnet_testing/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace zarnet_testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Makes each awaited operation return its error code in a tuple instead of throwing, so a dropped
// connection is an ordinary branch in the coroutines below.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// ASCII-only and independent of the locale, as header names need. The size test comes first
// because this form of std::equal would otherwise read past the end of a shorter b.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// "/a?x=1" gives "/a". Without a '?', find returns npos and the whole target is kept. The result
// is a view, so the target must outlive it.
std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

bool path_matches(std::string_view pattern, std::string_view path) {
  if (!pattern.empty() && pattern.back() == '*') {
    pattern.remove_suffix(1);
    return path.starts_with(pattern);
  }
  return pattern == path;
}

}  // namespace

// Ignores case in the name and returns the first match, so further headers of the same name are
// found only by walking headers.
std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::string Request::path() const { return std::string(path_of(target)); }

// Shared by the test's threads and the one server thread that runs ioc. accept_loop starts a
// coroutine per connection, and serve reads a request, records it, lets pick choose the answer and
// writes it. The mutex guards the members below it; tls and port are set before the thread starts
// and stay unchanged, so they are read without it. No coroutine holds the lock across a co_await,
// since the suspended holder would block the thread that has to resume it.
struct HttpServer::State {
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };

  // Declared before the io_context: TLS streams inside pending coroutines need the
  // context while the io_context destroys them.
  std::optional<asio::ssl::context> tls;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  unsigned short port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Request> requests;
  std::vector<Route> routes;
  // Answers for a single use, keyed by path without query. std::less<> lets pick look up a
  // string_view without building a string.
  std::map<std::string, std::deque<Answer>, std::less<>> queued;
  Handler fallback;
  // Also the source of connection numbers, which therefore start at 1.
  std::size_t accepted = 0;
  std::size_t holds_open = 0;
  std::size_t holds_closed = 0;

  // Looks first at the queued answers for the path, then at the routes, then at the fallback, and
  // ends with a 404. The handler is copied out under the lock, so a route added meanwhile cannot
  // invalidate it.
  Answer pick(const Request& request) {
    Handler handler;
    {
      std::lock_guard lock{mutex};
      const auto path = path_of(request.target);
      // A used-up queue stays in the map, so finding the key does not mean that an answer is left.
      if (auto it = queued.find(path); it != queued.end() && !it->second.empty()) {
        Answer answer = std::move(it->second.front());
        it->second.pop_front();
        return answer;
      }
      // Newest first: a test can override an earlier route by adding another for the same path. An
      // empty method matches every method.
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        if ((it->method.empty() || it->method == request.method) && path_matches(it->path, path)) {
          handler = it->handler;
          break;
        }
      }
      if (!handler) handler = fallback;
    }
    // Outside the lock: a handler may look at the server's record.
    if (handler) return handler(request);
    return Response{.status = 404, .headers = {{"Content-Type", "text/plain"}}, .body = "no route"};
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream stream, std::size_t connection) {
    // Outlives the loop because a read may take in bytes of the next request, which the next round
    // must find here.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles one message, so each request on the connection gets a new one.
      http::request_parser<http::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(256 * 1024 * 1024);
      if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, nothrow); ec) {
        co_return;
      }
      // Such a client holds its body back until it sees the interim reply, so the header is read
      // alone and the reply goes out before the body is awaited.
      if (iequals(parser.get()[http::field::expect], "100-continue")) {
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(go_on), nothrow); ec) {
          co_return;
        }
      }
      if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, nothrow); ec) {
        co_return;
      }
      const auto& req = parser.get();
      Request record{.method = std::string(req.method_string()),
                     .target = std::string(req.target()),
                     .body = req.body(),
                     .connection = connection};
      for (const auto& field : req) {
        record.headers.push_back({std::string(field.name_string()), std::string(field.value())});
      }
      {
        // Recorded before the answer is picked: a handler already finds its own request in the
        // record, and wait_requests may return before the response has been sent.
        std::lock_guard lock{mutex};
        requests.push_back(record);
      }
      changed.notify_all();

      Answer answer = pick(record);
      // Nothing is ever sent for a Hold. The connection stays open until the client gives up.
      if (std::holds_alternative<Hold>(answer)) {
        co_await hold(stream);
        co_return;
      }
      auto& given = std::get<Response>(answer);
      http::response<http::string_body> res;
      res.version(11);
      res.result(given.status);
      if (!given.reason.empty()) res.reason(given.reason);
      bool has_length = false;
      // insert keeps repeated names as separate fields, where set would leave only the last one. A
      // Content-Length given here is left as it is, even if it differs from the body's size.
      for (const auto& h : given.headers) {
        has_length = has_length || iequals(h.name, "Content-Length");
        res.insert(h.name, h.value);
      }
      res.body() = std::move(given.body);
      // HTTP gives these statuses no body, so no length is added for them.
      const bool bodiless = given.status / 100 == 1 || given.status == 204 || given.status == 304;
      if (given.chunked) {
        res.chunked(true);
      } else if (!has_length && !bodiless) {
        res.content_length(res.body().size());
      }
      // keep_alive weighs the request's HTTP version and its Connection header. Either side can
      // end the connection: the client there, the answer through close.
      const bool keep = req.keep_alive() && !given.close;
      if (!keep) res.set(http::field::connection, "close");
      if (given.trickle > 0) {
        if (!co_await trickle(stream, res, given.trickle)) co_return;
      } else if (auto [ec, n] = co_await http::async_write(stream, res, nothrow); ec) {
        co_return;
      }
      if (!keep) break;
    }
    // Reached only after a complete response that ends the connection. Overload resolution picks
    // the plain or the TLS form.
    co_await finish(stream);
  }

  // The head, then the body in pieces with a pause before each; whether all went.
  template <class Stream>
  asio::awaitable<bool> trickle(Stream& stream, http::response<http::string_body>& res, std::size_t size) {
    // Used for the header alone; the body is then written by hand, so the framing below must agree
    // with what the header announced.
    http::response_serializer<http::string_body> head{res};
    if (auto [ec, n] = co_await http::async_write_header(stream, head, nothrow); ec) co_return false;
    const std::string& body = res.body();
    const bool chunked = res.chunked();
    asio::steady_timer timer{co_await asio::this_coro::executor};
    // A body of 10 bytes with size 4 goes out as 4, 4 and 2. The size must not be 0, or the loop
    // would never advance; serve calls this only for a trickle above 0.
    for (std::size_t at = 0; at < body.size(); at += size) {
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(nothrow);
      const auto piece = asio::buffer(body.data() + at, std::min(size, body.size() - at));
      if (chunked) {
        const auto framed = http::make_chunk(piece);
        if (auto [ec, n] = co_await asio::async_write(stream, framed, nothrow); ec) co_return false;
      } else if (auto [ec, n] = co_await asio::async_write(stream, piece, nothrow); ec) {
        co_return false;
      }
    }
    // The zero-length chunk marks the end of the body. It is sent for an empty body too, where the
    // loop above writes nothing.
    if (chunked) {
      const auto last = http::make_chunk_last();
      if (auto [ec, n] = co_await asio::async_write(stream, last, nothrow); ec) co_return false;
    }
    co_return true;
  }

  // Reads (and drops) whatever comes until the peer closes or resets the connection.
  template <class Stream>
  asio::awaitable<void> hold(Stream& stream) {
    {
      std::lock_guard lock{mutex};
      ++holds_open;
    }
    char sink[512];
    for (;;) {
      // The pending read is what notices the client leaving: a close or a reset completes it with
      // an error.
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), nothrow);
      if (ec) break;
    }
    {
      std::lock_guard lock{mutex};
      --holds_open;
      ++holds_closed;
    }
    changed.notify_all();
  }

  // Closes only the sending side, after the response. The socket itself closes when serve returns
  // and its stream is destroyed.
  asio::awaitable<void> finish(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }

  // Sends the TLS close_notify and waits for the peer's, so that the client can tell a finished
  // stream from a truncated one.
  asio::awaitable<void> finish(asio::ssl::stream<tcp::socket>& stream) {
    co_await stream.async_shutdown(nothrow);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(nothrow);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      std::size_t connection = 0;
      {
        std::lock_guard lock{mutex};
        connection = ++accepted;
      }
      // Without this, Nagle's algorithm could hold back small writes and merge trickled pieces.
      socket.set_option(tcp::no_delay(true), ec);
      if (tls) {
        // The handshake runs in the connection's own coroutine, so a slow client does not keep
        // others from being accepted.
        asio::co_spawn(ioc, serve_tls(std::move(socket), connection), asio::detached);
      } else {
        asio::co_spawn(ioc, serve(std::move(socket), connection), asio::detached);
      }
    }
  }

  asio::awaitable<void> serve_tls(tcp::socket socket, std::size_t connection) {
    asio::ssl::stream<tcp::socket> stream{std::move(socket), *tls};
    // A client that refuses the certificate ends the handshake; nothing to record.
    if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, nothrow); ec) {
      co_return;
    }
    co_await serve(std::move(stream), connection);
  }
};

HttpServer::HttpServer() : HttpServer(Options{}) {}

// Returns with the port already listening, so a client may connect at once. Failure to load the
// certificate or to listen aborts the process.
HttpServer::HttpServer(Options options) : state_(std::make_unique<State>()) {
  auto& st = *state_;
  if (options.tls) {
    st.tls.emplace(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    st.tls->use_certificate_chain_file(options.tls->cert.string(), ec);
    if (!ec) st.tls->use_private_key_file(options.tls->key.string(), asio::ssl::context::pem, ec);
    if (ec) {
      std::fprintf(stderr, "test server: cannot load its certificate: %s\n", ec.message().c_str());
      std::abort();
    }
  }
  const tcp::endpoint loopback{asio::ip::make_address_v4("127.0.0.1"), options.port};
  boost::system::error_code ec;
  st.acceptor.open(loopback.protocol(), ec);
  if (!ec) st.acceptor.bind(loopback, ec);
  if (!ec) st.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "test server: cannot listen on loopback: %s\n", ec.message().c_str());
    std::abort();
  }
  // With port 0 the system chooses one, so the real number is asked for after the bind.
  st.port = st.acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run returns immediately when there is no work.
  asio::co_spawn(st.ioc, st.accept_loop(), asio::detached);
  st.thread = std::thread([&st] { st.ioc.run(); });
}

// The join waits for a handler still running. Only then is State destroyed, and with its
// io_context the coroutines that were still suspended.
HttpServer::~HttpServer() {
  state_->ioc.stop();
  state_->thread.join();
}

unsigned short HttpServer::port() const { return state_->port; }

std::string HttpServer::base_url() const {
  return (state_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(state_->port);
}

std::string HttpServer::url(std::string_view path) const { return base_url() + std::string(path); }

void HttpServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock{state_->mutex};
  state_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

void HttpServer::route(std::string path, Handler handler) {
  route("", std::move(path), std::move(handler));
}

void HttpServer::answer(std::string path, Answer answer) {
  route(std::move(path), [answer = std::move(answer)](const Request&) { return answer; });
}

// Calls for one path queue up and are served in order. The path is compared literally, so a '*'
// here is no wildcard.
void HttpServer::once(std::string path, Answer answer) {
  std::lock_guard lock{state_->mutex};
  state_->queued[std::move(path)].push_back(std::move(answer));
}

void HttpServer::fallback(Handler handler) {
  std::lock_guard lock{state_->mutex};
  state_->fallback = std::move(handler);
}

std::vector<Request> HttpServer::requests() const {
  std::lock_guard lock{state_->mutex};
  return state_->requests;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock{state_->mutex};
  return state_->requests.size();
}

Request HttpServer::last() const {
  std::lock_guard lock{state_->mutex};
  if (state_->requests.empty()) {
    std::fprintf(stderr, "test server: no request received\n");
    std::abort();
  }
  return state_->requests.back();
}

// Counts from the server's start, not from this call, and returns at once if n requests are
// already there. False means the time ran out.
bool HttpServer::wait_requests(std::size_t n, std::chrono::milliseconds within) const {
  std::unique_lock lock{state_->mutex};
  return state_->changed.wait_for(lock, within, [&] { return state_->requests.size() >= n; });
}

std::vector<Request> HttpServer::requests(std::string_view path) const {
  std::lock_guard lock{state_->mutex};
  std::vector<Request> out;
  for (const auto& r : state_->requests) {
    if (r.path() == path) out.push_back(r);
  }
  return out;
}

bool HttpServer::wait_requests(std::string_view path, std::size_t n, std::chrono::milliseconds within) const {
  std::unique_lock lock{state_->mutex};
  return state_->changed.wait_for(lock, within, [&] {
    return static_cast<std::size_t>(std::ranges::count_if(state_->requests, [&](const Request& r) {
             return r.path() == path;
           })) >= n;
  });
}

std::size_t HttpServer::connections_accepted() const {
  std::lock_guard lock{state_->mutex};
  return state_->accepted;
}

std::size_t HttpServer::holds_open() const {
  std::lock_guard lock{state_->mutex};
  return state_->holds_open;
}

std::size_t HttpServer::holds_closed() const {
  std::lock_guard lock{state_->mutex};
  return state_->holds_closed;
}

bool HttpServer::wait_holds_closed(std::size_t n, std::chrono::milliseconds within) const {
  std::unique_lock lock{state_->mutex};
  return state_->changed.wait_for(lock, within, [&] { return state_->holds_closed >= n; });
}

// Binds without listening: connections are refused, while the held socket keeps the port from
// being given to another program.
RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("RefusingPort");
    std::abort();  // no test can go on without it
  }
  port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RefusingPort::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace zarnet_testing
