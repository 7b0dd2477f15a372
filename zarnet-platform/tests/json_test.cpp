#include "zarnet_platform/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zarnet_platform {
namespace {

// An array holding an array ... `levels` deep, with `inner` at the bottom.
std::string nested(std::size_t levels, std::string_view inner = "1") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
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
      {"{\"a\":1} {\"b\":2}", Kind::Json},
      {"{\"a\":1}x", Kind::Json},
      {"{\"a\":\"\xff\"}", Kind::Json},
      {"<html>", Kind::Json},
  };
  for (const auto& c : cases) {
    const auto value = json::parse(c.text);
    const auto shown = c.text.substr(0, 40);
    if (!c.refused) {
      EXPECT_TRUE(value.has_value()) << shown << ": " << value.error().debug();
      continue;
    }
    ASSERT_FALSE(value.has_value()) << shown;
    EXPECT_EQ(value.error().kind, *c.refused) << shown;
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
}

}  // namespace
}  // namespace zarnet_platform
