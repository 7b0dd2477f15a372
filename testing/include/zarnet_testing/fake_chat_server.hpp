#pragma once
// A loopback chat server for tests: the WebSocket protocol at /v1/ws and the HTTP API
// on one port of 127.0.0.1, on a thread of its own, scriptable and recording.
//
//   zarnet_testing::FakeChatServer server{{.community = "did:c", .key = key.public_key(),
//                                          .actor = "did:c:a:bot", .key_id = "k1"}};
//   auto conn = co_await Connection::connect(server.ws_url(), "token", identity);
//   server.on_publish([](const Published&) { return verdict::Reject{.code = 6}; });
//   server.resync(1, sub_id, 42);                     // connection 1, in ready order
//   server.http().answer("/v1/x", reply(message));    // the HTTP side's routes
//   server.send(1, wire::Reset{});                    // an RST on connection 1
//
// WebSocket side: Hello -> Welcome with 32 random bytes -> the Prove must verify
// against the configured public key over the connection proof -> Ready. Publishes are
// checked (header, signature), stored per scope with a sequence number of the one log
// and delivered to the subscriptions whose scopes and types they match; a subscription
// replays from its from_seq and then gets CaughtUp. Everything else is sent on demand.
// HTTP side: the API paths answered from the stored state (channels, members, people,
// community, history, threads, messages, pins, call history, workflows); tests and
// later components add routes through http(), which also records every request.
//
// Methods may be called from any thread; scripts (on_publish) run on the server's
// thread and must not block.

#include "zarnet_testing/http_server.hpp"
#include "zarnet_testing/test_ca.hpp"

#include "zarnet/api/v1/api.pb.h"
#include "zarnet/event/v1/event.pb.h"
#include "zarnet_proto/keys.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zarnet_testing {

// What the server does with one publish.
namespace verdict {
// Store it (or find it stored) and Ack it; a scheduled event is held, with seq 0.
struct Accept {};
struct Reject {
  std::int32_t code = 0;
  std::string message;
  std::uint64_t retry_after_ms = 0;
  std::vector<std::string> blocking_scopes;
};
// Answer nothing until release().
struct Hold {};
// Shut the connection's TCP at once, without answering.
struct Drop {};
}  // namespace verdict
using Verdict = std::variant<verdict::Accept, verdict::Reject, verdict::Hold, verdict::Drop>;

// Something the server puts on a connection.
namespace wire {
struct Text {
  std::string text;
};
// Bytes sent as one binary message as they are (garbage, unknown fields).
struct Binary {
  std::string bytes;
};
struct Ping {};
// A close message; the connection ends.
struct Close {};
// The TCP connection shut without a close message (over TLS: without close_notify).
struct Drop {};
// The TCP connection reset at once (an RST), without a close message.
struct Reset {};
// In a handshake script: the frame the server would send at this point.
struct Usual {};
// In a handshake script: send nothing more and read nothing more; stay open.
struct Silent {};
}  // namespace wire
using Outgoing = std::variant<zarnet::api::v1::ServerFrame, wire::Text, wire::Binary, wire::Ping, wire::Close,
                              wire::Drop, wire::Reset, wire::Usual, wire::Silent>;

// One publish as received.
struct Published {
  std::size_t connection = 0;
  std::string event_id;  // 32 bytes
  zarnet::api::v1::Publish publish;
  std::string bytes;  // the ClientFrame message that carried it, as it came
};

// One event of the log.
struct StoredEvent {
  std::uint64_t seq = 0;
  std::string event_id;
  zarnet::event::v1::EventHeader header;
  zarnet::event::v1::SignedEvent event;
  std::int64_t received_at_ms = 0;
};

// A live subscription as the server holds it.
struct ServerSubscription {
  std::uint32_t sub_id = 0;
  std::vector<std::string> scopes;
  std::vector<std::string> types;
  std::uint64_t from_seq = 0;
};

class FakeChatServer {
public:
  struct Options {
    std::string community = "did:zarnet:test";
    // A key whose signature a Prove may carry (accept_key adds more); without any,
    // every Prove fails.
    std::optional<zarnet_proto::keys::PublicKey> key;
    // What Ready names.
    std::string actor = "did:zarnet:test:a:agent";
    std::string key_id = "key-1";
    // The Hello's token must equal it; empty accepts any.
    std::string session_token;
    // Serve wss/https with this certificate.
    std::optional<Leaf> tls;
    // The IPv4 address it listens on: loopback, or the bridge of a test's own
    // containers, which cannot reach the machine's loopback.
    std::string address = "127.0.0.1";
  };

  FakeChatServer();
  explicit FakeChatServer(Options options);
  ~FakeChatServer();
  FakeChatServer(const FakeChatServer&) = delete;
  FakeChatServer& operator=(const FakeChatServer&) = delete;

  // "http://ADDRESS:PORT" (or https): what ws_url() of the client turns into ws_url().
  std::string base_url() const;
  std::string ws_url() const;
  unsigned short port() const;

  // The HTTP side: routes, scripted answers and the record of requests.
  HttpServer& http();

  // --- handshake scripts, for the connections that follow -----------------------
  // Sent in place of the Welcome (after the Hello) or the Ready (after the Prove).
  void on_hello(std::vector<Outgoing> instead);
  void on_prove(std::vector<Outgoing> instead);

  // --- publishing ---------------------------------------------------------------
  // Decides each publish that reads as a valid, correctly signed event (others are
  // rejected with InvalidEvent first). Unset: Accept.
  void on_publish(std::function<Verdict(const Published&)> script);
  // Answers a held publish; false when none is held under that id.
  bool release(const std::string& event_id, Verdict verdict);
  // Puts an event into the log as if someone else had published it; delivered live.
  std::uint64_t store(zarnet::event::v1::SignedEvent event);

  // --- on demand, to the n-th connection that became ready (from 1) -------------
  void send(std::size_t connection, Outgoing what);
  void revoke_scope(std::size_t connection, std::uint32_t sub_id, std::string scope);
  void resync(std::size_t connection, std::uint32_t sub_id, std::uint64_t from_seq);
  // An Error frame; sub_id 0 is the connection as a whole (the connection stays).
  void error(std::size_t connection, std::int32_t code, std::string message, std::uint32_t sub_id = 0,
             std::uint64_t retry_after_ms = 0);
  void notify(std::size_t connection, zarnet::api::v1::Notification notification);
  void presence(std::size_t connection, zarnet::api::v1::PresenceChanges changes);
  void ephemeral(std::size_t connection, zarnet::api::v1::Ephemeral ephemeral);
  void close(std::size_t connection);
  void drop(std::size_t connection);

  // From now on Proves and publishes may also verify against this public key, in its
  // raw bytes (a runner registers each session's fresh key at its start, and several
  // sessions run at once).
  void accept_key(zarnet_proto::keys::Algorithm algorithm, std::vector<std::uint8_t> public_key);

  // --- state for the HTTP side ----------------------------------------------------
  void set_channels(std::vector<zarnet::api::v1::ChannelInfo> channels);
  void set_members(std::string channel, std::vector<std::string> members);
  void set_people(std::vector<zarnet::api::v1::PersonInfo> people);
  void set_community(zarnet::api::v1::GetCommunityResponse community);
  // A conversation's pinned messages by event id, latest pin first; ids of events
  // that are not in the log are left out of the answer.
  void set_pins(std::string channel, std::vector<std::string> event_ids);
  // A conversation's calls, latest first, as /v1/calls/history gives them.
  void set_calls(std::string channel, std::vector<zarnet::api::v1::CallRecord> calls);
  // The community's workflows; /v1/workflows/run starts those that are enabled.
  void set_workflows(std::vector<zarnet::api::v1::WorkflowInfo> workflows);

  // While muted, a Subscribe is recorded but replays nothing and gets no CaughtUp: a
  // server that has gone quiet. Events stored later still reach it.
  void mute_subscriptions(bool muted);

  // --- the record ---------------------------------------------------------------
  std::size_t connections_ready() const;
  std::size_t connections_open() const;
  // Every client frame of a connection, in order, the handshake's included.
  std::vector<zarnet::api::v1::ClientFrame> received(std::size_t connection) const;
  // The same as the bytes of each binary message as it came, also those that do not
  // decode: what a test of an absent field looks at.
  std::vector<std::string> received_bytes(std::size_t connection) const;
  // The header lines of every WebSocket opening request, in order of arrival, each
  // as sent: names keep their case, order and repetitions.
  std::vector<Headers> upgrades() const;
  // Every handshake's Hello, in order of arrival, also from connections never ready.
  std::vector<zarnet::api::v1::Hello> hellos() const;
  std::vector<Published> publishes() const;
  std::vector<StoredEvent> events() const;  // the log, in seq order
  std::vector<StoredEvent> events_in(std::string_view scope) const;
  std::vector<Published> scheduled() const;  // held for later delivery
  std::vector<ServerSubscription> subscriptions(std::size_t connection) const;
  std::uint64_t head() const;  // the last seq of the log

  // Waits until the condition holds, checked whenever the server's record changes.
  bool wait_until(const std::function<bool(const FakeChatServer&)>& condition,
                  std::chrono::milliseconds within = std::chrono::seconds(5)) const;
  // The same without blocking the caller's thread: for tests whose client runs on
  // the awaiting io_context.
  boost::asio::awaitable<bool> eventually(std::function<bool(const FakeChatServer&)> condition,
                                          std::chrono::milliseconds within = std::chrono::seconds(5)) const;

  struct State;

private:
  std::shared_ptr<State> state_;
};

// HTTP answers: a protobuf message, or a refusal with an ErrorResponse body.
Response reply(const google::protobuf::MessageLite& message);
Response refuse(unsigned status, std::int32_t code, std::string message, std::uint64_t retry_after_ms = 0);

}  // namespace zarnet_testing
