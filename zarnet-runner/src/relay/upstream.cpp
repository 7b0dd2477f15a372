#include "relay/upstream.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory_resource>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "relay/socket.hpp"
#include "zarnet_platform/async.hpp"
#include "relay/serve.hpp"

namespace zarnet_runner::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view ran_out_of_time = "the call ran out of time";

// Room left past a body's end, so that the usage reader (simdjson) reads it in place.
constexpr std::size_t body_room = 64;
// An announced length above this is not taken on trust for one allocation.
constexpr std::size_t sized_body_max = 64u << 20;
// The answer's status line and headers.
constexpr std::uint32_t head_limit = 64 * 1024;
// A body this small is copied behind the head, to go out in one write.
constexpr std::size_t small_body = 16 * 1024;
// An answer's head lives in room of its connection's, used again for every answer:
// its fields need no allocation of their own unless the head is larger than that.
constexpr std::size_t head_room = 2048;
using HeadAllocator = std::pmr::polymorphic_allocator<char>;

// A body read by Beast's parser (chunked, or up to the end of the connection), kept
// with room past its end.
struct RoomyBody {
  using value_type = std::string;

  class reader {
  public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length && *length <= sized_body_max) body_.reserve(*length + body_room);
      ec = {};
    }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      for (const auto piece : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(piece.data()), piece.size());
      }
      ec = {};
      return beast::buffer_bytes(buffers);
    }

    void finish(beast::error_code& ec) {
      if (body_.capacity() - body_.size() < body_room) body_.reserve(body_.size() + body_room);
      ec = {};
    }

  private:
    value_type& body_;
  };
};

// What one exchange on one connection came to.
struct Outcome {
  std::expected<upstream::Reply, upstream::Failure> reply;
  bool keep = false;    // the connection may carry the next call
  bool silent = false;  // it failed before any byte of an answer came back
};

upstream::Failure no_answer(std::string detail) { return {.answered = false, .detail = std::move(detail)}; }
upstream::Failure broke_off(std::string detail) { return {.answered = true, .detail = std::move(detail)}; }

// Sends the request and reads its answer. The head and a small body go out as one
// buffer: a TLS stream writes one record per buffer.
template <class Stream>
asio::awaitable<Outcome> exchange(Stream& stream, std::pmr::monotonic_buffer_resource& heads,
                                  beast::flat_buffer& buffer, std::string& head, std::string_view body) {
  const bool together = body.size() <= small_body;
  if (together) head.append(body);
  const std::array<asio::const_buffer, 2> request{asio::buffer(head),
                                                  together ? asio::const_buffer() : asio::buffer(body)};
  constexpr bool plain = std::is_same_v<Stream, tcp::socket>;
  boost::system::error_code sent;
  if constexpr (plain) {
    sent = co_await send(stream, request);
  } else {
    auto [error, n] = co_await asio::async_write(stream, request, use_tuple);
    sent = error;
  }
  if (sent) co_return Outcome{.reply = std::unexpected(no_answer(sent.message())), .silent = true};

  std::optional<bhttp::response_parser<bhttp::empty_body, HeadAllocator>> parser;
  for (;;) {
    // Each head, an interim one's too, takes the room afresh once the one before it
    // has gone.
    parser.reset();
    heads.release();
    parser.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(HeadAllocator(&heads)));
    parser->header_limit(head_limit);
    parser->body_limit(boost::none);
    boost::system::error_code error;
    if constexpr (plain) {
      error = co_await read_until(stream, buffer, *parser, header_done, true);
    } else {
      auto [read_error, n] = co_await bhttp::async_read_header(stream, buffer, *parser, use_tuple);
      error = read_error;
    }
    if (error) {
      const bool silent = buffer.size() == 0 && !parser->got_some();
      co_return Outcome{.reply = std::unexpected(no_answer(error.message())), .silent = silent};
    }
    const auto status = parser->get().result_int();
    // An interim answer (103 Early Hints) comes before the real one.
    if (status / 100 != 1) break;
    if (status == 101) co_return Outcome{.reply = std::unexpected(no_answer("the model switched protocols"))};
  }

  const auto& head_read = parser->get();
  upstream::Reply reply{.status = head_read.result_int()};
  if (const auto it = head_read.find(bhttp::field::content_type); it != head_read.end()) {
    reply.content_type = std::string(it->value());
  }
  if (const auto it = head_read.find(bhttp::field::content_encoding); it != head_read.end()) {
    reply.content_encoding = std::string(it->value());
  }
  bool keep = parser->keep_alive();

  const auto length = parser->content_length();
  if (parser->is_done()) {
    reply.body.reserve(body_room);
  } else if (length && !parser->chunked() && *length <= sized_body_max) {
    // The usual answer: its length announced. What came with the head is taken from
    // the buffer, the rest read straight into the body.
    const auto size = static_cast<std::size_t>(*length);
    reply.body.reserve(size + body_room);
    const auto have = std::min(buffer.size(), size);
    reply.body.resize_and_overwrite(size, [&](char* data, std::size_t) {
      std::memcpy(data, buffer.data().data(), have);
      return size;
    });
    buffer.consume(have);
    if (have < size) {
      const auto rest = asio::buffer(reply.body.data() + have, size - have);
      boost::system::error_code error;
      if constexpr (plain) {
        error = co_await read_exactly(stream, rest);
      } else {
        auto [read_error, n] = co_await asio::async_read(stream, rest, use_tuple);
        error = read_error;
      }
      if (error) co_return Outcome{.reply = std::unexpected(broke_off(error.message()))};
    }
  } else {
    bhttp::response_parser<RoomyBody, HeadAllocator> whole(std::move(*parser));
    whole.body_limit(boost::none);
    boost::system::error_code error;
    if constexpr (plain) {
      error = co_await read_until(stream, buffer, whole, message_done);
    } else {
      auto [read_error, n] = co_await bhttp::async_read(stream, buffer, whole, use_tuple);
      error = read_error;
    }
    if (error) co_return Outcome{.reply = std::unexpected(broke_off(error.message()))};
    keep = whole.keep_alive();
    reply.body = std::move(whole.get().body());
  }
  // Bytes nobody asked for mean the connection is out of step.
  keep = keep && buffer.size() == 0;
  co_return Outcome{.reply = std::move(reply), .keep = keep};
}

// Names go in SNI and are checked against the certificate; addresses only checked.
bool expect_peer(SSL* handle, const std::string& host) {
  boost::system::error_code not_an_address;
  asio::ip::make_address(host, not_an_address);
  if (!not_an_address) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) == 1;
  return SSL_set_tlsext_host_name(handle, host.c_str()) == 1 && SSL_set1_host(handle, host.c_str()) == 1;
}

}  // namespace

namespace upstream {

std::optional<Target> target_of(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url || url->has_userinfo() || url->has_fragment()) return std::nullopt;
  Target target;
  switch (url->scheme_id()) {
    case boost::urls::scheme::http: target.tls = false; break;
    case boost::urls::scheme::https: target.tls = true; break;
    default: return std::nullopt;
  }
  target.host = url->host_type() == boost::urls::host_type::ipv6 ? url->host_ipv6_address().to_string()
                                                                  : std::string(url->host_address());
  if (target.host.empty() || url->host_type() == boost::urls::host_type::ipvfuture) return std::nullopt;
  target.port = url->has_port() ? std::string(url->port()) : std::string(target.tls ? "443" : "80");
  if (target.port.empty()) return std::nullopt;
  target.authority = std::string(url->encoded_host_and_port());
  target.path = url->encoded_path().empty() ? std::string("/") : std::string(url->encoded_path());
  if (url->has_query()) target.path += "?" + std::string(url->encoded_query());
  target.key = fmt::format("{}://{}:{}", target.tls ? "https" : "http", target.host, target.port);
  return target;
}

std::expected<std::shared_ptr<ssl::context>, std::string> tls_settings() {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code error;
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   error);
  const auto trust = zarnet_platform::http::trust_from_environment();
  if (!error && !trust.ca_file.empty()) tls->load_verify_file(trust.ca_file, error);
  if (!error && !trust.ca_dir.empty()) tls->add_verify_path(trust.ca_dir, error);
  if (!error && trust.ca_file.empty() && trust.ca_dir.empty()) tls->set_default_verify_paths(error);
  if (!error) tls->set_verify_mode(ssl::verify_peer, error);
  if (error) return std::unexpected(error.message());
  // Only HTTP/1.1 is spoken here.
  static constexpr unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_CTX_set_alpn_protos(tls->native_handle(), alpn, sizeof alpn) != 0) {
    return std::unexpected(std::string("cannot offer HTTP/1.1"));
  }
  return tls;
}

bool proxy_in_environment() {
  // curl reads http_proxy only in lower case; the rest in either.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (const char* value = std::getenv(name); value && *value) return true;
  }
  return false;
}

}  // namespace upstream

struct Shared::Upstream::Connection {
  explicit Connection(const asio::any_io_executor& loop) : socket(loop) {}

  tcp::socket socket;
  std::optional<ssl::stream<tcp::socket&>> secure;
  // Left at the last call's end while idle: a connection nobody takes again closes.
  Deadline deadline{socket};
  std::array<std::byte, head_room> room;
  std::pmr::monotonic_buffer_resource heads{room.data(), room.size()};
  beast::flat_buffer buffer;
  Clock::time_point idle_since;

  asio::awaitable<Outcome> exchange(std::string& head, std::string_view body) {
    if (secure) co_return co_await relay::exchange(*secure, heads, buffer, head, body);
    co_return co_await relay::exchange(socket, heads, buffer, head, body);
  }
};

Shared::Upstream::Upstream(asio::any_io_executor loop, std::shared_ptr<ssl::context> tls)
    : loop_(std::move(loop)), tls_(std::move(tls)) {}

Shared::Upstream::~Upstream() = default;

bool Shared::Upstream::here(const asio::any_io_executor& caller) const {
  return zarnet_platform::async::context_of(caller) == zarnet_platform::async::context_of(loop_);
}

const upstream::Target* Shared::Upstream::target(std::string_view url) {
  auto found = targets_.find(url);
  if (found == targets_.end()) {
    // A handful of model APIs and paths; a runner that has seen many starts afresh.
    if (targets_.size() >= 1024) targets_.clear();
    found = targets_.emplace(std::string(url), upstream::target_of(url)).first;
  }
  return found->second ? &*found->second : nullptr;
}

std::size_t Shared::Upstream::idle() const {
  std::size_t count = 0;
  for (const auto& [key, connections] : idle_) count += connections.size();
  return count;
}

namespace {

using Connection = Shared::Upstream::Connection;

std::string failure_text(const Connection& connection, const boost::system::error_code& error) {
  return connection.deadline.expired() ? std::string(ran_out_of_time) : error.message();
}

asio::awaitable<std::expected<std::shared_ptr<Connection>, upstream::Failure>> connect(
    const asio::any_io_executor& loop, ssl::context& tls, const upstream::Target& target, Clock::time_point at) {
  auto connection = std::make_shared<Connection>(loop);
  connection->buffer.reserve(read_room);
  connection->deadline.watch(connection);
  connection->deadline.set(at);
  tcp::resolver resolver(loop);
  auto [resolve_error, addresses] = co_await resolver.async_resolve(target.host, target.port, use_tuple);
  if (resolve_error) {
    co_return std::unexpected(no_answer(fmt::format("cannot resolve {}: {}", target.host, resolve_error.message())));
  }
  if (auto [error, endpoint] = co_await asio::async_connect(connection->socket, addresses, use_tuple); error) {
    co_return std::unexpected(
        no_answer(fmt::format("cannot connect to {}: {}", target.authority, failure_text(*connection, error))));
  }
  boost::system::error_code ignored;
  connection->socket.set_option(tcp::no_delay(true), ignored);
  // Connecting left the socket watched for room to write, which every
  // acknowledgement would then report; handed back to the loop afresh, it is
  // watched for answers only.
  const auto protocol = connection->socket.local_endpoint(ignored).protocol();
  if (const auto fd = connection->socket.release(ignored); !ignored) connection->socket.assign(protocol, fd, ignored);
  if (ignored || !connection->socket.is_open()) {
    co_return std::unexpected(no_answer(fmt::format("cannot keep the connection to {}", target.authority)));
  }
  if (!target.tls) co_return connection;
  auto& secure = connection->secure.emplace(connection->socket, tls);
  if (!expect_peer(secure.native_handle(), target.host)) {
    co_return std::unexpected(no_answer(fmt::format("cannot check the name {}", target.host)));
  }
  if (auto [error] = co_await secure.async_handshake(ssl::stream_base::client, use_tuple); error) {
    co_return std::unexpected(
        no_answer(fmt::format("TLS with {} failed: {}", target.authority, failure_text(*connection, error))));
  }
  co_return connection;
}

std::string head_of(const upstream::Target& target, const zarnet_platform::http::Headers& headers, std::size_t length) {
  std::string head;
  head.reserve(512);
  head.append("POST ").append(target.path).append(" HTTP/1.1\r\nHost: ").append(target.authority);
  head.append("\r\nUser-Agent: ").append(user_agent).append("\r\n");
  for (const auto& header : headers) head.append(header.name).append(": ").append(header.value).append("\r\n");
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), length).ptr;
  head.append("Content-Length: ").append(digits.data(), end).append("\r\n\r\n");
  return head;
}

}  // namespace

asio::awaitable<std::expected<upstream::Reply, upstream::Failure>> Shared::Upstream::post(
    const upstream::Target& target, const zarnet_platform::http::Headers& headers, std::string_view body,
    Clock::time_point at) {
  for (const auto& header : headers) {
    if (!serve::usable_value(header.value)) co_return std::unexpected(no_answer("a header that cannot be sent"));
  }
  // The newest idle connection first: the oldest are the likeliest to have been closed.
  std::shared_ptr<Connection> connection;
  if (const auto found = idle_.find(target.key); found != idle_.end()) {
    auto& connections = found->second;
    const auto now = Clock::now();
    const auto usable = [&](const std::shared_ptr<Connection>& c) {
      return !c->deadline.expired() && now - c->idle_since < upstream::idle_time_limit;
    };
    while (!connections.empty() && !connection) {
      auto candidate = std::move(connections.back());
      connections.pop_back();
      if (usable(candidate)) connection = std::move(candidate);
    }
    // What is left is older still.
    std::erase_if(connections, [&](const auto& c) { return !usable(c); });
  }

  for (bool reused = connection != nullptr;; reused = false) {
    if (!connection) {
      auto made = co_await connect(loop_, *tls_, target, at);
      if (!made) co_return std::unexpected(std::move(made.error()));
      connection = std::move(*made);
    } else {
      connection->deadline.set(at);
    }
    std::string head = head_of(target, headers, body.size());
    auto outcome = co_await connection->exchange(head, body);
    const bool expired = connection->deadline.expired();
    if (!outcome.reply && expired) outcome.reply.error().detail = ran_out_of_time;
    // A kept connection the server had closed meanwhile: the call never reached it.
    if (!outcome.reply && outcome.silent && reused && !expired) {
      connection.reset();
      continue;
    }
    if (outcome.keep && !expired) {
      auto& connections = idle_[target.key];
      if (connections.size() < upstream::idle_per_server) {
        connection->idle_since = Clock::now();
        connections.push_back(std::move(connection));
      }
    }
    co_return std::move(outcome.reply);
  }
}

}  // namespace zarnet_runner::relay
