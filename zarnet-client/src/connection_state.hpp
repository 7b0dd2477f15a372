#pragma once
// The state that the connection's handle, its reader task and its subscriptions
// share. Four plain locks, each held for one map or slot operation and never two at
// once; the queues' own locks sit below them.

#include "zarnet_client/connection.hpp"

#include "ws_queue.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zarnet_client::connection {

using Answer = std::expected<zarnet::api::v1::Ack, error::Error>;

struct Shared {
  // Publish waiters by event id; several calls may wait on one event.
  std::mutex pending_mutex;
  std::unordered_map<std::string, std::vector<detail::Sender<Answer>>> pending;

  std::mutex pings_mutex;
  std::unordered_map<std::uint64_t, detail::Sender<bool>> pings;

  std::mutex subscriptions_mutex;
  std::unordered_map<std::uint32_t, detail::Sender<Arrival>> subscriptions;

  // `error` is reported once by closed(); `failure`, the transport failure that ended
  // the connection, if one did, ends every subscription live at the end.
  std::mutex error_mutex;
  std::optional<error::Error> error;
  std::optional<error::Error> failure;

  // Set once by the reader when it stops, before it empties the maps.
  std::atomic<bool> closed{false};

  error::Error take_error();
  // Keeps the first transport failure, and stores it as the connection error unless
  // one is stored.
  void fail(error::Error failed);
  std::optional<error::Error> failed();
  void deliver(std::uint32_t sub_id, SubscriptionItem item);
  void finish(std::uint32_t sub_id, SubscriptionItem item);
  std::vector<detail::Sender<Answer>> take(const std::string& event_id);
};

}  // namespace zarnet_client::connection
