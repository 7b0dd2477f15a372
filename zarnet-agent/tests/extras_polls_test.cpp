// Polls, reactions, emoji and pins against a loopback chat server that verifies every
// signature: the events as the server recorded them, the poll's name read back, the
// emoji filter and order, and the pins of another conversation behind the cost check.
#include "extras_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace extras_support;

// Builds the poll form that the close tests store: the question is the message's text and the
// options sit in a submessage. The first mutable_poll() creates that submessage, and its presence
// sets the message apart from one made with text().
chat::Message poll_message(std::string question) {
  chat::Message m;
  m.set_text(std::move(question));
  m.mutable_poll()->add_options("yes");
  m.mutable_poll()->add_options("no");
  return m;
}

class Polls : public ExtrasTools {};

// Runs create_poll inside a thread with a file waiting in the place, then checks the event, the
// answer and the untouched queue.
TEST_F(Polls, APollInAThreadAsTheServerRecordsIt) {
  const auto [root, root_short] = stored(alice_id, text("lunch plans"));
  std::size_t queued = 0;
  // Blanks are cut at the ends of the question and of each option but kept inside: " pizza "
  // becomes "pizza", while "soup  of the day" keeps its two spaces.
  const auto answer = call(
      "create_poll",
      {{"question", "  Where to?  "}, {"options", {" pizza ", "soup  of the day"}}, {"anonymous", true},
       {"multiple", "true"}},
      root, [&](Place& place) { place.attach(file_record("menu.txt", 'm', 5)); },
      [&](Place& place) { queued = place.pending_files().size(); });
  // gtest evaluates what follows << only when the check fails, so error() is not touched on an
  // answer that holds a value.
  ASSERT_TRUE(answer.has_value()) << answer.error().message();

  // The root is a chat message too, yet one is expected: sent_of counts what the agent published,
  // not what stored() put into the log.
  const auto polls = sent_of("zarnet.chat.v1.Message");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].header.scope(), channel);
  // An assertion rather than an expectation, because refs(0) below may not be read from an empty
  // list.
  ASSERT_EQ(polls[0].header.refs_size(), 1);
  EXPECT_EQ(polls[0].header.refs(0).kind(), zarnet::event::v1::REF_KIND_THREAD_ROOT);
  EXPECT_EQ(polls[0].header.refs(0).id(), root);
  const auto body = body_of<chat::Message>(polls[0]);
  EXPECT_EQ(body.text(), "Where to?");
  EXPECT_EQ(std::vector<std::string>(body.poll().options().begin(), body.poll().options().end()),
            (std::vector<std::string>{"pizza", "soup  of the day"}));
  EXPECT_TRUE(body.poll().anonymous());
  EXPECT_FALSE(body.poll().multiple());  // the text "true" is no JSON true
  EXPECT_EQ(body.files_size(), 0);
  EXPECT_EQ(body.mentions_size(), 0);
  EXPECT_FALSE(body.has_forward());

  // Named by the short id of the message the server now holds under the ack's seq.
  const auto events = server.events();
  // The poll is the newest event, as the tool publishes nothing after it, so the last entry
  // carries the id that the answer must name.
  const auto short_id = zarnet_agent::place::short_id(events.back().event_id);
  EXPECT_EQ(answer->text, "Created poll [" + short_id + "].");
  EXPECT_EQ(answer->summary, "created poll [" + short_id + "]");
  // The poll carried none of the files queued for the next answer.
  EXPECT_EQ(queued, 1u);
}

// The poll is already posted when the read of the thread fails, so the tool still reports success.
// A failure here would tell the caller that nothing was posted and could lead to a second poll.
TEST_F(Polls, APollThatCannotBeReadBackIsNamedBySeq) {
  const auto [root, root_short] = stored(alice_id, text("lunch plans"));
  server.http().once("/v1/threads/get", zarnet_testing::refuse(500, api::ERROR_CODE_INTERNAL, "down"));
  const auto answer = call("create_poll", {{"question", "Where?"}, {"options", {"a", "b"}}}, root);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  // Nothing is stored after the poll, so the head of the log is the poll's own seq, the one name
  // left without the event's id.
  const auto seq = server.head();
  EXPECT_EQ(answer->text, "Created poll [seq " + std::to_string(seq) + "].");
  EXPECT_EQ(answer->summary, "created poll [seq " + std::to_string(seq) + "]");
}

// Runs the argument cases one after another against the same server. The running count of posted
// polls shows that a refused case publishes nothing, not merely that it answers with a failure.
TEST_F(Polls, CreatePollArguments) {
  const std::string hundred(100, 'x');
  std::string hundred_wide;
  // Each "é" takes two bytes in UTF-8, so this option is 200 bytes long but 100 characters. It
  // passes only if the limit counts characters.
  for (int i = 0; i < 100; ++i) hundred_wide += "é";
  // Ten real options and two blank ones: the blanks are dropped before the count is checked, so 12
  // items become 10 and the poll is accepted.
  std::vector<Json> twelve;
  for (int i = 0; i < 10; ++i) twelve.emplace_back("o" + std::to_string(i));
  twelve.emplace_back("  ");
  twelve.emplace_back("");
  struct Case {
    std::string name;
    Json arguments;
    std::string failure;  // empty: posted
  };
  // "text" stands in for the question only when "question" is absent; a blank "question" fails
  // even with "text" beside it. Numbers are skipped, not converted, so {1, 2} leaves no item and
  // fails before the rule of 2 to 10 options. The option of 101 characters is measured and quoted
  // after trimming: its two outer blanks neither count nor appear in the failure.
  const std::vector<Case> cases{
      {"text in place of question", {{"text", "Where?"}, {"options", {"a", "b"}}}, ""},
      {"a blank question is not replaced", {{"question", "  "}, {"text", "Where?"}, {"options", {"a", "b"}}},
       "give question"},
      {"no question", {{"options", {"a", "b"}}}, "give question"},
      {"options no array", {{"question", "q"}, {"options", "a, b"}}, "give options as an array"},
      {"options all numbers", {{"question", "q"}, {"options", {1, 2}}}, "give options with at least one item"},
      {"one option", {{"question", "q"}, {"options", {"a"}}}, "a poll has 2 to 10 options"},
      {"eleven options", {{"question", "q"}, {"options", Json::array({"1", "2", "3", "4", "5", "6", "7", "8", "9",
                                                                       "10", "11"})}},
       "a poll has 2 to 10 options"},
      {"twelve items, two blank", {{"question", "q"}, {"options", twelve}}, ""},
      {"100 characters", {{"question", "q"}, {"options", {hundred, "b"}}}, ""},
      {"100 two-byte characters", {{"question", "q"}, {"options", {hundred_wide, "b"}}}, ""},
      {"101 characters", {{"question", "q"}, {"options", {"a", " " + hundred + "y "}}},
       "option is longer than 100 characters: " + hundred + "y"},
  };
  std::size_t posted = 0;
  for (const auto& c : cases) {
    const auto answer = call("create_poll", c.arguments);
    if (c.failure.empty()) {
      EXPECT_TRUE(answer.has_value()) << c.name << ": " << answer.error().message();
      ++posted;
    } else {
      // An unexpected success is compared as the word "succeeded", which keeps error() from being
      // read on an answer without one.
      EXPECT_EQ(answer ? "succeeded" : answer.error().message(), c.failure) << c.name;
    }
    // Checked after failures too: a refused case must leave the count where the last accepted one
    // put it.
    EXPECT_EQ(sent_of("zarnet.chat.v1.Message").size(), posted) << c.name;
  }
  // The last case that posts is the one with two-byte characters, so back() is its poll. A posting
  // case added behind it would break this check.
  const auto last = body_of<chat::Message>(sent_of("zarnet.chat.v1.Message").back());
  EXPECT_EQ(last.poll().options(0), hundred_wide);
}

// Covers who may close what: the agent's own poll, a poll by Ann, a message without a poll, and
// input that names no message.
TEST_F(Polls, CloseTheAgentsOwnPoll) {
  // The same DID as the agent's, so the poll stored under this identity counts as its own.
  const auto me = identity_of(agent_did, 7);
  const auto [poll, poll_short] = stored(me, poll_message("Ready?"));
  const auto [other, other_short] = stored(alice_id, poll_message("Tea?"));
  const auto [plain, plain_short] = stored(alice_id, text("just words"));

  // A closed poll may be closed again.
  for (int round = 0; round < 2; ++round) {
    // The id is accepted as answers print it, in brackets, and with blanks around it.
    const auto answer = call("close_poll", {{"message", " [" + poll_short + "] "}});
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(answer->text, "Closed poll [" + poll_short + "].");
    EXPECT_EQ(answer->summary, "closed poll [" + poll_short + "]");
  }
  // The second close is published as an event of its own, so two rounds leave two events.
  const auto closes = sent_of("zarnet.chat.v1.PollClose");
  ASSERT_EQ(closes.size(), 2u);
  // The body is empty because the TARGET reference alone tells which poll is closed.
  EXPECT_EQ(closes[0].body, "");
  EXPECT_EQ(closes[0].header.scope(), channel);
  ASSERT_EQ(closes[0].header.refs_size(), 1);
  EXPECT_EQ(closes[0].header.refs(0).kind(), zarnet::event::v1::REF_KIND_TARGET);
  EXPECT_EQ(closes[0].header.refs(0).id(), poll);

  EXPECT_EQ(said("close_poll", {{"message", other_short}}),
            "failed: only the poll's author or an admin closes it; [" + other_short + "] is by someone else");
  // This message is Ann's as well, yet the failure speaks of the missing poll: that check comes
  // before the one on the author.
  EXPECT_EQ(said("close_poll", {{"message", plain_short}}), "failed: [" + plain_short + "] is not a poll");
  EXPECT_EQ(said("close_poll", {{"message", "  "}}), "failed: give message");
  EXPECT_EQ(said("close_poll", {{"message", "000000000000"}}), "failed: no message 000000000000 in this thread");
  // Still the two from the loop, so none of the four refusals published anything.
  EXPECT_EQ(sent_of("zarnet.chat.v1.PollClose").size(), 2u);
}

// The agent has no reaction on this message, and the removal is sent all the same: the tool does
// not check for one first.
TEST_F(Polls, UnreactSendsTheTrimmedEmoji) {
  const auto [target, target_short] = stored(alice_id, text("nice"));
  // Only the blanks go; the colons are part of the emoji as sent.
  const auto answer = call("unreact", {{"message", target_short}, {"emoji", "  :tada: "}});
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->text, "Removed :tada: from [" + target_short + "].");
  EXPECT_EQ(answer->summary, "removed :tada: from [" + target_short + "]");
  const auto removed = sent_of("zarnet.chat.v1.ReactionRemove");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(body_of<chat::ReactionRemove>(removed[0]).emoji(), ":tada:");
  ASSERT_EQ(removed[0].header.refs_size(), 1);
  EXPECT_EQ(removed[0].header.refs(0).kind(), zarnet::event::v1::REF_KIND_TARGET);
  EXPECT_EQ(removed[0].header.refs(0).id(), target);

  // The message is looked up before the emoji.
  EXPECT_EQ(said("unreact", {{"message", "000000000000"}}), "failed: no message 000000000000 in this thread");
  EXPECT_EQ(said("unreact", {{"message", target_short}, {"emoji", " "}}), "failed: give emoji");
  EXPECT_EQ(sent_of("zarnet.chat.v1.ReactionRemove").size(), 1u);
}

// Checks listing and searching against one community, then against an empty one, and last a
// refused request.
TEST_F(Polls, EmojiByNameInByteOrder) {
  api::GetCommunityResponse community;
  // Added out of order, so the sorted answer has to be the tool's own work.
  for (const auto* name : {"zebra", "party parrot", "Alpha", "partyparrot", "beta", "Beta", "éclair"}) {
    community.add_emoji()->set_name(name);
  }
  server.set_community(community);
  // Names compare byte by byte: capitals (from 0x41) come before small letters (from 0x61), the
  // space (0x20) puts "party parrot" before "partyparrot", and "é", whose first byte is 0xC3,
  // follows "zebra".
  const std::string all = "- :Alpha:\n- :Beta:\n- :beta:\n- :party parrot:\n- :partyparrot:\n- :zebra:\n- :éclair:";
  struct Case {
    std::string tool;
    Json arguments;
    std::string text;
    std::string summary;
  };
  // A query that is empty, blank or not a string lists everything. Otherwise it is trimmed and
  // matched as one piece of text regardless of case, beyond ASCII too: "ÉCL" finds "éclair", and
  // "party parrot" does not find "partyparrot". The text for no match shows the query in small
  // letters with its own blanks, hence the two spaces before "nope".
  const std::vector<Case> cases{
      {"list_emoji", Json::object(), all, "listed 7 emoji"},
      {"find_emoji", {{"query", ""}}, all, "listed 7 emoji"},
      {"list_emoji", {{"query", "   "}}, all, "listed 7 emoji"},
      {"list_emoji", {{"query", 42}}, all, "listed 7 emoji"},
      {"find_emoji", {{"query", " BETA "}}, "- :Beta:\n- :beta:", "listed 2 emoji"},
      {"find_emoji", {{"query", "party parrot"}}, "- :party parrot:", "listed 1 emoji"},
      {"find_emoji", {{"query", "ÉCL"}}, "- :éclair:", "listed 1 emoji"},
      {"find_emoji", {{"query", " Nope "}}, "No custom emoji matches  nope .", "found no emoji"},
  };
  for (const auto& c : cases) {
    const auto answer = call(c.tool, c.arguments);
    ASSERT_TRUE(answer.has_value()) << c.arguments << ": " << answer.error().message();
    EXPECT_EQ(answer->text, c.text) << c.arguments;
    EXPECT_EQ(answer->summary, c.summary) << c.arguments;
  }

  server.set_community(api::GetCommunityResponse{});
  // A blank query in an empty community gets the text about the community, while a real query is
  // still answered with the query itself.
  EXPECT_EQ(said("list_emoji", {{"query", " "}}), "No custom emoji in this community.");
  EXPECT_EQ(said("find_emoji", {{"query", "x"}}), "No custom emoji matches x.");
  server.http().once("/v1/community/get", zarnet_testing::refuse(500, api::ERROR_CODE_INTERNAL, "down"));
  EXPECT_EQ(said("list_emoji", Json::object()), "failed: server refused (Internal): down");
}

class Pins : public ExtrasTools {};

// Three calls that all mean the place's own conversation: no channel, its id, and a number, which
// is read as no channel.
TEST_F(Pins, ThePinnedMessagesOfThisConversation) {
  EXPECT_EQ(said("list_pins", Json::object()), "No pinned messages here.");
  const auto [first, first_short] = stored(alice_id, text("the plan"));
  const auto [second, second_short] = stored(bob_id, text("the date"));
  // Pins are set apart from the log: storing a message does not pin it, so the first message stays
  // out of this answer.
  server.set_pins(std::string(channel), {second});
  auto one = call("list_pins", {{"channel", std::string(channel)}});
  ASSERT_TRUE(one.has_value()) << one.error().message();
  // Start and end are compared separately, which leaves open what stands between the author's name
  // and the text.
  EXPECT_TRUE(one->text.starts_with("[" + second_short + "] Bob, ")) << one->text;
  EXPECT_TRUE(one->text.ends_with(": the date")) << one->text;
  EXPECT_EQ(one->summary, "1 pinned message");

  server.set_pins(std::string(channel), {second, first});
  auto two = call("list_pins", {{"channel", 7}});
  ASSERT_TRUE(two.has_value()) << two.error().message();
  // The pin list names the second message first, the reverse of how they were stored, and the
  // first message is expected on the second line: the log's order is not used.
  const auto lines = two->text.find('\n');
  ASSERT_NE(lines, std::string::npos);
  EXPECT_TRUE(two->text.substr(lines + 1).starts_with("[" + first_short + "] Ann, ")) << two->text;
  EXPECT_EQ(two->summary, "2 pinned messages");

  // The place's own conversation is read without asking what it costs.
  EXPECT_EQ(requests_to("/v1/agents/flow"), 0u);
  const auto asked = bodies_to<api::PinsRequest>("/v1/channels/pins");
  // One request for each of the three calls, including the one that found no pins.
  ASSERT_EQ(asked.size(), 3u);
  for (const auto& request : asked) EXPECT_EQ(request.channel(), channel);
}

// list_pins and the call history read another conversation as read_channel does.
class ReadElsewhere : public ExtrasTools, public testing::WithParamInterface<std::string> {
protected:
  // The parameter is the tool's name. Both call tools read the same route, so everything but
  // list_pins maps to the call history.
  std::string path() const { return GetParam() == "list_pins" ? "/v1/channels/pins" : "/v1/calls/history"; }
};

// Without confirm: true the tool only tells which conversations the agent could no longer write
// to; with it, the tool reads and then checks the flow.
TEST_P(ReadElsewhere, TheCostFirstThenTheFlow) {
  auto& flows = agent_routes();
  const auto now = flow_of(true, {}, {"ops"});
  auto after = flow_of(true, {}, {"ops"});
  // flow_of puts the place itself at index 0, so index 1 is #ops. It is writable now and not after
  // the read, which makes it the whole cost, while #general stays writable in both.
  after.mutable_conversations(1)->set_writable(false);
  flows.set_flow(now);
  flows.set_flow_if_read(std::string(eng), after);

  // The name works with and without the "#", and the text "true" confirms nothing, so both calls
  // get the question instead of the pins or calls.
  for (const Json& arguments : {Json{{"channel", "#eng"}}, Json{{"channel", "eng"}, {"confirm", "true"}}}) {
    const auto costly = call(GetParam(), arguments);
    ASSERT_TRUE(costly.has_value()) << costly.error().message();
    EXPECT_EQ(costly->text,
              "Not read yet. Reading #eng would cost you: #ops. Not everyone there can read #eng. Read it with "
              "confirm: true if the task needs it, or ask in the thread first.");
    EXPECT_EQ(costly->summary, "asked what the read would cost");
  }
  EXPECT_EQ(requests_to(path()), 0u);

  // Confirmed: read, then the flow is checked; here it hushes the place.
  flows.set_flow(flow_of(false));
  // The cost questions asked for the flow as well, so the count is taken here. One more request
  // afterwards means that a confirmed read checks the flow once.
  const auto flows_before = requests_to("/v1/agents/flow");
  bool hushed = false;
  const auto read = call(GetParam(), {{"channel", "#eng"}, {"confirm", true}}, {}, {},
                         [&](Place& place) { hushed = place.hushed(); });
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // The notice stands at the end of the answer, so what was read still comes before it.
  EXPECT_TRUE(read->text.ends_with(zarnet_agent::tools::draft_notice)) << read->text;
  EXPECT_TRUE(hushed);
  EXPECT_EQ(requests_to("/v1/agents/flow"), flows_before + 1);
  EXPECT_EQ(requests_to(path()), 1u);

  EXPECT_EQ(said(GetParam(), {{"channel", "#nowhere"}}), "failed: you are in no conversation named #nowhere");
}

// list_calls and read_call_history are two names with one behaviour, so both run the whole test.
INSTANTIATE_TEST_SUITE_P(Tools, ReadElsewhere, testing::Values("list_pins", "read_call_history", "list_calls"));

}  // namespace
