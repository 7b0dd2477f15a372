/*
 * Checks the dice, shuffle and pick tools against scripted random draws, so that their answers,
 * errors and use of randomness can be stated exactly. Table tests flatten each result to one
 * string through shown, then check that the script was used up: a draw too many fails inside the
 * draw function, a draw too few leaves a value behind. The other tests cover where a draw comes
 * from and its fallback to the clock, the argument readers, and dispatch by tool name, which is a
 * coroutine and so runs in a place.
 */
#include "zarnet_agent/fun.hpp"

#include "place_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace fun = zarnet_agent::fun;
using zarnet_agent::model::Json;

// Hands out the given draws in order, and counts them.
struct Draws {
  // Raw 64-bit values, not results: the tool does the reduction, so a scripted 10 on a six-sided
  // die shows 10 % 6 + 1 = 5.
  std::deque<std::uint64_t> left;
  std::size_t used = 0;

  // The returned function points to this object and changes it, so the object must outlive each
  // call made through it. A temporary passed straight into a tool call is fine, as it lives to the
  // end of the full expression.
  fun::Draw draw() {
    return [this] {
      ++used;
      EXPECT_FALSE(left.empty()) << "more draws than scripted";
      // EXPECT_FALSE records the failure but goes on, and front() on an empty deque is undefined,
      // hence the zero.
      if (left.empty()) return std::uint64_t{0};
      const auto next = left.front();
      left.pop_front();
      return next;
    };
  }
};

// The answer as one text: "text | summary", or "error: " and the failure's text.
std::string shown(const std::expected<zarnet_agent::tools::Answer, zarnet_agent::Error>& answer) {
  if (!answer) return "error: " + answer.error().message();
  return answer->text + " | " + answer->summary;
}

constexpr auto max = std::numeric_limits<std::int64_t>::max();
constexpr auto min = std::numeric_limits<std::int64_t>::min();

TEST(RollDice, TextsBoundsAndSaturation) {
  struct Case {
    std::string name;
    Json arguments;
    std::deque<std::uint64_t> draws;
    std::string answer;
  };
  // Each die shows draw % sides + 1. For sides and count, a non-negative integer within 64
  // unsigned bits is taken and checked against the range, while -5, 20.0 or "20" leaves the
  // default of six sides or one die; so count 0 fails but count -2 rolls one. The modifier is read
  // as a signed 64-bit integer, and a sum past the maximum stays at it: (max - 1) + 6 + 6 gives
  // max. Failing cases script no draws, which shows that arguments are checked before rolling.
  const std::vector<Case> cases{
      {"the example", Json::parse(R"({"count": 2, "sides": 6, "modifier": 3})"), {3, 10}, "Rolled 2d6 + 3: 4, 5 = 12 | rolled 2d6"},
      {"no arguments: one six-sided die", Json::object(), {3}, "Rolled 1d6: 4 = 4 | rolled 1d6"},
      {"arguments that are no object", Json::array({1, 2}), {0}, "Rolled 1d6: 1 = 1 | rolled 1d6"},
      {"a negative modifier", Json::parse(R"({"modifier": -2})"), {5}, "Rolled 1d6 - 2: 6 = 4 | rolled 1d6"},
      {"a modifier of 0 has no part", Json::parse(R"({"modifier": 0})"), {0}, "Rolled 1d6: 1 = 1 | rolled 1d6"},
      {"sides 1", Json::parse(R"({"sides": 1})"), {}, "error: sides must be between 2 and 1000000"},
      {"sides 2", Json::parse(R"({"sides": 2})"), {7}, "Rolled 1d2: 2 = 2 | rolled 1d2"},
      {"sides 1000000", Json::parse(R"({"sides": 1000000})"), {999999}, "Rolled 1d1000000: 1000000 = 1000000 | rolled 1d1000000"},
      {"sides 1000001", Json::parse(R"({"sides": 1000001})"), {}, "error: sides must be between 2 and 1000000"},
      {"sides -5 rolls six", Json::parse(R"({"sides": -5})"), {0}, "Rolled 1d6: 1 = 1 | rolled 1d6"},
      {"sides 6.0 rolls six", Json::parse(R"({"sides": 20.0})"), {19}, "Rolled 1d6: 2 = 2 | rolled 1d6"},
      {"sides \"20\" rolls six", Json::parse(R"({"sides": "20"})"), {19}, "Rolled 1d6: 2 = 2 | rolled 1d6"},
      {"sides 1e2 rolls six", Json::parse(R"({"sides": 1e2})"), {0}, "Rolled 1d6: 1 = 1 | rolled 1d6"},
      {"sides above 64 bits roll six", Json::parse(R"({"sides": 18446744073709551616})"), {0},
       "Rolled 1d6: 1 = 1 | rolled 1d6"},
      {"sides at 64 bits fail", Json::parse(R"({"sides": 18446744073709551615})"), {},
       "error: sides must be between 2 and 1000000"},
      {"count 0", Json::parse(R"({"count": 0})"), {}, "error: count must be between 1 and 100"},
      {"count 101", Json::parse(R"({"count": 101})"), {}, "error: count must be between 1 and 100"},
      {"count -2 rolls one", Json::parse(R"({"count": -2})"), {1}, "Rolled 1d6: 2 = 2 | rolled 1d6"},
      {"sides are checked before count", Json::parse(R"({"count": 0, "sides": 1})"), {},
       "error: sides must be between 2 and 1000000"},
      {"saturates at the maximum", Json{{"modifier", max - 1}, {"count", 2}}, {5, 5},
       "Rolled 2d6 + 9223372036854775806: 6, 6 = 9223372036854775807 | rolled 2d6"},
      {"the smallest modifier", Json::parse(R"({"modifier": -9223372036854775808})"), {0},
       "Rolled 1d6 - 9223372036854775808: 1 = -9223372036854775807 | rolled 1d6"},
      {"a modifier above 64 bits counts as none", Json::parse(R"({"modifier": 9223372036854775808})"), {0},
       "Rolled 1d6: 1 = 1 | rolled 1d6"},
  };
  for (const auto& c : cases) {
    Draws draws{c.draws};
    EXPECT_EQ(shown(fun::roll_dice(c.arguments, draws.draw())), c.answer) << c.name;
    // An unused value means that the tool drew less often than the case says.
    EXPECT_TRUE(draws.left.empty()) << c.name;
  }
}

TEST(RollDice, AHundredDiceUseAHundredDraws) {
  // Round brackets make a hundred zeros; braces would make a deque of the two values 100 and 0.
  // Each zero rolls a 1, hence the total of 100 below.
  Draws draws{std::deque<std::uint64_t>(100, 0)};
  const auto rolled = fun::roll_dice(Json{{"count", 100}}, draws.draw());
  ASSERT_TRUE(rolled.has_value());
  EXPECT_EQ(draws.used, 100u);
  EXPECT_TRUE(rolled->text.ends_with(" = 100"));
  // Saturation from below: the total never wraps past the minimum either.
  Draws one{{0}};
  // The total, min + 1, is still in range, but the printed 9223372036854775808 is one more than a
  // positive int64 can hold, so negating the modifier in that type cannot produce it.
  EXPECT_EQ(shown(fun::roll_dice(Json{{"modifier", min}}, one.draw())),
            "Rolled 1d6 - 9223372036854775808: 1 = -9223372036854775807 | rolled 1d6");
}

// Position i runs from the last down to 1 and swaps with j = draw % (i + 1), so n strings take n -
// 1 draws. With draws 3 and 2, "a b c" becomes "c b a" and then "b c a". An array without strings
// still gives an answer with an empty list, whereas an empty array fails.
TEST(Shuffle, FisherYatesFromTheEnd) {
  struct Case {
    std::string name;
    Json items;
    std::deque<std::uint64_t> draws;
    std::string answer;
  };
  const std::vector<Case> cases{
      // i = 3: j = 7 % 4 = 3; i = 2: j = 4 % 3 = 1; i = 1: j = 1 % 2 = 1.
      {"four items", Json::array({"a", "b", "c", "d"}), {7, 4, 1}, "1. a\n2. c\n3. b\n4. d | shuffled 4 items"},
      // i = 2: j = 0; i = 1: j = 0.
      {"three items", Json::array({"a", "b", "c"}), {3, 2}, "1. b\n2. c\n3. a | shuffled 3 items"},
      {"only strings are numbered", Json::array({1, "x", true, "y"}), {0}, "1. y\n2. x | shuffled 2 items"},
      {"one item, no draw", Json::array({"only"}), {}, "1. only | shuffled 1 items"},
      {"numbers only", Json::array({1, 2}), {}, " | shuffled 0 items"},
      {"a line break stays", Json::array({"a\nb"}), {}, "1. a\nb | shuffled 1 items"},
      {"empty", Json::array(), {}, "error: items is empty"},
      {"not an array", Json("a b"), {}, "error: give items as an array"},
  };
  for (const auto& c : cases) {
    Draws draws{c.draws};
    const Json arguments{{"items", c.items}};
    EXPECT_EQ(shown(fun::shuffle(arguments, draws.draw())), c.answer) << c.name;
    EXPECT_TRUE(draws.left.empty()) << c.name;
  }
  // The table wraps its value under "items", so a missing key needs its own call. The empty script
  // makes any draw a failure.
  EXPECT_EQ(shown(fun::shuffle(Json::object(), Draws{}.draw())), "error: give items as an array");
}

// The index is the draw modulo the number of strings, not of items: in 1, "x", 2, "y" a draw of 3
// gives 3 % 2 = 1, which is "y". Unlike a shuffle, a pick from one item still uses a draw.
TEST(PickRandom, AnIndexBelowTheCount) {
  struct Case {
    std::string name;
    Json arguments;
    std::deque<std::uint64_t> draws;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"the draw modulo the count", Json{{"items", Json::array({"tea", "coffee", "water"})}}, {7}, "coffee | picked coffee"},
      {"numbers are skipped", Json{{"items", Json::array({1, "x", 2, "y"})}}, {3}, "y | picked y"},
      {"one item", Json{{"items", Json::array({"only"})}}, {12345}, "only | picked only"},
      {"an item as it is", Json{{"items", Json::array({" a\nb "})}}, {0}, " a\nb  | picked  a\nb "},
      {"no string to pick", Json{{"items", Json::array({1, 2})}}, {}, "error: give items with at least one string"},
      {"empty", Json{{"items", Json::array()}}, {}, "error: items is empty"},
      {"missing", Json::object(), {}, "error: give items as an array"},
  };
  for (const auto& c : cases) {
    Draws draws{c.draws};
    EXPECT_EQ(shown(fun::pick_random(c.arguments, draws.draw())), c.answer) << c.name;
    EXPECT_TRUE(draws.left.empty()) << c.name;
  }
}

TEST(Draw, TheSourcesBytesElseTheClock) {
  const fun::Source fixed = [](std::span<std::uint8_t> out) -> std::expected<void, zarnet_platform::Error> {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i + 1);
    return {};
  };
  std::uint64_t expected = 0;
  const std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Copying the bytes in memory order keeps the expected value right on little-endian and
  // big-endian machines alike.
  std::memcpy(&expected, bytes, 8);
  EXPECT_EQ(fun::draw(fixed), expected);

  const fun::Source broken = [](std::span<std::uint8_t>) -> std::expected<void, zarnet_platform::Error> {
    return std::unexpected(zarnet_platform::Error{zarnet_platform::error::Kind::Random, "no entropy"});
  };
  // A failing source makes draw use the clock, whose value can't be known beforehand, so it is
  // bracketed by two readings.
  const auto before = fun::clock_draw(std::chrono::system_clock::now());
  const auto drawn = fun::draw(broken);
  const auto after = fun::clock_draw(std::chrono::system_clock::now());
  EXPECT_LE(before, drawn);
  EXPECT_LE(drawn, after);

  EXPECT_EQ(fun::clock_draw(std::chrono::system_clock::time_point{}), 0u);
  // The clock value is nanoseconds since the epoch, so two seconds give 2'000'000'000. A time
  // before the epoch gives 0 instead of wrapping to a huge unsigned number.
  EXPECT_EQ(fun::clock_draw(std::chrono::system_clock::time_point{} - std::chrono::seconds(1)), 0u);
  EXPECT_EQ(fun::clock_draw(std::chrono::system_clock::time_point{} + std::chrono::seconds(2)), 2'000'000'000u);
}

// The system's own source behind the tools: the dice still land within their sides.
TEST(Draw, TheSystemSourceRollsWithinTheSides) {
  for (int i = 0; i < 50; ++i) {
    // Calling draw without an argument uses its default source. Three sides leave just three
    // possible texts, so each can be listed.
    const auto rolled = fun::roll_dice(Json{{"sides", 3}}, [] { return fun::draw(); });
    ASSERT_TRUE(rolled.has_value());
    EXPECT_TRUE(rolled->text == "Rolled 1d3: 1 = 1" || rolled->text == "Rolled 1d3: 2 = 2" ||
                rolled->text == "Rolled 1d3: 3 = 3")
        << rolled->text;
  }
}

TEST(FunReaders, StringsAndClipChars) {
  EXPECT_EQ(fun::strings(Json{{"k", Json::array({" a ", 1, "b"})}}, "k").value(),
            (std::vector<std::string>{" a ", "b"}));
  // An array without strings is a success with an empty list here, which leaves the decision to
  // the caller: pick_random fails on it, shuffle answers with 0 items.
  EXPECT_TRUE(fun::strings(Json{{"k", Json::array({1})}}, "k").value().empty());
  EXPECT_EQ(fun::strings(Json{{"k", Json::array()}}, "k").error().message(), "k is empty");
  EXPECT_EQ(fun::strings(Json::array({"k"}), "k").error().message(), "give k as an array");

  EXPECT_EQ(fun::clip_chars("hello", 5), "hello");
  EXPECT_EQ(fun::clip_chars("hello!", 5), "hello\u2026");
  // The limit counts characters, not bytes: é takes two bytes in UTF-8, yet three of them are
  // kept. The ellipsis comes on top of the limit.
  EXPECT_EQ(fun::clip_chars("ééééé", 3), "ééé\u2026");
  EXPECT_EQ(fun::clip_chars("", 0), "");
}

using FunWithPlace = place_support::PlaceTest;

TEST_F(FunWithPlace, CallDispatchesByName) {
  const Json only{{"items", Json::array({"only"})}};
  const Json sum{{"expression", "1+1"}};
  const Json nothing = Json::object();
  with_place([&](place_support::Place& place) -> place_support::asio::awaitable<void> {
    // This call takes no scripted draw, but with one item any draw modulo 1 is 0, so the answer is
    // still certain.
    auto picked = co_await fun::call(place, "pick_random", only);
    EXPECT_EQ(shown(picked), "only | picked only");
    auto added = co_await fun::call(place, "calc", sum);
    EXPECT_EQ(shown(added), "1+1 = 2 | = 2");
    // An unknown name comes back as an ordinary error that repeats the name.
    auto none = co_await fun::call(place, "dance", nothing);
    EXPECT_EQ(shown(none), "error: there is no tool dance");
  });
}

}  // namespace
