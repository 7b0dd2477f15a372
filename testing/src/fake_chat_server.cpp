// The fake chat server's listener and WebSocket side. It owns the port: a WebSocket
// upgrade on /v1/ws stays here, every other connection is spliced to the HTTP side
// (an HttpServer on a port of its own), which answers and records the requests.
#include "zarnet_testing/fake_chat_server.hpp"

#include "fake_chat_server_state.hpp"

#include "zarnet_proto/event.hpp"
#include "zarnet_proto/pb.hpp"
#include "zarnet_proto/proof.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <botan/ecdsa.h>
#include <botan/ed25519.h>
#include <botan/pubkey.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace zarnet_testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace api = zarnet::api::v1;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void fatal(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fake chat server: %s: %s\n", what, detail.c_str());
  std::abort();
}

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The server's own check of a signature: Botan directly, not the client's code.
bool verifies(const SignerKey& key, std::string_view message, std::string_view signature) {
  try {
    const auto& bytes = key.bytes;
    const std::vector<std::uint8_t> sig(signature.begin(), signature.end());
    const auto* msg = reinterpret_cast<const std::uint8_t*>(message.data());
    if (key.algorithm == zarnet_proto::keys::Algorithm::Ed25519) {
      Botan::Ed25519_PublicKey pub{bytes};
      Botan::PK_Verifier verifier{pub, "Pure"};
      return verifier.verify_message(msg, message.size(), sig.data(), sig.size());
    }
    Botan::EC_Group group{"secp256r1"};
    Botan::ECDSA_PublicKey pub{group, group.OS2ECP(bytes)};
    Botan::PK_Verifier verifier{pub, "EMSA1(SHA-256)"};
    return verifier.verify_message(msg, message.size(), sig.data(), sig.size());
  } catch (const std::exception&) {
    return false;
  }
}

bool verifies_any(const std::vector<SignerKey>& keys, std::string_view message, std::string_view signature) {
  return std::any_of(keys.begin(), keys.end(),
                     [&](const SignerKey& key) { return verifies(key, message, signature); });
}

api::ServerFrame error_frame(std::int32_t code, std::string message, std::uint32_t sub_id = 0,
                             std::uint64_t retry_after_ms = 0) {
  api::ServerFrame frame;
  auto& e = *frame.mutable_error();
  e.set_code(static_cast<api::ErrorCode>(code));
  e.set_message(std::move(message));
  e.set_sub_id(sub_id);
  e.set_retry_after_ms(retry_after_ms);
  return frame;
}

bool matches(const ServerSubscription& sub, const StoredEvent& event) {
  const auto in = [](const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
  };
  return in(sub.scopes, event.header.scope()) && (sub.types.empty() || in(sub.types, event.header.type()));
}

api::ServerFrame event_frame(std::uint32_t sub_id, const StoredEvent& stored) {
  api::ServerFrame frame;
  auto& e = *frame.mutable_event();
  e.set_sub_id(sub_id);
  e.set_seq(stored.seq);
  *e.mutable_event() = stored.event;
  e.set_received_at_ms(stored.received_at_ms);
  return frame;
}

}  // namespace

std::uint64_t FakeChatServer::State::append(zarnet::event::v1::SignedEvent event,
                                            zarnet::event::v1::EventHeader header, std::string event_id) {
  if (auto it = seq_of.find(event_id); it != seq_of.end()) return it->second;
  StoredEvent stored{.seq = log.size() + 1,
                     .event_id = event_id,
                     .header = std::move(header),
                     .event = std::move(event),
                     .received_at_ms = now_ms()};
  seq_of.emplace(std::move(event_id), stored.seq);
  for (auto& session : ready) {
    for (auto& [sub_id, sub] : session->subscriptions) {
      if (matches(sub, stored)) session->put(event_frame(sub_id, stored));
    }
  }
  log.push_back(std::move(stored));
  return log.back().seq;
}

void FakeChatServer::State::with_session(std::size_t number, std::function<void(Session&)> f) {
  asio::post(ioc, [this, number, f = std::move(f)] {
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock{mutex};
      if (number == 0 || number > ready.size()) return;
      session = ready[number - 1];
    }
    f(*session);
  });
}

namespace {

using State = FakeChatServer::State;

template <class Ws>
asio::awaitable<void> write_loop(Ws& ws, std::shared_ptr<Session> session) {
  for (;;) {
    while (session->outbox.empty() && !session->ended) {
      session->wake.expires_at(asio::steady_timer::time_point::max());
      co_await session->wake.async_wait(nothrow);
    }
    if (session->outbox.empty()) co_return;
    auto next = std::move(session->outbox.front());
    session->outbox.pop_front();
    error_code ec;
    if (auto* frame = std::get_if<api::ServerFrame>(&next)) {
      ws.binary(true);
      const auto bytes = frame->SerializeAsString();
      std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(bytes), nothrow);
    } else if (auto* text = std::get_if<wire::Text>(&next)) {
      ws.text(true);
      std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(text->text), nothrow);
    } else if (auto* raw = std::get_if<wire::Binary>(&next)) {
      ws.binary(true);
      std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(raw->bytes), nothrow);
    } else if (std::holds_alternative<wire::Ping>(next)) {
      const websocket::ping_data no_payload;
      std::tie(ec) = co_await ws.async_ping(no_payload, nothrow);
    } else if (std::holds_alternative<wire::Close>(next)) {
      co_await ws.async_close(websocket::close_code::normal, nothrow);
      session->shut();
      ec = asio::error::eof;
    } else if (std::holds_alternative<wire::Drop>(next)) {
      session->shut();
      ec = asio::error::eof;
    } else if (std::holds_alternative<wire::Reset>(next)) {
      session->reset();
      ec = asio::error::connection_reset;
    }
    if (ec) {
      session->ended = true;
      session->outbox.clear();
      co_return;
    }
  }
}

enum class Stage { hello, prove, running, silent };

// Plays a handshake script in place of the usual frame; false when it ends reading.
bool play(Session& session, const std::vector<Outgoing>& script, api::ServerFrame usual, Stage& stage) {
  for (const auto& step : script) {
    if (std::holds_alternative<wire::Usual>(step)) {
      session.put(usual);
    } else if (std::holds_alternative<wire::Silent>(step)) {
      stage = Stage::silent;
      return true;
    } else {
      session.put(step);
    }
  }
  return true;
}

struct Protocol {
  State& st;
  std::shared_ptr<Session> session;
  Stage stage = Stage::hello;

  void record(const api::ClientFrame& frame) {
    std::lock_guard lock{st.mutex};
    session->received.push_back(frame);
  }

  void record_bytes(std::string_view bytes) {
    std::lock_guard lock{st.mutex};
    session->received_bytes.emplace_back(bytes);
  }

  void refuse_handshake(std::int32_t code, std::string message) {
    session->put(error_frame(code, std::move(message)));
    session->put(wire::Close{});
    stage = Stage::silent;
  }

  void on_frame(api::ClientFrame& frame, std::string_view bytes) {
    record(frame);
    switch (stage) {
      case Stage::silent: return;
      case Stage::hello: return on_hello(frame);
      case Stage::prove: return on_prove(frame);
      case Stage::running: return on_running(frame, bytes);
    }
  }

  void on_hello(api::ClientFrame& frame) {
    if (!frame.has_hello()) return refuse_handshake(api::ERROR_CODE_UNAUTHENTICATED, "expected Hello");
    std::optional<std::vector<Outgoing>> script;
    {
      std::lock_guard lock{st.mutex};
      st.hellos.push_back(frame.hello());
      script = st.hello_script;
    }
    st.touched();
    if (!st.options.session_token.empty() && frame.hello().session_token() != st.options.session_token) {
      return refuse_handshake(api::ERROR_CODE_UNAUTHENTICATED, "unknown session");
    }
    session->challenge.assign(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(session->challenge.data()), 32) != 1) {
      fatal("random bytes", "RAND_bytes failed");
    }
    api::ServerFrame welcome;
    welcome.mutable_welcome()->set_challenge(session->challenge);
    welcome.mutable_welcome()->set_server_time_ms(now_ms());
    welcome.mutable_welcome()->set_community(st.options.community);
    stage = Stage::prove;
    if (script) {
      play(*session, *script, std::move(welcome), stage);
    } else {
      session->put(std::move(welcome));
    }
  }

  void on_prove(api::ClientFrame& frame) {
    if (!frame.has_prove()) return refuse_handshake(api::ERROR_CODE_UNAUTHENTICATED, "expected Prove");
    const auto proof = zarnet_proto::proof::proof_message(st.options.community, session->challenge);
    const std::string_view message{reinterpret_cast<const char*>(proof.data()), proof.size()};
    std::vector<SignerKey> keys;
    {
      std::lock_guard lock{st.mutex};
      keys = st.keys;
    }
    if (!verifies_any(keys, message, frame.prove().signature())) {
      return refuse_handshake(api::ERROR_CODE_UNAUTHENTICATED, "the proof does not verify");
    }
    api::ServerFrame ready;
    ready.mutable_ready()->set_actor(st.options.actor);
    ready.mutable_ready()->set_key_id(st.options.key_id);
    std::optional<std::vector<Outgoing>> script;
    {
      std::lock_guard lock{st.mutex};
      script = st.prove_script;
      if (!script) {
        st.ready.push_back(session);
        session->number = st.ready.size();
      }
    }
    st.touched();
    stage = Stage::running;
    if (script) {
      play(*session, *script, std::move(ready), stage);
    } else {
      session->put(std::move(ready));
    }
  }

  void on_running(api::ClientFrame& frame, std::string_view bytes) {
    switch (frame.frame_case()) {
      case api::ClientFrame::kPublish: return on_publish(*frame.mutable_publish(), bytes);
      case api::ClientFrame::kSubscribe: return on_subscribe(frame.subscribe());
      case api::ClientFrame::kUnsubscribe: {
        std::lock_guard lock{st.mutex};
        session->subscriptions.erase(frame.unsubscribe().sub_id());
        return;
      }
      case api::ClientFrame::kEphemeral: return on_ephemeral(*frame.mutable_ephemeral());
      case api::ClientFrame::kPing: {
        api::ServerFrame pong;
        pong.mutable_pong()->set_nonce(frame.ping().nonce());
        session->put(std::move(pong));
        return;
      }
      case api::ClientFrame::kHello:
      case api::ClientFrame::kProve:
      case api::ClientFrame::kSetPresence:
      case api::ClientFrame::FRAME_NOT_SET: return;
    }
  }

  void answer(const Published& published, const Verdict& verdict) {
    answer_publish(st, *session, published, verdict);
  }

  void on_publish(api::Publish& publish, std::string_view bytes) {
    Published published{.connection = session->number,
                        .event_id = zarnet_proto::event::EventId::of_header(publish.event().header()).to_string(),
                        .publish = publish,
                        .bytes = std::string(bytes)};
    std::function<Verdict(const Published&)> script;
    std::vector<SignerKey> keys;
    {
      std::lock_guard lock{st.mutex};
      script = st.publish_script;
      keys = st.keys;
    }
    Verdict verdict = verdict::Accept{};
    if (!zarnet_proto::event::decode_header(publish.event().header())) {
      verdict = verdict::Reject{.code = api::ERROR_CODE_INVALID_EVENT, .message = "bad header"};
    } else if (!verifies_any(keys, publish.event().header(), publish.event().signature())) {
      verdict = verdict::Reject{.code = api::ERROR_CODE_INVALID_EVENT, .message = "bad signature"};
    } else if (script) {
      verdict = script(published);
    }
    // A held publish is recorded and held in one step, so a test that sees it in the
    // record can release it at once.
    {
      std::lock_guard lock{st.mutex};
      st.publishes.push_back(published);
      if (std::holds_alternative<verdict::Hold>(verdict)) st.held.insert_or_assign(published.event_id, published);
    }
    st.touched();
    if (!std::holds_alternative<verdict::Hold>(verdict)) answer(published, verdict);
  }

  void on_subscribe(const api::Subscribe& subscribe) {
    ServerSubscription sub{.sub_id = subscribe.sub_id(),
                           .scopes = {subscribe.scopes().begin(), subscribe.scopes().end()},
                           .types = {subscribe.types().begin(), subscribe.types().end()},
                           .from_seq = subscribe.from_seq()};
    std::uint64_t last = sub.from_seq;
    {
      std::lock_guard lock{st.mutex};
      if (st.muted) {
        session->subscriptions[sub.sub_id] = sub;
        st.touched();
        return;
      }
      for (const auto& stored : st.log) {
        if (stored.seq > sub.from_seq && matches(sub, stored)) {
          session->put(event_frame(sub.sub_id, stored));
          last = stored.seq;
        }
      }
      session->subscriptions[sub.sub_id] = sub;
    }
    st.touched();
    api::ServerFrame caught_up;
    caught_up.mutable_caught_up()->set_sub_id(sub.sub_id);
    caught_up.mutable_caught_up()->set_seq(last);
    session->put(std::move(caught_up));
  }

  // Signals go to the other connections that follow the scope, with the sender set.
  void on_ephemeral(api::Ephemeral& ephemeral) {
    api::ServerFrame frame;
    *frame.mutable_ephemeral() = ephemeral;
    frame.mutable_ephemeral()->set_sender(st.options.actor);
    std::lock_guard lock{st.mutex};
    for (auto& other : st.ready) {
      if (other == session) continue;
      for (const auto& [id, sub] : other->subscriptions) {
        if (std::find(sub.scopes.begin(), sub.scopes.end(), ephemeral.scope()) != sub.scopes.end()) {
          other->put(frame);
          break;
        }
      }
    }
  }

  static void answer_publish(State& st, Session& session, const Published& published, const Verdict& verdict) {
    if (std::holds_alternative<verdict::Hold>(verdict)) {
      std::lock_guard lock{st.mutex};
      st.held.insert_or_assign(published.event_id, published);
      return;
    }
    if (std::holds_alternative<verdict::Drop>(verdict)) {
      session.put(wire::Drop{});
      return;
    }
    api::ServerFrame frame;
    if (const auto* reject = std::get_if<verdict::Reject>(&verdict)) {
      auto& r = *frame.mutable_rejected();
      r.set_event_id(published.event_id);
      r.set_code(static_cast<api::ErrorCode>(reject->code));
      r.set_message(reject->message);
      r.set_retry_after_ms(reject->retry_after_ms);
      for (const auto& scope : reject->blocking_scopes) r.add_blocking_scopes(scope);
      session.put(std::move(frame));
      return;
    }
    std::uint64_t seq = 0;
    {
      std::lock_guard lock{st.mutex};
      if (published.publish.deliver_at_ms() != 0) {
        st.scheduled.push_back(published);
      } else {
        auto header = zarnet_proto::event::decode_header(published.publish.event().header());
        seq = st.append(published.publish.event(), std::move(*header), published.event_id);
      }
    }
    st.touched();
    frame.mutable_ack()->set_event_id(published.event_id);
    frame.mutable_ack()->set_seq(seq);
    session.put(std::move(frame));
  }
};

template <class Next>
asio::awaitable<void> serve_ws(State& st, Next next, http::request<http::empty_body> request) {
  {
    Headers lines;
    for (const auto& field : request) lines.push_back({std::string(field.name_string()), std::string(field.value())});
    std::lock_guard lock{st.mutex};
    st.upgrades.push_back(std::move(lines));
  }
  websocket::stream<Next> ws{std::move(next)};
  if (auto [ec] = co_await ws.async_accept(request, nothrow); ec) co_return;
  auto session = std::make_shared<Session>(co_await asio::this_coro::executor);
  session->shut = [&ws] {
    error_code ignored;
    beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close(ignored);
  };
  // Lingering for no time makes close() send an RST in place of a FIN.
  session->reset = [&ws] {
    error_code ignored;
    beast::get_lowest_layer(ws).set_option(asio::socket_base::linger(true, 0), ignored);
    beast::get_lowest_layer(ws).close(ignored);
  };
  {
    std::lock_guard lock{st.mutex};
    ++st.open;
  }
  st.touched();
  bool writer_done = false;
  asio::steady_timer writer_end{co_await asio::this_coro::executor, asio::steady_timer::time_point::max()};
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> {
        co_await write_loop(ws, session);
        writer_done = true;
        writer_end.cancel();
      },
      asio::detached);

  Protocol protocol{st, session};
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, nothrow);
    if (ec) break;
    if (!ws.got_binary()) continue;
    api::ClientFrame frame;
    const auto data = buffer.cdata();
    const std::string_view bytes{static_cast<const char*>(data.data()), data.size()};
    protocol.record_bytes(bytes);
    if (!frame.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) continue;
    protocol.on_frame(frame, bytes);
  }
  session->ended = true;
  session->wake.cancel();
  while (!writer_done) co_await writer_end.async_wait(nothrow);
  session->shut();
  {
    std::lock_guard lock{st.mutex};
    --st.open;
  }
  st.touched();
}

// Everything that is not our WebSocket goes to the HTTP side as it came.
template <class Next>
asio::awaitable<void> splice(State& st, Next next, std::string already) {
  tcp::socket inner{co_await asio::this_coro::executor};
  const tcp::endpoint http_side{asio::ip::make_address_v4("127.0.0.1"), st.http.port()};
  if (auto [ec] = co_await inner.async_connect(http_side, nothrow); ec) co_return;
  if (auto [ec, n] = co_await asio::async_write(inner, asio::buffer(already), nothrow); ec) co_return;
  bool done = false;
  auto pump = [&done](auto& from, auto& to) -> asio::awaitable<void> {
    char chunk[16 * 1024];
    while (!done) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(chunk), nothrow);
      if (ec) break;
      if (auto [wec, w] = co_await asio::async_write(to, asio::buffer(chunk, n), nothrow); wec) break;
    }
    done = true;
    error_code ignored;
    beast::get_lowest_layer(from).cancel(ignored);
    beast::get_lowest_layer(to).cancel(ignored);
  };
  auto ex = co_await asio::this_coro::executor;
  int running = 2;
  asio::steady_timer both{ex, asio::steady_timer::time_point::max()};
  auto run = [&](auto& from, auto& to) {
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await pump(from, to);
          if (--running == 0) both.cancel();
        },
        asio::detached);
  };
  run(next, inner);
  run(inner, next);
  while (running > 0) co_await both.async_wait(nothrow);
  error_code ignored;
  inner.shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(next).shutdown(tcp::socket::shutdown_both, ignored);
}

template <class Next>
asio::awaitable<void> route(State& st, Next next) {
  std::string head;
  auto [ec, n] = co_await asio::async_read_until(next, asio::dynamic_buffer(head, 64 * 1024), "\r\n\r\n", nothrow);
  if (ec) co_return;
  http::request_parser<http::empty_body> parser;
  parser.eager(false);
  error_code parse_ec;
  parser.put(asio::buffer(head.data(), n), parse_ec);
  const bool ours = !parse_ec && parser.is_header_done() && websocket::is_upgrade(parser.get()) &&
                    parser.get().target().substr(0, parser.get().target().find('?')) == "/v1/ws";
  if (ours && head.size() == n) {
    co_await serve_ws(st, std::move(next), parser.release());
  } else {
    co_await splice(st, std::move(next), std::move(head));
  }
}

asio::awaitable<void> serve_tls(State& st, tcp::socket socket) {
  asio::ssl::stream<tcp::socket> stream{std::move(socket), *st.tls};
  if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, nothrow); ec) co_return;
  co_await route(st, std::move(stream));
}

asio::awaitable<void> accept_loop(State& st) {
  for (;;) {
    auto [ec, socket] = co_await st.acceptor.async_accept(nothrow);
    if (ec == asio::error::operation_aborted || !st.acceptor.is_open()) co_return;
    if (ec) continue;
    socket.set_option(tcp::no_delay(true), ec);
    if (st.tls) {
      asio::co_spawn(st.ioc, serve_tls(st, std::move(socket)), asio::detached);
    } else {
      asio::co_spawn(st.ioc, route(st, std::move(socket)), asio::detached);
    }
  }
}

}  // namespace

FakeChatServer::FakeChatServer() : FakeChatServer(Options{}) {}

FakeChatServer::FakeChatServer(Options options) : state_(std::make_shared<State>(std::move(options))) {
  auto& st = *state_;
  if (st.options.tls) {
    st.tls.emplace(asio::ssl::context::tls_server);
    error_code ec;
    st.tls->use_certificate_chain_file(st.options.tls->cert.string(), ec);
    if (!ec) st.tls->use_private_key_file(st.options.tls->key.string(), asio::ssl::context::pem, ec);
    if (ec) fatal("cannot load its certificate", ec.message());
  }
  error_code ec;
  const tcp::endpoint listen{asio::ip::make_address_v4(st.options.address, ec), 0};
  if (!ec) st.acceptor.open(listen.protocol(), ec);
  if (!ec) st.acceptor.bind(listen, ec);
  if (!ec) st.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fatal("cannot listen on its address", ec.message());
  st.port = st.acceptor.local_endpoint().port();
  add_api_routes(st);
  asio::co_spawn(st.ioc, accept_loop(st), asio::detached);
  st.thread = std::thread([&st] { st.ioc.run(); });
}

FakeChatServer::~FakeChatServer() {
  state_->ioc.stop();
  state_->thread.join();
}

std::string FakeChatServer::base_url() const {
  return (state_->tls ? "https://" : "http://") + state_->options.address + ":" + std::to_string(state_->port);
}

std::string FakeChatServer::ws_url() const {
  return (state_->tls ? "wss://" : "ws://") + state_->options.address + ":" + std::to_string(state_->port) + "/v1/ws";
}

unsigned short FakeChatServer::port() const { return state_->port; }

HttpServer& FakeChatServer::http() { return state_->http; }

void FakeChatServer::on_hello(std::vector<Outgoing> instead) {
  std::lock_guard lock{state_->mutex};
  state_->hello_script = std::move(instead);
}

void FakeChatServer::on_prove(std::vector<Outgoing> instead) {
  std::lock_guard lock{state_->mutex};
  state_->prove_script = std::move(instead);
}

void FakeChatServer::on_publish(std::function<Verdict(const Published&)> script) {
  std::lock_guard lock{state_->mutex};
  state_->publish_script = std::move(script);
}

bool FakeChatServer::release(const std::string& event_id, Verdict verdict) {
  Published published;
  {
    std::lock_guard lock{state_->mutex};
    auto node = state_->held.extract(event_id);
    if (!node) return false;
    published = std::move(node.mapped());
  }
  auto& st = *state_;
  st.with_session(published.connection, [&st, published, verdict = std::move(verdict)](Session& session) {
    Protocol::answer_publish(st, session, published, verdict);
  });
  return true;
}

std::uint64_t FakeChatServer::store(zarnet::event::v1::SignedEvent event) {
  auto header = zarnet_proto::event::decode_header(event.header());
  if (!header) fatal("store", "the event's header does not decode");
  auto id = zarnet_proto::event::EventId::of_header(event.header()).to_string();
  std::promise<std::uint64_t> seq;
  auto future = seq.get_future();
  // Appended on the server's thread, where deliveries are queued.
  asio::post(state_->ioc, [st = state_, &seq, event = std::move(event), header = std::move(*header),
                           id = std::move(id)]() mutable {
    std::uint64_t at = 0;
    {
      std::lock_guard lock{st->mutex};
      at = st->append(std::move(event), std::move(header), std::move(id));
    }
    st->touched();
    seq.set_value(at);
  });
  return future.get();
}

void FakeChatServer::send(std::size_t connection, Outgoing what) {
  state_->with_session(connection, [what = std::move(what)](Session& s) { s.put(what); });
}

void FakeChatServer::revoke_scope(std::size_t connection, std::uint32_t sub_id, std::string scope) {
  auto st = state_;
  st->with_session(connection, [st, sub_id, scope = std::move(scope)](Session& s) {
    {
      std::lock_guard lock{st->mutex};
      if (auto it = s.subscriptions.find(sub_id); it != s.subscriptions.end()) {
        std::erase(it->second.scopes, scope);
      }
    }
    api::ServerFrame frame;
    frame.mutable_scope_revoked()->set_sub_id(sub_id);
    frame.mutable_scope_revoked()->set_scope(scope);
    s.put(std::move(frame));
  });
}

void FakeChatServer::resync(std::size_t connection, std::uint32_t sub_id, std::uint64_t from_seq) {
  auto st = state_;
  st->with_session(connection, [st, sub_id, from_seq](Session& s) {
    {
      std::lock_guard lock{st->mutex};
      s.subscriptions.erase(sub_id);
    }
    api::ServerFrame frame;
    frame.mutable_resync()->set_sub_id(sub_id);
    frame.mutable_resync()->set_from_seq(from_seq);
    s.put(std::move(frame));
  });
}

void FakeChatServer::error(std::size_t connection, std::int32_t code, std::string message, std::uint32_t sub_id,
                           std::uint64_t retry_after_ms) {
  auto st = state_;
  st->with_session(connection, [st, code, message = std::move(message), sub_id, retry_after_ms](Session& s) {
    if (sub_id != 0) {
      std::lock_guard lock{st->mutex};
      s.subscriptions.erase(sub_id);
    }
    s.put(error_frame(code, message, sub_id, retry_after_ms));
  });
}

void FakeChatServer::notify(std::size_t connection, api::Notification notification) {
  api::ServerFrame frame;
  *frame.mutable_notification() = std::move(notification);
  send(connection, std::move(frame));
}

void FakeChatServer::presence(std::size_t connection, api::PresenceChanges changes) {
  api::ServerFrame frame;
  *frame.mutable_presence() = std::move(changes);
  send(connection, std::move(frame));
}

void FakeChatServer::ephemeral(std::size_t connection, api::Ephemeral ephemeral) {
  api::ServerFrame frame;
  *frame.mutable_ephemeral() = std::move(ephemeral);
  send(connection, std::move(frame));
}

void FakeChatServer::close(std::size_t connection) { send(connection, wire::Close{}); }
void FakeChatServer::drop(std::size_t connection) { send(connection, wire::Drop{}); }

void FakeChatServer::set_channels(std::vector<api::ChannelInfo> channels) {
  std::lock_guard lock{state_->mutex};
  state_->channels = std::move(channels);
}

void FakeChatServer::set_members(std::string channel, std::vector<std::string> members) {
  std::lock_guard lock{state_->mutex};
  state_->members[std::move(channel)] = std::move(members);
}

void FakeChatServer::accept_key(zarnet_proto::keys::Algorithm algorithm, std::vector<std::uint8_t> public_key) {
  std::lock_guard lock{state_->mutex};
  state_->keys.push_back(SignerKey{algorithm, std::move(public_key)});
}

void FakeChatServer::set_people(std::vector<api::PersonInfo> people) {
  std::lock_guard lock{state_->mutex};
  state_->people = std::move(people);
}

void FakeChatServer::set_community(api::GetCommunityResponse community) {
  std::lock_guard lock{state_->mutex};
  state_->community = std::move(community);
}

void FakeChatServer::set_pins(std::string channel, std::vector<std::string> event_ids) {
  std::lock_guard lock{state_->mutex};
  state_->pins.insert_or_assign(std::move(channel), std::move(event_ids));
}

void FakeChatServer::set_calls(std::string channel, std::vector<api::CallRecord> calls) {
  std::lock_guard lock{state_->mutex};
  state_->calls.insert_or_assign(std::move(channel), std::move(calls));
}

void FakeChatServer::set_workflows(std::vector<api::WorkflowInfo> workflows) {
  std::lock_guard lock{state_->mutex};
  state_->workflows = std::move(workflows);
}

void FakeChatServer::mute_subscriptions(bool muted) {
  std::lock_guard lock{state_->mutex};
  state_->muted = muted;
}

std::size_t FakeChatServer::connections_ready() const {
  std::lock_guard lock{state_->mutex};
  return state_->ready.size();
}

std::size_t FakeChatServer::connections_open() const {
  std::lock_guard lock{state_->mutex};
  return state_->open;
}

std::vector<api::ClientFrame> FakeChatServer::received(std::size_t connection) const {
  std::lock_guard lock{state_->mutex};
  if (connection == 0 || connection > state_->ready.size()) return {};
  return state_->ready[connection - 1]->received;
}

std::vector<std::string> FakeChatServer::received_bytes(std::size_t connection) const {
  std::lock_guard lock{state_->mutex};
  if (connection == 0 || connection > state_->ready.size()) return {};
  return state_->ready[connection - 1]->received_bytes;
}

std::vector<Headers> FakeChatServer::upgrades() const {
  std::lock_guard lock{state_->mutex};
  return state_->upgrades;
}

std::vector<api::Hello> FakeChatServer::hellos() const {
  std::lock_guard lock{state_->mutex};
  return state_->hellos;
}

std::vector<Published> FakeChatServer::publishes() const {
  std::lock_guard lock{state_->mutex};
  return state_->publishes;
}

std::vector<StoredEvent> FakeChatServer::events() const {
  std::lock_guard lock{state_->mutex};
  return state_->log;
}

std::vector<StoredEvent> FakeChatServer::events_in(std::string_view scope) const {
  std::lock_guard lock{state_->mutex};
  std::vector<StoredEvent> found;
  for (const auto& e : state_->log) {
    if (e.header.scope() == scope) found.push_back(e);
  }
  return found;
}

std::vector<Published> FakeChatServer::scheduled() const {
  std::lock_guard lock{state_->mutex};
  return state_->scheduled;
}

std::vector<ServerSubscription> FakeChatServer::subscriptions(std::size_t connection) const {
  std::lock_guard lock{state_->mutex};
  if (connection == 0 || connection > state_->ready.size()) return {};
  std::vector<ServerSubscription> subs;
  for (const auto& [id, sub] : state_->ready[connection - 1]->subscriptions) subs.push_back(sub);
  return subs;
}

std::uint64_t FakeChatServer::head() const {
  std::lock_guard lock{state_->mutex};
  return state_->log.size();
}

bool FakeChatServer::wait_until(const std::function<bool(const FakeChatServer&)>& condition,
                                std::chrono::milliseconds within) const {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::unique_lock lock{state_->mutex};
  for (;;) {
    lock.unlock();
    if (condition(*this)) return true;
    lock.lock();
    if (state_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      return condition(*this);
    }
  }
}

asio::awaitable<bool> FakeChatServer::eventually(std::function<bool(const FakeChatServer&)> condition,
                                                 std::chrono::milliseconds within) const {
  const auto deadline = std::chrono::steady_clock::now() + within;
  asio::steady_timer tick{co_await asio::this_coro::executor};
  while (!condition(*this)) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    tick.expires_after(std::chrono::milliseconds(1));
    co_await tick.async_wait(nothrow);
  }
  co_return true;
}

Response reply(const google::protobuf::MessageLite& message) {
  return Response{.status = 200,
                  .headers = {{"Content-Type", "application/x-protobuf"}},
                  .body = message.SerializeAsString()};
}

Response refuse(unsigned status, std::int32_t code, std::string message, std::uint64_t retry_after_ms) {
  api::ErrorResponse body;
  body.set_code(static_cast<api::ErrorCode>(code));
  body.set_message(std::move(message));
  body.set_retry_after_ms(retry_after_ms);
  auto response = reply(body);
  response.status = status;
  return response;
}

}  // namespace zarnet_testing
