/*
 * Pins the exact text that `time`, `said_line`, `member_line` and `poll_line` produce, each test a
 * table of inputs and expected strings compared in a loop. Message and member rows share the
 * `names` lookup, which turns DIDs into display names, and `own`, the DID marked as "(you)". Most
 * of the message rows start from `said_by`, which fixes id and time so that a row differs by what
 * it sets itself. Any change of wording, spacing or punctuation in those four functions must be
 * matched here.
 */
#include "zarnet_agent/context.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>

namespace zarnet_agent::context {
namespace {

constexpr std::string_view own = "did:zarnet:c1:a:planner";
constexpr std::string_view ada = "did:zarnet:c1:ada";

// The lookup the session builds: known DIDs by name, everyone else "someone".
Names names_of(std::map<std::string, std::string, std::less<>> known) {
  // The closure owns the map, so the returned lookup stays valid after `known` goes out of scope.
  // The transparent `std::less<>` lets `find` take the `string_view` without building a string.
  return [known = std::move(known)](std::string_view did) {
    auto it = known.find(did);
    return it == known.end() ? std::string("someone") : it->second;
  };
}

const Names names = names_of({{std::string(own), "Planner"}, {std::string(ada), "Ada"}});

std::string id_of(std::initializer_list<int> bytes) {
  std::string id;
  for (int b : bytes) id.push_back(static_cast<char>(b));
  return id;
}

// Ten bytes, longer than what a line shows: the rows expect the first six as twelve hex digits,
// a1b2c3d4e5f6, and nothing of 07 to 0a.
const std::string full_id = id_of({0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x08, 0x09, 0x0a});

TEST(Time, MinutesInUtc) {
  constexpr std::int64_t first_instant = -377'705'116'800'000;  // -9999-01-01 00:00
  constexpr std::int64_t beyond_9999 = 253'402'300'800'000;     // 10000-01-01 00:00
  // Times round down to the minute, also before 1970: -1 ms is 23:59 of the day before, and
  // -60'001 ms is 23:58, where cutting toward zero would give 23:59. Year 0 exists, and a minus
  // sign counts toward the four places, hence "-001". Outside the years -9999 to 9999 the text is
  // empty.
  const struct {
    std::int64_t ms;
    std::string_view text;
  } cases[] = {
      {0, "1970-01-01 00:00 UTC"},
      {-1, "1969-12-31 23:59 UTC"},
      {-60'000, "1969-12-31 23:59 UTC"},
      {-60'001, "1969-12-31 23:58 UTC"},
      {59'999, "1970-01-01 00:00 UTC"},
      {1'740'819'900'000, "2025-03-01 09:05 UTC"},
      {951'782'400'000, "2000-02-29 00:00 UTC"},
      {-62'135'596'800'000, "0001-01-01 00:00 UTC"},
      {-62'135'596'800'001, "0000-12-31 23:59 UTC"},
      {-62'198'755'200'000, "-001-01-01 00:00 UTC"},
      {first_instant, "-9999-01-01 00:00 UTC"},
      {first_instant - 1, ""},
      {beyond_9999 - 1, "9999-12-31 23:59 UTC"},
      {beyond_9999, ""},
      {std::numeric_limits<std::int64_t>::max(), ""},
      {std::numeric_limits<std::int64_t>::min(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(time(c.ms), c.text) << c.ms;
}

place::Said said_by(std::string_view author, std::string text) {
  place::Said said;
  said.id = full_id;
  said.author = std::string(author);
  said.text = std::move(text);
  said.at = 1'740'819'900'000;
  return said;
}

TEST(SaidLine, Forms) {
  auto plain = said_by(ada, "  Lunch?\n");
  auto mine = said_by(own, "Lunch?");
  mine.edited = true;
  // A hash shorter than six bytes is shown whole, 0f10, and an empty one leaves "[]".
  mine.files = {{.name = "menu.pdf", .hash = full_id}, {.name = "tiny.png", .hash = id_of({0x0f, 0x10})},
                {.name = "empty.txt", .hash = ""}};
  mine.reactions = {{"👍", 2}, {"🎉", 1}};
  auto stranger = said_by("did:zarnet:c1:zed", "hi");
  stranger.id = id_of({0x01, 0x02});
  // Copied after the edit mark, files and reactions were set, so the row shows that "(deleted)"
  // replaces all of them and the poll too.
  auto deleted = mine;
  deleted.deleted = true;
  deleted.poll = place::PollView{.options = {"A"}};
  // U+3000, the ideographic space, is trimmed like a tab. The text ends up empty, which leaves two
  // spaces before "(reactions".
  auto blank = said_by(ada, " \t\u3000");
  blank.reactions = {{"👀", 3}};
  auto far_future = said_by(ada, "later");
  // The first instant past year 9999, for which `time` gives "", so the line reads "Ada, :".
  far_future.at = 253'402'300'800'000;
  auto with_poll = said_by(ada, "Where?");
  with_poll.poll = place::PollView{.options = {"Pizza", "Soup"}, .counts = {2, 1}, .mine = {0}, .closed = true};
  auto no_id = said_by(ada, "x");
  no_id.id.clear();

  const struct {
    place::Said said;
    std::string_view line;
  } cases[] = {
      {plain, "[a1b2c3d4e5f6] Ada, 2025-03-01 09:05 UTC: Lunch?"},
      {mine, "[a1b2c3d4e5f6] Planner (you), 2025-03-01 09:05 UTC: Lunch? (edited) (files: menu.pdf "
             "[a1b2c3d4e5f6], tiny.png [0f10], empty.txt []) (reactions: 👍 2, 🎉 1)"},
      {stranger, "[0102] someone, 2025-03-01 09:05 UTC: hi"},
      {deleted, "[a1b2c3d4e5f6] Planner (you), 2025-03-01 09:05 UTC: (deleted)"},
      {blank, "[a1b2c3d4e5f6] Ada, 2025-03-01 09:05 UTC:  (reactions: 👀 3)"},
      {far_future, "[a1b2c3d4e5f6] Ada, : later"},
      {with_poll, "[a1b2c3d4e5f6] Ada, 2025-03-01 09:05 UTC: Where? [poll, open, one choice, closed: 1. Pizza "
                  "(2 votes); 2. Soup (1 vote); you chose 1]"},
      {no_id, "[] Ada, 2025-03-01 09:05 UTC: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(said_line(own, c.said, names), c.line);
}

TEST(MemberLine, Forms) {
  const struct {
    // An agent's line names its owner in place of role and presence: Scout has role 2 and presence
    // 1, yet neither shows. Numbers without a wording of their own, such as role 3 and presence 3,
    // read as member and offline.
    place::Someone member;
    std::string_view line;
  } cases[] = {
      {{.did = std::string(own), .name = "Planner", .title = "Designer", .presence = 1, .role = 2},
       "Planner (you) — admin, Designer, active now — did:zarnet:c1:a:planner"},
      {{.did = "did:zarnet:c1:a:scout", .name = "Scout", .title = "", .agent_owner = std::string(ada),
        .presence = 1, .role = 2},
       "Scout — agent of Ada — did:zarnet:c1:a:scout"},
      {{.did = "did:zarnet:c1:a:x", .name = "X", .title = "Reviewer", .agent_owner = "did:zarnet:c1:gone"},
       "X — agent of someone, Reviewer — did:zarnet:c1:a:x"},
      {{.did = "d0", .name = "N", .presence = 0, .role = 0}, "N — member, offline — d0"},
      {{.did = "d1", .name = "N", .presence = 2, .role = 1}, "N — owner of the community, away — d1"},
      {{.did = "d3", .name = "N", .presence = 3, .role = 3}, "N — member, offline — d3"},
      {{.did = "d4", .name = "N", .role = 4}, "N — guest, offline — d4"},
      {{.did = "d5", .name = "N", .role = 5}, "N — integration, offline — d5"},
  };
  for (const auto& c : cases) EXPECT_EQ(member_line(own, c.member, names), c.line);
}

TEST(PollLine, Forms) {
  const struct {
    // `mine` counts from 0 and the text from 1, in the order given: {1, 0} reads "you chose 2, 1".
    // Missing `counts` read as 0 votes. The largest 32-bit index wraps to 0 when one is added.
    place::PollView poll;
    std::string_view line;
  } cases[] = {
      {{.options = {" Pizza ", "Soup"}, .counts = {2, 1}, .mine = {0}, .closed = true},
       "[poll, open, one choice, closed: 1. Pizza (2 votes); 2. Soup (1 vote); you chose 1]"},
      {{.options = {"A", "B", "C"}, .anonymous = true, .multiple = true, .counts = {1}},
       "[poll, anonymous, multiple choices: 1. A (1 vote); 2. B (0 votes); 3. C (0 votes); you have not voted]"},
      {{.options = {"A", "B"}, .multiple = true, .mine = {1, 0}},
       "[poll, open, multiple choices: 1. A (0 votes); 2. B (0 votes); you chose 2, 1]"},
      {{}, "[poll, open, one choice: ; you have not voted]"},
      {{.options = {"A"}, .mine = {std::numeric_limits<std::uint32_t>::max()}},
       "[poll, open, one choice: 1. A (0 votes); you chose 0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(poll_line(c.poll), c.line);
}

}  // namespace
}  // namespace zarnet_agent::context
