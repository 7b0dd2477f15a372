// The relay's listener and its HTTP/1.1 connections. Beast lives in this file only.

#include <array>
#include <atomic>
#include <charconv>
#include <memory_resource>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "listeners.hpp"
#include "relay/socket.hpp"
#include "relay/serve.hpp"
#include "relay/upstream.hpp"
#include "zarnet_platform/log.hpp"

namespace zarnet_runner::relay {
namespace serve {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Model clients send a few small headers; this leaves room for many more.
constexpr std::uint32_t head_limit = 64 * 1024;
// A sandbox's keep-alive connection may idle between calls this long; a request's
// head and body must each arrive within it too.
constexpr auto read_time_limit = 120s;
// Writing one answer, however large, to a sandbox that reads it.
constexpr auto write_time_limit = upstream_time_limit;
// After a refusal that leaves a body unread, how long the rest is drained so that
// the client sees the refusal instead of a reset.
constexpr auto linger_time_limit = 2s;

// A call's head lives in room of its connection's, used again for every call: its
// fields need no allocation of their own unless the head is larger than that room.
using HeadAllocator = std::pmr::polymorphic_allocator<char>;
using Fields = http::basic_fields<HeadAllocator>;
constexpr std::size_t head_room = 4096;

std::optional<std::string> first_header(const Fields& fields, std::string_view name) {
  const auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return std::string(it->value());
}

bool expects_continue(const Fields& fields) {
  const auto it = fields.find(http::field::expect);
  return it != fields.end() && beast::iequals(it->value(), "100-continue");
}

// A request body as the relay holds it: kept and paid for by its hold, or, with a
// hold that keeps nothing, counted by the parser for its limit and dropped.
struct HeldBody {
  struct value_type {
    std::string text;
    Hold hold;
    Over over = Over::none;  // the bound that refused the body
  };

  class reader {
  public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (length) refused(body_.hold.reserve(body_.text, static_cast<std::size_t>(*length)), ec);
    }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      for (const auto piece : beast::buffers_range_ref(buffers)) {
        const std::string_view bytes(static_cast<const char*>(piece.data()), piece.size());
        if (refused(body_.hold.append(body_.text, bytes), ec)) return 0;
      }
      return beast::buffer_bytes(buffers);
    }

    void finish(beast::error_code& ec) { ec = {}; }

  private:
    bool refused(Over over, beast::error_code& ec) {
      if (over == Over::none) return false;
      body_.over = over;
      ec = asio::error::no_buffer_space;
      return true;
    }

    value_type& body_;
  };
};

// A sandbox's connection and its deadline.
struct Client {
  explicit Client(tcp::socket connected) : socket(std::move(connected)) {}
  tcp::socket socket;
  Deadline deadline{socket};
  std::array<std::byte, head_room> room;
  std::pmr::monotonic_buffer_resource heads{room.data(), room.size()};
};

// No body goes with these statuses on HTTP/1.1, whatever the model sent.
bool bodiless(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

// Writes the head and the body (none for HEAD or a bodiless status) in one go.
asio::awaitable<beast::error_code> write_answer(Client& client, const Answer& answer, unsigned version,
                                                bool keep_alive, bool head = false) {
  const bool none = bodiless(answer.status);
  const auto text = response_head(answer, version, keep_alive, none ? 0 : answer.body.size());
  const std::array<asio::const_buffer, 2> out{asio::buffer(text),
                                              head || none ? asio::const_buffer() : asio::buffer(answer.body)};
  client.deadline.set(Deadline::Clock::now() + write_time_limit);
  co_return co_await send(client.socket, out);
}

// Sends the answer and closes, reading what the client still sends for a moment so
// that closing with unread data does not reset the connection under the answer.
asio::awaitable<void> refuse_and_close(Client& client, const Answer& answer, unsigned version) {
  if (co_await write_answer(client, answer, version, false)) co_return;
  beast::error_code ignored;
  client.socket.shutdown(tcp::socket::shutdown_send, ignored);
  client.deadline.set(Deadline::Clock::now() + linger_time_limit);
  std::array<char, 16384> sink;
  for (;;) {
    auto [error, n] = co_await client.socket.async_read_some(asio::buffer(sink), use_tuple);
    if (error) break;
  }
  client.socket.close(ignored);
}

// Reads until the bytes cannot be the start of an HTTP/2 preface, or are one whole.
asio::awaitable<bool> read_preface(Client& client, beast::flat_buffer& buffer) {
  for (;;) {
    const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    const auto compared = std::min(seen.size(), h2_preface.size());
    if (seen.substr(0, compared) != h2_preface.substr(0, compared)) co_return false;
    if (seen.size() >= h2_preface.size()) co_return true;
    client.deadline.set(Deadline::Clock::now() + read_time_limit);
    auto [error, n] = co_await client.socket.async_read_some(buffer.prepare(4096), use_tuple);
    if (error) co_return false;  // the HTTP/1.1 reader then sees the same end
    buffer.commit(n);
  }
}

// The client closed, reset or stayed silent: nobody is left to answer.
bool client_gone(const beast::error_code& error) {
  return error == http::error::end_of_stream || error == http::error::partial_message ||
         error.category() == asio::error::get_system_category() ||
         error.category() == asio::error::get_misc_category();
}

asio::awaitable<void> serve_http1(Shared shared, tcp::socket socket) {
  const auto owner = std::make_shared<Client>(std::move(socket));
  auto& client = *owner;
  client.deadline.watch(owner);
  beast::flat_buffer buffer;
  buffer.reserve(read_room);
  if (co_await read_preface(client, buffer)) {
    std::string received(static_cast<const char*>(buffer.data().data()), buffer.size());
    client.deadline.never();
    co_await serve_h2(std::move(shared), std::move(client.socket), std::move(received));
    co_return;
  }
  for (;;) {
    client.heads.release();  // the last call's head went with its parser
    http::request_parser<HeldBody, HeadAllocator> parser(std::piecewise_construct, std::make_tuple(),
                                                         std::make_tuple(HeadAllocator(&client.heads)));
    parser.body_limit(max_body_bytes);
    parser.header_limit(head_limit);
    client.deadline.set(Deadline::Clock::now() + read_time_limit);
    const auto head_error = co_await read_until(client.socket, buffer, parser, header_done, true);
    if (head_error) {
      // Named rather than temporary: g++ 12 destroys an aggregate temporary twice
      // when its full-expression holds a co_await.
      if (head_error == http::error::body_limit) {
        const Answer refusal = body_too_large();
        co_await refuse_and_close(client, refusal, parser.get().version());
      } else if (!client_gone(head_error)) {
        const Answer refusal = bad_request();
        co_await refuse_and_close(client, refusal, 11);
      }
      co_return;
    }
    // The body's payer is known from the head; the body is read after.
    auto call = match(parser.get().target());
    parser.get().body().hold = Hold::of(shared, parser.get().method_string(), call);
    // The answer to a body read only in part: what it held is given back before the
    // connection lingers.
    const auto refusal_of = [&](const boost::system::error_code& error) {
      auto& body = parser.get().body();
      const auto over = std::exchange(body.over, Over::none);
      body = {};
      if (over != Over::none) return held_too_much(over);
      return error == http::error::body_limit ? body_too_large() : bad_request();
    };
    // An announced body is paid for at once, so a refusal comes before it is sent.
    if (const auto length = parser.content_length()) {
      auto& body = parser.get().body();
      body.over = body.hold.reserve(body.text, static_cast<std::size_t>(*length));
    }
    if (parser.get().body().over != Over::none) {
      const Answer refusal = refusal_of({});
      co_await refuse_and_close(client, refusal, parser.get().version());
      co_return;
    }
    // What of the body came with the head is parsed now, so a small call needs no
    // further read.
    if (auto error = parse_buffered(buffer, parser, message_done); error) {
      const Answer refusal = refusal_of(error);
      co_await refuse_and_close(client, refusal, parser.get().version());
      co_return;
    }
    if (!parser.is_done()) {
      if (expects_continue(parser.get())) {
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        client.deadline.set(Deadline::Clock::now() + write_time_limit);
        auto [error, n] = co_await asio::async_write(client.socket, asio::buffer(go_on), use_tuple);
        if (error) co_return;
      }
      client.deadline.set(Deadline::Clock::now() + read_time_limit);
      const auto body_error = co_await read_until(client.socket, buffer, parser, message_done);
      if (body_error == http::error::body_limit || parser.get().body().over != Over::none) {
        const Answer refusal = refusal_of(body_error);
        co_await refuse_and_close(client, refusal, parser.get().version());
        co_return;
      }
      if (body_error) co_return;
    }

    auto request = parser.release();
    const auto version = request.version();
    const bool keep_alive = request.keep_alive();
    const bool head = request.method() == http::verb::head;
    Incoming incoming{
        .method = std::string(request.method_string()),
        .target = std::string(request.target()),
        .headers =
            CallHeaders{
                .x_api_key = first_header(request, "x-api-key"),
                .authorization = first_header(request, "authorization"),
                .anthropic_version = first_header(request, "anthropic-version"),
            },
        .body = std::move(request.body().text),
        .call = std::move(call),
        .hold = std::move(request.body().hold),
    };
    client.deadline.never();
    Answer answer = co_await route(shared, std::move(incoming));
    auto metering = std::move(answer.metering);
    // A body that the status allows none of is never sent: its usage is read now.
    if (metering && bodiless(answer.status)) {
      meter(shared, *metering, answer.body);
      metering.reset();
    }

    const auto write_error = co_await write_answer(client, answer, version, keep_alive, head);
    // The usage is read from the body once it is on its way; the model counted it
    // whether or not the sandbox took all of it.
    if (metering) meter(shared, *metering, answer.body);
    if (write_error || !keep_alive) break;
  }
  beast::error_code ignored;
  client.socket.shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

std::string response_head(const Answer& answer, unsigned version, bool keep_alive, std::size_t length) {
  auto reason = http::obsolete_reason(static_cast<http::status>(answer.status));
  if (reason == "<unknown-status>") reason = "Status";
  std::array<char, 24> digits{};
  const auto number = [&](std::size_t value) {
    return std::string_view(digits.data(), std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr);
  };
  std::string head;
  head.reserve(160 + answer.content_type.size() + answer.allow.size());
  head.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ").append(number(answer.status)).append(" ");
  head.append(reason.data(), reason.size()).append("\r\nContent-Type: ").append(answer.content_type).append("\r\n");
  if (!answer.allow.empty()) head.append("Allow: ").append(answer.allow).append("\r\n");
  if (version >= 11 && !keep_alive) head.append("Connection: close\r\n");
  if (version < 11 && keep_alive) head.append("Connection: keep-alive\r\n");
  head.append("Content-Length: ").append(number(length)).append("\r\n\r\n");
  return head;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                         : fmt::format("{}:{}", address.to_string(), endpoint.port());
}

namespace {

// Errors of one accept that say nothing about the listener: go on at once.
bool passing_accept_error(const boost::system::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::connection_reset ||
         error == asio::error::interrupted || error == asio::error::try_again ||
         error == asio::error::would_block;
}

// Errors of resources that may come back: go on after a pause.
bool exhaustion_error(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory || error.value() == ENFILE;
}

// How many connections each loop serves. A new one goes to the loop that serves the
// fewest: a sandbox keeps one connection for all its calls, so a few connections carry
// everything, and spreading them by a hash of their addresses (listeners of one port
// on every loop) leaves one loop with twice the calls of another often enough.
class Spread {
public:
  explicit Spread(std::size_t loops) : open_(loops) {}

  std::size_t least() const {
    std::size_t best = 0;
    for (std::size_t i = 1; i < open_.size(); ++i) {
      if (open_[i].load(std::memory_order_relaxed) < open_[best].load(std::memory_order_relaxed)) best = i;
    }
    return best;
  }

  // Counts one connection on `loop` for as long as it lives.
  class Held {
  public:
    Held(std::shared_ptr<Spread> spread, std::size_t loop) : spread_(std::move(spread)), loop_(loop) {
      spread_->open_[loop_].fetch_add(1, std::memory_order_relaxed);
    }
    Held(Held&& other) noexcept : spread_(std::move(other.spread_)), loop_(other.loop_) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (spread_) spread_->open_[loop_].fetch_sub(1, std::memory_order_relaxed);
    }

  private:
    std::shared_ptr<Spread> spread_;
    std::size_t loop_;
  };

private:
  std::vector<std::atomic<std::size_t>> open_;
};

// Serves the connection, counted on its loop until the task ends.
asio::awaitable<void> serve_counted(Shared shared, tcp::socket socket, [[maybe_unused]] Spread::Held held) {
  co_await serve_http1(std::move(shared), std::move(socket));
}

}  // namespace

asio::awaitable<void> accept_loop(std::vector<Shared> loops, tcp::acceptor acceptor) {
  const auto executor = co_await asio::this_coro::executor;
  const auto spread = std::make_shared<Spread>(loops.size());
  for (;;) {
    const auto& loop = loops[spread->least()];
    auto [error, socket] = co_await acceptor.async_accept(loop.executor, use_tuple);
    if (!error) {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // A loop of one thread: its connections need no strand.
      Spread::Held held(spread, static_cast<std::size_t>(&loop - loops.data()));
      asio::co_spawn(loop.executor, serve_counted(loop, std::move(socket), std::move(held)), asio::detached);
      continue;
    }
    if (passing_accept_error(error)) continue;
    if (exhaustion_error(error)) {
      asio::steady_timer pause(executor, 1s);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    zarnet_platform::log::warn(log_target, "the model relay stopped", {{"error", error.message()}});
    co_return;
  }
}

}  // namespace serve

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<std::expected<Relay, Error>> Relay::start(tcp::endpoint listen, std::shared_ptr<git::Mirrors> mirrors,
                                                         unsigned loops) {
  const auto cannot_listen = [](const auto& error) {
    return std::unexpected(Error{error::Kind::Listen, error.message()});
  };
  auto own = std::make_shared<zarnet_platform::async::Loops>(loops);
  // One listener, on the first loop, which hands each connection to a loop.
  auto listeners = listen_on_loops({own->executors().front()}, listen);
  if (!listeners) co_return cannot_listen(listeners.error());
  auto& acceptor = listeners->front();
  boost::system::error_code error;
  const auto address = acceptor.local_endpoint(error);
  if (error) co_return cannot_listen(error);

  // A call is forwarded on the loop that took it: over the loop's own connections, or
  // through a proxy of the environment by the client's lane on that loop.
  auto client = serve::make_client(*own);
  if (!client) co_return std::unexpected(client.error());
  std::shared_ptr<asio::ssl::context> tls;
  if (!upstream::proxy_in_environment()) {
    auto settings = upstream::tls_settings();
    if (!settings) co_return std::unexpected(Error{error::Kind::Client, settings.error()});
    tls = std::move(*settings);
  }
  std::optional<Shared> shared;
  std::vector<Shared> per_loop;
  for (const auto& loop : own->executors()) {
    if (!shared) shared = Shared::make(loop, *client, std::move(mirrors));
    Shared on_loop = *shared;
    on_loop.executor = loop;
    if (tls) on_loop.upstream = std::make_shared<Shared::Upstream>(loop, tls);
    per_loop.push_back(std::move(on_loop));
  }
  const auto first = own->executors().front();
  asio::co_spawn(first, serve::accept_loop(std::move(per_loop), std::move(acceptor)), asio::detached);
  zarnet_platform::log::info(serve::log_target, "model relay listening",
                             {{"address", serve::endpoint_text(address)}, {"loops", own->size()}});
  co_return Relay(address, std::move(own), std::move(*shared));
}

}  // namespace zarnet_runner::relay
