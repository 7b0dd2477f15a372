/*
 * Walks the whole table of error kinds and checks each row's lookup, wording and uniqueness, then
 * the text and debug forms of an error with and without a detail.
 */
#include "zarnet_platform/error.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zarnet_platform {
namespace {

TEST(Error, EveryKindHasItsOwnNameAndText) {
  std::set<std::string_view> names;
  std::set<std::string_view> texts;
  for (const auto& k : error::kinds) {
    // Address equality also rules out two rows for one kind, since the lookup can return only one
    // of them.
    EXPECT_EQ(&error::info(k.kind), &k);
    EXPECT_FALSE(k.text.empty());
    // Texts are lower-case sentences without a final full stop.
    EXPECT_TRUE(k.text.front() < 'A' || k.text.front() > 'Z') << k.text;
    EXPECT_NE(k.text.back(), '.') << k.text;
    // insert reports false in second when the name was already there.
    EXPECT_TRUE(names.insert(k.name).second) << k.name;
    EXPECT_TRUE(texts.insert(k.text).second) << k.text;

    const Error bare{k.kind, ""};
    EXPECT_EQ(bare.text(), k.text);
    EXPECT_EQ(bare.debug(), k.name);
    const Error detailed{k.kind, "say \"why\""};
    EXPECT_EQ(detailed.text(), std::string(k.text) + ": say \"why\"");
    EXPECT_EQ(detailed.debug(), std::string(k.name) + "(\"say \\\"why\\\"\")");
  }
}

}  // namespace
}  // namespace zarnet_platform
