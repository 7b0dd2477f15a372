#pragma once
// The one check of an error type's table of cases: each case's text, as itself and as
// fmt shows it, and its debug form, which starts with its kind's name; and that the
// cases hold every kind.
//
//   const std::vector<zarnet_testing::KindCase<Error>> cases{{Error::Closed{}, "closed", "Closed"}, ...};
//   zarnet_testing::expect_every_kind<Error>(cases);
// A table with more to check per case has its own Case with these three fields, and
// checks the rest in a function given after the cases.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string_view>

namespace zarnet_testing {

template <class Error>
struct KindCase {
  Error error;
  std::string_view message;
  std::string_view debug;
};

template <class Error, class Cases, class More>
void expect_every_kind(const Cases& cases, More more) {
  std::set<typename Error::Kind> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_TRUE(c.error.debug().starts_with(Error::name(c.error.kind())));
    more(c);
    seen.insert(c.error.kind());
  }
  EXPECT_EQ(seen.size(), Error::kind_count);
}

template <class Error, class Cases>
void expect_every_kind(const Cases& cases) {
  expect_every_kind<Error>(cases, [](const auto&) {});
}

}  // namespace zarnet_testing
