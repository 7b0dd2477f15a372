#include "zarnet_platform/utf8.hpp"

#include <gtest/gtest.h>

namespace zarnet_platform {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

TEST(Utf8, Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},                 // é
      {"\xE2\x82\xAC", true},             // €
      {"\xF0\x9F\x98\x80", true},         // 😀
      {"\xF4\x8F\xBF\xBF", true},         // U+10FFFF
      {"\xC0\xAF", false},                // overlong "/"
      {"\xE0\x80\xAF", false},            // overlong
      {"\xED\xA0\x80", false},            // surrogate
      {"\xF4\x90\x80\x80", false},        // above U+10FFFF
      {"\xF5\x80\x80\x80", false},        // no such lead byte
      {"\x80", false},                    // lone continuation
      {"\xE2\x82", false},                // cut short
      {std::string("a\0b", 3), true},     // NUL is a code point
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::valid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  stop \r", "stop"},
      {"\xC2\xA0stop\xE3\x80\x80", "stop"},          // no-break space, ideographic space
      {"\xE2\x80\xA8" "a b\xC2\x85", "a b"},             // line separator, next line
      {"\xE2\x80\x8Bstop", "\xE2\x80\x8Bstop"},      // zero-width space is not white space
      {" \xFF ", "\xFF"},                               // ill-formed bytes stay
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::trim(c.text), c.trimmed) << testing::PrintToString(c.text);
}

TEST(Utf8, ValidPrefixStopsBeforeASplitOrBadSequence) {
  EXPECT_EQ(utf8::valid_prefix("ab\xE2\x82"), 2u);
  EXPECT_EQ(utf8::valid_prefix("ab\xE2\x82\xAC"), 5u);
  EXPECT_EQ(utf8::valid_prefix("ab\xFF" "cd"), 2u);
  EXPECT_EQ(utf8::valid_prefix(""), 0u);
}

TEST(Utf8, CutNeverSplitsACodePoint) {
  const std::string text = "a\xE2\x82\xAC" "b\xF0\x9F\x98\x80";  // a € b 😀 : 1+3+1+4 bytes
  EXPECT_EQ(utf8::cut(text, 100), text);
  EXPECT_EQ(utf8::cut(text, 9), text);
  EXPECT_EQ(utf8::cut(text, 8), "a\xE2\x82\xAC" "b");
  EXPECT_EQ(utf8::cut(text, 6), "a\xE2\x82\xAC" "b");
  EXPECT_EQ(utf8::cut(text, 5), "a\xE2\x82\xAC" "b");
  EXPECT_EQ(utf8::cut(text, 4), "a\xE2\x82\xAC");
  EXPECT_EQ(utf8::cut(text, 3), "a");
  EXPECT_EQ(utf8::cut(text, 1), "a");
  EXPECT_EQ(utf8::cut(text, 0), "");
  for (std::size_t n = 0; n <= text.size(); ++n) EXPECT_TRUE(utf8::valid(utf8::cut(text, n))) << n;
}

TEST(Utf8, CountsAndTakesCodePoints) {
  const std::string text = "a\xE2\x82\xAC" "b\xF0\x9F\x98\x80";
  EXPECT_EQ(utf8::chars(text), 4u);
  EXPECT_EQ(utf8::first_chars(text, 0), "");
  EXPECT_EQ(utf8::first_chars(text, 2), "a\xE2\x82\xAC");
  EXPECT_EQ(utf8::first_chars(text, 4), text);
  EXPECT_EQ(utf8::first_chars(text, 9), text);
}

TEST(Utf8, LossyReplacesEachMaximalBadSubpart) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The examples of the Unicode standard's chapter on substitution of U+FFFD.
  const Case cases[] = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"\xC0\xAF", fffd + fffd},
      {"\xE0\x80\xAF", fffd + fffd + fffd},
      {"\xED\xA0\x80", fffd + fffd + fffd},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"\xE2\x82" "a", fffd + "a"},
      {"\xF0\x9F\x98", fffd},
      {"a\x80\x80" "b", "a" + fffd + fffd + "b"},
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::lossy(c.bytes), c.text) << testing::PrintToString(c.bytes);
    EXPECT_TRUE(utf8::valid(utf8::lossy(c.bytes)));
  }
}

// Long ASCII runs are skipped eight bytes at a time: a bad byte or a character is
// found wherever it falls in such a run, at its ends included.
TEST(Utf8, FindsWhatBreaksALongAsciiRunAtAnyPlace) {
  for (std::size_t at = 0; at < 24; ++at) {
    std::string bad(24, 'a');
    bad[at] = '\xFF';
    std::string expected = bad;
    expected.replace(at, 1, fffd);
    EXPECT_EQ(utf8::valid_prefix(bad), at);
    EXPECT_EQ(utf8::lossy(bad), expected) << at;

    const std::string good = std::string(at, 'a') + "\xE2\x82\xAC" + std::string(21, 'b');
    EXPECT_TRUE(utf8::valid(good)) << at;
    EXPECT_EQ(utf8::lossy(good), good);
    EXPECT_EQ(utf8::valid_prefix(good.substr(0, at + 2)), at);
  }
}

}  // namespace
}  // namespace zarnet_platform
