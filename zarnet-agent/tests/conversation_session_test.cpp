// The conversation and asking tools through the turn loop, on loopback: a hand-off
// comes back to the model, and a question ends the task as waiting.

#include "tool_session.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tool_session {
namespace {

constexpr std::string_view scout_did = "did:zarnet:test:a:scout";

// Whether any activity the session published reads `text` as its title or summary.
bool card_shows(const zarnet_testing::FakeChatServer& chat, std::string_view text) {
  for (const auto& published : chat.publishes()) {
    auto header = zarnet_proto::event::decode_header(published.publish.event().header());
    // Other event types are skipped before their body is decoded, since the body can only be read
    // as an Activity once the header says so.
    if (!header || header->type() != "zarnet.agent.v1.Activity") continue;
    auto activity = zarnet_proto::pb::decode<zarnet::agent::v1::Activity>(published.publish.event().body());
    // The match is on the full text of one field, and a single published activity is enough, even
    // if a later one shows something else.
    if (activity && (activity->title() == text || activity->summary() == text)) return true;
  }
  return false;
}

TEST(ConversationInTheTurnLoop, AHandOffComesBackToTheModel) {
  ToolSession s;
  s.chat().set_members(std::string(channel), {std::string(ada_did), std::string(agent_did), std::string(scout_did)});
  s.chat().set_people({person(ada_did, "Ada"), person(agent_did, "Planner", ada_did), person(scout_did, "Scout", ada_did)});
  // The handle is "@scout" while the person is called "Scout", so the hand-off also depends on the
  // at-sign and the case being ignored.
  const std::vector<zarnet_testing::ModelToolCall> calls{
      {.id = "toolu_1", .name = "post_message", .arguments = {{"text", "Scout, check the dates"}, {"mentions", {"@scout"}}}},
  };
  // The scripted answers are used in order: the first makes the model call the tool, the second
  // ends the turn once the result has gone back.
  s.models().script(ModelApi::messages, answer::tool_calls(ModelApi::messages, calls));
  s.models().script(ModelApi::messages, answer::text(ModelApi::messages, "Handed on."));
  ASSERT_TRUE(s.run().has_value());
  ASSERT_GE(s.models().call_count(), 2u);
  const auto second = s.models().body(1);
  // Index 1 is the model's own tool call, so its result comes in message 2 of the second request.
  const auto& results = second["messages"][2]["content"];
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].value("content", ""),
            "Posted. Scout takes it on in its own session and answers where it was called (in the conversation or a "
            "thread); its reply mentioning you wakes you.");
  const auto card = s.card();
  EXPECT_NE(std::ranges::find(card, "DONE post_message: handed off to Scout"), card.end());
}

TEST(ConversationInTheTurnLoop, AQuestionEndsTheTaskAsWaiting) {
  ToolSession s;
  const std::vector<zarnet_testing::ModelToolCall> calls{
      {.id = "toolu_1", .name = "ask", .arguments = {{"people", {"ada"}}, {"question", "Which day?"}}},
  };
  s.models().script(ModelApi::messages, answer::tool_calls(ModelApi::messages, calls));
  // A spare answer that must stay unused. If the loop went on after `ask`, the model would be
  // called a second time and the count below would be 2.
  s.models().script(ModelApi::messages, answer::text(ModelApi::messages, "Never asked for."));
  ASSERT_TRUE(s.run().has_value());
  EXPECT_EQ(s.models().call_count(), 1u);
  EXPECT_TRUE(card_shows(s.chat(), "Waiting for an answer from Ada."));
  // The question must also reach the conversation as a chat message. The argument "ada" comes out
  // as the display name, giving "@Ada Which day?".
  bool asked = false;
  for (const auto& published : s.chat().publishes()) {
    auto header = zarnet_proto::event::decode_header(published.publish.event().header());
    if (!header || header->type() != "zarnet.chat.v1.Message") continue;
    auto message = zarnet_proto::pb::decode<zarnet::chat::v1::Message>(published.publish.event().body());
    asked = asked || (message && message->text() == "@Ada Which day?");
  }
  EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace tool_session
