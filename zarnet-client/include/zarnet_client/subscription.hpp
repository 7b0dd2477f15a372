#pragma once
// One subscription's receiving end: the items the server sends for its sub_id, in
// order, until a Resync or Error item, an unsubscribe or the end of the connection.

#include "zarnet_client/error.hpp"

#include "zarnet/api/v1/api.pb.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace zarnet_client::connection {

namespace item {
// One event of the subscribed scopes and types: the whole frame.
struct Event {
  zarnet::api::v1::Event frame;
};
// The replay is done; what comes after seq arrives live.
struct CaughtUp {
  std::uint64_t seq = 0;
};
// The actor can no longer read this scope; the subscription goes on without it.
struct ScopeRevoked {
  std::string scope;
};
// The server dropped the live stream; subscribe again from from_seq. Last item.
struct Resync {
  std::uint64_t from_seq = 0;
};
// A failure concerning this subscription (always kind Api). Last item.
struct Error {
  error::Error error;
};
}  // namespace item

using SubscriptionItem = std::variant<item::Event, item::CaughtUp, item::ScopeRevoked, item::Resync, item::Error>;

// What a subscription's channel carries inside the client: an item, or, as its last
// value, the transport failure that ended the connection.
using Arrival = std::expected<SubscriptionItem, error::Error>;

class Connection;
}  // namespace zarnet_client::connection

namespace zarnet_client::detail {
template <class T>
class Queue;
}  // namespace zarnet_client::detail

namespace zarnet_client::connection {

class Subscription {
public:
  std::uint32_t sub_id() const { return sub_id_; }

  // The next item; nullopt once the subscription has ended and its items are taken,
  // however it ended (next_within tells a failed connection from a closed one).
  boost::asio::awaitable<std::optional<SubscriptionItem>> next();

  // The next item within the limit (a queued item is returned even for a limit of
  // zero); once the subscription has ended, the WebSocket error of a connection whose
  // transport failed (once) and Closed after that; Timeout when the limit passes
  // first, leaving later items queued. A limit too large to reach means no limit.
  boost::asio::awaitable<std::expected<SubscriptionItem, error::Error>> next_within(
      std::chrono::steady_clock::duration limit);

  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  ~Subscription();

private:
  friend class Connection;
  Subscription(detail::Queue<Arrival> items, std::uint32_t sub_id);

  std::unique_ptr<detail::Queue<Arrival>> items_;
  std::uint32_t sub_id_ = 0;
};

}  // namespace zarnet_client::connection
