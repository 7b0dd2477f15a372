/*
 * Holds a signing key with the community, author and key id it signs for, and makes signed events
 * from them. sign reads the clock and hands over to sign_at, which draws a fresh nonce, fills in
 * the draft and signs it. Failures of either step come back as Error::Sign.
 */
#include "zarnet_client/identity.hpp"

#include <utility>

#include "zarnet_platform/random.hpp"

namespace zarnet_client {

Identity::Identity(zarnet_proto::keys::SigningKey key, std::string community, std::string author,
                   std::string key_id, IdentitySources sources)
    : key_(std::move(key)),
      community_(std::move(community)),
      author_(std::move(author)),
      key_id_(std::move(key_id)),
      sources_(std::move(sources)) {
  // A source left unset gets the system one, so the signing methods call both without checking.
  if (!sources_.now) sources_.now = [] { return std::chrono::system_clock::now(); };
  if (!sources_.random) sources_.random = zarnet_platform::random_bytes;
}

std::int64_t created_at_ms(std::chrono::system_clock::time_point now) {
  // The clock's duration is at most 64-bit nanoseconds, so milliseconds always fit.
  const auto since_epoch = now.time_since_epoch();
  // A clock set before 1970 gives 0, not a negative time. After it, the cast drops the fraction:
  // 1.9 ms becomes 1.
  if (since_epoch < decltype(since_epoch)::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

std::expected<zarnet_proto::event::SignedEvent, error::Error> Identity::sign(
    std::string type, std::string scope, std::vector<zarnet_proto::event::Ref> refs,
    std::string body) const {
  return sign_at(std::move(type), std::move(scope), std::move(refs), std::move(body),
                 created_at_ms(sources_.now()));
}

std::expected<zarnet_proto::event::SignedEvent, error::Error> Identity::sign_at(
    std::string type, std::string scope, std::vector<zarnet_proto::event::Ref> refs,
    std::string body, std::int64_t created_at_ms) const {
  zarnet_proto::event::Nonce nonce;
  // A nonce is never made up: without random bytes nothing is signed.
  if (!sources_.random(nonce)) return std::unexpected(error::Error::Sign{zarnet_proto::error::Error::Random{}});

  // Community, author and key id come from the identity, not the caller. They are copied, so one
  // identity can sign many events.
  zarnet_proto::event::EventDraft draft{
      .community = community_,
      .type = std::move(type),
      .author = author_,
      .key_id = key_id_,
      .scope = std::move(scope),
      .refs = std::move(refs),
      .body = std::move(body),
      .created_at_ms = created_at_ms,
  };
  auto signed_event = std::move(draft).sign_with_nonce(key_, nonce);
  if (!signed_event) return std::unexpected(error::Error::Sign{std::move(signed_event.error())});
  return std::move(*signed_event);
}

}  // namespace zarnet_client
