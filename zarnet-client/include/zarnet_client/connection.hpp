#pragma once
// The running WebSocket connection to the chat server, after its signed handshake:
// publishing with the server's verdict, subscriptions, ephemeral sends and the side
// channels. A writer task sends the queued frames in order; a reader task routes
// every server frame to the publish waiter, subscription or side channel it is for.
//
//   auto conn = co_await Connection::connect(ws_url(base), token, identity);
//   auto ack = co_await conn->publish(std::move(event));
//   auto sub = conn->subscribe({channel}, {"zarnet.chat.v1.Message"}, 0);
//   auto item = co_await sub->next_within(std::chrono::seconds(25));
//
// Sends succeed when the frame is queued. Once the connection is gone every operation
// reports the server's stored connection error once, then Closed; a connection whose
// transport failed (a reset, a TLS stream cut short, a failed write) stores that
// WebSocket error when the server stored none, and ends every subscription with it.
// Operations may be called from any task or thread; dropping the Connection closes
// the socket.

#include "zarnet_client/error.hpp"
#include "zarnet_client/identity.hpp"
#include "zarnet_client/raw.hpp"
#include "zarnet_client/subscription.hpp"

#include "zarnet/api/v1/api.pb.h"
#include "zarnet/event/v1/event.pb.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarnet_client::connection {

struct ConnectOptions {
  // How long each server frame of the handshake may take.
  std::chrono::steady_clock::duration handshake_wait = raw::handshake_wait;
};

class Connection {
public:
  // Opens the socket, says Hello with the session token, signs the server's challenge
  // with the identity's key and waits for Ready. The identity is only borrowed.
  static boost::asio::awaitable<std::expected<Connection, error::Error>> connect(
      std::string_view url, std::string_view session_token, const Identity& identity,
      ConnectOptions options = {});

  // Starts the writer and reader tasks on the socket's strand.
  static Connection spawn(raw::RawSocket socket, std::string actor, std::string key_id);

  // The actor and key that the server's Ready named.
  const std::string& actor() const;
  const std::string& key_id() const;

  // Queues one frame; never waits.
  std::expected<void, error::Error> send(zarnet::api::v1::ClientFrame frame) const;

  // The error to report for a connection that is gone: the stored connection error
  // (the server's, else the transport failure), taken out, or Closed.
  error::Error closed() const;

  // Publishes now and waits, without a time limit, for the server's Ack; a Rejected
  // is an Api error. Several publishes may wait at once, of the same event too.
  boost::asio::awaitable<std::expected<zarnet::api::v1::Ack, error::Error>> publish(
      zarnet::event::v1::SignedEvent event) const;
  // The same, for the server to publish at deliver_at_ms (Unix milliseconds).
  boost::asio::awaitable<std::expected<zarnet::api::v1::Ack, error::Error>> publish_later(
      zarnet::event::v1::SignedEvent event, std::int64_t deliver_at_ms) const;

  // Replays the events of the scopes and types after from_seq, then follows them
  // live. An empty types list means every type.
  std::expected<Subscription, error::Error> subscribe(const std::vector<std::string>& scopes,
                                                      const std::vector<std::string>& types,
                                                      std::uint64_t from_seq) const;
  // Ends the subscription here and tells the server so.
  std::expected<void, error::Error> unsubscribe(Subscription subscription) const;

  std::expected<void, error::Error> send_ephemeral(std::string scope, std::string kind,
                                                   std::string payload) const;

  // The server's transient frames, in arrival order; nullopt once the connection is
  // gone and the frames are taken. One reader at a time per channel (the others wait).
  // A channel keeps at most side_channel_limit unread frames, dropping the oldest.
  boost::asio::awaitable<std::optional<zarnet::api::v1::Ephemeral>> next_ephemeral() const;
  boost::asio::awaitable<std::optional<zarnet::api::v1::Notification>> next_notification() const;
  boost::asio::awaitable<std::optional<zarnet::api::v1::PresenceChanges>> next_presence() const;

  static constexpr std::size_t side_channel_limit = 4096;

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  struct State;

private:
  explicit Connection(std::unique_ptr<State> state);
  boost::asio::awaitable<std::expected<zarnet::api::v1::Ack, error::Error>> publish_at(
      zarnet::event::v1::SignedEvent event, std::int64_t deliver_at_ms) const;

  std::unique_ptr<State> state_;
};

}  // namespace zarnet_client::connection
