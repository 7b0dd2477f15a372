#include "zarnet_agent/model.hpp"

#include "model_test.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zarnet_agent::model {
namespace {

TEST(ModelError, EveryKindFromTheTable) {
  const zarnet_platform::Error refused{zarnet_platform::error::Kind::Connect, "refused"};
  const struct {
    ModelError error;
    std::string message;
    std::string debug;
  } cases[] = {
      {{ModelError::Http{refused}}, "cannot reach the model: " + refused.text(),
       "Http(" + refused.debug() + ")"},
      {{ModelError::Status{401, "invalid x-api-key"}}, "the model API answered 401: invalid x-api-key",
       R"(Status { status: 401, message: "invalid x-api-key" })"},
      {{ModelError::Answer{"no content"}}, "unexpected answer from the model API: no content",
       R"(Answer("no content"))"},
      {{ModelError::UnknownApi{}}, "this agent's model uses an API we do not know", "UnknownApi"},
  };
  static_assert(std::size(cases) == ModelError::kinds.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(c.error.kind.index(), i);
    EXPECT_EQ(c.error.info().name, ModelError::kinds[i].name);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.source() != nullptr, i == 0) << c.debug;
  }
  EXPECT_EQ(*ModelError{ModelError::Http{refused}}.source(), refused);
}

TEST(ModelError, BudgetSignal) {
  const struct {
    std::uint16_t status;
    std::string_view message;
    std::optional<std::string_view> budget;
  } cases[] = {
      {429, "budget reached: 12.50 USD of 12.50 USD", "12.50 USD of 12.50 USD"},
      {429, "budget reached: ", ""},
      {429, "Rate limit reached for requests", std::nullopt},
      {429, "budget reached:", std::nullopt},
      {402, "budget reached: spent", std::nullopt},
  };
  for (const auto& c : cases) {
    const ModelError error{ModelError::Status{c.status, std::string(c.message)}};
    EXPECT_EQ(error.budget(), c.budget) << c.status << " " << c.message;
  }
  EXPECT_EQ(ModelError{ModelError::Answer{"budget reached: x"}}.budget(), std::nullopt);
}

TEST(Reply, TextJoinsWithABlankLineAndTrimsTheWhole) {
  const struct {
    std::vector<Part> parts;
    std::string_view text;
  } cases[] = {
      {{Text{"  first  "}, ToolCall{"c", "n", Json::object()}, Text{"second \n"}}, "first  \n\nsecond"},
      {{ToolCall{"c", "n", Json::object()}}, ""},
      {{}, ""},
      {{Text{"\u00a0only\u3000"}}, "only"},
      {{Text{" "}, Text{" "}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Reply{.parts = c.parts}.text(), c.text);
  }
}

TEST(Arguments, AnyValidValueElseAnEmptyObject) {
  const struct {
    std::string_view text;
    std::string_view value;
  } cases[] = {
      {"", "{}"},
      {R"({"a":)", "{}"},
      {R"({"a":1} {"b":2})", "{}"},
      {R"({"a":1}x)", "{}"},
      {"[1, 2]", "[1,2]"},
      {"  {\"path\": \"src/x.cpp\"}\n\t ", R"({"path":"src/x.cpp"})"},
      {"\"text\"", "\"text\""},
      {"null", "null"},
      {"{\"a\":\"\xff\"}", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire::compact(arguments(c.text)), c.value) << c.text;
  }
}

TEST(Wire, CompactKeepsUnicodeAndReplacesBrokenBytes) {
  const Json value = {{"z", "caf\u00e9 \U0001F600"}, {"a", std::string("bad \xc3 byte")}, {"m", {1, "x"}}};
  EXPECT_EQ(wire::compact(value), "{\"a\":\"bad \xef\xbf\xbd byte\",\"m\":[1,\"x\"],\"z\":\"caf\u00e9 \U0001F600\"}");
}

TEST(Wire, KeysComeOutInByteOrder) {
  Json value = Json::object();
  for (const char* key : {"b", "\xc3\xa9", "B", "a_", "a", "_", "1"}) value[key] = 0;
  EXPECT_EQ(wire::compact(value), "{\"1\":0,\"B\":0,\"_\":0,\"a\":0,\"a_\":0,\"b\":0,\"\xc3\xa9\":0}");
}

TEST(Wire, Counts) {
  const Json answer = Json::parse(
      R"({"usage":{"a":7,"b":-1,"c":1.5,"d":"3","e":18446744073709551615,"f":18446744073709551616,)"
      R"("g":null,"h":2.0},"list":[{"n":4}]})");
  const struct {
    std::string_view pointer;
    std::uint64_t count;
  } cases[] = {
      {"/usage/a", 7}, {"/usage/b", 0}, {"/usage/c", 0}, {"/usage/d", 0},
      {"/usage/e", 18446744073709551615u}, {"/usage/f", 0}, {"/usage/g", 0}, {"/usage/h", 0},
      {"/usage/x", 0}, {"/usage/a/b", 0}, {"/list/0/n", 4}, {"/list/1/n", 0}, {"/list/-/n", 0},
      {"/list/00x/n", 0}, {"usage/a", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire::count(answer, c.pointer), c.count) << c.pointer;
  }
}

TEST(Wire, Trim) {
  const struct {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\u2028 a b \u2003", "a b"},
      {"\u200b", "\u200b"},  // a zero-width space is not white space
      {"\xe3\x80", "\xe3\x80"},  // a code point cut short is kept
      {" \xc3\xa9 ", "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire::trim(c.text), c.trimmed);
  }
}

TEST(Wire, ImagesAsDataUrls) {
  EXPECT_EQ(wire::data_url(Image{"image/png", {}}), "data:image/png;base64,");
  EXPECT_EQ(wire::data_url(Image{"image/webp", {'f', 'o', 'o', 'b'}}), "data:image/webp;base64,Zm9vYg==");
}

}  // namespace
}  // namespace zarnet_agent::model
