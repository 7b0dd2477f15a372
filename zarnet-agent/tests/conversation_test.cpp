// The conversation tools against a loopback chat server that verifies every signature:
// the events they sign, the mentions and hand-offs of post_message, the vote options.
#include "zarnet_agent/tools.hpp"

#include "place_support.hpp"

#include "zarnet/moderation/v1/moderation.pb.h"
#include "zarnet/personal/v1/personal.pb.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace place_support;
using zarnet_agent::Error;
using zarnet_agent::model::Json;
using zarnet_agent::tools::Answer;

// The channel's id, which signed events carry as their scope. Tools are given the name instead,
// "planning" or "#planning", and must translate it.
constexpr std::string_view planning = "plan-id";

api::ChannelInfo channel_info(std::string_view id, std::string name) {
  api::ChannelInfo info;
  info.set_id(std::string(id));
  info.set_name(std::move(name));
  info.set_member(true);
  return info;
}

// The owner is what sets an agent apart from a person here: mentioning Helper or Scribe can hand
// work off, while mentioning Ann or Bob just posts.
api::PersonInfo agent_person(std::string_view did, std::string name, std::string_view owner) {
  auto info = person(std::string(did), std::move(name));
  info.set_agent_owner(std::string(owner));
  return info;
}

chat::Message poll_message(std::vector<std::string> options, bool anonymous, bool multiple) {
  chat::Message m;
  m.set_text("which?");
  // `mutable_poll` creates the poll inside the message, which makes it a poll message even with an
  // empty option list. The order of `options` matters, because votes refer to positions.
  auto& poll = *m.mutable_poll();
  for (auto& option : options) poll.add_options(std::move(option));
  poll.set_anonymous(anonymous);
  poll.set_multiple(multiple);
  return m;
}

// The id in the form the tools print in brackets and accept as their "message" argument.
std::string short_of(const zarnet::event::v1::SignedEvent& event) {
  return zarnet_agent::place::short_id(id_of(event));
}

// Gives each test a server with two conversations and five people. A test stores events as if
// others had written them, runs tools through `call`, `failure` or its own `with_place` block,
// then reads back what the tools published with `sent(server)`. Everything on the server adds up
// within one test, including requests, so tests that call a tool repeatedly compare counts before
// and after or expect the running total.
class ConversationTools : public PlaceTest {
protected:
  // The two member lists differ on purpose: Bob and Helper are only in general, Scribe only in
  // Planning. So a mention that resolves in one conversation fails in the other, which shows whose
  // members were searched.
  ConversationTools() {
    server.set_channels({channel_info(channel, "general"), channel_info(planning, "Planning")});
    server.set_members(std::string(channel), {std::string(alice), std::string(bob), std::string(other_agent),
                                              std::string(agent_did)});
    server.set_members(std::string(planning), {std::string(alice), std::string(third_agent)});
    server.set_people({person(std::string(alice), "Ann"), person(std::string(bob), "Bob"),
                       agent_person(other_agent, "Helper", alice), agent_person(agent_did, "Bot", alice),
                       agent_person(third_agent, "Scribe", bob)});
  }

  using Result = std::expected<Answer, Error>;

  // Runs one tool in a place (in the thread of `root` when given), after `prepare`.
  Result call(std::string name, Json arguments, std::string root = {},
              std::function<void(Place&)> prepare = {}) {
    // Filled from inside the coroutine, which refers to the locals and parameters of this
    // function, so `with_place` has to finish before it returns. If the coroutine never reaches
    // the tool, the optional stays empty, and the test gets an error result rather than reading a
    // value that is not there.
    std::optional<Result> out;
    with_place(std::move(root), [&](Place& place) -> asio::awaitable<void> {
      // Runs in the same place as the tool and before it, so a test can queue a file that the call
      // then sends.
      if (prepare) prepare(place);
      out = co_await zarnet_agent::tools::call_text(place, name, arguments);
    });
    EXPECT_TRUE(out.has_value());
    return out.value_or(std::unexpected(Error::tool("did not run")));
  }

  std::string failure(std::string name, Json arguments, std::string root = {}) {
    const auto answer = call(std::move(name), std::move(arguments), std::move(root));
    // A call that unexpectedly succeeds comes back as "succeeded: ..." with its text. The
    // comparison then fails with a readable message, and `error()` is not touched on a result that
    // holds a value.
    return answer ? "succeeded: " + answer->text : answer.error().message();
  }

  std::size_t requests_to(std::string_view path) {
    std::size_t n = 0;
    for (const auto& request : server.http().requests()) n += request.path() == path;
    return n;
  }

  std::vector<Sent> messages_sent() const {
    std::vector<Sent> out;
    for (auto& s : sent(server)) {
      // Keeps chat messages and leaves out votes, reactions and other events. Messages put in with
      // `server.store` do not count as sent either: the hand-off test stores five and still
      // expects two here.
      if (s.header.type() == "zarnet.chat.v1.Message") out.push_back(std::move(s));
    }
    return out;
  }

  zarnet::file::v1::File file_named(std::string name) {
    zarnet::file::v1::File file;
    file.set_name(std::move(name));
    // Every file gets the same 32-byte hash, so tests tell files apart by name or by number.
    file.set_hash(std::string(32, 'h'));
    return file;
  }
};

// The same tool is read at zero, one and two messages because the summary changes its wording: "1
// message" but "0 messages" and "2 messages". Outside a thread with nothing stored, the text is
// empty and the call still succeeds.
TEST_F(ConversationTools, ReadThreadNamesAuthorsAndCounts) {
  auto none = call("read_thread", Json::object());
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(none->text, "");
  EXPECT_EQ(none->summary, "0 messages");

  const auto root = message(alice_id, text("root"));
  server.store(root);

  auto one = call("read_thread", Json::object(), id_of(root));
  ASSERT_TRUE(one.has_value()) << one.error().message();
  EXPECT_EQ(one->summary, "1 message");
  EXPECT_TRUE(one->text.starts_with("[" + short_of(root) + "] Ann")) << one->text;

  server.store(message(bob_id, text("reply"), id_of(root)));
  auto two = call("read_thread", Json::object(), id_of(root));
  EXPECT_EQ(two->summary, "2 messages");
  // A second entry starts on its own line with its bracketed id. Checking for the newline and
  // bracket together shows that the reply was not run on after the root.
  EXPECT_NE(two->text.find("\n[" ), std::string::npos);
  EXPECT_NE(two->text.find("Bob"), std::string::npos);
}

// Every event these tools sign, as the server stored it after checking its signature.
TEST_F(ConversationTools, SignsEachEventWithItsTypeScopeReferencesAndBody) {
  // Written under the agent's own DID, because the edit and the delete further down are refused
  // for messages by anyone else.
  const auto mine = message(identity_of(agent_did, 7), text("my words"));
  const auto open_poll = message(alice_id, poll_message({"a", "b", "c"}, false, true));
  const auto secret_poll = message(alice_id, poll_message({"x", "y"}, true, false));
  for (const auto& event : {mine, open_poll, secret_poll}) server.store(event);
  const std::string opened = id_of(mine);

  // All calls share one place, and their order is the order of `all[0]` to `all[6]` below. A call
  // added or moved here shifts those indexes and the expected total of seven.
  with_place([&](Place& place) -> asio::awaitable<void> {
    place.attach(file_named("chart.png"));
    // Set by hand, as `open_thread` would do. The place itself was entered without a thread, so
    // the THREAD_ROOT reference on the first post can only come from this field.
    place.opened_thread = opened;
    const Json here = {{"text", "here"}};
    CO_ASSERT((co_await zarnet_agent::tools::call_text(place, "post_message", here)).has_value());
    // Queued after the first post took chart.png with it. The post to #planning must leave this
    // file waiting, since attachments belong to the conversation they were made in.
    place.attach(file_named("kept.png"));
    const Json there = {{"text", "there"}, {"channel", "#planning"}};
    auto elsewhere = co_await zarnet_agent::tools::call_text(place, "post_message", there);
    CO_ASSERT(elsewhere.has_value());
    EXPECT_EQ(elsewhere->text, "Posted in #Planning.");
    EXPECT_EQ(place.pending_files().size(), 1u);  // still queued for this conversation
    // The blanks around the emoji are kept, both in the signed body and in the summary, which is
    // why the summary has two spaces after it.
    const Json reaction = {{"message", short_of(mine)}, {"emoji", " 👍 "}};
    auto reacted = co_await zarnet_agent::tools::call_text(place, "react", reaction);
    CO_ASSERT(reacted.has_value());
    EXPECT_EQ(reacted->text, "done");
    EXPECT_EQ(reacted->summary, " 👍  on [" + short_of(mine) + "]");
    // Options are given in the numbering people see, starting at 1, and keep their order: {3, 1}
    // picks c, then a.
    const Json open_vote = {{"message", short_of(open_poll)}, {"options", {3, 1}}};
    auto voted = co_await zarnet_agent::tools::call_text(place, "vote", open_vote);
    CO_ASSERT(voted.has_value());
    EXPECT_EQ(voted->text, "Voted openly on [" + short_of(open_poll) + "]: 3: c, 1: a.");
    EXPECT_EQ(voted->summary, "voted on [" + short_of(open_poll) + "]");
    // The id is in brackets this time, copied just as a line shows it, and must be accepted like
    // the bare form.
    const Json secret_vote = {{"message", "[" + short_of(secret_poll) + "]"}, {"options", {2}}};
    auto secret = co_await zarnet_agent::tools::call_text(place, "vote", secret_vote);
    CO_ASSERT(secret.has_value());
    EXPECT_EQ(secret->text, "Voted anonymously on [" + short_of(secret_poll) + "]: 2: y.");
    const Json edit = {{"message", short_of(mine)}, {"text", "better words"}};
    auto edited = co_await zarnet_agent::tools::call_text(place, "edit_message", edit);
    CO_ASSERT(edited.has_value());
    EXPECT_EQ(edited->text, "edited");
    const Json removal = {{"message", short_of(mine)}};
    auto deleted = co_await zarnet_agent::tools::call_text(place, "delete_message", removal);
    CO_ASSERT(deleted.has_value());
    EXPECT_EQ(deleted->summary, "deleted [" + short_of(mine) + "]");
  });

  const auto all = sent(server);
  ASSERT_EQ(all.size(), 7u);
  // Reactions, votes, edits and deletions all point at one message with a single TARGET reference.
  // A second reference, or one of another kind, makes this false.
  const auto single_target = [](const Sent& s, const std::string& id) {
    return s.header.refs_size() == 1 && s.header.refs(0).kind() == zarnet::event::v1::REF_KIND_TARGET &&
           s.header.refs(0).id() == id;
  };

  EXPECT_EQ(all[0].header.type(), "zarnet.chat.v1.Message");
  EXPECT_EQ(all[0].header.scope(), channel);
  ASSERT_EQ(all[0].header.refs_size(), 1);
  EXPECT_EQ(all[0].header.refs(0).kind(), zarnet::event::v1::REF_KIND_THREAD_ROOT);
  EXPECT_EQ(all[0].header.refs(0).id(), opened);
  const auto here = body_of<chat::Message>(all[0]);
  EXPECT_EQ(here.text(), "here");
  ASSERT_EQ(here.files_size(), 1);
  EXPECT_EQ(here.files(0).name(), "chart.png");

  EXPECT_EQ(all[1].header.scope(), planning);
  // The opened thread belongs to this conversation, so a post elsewhere carries no reference to
  // it.
  EXPECT_EQ(all[1].header.refs_size(), 0);
  EXPECT_EQ(body_of<chat::Message>(all[1]).files_size(), 0);

  EXPECT_EQ(all[2].header.type(), "zarnet.chat.v1.Reaction");
  EXPECT_EQ(all[2].header.scope(), channel);
  EXPECT_TRUE(single_target(all[2], id_of(mine)));
  EXPECT_EQ(body_of<chat::Reaction>(all[2]).emoji(), " 👍 ");

  EXPECT_EQ(all[3].header.type(), "zarnet.chat.v1.Vote");
  EXPECT_TRUE(single_target(all[3], id_of(open_poll)));
  // Compares raw bytes to pin the encoding: 0a is field 1 with a length, 02 the length, then 02 00
  // for options 3 and 1 counted from 0. The explicit length of 4 is needed because the last byte
  // is zero, and a plain C string would end before it.
  EXPECT_EQ(all[3].body, std::string("\x0a\x02\x02\x00", 4));  // packed 2, 0

  EXPECT_EQ(all[4].header.type(), "zarnet.personal.v1.AnonymousVote");
  // An anonymous vote is not published in the channel's scope. It goes to "personal", so the
  // channel has to be named in the body instead, as checked below.
  EXPECT_EQ(all[4].header.scope(), "personal");
  EXPECT_TRUE(single_target(all[4], id_of(secret_poll)));
  const auto anonymous = body_of<zarnet::personal::v1::AnonymousVote>(all[4]);
  EXPECT_EQ(anonymous.channel(), channel);
  EXPECT_EQ(std::vector<std::uint32_t>(anonymous.options().begin(), anonymous.options().end()),
            std::vector<std::uint32_t>{1});

  EXPECT_EQ(all[5].header.type(), "zarnet.chat.v1.Edit");
  EXPECT_TRUE(single_target(all[5], id_of(mine)));
  EXPECT_EQ(body_of<chat::Edit>(all[5]).text(), "better words");
  // The edit was given no mentions, and none appear in the signed body.
  EXPECT_EQ(body_of<chat::Edit>(all[5]).mentions_size(), 0);

  EXPECT_EQ(all[6].header.type(), "zarnet.moderation.v1.Redact");
  EXPECT_EQ(all[6].header.scope(), channel);
  EXPECT_TRUE(single_target(all[6], id_of(mine)));
  // A deletion needs no content of its own: the type and the target reference say it all.
  EXPECT_TRUE(all[6].body.empty());
}

// One `post_message` call with the text "hello". `dids` is compared as a list, so order and
// duplicates matter.
struct MentionCase {
  std::string name;
  Json mentions;
  std::vector<std::string> dids;  // the mentions sent
  std::string text;               // the result
};

TEST_F(ConversationTools, ResolvesMentionsHere) {
  // Names match without regard to case, blanks or a leading at-sign, and an exact DID works too.
  // "Ann", her DID and "@ann" are the same person and give one mention. Entries that are not
  // strings are skipped, and a bare string in place of a list mentions nobody, yet the post goes
  // out. The agent may mention itself, which hands nothing off.
  const std::vector<MentionCase> cases{
      {"capitals, at-sign and a blank", {"@aNN "}, {std::string(alice)}, "posted"},
      {"an exact DID", {std::string(bob)}, {std::string(bob)}, "posted"},
      {"named twice", {"Ann", std::string(alice), "@ann"}, {std::string(alice)}, "posted"},
      {"the agent itself", {"Bot"}, {std::string(agent_did)}, "posted"},
      {"a number among names", Json::array({7, "Bob"}), {std::string(bob)}, "posted"},
      {"a single string", "Ann", {}, "posted"},
  };
  for (const auto& c : cases) {
    // All rows post to the same server, so each one checks that exactly one message was added.
    const auto before = messages_sent().size();
    const Json arguments = {{"text", "hello"}, {"mentions", c.mentions}};
    const auto answer = call("post_message", arguments);
    ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error().message();
    EXPECT_EQ(answer->text, c.text) << c.name;
    EXPECT_EQ(answer->summary, "posted a message") << c.name;
    const auto all = messages_sent();
    ASSERT_EQ(all.size(), before + 1) << c.name;
    const auto body = body_of<chat::Message>(all.back());
    EXPECT_EQ(std::vector<std::string>(body.mentions().begin(), body.mentions().end()), c.dids) << c.name;
    EXPECT_EQ(body.text(), "hello") << c.name;
  }
}

TEST_F(ConversationTools, NobodyByThatNamePostsNothing) {
  // Ann is found and Zed is not, and the whole post is held back: mentions are settled before
  // anything is signed. The last check of this test confirms that nothing was sent.
  EXPECT_EQ(failure("post_message", {{"text", "hi"}, {"mentions", {"Ann", "Zed"}}}), "nobody here is called Zed");
  // Bob is in general but not in Planning, so the error says "there". It repeats the name as it
  // was given, blank included, hence the two spaces.
  EXPECT_EQ(failure("post_message", {{"text", "hi"}, {"channel", "planning"}, {"mentions", {" @bob"}}}),
            "nobody there is called  @bob");
  EXPECT_EQ(failure("post_message", {{"text", "hi"}, {"channel", "#nowhere"}}),
            "you are in no conversation named #nowhere");
  EXPECT_EQ(failure("post_message", {{"text", "  "}}), "give text");
  EXPECT_TRUE(sent(server).empty());
}

TEST_F(ConversationTools, ThisConversationByNameIsHere) {
  // Blanks, the # and capitals are ignored, so " #GENERAL " is the conversation the agent is
  // already in. It must count as posting here: the answer is the short "posted", and the queued
  // file goes along, which it would not do for a post elsewhere.
  const auto answer = call("post_message", {{"text", "hi"}, {"channel", " #GENERAL "}}, {},
                           [&](Place& place) { place.attach(file_named("a.txt")); });
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->text, "posted");
  const auto all = messages_sent();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].header.scope(), channel);
  EXPECT_EQ(body_of<chat::Message>(all[0]).files_size(), 1);
}

TEST_F(ConversationTools, ElsewhereWithoutMentionsAsksNoMembersAndNoFlow) {
  ASSERT_TRUE(call("post_message", {{"text", "hi"}, {"channel", "planning"}}).has_value());
  // Without mentions there is nobody to look up and nothing to hand off, so neither request is
  // made. The counts of 1 after the second post therefore stem from that post alone.
  EXPECT_EQ(requests_to("/v1/channels/members"), 0u);
  EXPECT_EQ(requests_to("/v1/agents/flow"), 0u);

  const auto answer = call("post_message", {{"text", "hi"}, {"channel", "planning"}, {"mentions", {"scribe"}}});
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->text, "Posted in #Planning. Mentioned Scribe.");
  EXPECT_EQ(requests_to("/v1/channels/members"), 1u);
  EXPECT_EQ(requests_to("/v1/agents/flow"), 1u);
}

TEST_F(ConversationTools, ARefusalElsewhereLeavesThePlaceWritableAndHereHushesIt) {
  // Refuses every publish, so the two posts below differ just in where they go.
  server.on_publish([](const zarnet_testing::Published&) {
    return zarnet_testing::verdict::Reject{.code = api::ERROR_CODE_FLOW_BLOCKED, .message = "secret is read"};
  });
  with_place([&](Place& place) -> asio::awaitable<void> {
    const Json there = {{"text", "hi"}, {"channel", "planning"}};
    auto elsewhere = co_await zarnet_agent::tools::call_text(place, "post_message", there);
    CO_ASSERT(!elsewhere.has_value());
    EXPECT_EQ(elsewhere.error().message(), "cannot post in #Planning: secret is read");
    // A refusal in another conversation is an ordinary tool error that the model can read and act
    // on, and this place stays usable. The same refusal here is not a tool error, and it hushes
    // the place.
    EXPECT_FALSE(place.hushed());
    const Json here = {{"text", "hi"}};
    auto refused = co_await zarnet_agent::tools::call_text(place, "post_message", here);
    CO_ASSERT(!refused.has_value());
    EXPECT_FALSE(refused.error().is_tool());
    EXPECT_TRUE(place.hushed());
  });
}

TEST_F(ConversationTools, HandsOffUpToTheLimit) {
  // A thread where agents call each other: each message by one agent mentions the other.
  const auto root = message(alice_id, text("start"));
  server.store(root);
  // Helper and Scribe take turns, each mentioning the other: i = 0 is Helper calling Scribe, i = 1
  // Scribe calling Helper, and so on to i = 3. That makes four hand-offs after Ann's message, with
  // no person writing in between.
  for (int i = 0; i < 4; ++i) {
    const bool even = i % 2 == 0;
    server.store(message(even ? helper_id : scribe_id, text("on", {std::string(even ? third_agent : other_agent)}),
                         id_of(root)));
  }
  // The agent's own post is the fifth hand-off: allowed.
  const auto allowed = call("post_message", {{"text", "yours"}, {"mentions", {"helper"}}}, id_of(root));
  ASSERT_TRUE(allowed.has_value()) << allowed.error().message();
  EXPECT_EQ(allowed->summary, "handed off to Helper");
  EXPECT_TRUE(allowed->text.starts_with("Posted. Helper takes it on")) << allowed->text;
  // The sixth is refused, yet posted.
  const auto refused = call("post_message", {{"text", "again"}, {"mentions", {"helper"}}}, id_of(root));
  ASSERT_TRUE(refused.has_value()) << refused.error().message();
  EXPECT_EQ(refused->summary, "could not hand off to Helper");
  EXPECT_EQ(refused->text, "Posted, but Helper is not called: agents may hand off at most 5 times in a thread "
                           "without a person writing. Ask a person to go on.");
  // Both posts went out, the refused hand-off included: the limit withholds the call to Helper,
  // not the message.
  EXPECT_EQ(messages_sent().size(), 2u);
}

TEST_F(ConversationTools, OpenThread) {
  const auto first = message(alice_id, text("one"));
  const auto second = message(bob_id, text("two"));
  server.store(first);
  server.store(second);
  // Opening a second thread replaces the first. The field holds the full id, though the tool was
  // given the short one.
  with_place([&](Place& place) -> asio::awaitable<void> {
    const Json on_first = {{"message", short_of(first)}};
    CO_ASSERT((co_await zarnet_agent::tools::call_text(place, "open_thread", on_first)).has_value());
    const Json on_second = {{"message", short_of(second)}};
    auto opened = co_await zarnet_agent::tools::call_text(place, "open_thread", on_second);
    CO_ASSERT(opened.has_value());
    EXPECT_EQ(opened->text, "Your replies from now on go in the thread on [" + short_of(second) + "].");
    EXPECT_EQ(place.opened_thread, id_of(second));
  });
  // The place is entered in a thread this time, where opening another one is refused.
  EXPECT_EQ(failure("open_thread", {{"message", short_of(first)}}, id_of(first)), "you are already in a thread");
}

TEST_F(ConversationTools, OnlyOwnMessagesChange) {
  const auto theirs = message(alice_id, text("hers"));
  server.store(theirs);
  // No new text is given either, yet the error is about ownership, so that is what gets reported
  // first.
  EXPECT_EQ(failure("edit_message", {{"message", short_of(theirs)}}), "you can edit only your own messages");
  EXPECT_EQ(failure("delete_message", {{"message", short_of(theirs)}}), "you can delete only your own messages");
  // Well formed but unknown: the id is repeated in the error, and no reaction is signed.
  EXPECT_EQ(failure("react", {{"message", "ffffffffffff"}, {"emoji", "x"}}), "no message ffffffffffff in this thread");
  EXPECT_TRUE(sent(server).empty());
}

TEST_F(ConversationTools, VoteOptions) {
  const auto single = message(alice_id, poll_message({"a", "b", "c"}, false, false));
  const auto plain = message(alice_id, text("no poll"));
  server.store(single);
  server.store(plain);
  const auto id = short_of(single);
  // Zero, fractions, negative numbers and strings are no option numbers at all, while whole
  // numbers past the end are named in the error. The huge ones must print unchanged: 2^63 would
  // turn negative in a signed 64-bit integer, and 100000000000000000000 does not fit 64 bits, so
  // the parser holds it as a floating-point number. An explicit null is an error, unlike leaving
  // the options out.
  const std::vector<std::pair<Json, std::string>> cases{
      {Json::array({0}), "options are numbered 1 to 3"},
      {Json::array({1.5}), "options are numbered 1 to 3"},
      {Json::array({-1}), "options are numbered 1 to 3"},
      {Json::array({"2"}), "options are numbered 1 to 3"},
      {nullptr, "options must be an array of option numbers"},
      {Json::array({4}), "option 4 is not in this poll (1 to 3)"},
      {Json::array({std::uint64_t{1} << 63}), "option 9223372036854775808 is not in this poll (1 to 3)"},
      {Json::array({~std::uint64_t{0}}), "option 18446744073709551615 is not in this poll (1 to 3)"},
      {Json::parse("[100000000000000000000]"), "option 100000000000000000000 is not in this poll (1 to 3)"},
      {Json::array({1, 2}), "this poll takes one choice"},
  };
  for (const auto& [options, expected] : cases) {
    EXPECT_EQ(failure("vote", {{"message", id}, {"options", options}}), expected) << options.dump();
  }
  EXPECT_EQ(failure("vote", {{"message", short_of(plain)}}), "[" + short_of(plain) + "] is not a poll");
  EXPECT_TRUE(sent(server).empty());

  // Naming the same option twice counts as one choice, so this passes on a poll that rejects {1,
  // 2}.
  const auto twice = call("vote", {{"message", id}, {"options", {2, 2}}});
  ASSERT_TRUE(twice.has_value()) << twice.error().message();
  EXPECT_EQ(twice->text, "Voted openly on [" + id + "]: 2: b.");
  // An empty list and no list at all both withdraw the vote.
  for (const Json& withdraw : {Json{{"message", id}, {"options", Json::array()}}, Json{{"message", id}}}) {
    const auto withdrawn = call("vote", withdraw);
    ASSERT_TRUE(withdrawn.has_value()) << withdrawn.error().message();
    EXPECT_EQ(withdrawn->text, "Withdrew your vote on [" + id + "].");
    EXPECT_EQ(withdrawn->summary, "withdrew vote on [" + id + "]");
  }
  const auto all = sent(server);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(body_of<chat::Vote>(all[0]).options_size(), 1);
  // Withdrawing is a vote with no options. An empty repeated field takes no bytes in protobuf, so
  // the body is empty.
  EXPECT_TRUE(all[1].body.empty());
}

TEST_F(ConversationTools, AVoteRefusedUnderTheAudienceRule) {
  const auto poll = message(alice_id, poll_message({"a", "b"}, false, false));
  server.store(poll);
  // The server's refusal must come back as a tool error that keeps its reason, "not here", after
  // words saying what could not be done.
  server.on_publish([](const zarnet_testing::Published&) {
    return zarnet_testing::verdict::Reject{.code = api::ERROR_CODE_FLOW_BLOCKED, .message = "not here"};
  });
  EXPECT_EQ(failure("vote", {{"message", short_of(poll)}, {"options", {1}}}),
            "cannot vote in this conversation: not here");
}

}  // namespace
