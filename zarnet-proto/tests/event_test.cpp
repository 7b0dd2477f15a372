/*
 * Signs small drafts with fixed keys and fixed nonces and checks the resulting headers, ids,
 * signatures and sizes down to the byte. Several tests start from small_draft(), whose signed
 * header is written out in example_header, change one thing and compare. The inputs have to stay
 * fixed because the expected bytes are literals. The remaining tests cover agreement with
 * libprotobuf, ids as set keys, decoding failures and the names of body types.
 */
#include "zarnet_proto/event.hpp"

#include <unordered_set>

#include <botan/hex.h>
#include <gtest/gtest.h>

#include "zarnet/agent/v1/agent.pb.h"
#include "zarnet/chat/v1/chat.pb.h"
#include "zarnet/identity/v1/identity.pb.h"
#include "zarnet/moderation/v1/moderation.pb.h"
#include "zarnet/personal/v1/personal.pb.h"

namespace zarnet_proto::event {
namespace {

std::string hex(std::string_view bytes) {
  return Botan::hex_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), false);
}
std::string unhex(std::string_view text) {
  const auto bytes = Botan::hex_decode(std::string(text));
  return {bytes.begin(), bytes.end()};
}

keys::SigningKey ed25519_key() {
  return std::move(*keys::SigningKey::from_secret_bytes(keys::Algorithm::Ed25519,
                                                        std::vector<std::uint8_t>(32, 0)));
}
// The 32 bytes are the big-endian scalar 7, which lies inside the range P-256 accepts.
keys::SigningKey p256_key() {
  std::vector<std::uint8_t> secret(32, 0);
  secret[31] = 7;
  return std::move(*keys::SigningKey::from_secret_bytes(keys::Algorithm::P256, secret));
}

// Each required text has one character, so header sizes can be counted by hand. Body, refs and
// created_at_ms keep their defaults.
EventDraft small_draft() {
  return {.community = "c", .type = "t", .author = "a", .key_id = "k", .scope = "s"};
}

constexpr Nonce zero_nonce{};

// Fields stand in number order. 08 01 is the envelope version, 22 20 opens the 32-byte body hash
// (the SHA-256 of no bytes), 52 10 opens the 16-byte nonce and 58 01 names Ed25519. created_at_ms
// is zero and therefore absent.
const std::string example_header = unhex(
    "0801120163" "1a0174" "2220e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    "2a0161" "32016b" "3a0173" "521000000000000000000000000000000000" "5801");

TEST(Event, WorkedExampleHoldsByteForByte) {
  const auto key = ed25519_key();
  const auto event = small_draft().sign_with_nonce(key, zero_nonce);
  ASSERT_TRUE(event.has_value()) << event.error().message();
  // 2 bytes for the version, 3 for each of five texts, 34 for the body hash, 18 for the nonce and
  // 2 for the algorithm make 71.
  EXPECT_EQ(event->header().size(), 71U);
  EXPECT_EQ(hex(event->header()), hex(example_header));
  EXPECT_EQ(EventId::of_header(event->header()).hex(),
            "e71d0735ee5c912a2ae42ae91417f9f583408430d1d7df7e79f15505494c0b03");
  EXPECT_EQ(event->signature().size(), 64U);
  // Signing the header a second time gives comparable bytes because Ed25519 signing takes no
  // random input.
  const keys::Signature signature = key.sign(event->header());
  EXPECT_EQ(event->signature(), std::string(signature.begin(), signature.end()));
  // An empty body is left out of the encoding entirely.
  EXPECT_TRUE(event->body().empty());
  // Header and signature each need a one-byte key and a one-byte length: 2 + 71 + 2 + 64 = 139.
  EXPECT_EQ(event->SerializeAsString().size(), 139U);
  EXPECT_EQ(encoded_size(71, 64, 0), 139U);
}

TEST(Event, SizeLimitAllowsExactly65536Bytes) {
  const auto key = ed25519_key();
  EventDraft fits = small_draft();
  // Header and signature take 139 bytes, and the body needs a one-byte key and a three-byte
  // length. That leaves 65536 - 143 = 65393 bytes for the body.
  fits.body.assign(65393, 'x');
  const auto event = std::move(fits).sign_with_nonce(key, zero_nonce);
  ASSERT_TRUE(event.has_value()) << event.error().message();
  EXPECT_EQ(event->ByteSizeLong(), max_event_bytes);
  EXPECT_EQ(event->body().size(), 65393U);

  EventDraft over = small_draft();
  // One more byte still fits a three-byte length, so the total rises by exactly one, to 65537.
  over.body.assign(65394, 'x');
  const auto refused = std::move(over).sign_with_nonce(key, zero_nonce);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (error::Error::TooLarge{65537, 65536}));
  EXPECT_EQ(refused.error().message(), "event is 65537 bytes, more than the 65536-byte limit");
}

std::string id32(char fill) { return std::string(32, fill); }

// Takes the kind as a plain int so that rows can hold values outside the enumeration, such as 9 or
// -1.
Ref ref(int kind, std::string id) {
  Ref r;
  r.set_kind(static_cast<RefKind>(kind));
  r.set_id(std::move(id));
  return r;
}

struct ValidationCase {
  std::string_view name;
  EventDraft draft;
  std::string_view reason;  // empty: the draft is valid
};

// The rows down to "scope before refs" break a field together with the one checked next, so the
// reason they expect proves the order. "id before kind" does the same within a single ref: 31
// bytes and kind 0 must report the id.
std::vector<ValidationCase> validation_cases() {
  const auto with = [](auto change) {
    EventDraft draft = small_draft();
    change(draft);
    return draft;
  };
  return {
      {"community first", with([](auto& d) { d.community.clear(); d.type.clear(); }), "community is empty"},
      {"type", with([](auto& d) { d.type.clear(); d.author.clear(); }), "type is empty"},
      {"author", with([](auto& d) { d.author.clear(); d.key_id.clear(); }), "author is empty"},
      {"key id", with([](auto& d) { d.key_id.clear(); d.scope.clear(); }), "key_id is empty"},
      {"scope before refs", with([](auto& d) { d.scope.clear(); d.refs = {ref(0, "")}; }),
       "scope is empty"},
      {"id before kind", with([](auto& d) { d.refs = {ref(0, std::string(31, 'r'))}; }),
       "ref id must be 32 bytes"},
      {"long id", with([](auto& d) { d.refs = {ref(2, std::string(33, 'r'))}; }),
       "ref id must be 32 bytes"},
      {"kind 0", with([](auto& d) { d.refs = {ref(0, id32('r'))}; }), "ref kind is unknown"},
      {"kind 6", with([](auto& d) { d.refs = {ref(6, id32('r'))}; }), "ref kind is unknown"},
      {"kind -1", with([](auto& d) { d.refs = {ref(-1, id32('r'))}; }), "ref kind is unknown"},
      {"refs in list order",
       with([](auto& d) {
         // The first ref is valid, the second has an unknown kind and the third a short id.
         // Expecting the kind error shows that refs are checked one by one, not all ids first.
         d.refs = {ref(4, id32('a')), ref(9, id32('b')), ref(4, "x")};
       }),
       "ref kind is unknown"},
      {"kinds 1 to 5",
       with([](auto& d) {
         for (int kind = 1; kind <= 5; ++kind) d.refs.push_back(ref(kind, id32('r')));
       }),
       ""},
  };
}

TEST(Event, ValidatesInFieldOrderAndStopsAtTheFirstFailure) {
  const auto key = ed25519_key();
  // A mutable reference lets the loop move each draft into signing; the name and the reason stay
  // usable afterwards.
  for (auto& c : validation_cases()) {
    SCOPED_TRACE(c.name);
    const auto event = std::move(c.draft).sign_with_nonce(key, zero_nonce);
    if (c.reason.empty()) {
      EXPECT_TRUE(event.has_value()) << event.error().message();
      continue;
    }
    ASSERT_FALSE(event.has_value());
    EXPECT_EQ(event.error(), error::Error::InvalidHeader{std::string(c.reason)});
    EXPECT_EQ(event.error().message(), fmt::format("invalid header: {}", c.reason));
  }
}

TEST(Event, CreatedAtZeroIsLeftOutAndOneIsTwoBytesBeforeTheNonce) {
  const auto key = ed25519_key();
  EventDraft draft = small_draft();
  draft.created_at_ms = 1;
  const auto event = std::move(draft).sign_with_nonce(key, zero_nonce);
  ASSERT_TRUE(event.has_value());
  std::string expected = example_header;
  // The last 20 bytes are the nonce field (2 + 16) and the algorithm (2). Field 9 belongs just
  // before them, as key 48 and value 01.
  expected.insert(example_header.size() - 20, "\x48\x01");
  EXPECT_EQ(hex(event->header()), hex(expected));
}

// libprotobuf re-encodes canonical bytes to the same bytes, and reads back every field.
TEST(Event, HeaderIsTheCanonicalProtobufEncoding) {
  const auto key = p256_key();
  Nonce nonce;
  // Gives F0 to FF: sixteen different bytes, so a nonce that was reordered or cut would not
  // compare equal.
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xF0 + i);
  const EventDraft draft{
      .community = "did:web:example.org",
      .type = full_name<zarnet::chat::v1::Message>(),
      .author = std::string(200, 'u'),  // a two-byte length
      .key_id = "did:web:example.org#key-1",
      .scope = "community",
      .refs = {ref(1, id32('\x01')), ref(5, id32('\xff'))},
      .body = "\x0a\x02hi",
      .created_at_ms = -1,  // ten bytes of two's complement
  };
  // Signs a copy, because the draft's own fields are compared with the decoded header below.
  const auto event = EventDraft(draft).sign_with_nonce(key, nonce);
  ASSERT_TRUE(event.has_value()) << event.error().message();

  const auto header = decode_header(event->header());
  ASSERT_TRUE(header.has_value());
  // The id and the signature cover the raw header bytes, so two encodings of the same fields would
  // be two different events.
  EXPECT_EQ(header->SerializeAsString(), event->header());
  EXPECT_EQ(header->envelope_version(), 1U);
  EXPECT_EQ(header->community(), draft.community);
  EXPECT_EQ(header->type(), "zarnet.chat.v1.Message");
  // of_header serves as a plain SHA-256 over the body here.
  EXPECT_EQ(header->body_hash(), EventId::of_header(draft.body).to_string());
  EXPECT_EQ(header->author(), draft.author);
  EXPECT_EQ(header->key_id(), draft.key_id);
  EXPECT_EQ(header->scope(), draft.scope);
  ASSERT_EQ(header->refs_size(), 2);
  EXPECT_EQ(header->refs(0).kind(), zarnet::event::v1::REF_KIND_THREAD_ROOT);
  EXPECT_EQ(header->refs(0).id(), id32('\x01'));
  EXPECT_EQ(header->refs(1).kind(), zarnet::event::v1::REF_KIND_CAUSE);
  EXPECT_EQ(header->created_at_ms(), -1);
  EXPECT_EQ(header->nonce(), std::string(nonce.begin(), nonce.end()));
  EXPECT_EQ(header->signature_algorithm(), zarnet::event::v1::SIGNATURE_ALGORITHM_ECDSA_P256_SHA256);
  EXPECT_EQ(event->body(), draft.body);
  // This comparison relies on P-256 signing being deterministic as well.
  const keys::Signature signature = key.sign(event->header());
  EXPECT_EQ(event->signature(), std::string(signature.begin(), signature.end()));
}

TEST(Event, NonceDecidesTheIdAndEd25519IsDeterministic) {
  const auto key = ed25519_key();
  Nonce other{};
  // A single bit in the last nonce byte is the whole difference between a and c.
  other[15] = 1;
  const auto a = small_draft().sign_with_nonce(key, zero_nonce);
  const auto b = small_draft().sign_with_nonce(key, zero_nonce);
  const auto c = small_draft().sign_with_nonce(key, other);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->header(), b->header());
  EXPECT_EQ(a->signature(), b->signature());
  EXPECT_NE(a->header(), c->header());
  EXPECT_NE(EventId::of_header(a->header()), EventId::of_header(c->header()));
}

TEST(EventId, IsTheSha256OfTheHeaderAndWorksAsAKey) {
  const EventId empty = EventId::of_header("");
  // The same digest as the body hash in example_header, since both hash zero bytes.
  EXPECT_EQ(empty.hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(empty.to_string().size(), 32U);
  // Two of the three entries are equal, so two remain. The set needs both a hash and an equality
  // for EventId.
  std::unordered_set<EventId> ids{empty, EventId::of_header(example_header), empty};
  EXPECT_EQ(ids.size(), 2U);
}

TEST(Event, DecodingAnInvalidHeaderFails) {
  // The community announces 5 bytes and 2 follow. The literal is split because \x05ab would be
  // read as one hex escape.
  const auto header = decode_header("\x12\x05" "ab");  // a length past the end
  ASSERT_FALSE(header.has_value());
  EXPECT_EQ(header.error().kind(), error::Error::Kind::Decode);
  EXPECT_EQ(header.error().message(),
            "header could not be decoded: EventHeader.community: a length runs past the end");
  EXPECT_EQ(header.error().source(), "EventHeader.community: a length runs past the end");
}

template <typename... Bodies>
std::vector<std::string> names_of() {
  // A braced list evaluates the pack from left to right, so the names keep the order of the
  // template arguments.
  return {full_name<Bodies>()...};
}

// The header's type field carries such a name, so renaming a schema type or moving it to another
// package changes what gets signed.
TEST(Event, BodyTypesAreNamedByTheirFullProtobufNames) {
  namespace chat = zarnet::chat::v1;
  namespace agent = zarnet::agent::v1;
  namespace identity = zarnet::identity::v1;
  namespace personal = zarnet::personal::v1;
  const std::vector<std::string> expected = {
      "zarnet.chat.v1.Message",         "zarnet.chat.v1.Edit",
      "zarnet.chat.v1.Vote",            "zarnet.chat.v1.Reaction",
      "zarnet.chat.v1.ReactionRemove",  "zarnet.chat.v1.PollClose",
      "zarnet.agent.v1.Activity",       "zarnet.agent.v1.SessionStarted",
      "zarnet.agent.v1.SessionStopped", "zarnet.identity.v1.Status",
      "zarnet.identity.v1.AgentRegistration", "zarnet.personal.v1.Reminder",
      "zarnet.personal.v1.AnonymousVote",     "zarnet.moderation.v1.Redact",
  };
  // The outer parentheses keep the macro from splitting the template argument list at its commas.
  EXPECT_EQ((names_of<chat::Message, chat::Edit, chat::Vote, chat::Reaction, chat::ReactionRemove,
                      chat::PollClose, agent::Activity, agent::SessionStarted, agent::SessionStopped,
                      identity::Status, identity::AgentRegistration, personal::Reminder,
                      personal::AnonymousVote, zarnet::moderation::v1::Redact>()),
            expected);
}

}  // namespace
}  // namespace zarnet_proto::event
