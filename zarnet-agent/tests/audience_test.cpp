// The audience rule in the tools' words, and conversations found by name on the fake
// chat server.

#include "zarnet_agent/tools.hpp"

#include "place_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace place_support;
namespace tools = zarnet_agent::tools;

// One conversation as a test states it. The defaults let {"#eng"} mean a writable conversation
// elsewhere, while {"#all", true, true} is writable and the one where the agent works.
struct Conv {
  std::string name;
  bool writable = true;
  bool here = false;
  std::vector<std::string> blocking;
};

// Builds the server's answer from short literals, keeping the order of the conversations, since
// the tests depend on it.
api::AgentFlowResponse flow(std::vector<Conv> conversations, std::vector<std::string> read = {},
                            bool egress_locked = false) {
  api::AgentFlowResponse out;
  for (const auto& c : conversations) {
    auto& conv = *out.add_conversations();
    // The id comes from the name, so the same name in two answers stands for the same
    // conversation.
    conv.set_channel("id-" + c.name);
    conv.set_name(c.name);
    conv.set_writable(c.writable);
    conv.set_here(c.here);
    for (const auto& b : c.blocking) conv.add_blocking()->set_name(b);
  }
  for (const auto& r : read) out.add_read()->set_name(r);
  out.set_egress_locked(egress_locked);
  return out;
}

TEST(ReadCost, WhatAReadWouldTakeAway) {
  // The cost is the difference between the state now and the state after the read, in the words
  // the agent sees.
  struct Case {
    std::string name;
    api::AgentFlowResponse now;
    api::AgentFlowResponse after;
    std::vector<std::string> cost;
  };
  // Only a change from open to closed costs something. What was closed or locked before is not
  // listed again, and neither is #new, which is closed afterwards but missing from the first
  // answer. Conversations keep the server's order, and the web comes last.
  const std::vector<Case> cases{
      {"nothing closes, the web stays open", flow({{"#eng"}, {"#all", true, true}}), flow({{"#eng"}, {"#all", true, true}}),
       {}},
      {"the conversation where it works", flow({{"#eng"}, {"#all", true, true}}),
       flow({{"#eng"}, {"#all", false, true}}), {"#all (here: your answer would become a draft)"}},
      {"others in order, then the web", flow({{"#a"}, {"#b"}, {"#c"}}),
       flow({{"#a", false}, {"#b"}, {"#c", false}}, {}, true),
       {"#a", "#c", "the open web (only trusted hosts after it)"}},
      {"already closed and already narrowed", flow({{"#a", false}, {"#b"}}, {}, true),
       flow({{"#a", false}, {"#b"}}, {}, true), {}},
      {"a conversation unknown before", flow({{"#a"}}), flow({{"#a"}, {"#new", false}}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::cost(c.now, c.after), c.cost) << c.name;
}

TEST(WhereToWrite, TheTextAndItsSummary) {
  // This covers each kind of line at once: the conversation in use, one closed because of what was
  // read, a plain open one, and a locked web.
  const auto mixed = flow({{"#all", true, true}, {"#eng", false, false, {"#hr", "Ann and Ben"}}, {"#ops"}},
                          {"#hr", "Ann and Ben"}, true);
  EXPECT_EQ(tools::where_to_write(mixed),
            "- #all (where you work): you may write.\n"
            "- #eng: you may not write; someone there cannot read #hr, Ann and Ben.\n"
            "- #ops: you may write.\n"
            "You read: #hr, Ann and Ben.\n"
            "Your web reaches only the hosts the runner trusts, since you read a conversation not every member can "
            "read.");
  // #all and #ops are writable, #eng is not, hence 2 of 3.
  EXPECT_EQ(tools::writable_brief(mixed), "2 of 3 writable");

  // With nothing read, the list between "You read: " and the full stop is simply empty; the line
  // itself stays.
  const api::AgentFlowResponse empty;
  EXPECT_EQ(tools::where_to_write(empty), "You read: .\nYour web is open.");
  EXPECT_EQ(tools::writable_brief(empty), "0 of 0 writable");
  EXPECT_EQ(tools::where_to_write(flow({{"#all", true, true}})),
            "- #all (where you work): you may write.\nYou read: .\nYour web is open.");
}

TEST(ChannelLabel, NamedOrDirect) {
  api::ChannelInfo named;
  named.set_name("eng");
  EXPECT_EQ(tools::channel_label(named), "#eng");
  // An unset protobuf string reads as empty, and an empty name is what marks a direct
  // conversation.
  EXPECT_EQ(tools::channel_label(api::ChannelInfo{}), "a direct conversation");
}

// The message is posted in both cases; the flag only decides whether the named agents are called.
// Several names are joined with a comma.
TEST(HandoffReply, AllowedOrNot) {
  const std::vector<std::string> two{"Scribe", "Helper"};
  EXPECT_EQ(tools::handoff_reply(two, true),
            (tools::Answer{.text = "Posted. Scribe, Helper takes it on in its own session and answers where it was "
                                   "called (in the conversation or a thread); its reply mentioning you wakes you.",
                           .summary = "handed off to Scribe, Helper"}));
  EXPECT_EQ(tools::handoff_reply(two, false),
            (tools::Answer{.text = "Posted, but Scribe, Helper is not called: agents may hand off at most 5 times in "
                                   "a thread without a person writing. Ask a person to go on.",
                           .summary = "could not hand off to Scribe, Helper"}));
}

TEST(DraftNotice, ItsOwnParagraph) {
  EXPECT_TRUE(tools::draft_notice.starts_with("\n\nYou may no longer write in this thread: "));
  // The size pins the rest of the wording without repeating it: a change of length fails here.
  EXPECT_EQ(tools::draft_notice.size(), 116u);
}

// Gives the fake server a fixed channel list before each test, with nameless and foreign
// conversations among the ordinary ones.
class ChannelNamed : public PlaceTest {
protected:
  ChannelNamed() {
    const auto info = [](std::string id, std::string name, bool member) {
      api::ChannelInfo c;
      c.set_id(std::move(id));
      c.set_name(std::move(name));
      c.set_member(member);
      return c;
    };
    // The agent is in #general and #eng, not in #secret; "ENG-ID" is an id, not a name.
    server.set_channels({info("general", "general", true), info("c-secret", "secret", false),
                         info("c-eng", "Eng", true), info("ENG-ID", "", true), info("c-dm", "", true)});
  }
};

TEST_F(ChannelNamed, FindsAConversationOfTheAgentByNameOrId) {
  struct Case {
    std::string asked;
    std::string found;  // the id, or the failure text
    bool ok;
  };
  // Outer blanks and leading "#" signs are dropped and names match in any case, so "  #ENG " finds
  // "Eng". Ids must match exactly: "eng-id" does not find "ENG-ID". A bare "#" leaves an empty
  // name, which must not match the nameless conversations. #secret fails in the same words as an
  // unknown name, because the agent is no member.
  const std::vector<Case> cases{
      {"  #ENG ", "c-eng", true},
      {"##eng", "c-eng", true},
      {"eng", "c-eng", true},
      {"c-eng", "c-eng", true},
      {"ENG-ID", "ENG-ID", true},
      {"eng-id", "you are in no conversation named eng-id", false},
      {" #secret ", "you are in no conversation named #secret", false},
      {"c-secret", "you are in no conversation named c-secret", false},
      {"#", "you are in no conversation named #", false},
  };
  with_place([&](Place& place) -> asio::awaitable<void> {
    for (const auto& c : cases) {
      auto found = co_await tools::channel_named(place, c.asked);
      if (c.ok) {
        EXPECT_TRUE(found.has_value()) << c.asked;
        // The conditional keeps id() from being read off a failed result, since the EXPECT above
        // does not stop the loop.
        EXPECT_EQ(found ? found->id() : "(failed)", c.found) << c.asked;
      } else {
        EXPECT_FALSE(found.has_value()) << c.asked;
        EXPECT_EQ(found ? "(found)" : found.error().message(), c.found) << c.asked;
        // A name that is not found is a tool error.
        EXPECT_TRUE(!found && found.error().is_tool()) << c.asked;
      }
    }
  });
}

TEST_F(ChannelNamed, AServerFailurePassesThrough) {
  // Only the first list request is refused.
  server.http().once("/v1/channels/list", zarnet_testing::refuse(503, api::ERROR_CODE_UNAVAILABLE, "try later"));
  with_place([&](Place& place) -> asio::awaitable<void> {
    auto found = co_await tools::channel_named(place, "#eng");
    // The ordinary ASSERT macros use a plain return, which a coroutine does not allow. This one
    // has to stop here, because the next lines read the error.
    CO_ASSERT(!found.has_value());
    // Unlike an unknown name, a server failure must not become a tool error, and it keeps the
    // server's own text.
    EXPECT_FALSE(found.error().is_tool());
    EXPECT_NE(found.error().message().find("try later"), std::string::npos) << found.error().message();
  });
}

}  // namespace
