/*
 * Builds the bytes that a connection proof covers: a fixed prefix, the community and the
 * challenge, with a zero byte after the prefix and after the community.
 */
#include "zarnet_proto/proof.hpp"

#include <algorithm>

namespace zarnet_proto::proof {
namespace {
constexpr std::string_view prefix = "zarnet-connection-proof-v1";
}

std::vector<std::uint8_t> proof_message(std::string_view community,
                                        std::span<const std::uint8_t> challenge) {
  std::vector<std::uint8_t> out(prefix.size() + 1 + community.size() + 1 + challenge.size(), 0);
  // The buffer starts zeroed, so stepping one past each copy leaves the separator in place.
  auto at = std::ranges::copy(prefix, out.begin()).out + 1;
  at = std::ranges::copy(community, at).out + 1;
  std::ranges::copy(challenge, at);
  return out;
}

std::vector<std::uint8_t> proof_message(std::string_view community, std::string_view challenge) {
  return proof_message(community, std::span(reinterpret_cast<const std::uint8_t*>(challenge.data()),
                                            challenge.size()));
}

}  // namespace zarnet_proto::proof
