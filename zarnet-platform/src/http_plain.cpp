#include "http_plain.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/parser.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "zarnet_platform/async.hpp"

namespace zarnet_platform::http::plain {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using error::Kind;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The answer's status line and headers, 1xx answers included. curl refuses more
// than this too.
constexpr std::uint32_t head_limit = 300 * 1024;
// Idle connections a pool keeps, as a multi handle does (see http.cpp).
constexpr std::size_t kept_connections = 256;
// An idle connection older than this is closed, not used: curl's default age.
constexpr auto idle_age_max = std::chrono::seconds(118);
// A body of announced length is gathered in a string made for it, up to this much,
// with room past its end for readers that load whole blocks.
constexpr std::size_t reserved_max = 64u << 20;
constexpr std::size_t reserved_slack = 64;
// What a connection's read buffer starts with: a head and a small body in one read.
constexpr std::size_t read_room = 16 * 1024;

Error fail(Kind kind, std::string detail = {}) { return Error{kind, std::move(detail)}; }

bool name_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// An address in the one spelling curl would write it back in.
bool canonical_address(int family, const std::string& text) {
  std::array<unsigned char, 16> bytes{};
  std::array<char, INET6_ADDRSTRLEN> back{};
  return inet_pton(family, text.c_str(), bytes.data()) == 1 &&
         inet_ntop(family, bytes.data(), back.data(), back.size()) != nullptr && text == back.data();
}

// The same for digits and dots, without the round trip through the C library (on
// every call): four numbers up to 255, no leading zero.
bool canonical_ipv4(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    const auto dot = text.find('.');
    if ((dot == std::string_view::npos) != (part == 3)) return false;
    const auto number = text.substr(0, dot);
    if (number.empty() || number.size() > 3 || (number.size() > 1 && number.front() == '0')) return false;
    unsigned value = 0;
    for (const char c : number) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return false;
    text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
  }
  return true;
}

// A lower-case name whose last label starts with a letter: no number curl would read
// as an address, nothing it would change.
bool plain_name(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos) {
    return false;
  }
  if (!std::all_of(name.begin(), name.end(), name_byte)) return false;
  const auto last = name.substr(name.rfind('.') == std::string_view::npos ? 0 : name.rfind('.') + 1);
  return last.front() >= 'a' && last.front() <= 'z';
}

// Whether curl would send an http:// request straight to its server: it reads
// http_proxy in lower case only, then all_proxy and ALL_PROXY. A set variable sends
// the request to curl, which also knows the no_proxy exemptions.
bool direct(const Proxy& proxy) {
  switch (proxy.mode) {
    case Proxy::Mode::None: return true;
    case Proxy::Mode::Url: return false;
    case Proxy::Mode::Environment: break;
  }
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    if (const char* value = std::getenv(name); value && *value) return false;
  }
  return true;
}

}  // namespace

std::optional<Target> target_of(const Settings& settings, const Request& request) {
  if (!settings.own_connections || settings.max_redirects != 0 || !request.resolve.empty()) return std::nullopt;
  if (std::find(settings.protocols.begin(), settings.protocols.end(), "http") == settings.protocols.end()) {
    return std::nullopt;
  }
  if (!direct(settings.proxy)) return std::nullopt;
  // curl turns a GET or HEAD with a body into a POST.
  if ((request.method == "GET" || request.method == "HEAD") && !request.body.empty()) return std::nullopt;
  for (const auto& h : request.headers) {
    for (const char* special : {"Host", "User-Agent", "Content-Length", "Transfer-Encoding", "Expect", "Connection"}) {
      if (ascii_iequal(h.name, special)) return std::nullopt;
    }
  }

  std::string_view url = request.url;
  if (!url.starts_with("http://")) return std::nullopt;
  url.remove_prefix(7);
  const auto end = url.find_first_of("/?");
  const auto authority = url.substr(0, end);
  const auto path = end == std::string_view::npos ? std::string_view() : url.substr(end);
  // Bytes curl sends as they are: no blank, control, fragment or backslash.
  if (!std::all_of(path.begin(), path.end(), [](char c) { return c > 32 && c < 127 && c != '#' && c != '\\'; })) {
    return std::nullopt;
  }

  Target target;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    target.host = std::string(authority.substr(1, close - 1));
    if (!canonical_address(AF_INET6, target.host)) return std::nullopt;
    target.address = true;
    const auto after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    if (!after.empty()) port = after.substr(1);
    if (!after.empty() && port.empty()) return std::nullopt;
  } else {
    const auto colon = authority.find(':');
    target.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    const bool numeric = std::all_of(target.host.begin(), target.host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    if (numeric ? !canonical_ipv4(target.host) : !plain_name(target.host)) return std::nullopt;
    target.address = numeric;
  }
  unsigned number = 80;
  if (!port.empty()) {
    const auto [at, parsed] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (parsed != std::errc{} || at != port.data() + port.size() || port.front() == '0' || number == 0 || number > 65535) {
      return std::nullopt;
    }
  }
  target.port = port.empty() ? std::string("80") : std::string(port);  // as checked, the number's own spelling
  // curl leaves the port out of the Host header when it is the scheme's own.
  target.authority = number == 80 ? std::string(authority.substr(0, authority.size() - (port.empty() ? 0 : port.size() + 1)))
                                  : std::string(authority);
  target.path = path.empty() || path.front() == '?' ? "/" + std::string(path) : std::string(path);
  target.url = path.starts_with('/') ? request.url : "http://" + std::string(authority) + target.path;
  target.key = target.host + " " + target.port;
  return target;
}

namespace {

struct Connection {
  explicit Connection(const asio::any_io_executor& strand) : socket(strand) {}
  tcp::socket socket;
  // Bytes read past the last answer: none on an idle connection.
  beast::flat_buffer buffer;
  // The request head being sent, kept for its room.
  std::string head;
  Clock::time_point idle_since;
};

// A body gathered up to a limit; past it the reader stops the parser.
struct CappedBody {
  struct value_type {
    std::string text;
    std::optional<std::size_t> limit;
    bool cut = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length && *length <= reserved_max) {
        auto size = static_cast<std::size_t>(*length);
        if (body_.limit) size = std::min(size, *body_.limit);
        body_.text.reserve(size + reserved_slack);
      }
      ec = {};
    }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      for (const auto piece : beast::buffers_range_ref(buffers)) {
        std::size_t n = piece.size();
        if (body_.limit && n > *body_.limit - body_.text.size()) {
          n = *body_.limit - body_.text.size();
          body_.cut = true;
          ec = bhttp::error::body_limit;
        }
        body_.text.append(static_cast<const char*>(piece.data()), n);
        if (body_.cut) break;
      }
      return beast::buffer_bytes(buffers);
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = bhttp::response_parser<CappedBody>;

// Writes what the socket takes at once, without a trip through the loop (a request,
// usually all of it); the caller writes the rest as the socket drains.
template <class Buffers>
std::size_t write_now(tcp::socket& socket, const Buffers& buffers, boost::system::error_code& error) {
  error = {};
  if (!socket.non_blocking()) socket.non_blocking(true, error);
  const std::size_t sent = error ? 0 : socket.write_some(buffers, error);
  if (error == asio::error::would_block || error == asio::error::try_again) error = {};
  return sent;
}

// Reads what has come into the buffer, up to 64 KiB at a time. Nothing yet is no
// error: the caller waits again.
void read_now(tcp::socket& socket, beast::flat_buffer& buffer, boost::system::error_code& error) {
  const auto n = socket.read_some(buffer.prepare(beast::read_size(buffer, 65536)), error);
  buffer.commit(n);
  if (error == asio::error::would_block || error == asio::error::try_again) error = {};
}

// Hands the parser the body bytes the buffer holds, as the parser's own reading
// loop would. True when it needs more than have come; `error` is the parser's (a
// cut body's included).
bool feed(Parser& parser, beast::flat_buffer& buffer, beast::error_code& error) {
  while (!parser.is_done()) {
    if (buffer.size() == 0) return true;
    const auto used = parser.put(buffer.data(), error);
    buffer.consume(used);
    if (error == bhttp::error::need_more) {
      error = {};
      return true;
    }
    if (error) return false;
    if (used == 0) return true;
  }
  return false;
}

}  // namespace

class Pool {
 public:
  Pool(asio::any_io_executor strand, const Settings& settings) : strand(std::move(strand)), settings(settings) {}

  const asio::any_io_executor strand;
  const Settings settings;
  std::atomic<std::size_t> under_way{0};

  // The newest idle connection to the key: the oldest are the likeliest to be closed.
  std::shared_ptr<Connection> take(const std::string& key) {
    const auto found = idle_.find(key);
    if (found == idle_.end()) return nullptr;
    auto& connections = found->second;
    const auto now = Clock::now();
    std::shared_ptr<Connection> taken;
    while (!connections.empty() && !taken) {
      taken = std::move(connections.back());
      connections.pop_back();
      --idle_count_;
      if (now - taken->idle_since >= idle_age_max) taken.reset();
    }
    return taken;
  }

  void keep(const std::string& key, std::shared_ptr<Connection> connection) {
    if (idle_count_ >= kept_connections) return;
    connection->idle_since = Clock::now();
    idle_[key].push_back(std::move(connection));
    ++idle_count_;
  }

 private:
  std::unordered_map<std::string, std::vector<std::shared_ptr<Connection>>> idle_;
  std::size_t idle_count_ = 0;
};

std::shared_ptr<Pool> make_pool(asio::any_io_executor strand, const Settings& settings) {
  return std::make_shared<Pool>(std::move(strand), settings);
}

std::size_t calls(const Pool& pool) { return pool.under_way.load(); }

namespace {

using Whole = void(std::expected<Response, Error>);

// What one exchange on one connection came to.
struct Outcome {
  std::expected<Response, Error> answer;
  bool keep = false;    // the connection may carry the next call
  bool silent = false;  // it failed before any byte of an answer came back
};

// The parser's own errors: what came was not an HTTP answer.
bool malformed(const boost::system::error_code& error) {
  return error.category() == bhttp::make_error_code(bhttp::error::bad_version).category();
}

// One call: on the pool's strand from `begin` on.
struct Call : std::enable_shared_from_this<Call> {
  Call(std::shared_ptr<Pool> pool, Target&& target, Request&& request)
      : pool(std::move(pool)), target(std::move(target)), request(std::move(request)) {}

  std::shared_ptr<Pool> pool;
  Target target;
  Request request;
  std::optional<asio::steady_timer> timer;  // made when a time-out is set
  Clock::time_point started;
  std::optional<async::detail::Parked<Whole>> waiting;
  std::optional<std::expected<Response, Error>> result;
  std::shared_ptr<Connection> connection;  // the one it is on
  std::optional<tcp::resolver> resolver;
  bool begun = false;
  bool over = false;
  // Awaited in the caller's own coroutine: its cancellation, not a parked handler's,
  // abandons the call.
  std::optional<asio::cancellation_state> caller;
  bool connecting = false;
  bool timed_out = false;

  // From a cancellation slot, on any thread.
  void cancel(std::uint64_t) {
    asio::post(pool->strand, [self = shared_from_this()] { self->end(std::unexpected(fail(Kind::Cancelled))); });
  }

  void begin() {
    if (over) return deliver();
    start();
    asio::co_spawn(pool->strand, run(shared_from_this()), asio::detached);
  }

  void start() {
    begun = true;
    pool->under_way.fetch_add(1);
    started = Clock::now();
    arm();
  }

  static asio::awaitable<void> run(std::shared_ptr<Call> self) {
    auto answer = co_await self->exchange();
    self->end(std::move(answer));
  }

  // The call run in the caller's coroutine, on the pool's thread: no task of its
  // own, no parked handler, no trip through the loop to hand the answer back. A
  // cancellation of the caller ends the wait under way (a socket's, which every
  // such wait is: the host is an address, so nothing is looked up), and it is
  // checked after each; it never throws here.
  static asio::awaitable<std::expected<Response, Error>> awaited(std::shared_ptr<Call> self) {
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    self->caller.emplace(co_await asio::this_coro::cancellation_state);
    self->start();
    auto answer = co_await self->exchange();
    self->close();
    co_await asio::this_coro::throw_if_cancelled(throws);
    co_return answer;
  }

  // Whether the call was abandoned.
  bool gone() const { return over || (caller && caller->cancelled() != asio::cancellation_type::none); }

  // Ends the call with its answer, or abandons it: its connection goes with it.
  void end(std::expected<Response, Error> answer) {
    if (!close()) return;
    result.emplace(std::move(answer));
    deliver();
  }

  // Ends the call's work; false when it had ended already.
  bool close() {
    if (over) return false;
    over = true;
    if (begun) pool->under_way.fetch_sub(1);
    if (timer) timer->cancel();
    if (resolver) resolver->cancel();
    // Closed, not dropped: the exchange may still be waiting on it.
    if (connection) {
      boost::system::error_code ignored;
      connection->socket.close(ignored);
    }
    return true;
  }

  void deliver() {
    if (!waiting || !result) return;
    auto w = std::move(*waiting);
    waiting.reset();
    w.complete(std::move(*result));
  }

  // The connect time-out while connecting, then the total one.
  void arm() {
    const auto& s = pool->settings;
    std::optional<Clock::time_point> at;
    if (s.total_timeout) at = started + *s.total_timeout;
    if (connecting && s.connect_timeout && (!at || started + *s.connect_timeout < *at)) at = started + *s.connect_timeout;
    if (!at) {
      if (timer) timer->cancel();
      return;
    }
    if (!timer) timer.emplace(pool->strand);
    if (timer->expiry() == *at) return;
    timer->expires_at(*at);
    timer->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->over) return;
      self->timed_out = true;
      if (self->resolver) self->resolver->cancel();
      boost::system::error_code ignored;
      if (self->connection) self->connection->socket.close(ignored);
    });
  }

  long long elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  }

  Error timeout(std::size_t received) const {
    if (connecting) return fail(Kind::Timeout, fmt::format("Connection timed out after {} milliseconds", elapsed_ms()));
    return fail(Kind::Timeout,
                fmt::format("Operation timed out after {} milliseconds with {} bytes received", elapsed_ms(), received));
  }

  asio::awaitable<std::expected<Response, Error>> exchange() {
    connection = pool->take(target.key);
    for (bool reused = connection != nullptr;; reused = false) {
      if (!connection) {
        auto connected = co_await connect();
        if (gone()) co_return std::unexpected(fail(Kind::Cancelled));
        if (!connected) co_return std::unexpected(std::move(connected.error()));
      }
      auto outcome = co_await on_connection();
      if (gone()) co_return std::unexpected(fail(Kind::Cancelled));
      // A kept connection the server had closed meanwhile: nothing came back.
      if (!outcome.answer && outcome.silent && reused && !timed_out) {
        boost::system::error_code ignored;
        connection->socket.close(ignored);
        connection.reset();
        continue;
      }
      if (outcome.keep && pool->settings.reuse_connections) pool->keep(target.key, std::move(connection));
      co_return std::move(outcome.answer);
    }
  }

  asio::awaitable<std::expected<void, Error>> connect() {
    connecting = true;
    arm();
    connection = std::make_shared<Connection>(pool->strand);
    connection->buffer.reserve(read_room);
    auto& socket = connection->socket;
    boost::system::error_code error;
    const auto address = asio::ip::make_address(target.host, error);
    const auto port = static_cast<unsigned short>(std::stoi(target.port));
    if (!error) {
      const tcp::endpoint endpoint(address, port);
      std::tie(error) = co_await socket.async_connect(endpoint, use_tuple);
    } else {
      resolver.emplace(pool->strand);
      auto [resolve_error, addresses] = co_await resolver->async_resolve(target.host, target.port, use_tuple);
      resolver.reset();
      if (gone()) co_return std::expected<void, Error>();
      if (timed_out) co_return std::unexpected(timeout(0));
      if (resolve_error) co_return std::unexpected(fail(Kind::Resolve, "Could not resolve host: " + target.host));
      tcp::endpoint reached;
      std::tie(error, reached) = co_await asio::async_connect(socket, addresses, use_tuple);
    }
    if (gone()) co_return std::expected<void, Error>();
    if (timed_out) co_return std::unexpected(timeout(0));
    const auto refused = [&] {
      return fail(Kind::Connect, fmt::format("Failed to connect to {} port {} after {} ms: Couldn't connect to server",
                                             target.host, target.port, elapsed_ms()));
    };
    if (error) co_return std::unexpected(refused());
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Connecting left the socket watched for room to write, which every
    // acknowledgement would then report; handed back to the loop afresh, it is
    // watched for answers only.
    const auto protocol = socket.local_endpoint(ignored).protocol();
    if (const auto fd = socket.release(ignored); !ignored) socket.assign(protocol, fd, ignored);
    if (ignored || !socket.is_open()) co_return std::unexpected(refused());
    connecting = false;
    arm();
    co_return std::expected<void, Error>();
  }

  void write_head(std::string& head) const {
    const std::string& m = request.method;
    const bool sends_body = !request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
    head.clear();
    head.append(m).append(" ").append(target.path).append(" HTTP/1.1\r\nHost: ").append(target.authority).append("\r\n");
    if (!pool->settings.user_agent.empty()) head.append("User-Agent: ").append(pool->settings.user_agent).append("\r\n");
    for (const auto& h : request.headers) {
      head.append(h.name).append(h.value.empty() ? ":" : ": ").append(h.value).append("\r\n");
    }
    if (sends_body) head.append(fmt::format("Content-Length: {}\r\n", request.body.size()));
    head.append("\r\n");
  }

  asio::awaitable<Outcome> on_connection() {
    auto& socket = connection->socket;
    auto& buffer = connection->buffer;
    write_head(connection->head);
    const std::array<asio::const_buffer, 2> bytes{asio::buffer(connection->head), asio::buffer(request.body)};
    boost::system::error_code sent;
    if (const auto n = write_now(socket, bytes, sent); !sent && n < asio::buffer_size(bytes)) {
      beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(bytes);
      rest.consume(n);
      auto [late, written] = co_await asio::async_write(socket, rest, use_tuple);
      sent = late;
    }
    if (sent) {
      if (timed_out) co_return Outcome{.answer = std::unexpected(timeout(0))};
      co_return Outcome{.answer = std::unexpected(fail(Kind::Send, "Send failure: " + sent.message())), .silent = true};
    }

    const bool head_only = request.method == "HEAD";
    std::optional<Parser> parser;
    for (bool first = true;; first = false) {
      parser.emplace();
      parser->header_limit(2 * head_limit);  // the bound is read_head's; a strict form may be longer
      parser->body_limit(boost::none);
      parser->skip(head_only);
      auto read = co_await read_head(*parser, first);
      if (gone()) co_return Outcome{.answer = std::unexpected(fail(Kind::Cancelled))};
      if (timed_out) co_return Outcome{.answer = std::unexpected(timeout(0))};
      if (read.failure) co_return Outcome{.answer = std::unexpected(std::move(*read.failure)), .silent = read.silent};
      // An interim answer (100 Continue, 103 Early Hints) comes before the real one.
      const auto status = parser->get().result_int();
      if (status / 100 != 1 || status == 101) break;
    }

    Response response;
    response.status = parser->get().result_int();
    response.reason = std::string(reason_phrase(response.status));
    response.headers.reserve(static_cast<std::size_t>(std::distance(parser->get().begin(), parser->get().end())));
    for (const auto& field : parser->get()) {
      response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    response.url = target.url;

    auto& body = parser->get().body();
    body.limit = request.body_limit;
    bool keep = response.status != 101;
    // Mostly the body came with the head, and is all in the buffer already.
    beast::error_code error;
    for (bool more = feed(*parser, buffer, error); more && !error;) {
      auto [waited] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
      if (gone() || timed_out) break;
      error = waited;
      if (!error) read_now(socket, buffer, error);
      if (error == asio::error::eof) {
        // The end of a body that runs to the close, or of one cut short.
        error = {};
        parser->put_eof(error);
        break;
      }
      if (!error) more = feed(*parser, buffer, error);
    }
    if (gone()) co_return Outcome{.answer = std::unexpected(fail(Kind::Cancelled))};
    if (timed_out) co_return Outcome{.answer = std::unexpected(timeout(body.text.size()))};
    if (body.cut) {
      // The rest is never read: the connection goes.
      response.truncated = true;
      keep = false;
    } else if (error) {
      co_return Outcome{.answer = std::unexpected(body_failure(error, *parser))};
    }
    // Bytes nobody asked for mean the connection is out of step.
    keep = keep && parser->keep_alive() && buffer.size() == 0;
    response.body = std::move(body.text);
    co_return Outcome{.answer = std::move(response), .keep = keep};
  }

  struct HeadRead {
    std::optional<Error> failure;
    bool silent = false;  // not a byte came
  };

  // Reads one head up to its blank line, at most head_limit bytes, and hands it to
  // the parser. Lines may end in LF alone and a status line may lack the blank after
  // its code, as curl reads them; the parser gets them in the strict form it reads.
  // The failures are curl's, in its words.
  asio::awaitable<HeadRead> read_head(Parser& parser, bool first) {
    auto& socket = connection->socket;
    auto& buffer = connection->buffer;
    const auto held = [&] { return std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()); };
    constexpr std::string_view start = "HTTP/";
    std::size_t end = 0;
    for (std::size_t scanned = 0;;) {
      const auto have = held();
      if (have.substr(0, start.size()) != start.substr(0, std::min(have.size(), start.size()))) {
        co_return HeadRead{fail(Kind::Protocol, "Received HTTP/0.9 when not allowed")};
      }
      end = head_end(have, scanned);
      if (end > 0) break;
      if (have.size() >= head_limit) co_return HeadRead{fail(Kind::Receive, "Too large response headers")};
      scanned = have.size() >= 2 ? have.size() - 2 : 0;
      // Waited for first, then read: a read tried at once, before the answer can
      // have come, is a system call wasted on nearly every call.
      auto [error] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
      if (gone() || timed_out) co_return HeadRead{};
      if (!error) read_now(socket, buffer, error);
      if (!error) continue;
      const bool silent = first && buffer.size() == 0;
      if (error == asio::error::eof) {
        co_return HeadRead{fail(Kind::Receive, silent ? "Empty reply from server" : "Weird server reply"), silent};
      }
      co_return HeadRead{fail(Kind::Receive, "Recv failure: " + error.message()), silent};
    }

    const auto head = held().substr(0, end);
    auto status_line = head.substr(0, head.find('\n'));
    if (status_line.ends_with('\r')) status_line.remove_suffix(1);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (status_line.size() < 12 || !(status_line.starts_with("HTTP/1.1 ") || status_line.starts_with("HTTP/1.0 ")) ||
        !std::all_of(status_line.begin() + 9, status_line.begin() + 12, digit) ||
        (status_line.size() > 12 && status_line[12] != ' ')) {
      co_return HeadRead{fail(Kind::Protocol, "Unsupported HTTP version in response")};
    }
    bool bare = false;
    for (auto at = head.find('\n'); at != std::string_view::npos && !bare; at = head.find('\n', at + 1)) {
      bare = at == 0 || head[at - 1] != '\r';
    }
    std::string strict;
    if (bare || status_line.size() == 12) {
      for (std::size_t at = 0; at < head.size();) {
        auto line = head.substr(at, head.find('\n', at) - at);
        at += line.size() + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        const bool no_reason = strict.empty() && line.size() == 12;
        strict.append(line).append(no_reason ? " \r\n" : "\r\n");
      }
    }
    beast::error_code parsed;
    const std::string_view fed = strict.empty() ? head : std::string_view(strict);
    parser.put(asio::buffer(fed.data(), fed.size()), parsed);
    buffer.consume(end);
    if (parsed || !parser.is_header_done()) co_return HeadRead{fail(Kind::Receive, "Weird server reply")};
    co_return HeadRead{};
  }

  // Where the head in `have` ends: past its blank line, 0 while none has come.
  static std::size_t head_end(std::string_view have, std::size_t from) {
    for (auto at = have.find('\n', from); at != std::string_view::npos; at = have.find('\n', at + 1)) {
      if (at + 1 < have.size() && have[at + 1] == '\n') return at + 2;
      if (at + 2 < have.size() && have[at + 1] == '\r' && have[at + 2] == '\n') return at + 3;
    }
    return 0;
  }

  static Error body_failure(const boost::system::error_code& error, const Parser& parser) {
    if (error == bhttp::error::partial_message) {
      if (parser.chunked()) return fail(Kind::Receive, "transfer closed with outstanding read data remaining");
      const auto left = parser.content_length_remaining();
      return fail(Kind::Receive, fmt::format("transfer closed with {} bytes remaining to read", left ? *left : 0));
    }
    if (malformed(error)) return fail(Kind::Receive, "Weird server reply");
    return fail(Kind::Receive, "Recv failure: " + error.message());
  }
};

}  // namespace

asio::awaitable<std::expected<Response, Error>> request(const std::shared_ptr<Pool>& pool, Target target,
                                                        Request request, bool here) {
  const bool address = target.address;
  auto call = std::make_shared<Call>(pool, std::move(target), std::move(request));
  if (here && address) return Call::awaited(std::move(call));
  return asio::async_initiate<const asio::use_awaitable_t<>, Whole>(
      [call, here](auto handler) mutable {
        auto parked = async::detail::park<Whole>(0, std::move(handler), call);
        auto act = [call, p = std::move(parked)]() mutable {
          call->waiting.emplace(std::move(p));
          call->begin();
        };
        if (here) {
          act();
        } else {
          asio::post(call->pool->strand, std::move(act));
        }
      },
      asio::use_awaitable);
}

}  // namespace zarnet_platform::http::plain
