/*
 * Pins the exact text that the context functions build for the agent's prompt: who it is and how
 * it speaks, the conversation it was called into, its notes, the notice that it may not write, and
 * its workspace. Long results are compared with golden files read through ZARNET_SOURCE_DIR, and
 * short ones with strings in the tests. Conversations are built from shared constant members and
 * from messages with one fixed id and time, so the expected text never depends on the clock.
 */
#include "zarnet_agent/context.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace zarnet_agent::context {
namespace {

namespace identity = zarnet::identity::v1;

constexpr std::string_view own = "did:zarnet:c1:a:planner";
constexpr std::string_view ada = "did:zarnet:c1:ada";
constexpr std::string_view scout = "did:zarnet:c1:a:scout";

// The prompt as the model reads it, kept beside the tests so a change of wording
// shows up as a change of these files.
std::string golden(std::string_view name) {
  // EXPECT is used because ASSERT can't return from a function that yields a string. An unset
  // variable is therefore recorded as a failure and the path falls back to ".", since building a
  // std::string from null would be undefined.
  const char* root = std::getenv("ZARNET_SOURCE_DIR");
  EXPECT_NE(root, nullptr) << "ZARNET_SOURCE_DIR is not set";
  const std::string path = std::string(root ? root : ".") + "/zarnet-agent/tests/golden/" + std::string(name);
  // Binary mode keeps line endings as stored, so the comparison is byte for byte on every
  // platform.
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream text;
  // A file that did not open adds nothing here, so the caller compares against an empty string
  // after the failure above has named the path.
  text << in.rdbuf();
  return text.str();
}

identity::Persona persona(identity::Tone tone, identity::Chattiness chattiness, bool emoji, std::string signature) {
  identity::Persona p;
  p.set_tone(tone);
  p.set_chattiness(chattiness);
  p.set_emoji(emoji);
  p.set_signature(std::move(signature));
  return p;
}

// The name lookup handed to situation. An id outside the three fixtures becomes "someone" instead
// of failing.
std::string name_of(std::string_view did) {
  if (did == ada) return "Ada";
  if (did == own) return "Planner";
  if (did == scout) return "Scout";
  return "someone";
}

// Eight raw bytes, of which the prompt shows the first six in lower-case hex: the sixty-message
// test expects [a1b2c3d4e5f6].
const std::string message_id = "\xa1\xb2\xc3\xd4\xe5\xf6\x07\x08";

// Each message gets the same id and the same time, 1,740,819,900,000 ms, which prints as
// 2025-03-01 09:05 UTC. Only author, text and seq tell messages apart.
place::Said said(std::string_view author, std::string text, std::uint64_t seq = 1) {
  return {.id = message_id, .author = std::string(author), .text = std::move(text), .seq = seq,
          .at = 1'740'819'900'000};
}

const place::Someone ada_member{.did = std::string(ada), .name = "Ada", .title = "Lead", .presence = 1, .role = 2};
const place::Someone own_member{.did = std::string(own), .name = "Planner", .agent_owner = std::string(ada)};
const place::Someone scout_member{.did = std::string(scout), .name = "Scout", .agent_owner = std::string(ada)};

TEST(Who, Golden) {
  EXPECT_EQ(who("Planner", "Ada", "\n  Keep the team's plans in order.  \n",
                persona(identity::TONE_WARM, identity::CHATTINESS_CHATTY, true, "— Planner")),
            golden("who.txt"));
}

// Instructions made only of white space count as none. The match runs from one heading to the
// next, so it also proves that nothing but the default stands between them.
TEST(Who, BlankInstructionsGiveTheDefault) {
  const auto text = who("Planner", "Ada", " \n\t ", {});
  EXPECT_NE(text.find("# What you are for\n\nYour owner gave no instructions yet: help the people of the "
                      "conversation as well as you can.\n\n# How you work here"),
            std::string::npos);
}

TEST(Voice, Lines) {
  // Tone and chattiness are plain ints so that the table can hold values with no meaning of their
  // own. Tones 0 and 7 read like 2, and chattiness 0, 9 and -1 read like 2. A signature of only
  // blanks gives no signature line, as an empty one does.
  const struct {
    int tone;
    int chattiness;
    bool emoji;
    std::string signature;
    std::string_view text;
  } cases[] = {
      {0, 0, false, "",
       "- Plain and direct: clear sentences, no flourish.\n- Balanced: enough context to be clear, no more.\n"
       "- Do not use emoji."},
      {1, 1, true, "",
       "- Warm and kind: friendly words, thank people, encourage them.\n- Brief: only what is needed, in one "
       "to three sentences when you can.\n- Use emoji where they help."},
      {2, 2, false, "",
       "- Plain and direct: clear sentences, no flourish.\n- Balanced: enough context to be clear, no more.\n"
       "- Do not use emoji."},
      {3, 3, false, "~ P",
       "- Playful: light, with a little humour when it fits, never at anyone's expense.\n- Chatty: explain "
       "your reasoning and add context that helps.\n- Do not use emoji.\n- Your replies end with your "
       "signature, added for you: do not write it."},
      {4, 9, false, "   ",
       "- Formal: polite and precise, full sentences, no slang.\n- Balanced: enough context to be clear, no "
       "more.\n- Do not use emoji."},
      {7, -1, false, "\n",
       "- Plain and direct: clear sentences, no flourish.\n- Balanced: enough context to be clear, no more.\n"
       "- Do not use emoji."},
  };
  for (const auto& c : cases) {
    identity::Persona p;
    p.set_tone(static_cast<identity::Tone>(c.tone));
    p.set_chattiness(static_cast<identity::Chattiness>(c.chattiness));
    p.set_emoji(c.emoji);
    p.set_signature(c.signature);
    EXPECT_EQ(voice(p), c.text) << c.tone << " " << c.chattiness;
  }
}

TEST(Situation, GoldenThread) {
  const place::Conversation conversation{
      .name = "plans", .topic = "Q3 roadmap", .members = {ada_member, own_member, scout_member}, .kind = 2};
  const std::vector<place::Said> messages{said(ada, "@Planner what is left for Q3?"), said(own, "Looking.", 2)};
  const std::vector<std::string> work{"replied: Looking.", "read_thread: read 2 messages"};
  EXPECT_EQ(situation(own, conversation, messages, name_of, work, false), golden("situation_thread.txt"));
}

TEST(Situation, GoldenTopOfADirectConversation) {
  // The agent is the only agent here: no hand-off paragraph; no work: no work section.
  const place::Conversation conversation{.name = "ignored", .members = {ada_member, own_member}, .kind = 3};
  const std::vector<place::Said> messages{said(ada, "@Planner what is left for Q3?")};
  EXPECT_EQ(situation(own, conversation, messages, name_of, {}, true), golden("situation_top.txt"));
}

TEST(Situation, OpenChannelDescription) {
  // Kinds 0 and 1 must read alike, so a conversation whose kind was left at zero is described as
  // an open channel.
  for (std::uint32_t kind : {0u, 1u}) {
    const place::Conversation conversation{.name = "general", .members = {ada_member}, .kind = kind};
    const auto text = situation(own, conversation, {}, name_of, {}, true);
    EXPECT_TRUE(text.starts_with("# The conversation\n\n#general, an open channel of 1 members: anyone in the "
                                 "community can read it.\n\nIts members"))
        << text;
  }
}

TEST(Situation, HandOffParagraphOnceForAnyNumberOfOtherAgents) {
  place::Someone other = scout_member;
  // A second id makes this a distinct agent, so two agents besides the caller could each have
  // brought their own paragraph.
  other.did = "did:zarnet:c1:a:other";
  const place::Conversation conversation{.members = {own_member, scout_member, other}};
  const auto text = situation(own, conversation, {}, name_of, {}, true);
  const auto first = text.find("To hand work to another agent here");
  // This must stop the test: npos + 1 wraps to 0, and the next search would then start over from
  // the beginning and prove nothing.
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("To hand work to another agent here", first + 1), std::string::npos);
}

TEST(Situation, ShowsTheLastSixtyMessages) {
  // The limit itself, one past it, and far past it. With 61 messages, 1 is left out and message 2
  // comes first; with 200, 140 are left out and message 141 comes first.
  for (const std::size_t count : {std::size_t{60}, std::size_t{61}, std::size_t{200}}) {
    std::vector<place::Said> messages;
    for (std::size_t i = 1; i <= count; ++i) messages.push_back(said(ada, "message " + std::to_string(i), i));
    const auto text = situation(own, {.members = {ada_member}}, messages, name_of, {}, true);
    const std::string omitted = count == 60 ? ""
                                            : "(" + std::to_string(count - 60) +
                                                  " earlier messages are not shown: read_thread gives them all.)\n";
    // The closing newline keeps "message 1" from matching "message 10" or "message 141".
    const std::string first_shown = "UTC: message " + std::to_string(count - 59) + "\n";
    const auto at = text.find("# The conversation's messages\n\n" + omitted + "[a1b2c3d4e5f6] Ada, 2025-03-01 09:05 " +
                              first_shown);
    EXPECT_NE(at, std::string::npos) << count << "\n" << text.substr(0, 2000);
    // The newest message left out must be absent. At 60 this looks for message 0, which was never
    // made.
    EXPECT_EQ(text.find("UTC: message " + std::to_string(count - 60) + "\n"), std::string::npos) << count;
    EXPECT_TRUE(text.ends_with("UTC: message " + std::to_string(count) +
                               "\n\nThe latest messages above are why you were called. Do what they ask."))
        << count;
  }
}

// With no notes to list, even a total of 7 brings no heading.
TEST(Notes, NoneAddNothing) { EXPECT_EQ(notes({}, 7), ""); }

// The total is passed apart from the list, so 12 can stand above two notes. Notes keep the order
// given, their text is trimmed, and a time of 0 prints as the start of 1970.
TEST(Notes, LatestNotesWithTheirTotal) {
  std::vector<zarnet::api::v1::AgentNote> latest(2);
  latest[0].set_id("n2");
  latest[0].set_text("  Ada prefers tea.\n");
  latest[0].set_created_at_ms(1'740'819'900'000);
  latest[1].set_id("n1");
  latest[1].set_text("Standup moved to 10:00.");
  latest[1].set_created_at_ms(0);
  EXPECT_EQ(notes(latest, 12),
            "\n\nYour latest notes (12 in all; recall finds others):\n"
            "- [n2] 2025-03-01 09:05 UTC: Ada prefers tea.\n"
            "- [n1] 1970-01-01 00:00 UTC: Standup moved to 10:00.");
}

TEST(BlockedHere, NamesTheSources) {
  // The second source holds a comma of its own: sources are joined with ", " exactly as given,
  // without quotes.
  const std::vector<std::string> sources{"#finance", "Ada, Bo"};
  EXPECT_EQ(blocked_here(sources),
            "\n# You may not write here\n\nThis thread's sessions read #finance, Ada, Bo, which someone here cannot "
            "read. Your answer will be a draft for the people here who can read all of it; one of them may publish "
            "it.\n");
}

TEST(Workspace, Forms) {
  const std::string base =
      "\n\nYou have a workspace for this thread, kept between sessions here: run commands and edit files in it "
      "with your shell tools. Its network reaches only public web pages.";
  const std::vector<std::string> remotes{"origin", "docs"};
  // Without git tools the remotes are not mentioned, even when some are passed.
  EXPECT_EQ(workspace(false, remotes), base);
  EXPECT_EQ(workspace(true, {}), base + " You have git tools, but no git remote yet: your owner adds them.");
  EXPECT_EQ(workspace(true, remotes),
            base + " Your git remotes: origin, docs. Clone them with git_clone, work on a branch with git, and ask "
                   "to push it with request_push: a person approves each push.");
}

}  // namespace
}  // namespace zarnet_agent::context
