/*
 * Checks how LineBuffer cuts arriving pieces of text into lines and refuses those over a limit.
 * The table test drains the buffer after each piece and asks for the unfinished rest once at the
 * end, and the second test feeds one endless line while watching how many bytes are held.
 */
#include "zarnet_agent_host/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarnet_agent_host {
namespace {

// What the buffer hands out: a line's text, "TOO LONG", and "END: " with the last line.
std::vector<std::string> split(const std::vector<std::string>& pieces, std::size_t limit) {
  LineBuffer buffer;
  std::vector<std::string> out;
  const auto shown = [](const Line& line) { return line.too_long ? std::string("TOO LONG") : line.text; };
  for (const auto& piece : pieces) {
    buffer.add(piece);
    while (auto line = buffer.next(limit)) out.push_back(shown(*line));
  }
  if (auto line = buffer.last(limit)) out.push_back("END: " + shown(*line));
  return out;
}

struct SplitCase {
  std::string name;
  std::vector<std::string> pieces;
  std::vector<std::string> lines;
};

TEST(LineBuffer, SplitsLinesAndRefusesLongOnes) {
  // The limit counts the text without its line end: "abcd\n" passes at 4, while "abcde" is
  // refused.
  const std::size_t limit = 4;
  const SplitCase cases[] = {
      {"lines in pieces, CR LF and a last line", {"ab", "c\r\n\nd", "e\n", "f"}, {"abc", "", "de", "END: f"}},
      {"a line of exactly the limit", {"abcd\n"}, {"abcd"}},
      {"a longer line that comes whole", {"abcde\nok\n"}, {"TOO LONG", "ok"}},
      {"a longer line refused before its end, its rest dropped", {"abc", "de", "fgh", "ij\nok"}, {"TOO LONG", "END: ok"}},
      {"a last line that is too long", {"abcdef"}, {"TOO LONG"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.pieces, limit), c.lines) << c.name;
}

// Bytes of one endless line never pile up past the limit and what one read adds.
TEST(LineBuffer, HoldsNoMoreThanTheLimitOfAnEndlessLine) {
  const std::size_t limit = 4096;
  const std::string chunk(8192, 'x');
  LineBuffer buffer;
  std::size_t refused = 0;
  std::size_t most = 0;
  for (int i = 0; i < 8192; ++i) {  // 64 MiB
    buffer.add(chunk);
    most = std::max(most, buffer.size());
    while (auto line = buffer.next(limit)) refused += line->too_long;
  }
  // The line is refused once, as it first passes the limit, and what follows of it is dropped
  // without another report. That is why "tail\n" yields nothing below: it only ends the refused
  // line, and "next" is the first line handed out.
  EXPECT_EQ(refused, 1u);
  EXPECT_LE(most, limit + chunk.size());
  EXPECT_EQ(buffer.size(), 0u);
  buffer.add("tail\nnext\n");
  auto line = buffer.next(limit);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->text, "next");
}

}  // namespace
}  // namespace zarnet_agent_host
