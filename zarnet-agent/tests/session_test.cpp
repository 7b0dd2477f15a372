/*
 * Checks three parts of a session agent: shortening text to its first words, signing a reply, and
 * saving and restoring state through a checkpoint. The first two run tables of input and expected
 * output, with the failing input printed. The checkpoint tests go from a fresh agent to a filled
 * one that is saved and restored into a second agent, then to an empty checkpoint.
 */
#include "zarnet_agent/session.hpp"

#include "zarnet_proto/pb.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zarnet_agent::session {
namespace {

// Only the signature varies between tests; a call without arguments gives an agent with an empty
// one.
Agent agent_with(std::string signature = {}) {
  zarnet::identity::v1::Persona persona;
  persona.set_signature(std::move(signature));
  return Agent("Planner", "Plan.", persona, card::Card("s-1", "model-x", {}), std::nullopt, Toolbox{});
}

// Exactly twelve words come back whole, while a thirteenth is dropped and the ellipsis joins the
// twelfth without a space. Runs of whitespace shrink to one space, and the no-break and
// ideographic spaces separate words too, so splitting on ASCII blanks alone would fail the fourth
// row.
TEST(FirstWords, TwelveWordsAndAnEllipsis) {
  const struct {
    std::string_view text;
    std::string_view words;
  } cases[] = {
      {"one two three four five six seven eight nine ten eleven twelve",
       "one two three four five six seven eight nine ten eleven twelve"},
      {"one two three four five six seven eight nine ten eleven twelve thirteen",
       "one two three four five six seven eight nine ten eleven twelve…"},
      {"  one\t two\n\nthree  ", "one two three"},
      {"a\u3000b\u00a0c", "a b c"},
      {"", ""},
      {" \n\t ", ""},
      {"Ünïcode wörds ✓", "Ünïcode wörds ✓"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_words(c.text), c.words) << c.text;
}

// Signature and reply are trimmed before being joined by a blank line. A reply that already ends
// in the signature comes back untouched, trailing whitespace included, and so does any reply when
// the signature is blank.
TEST(Signed, AddsTheSignatureOnce) {
  const struct {
    std::string_view signature;
    std::string_view reply;
    std::string_view result;
  } cases[] = {
      {"— Planner", "All set.", "All set.\n\n— Planner"},
      {"— Planner", "All set.  \n\n", "All set.\n\n— Planner"},
      {"  — Planner \n", "All set.", "All set.\n\n— Planner"},
      {"— Planner", "All set.\n\n— Planner", "All set.\n\n— Planner"},
      {"— Planner", "All set.\n\n— Planner \n\n", "All set.\n\n— Planner \n\n"},
      {"", "All set.", "All set."},
      {"   ", "All set.", "All set."},
      {"\n\t", "All set.  ", "All set.  "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_with(std::string(c.signature)).signed_reply(c.reply), c.result) << c.signature << "|" << c.reply;
  }
}

TEST(Checkpoint, OfAFreshAgentIsEmpty) {
  const auto agent = agent_with();
  const auto checkpoint = agent.checkpoint({});
  EXPECT_EQ(checkpoint.work_size(), 0);
  EXPECT_EQ(checkpoint.approvals_size(), 0);
  EXPECT_EQ(checkpoint.pushes_size(), 0);
  EXPECT_EQ(checkpoint.seen(), 0u);
  EXPECT_EQ(checkpoint.waiting(), "");
  EXPECT_EQ(checkpoint.lifecycle(), "");
  EXPECT_FALSE(checkpoint.working());
  EXPECT_EQ(checkpoint.cost_micros(), 0u);

  // The bytes are the tag of field 1 (1 << 3 | 2 = 0x0a) and length 0, so a checkpoint field that
  // left its default would show up here even if no line above names it. The explicit length 2
  // keeps the NUL byte in the expected string.
  api::SaveCheckpointRequest request;
  *request.mutable_checkpoint() = checkpoint;
  EXPECT_EQ(zarnet_proto::pb::encode(request), std::string("\x0a\x00", 2));
}

TEST(Checkpoint, MapsEveryFieldAndRestoresIt) {
  auto agent = agent_with();
  agent.work = {"replied: hello", "read_thread: read 3 messages"};
  agent.seen = 42;
  agent.waiting = "Waiting for Ada's answer.";
  agent.input_tokens = 1'000'000;
  agent.output_tokens = 2'000;
  agent.cached_tokens = 300;
  agent.working = true;
  const std::string line(32, '\x07');
  agent.card.resume_lifecycle(line);
  // Approvals and pushes are kept outside the agent, so checkpoint takes them as an argument and
  // restore writes them to its second parameter.
  const place::Awaiting awaiting{.approvals = {"ap-1", "ap-2"}, .pushes = {"push-1"}};

  const auto checkpoint = agent.checkpoint(awaiting);
  EXPECT_EQ(std::vector<std::string>(checkpoint.work().begin(), checkpoint.work().end()), agent.work);
  EXPECT_EQ(checkpoint.seen(), 42u);
  EXPECT_EQ(std::vector<std::string>(checkpoint.approvals().begin(), checkpoint.approvals().end()),
            awaiting.approvals);
  EXPECT_EQ(std::vector<std::string>(checkpoint.pushes().begin(), checkpoint.pushes().end()), awaiting.pushes);
  EXPECT_EQ(checkpoint.waiting(), "Waiting for Ada's answer.");
  EXPECT_EQ(checkpoint.lifecycle(), line);
  EXPECT_EQ(checkpoint.input_tokens(), 1'000'000u);
  EXPECT_EQ(checkpoint.output_tokens(), 2'000u);
  EXPECT_EQ(checkpoint.cached_tokens(), 300u);
  EXPECT_TRUE(checkpoint.working());
  // The token counts set above do not by themselves produce a cost.
  EXPECT_EQ(checkpoint.cost_micros(), 0u);

  // What a resumed session takes up; `working` decides what the resume does and is
  // not taken over.
  auto resumed = agent_with();
  place::Awaiting restored;
  resumed.restore(checkpoint, restored);
  EXPECT_EQ(resumed.work, agent.work);
  EXPECT_EQ(resumed.seen, 42u);
  EXPECT_EQ(resumed.waiting, agent.waiting);
  EXPECT_EQ(resumed.input_tokens, 1'000'000u);
  EXPECT_EQ(resumed.output_tokens, 2'000u);
  EXPECT_EQ(resumed.cached_tokens, 300u);
  EXPECT_FALSE(resumed.working);
  // ASSERT ends the test here if the id is missing, before the next line dereferences the
  // optional.
  ASSERT_TRUE(resumed.card.lifecycle_id().has_value());
  EXPECT_EQ(resumed.card.lifecycle_id()->to_string(), line);
  EXPECT_EQ(restored.approvals, awaiting.approvals);
  EXPECT_EQ(restored.pushes, awaiting.pushes);
}

TEST(Checkpoint, EmptyTextsRestoreNothing) {
  auto agent = agent_with();
  place::Awaiting awaiting;
  // A plain string field cannot tell unset from empty, so restore has to turn "" back into no
  // value instead of an empty text or id.
  agent.restore(api::SessionCheckpoint{}, awaiting);
  EXPECT_FALSE(agent.waiting.has_value());
  EXPECT_FALSE(agent.card.lifecycle_id().has_value());
}

}  // namespace
}  // namespace zarnet_agent::session
