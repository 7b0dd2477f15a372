/*
 * Drives Connection over real sockets against a FakeChatServer, from the handshake through
 * publishing and subscriptions to the closing of the socket. A test makes an identity, starts a
 * server that knows its public key, scripts the server's answers where the usual ones won't do,
 * and then runs a coroutine that connects and checks what the client reports. What the server
 * recorded is checked with server.eventually while the connection lives, or after run has
 * returned. Client and server work at the same time, so a test waits for a frame to arrive before
 * it relies on it. Some checks read the bytes as sent, because decoding hides the difference
 * between an absent field and a default one.
 */
#include "zarnet_client/connection.hpp"

#include "zarnet_client/client.hpp"
#include "zarnet_testing/co_assert.hpp"
#include "zarnet_testing/fake_chat_server.hpp"
#include "zarnet_testing/keys.hpp"
#include "zarnet_testing/run.hpp"
#include "zarnet_testing/test_ca.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <exception>
#include <functional>

namespace {

namespace asio = boost::asio;
namespace api = zarnet::api::v1;
using namespace std::chrono_literals;
using zarnet_client::Identity;
using zarnet_client::connection::ConnectOptions;
using zarnet_client::connection::Connection;
using zarnet_client::connection::Subscription;
using zarnet_client::connection::SubscriptionItem;
using zarnet_client::error::Error;
using zarnet_testing::FakeChatServer;
namespace verdict = zarnet_testing::verdict;
namespace wire = zarnet_testing::wire;
namespace item = zarnet_client::connection::item;

// Identity and server have to name the same community letter for letter, or connect fails with a
// Protocol error, as the CommunityMismatchByCase row below shows.
constexpr std::string_view community = "did:zarnet:test";

// gtest's ASSERT_* return from a function; this ends a coroutine body instead.
#define CO_FAIL()                     \
  do {                                \
    ADD_FAILURE() << "cannot go on"; \
    co_return;                        \
  } while (false)

// The seed changes only the key. Two identities with different seeds claim the same actor and key
// id, so nothing but their signatures tells them apart, which the refusal tests rely on.
Identity make_identity(std::uint8_t seed = 7) {
  return Identity{zarnet_testing::test_key(seed), std::string(community), "did:zarnet:test:a:bot", "key-1"};
}

// Gives the server the public half of the identity's key, against which it checks the handshake
// proof and the event signatures. The actor and key id repeat the literals in make_identity, so
// change them together.
FakeChatServer::Options options_for(const Identity& identity) {
  return {.community = std::string(community),
          .key = identity.key().public_key(),
          .actor = "did:zarnet:test:a:bot",
          .key_id = "key-1"};
}

using zarnet_testing::run;

zarnet::event::v1::SignedEvent message_event(const Identity& identity, std::string scope, std::string text) {
  return *identity.sign("zarnet.chat.v1.Message", std::move(scope), {}, std::move(text));
}

std::string id_of(const zarnet::event::v1::SignedEvent& event) {
  return zarnet_proto::event::EventId::of_header(event.header()).to_string();
}

// Suspends only the calling coroutine: the timer runs on that coroutine's executor, and other
// tasks there go on meanwhile. The races below also use it as the side that finishes first.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t{co_await asio::this_coro::executor, d};
  co_await t.async_wait(asio::use_awaitable);
}

// Starts a task at once (co_spawn with use_awaitable would wait to be awaited).
template <class T>
std::shared_ptr<std::optional<T>> start(asio::any_io_executor ex, asio::awaitable<T> task) {
  // The slot is shared by the caller and the completion handler, so it lives until the later of
  // them lets go. It stays empty until the task has ended, which is what join looks at.
  auto out = std::make_shared<std::optional<T>>();
  asio::co_spawn(ex, std::move(task), [out](std::exception_ptr, T value) { *out = std::move(value); });
  return out;
}

// Looks at the slot about once a millisecond. The pause between looks is needed: a loop that
// didn't suspend would keep the executor from running the very task it waits for.
template <class T>
asio::awaitable<T> join(std::shared_ptr<std::optional<T>> started) {
  while (!*started) co_await pause(1ms);
  // The result is moved out and the slot stays filled, so a second join on the same task would
  // return at once with a moved-from value.
  co_return std::move(**started);
}

// Gives nullptr both for an error and for an item of another kind, so one check against nullptr
// covers both. The pointer leads into the argument: with the temporary result of a co_await it is
// good only within that expression, which is why the tests that read an item's members first keep
// the result in a variable.
template <class Kind>
const Kind* as(const std::expected<SubscriptionItem, Error>& got) {
  return got ? std::get_if<Kind>(&*got) : nullptr;
}

// One field of a protobuf message as it sits on the wire: its number and its varint
// value or its bytes.
struct WireField {
  // The wire type itself isn't kept. A varint field leaves bytes empty, and a length-delimited one
  // leaves value at 0.
  std::uint32_t number = 0;
  std::uint64_t value = 0;  // wire type 0
  std::string bytes;        // wire type 2
};

// The top-level fields of a message read straight off its bytes, so that a test sees
// what was sent and not a decoded copy; nullopt for other wire types or short bytes.
std::optional<std::vector<WireField>> wire_fields(std::string_view bytes) {
  // Takes one varint off the front of bytes, seven bits per byte with the lowest group first; a
  // set top bit means that more follow. For example, ac 02 gives 0x2c = 44 from the first byte and
  // 2 << 7 = 256 from the second, 300 together.
  const auto varint = [&bytes](std::uint64_t& out) {
    out = 0;
    // The shifts run from 0 to 63, so at most ten bytes are read. Running out of bytes, or a tenth
    // byte that still has its top bit set, ends the loop and returns false.
    for (int shift = 0; shift < 64 && !bytes.empty(); shift += 7) {
      const auto b = static_cast<unsigned char>(bytes.front());
      bytes.remove_prefix(1);
      out |= std::uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  };
  std::vector<WireField> fields;
  // Empty input gives an empty list, not nullopt, since a protobuf message with no fields set has
  // no bytes.
  while (!bytes.empty()) {
    std::uint64_t key = 0;
    if (!varint(key)) return std::nullopt;
    // The low three bits of the key are the wire type and the rest is the field number: key 10 is
    // field 1 with type 2 (bytes), and key 16 is field 2 with type 0 (varint).
    WireField field{.number = static_cast<std::uint32_t>(key >> 3)};
    if ((key & 7) == 0) {
      if (!varint(field.value)) return std::nullopt;
    } else if ((key & 7) == 2) {
      std::uint64_t length = 0;
      // The length is compared with what is left before anything is cut off. substr would quietly
      // return fewer bytes, and remove_prefix past the end is undefined.
      if (!varint(length) || length > bytes.size()) return std::nullopt;
      field.bytes = std::string(bytes.substr(0, length));
      bytes.remove_prefix(length);
    } else {
      return std::nullopt;
    }
    fields.push_back(std::move(field));
  }
  return fields;
}

// The fields inside a ClientFrame message that holds exactly the one member `number`.
std::optional<std::vector<WireField>> member_fields(std::string_view frame, std::uint32_t number) {
  // The tests below ask for member 3, a publish, and member 6, an ephemeral signal. A second
  // member beside it, or a repeat of the same one, gives nullopt.
  auto outer = wire_fields(frame);
  if (!outer || outer->size() != 1 || (*outer)[0].number != number) return std::nullopt;
  return wire_fields((*outer)[0].bytes);
}

// Keeps wire order and repeats, so comparing the result with {1, 2} also shows that no field was
// added or sent twice.
std::vector<std::uint32_t> numbers(const std::vector<WireField>& fields) {
  std::vector<std::uint32_t> out;
  for (const auto& f : fields) out.push_back(f.number);
  return out;
}

TEST(Handshake, ConnectsAndKeepsWhatReadyNamed) {
  auto identity = make_identity();
  FakeChatServer server{options_for(identity)};
  run([&]() -> asio::awaitable<void> {
    // The address goes through ws_url here, as it would for a caller who has only the base
    // address, so its result is also tried on a live server.
    auto conn = co_await Connection::connect(zarnet_client::ws_url(server.base_url()), "session-token", identity);
    // gtest evaluates what follows << only when the check fails. That matters here, because
    // error() may not be called on a result that holds a value.
    EXPECT_TRUE(conn.has_value()) << conn.error().message();
    if (!conn) co_return;
    EXPECT_EQ(conn->actor(), "did:zarnet:test:a:bot");
    EXPECT_EQ(conn->key_id(), "key-1");
  });
  ASSERT_EQ(server.hellos().size(), 1u);
  const auto hello = server.hellos()[0];
  EXPECT_EQ(hello.session_token(), "session-token");
  EXPECT_EQ(hello.client_info().name(), "zarnet-client");
  EXPECT_EQ(hello.client_info().version(), "0.0.0");
  const auto frames = server.received(1);
  // Frames are listed as they came, the hello at 0 and the proof at 1. Without both, the indexing
  // below would run past the end, so this check has to stop the test.
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[1].prove().key_id(), "key-1");
  EXPECT_EQ(frames[1].prove().signature().size(), 64u);
}

// The standard opening request and nothing more: no token, no user agent, no
// extension, each header once.
TEST(Handshake, TheOpeningRequestCarriesOnlyTheStandardHeaders) {
  auto identity = make_identity();
  FakeChatServer server{options_for(identity)};
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await Connection::connect(server.ws_url(), "session-token", identity);
    EXPECT_TRUE(conn.has_value());
  });
  const auto upgrades = server.upgrades();
  ASSERT_EQ(upgrades.size(), 1u);
  auto lines = upgrades[0];
  // The key is 16 fresh random bytes in base64.
  for (auto& line : lines) {
    if (line.name != "Sec-WebSocket-Key") continue;
    // Sixteen bytes make six base64 groups of four characters, the last one padded: 24 in all. The
    // value differs on each connection, so a fixed word replaces it before the comparison below.
    EXPECT_EQ(line.value.size(), 24u);
    line.value = "(key)";
  }
  // Comparing the whole list at once makes an extra, missing or repeated header fail, which
  // looking up single names would not.
  EXPECT_EQ(lines, (zarnet_testing::Headers{{"Host", "127.0.0.1:" + std::to_string(server.port())},
                                            {"Upgrade", "websocket"},
                                            {"Connection", "upgrade"},
                                            {"Sec-WebSocket-Key", "(key)"},
                                            {"Sec-WebSocket-Version", "13"}}));
}

// A Welcome for a community the caller picks: a wrong or empty one to make the client refuse the
// server, or the right one to send where Ready is due.
api::ServerFrame welcome_for(std::string community_name) {
  api::ServerFrame f;
  f.mutable_welcome()->set_community(std::move(community_name));
  f.mutable_welcome()->set_challenge(std::string(32, 'x'));
  return f;
}

// The code is cast from a plain number so that the table can also send one the client doesn't pass
// on: 12 comes out as code 0 with its message kept.
api::ServerFrame error_frame(std::int32_t code, std::string message, std::uint64_t retry) {
  api::ServerFrame f;
  f.mutable_error()->set_code(static_cast<api::ErrorCode>(code));
  f.mutable_error()->set_message(std::move(message));
  f.mutable_error()->set_retry_after_ms(retry);
  f.mutable_error()->set_sub_id(3);  // ignored by the handshake
  return f;
}

// A well-formed frame that has no place in the handshake, so the client must refuse it for its
// kind and not for its bytes.
api::ServerFrame ack_frame() {
  api::ServerFrame f;
  f.mutable_ack()->set_seq(1);
  return f;
}

// One way for the handshake to go wrong. A script left as nullopt keeps the server's usual answer
// at that step, so a case with only on_prove gets past the Welcome first. The expected error is
// compared whole, including message and retry time.
struct HandshakeCase {
  std::string name;
  std::optional<std::vector<zarnet_testing::Outgoing>> on_hello;
  std::optional<std::vector<zarnet_testing::Outgoing>> on_prove;
  Error expected;
};

// "\xa2\x01\x00" is field 20, length 0: a member the decoder does not know.
const std::vector<HandshakeCase> handshake_failures = {
    {"CommunityMismatchByCase", std::vector<zarnet_testing::Outgoing>{welcome_for("did:zarnet:TEST")}, std::nullopt,
     Error::Protocol{"server is community did:zarnet:TEST, identity is for did:zarnet:test"}},
    {"WelcomeWithoutCommunity", std::vector<zarnet_testing::Outgoing>{welcome_for("")}, std::nullopt,
     Error::Protocol{"server is community , identity is for did:zarnet:test"}},
    {"CloseBeforeWelcome", std::vector<zarnet_testing::Outgoing>{wire::Close{}}, std::nullopt, Error::Closed{}},
    {"DropBeforeWelcome", std::vector<zarnet_testing::Outgoing>{wire::Drop{}}, std::nullopt, Error::Closed{}},
    {"SilentServer", std::vector<zarnet_testing::Outgoing>{wire::Silent{}}, std::nullopt, Error::Timeout{}},
    {"SkippedMessagesDoNotRestartTheWait",
     std::vector<zarnet_testing::Outgoing>{wire::Ping{}, wire::Text{"hi"}, wire::Silent{}}, std::nullopt,
     Error::Timeout{}},
    {"ErrorInsteadOfWelcome", std::vector<zarnet_testing::Outgoing>{error_frame(6, "slow down", 1500)}, std::nullopt,
     Error::Api{6, "slow down", 1500}},
    {"ErrorCodeOutOfRange", std::vector<zarnet_testing::Outgoing>{error_frame(12, "new code", 0)}, std::nullopt,
     Error::Api{0, "new code", 0}},
    {"AckInsteadOfWelcome", std::vector<zarnet_testing::Outgoing>{ack_frame()}, std::nullopt,
     Error::Protocol{"expected Welcome"}},
    {"EmptyMessage", std::vector<zarnet_testing::Outgoing>{wire::Binary{""}}, std::nullopt,
     Error::Protocol{"empty frame"}},
    {"OnlyUnknownMember", std::vector<zarnet_testing::Outgoing>{wire::Binary{std::string("\xa2\x01\x00", 3)}},
     std::nullopt, Error::Protocol{"empty frame"}},
    {"SecondWelcomeInsteadOfReady", std::nullopt,
     std::vector<zarnet_testing::Outgoing>{welcome_for(std::string(community))}, Error::Protocol{"expected Ready"}},
    {"SilentAfterProve", std::nullopt, std::vector<zarnet_testing::Outgoing>{wire::Silent{}}, Error::Timeout{}},
};

class HandshakeFails : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeFails, WithTheExpectedError) {
  const auto& c = GetParam();
  auto identity = make_identity();
  FakeChatServer server{options_for(identity)};
  if (c.on_hello) server.on_hello(*c.on_hello);
  if (c.on_prove) server.on_prove(*c.on_prove);
  run([&]() -> asio::awaitable<void> {
    // Keeps the silent cases short. The limit covers the wait as a whole: in
    // SkippedMessagesDoNotRestartTheWait a ping and a text message arrive, and the result must
    // still be Timeout.
    const ConnectOptions short_wait{.handshake_wait = 150ms};
    auto conn = co_await Connection::connect(server.ws_url(), "t", identity, short_wait);
    EXPECT_FALSE(conn.has_value());
    if (!conn) {
      EXPECT_EQ(conn.error(), c.expected) << conn.error().debug();
    }
  });
}

// gtest builds test names from these, so a case name may hold only letters, digits and underscores
// and must be unique in its table.
INSTANTIATE_TEST_SUITE_P(Cases, HandshakeFails, ::testing::ValuesIn(handshake_failures),
                         [](const auto& info) { return info.param.name; });

// How the server ends the stream decides what the client reports: a close message or
// a clean end is Closed; a reset, or a TLS stream cut short without close_notify, is a
// failed transport, a WebSocket error.
struct EndCase {
  std::string name;
  bool tls;
  zarnet_testing::Outgoing end;
  // Only the kind is compared; the details of a transport error are left open and are printed when
  // the check fails.
  Error::Kind expected;
};

// The same Drop appears with two results: over plain TCP it is a clean end of the stream, while
// over TLS it comes without close_notify and counts as a failure.
const std::vector<EndCase> stream_ends = {
    {"Close", false, wire::Close{}, Error::Kind::Closed},
    {"CleanEnd", false, wire::Drop{}, Error::Kind::Closed},
    {"Reset", false, wire::Reset{}, Error::Kind::WebSocket},
    {"TlsClose", true, wire::Close{}, Error::Kind::Closed},
    {"TlsCutShort", true, wire::Drop{}, Error::Kind::WebSocket},
    {"TlsReset", true, wire::Reset{}, Error::Kind::WebSocket},
};

class StreamEnd : public ::testing::TestWithParam<EndCase> {
protected:
  // The certificate names the address the client connects to. With another name the TLS handshake
  // would fail, and connect would give a WebSocket error before the ending under test was reached.
  FakeChatServer::Options options() {
    auto o = options_for(identity);
    if (GetParam().tls) o.tls = ca.leaf({"127.0.0.1"});
    return o;
  }

  Identity identity = make_identity();
  zarnet_testing::TestCa ca;
  // Built from ca, so it must stay declared after it: members are constructed in this order and
  // destroyed in the reverse one.
  zarnet_testing::TrustCa trust{ca};
};

TEST_P(StreamEnd, AfterTheHelloIsWhatConnectGives) {
  const auto& c = GetParam();
  FakeChatServer server{options()};
  // The script holds nothing but the ending, so no Welcome comes and connect itself has to report
  // how the stream ended.
  server.on_hello({c.end});
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await Connection::connect(server.ws_url(), "t", identity);
    CO_ASSERT(!conn.has_value());
    EXPECT_EQ(conn.error().kind(), c.expected) << conn.error().debug();
  });
}

// Sets up everything that can be waiting when the stream ends: two live subscriptions, a third
// already ended by a Resync, and a publish without an answer. Then the server ends the stream, and
// the test checks who gets the reason and who only sees Closed.
TEST_P(StreamEnd, AfterReadyEndsTheLiveSubscriptionsAndTheWaitingPublish) {
  const auto& c = GetParam();
  FakeChatServer server{options()};
  // Holding the answer keeps the publish waiting until the stream ends; otherwise it would succeed
  // long before.
  server.on_publish([](const zarnet_testing::Published&) { return verdict::Hold{}; });
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await Connection::connect(server.ws_url(), "t", identity);
    if (!conn) CO_FAIL();
    auto one = conn->subscribe({"a"}, {}, 0);
    auto two = conn->subscribe({"b"}, {}, 0);
    auto over = conn->subscribe({"c"}, {}, 0);
    if (!one || !two || !over) CO_FAIL();
    // Takes the CaughtUp off each queue, so that the next item read below can only come from the
    // Resync or from the end of the connection.
    for (auto* sub : {&*one, &*two, &*over}) EXPECT_NE(as<item::CaughtUp>(co_await sub->next_within(2s)), nullptr);
    server.resync(1, over->sub_id(), 1);
    EXPECT_NE(as<item::Resync>(co_await over->next_within(2s)), nullptr);
    auto ex = co_await asio::this_coro::executor;
    auto waiting = start(ex, conn->publish(message_event(identity, "a", "held")));
    const auto held = [](const FakeChatServer& s) { return s.publishes().size() == 1; };
    // The stream may end only after the server has the publish. Ended sooner, the connection might
    // be closed before the publish is sent, and a different path would be tested.
    EXPECT_TRUE(co_await server.eventually(held));

    server.send(1, c.end);
    auto lost = co_await join(waiting);
    CO_ASSERT(!lost.has_value());
    EXPECT_EQ(lost.error().kind(), c.expected) << lost.error().debug();
    // After its last item a subscription gives plain Closed on further reads, whatever ended it.
    // In the reset cases the first read below therefore gives WebSocket and the second Closed.
    const auto closed = std::unexpected(Error{Error::Closed{}});
    for (auto* sub : {&*one, &*two}) {
      auto ended = co_await sub->next_within(2s);
      CO_ASSERT(!ended.has_value());
      EXPECT_EQ(ended.error().kind(), c.expected) << ended.error().debug();
      EXPECT_EQ(co_await sub->next_within(2s), closed);
    }
    // Ended before the connection did: nothing of its end reaches it.
    EXPECT_EQ(co_await over->next_within(2s), closed);
    EXPECT_EQ(conn->closed(), Error{Error::Closed{}});  // the publish took the error
    EXPECT_EQ(conn->send_ephemeral("a", "k", ""), std::unexpected(Error{Error::Closed{}}));
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamEnd, ::testing::ValuesIn(stream_ends),
                         [](const auto& info) { return info.param.name; });

TEST(Handshake, GarbageBeforeWelcomeIsADecodeError) {
  auto identity = make_identity();
  FakeChatServer server{options_for(identity)};
  // These bytes don't parse as a frame, which gives Decode. In the table above, an empty message
  // does parse but holds no member, which is a Protocol error instead.
  server.on_hello({wire::Binary{"\x0f\xff\xff"}});
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await Connection::connect(server.ws_url(), "t", identity);
    EXPECT_FALSE(conn.has_value());
    if (!conn) {
      EXPECT_EQ(conn.error().kind(), Error::Kind::Decode) << conn.error().debug();
    }
  });
}

TEST(Handshake, PingAndTextBeforeWelcomeAreSkipped) {
  auto identity = make_identity();
  FakeChatServer server{options_for(identity)};
  // The script replaces the server's normal answer, so it needs Usual at its end to send the real
  // Welcome after the two messages to be skipped.
  server.on_hello({wire::Ping{}, wire::Text{"hello"}, wire::Usual{}});
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await Connection::connect(server.ws_url(), "t", identity);
    EXPECT_TRUE(conn.has_value()) << conn.error().debug();
  });
}

TEST(Handshake, AReadyForAnotherActorIsAccepted) {
  auto identity = make_identity();
  FakeChatServer server{options_for(identity)};
  api::ServerFrame ready;
  ready.mutable_ready()->set_actor("did:zarnet:test:u:someone");
  ready.mutable_ready()->set_key_id("other-key");
  server.on_prove({ready});
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await Connection::connect(server.ws_url(), "t", identity);
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    // The names come from the server's Ready and not from the identity that was passed in, so the
    // two may differ on a live connection.
    EXPECT_EQ(conn->actor(), "did:zarnet:test:u:someone");
    EXPECT_EQ(conn->key_id(), "other-key");
  });
}

TEST(Handshake, AProofWithAnotherKeyIsRefusedByTheServer) {
  auto identity = make_identity(7);
  // Same actor and key id as the identity the server knows, but another key, so the signature in
  // the proof is all that can give it away.
  auto stranger = make_identity(8);
  FakeChatServer server{options_for(identity)};
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await Connection::connect(server.ws_url(), "t", stranger);
    EXPECT_FALSE(conn.has_value());
    if (!conn) {
      // The parentheses are needed: the preprocessor doesn't treat braces as grouping and would
      // split the macro's arguments at the commas inside them.
      EXPECT_EQ(conn.error(), (Error::Api{1, "the proof does not verify", 0}));
    }
  });
}

TEST(Handshake, OpenFailuresAreWebSocketErrors) {
  auto identity = make_identity();
  FakeChatServer server{options_for(identity)};
  // These fail at different points: the scheme, the server's reply to the upgrade, and the parsing
  // of the address. The caller sees the same kind for all three.
  const std::vector<std::string> urls = {
      "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/ws",  // not ws or wss
      "ws://127.0.0.1:" + std::to_string(server.port()) + "/v1/other",  // upgrade refused (404)
      "not a url",
  };
  run([&]() -> asio::awaitable<void> {
    for (const auto& url : urls) {
      auto conn = co_await Connection::connect(url, "t", identity);
      EXPECT_FALSE(conn.has_value()) << url;
      if (!conn) {
        EXPECT_EQ(conn.error().kind(), Error::Kind::WebSocket) << url << ": " << conn.error().debug();
      }
    }
  });
}

// TLS: the system roots (here the test CA through SSL_CERT_FILE) and the host name.
TEST(Handshake, TlsChecksTheChainAndTheName) {
  auto identity = make_identity();
  zarnet_testing::TestCa ca;
  struct Case {
    std::vector<std::string> names;
    bool trusted;
    std::string host;
    bool connects;
  };
  // The first two rows connect, by DNS name and by IP address. The other three each break one
  // thing: the issuer, the DNS name, and the IP address in the certificate.
  const std::vector<Case> cases = {
      {{"localhost"}, true, "localhost", true},
      {{"127.0.0.1"}, true, "127.0.0.1", true},
      {{"localhost"}, false, "localhost", false},
      {{"other.example"}, true, "localhost", false},
      {{"127.0.0.2"}, true, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    auto options = options_for(identity);
    options.tls = ca.leaf(c.names);
    FakeChatServer server{options};
    // This CA did not sign the server's certificate. Putting it in place of ca breaks the chain
    // while the name still matches, so the failure can only come from the chain.
    zarnet_testing::TestCa other;
    zarnet_testing::TrustCa trust{c.trusted ? ca : other};
    run([&]() -> asio::awaitable<void> {
      const auto url = "wss://" + c.host + ":" + std::to_string(server.port()) + "/v1/ws";
      auto conn = co_await Connection::connect(url, "t", identity);
      EXPECT_EQ(conn.has_value(), c.connects) << url << " " << c.names[0];
      // A case that should have connected but didn't has already failed the check above, so its
      // error kind isn't looked at as well.
      if (!conn && !c.connects) {
        EXPECT_EQ(conn.error().kind(), Error::Kind::WebSocket);
      }
    });
  }
}

// --- publishing ---------------------------------------------------------------------

TEST(Publish, ConcurrentPublishesGetTheirOwnAnswersInAnyOrder) {
  auto identity = make_identity();
  FakeChatServer server{options_for(identity)};
  server.on_publish([](const zarnet_testing::Published&) { return verdict::Hold{}; });
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await Connection::connect(server.ws_url(), "t", identity);
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    auto a = message_event(identity, "ch", "first");
    auto b = message_event(identity, "ch", "second");
    auto c = message_event(identity, "ch", "third");
    // The ids are needed to release the answers, and the events are moved away just below, so they
    // have to be worked out first.
    const auto ida = id_of(a), idb = id_of(b), idc = id_of(c);
    auto ex = co_await asio::this_coro::executor;
    auto fa = start(ex, conn->publish(std::move(a)));
    auto fb = start(ex, conn->publish(std::move(b)));
    auto fc = start(ex, conn->publish(std::move(c)));
    // Answered in the reverse order of publishing.
    const auto published = [](const FakeChatServer& s) { return s.publishes().size() == 3; };
    // All three must be waiting at the server before the first release. Only then does the order
    // of the releases, and not that of arrival, decide the order of the answers.
    EXPECT_TRUE(co_await server.eventually(published));
    // The code 12 reaches the caller as 0 with its message intact, just as it does in the
    // handshake.
    server.release(idc, verdict::Reject{.code = 12, .message = "new kind"});
    server.release(idb, verdict::Reject{.code = 6, .message = "slow down", .retry_after_ms = 1500});
    server.release(ida, verdict::Accept{});
    auto ra = co_await join(fa);
    auto rb = co_await join(fb);
    auto rc = co_await join(fc);
    EXPECT_TRUE(ra.has_value());
    if (ra) {
      // The first event published is the last one answered, yet it gets number 1, because the two
      // rejected events before it took no number.
      EXPECT_EQ(ra->seq(), 1u);
      EXPECT_EQ(ra->event_id(), ida);
    }
    EXPECT_EQ(rb, std::unexpected(Error{Error::Api{6, "slow down", 1500}}));
    EXPECT_EQ(rc, std::unexpected(Error{Error::Api{0, "new kind", 0}}));
  });
  EXPECT_EQ(server.events().size(), 1u);
}

TEST(Publish, TheSameEventTwiceBothGetTheAnswer) {
  auto identity = make_identity();
  FakeChatServer server{options_for(identity)};
  server.on_publish([](const zarnet_testing::Published&) { return verdict::Hold{}; });
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await Connection::connect(server.ws_url(), "t", identity);
    if (!conn) CO_FAIL();
    auto event = message_event(identity, "ch", "twice");
    const auto id = id_of(event);
    auto ex = co_await asio::this_coro::executor;
    // The event is passed by copy both times, so two calls wait under one and the same id. A
    // client that kept a single waiter per id would leave one of them hanging.
    auto first = start(ex, conn->publish(event));
    auto second = start(ex, conn->publish(event));
    const auto published = [](const FakeChatServer& s) { return s.publishes().size() == 2; };
    // Both copies have to be at the server before the release, since that one release must settle
    // both calls.
    EXPECT_TRUE(co_await server.eventually(published));
    server.release(id, verdict::Accept{});
    auto r1 = co_await join(first);
    auto r2 = co_await join(second);
    EXPECT_TRUE(r1.has_value());
    EXPECT_TRUE(r2.has_value());
    if (r1 && r2) {
      // Equal numbers show that both answers speak of the same stored event.
      EXPECT_EQ(r1->seq(), r2->seq());
    }
  });
}

TEST(Publish, PublishLaterSendsTheTimeAndPublishSendsNone) {
  auto identity = make_identity();
  FakeChatServer server{options_for(identity)};
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await Connection::connect(server.ws_url(), "t", identity);
    if (!conn) CO_FAIL();
    auto now = co_await conn->publish(message_event(identity, "ch", "now"));
    // The time goes both to sign_at and to publish_later, and the bytes checked below show it in
    // field 2 of the publish.
    auto later_event = *identity.sign_at("zarnet.chat.v1.Message", "ch", {}, "later", 4102444800000);
    auto later = co_await conn->publish_later(std::move(later_event), 4102444800000);
    EXPECT_TRUE(now && later);
    if (later) {
      // The event is only scheduled and not yet among the stored ones, so there is no sequence
      // number to report and the answer carries 0.
      EXPECT_EQ(later->seq(), 0u);
    }
  });
  const auto published = server.publishes();
  ASSERT_EQ(published.size(), 2u);
  // As sent: the immediate publish has no field 2 at all, not a 0 that decodes alike.
  const auto now = member_fields(published[0].bytes, 3);
  const auto later = member_fields(published[1].bytes, 3);
  ASSERT_TRUE(now && later);
  EXPECT_EQ(numbers(*now), std::vector<std::uint32_t>{1});
  // Field 1 is compared with the event encoded again from the server's decoded copy, so the event
  // must have arrived whole.
  EXPECT_EQ((*now)[0].bytes, published[0].publish.event().SerializeAsString());
  // Stops the test on a mismatch, because the next line reads the second field. The time there
  // doesn't fit in 32 bits, so a narrowed value would show.
  ASSERT_EQ(numbers(*later), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ((*later)[1].value, 4102444800000u);
  EXPECT_EQ(server.scheduled().size(), 1u);
  EXPECT_EQ(server.events().size(), 1u);
}

TEST(Publish, AWaitingPublishFailsWithTheStoredErrorWhenTheServerDrops) {
  auto identity = make_identity();
  FakeChatServer server{options_for(identity)};
  server.on_publish([](const zarnet_testing::Published&) { return verdict::Hold{}; });
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await Connection::connect(server.ws_url(), "t", identity);
    if (!conn) CO_FAIL();
    auto ex = co_await asio::this_coro::executor;
    auto waiting = start(ex, conn->publish(message_event(identity, "ch", "lost")));
    const auto published = [](const FakeChatServer& s) { return s.publishes().size() == 1; };
    EXPECT_TRUE(co_await server.eventually(published));
    // An error that names no subscription concerns the whole connection. The client keeps it, and
    // when the stream then drops, the waiting publish gets this error in place of a bare Closed.
    server.error(1, 10, "going away");
    server.drop(1);
    auto result = co_await join(waiting);
    EXPECT_EQ(result, std::unexpected(Error{Error::Api{10, "going away", 0}}));
    // The stored error is handed out once. The publish has taken it, so closed() has only Closed
    // left to give.
    EXPECT_EQ(conn->closed(), Error{Error::Closed{}});
    auto again = co_await conn->publish(message_event(identity, "ch", "again"));
    EXPECT_EQ(again, std::unexpected(Error{Error::Closed{}}));
  });
  // Still one: the publish made after the end failed in the client and never reached the server.
  EXPECT_EQ(server.publishes().size(), 1u);
}

TEST(Publish, ClosedReportsTheStoredErrorOnceThenClosed) {
  auto identity = make_identity();
  FakeChatServer server{options_for(identity)};
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await Connection::connect(server.ws_url(), "t", identity);
    if (!conn) CO_FAIL();
    server.error(1, 1, "session ended");
    server.close(1);
    auto sub = conn->subscribe({"ch"}, {}, 0);
    if (!sub) CO_FAIL();
    // The subscription ends with the connection.
    while (co_await sub->next()) {
    }
    // Draining the subscription above is how the test waits for the client to notice the close;
    // asked earlier, closed() might not have the error yet. Nothing else took it this time, so the
    // first call returns it and the second gives Closed.
    EXPECT_EQ(conn->closed(), Error{(Error::Api{1, "session ended", 0})});
    EXPECT_EQ(conn->closed(), Error{Error::Closed{}});
    EXPECT_EQ(conn->send_ephemeral("ch", "k", ""), std::unexpected(Error{Error::Closed{}}));
    EXPECT_EQ(conn->subscribe({"ch"}, {}, 0).error(), Error{Error::Closed{}});
  });
}

TEST(Publish, TheServerChecksTheEventSignature) {
  auto identity = make_identity(7);
  auto other = make_identity(9);
  FakeChatServer server{options_for(identity)};
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await Connection::connect(server.ws_url(), "t", identity);
    if (!conn) CO_FAIL();
    // The connection belongs to the right identity and only the event is signed with the other
    // key. The actor and key id agree, so the server can refuse it for nothing but the signature.
    auto forged = co_await conn->publish(message_event(other, "ch", "not mine"));
    EXPECT_EQ(forged, std::unexpected(Error{Error::Api{4, "bad signature", 0}}));
  });
}

// --- subscriptions ------------------------------------------------------------------

TEST(Subscribe, ReplaysThenCatchesUpThenFollowsLive) {
  auto identity = make_identity();
  FakeChatServer server{options_for(identity)};
  // The server numbers stored events across all scopes: these three become 1, 2 and 3.
  server.store(message_event(identity, "ch", "one"));
  server.store(message_event(identity, "elsewhere", "skip"));
  server.store(message_event(identity, "ch", "two"));
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await Connection::connect(server.ws_url(), "t", identity);
    if (!conn) CO_FAIL();
    // The last argument is the sequence number to resume after. Starting after 1 leaves out the
    // first event, and number 2 is in another scope, so the replay consists of number 3 alone.
    auto sub = conn->subscribe({"ch"}, {"zarnet.chat.v1.Message"}, 1);
    if (!sub) CO_FAIL();
    EXPECT_EQ(sub->sub_id(), 1u);
    auto first = co_await sub->next_within(2s);
    CO_ASSERT(as<item::Event>(first) != nullptr);
    EXPECT_EQ(as<item::Event>(first)->frame.seq(), 3u);
    auto caught_up = co_await sub->next_within(2s);
    CO_ASSERT(as<item::CaughtUp>(caught_up) != nullptr);
    // CaughtUp marks the point between replay and live events, here number 3. The event published
    // next becomes 4 and arrives on the same subscription.
    EXPECT_EQ(as<item::CaughtUp>(caught_up)->seq, 3u);
    auto ack = co_await conn->publish(message_event(identity, "ch", "live"));
    EXPECT_TRUE(ack.has_value());
    auto live = co_await sub->next_within(2s);
    CO_ASSERT(as<item::Event>(live) != nullptr);
    EXPECT_EQ(as<item::Event>(live)->frame.seq(), 4u);
    EXPECT_EQ(as<item::Event>(live)->frame.sub_id(), 1u);
    auto second = conn->subscribe({"other"}, {}, 0);
    if (second) {
      // Ids count up from 1 within a connection, so the second subscription gets 2 while the first
      // is still open.
      EXPECT_EQ(second->sub_id(), 2u);
    }
  });
}

TEST(Subscribe, NextWithinZeroTakesAQueuedItemAndTimesOutOnAnEmptyQueue) {
  auto identity = make_identity();
  FakeChatServer server{options_for(identity)};
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await Connection::connect(server.ws_url(), "t", identity);
    if (!conn) CO_FAIL();
    auto sub = conn->subscribe({"ch"}, {}, 0);
    if (!sub) CO_FAIL();
    const auto subscribed = [](const FakeChatServer& s) { return s.subscriptions(1).size() == 1; };
    EXPECT_TRUE(co_await server.eventually(subscribed));
    // The check above shows only that the server has the request. Its CaughtUp still has to travel
    // back, and the zero limit below wouldn't wait for it.
    co_await pause(50ms);  // the CaughtUp is in the queue by now
    // A limit of zero has passed as soon as it is set. An item can still come out because the
    // queue is looked at before the clock, the order that pop_until also keeps.
    auto queued = co_await sub->next_within(0s);
    EXPECT_NE(as<item::CaughtUp>(queued), nullptr);
    auto empty = co_await sub->next_within(0s);
    EXPECT_EQ(empty, std::unexpected(Error{Error::Timeout{}}));
    // A limit too large to reach waits like next().
    server.store(message_event(identity, "ch", "late"));
    // Added to the current time, this limit would overflow the clock's range and might look like a
    // deadline long past, so it has to count as no limit at all.
    auto forever = co_await sub->next_within(std::chrono::steady_clock::duration::max());
    EXPECT_NE(as<item::Event>(forever), nullptr);
  });
}

TEST(Subscribe, AWaitThatLosesARaceEndsAtOnceAndTakesNothing) {
  auto identity = make_identity();
  FakeChatServer server{options_for(identity)};
  run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto conn = co_await Connection::connect(server.ws_url(), "t", identity);
    if (!conn) CO_FAIL();
    auto sub = conn->subscribe({"ch"}, {}, 0);
    if (!sub) CO_FAIL();
    // Empties the queue first; with an item still in it, the waits below would win their races at
    // once.
    EXPECT_NE(as<item::CaughtUp>(co_await sub->next_within(2s)), nullptr);
    const auto start = std::chrono::steady_clock::now();
    // The || operator cancels the loser and then waits for it to finish. A wait that ignored the
    // cancellation would hold up this line for the full 30 seconds, which the 5 second check below
    // would catch.
    auto within = co_await (sub->next_within(30s) || pause(20ms));
    EXPECT_EQ(within.index(), 1u);
    // next() has no deadline of its own, so only the cancellation can end it here.
    auto plain = co_await (sub->next() || pause(20ms));
    EXPECT_EQ(plain.index(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    server.store(message_event(identity, "ch", "after the races"));
    // A cancelled wait that was still registered could swallow this event; its arrival shows that
    // both lost races left nothing behind.
    EXPECT_NE(as<item::Event>(co_await sub->next_within(2s)), nullptr);
  });
}

TEST(Subscribe, ScopeRevokedKeepsItOpenAndResyncEndsIt) {
  auto identity = make_identity();
  FakeChatServer server{options_for(identity)};
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await Connection::connect(server.ws_url(), "t", identity);
    if (!conn) CO_FAIL();
    auto sub = conn->subscribe({"a", "b"}, {}, 0);
    if (!sub) CO_FAIL();
    EXPECT_NE(as<item::CaughtUp>(co_await sub->next_within(2s)), nullptr);
    server.revoke_scope(1, sub->sub_id(), "a");
    auto revoked = co_await sub->next_within(2s);
    CO_ASSERT(as<item::ScopeRevoked>(revoked) != nullptr);
    EXPECT_EQ(as<item::ScopeRevoked>(revoked)->scope, "a");
    // Only scope "a" was revoked. An event in "b" still has to come through on the same
    // subscription.
    server.store(message_event(identity, "b", "still here"));
    EXPECT_NE(as<item::Event>(co_await sub->next_within(2s)), nullptr);
    server.resync(1, sub->sub_id(), 17);
    auto resync = co_await sub->next_within(2s);
    CO_ASSERT(as<item::Resync>(resync) != nullptr);
    EXPECT_EQ(as<item::Resync>(resync)->from_seq, 17u);
    const auto closed = std::unexpected(Error{Error::Closed{}});
    // The Resync was the last item: it carries the number to resume from, and after it the
    // subscription is closed although the connection lives on.
    EXPECT_EQ(co_await sub->next_within(2s), closed);
    // Unsubscribing an ended subscription still tells the server.
    const auto id = sub->sub_id();
    EXPECT_TRUE(conn->unsubscribe(std::move(*sub)).has_value());
    const auto unsubscribed = [id](const FakeChatServer& s) {
      const auto frames = s.received(1);
      // The check for empty comes first because back() on an empty list is undefined.
      return !frames.empty() && frames.back().has_unsubscribe() && frames.back().unsubscribe().sub_id() == id;
    };
    EXPECT_TRUE(co_await server.eventually(unsubscribed));
  });
}

TEST(Subscribe, AnErrorForOneSubscriptionEndsOnlyThatOne) {
  auto identity = make_identity();
  FakeChatServer server{options_for(identity)};
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await Connection::connect(server.ws_url(), "t", identity);
    if (!conn) CO_FAIL();
    auto one = conn->subscribe({"a"}, {}, 0);
    auto two = conn->subscribe({"b"}, {}, 0);
    if (!one || !two) CO_FAIL();
    EXPECT_NE(as<item::CaughtUp>(co_await one->next_within(2s)), nullptr);
    EXPECT_NE(as<item::CaughtUp>(co_await two->next_within(2s)), nullptr);
    // Noise on the connection reaches nobody and ends nothing.
    server.send(1, wire::Text{"noise"});
    // Bytes that don't parse would fail the handshake, but on a running connection they are
    // skipped. The noise goes out before the error, so the client has already met it when the
    // error arrives.
    server.send(1, wire::Binary{"\x0f\xff"});
    server.send(1, wire::Ping{});
    server.error(1, 2, "no longer yours", two->sub_id());
    auto failed = co_await two->next_within(2s);
    CO_ASSERT(as<item::Error>(failed) != nullptr);
    // An error that names a subscription arrives there as an item, with Closed after it. It is not
    // kept as the connection's own error, as the last check of this test shows.
    EXPECT_EQ(as<item::Error>(failed)->error, Error{(Error::Api{2, "no longer yours", 0})});
    const auto closed = std::unexpected(Error{Error::Closed{}});
    EXPECT_EQ(co_await two->next_within(2s), closed);
    server.store(message_event(identity, "a", "for one"));
    EXPECT_NE(as<item::Event>(co_await one->next_within(2s)), nullptr);
    EXPECT_TRUE(conn->closed() == Error{Error::Closed{}});  // no connection error stored
  });
}

TEST(SideChannels, CarryTheServersTransientFrames) {
  auto identity = make_identity();
  FakeChatServer server{options_for(identity)};
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await Connection::connect(server.ws_url(), "t", identity);
    if (!conn) CO_FAIL();
    api::Notification n;
    n.set_item(5);
    n.set_channel("ch");
    server.notify(1, n);
    api::PresenceChanges p;
    p.set_complete(true);
    server.presence(1, p);
    api::Ephemeral e;
    e.set_scope("ch");
    e.set_kind("typing");
    server.ephemeral(1, e);
    // The three kinds wait in separate channels, so each can be read without first taking the
    // others, whatever order they arrived in.
    auto got_n = co_await conn->next_notification();
    auto got_p = co_await conn->next_presence();
    auto got_e = co_await conn->next_ephemeral();
    EXPECT_TRUE(got_n && got_n->item() == 5 && got_n->channel() == "ch");
    EXPECT_TRUE(got_p && got_p->complete() && got_p->people().empty());
    EXPECT_TRUE(got_e && got_e->kind() == "typing");
    server.close(1);
    // Closing the connection also ends the side channels: a reader gets an empty result and isn't
    // left waiting.
    EXPECT_FALSE(co_await conn->next_ephemeral());
  });
}

TEST(SideChannels, SendEphemeralQueuesTheSignal) {
  auto identity = make_identity();
  FakeChatServer server{options_for(identity)};
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await Connection::connect(server.ws_url(), "t", identity);
    if (!conn) CO_FAIL();
    // Success means only that the signal was queued, not that it was sent, so the test has to wait
    // for the server to see it.
    EXPECT_TRUE(conn->send_ephemeral("ch", "agent.emote", "").has_value());
    const auto sent_one = [](const FakeChatServer& s) {
      const auto frames = s.received(1);
      return !frames.empty() && frames.back().has_ephemeral();
    };
    EXPECT_TRUE(co_await server.eventually(sent_one));
    // As sent: scope and kind, and no field 3 for the empty payload (nor a sender).
    const auto sent = member_fields(server.received_bytes(1).back(), 6);
    CO_ASSERT(sent.has_value());
    // The exact list shows that fields left at their default are absent from the bytes and not
    // sent as empty ones.
    CO_ASSERT(numbers(*sent) == (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ((*sent)[0].bytes, "ch");
    EXPECT_EQ((*sent)[1].bytes, "agent.emote");
  });
}

TEST(Connection, DroppingItClosesTheSocket) {
  auto identity = make_identity();
  FakeChatServer server{options_for(identity)};
  run([&]() -> asio::awaitable<void> {
    {
      auto conn = co_await Connection::connect(server.ws_url(), "t", identity);
      if (!conn) CO_FAIL();
      const auto open = [](const FakeChatServer& s) { return s.connections_open() == 1; };
      // The server has to count the connection as open first. Otherwise the count of 0 below could
      // also mean that it had not been counted yet.
      EXPECT_TRUE(co_await server.eventually(open));
    }
    const auto none_open = [](const FakeChatServer& s) { return s.connections_open() == 0; };
    // The inner block has ended and destroyed the connection with no explicit close, so the
    // destructor alone must bring the count back to 0.
    EXPECT_TRUE(co_await server.eventually(none_open));
  });
}

}  // namespace
