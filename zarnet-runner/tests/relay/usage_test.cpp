/*
 * Checks how token counts are read out of model answers, both from the raw text and from a JSON
 * value that is already parsed. Tables pair an API kind and a body with the expected counts, where
 * no result means that no usage was found, which differs from a usage of three zeros. The bodies
 * range from recorded fixtures to duplicates, overflowing numbers, event streams and nesting
 * thousands of levels deep. The same tables are then run through the reader for parsed values, so
 * the two ways of counting cannot drift apart unnoticed.
 */
#include "zarnet_runner/relay/usage.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zarnet_platform/json.hpp"

namespace zarnet_runner::relay {
namespace {

// A missing variable or file marks the test as failed but still returns a string, since gtest's
// ASSERT macros cannot be used in a function that returns a value. Binary mode keeps the CRLF line
// ends that one of the streams relies on.
std::string fixture(const std::string& name) {
  const char* root = std::getenv("ZARNET_SOURCE_DIR");
  EXPECT_NE(root, nullptr) << "ZARNET_SOURCE_DIR is set by CTest";
  const auto path = std::filesystem::path(root ? root : ".") / "zarnet-runner/tests/fixtures/usage" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The session stays empty because a body says nothing about it; whoever sends the report has to
// fill it in.
Usage counts(std::uint64_t input, std::uint64_t output, std::uint64_t cached) {
  return Usage{.session = "", .input = input, .output = output, .cached = cached};
}

struct FixtureCase {
  const char* file;
  // A plain integer and not an enum, so that a kind outside the named three, such as 0, can be
  // tried too.
  std::int32_t api;
  Usage expected;
};

// Answers shaped as the three APIs document them, whole and streamed.
const FixtureCase fixture_cases[] = {
  // input 10 + cache creation 5 + cache read 100
  {"messages.json", anthropic_messages, counts(115, 20, 100)},
  // message_start and message_delta both carry the running counts: the largest wins
  {"messages.sse", anthropic_messages, counts(2520, 89, 2048)},
  {"responses.json", openai_responses, counts(36, 87, 12)},
  // the usage sits under "response" in response.completed; "[DONE]" is skipped
  {"responses.sse", openai_responses, counts(37, 11, 5)},
  {"chat_completions.json", openai_chat_completions, counts(19, 10, 3)},
  // chunks carry "usage": null until the last; the stream has CRLF line ends
  {"chat_completions.sse", openai_chat_completions, counts(9, 12, 0)},
  // kind 0 reads like Chat Completions
  {"chat_completions.json", 0, counts(19, 10, 3)},
};

TEST(Usage, FixturesOfTheThreeApis) {
  for (const auto& c : fixture_cases) {
    SCOPED_TRACE(c.file);
    const auto found = usage(c.api, fixture(c.file));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, c.expected);
  }
}

struct BodyCase {
  const char* name;
  std::int32_t api;
  std::string body;
  // Empty when the body holds no usage at all. A usage that is present but unreadable is expected
  // as counts(0, 0, 0) instead.
  std::optional<Usage> expected;
};

// In a single document the last duplicate wins, but across data lines each count keeps its largest
// value: 5 and 1 followed by 2 and 9 give 5 and 9. The input of kind 1 is a sum that stops at the
// top: 18446744073709551615 plus 1 cached stays at that maximum and does not wrap to 0.
const BodyCase body_cases[] = {
  {"plain text is no usage", 3, "Hello there", std::nullopt},
  {"empty body", 3, "", std::nullopt},
  {"usage null is three zeros", 3, R"({"usage":null})", counts(0, 0, 0)},
  {"usage that is not an object is three zeros", 2, R"({"usage":[1,2]})", counts(0, 0, 0)},
  {"white space after the document", 2, "{\"usage\":{\"input_tokens\":4}} \t\r\n", counts(4, 0, 0)},
  {"counts that are not non-negative integers read as 0", 2,
   R"({"usage":{"input_tokens":-3,"output_tokens":2.5,"input_tokens_details":{"cached_tokens":"7"}}})",
   counts(0, 0, 0)},
  {"a count beyond 63 bits", 3, R"({"usage":{"prompt_tokens":18446744073709551615}})",
   counts(18446744073709551615u, 0, 0)},
  {"a later duplicate member wins", 3,
   R"({"usage":{"prompt_tokens":1},"usage":{"prompt_tokens":2}})", counts(2, 0, 0)},
  {"a later duplicate count wins, in the details too", 3,
   R"({"usage":{"prompt_tokens":1,"prompt_tokens":4,"prompt_tokens_details":{"cached_tokens":2},)"
   R"("prompt_tokens_details":{"cached_tokens":3}}})",
   counts(4, 0, 3)},
  {"top level usage before /message/usage", 1,
   R"({"message":{"usage":{"input_tokens":9}},"usage":{"input_tokens":1}})", counts(1, 0, 0)},
  {"/message/usage before /response/usage", 1,
   R"({"response":{"usage":{"input_tokens":9}},"message":{"usage":{"input_tokens":3}}})",
   counts(3, 0, 0)},
  {"a message that is no object holds no usage", 1, R"({"message":[{"usage":{}}]})", std::nullopt},
  {"an integer too large for 64 bits elsewhere in the document", 3,
   R"({"seed":123456789012345678901234567890,"usage":{"prompt_tokens":5}})", counts(5, 0, 0)},
  {"an array document holds no usage", 3, R"([{"usage":{"prompt_tokens":5}}])", std::nullopt},
  {"Anthropic sums saturate", 1,
   R"({"usage":{"input_tokens":18446744073709551615,"cache_read_input_tokens":1}})",
   counts(18446744073709551615u, 0, 1)},
  {"data lines: no space after the colon, [DONE] and broken JSON skipped", 3,
   "data:{\"usage\":{\"prompt_tokens\":2}}\ndata: [DONE]\ndata: {broken\n", counts(2, 0, 0)},
  {"data lines: other case and leading white space", 3,
   "Data: {\"usage\":{\"prompt_tokens\":2}}\n   data: {\"usage\":{\"prompt_tokens\":3}}  \n",
   counts(3, 0, 0)},
  {"data lines: each count is the largest seen, never a sum", 2,
   "data: {\"usage\":{\"input_tokens\":5,\"output_tokens\":1}}\n"
   "data: {\"usage\":{\"input_tokens\":2,\"output_tokens\":9}}\n",
   counts(5, 9, 0)},
  {"data lines: the first usage is taken whole, zeros included", 3,
   "data: {\"usage\":null}\n", counts(0, 0, 0)},
  {"an event stream that is not UTF-8", 3, "data: {\"usage\":{\"prompt_tokens\":2}}\n\xff\n", std::nullopt},
  {"an event stream without usage", 1, "event: ping\ndata: {\"type\":\"ping\"}\n\n", std::nullopt},
};

TEST(Usage, BodyCases) {
  for (const auto& c : body_cases) {
    // Names the failing row, as all the cases share the one expectation below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usage(c.api, c.body), c.expected);
  }
}

TEST(Usage, ReadsALargeAnswerWhole) {
  // Larger than the parser a thread keeps, to take the other way through.
  nlohmann::json answer = {
    {"content", {{{"type", "text"}, {"text", std::string(5u << 20, 'x')}}}},
    {"usage", {{"input_tokens", 7}, {"output_tokens", 8}}},
  };
  EXPECT_EQ(usage(anthropic_messages, answer.dump()), counts(7, 8, 0));
}

// A value nested `levels` deep, past the JSON reader's limit of 1,024; its strings
// hold brackets and escaped quotes that must not be taken for structure.
std::string nested(std::size_t levels) {
  // Even levels open an object and odd ones an array that begins with a misleading string. Two
  // levels give {"k":["]}\"{",0]}, and zero levels give just 0.
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += i % 2 ? "[\"]}\\\"{\"," : "{\"k\":";
  out += "0";
  // The closers run from the innermost level outwards. The index is unsigned, so it is tested
  // before it is lowered; a test for i >= 0 would never end.
  for (std::size_t i = levels; i-- > 0;) out += i % 2 ? "]" : "}";
  return out;
}

TEST(Usage, ReadsTheUsageBesideAMemberNestedPastTheReadersDepth) {
  const auto deep = nested(5'000);
  // Makes sure the built text is valid JSON, so a failure below comes from the depth and not from
  // a broken input.
  ASSERT_TRUE(nlohmann::json::accept(deep));
  const std::string tool_use = R"({"type":"tool_use","id":"t1","name":"write","input":)" + deep + "}";
  // The input of kind Messages adds the cache reads to the plain input, so this counts as 10 + 3 =
  // 13 input, 5 output and 3 cached.
  const std::string usage_15_5_3 = R"({"input_tokens":10,"cache_read_input_tokens":3,"output_tokens":5})";
  // The deep member is placed before, after and inside the usage, because skipping it must neither
  // lose what follows nor discard what was already read. The text with a NUL after the document
  // gives its length of 3, or the literal would end at the NUL and leave a valid document. In the
  // Messages events the counts 7 and 1 are followed by 40, so the largest values are 7 and 40.
  const std::vector<BodyCase> cases = {
      {"Messages: the usage after the deep tool input", anthropic_messages,
       R"({"id":"m","content":[)" + tool_use + R"(],"usage":)" + usage_15_5_3 + "}", counts(13, 5, 3)},
      {"Messages: the usage before it", anthropic_messages,
       R"({"usage":)" + usage_15_5_3 + R"(,"content":[)" + tool_use + "]}", counts(13, 5, 3)},
      {"a later duplicate still wins, an escaped key too", anthropic_messages,
       R"({"usage":{"input_tokens":1},"content":[)" + tool_use + R"(],"usage":{"input_tokens":2}})",
       counts(2, 0, 0)},
      {"a deep member inside the usage is left out, the counts kept", openai_chat_completions,
       R"({"usage":{"prompt_tokens":4,"extra":)" + deep + R"(,"completion_tokens":6}})", counts(4, 6, 0)},
      {"the usage under /response beside a deep output", openai_responses,
       R"({"response":{"output":[)" + deep + R"(],"usage":{"input_tokens":8,"output_tokens":2}}})",
       counts(8, 2, 0)},
      {"a deep document without usage", anthropic_messages, R"({"content":[)" + tool_use + "]}", std::nullopt},
      // An integer too large for 64 bits takes the slower reader, which bounds the depth.
      {"an integer beyond 64 bits before a member nested 200 levels", anthropic_messages,
       R"({"seed":123456789012345678901234567890,"input":)" + nested(200) + R"(,"usage":)" + usage_15_5_3 + "}",
       counts(13, 5, 3)},
      {"an integer beyond 64 bits before a member nested 100,000 levels", anthropic_messages,
       R"({"seed":123456789012345678901234567890,"input":)" + nested(100'000) + R"(,"usage":)" + usage_15_5_3 +
           "}",
       counts(13, 5, 3)},
      {"an integer beyond 64 bits and a NUL after the document", anthropic_messages,
       R"({"seed":123456789012345678901234567890,"usage":)" + usage_15_5_3 + std::string("}\0{", 3),
       std::nullopt},
      {"Messages events: a deep tool input in a block start", anthropic_messages,
       "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":7,"
       "\"output_tokens\":1}}}\n\nevent: content_block_start\ndata: {\"type\":\"content_block_start\","
       "\"index\":0,\"content_block\":" +
           tool_use +
           "}\n\nevent: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":" + deep +
           ",\"usage\":{\"output_tokens\":40}}\n\n",
       counts(7, 40, 0)},
      {"Responses events: the completed response beside a deep output", openai_responses,
       "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"output\":[" + deep +
           "],\"usage\":{\"input_tokens\":3,\"output_tokens\":9}}}\n\n",
       counts(3, 9, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usage(c.api, c.body), c.expected);
  }
}

// The answers simdjson reads are counted from its own values, the rest from nlohmann
// values: both readers count every whole document alike.
TEST(UsageIn, CountsAsTheAnswerReaderDoes) {
  for (const auto& c : body_cases) {
    const auto document = zarnet_platform::json::parse(c.body);
    // Event streams, plain text and the empty body are not one JSON document, so there is no value
    // to compare and they are passed over.
    if (!document) continue;
    SCOPED_TRACE(c.name);
    // Compared with the text reader's result and not with the table, so a difference between the
    // two readers shows directly.
    EXPECT_EQ(usage_in(c.api, *document), usage(c.api, c.body));
  }
  for (const auto& c : fixture_cases) {
    const auto document = zarnet_platform::json::parse(fixture(c.file));
    // The streamed fixtures drop out here; only those that hold one whole document are counted.
    if (!document) continue;
    SCOPED_TRACE(c.file);
    EXPECT_EQ(usage_in(c.api, *document), c.expected);
  }
}

TEST(UsageIn, ReadsTheDocumentItIsGiven) {
  const auto document = nlohmann::json::parse(
    R"({"response":{"usage":{"input_tokens":3,"output_tokens":4,"input_tokens_details":{"cached_tokens":1}}}})");
  // The cached count is taken from the details object and is not added to the input, which stays
  // 3.
  EXPECT_EQ(usage_in(openai_responses, document), counts(3, 4, 1));
  EXPECT_EQ(usage_in(openai_responses, nlohmann::json::parse(R"({"id":"x"})")), std::nullopt);
  // A bare string that happens to read "usage" is not an object with such a member, so it must
  // give no result and not fail.
  EXPECT_EQ(usage_in(openai_responses, nlohmann::json("usage")), std::nullopt);
  // Built in code rather than parsed, so the integers are signed.
  EXPECT_EQ(usage_in(openai_chat_completions, nlohmann::json{{"usage", {{"prompt_tokens", 6}}}}),
        counts(6, 0, 0));
}

}  // namespace
}  // namespace zarnet_runner::relay
