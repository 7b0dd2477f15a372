/*
 * Checks the two tables of error texts: the general kinds in a loop over their table, the key
 * kinds one by one. Both expect a detail to follow the text after a colon.
 */
#include "zarnet/error.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zarnet {
namespace {

TEST(DesktopError, EveryKindHasItsOwnNameAndText) {
  std::set<std::string_view> names;
  std::set<std::string_view> texts;
  for (const auto& k : error::kinds) {
    // Compares addresses, so two rows with the same kind would fail here: the lookup can lead to
    // one of them at most.
    EXPECT_EQ(&zarnet_platform::error::row(error::kinds, k.kind), &k);
    // The text may run on into a detail, hence no capital first and no full stop last.
    EXPECT_TRUE(k.text.front() < 'A' || k.text.front() > 'Z') << k.text;
    EXPECT_NE(k.text.back(), '.') << k.text;
    EXPECT_TRUE(names.insert(k.name).second) << k.name;
    EXPECT_TRUE(texts.insert(k.text).second) << k.text;
    const Error detailed{k.kind, "say \"why\""};
    EXPECT_EQ(detailed.text(), std::string(k.text) + ": say \"why\"");
    EXPECT_EQ(detailed.debug(), std::string(k.name) + "(\"say \\\"why\\\"\")");
    // Without a detail the debug form is the bare name, with no brackets or quotes.
    EXPECT_EQ((Error{k.kind, ""}).debug(), k.name);
  }
}

}  // namespace
}  // namespace zarnet

#include "zarnet/keys.hpp"

namespace zarnet::keys {
namespace {

TEST(KeyError, EachKindHasItsText) {
  EXPECT_EQ((KeyError{KeyErrorKind::Store, "locked"}).text(), "the credential store of the system: locked");
  EXPECT_EQ((KeyError{KeyErrorKind::Random, {}}).text(), "no randomness from the system");
  EXPECT_EQ((KeyError{KeyErrorKind::BadKey, "key bytes are invalid for this algorithm"}).text(),
            "the stored key is not a valid key: key bytes are invalid for this algorithm");
  EXPECT_EQ((KeyError{KeyErrorKind::NoSuchKey, {}}).text(), "no such key");
}

}  // namespace
}  // namespace zarnet::keys
