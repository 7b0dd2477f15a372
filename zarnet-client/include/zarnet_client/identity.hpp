#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "zarnet_client/error.hpp"
#include "zarnet_platform/error.hpp"
#include "zarnet_proto/event.hpp"
#include "zarnet_proto/keys.hpp"

namespace zarnet_client {

// Where an identity takes the time and its nonces from; left empty, the wall clock and
// the operating system's random source. Both must be safe to call from several threads
// at once. Tests put in a fixed clock or a failing random source.
struct IdentitySources {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<std::expected<void, zarnet_platform::Error>(std::span<std::uint8_t>)> random;
};

// The signing identity of one actor in one community: every event that this actor writes
// is signed through it. Built once and only read afterwards, so the tasks of a session
// may share one and sign at the same time.
class Identity {
 public:
  Identity(zarnet_proto::keys::SigningKey key, std::string community, std::string author,
           std::string key_id, IdentitySources sources = {});

  const zarnet_proto::keys::SigningKey& key() const { return key_; }
  const std::string& community() const { return community_; }
  const std::string& author() const { return author_; }
  const std::string& key_id() const { return key_id_; }

  // Signs with the current wall-clock time.
  std::expected<zarnet_proto::event::SignedEvent, error::Error> sign(
      std::string type, std::string scope, std::vector<zarnet_proto::event::Ref> refs,
      std::string body) const;

  // Signs with the given time, e.g. to pre-sign a message for later; 0 leaves the time out.
  std::expected<zarnet_proto::event::SignedEvent, error::Error> sign_at(
      std::string type, std::string scope, std::vector<zarnet_proto::event::Ref> refs,
      std::string body, std::int64_t created_at_ms) const;

 private:
  zarnet_proto::keys::SigningKey key_;
  std::string community_;
  std::string author_;
  std::string key_id_;
  IdentitySources sources_;
};

// An event's time for a wall-clock reading: whole milliseconds since the Unix epoch, and
// 0 (no time) for a clock set before the epoch.
std::int64_t created_at_ms(std::chrono::system_clock::time_point now);

}  // namespace zarnet_client
