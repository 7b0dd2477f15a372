#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "zarnet/event/v1/event.pb.h"
#include "zarnet_proto/error.hpp"
#include "zarnet_proto/keys.hpp"

namespace zarnet_proto::event {

// The stored and sent unit: the header bytes exactly as signed, the signature over them
// and the body message's bytes.
using SignedEvent = zarnet::event::v1::SignedEvent;
using EventHeader = zarnet::event::v1::EventHeader;

// The largest encoded SignedEvent that may be signed or published.
inline constexpr std::size_t max_event_bytes = 65536;
inline constexpr std::uint32_t envelope_version = 1;
inline constexpr std::size_t nonce_bytes = 16;

using Nonce = std::array<std::uint8_t, nonce_bytes>;

// An event's name: the SHA-256 of its header bytes as they stand in the SignedEvent.
struct EventId {
  std::array<std::uint8_t, 32> bytes{};

  static EventId of_header(std::string_view header);

  // The 32 bytes as protobuf bytes fields hold them.
  std::string to_string() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
  std::string hex() const;

  auto operator<=>(const EventId&) const = default;
};

// A typed link to another event; its id is that event's 32-byte EventId. The kind is an
// open protobuf enumeration, so kinds outside 1 to 5 can arrive and are refused on signing.
using Ref = zarnet::event::v1::Ref;
using RefKind = zarnet::event::v1::RefKind;

// An unsigned event, owned by whoever signs it.
struct EventDraft {
  std::string community;
  std::string type;  // the body message's full protobuf name
  std::string author;
  std::string key_id;
  std::string scope;
  std::vector<Ref> refs;
  std::string body;
  std::int64_t created_at_ms = 0;  // 0: not given, and left out of the header

  // Writes the header in its one canonical encoding and signs exactly those bytes.
  // Fails with InvalidHeader (the first failing check, in field order) or TooLarge.
  std::expected<SignedEvent, error::Error> sign_with_nonce(const keys::SigningKey& key,
                                                           const Nonce& nonce) &&;
};

// Reads a received header; unknown fields are skipped. Readers use it to learn the
// fields of an event that someone else signed.
std::expected<EventHeader, error::Error> decode_header(std::string_view header);

// The encoded size of a SignedEvent with fields of these lengths.
std::size_t encoded_size(std::size_t header, std::size_t signature, std::size_t body);

// The body type that a header's `type` names: the body message's full protobuf name.
template <typename Body>
  requires std::derived_from<Body, google::protobuf::Message>
std::string full_name() {
  return std::string(Body::descriptor()->full_name());
}

}  // namespace zarnet_proto::event

template <>
struct std::hash<zarnet_proto::event::EventId> {
  std::size_t operator()(const zarnet_proto::event::EventId& id) const noexcept {
    // The id is a SHA-256 value, so any 8 of its bytes are already uniformly spread.
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof h; ++i) h = (h << 8) | id.bytes[i];
    return h;
  }
};
