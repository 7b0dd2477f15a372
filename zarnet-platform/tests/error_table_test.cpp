/*
 * Checks the table that gives each error kind its name and text, and the two error shapes built on
 * it. A small two-kind table and sample payload types stand in for real errors, so the expected
 * strings can be written out whole. Row order is checked at compile time, text and debug forms at
 * run time, and the last test shows how a variant payload selects its kind and how the error
 * formats through fmt.
 */
#include "zarnet_platform/error_table.hpp"

#include <gtest/gtest.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <string>
#include <variant>

namespace zarnet_platform::error {
namespace {

enum class Two { First, Second };

inline constexpr std::array<Row<Two>, 2> two{{
    {Two::First, "First", "the first failed"},
    {Two::Second, "Second", "the second failed: {}"},
}};

using After = Detailed<Two, two>;
using Within = Detailed<Two, two, Detail::Within>;

TEST(ErrorTable, RowsInDeclarationOrder) {
  static_assert(in_declaration_order(two, Two::Second));
  // Each row is right by itself here; only the positions differ, and that alone must fail the
  // check.
  constexpr std::array<Row<Two>, 2> swapped{{two[1], two[0]}};
  static_assert(!in_declaration_order(swapped, Two::Second));
  static_assert(!in_declaration_order(two, Two::First));  // a kind without its row
  // Comparing addresses shows that the lookup gives the table's own row, not a copy.
  EXPECT_EQ(&row(two, Two::Second), &two[1]);
  EXPECT_EQ(format(two, Two::Second, 42), "the second failed: 42");
}

TEST(ErrorTable, ADetailAfterTheTextOrInIt) {
  EXPECT_EQ((After{Two::First, ""}).text(), "the first failed");
  // The display text takes the detail as it is, while the debug form quotes it and escapes quotes
  // and backslashes.
  EXPECT_EQ((After{Two::First, "no \"room\\"}).text(), "the first failed: no \"room\\");
  EXPECT_EQ((After{Two::First, ""}).debug(), "First");
  EXPECT_EQ((After{Two::First, "no \"room\\"}).debug(), R"(First("no \"room\\"))");
  EXPECT_EQ((Within{Two::Second, "no room"}).text(), "the second failed: no room");
  // An empty detail still fills the placeholder, so the colon and space before it stay. The other
  // form leaves out its separator when there is no detail.
  EXPECT_EQ((Within{Two::Second, ""}).text(), "the second failed: ");
  EXPECT_EQ((Within{Two::Second, "x"}).debug(), R"(Second("x"))");
  EXPECT_EQ((After{Two::First, "a"}), (After{Two::First, "a"}));
  EXPECT_NE((After{Two::First, "a"}), (After{Two::First, "b"}));
  EXPECT_NE((After{Two::First, "a"}), (After{Two::Second, "a"}));
}

struct SampleKinds {
  struct Gone {
    bool operator==(const Gone&) const = default;
  };
  struct Code {
    std::int32_t code;
    std::string text;
    bool operator==(const Code&) const = default;
  };
  using Payload = std::variant<Gone, Code>;
  // The enumerators, the rows and the variant's alternatives share one order: Code is alternative
  // 1, enumerator 1 and row 1.
  enum class Kind : std::uint8_t { Gone, Code };
  static constexpr std::array<Row<Kind>, 2> kinds{{
      {Kind::Gone, "Gone", "it is gone"},
      {Kind::Code, "Code", "it answered {}: {}"},
  }};
};

class Sample : public OneOf<SampleKinds> {
 public:
  using OneOf::OneOf;
  // get returns null when another kind is held, so Gone falls through to its row's text without
  // arguments. Code{7, "no"} fills "it answered {}: {}" as "it answered 7: no".
  std::string message() const {
    if (const auto* c = get<Code>()) return text_of(c->code, c->text);
    return text_of();
  }
};

// An error whose display text is text(), as the runner's is.
class Texted : public OneOf<SampleKinds> {
 public:
  using OneOf::OneOf;
  std::string text() const { return std::string(name(kind())); }
};

// Kinds without a comparison of their own.
struct PlainKinds {
  struct Only {};
  using Payload = std::variant<Only>;
  enum class Kind : std::uint8_t { Only };
  static constexpr std::array<Row<Kind>, 1> kinds{{{Kind::Only, "Only", "only"}}};
};
class Plain : public OneOf<PlainKinds> {
 public:
  using OneOf::OneOf;
};

TEST(ErrorTable, OneOfHoldsOneKindAndFormatsAsItsText) {
  static_assert(Sample::kind_count == 2);
  const Sample gone = Sample::Gone{};
  const Sample code = Sample::Code{7, "no"};
  EXPECT_EQ(gone.kind(), Sample::Kind::Gone);
  EXPECT_EQ(code.kind(), Sample::Kind::Code);
  EXPECT_EQ(code.payload().index(), 1u);
  ASSERT_NE(code.get<Sample::Code>(), nullptr);
  EXPECT_EQ(code.get<Sample::Code>()->code, 7);
  EXPECT_EQ(code.get<Sample::Gone>(), nullptr);
  EXPECT_EQ(Sample(Sample::Payload{Sample::Gone{}}).kind(), Sample::Kind::Gone);
  EXPECT_EQ(Sample::name(Sample::Kind::Code), "Code");
  // A variant compares only if its alternatives do, and Only declares no comparison, so Plain must
  // not offer one either.
  static_assert(!std::equality_comparable<Plain>);
  EXPECT_EQ(Plain(Plain::Only{}).kind(), Plain::Kind::Only);

  EXPECT_EQ(fmt::format("{}", gone), "it is gone");
  EXPECT_EQ(fmt::format("[{}]", code), "[it answered 7: no]");
  EXPECT_EQ(fmt::format("{}", Texted(Sample::Code{1, ""})), "Code");

  EXPECT_EQ(code, Sample(Sample::Code{7, "no"}));
  EXPECT_NE(code, Sample(Sample::Code{7, "yes"}));
  EXPECT_NE(code, gone);
}

}  // namespace
}  // namespace zarnet_platform::error
