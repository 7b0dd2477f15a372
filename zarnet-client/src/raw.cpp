// Every use of Beast in the client lives here, behind ws_stream.hpp: the WebSocket
// with TLS and coroutines is the slowest thing in the tree to compile.
#include "zarnet_client/raw.hpp"

#include "ws_errors.hpp"
#include "ws_stream.hpp"

#include "zarnet_proto/pb.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <fmt/core.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>
#include <utility>

namespace zarnet_client::raw {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Got = RawSocket::Stream::Got;
using Incoming = RawSocket::Stream::Incoming;
// With this token an operation yields its error_code as the first element of a tuple instead of
// throwing, hence the structured bindings below.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// The ways a stream ends that are the peer closing rather than a fault: a close
// message, or a clean end of the stream (over TLS, after the peer's close_notify). A
// reset, or a TLS stream cut short without close_notify, is a transport failure.
bool is_end(const error_code& ec) { return ec == websocket::error::closed || ec == asio::error::eof; }

// One stream over either plain TCP or TLS, chosen by Next. The constraints leave each
// instantiation a single usable constructor, and only the TLS one fills tls_.
template <class Next>
class Impl final : public RawSocket::Stream {
public:
  explicit Impl(beast::tcp_stream tcp) requires std::same_as<Next, beast::tcp_stream>
      : ws_(std::move(tcp)) {
    setup();
  }
  Impl(beast::tcp_stream tcp, ssl::context tls) requires(!std::same_as<Next, beast::tcp_stream>)
      : tls_(std::move(tls)), ws_(std::move(tcp), *tls_) {
    setup();
  }

  websocket::stream<Next>& ws() { return ws_; }

  asio::any_io_executor executor() override { return ws_.get_executor(); }

  // The bytes returned are a view into buffer_, valid only until the next read clears it. One read
  // must therefore be finished with before another starts.
  asio::awaitable<Incoming> read() override {
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, nothrow);
    if (!ec) {
      // A text message is consumed whole and reported as skipped, so the caller can simply read
      // again.
      if (!ws_.got_binary()) co_return Incoming{.got = Got::skipped};
      const auto data = buffer_.cdata();
      co_return Incoming{.got = Got::binary,
                         .bytes = std::string_view(static_cast<const char*>(data.data()), data.size())};
    }
    // The deadline set through expire_after shows up here. Beast closes the socket when it fires,
    // so the stream is of no use after a timeout.
    if (ec == beast::error::timeout) co_return Incoming{.got = Got::timeout, .error = ec};
    if (is_end(ec)) co_return Incoming{.got = Got::ended, .error = ec};
    co_return Incoming{.got = Got::failed, .error = ec};
  }

  asio::awaitable<error_code> write(std::string_view bytes) override {
    auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()), nothrow);
    co_return ec;
  }

  asio::awaitable<void> close() override {
    // The default reason holds no code, so the close message goes out with an empty payload. Its
    // outcome is dropped, since the connection is ending either way.
    const websocket::close_reason no_reason;
    co_await ws_.async_close(no_reason, nothrow);
  }

  // Ends the connection at the TCP level, without a close message or close_notify. Pending
  // operations complete with an error, which wakes a coroutine waiting in read or write. The
  // shutdown error is ignored because the peer may already be gone.
  void shut() override {
    auto& lowest = beast::get_lowest_layer(ws_);
    error_code ec;
    lowest.socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest.cancel();
  }

  void expire_after(std::chrono::steady_clock::duration wait) override {
    beast::get_lowest_layer(ws_).expires_after(wait);
  }
  void expire_never() override { beast::get_lowest_layer(ws_).expires_never(); }

private:
  // Outgoing messages are marked binary because they carry serialized protobuf; a text message
  // would have to be valid UTF-8.
  void setup() { ws_.binary(true); }

  std::optional<ssl::context> tls_;  // outlives the stream that uses it
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
};

using PlainImpl = Impl<beast::tcp_stream>;
using TlsImpl = Impl<beast::ssl_stream<beast::tcp_stream>>;

error::Error ws_failure(const error_code& ec) { return ws_errors::websocket(ec.message()); }

struct Target {
  bool tls = false;
  std::string host;         // for resolution, SNI and the certificate check
  std::string port;
  std::string host_header;  // host[:port] as written in the URL
  std::string path;         // path and query
};

// Splits the URL into what the connection steps need. A wss URL with host chat.test, query v=1 and
// neither port nor path gives port "443", host_header "chat.test" and path "/?v=1". User info and
// fragment are left out.
std::expected<Target, error::Error> read_url(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  if (!url) return std::unexpected(ws_errors::websocket(fmt::format("URL error: {}", url.error().message())));
  Target target;
  switch (url->scheme_id()) {
    case boost::urls::scheme::ws: target.tls = false; break;
    case boost::urls::scheme::wss: target.tls = true; break;
    default: return std::unexpected(ws_errors::websocket("URL scheme is not ws or wss"));
  }
  // A URL writes an IPv6 host in brackets. host gets the bare address, as the resolver and
  // make_address expect, while host_header keeps the brackets.
  target.host = url->host_type() == boost::urls::host_type::ipv6 ? url->host_ipv6_address().to_string()
                                                                  : std::string(url->host_address());
  if (target.host.empty()) return std::unexpected(ws_errors::websocket("URL has no host"));
  target.port = url->has_port() && !url->port().empty() ? std::string(url->port())
                                                        : std::string(target.tls ? "443" : "80");
  target.host_header = std::string(url->encoded_host_and_port());
  target.path = std::string(url->encoded_path());
  // The request line of the handshake needs a path, so an empty one becomes "/" before the query
  // is added.
  if (target.path.empty()) target.path = "/";
  if (url->has_query()) target.path += "?" + std::string(url->encoded_query());
  return target;
}

// The system's roots, loaded afresh for each open; the peer must name the host.
std::expected<ssl::context, error::Error> client_tls() {
  ssl::context tls{ssl::context::tls_client};
  error_code ec;
  tls.set_default_verify_paths(ec);
  if (ec) return std::unexpected(ws_failure(ec));
  // OpenSSL clients do not verify by default; without this the handshake would accept a
  // certificate that leads to no known root.
  tls.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return std::unexpected(ws_failure(ec));
  return tls;
}

// Must run before the TLS handshake, which sends the server name in its first message and checks
// the certificate against the name or address set here.
std::expected<void, error::Error> check_peer_name(SSL* ssl, const std::string& host) {
  error_code not_an_address;
  // Parsing serves as the test: no error means the host is a literal address, to be matched
  // against the certificate's IP entries.
  asio::ip::make_address(host, not_an_address);
  if (!not_an_address) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return std::unexpected(ws_errors::websocket("cannot set the peer address to verify"));
    }
    return {};
  }
  // Names go in SNI; addresses may not.
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    return std::unexpected(ws_errors::websocket("cannot set the server name"));
  }
  return {};
}

}  // namespace

RawSocket::RawSocket(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}
RawSocket::RawSocket(RawSocket&&) noexcept = default;
RawSocket& RawSocket::operator=(RawSocket&&) noexcept = default;
RawSocket::~RawSocket() = default;

// Leaves this socket without a stream. send and next_frame dereference it, so neither may be
// called afterwards.
std::shared_ptr<RawSocket::Stream> RawSocket::release() && { return std::move(stream_); }

// Runs resolve, connect, TLS if asked for, then the WebSocket handshake, and returns at the first
// failure. The target owns copies of the URL's parts, made before the first wait.
asio::awaitable<std::expected<RawSocket, error::Error>> RawSocket::open(std::string_view url) {
  auto target = read_url(url);
  if (!target) co_return std::unexpected(std::move(target.error()));

  // One strand per socket: the runtime's reader and writer may then run on a
  // multi-threaded io_context without racing on the stream.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  tcp::resolver resolver{strand};
  auto [resolve_ec, addresses] = co_await resolver.async_resolve(target->host, target->port, nothrow);
  if (resolve_ec) co_return std::unexpected(ws_failure(resolve_ec));
  if (addresses.empty()) co_return std::unexpected(ws_errors::websocket("could not resolve to any address"));

  // The stream takes the strand as its executor, so its completions run there, as do those of the
  // layers built on it.
  beast::tcp_stream tcp{strand};
  if (auto [ec, endpoint] = co_await tcp.async_connect(addresses, nothrow); ec) {
    co_return std::unexpected(ws_failure(ec));
  }
  error_code nodelay_ec;
  // Turns off Nagle's algorithm, so a small frame is not held back until earlier data is
  // acknowledged.
  tcp.socket().set_option(tcp::no_delay(true), nodelay_ec);
  if (nodelay_ec) co_return std::unexpected(ws_failure(nodelay_ec));

  if (!target->tls) {
    auto stream = std::make_shared<PlainImpl>(std::move(tcp));
    if (auto [ec] = co_await stream->ws().async_handshake(target->host_header, target->path, nothrow); ec) {
      co_return std::unexpected(ws_failure(ec));
    }
    co_return RawSocket{std::move(stream)};
  }

  auto tls = client_tls();
  if (!tls) co_return std::unexpected(std::move(tls.error()));
  auto stream = std::make_shared<TlsImpl>(std::move(tcp), std::move(*tls));
  auto& ws = stream->ws();
  if (auto named = check_peer_name(ws.next_layer().native_handle(), target->host); !named) {
    co_return std::unexpected(std::move(named.error()));
  }
  // Certificate and name failures surface here, before the WebSocket request with its path and
  // query is sent.
  if (auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, nothrow); ec) {
    co_return std::unexpected(ws_failure(ec));
  }
  if (auto [ec] = co_await ws.async_handshake(target->host_header, target->path, nothrow); ec) {
    co_return std::unexpected(ws_failure(ec));
  }
  co_return RawSocket{std::move(stream)};
}

// Beast allows one write at a time on a stream, so calls must not overlap. The bytes live in the
// coroutine frame until the write completes.
asio::awaitable<std::expected<void, error::Error>> RawSocket::send(ClientFrame frame) {
  // ByteSizeLong also caches the sizes that the next call relies on, so the frame must not change
  // between the two.
  std::string bytes(frame.ByteSizeLong(), '\0');
  frame.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(bytes.data()));
  frame.Clear();
  if (auto ec = co_await stream_->write(bytes); ec) co_return std::unexpected(ws_failure(ec));
  co_return std::expected<void, error::Error>{};
}

// Three outcomes: a frame, an empty optional when the peer has ended the stream, or an error. Text
// messages are passed over without returning.
asio::awaitable<std::expected<std::optional<ServerFrame>, error::Error>> RawSocket::next_frame() {
  for (;;) {
    auto in = co_await stream_->read();
    switch (in.got) {
      case Got::binary: {
        ServerFrame frame;
        // Decoding finishes before the next read, which would clear the buffer that in.bytes
        // points into.
        if (auto decoded = zarnet_proto::pb::decode(in.bytes, frame); !decoded) {
          co_return std::unexpected(ws_errors::decode(decoded.error().text()));
        }
        co_return std::optional<ServerFrame>{std::move(frame)};
      }
      case Got::skipped: continue;
      case Got::ended: co_return std::optional<ServerFrame>{};
      case Got::timeout: co_return std::unexpected(ws_errors::timeout());
      case Got::failed: co_return std::unexpected(ws_failure(in.error));
    }
  }
}

asio::awaitable<std::expected<std::optional<ServerFrame>, error::Error>> RawSocket::next_frame_within(
    std::chrono::steady_clock::duration wait) {
  // The deadline is set once for the whole call, so skipped text messages do not extend it: with
  // 10 s allowed and one arriving after 8 s, 2 s remain.
  stream_->expire_after(wait);
  auto result = co_await next_frame();
  // Without this the old deadline would stay armed and cut off later reads and writes.
  stream_->expire_never();
  co_return result;
}

// For steps where a frame must come: the end of the stream, which next_frame reports as an empty
// optional, becomes a Closed error here, and an error frame becomes an Api error.
asio::awaitable<std::expected<ServerFrame, error::Error>> expect_frame(
    RawSocket& socket, std::chrono::steady_clock::duration wait) {
  auto next = co_await socket.next_frame_within(wait);
  if (!next) co_return std::unexpected(std::move(next.error()));
  if (!*next) co_return std::unexpected(ws_errors::closed());
  auto& frame = **next;
  switch (frame.frame_case()) {
    // Zero bytes decode to this, and so does a frame whose only field is unknown to this schema.
    case ServerFrame::FRAME_NOT_SET: co_return std::unexpected(ws_errors::protocol("empty frame"));
    case ServerFrame::kError: {
      auto& e = *frame.mutable_error();
      co_return std::unexpected(ws_errors::api(e.code(), std::move(*e.mutable_message()), e.retry_after_ms()));
    }
    default: co_return std::move(frame);
  }
}

}  // namespace zarnet_client::raw
