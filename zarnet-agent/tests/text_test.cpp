#include "text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace text = zarnet_agent::text;

TEST(Lower, FullCaseMappingInTheRootLocale) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"#ENG Team", "#eng team"},
      {"", ""},
      // A capital sigma at the end of a word is a final sigma, elsewhere not.
      {"\u039f\u0394\u039f\u03a3 \u03a3\u039f", "\u03bf\u03b4\u03bf\u03c2 \u03c3\u03bf"},
      // Capital I with a dot keeps its dot as a combining character.
      {"İstanbul", "i\u0307stanbul"},
      // The root locale knows no Turkish dotless rule.
      {"ISTANBUL", "istanbul"},
      {"ÀÉÎ Ωmega Ǆ", "àéî ωmega ǆ"},
      {"already lower ü", "already lower ü"},
      {"bad \xff byte", "bad \uFFFD byte"},
  };
  for (const auto& [given, lowered] : cases) EXPECT_EQ(text::lower(given), lowered) << given;
}

}  // namespace
