/*
 * Checks that an identity fills in, stamps and signs event headers, and that failures come back as
 * signing errors. The clock and the random source are passed in, so most tests use a fixed time
 * and a counting source and can predict the header exactly. The signed event is then decoded again
 * and compared field by field, while one test uses the default sources to check real nonces and
 * real time.
 */
#include "zarnet_client/identity.hpp"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

namespace zarnet_client {
namespace {

using namespace std::chrono_literals;
using zarnet_proto::event::decode_header;
using zarnet_proto::event::EventId;
using zarnet_proto::keys::Algorithm;
using zarnet_proto::keys::SigningKey;

SigningKey test_key() {
  // The same secret on each call, so every identity in these tests signs with the same key.
  return std::move(*SigningKey::from_secret_bytes(Algorithm::Ed25519, std::vector<std::uint8_t>(32, 9)));
}

// A random source that hands out 0, 1, 2, ... so that each nonce is known and distinct.
IdentitySources counting_sources(std::chrono::system_clock::time_point now) {
  // Shared so that copies of the lambda go on counting from one place instead of each starting
  // again at 0.
  auto next = std::make_shared<std::atomic<std::uint8_t>>(0);
  return {
      .now = [now] { return now; },
      .random =
          [next](std::span<std::uint8_t> out) -> std::expected<void, zarnet_platform::Error> {
        // The counter is a single byte and wraps after 255, so the nonces stay distinct for 16
        // events of 16 bytes each.
        for (auto& b : out) b = next->fetch_add(1);
        return {};
      },
  };
}

Identity identity(IdentitySources sources = {}) {
  return Identity(test_key(), "did:web:c", "did:web:c:a:bot", "did:web:c:a:bot#k1", std::move(sources));
}

const std::chrono::system_clock::time_point epoch{};

TEST(Identity, SignAtWritesItsFieldsTheGivenTimeAndADrawnNonce) {
  // The clock is fixed at the epoch, so the later time expected below can only come from the
  // argument of sign_at().
  const Identity id = identity(counting_sources(epoch));
  zarnet_proto::event::Ref ref;
  ref.set_kind(zarnet::event::v1::REF_KIND_THREAD_ROOT);
  ref.set_id(std::string(32, 'r'));
  const auto event = id.sign_at("zarnet.chat.v1.Message", "channel-1", {ref}, "body", 1'700'000'000'123);
  ASSERT_TRUE(event.has_value()) << event.error().message();

  const auto header = decode_header(event->header());
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->community(), "did:web:c");
  EXPECT_EQ(header->author(), "did:web:c:a:bot");
  EXPECT_EQ(header->key_id(), "did:web:c:a:bot#k1");
  EXPECT_EQ(header->type(), "zarnet.chat.v1.Message");
  EXPECT_EQ(header->scope(), "channel-1");
  ASSERT_EQ(header->refs_size(), 1);
  EXPECT_EQ(header->refs(0).id(), ref.id());
  EXPECT_EQ(header->created_at_ms(), 1'700'000'000'123);
  // The length is given because the first byte is zero; without it the string would be empty.
  EXPECT_EQ(header->nonce(), std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16));
  EXPECT_EQ(event->body(), "body");
  // Signs the encoded header again with the same key. Ed25519 gives the same signature for the
  // same input, so the two can be compared byte for byte.
  const auto signature = id.key().sign(event->header());
  EXPECT_EQ(event->signature(), std::string(signature.begin(), signature.end()));
}

TEST(Identity, SignTakesTheTimeFromTheClock) {
  struct Case {
    std::chrono::system_clock::time_point now;
    std::int64_t created_at_ms;
  };
  // Parts of a millisecond are cut off, not rounded: 123'999'999 ns gives 123 and 999'999 ns gives
  // 0. Times before the epoch become 0 and not a negative number.
  const Case cases[] = {
      {epoch + 1'700'000'000s + 123'999'999ns, 1'700'000'000'123},
      {epoch + 999'999ns, 0},
      {epoch + 1ms, 1},
      {epoch, 0},
      {epoch - 1ns, 0},  // a clock before 1970 gives no time at all
      {epoch - 86400s, 0},
  };
  for (const auto& c : cases) {
    // The conversion is checked alone first and then through sign(), so a failure shows which of
    // the two is wrong.
    EXPECT_EQ(created_at_ms(c.now), c.created_at_ms);
    const auto event = identity(counting_sources(c.now)).sign("t", "s", {}, "");
    ASSERT_TRUE(event.has_value());
    const auto header = decode_header(event->header());
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->created_at_ms(), c.created_at_ms);
  }
  // Without a time the header has no created_at_ms field, so it is as short as it gets.
  const auto before = identity(counting_sources(epoch - 1s)).sign("t", "s", {}, "");
  const auto at_zero = identity(counting_sources(epoch)).sign_at("t", "s", {}, "", 0);
  ASSERT_TRUE(before && at_zero);
  // Each identity has its own counter starting at 0, so both nonces are equal and the headers can
  // match completely.
  EXPECT_EQ(before->header(), at_zero->header());
}

TEST(Identity, RealNoncesMakeEveryEventDistinct) {
  const Identity id = identity();
  const auto a = id.sign_at("t", "s", {}, "same", 5);
  const auto b = id.sign_at("t", "s", {}, "same", 5);
  ASSERT_TRUE(a && b);
  // All fields and the time are the same, so only the nonce can make the ids differ.
  EXPECT_NE(EventId::of_header(a->header()), EventId::of_header(b->header()));
  const auto now = id.sign("t", "s", {}, "");
  ASSERT_TRUE(now.has_value());
  // Reads the machine's real clock; the bound falls in November 2023, so a clock set earlier fails
  // here.
  EXPECT_GT(decode_header(now->header())->created_at_ms(), 1'700'000'000'000);
}

TEST(Identity, AFailingRandomSourceSignsNothing) {
  IdentitySources sources = counting_sources(epoch);
  sources.random = [](std::span<std::uint8_t>) -> std::expected<void, zarnet_platform::Error> {
    return std::unexpected(zarnet_platform::Error{zarnet_platform::error::Kind::Random, "EIO"});
  };
  const auto event = identity(std::move(sources)).sign("t", "s", {}, "");
  ASSERT_FALSE(event.has_value());
  // The platform's detail "EIO" is not carried over: the signing error says only that the random
  // source failed.
  EXPECT_EQ(event.error(), error::Error::Sign{zarnet_proto::error::Error::Random{}});
  EXPECT_EQ(event.error().message(), "cannot sign: system random number generator failed");
}

TEST(Identity, ProtocolErrorsBecomeTheSigningKind) {
  const Identity id = identity(counting_sources(epoch));
  const auto no_scope = id.sign("t", "", {}, "");
  ASSERT_FALSE(no_scope.has_value());
  EXPECT_EQ(no_scope.error().debug(), R"(Sign(InvalidHeader("scope is empty")))");

  const auto too_large = id.sign_at("t", "s", {}, std::string(70'000, 'x'), 0);
  ASSERT_FALSE(too_large.has_value());
  // get() gives null for any other kind, so this check has to stop the test before the pointer is
  // used.
  ASSERT_NE(too_large.error().get<error::Error::Sign>(), nullptr);
  EXPECT_EQ(too_large.error().get<error::Error::Sign>()->error.kind(),
            zarnet_proto::error::Error::Kind::TooLarge);
}

}  // namespace
}  // namespace zarnet_client
