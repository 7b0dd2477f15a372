#include "zarnet_platform/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zarnet_platform {
namespace {

using namespace std::string_literals;

// An array holding an array ... `levels` deep, with `inner` at the bottom.
std::string nested(std::size_t levels, std::string_view inner = "1") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// `{"a":{"a":...1}}`, `levels` objects deep.
std::string object_nest(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += R"({"a":)";
  return text + "1" + std::string(levels, '}');
}

// A reader that counts the events, and takes them all (or stops at a null).
struct AllEvents final : nlohmann::json_sax<nlohmann::json> {
  explicit AllEvents(bool stop_at_null = false) : stop_at_null(stop_at_null) {}
  bool stop_at_null;
  int events = 0;
  bool seen() { return ++events > 0; }
  bool null() override { return seen() && !stop_at_null; }
  bool boolean(bool) override { return seen(); }
  bool number_integer(number_integer_t) override { return seen(); }
  bool number_unsigned(number_unsigned_t) override { return seen(); }
  bool number_float(number_float_t, const string_t&) override { return seen(); }
  bool string(string_t&) override { return seen(); }
  bool binary(binary_t&) override { return seen(); }
  bool start_object(std::size_t) override { return seen(); }
  bool key(string_t&) override { return seen(); }
  bool end_object() override { return seen(); }
  bool start_array(std::size_t) override { return seen(); }
  bool end_array() override { return seen(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

template <class Value>
std::expected<void, Error> verdict(const std::expected<Value, Error>& read) {
  if (!read) return std::unexpected(read.error());
  return {};
}

TEST(Json, ParsesUpToTheBoundAndRefusesDeeper) {
  using error::Kind;
  const struct {
    std::string text;
    std::optional<Kind> refused;
  } cases[] = {
      {nested(json::max_depth), std::nullopt},
      {nested(json::max_depth + 1), Kind::JsonDepth},
      {nested(100'000), Kind::JsonDepth},
      // Open to the end: refused for its depth, not read to the end.
      {std::string(100'000, '{'), Kind::JsonDepth},
      {object_nest(100'000), Kind::JsonDepth},
      {object_nest(json::max_depth), std::nullopt},
      {object_nest(json::max_depth + 1), Kind::JsonDepth},
      {std::string(json::max_depth - 1, '[') + R"({"a":1})" + std::string(json::max_depth - 1, ']'), std::nullopt},
      {std::string(json::max_depth, '[') + R"({"a":1})" + std::string(json::max_depth, ']'), Kind::JsonDepth},
      // Brackets inside strings, escaped quotes among them, are no levels.
      {R"(["[[[[{{{{", "\"[[[[", "\\", "{"])" + nested(json::max_depth - 1), Kind::Json},
      {nested(json::max_depth - 1, R"("]]]]\"]]]]")"), std::nullopt},
      {"[" + nested(json::max_depth - 1, R"("\\")") + "]", std::nullopt},
      // Closing more than was opened does not buy depth.
      {"]]]]" + nested(json::max_depth + 1), Kind::JsonDepth},
      {" \n{\"a\": [1, {\"b\": null}]}\t ", std::nullopt},
      {"\"text\"", std::nullopt},
      {"", Kind::Json},
      // Exactly one value: nothing after it but white space.
      {"{\"a\":1} {\"b\":2}", Kind::Json},
      {"{\"a\":1}x", Kind::Json},
      {"[1]]", Kind::Json},
      {"1 2", Kind::Json},
      {"null,", Kind::Json},
      {R"("a""b")", Kind::Json},
      {"<html>", Kind::Json},
      // A NUL ends nothing: what follows it is still part of the text.
      {"{\"expression\":\"1\"}\0junk"s, Kind::Json},
      {"1\0\xff\xfe"s, Kind::Json},
      {"1\0"s, Kind::Json},
      {"\0"s, Kind::Json},
      {"\"a\0b\""s, Kind::Json},
      {"[1]\n\0"s, Kind::Json},
      // Well-formed UTF-8 only, in strings and around them.
      {"{\"a\":\"\xff\"}", Kind::Json},
      {"\"\x80\"", Kind::Json},
      {"\"\xc0\xaf\"", Kind::Json},
      {"\"\xe0\x80\x80\"", Kind::Json},
      {"\"\xed\xa0\x80\"", Kind::Json},
      {"\"\xe2\x82\"", Kind::Json},
      {"\"\xf4\x90\x80\x80\"", Kind::Json},
      {R"("\ud800")", Kind::Json},
      {"1 \xff", Kind::Json},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", std::nullopt},
      {R"("\ud83d\ude00")", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto shown = c.text.substr(0, 40);
    // The three readings of a text agree.
    AllEvents events;
    const std::expected<void, Error> verdicts[] = {
        verdict(json::parse(c.text)),
        verdict(json::parse<nlohmann::ordered_json>(c.text)),
        json::sax_parse(c.text, events),
    };
    for (const auto& verdict : verdicts) {
      if (!c.refused) {
        EXPECT_TRUE(verdict.has_value()) << shown << ": " << verdict.error().debug();
        continue;
      }
      ASSERT_FALSE(verdict.has_value()) << shown;
      EXPECT_EQ(verdict.error().kind, *c.refused) << shown;
    }
  }
}

TEST(Json, TheValueAsParsedAndTheRefusalTexts) {
  const auto value = json::parse(R"({"b":[1,"x"],"a":{"c":true}})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->dump(), R"({"a":{"c":true},"b":[1,"x"]})");

  const auto bottom = json::parse(nested(json::max_depth, "7"));
  ASSERT_TRUE(bottom.has_value());
  const nlohmann::json* at = &*bottom;
  for (std::size_t i = 0; i < json::max_depth; ++i) at = &at->at(0);
  EXPECT_EQ(*at, 7);

  EXPECT_EQ(json::parse(nested(129)).error().text(), "the JSON nests too deeply: more than 128 levels");
  EXPECT_EQ(json::parse("{").error().text(), "not one JSON value");
  EXPECT_EQ(json::parse(nested(3), 2).error().text(), "the JSON nests too deeply: more than 2 levels");
  EXPECT_TRUE(json::parse(nested(2), 2).has_value());
  EXPECT_EQ(json::parse("[]", 0).error().kind, error::Kind::JsonDepth);
  EXPECT_TRUE(json::parse("0", 0).has_value());
  EXPECT_EQ(json::parse("1\0"s).error().text(), "not one JSON value");
}

TEST(Json, AnOrderedValueKeepsTheMembersInTheirOrder) {
  const auto value = json::parse<nlohmann::ordered_json>(R"({"b":[1,"x"],"a":{"d":1,"c":true}})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->dump(), R"({"b":[1,"x"],"a":{"d":1,"c":true}})");
}

TEST(Json, AReaderOfEventsSeesNothingOfARefusedText) {
  AllEvents events;
  ASSERT_TRUE(json::sax_parse(R"({"a":[1,null]})", events).has_value());
  EXPECT_EQ(events.events, 7);

  // Refused before the first event: too deep, or a NUL after a whole value.
  for (const std::string& text : {nested(json::max_depth + 1), "{\"a\":1}\0{"s}) {
    AllEvents none;
    EXPECT_FALSE(json::sax_parse(text, none).has_value());
    EXPECT_EQ(none.events, 0);
  }

  // A reader that stops the reading: the text is refused.
  AllEvents stops(true);
  EXPECT_EQ(json::sax_parse("[1,null]", stops).error().kind, error::Kind::Json);
}

}  // namespace
}  // namespace zarnet_platform
