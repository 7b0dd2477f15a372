#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zarnet_proto::proof {

// What a client signs when it opens a connection, to show that it holds the key it names:
// "zarnet-connection-proof-v1", 0x00, the community DID, 0x00, the server's challenge.
// The separators keep a community and a challenge from being read as another pair.
std::vector<std::uint8_t> proof_message(std::string_view community,
                                        std::span<const std::uint8_t> challenge);
std::vector<std::uint8_t> proof_message(std::string_view community, std::string_view challenge);

}  // namespace zarnet_proto::proof
