/*
 * Turns an event draft into a signed event and reads headers back. Signing validates the draft,
 * computes the header's exact size, writes the protobuf bytes by hand into a buffer of that size,
 * and signs those bytes. The body is not signed directly: its SHA-256 sits in the header, so the
 * signature covers it through the hash. Size computation and writer must change together, because
 * the writer fills the buffer without checking its bounds.
 */
#include "zarnet_proto/event.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <utility>

#include "sha256.hpp"
#include "zarnet_proto/pb.hpp"

namespace zarnet_proto::event {
namespace {

constexpr std::size_t hash_bytes = 32;
constexpr std::size_t signature_bytes = std::tuple_size_v<keys::Signature>;

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Each byte carries 7 bits, and zero still takes one byte: 127 needs one, 128 needs two.
constexpr std::size_t varint_size(std::uint64_t value) {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// A length-delimited field of this length, with its one-byte key.
constexpr std::size_t delimited_size(std::size_t length) { return 1 + varint_size(length) + length; }

// The body of a Ref message: kind (key 0x08, varint) and the 32-byte id (key 0x12).
std::size_t ref_size(const Ref& ref) {
  // The kind is widened with its sign, as protobuf encodes enums; the writing code uses the same
  // conversion, so both agree on the length.
  return 1 + varint_size(static_cast<std::uint64_t>(std::int64_t{ref.kind()})) +
         delimited_size(ref.id().size());
}

// Writes the canonical header into a buffer sized beforehand.
class Writer {
 public:
  // Keeps pointers into the string, which must not be resized or moved while the writer is in use.
  explicit Writer(std::string& out) : out_(out.data()), end_(out.data() + out.size()) {}

  void byte(std::uint8_t b) { *out_++ = static_cast<char>(b); }
  // Low 7 bits go first, with the high bit set on all bytes but the last: 300 is written as 0xAC
  // 0x02.
  void varint(std::uint64_t value) {
    while (value >= 0x80) {
      byte(static_cast<std::uint8_t>(value | 0x80));
      value >>= 7;
    }
    byte(static_cast<std::uint8_t>(value));
  }
  void raw(std::span<const std::uint8_t> bytes) {
    std::memcpy(out_, bytes.data(), bytes.size());
    out_ += bytes.size();
  }
  void delimited(std::uint8_t key, std::string_view value) {
    byte(key);
    varint(value.size());
    raw(as_bytes(value));
  }
  bool full() const { return out_ == end_; }

 private:
  char* out_;
  char* end_;
};

// Reports the first problem found. The size computation counts these text fields without a
// condition, and protobuf leaves out empty ones, so an empty field let through here would give a
// header that differs from the library's encoding.
std::expected<void, error::Error> validate(const EventDraft& draft) {
  const auto invalid = [](std::string reason) {
    return std::unexpected(error::Error::InvalidHeader{std::move(reason)});
  };
  if (draft.community.empty()) return invalid("community is empty");
  if (draft.type.empty()) return invalid("type is empty");
  if (draft.author.empty()) return invalid("author is empty");
  if (draft.key_id.empty()) return invalid("key_id is empty");
  if (draft.scope.empty()) return invalid("scope is empty");
  for (const Ref& ref : draft.refs) {
    if (ref.id().size() != hash_bytes) return invalid("ref id must be 32 bytes");
    if (ref.kind() < zarnet::event::v1::REF_KIND_THREAD_ROOT || ref.kind() > zarnet::event::v1::REF_KIND_CAUSE) {
      return invalid("ref kind is unknown");
    }
  }
  return {};
}

}  // namespace

// The id depends on the exact header bytes, so hash the bytes as received, not a re-encoded
// header.
EventId EventId::of_header(std::string_view header) { return EventId{detail::sha256(as_bytes(header))}; }

std::string EventId::hex() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0xF];
  }
  return out;
}

std::size_t encoded_size(std::size_t header, std::size_t signature, std::size_t body) {
  // An empty field takes no bytes, as protobuf omits it; a 200-byte one takes 1 + 2 + 200 = 203.
  const auto field = [](std::size_t length) { return length == 0 ? 0 : delimited_size(length); };
  return field(header) + field(signature) + field(body);
}

// Consumes the draft, but moves the body out only at the end, so a returned error leaves the draft
// intact.
std::expected<SignedEvent, error::Error> EventDraft::sign_with_nonce(const keys::SigningKey& key,
                                                                     const Nonce& nonce) && {
  if (auto valid = validate(*this); !valid) return std::unexpected(std::move(valid.error()));

  // Every field is present after validation, apart from created_at_ms when it is 0.
  const auto created_at = static_cast<std::uint64_t>(created_at_ms);
  // The first 2 is the version's key and value, the last 2 those of the algorithm; both values
  // must stay below 128 to fit one byte.
  std::size_t size = 2 + delimited_size(community.size()) + delimited_size(type.size()) +
                     delimited_size(hash_bytes) + delimited_size(author.size()) +
                     delimited_size(key_id.size()) + delimited_size(scope.size()) +
                     delimited_size(nonce.size()) + 2;
  for (const Ref& ref : refs) size += delimited_size(ref_size(ref));
  if (created_at_ms != 0) size += 1 + varint_size(created_at);

  // The signature's length is fixed, so the limit is known before anything is signed.
  const std::size_t total = encoded_size(size, signature_bytes, body.size());
  // An event of exactly the maximum size is accepted.
  if (total > max_event_bytes) return std::unexpected(error::Error::TooLarge{total, max_event_bytes});

  const detail::Sha256 body_hash = detail::sha256(as_bytes(body));
  std::string header(size, '\0');
  Writer w(header);
  // A key is the field number times 8 plus the wire type: 0x08 is field 1 as a varint, 0x12 field
  // 2 with a length. Fields go out in ascending number order.
  w.byte(0x08);
  w.varint(envelope_version);
  w.delimited(0x12, community);
  w.delimited(0x1A, type);
  w.byte(0x22);
  w.varint(body_hash.size());
  w.raw(body_hash);
  w.delimited(0x2A, author);
  w.delimited(0x32, key_id);
  w.delimited(0x3A, scope);
  for (const Ref& ref : refs) {
    w.byte(0x42);
    w.varint(ref_size(ref));
    w.byte(0x08);
    w.varint(static_cast<std::uint64_t>(std::int64_t{ref.kind()}));
    w.delimited(0x12, ref.id());
  }
  // Must be the same condition as in the size computation, or the buffer and the written bytes no
  // longer match.
  if (created_at_ms != 0) {
    w.byte(0x48);
    w.varint(created_at);
  }
  w.byte(0x52);
  w.varint(nonce.size());
  w.raw(nonce);
  w.byte(0x58);
  w.varint(static_cast<std::uint64_t>(keys::signature_algorithm(key.algorithm())));
  if (!w.full()) std::abort();  // the size computation and the writer disagree

  // Sign before the header is moved into the event, since the signature is taken over this string.
  const keys::Signature signature = key.sign(as_bytes(header));
  SignedEvent event;
  event.set_header(std::move(header));
  event.set_signature(signature.data(), signature.size());
  event.set_body(std::move(body));
  return event;
}

std::expected<EventHeader, error::Error> decode_header(std::string_view header) {
  // Applies the wire-format checks only, not the draft's rules on empty fields or refs. Unknown
  // fields are dropped, so encoding the result again may not reproduce the signed bytes.
  auto decoded = pb::decode<EventHeader>(header);
  if (!decoded) return std::unexpected(error::Error::Decode{decoded.error().text()});
  return std::move(*decoded);
}

}  // namespace zarnet_proto::event
