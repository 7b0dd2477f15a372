/*
 * Pins down which ids is_agent accepts: the community as an exact prefix, the marker right after
 * it, then a handle free of separators.
 */
#include "zarnet_policy/policy.hpp"

#include <gtest/gtest.h>

namespace zarnet_policy {
namespace {

TEST(IsAgent, AcceptsTheCommunityMarkerAndAPlainHandle) {
  struct Case {
    std::string_view actor;
    bool agent;
  };
  const Case cases[] = {
      {"did:x:a:bot", true},
      {"did:x:a:b", true},
      {"did:x:a:bö", true},  // any non-ASCII character is allowed in a handle
      {"did:x:a:b.c-d_e", true},
      {"did:x:a:", false},  // no handle after the marker
      {"did:x:a", false},
      {"did:x", false},
      {"did:x:u:bot", false},
      {"did:y:a:bot", false},
      {"did:x:a:b/c", false},
      {"did:x:a:b#c", false},
      {"did:x:a:b:c", false},
      {"did:x:a::", false},
      {"xdid:x:a:bot", false},
      {"DID:X:a:bot", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_agent("did:x", c.actor), c.agent) << c.actor;
}

TEST(IsAgent, ComparesTheCommunityByteForByte) {
  EXPECT_TRUE(is_agent("did:web:chat.example", "did:web:chat.example:a:helper"));
  // The longer domain does start with the community, but what follows is .evil:a:helper, which
  // lacks the marker at its front.
  EXPECT_FALSE(is_agent("did:web:chat.example", "did:web:chat.example.evil:a:helper"));
  // An empty community is a prefix of everything, leaving :a:x to be split into marker and handle.
  EXPECT_TRUE(is_agent("", ":a:x"));
}

}  // namespace
}  // namespace zarnet_policy
