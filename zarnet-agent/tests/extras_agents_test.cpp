// Other agents, single messages and forwards against a loopback chat server: whose
// registrations count, the frames read_agent sends, and the forward as the server
// recorded it, here, in a thread and elsewhere, acknowledged or refused.
#include "extras_support.hpp"

#include "raw_request.hpp"

#include "zarnet/identity/v1/identity.pb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace extras_support;
using zarnet::identity::v1::AgentRegistration;

constexpr std::string_view registration_type = "zarnet.identity.v1.AgentRegistration";

class Agents : public ExtrasTools {
protected:
  // The community signs too: its registrations count beside the owner's, so it needs an identity
  // of its own here.
  Identity community_id = identity_of(community, 30);

  // A registration of an agent, signed by `who` in `scope`.
  void registered(const Identity& who, std::string_view agent, std::string instructions,
                  std::string_view scope = "community", std::string_view type = registration_type) {
    // The body names Ann as the owner whoever signs, so a test can set the signer against the
    // stated owner. Type and scope go only into what is signed around the body, which lets one of
    // them be wrong while the body stays valid.
    AgentRegistration body;
    body.set_agent(std::string(agent));
    body.set_owner(std::string(alice));
    body.set_instructions(std::move(instructions));
    server.store(*who.sign(std::string(type), std::string(scope), {}, zarnet_proto::pb::encode(body)));
  }

  // Calls read_agent directly instead of by tool name, because a test needs to shorten the wait.
  Result read(Json arguments, std::chrono::milliseconds wait = zarnet_agent::extras::registration_wait) {
    std::optional<Result> out;
    with_place([&](Place& place) -> asio::awaitable<void> {
      out = co_await zarnet_agent::extras::read_agent(place, arguments, wait);
    });
    // If the coroutine never set a result, the expectation fails here and the caller still gets an
    // ordinary failure instead of reading an empty optional.
    EXPECT_TRUE(out.has_value());
    return out.value_or(std::unexpected(Error::tool("did not run")));
  }

  // The frames that the agent's (only) connection sent after its handshake.
  std::vector<api::ClientFrame> frames() const { return server.received(server.connections_ready()); }
};

// The whole answer for Helper when it has no instructions; otherwise a blank line, a heading and
// the trimmed instructions follow.
const std::string helper_profile =
    "Name: Helper\nDID: did:zarnet:test:a:helper\nAgent of: Ann (did:zarnet:test:u:alice)\nPresence: offline\n"
    "Title: Reviewer";

TEST_F(Agents, FindAgentsByTheWordsOfTheirName) {
  struct Case {
    Json arguments;
    std::string text;
    std::string summary;
  };
  // A query that isn't a string counts as none, so 5 lists both agents. A string is trimmed and
  // matched without regard to case: "  SCRI  " finds Scribe by part of its name.
  const std::vector<Case> cases{
      {Json::object(),
       "- Helper — agent of Ann — Reviewer — did:zarnet:test:a:helper\n"
       "- Scribe — agent of someone — did:zarnet:test:a:scribe",
       "found 2 agents"},
      {{{"query", 5}}, "- Helper — agent of Ann — Reviewer — did:zarnet:test:a:helper\n"
                       "- Scribe — agent of someone — did:zarnet:test:a:scribe",
       "found 2 agents"},
      {{{"query", "  SCRI  "}}, "- Scribe — agent of someone — did:zarnet:test:a:scribe", "found 1 agents"},
      {{{"query", "bot"}}, "No agent matches.", "found 0 agents"},  // the agent itself
      {{{"query", "ann"}}, "No agent matches.", "found 0 agents"},  // a person
  };
  for (const auto& c : cases) {
    const auto answer = call("find_agents", c.arguments);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(answer->text, c.text) << c.arguments;
    EXPECT_EQ(answer->summary, c.summary) << c.arguments;
  }
}

TEST_F(Agents, OnlyTheCommunityOrTheOwnerRegistersAnAgent) {
  // Ann owns Helper; Bob is a plain member; the community signs registrations.
  registered(bob_id, other_agent, "Planted by Bob.");
  // The one registration of Helper that may count. Rejected ones stand before and after it: since
  // the later of two accepted ones wins, a wrongly accepted one further down would replace this
  // text.
  registered(community_id, other_agent, "  Review what you are shown.  ");
  registered(community_id, third_agent, "Someone else's.");
  registered(bob_id, other_agent, "Planted again.");
  registered(community_id, other_agent, "In the wrong scope.", channel);
  registered(community_id, other_agent, "Of the wrong type.", "community", "zarnet.identity.v1.Status");
  const auto answer = read({{"agent", " helper "}});
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->text, helper_profile + "\n\nInstructions:\nReview what you are shown.");
  EXPECT_EQ(answer->summary, "Helper");
}

TEST_F(Agents, TheLaterRegistrationWins) {
  registered(community_id, other_agent, "First.");
  // The owner's registration replaces the community's: order decides, not which of the two signed.
  registered(alice_id, other_agent, "Second, by the owner.");
  EXPECT_EQ(read({{"agent", std::string(other_agent)}}).value_or(Answer{}).text,
            helper_profile + "\n\nInstructions:\nSecond, by the owner.");
  // A blank registration still counts as the latest. It takes the instructions away, heading
  // included, and doesn't bring back the second.
  registered(community_id, other_agent, "   ");
  EXPECT_EQ(read({{"agent", "Helper"}}).value_or(Answer{}).text, helper_profile);
}

// With no registration stored, nothing but the mark can end the read before its wait runs out.
TEST_F(Agents, TheCaughtUpMarkEndsTheReadWithAnUnsubscribe) {
  std::optional<Result> read_once;
  with_place([&](Place& place) -> asio::awaitable<void> {
    const Json arguments{{"agent", "Scribe"}};
    read_once = co_await zarnet_agent::extras::read_agent(place, arguments);
    // The Unsubscribe is only queued: the place stays until the server has it.
    std::function<bool(const zarnet_testing::FakeChatServer&)> unsubscribed = [](const auto& s) {
      for (const auto& frame : s.received(s.connections_ready())) {
        if (frame.has_unsubscribe()) return true;
      }
      return false;
    };
    const bool seen = co_await server.eventually(std::move(unsubscribed));
    // EXPECT and not ASSERT: the fatal form leaves with a plain return, which a coroutine doesn't
    // allow.
    EXPECT_TRUE(seen);
  });
  ASSERT_TRUE(read_once.has_value());
  const auto& answer = *read_once;
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->text,
            "Name: Scribe\nDID: did:zarnet:test:a:scribe\nAgent of: someone (did:zarnet:test:u:gone)\nPresence: "
            "offline");
  const auto sent_frames = frames();
  std::optional<std::uint32_t> subscribed;
  std::optional<std::uint32_t> unsubscribed;
  for (const auto& frame : sent_frames) {
    if (frame.has_subscribe()) {
      subscribed = frame.subscribe().sub_id();
      EXPECT_EQ(std::vector<std::string>(frame.subscribe().scopes().begin(), frame.subscribe().scopes().end()),
                std::vector<std::string>{"community"});
      EXPECT_EQ(std::vector<std::string>(frame.subscribe().types().begin(), frame.subscribe().types().end()),
                std::vector<std::string>{std::string(registration_type)});
      EXPECT_EQ(frame.subscribe().from_seq(), 0u);
    }
    if (frame.has_unsubscribe()) unsubscribed = frame.unsubscribe().sub_id();
  }
  // Checked first because two empty optionals compare equal: without it, a connection that sent
  // neither frame would pass the next line.
  ASSERT_TRUE(subscribed.has_value());
  EXPECT_EQ(unsubscribed, subscribed);
}

TEST_F(Agents, SilenceTimesOut) {
  server.mute_subscriptions(true);
  // The short wait replaces registration_wait so that the silent server costs the test 100 ms.
  const auto answer = read({{"agent", "Helper"}}, std::chrono::milliseconds(100));
  // Success is turned into a word of its own, so error() isn't called on a result that holds a
  // value and a wrong success shows up in the failed comparison.
  EXPECT_EQ(answer ? "succeeded" : answer.error().message(), "timed out reading the agent's registration");
  // The subscription is only dropped here.
  for (const auto& frame : frames()) EXPECT_FALSE(frame.has_unsubscribe());
}

TEST_F(Agents, ReadAgentMatchesTheWholeNameOrTheExactDid) {
  // A name is matched whole but in any case, as BOT below shows; a DID must match to the letter,
  // so the upper-case one isn't found. Ann is a person, and a blank name counts as a missing
  // argument.
  const std::vector<std::pair<Json, std::string>> cases{
      {{{"agent", "DID:ZARNET:TEST:A:HELPER"}}, "no agent named DID:ZARNET:TEST:A:HELPER"},
      {{{"agent", "Help"}}, "no agent named Help"},
      {{{"agent", "Ann"}}, "no agent named Ann"},
      {{{"agent", "  "}}, "give agent"},
  };
  for (const auto& [arguments, failure] : cases) {
    const auto answer = read(arguments);
    EXPECT_EQ(answer ? "succeeded" : answer.error().message(), failure) << arguments;
  }
  // The agent may read itself.
  EXPECT_TRUE(read({{"agent", "BOT"}}).value_or(Answer{}).text.starts_with("Name: Bot\n"));
}

TEST_F(Agents, ReadMessageAsksTheServerToo) {
  const auto [id, short_id] = stored(alice_id, text("the numbers"));
  const auto answer = call("read_message", {{"message", "[" + short_id + "]"}});
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_TRUE(answer->text.starts_with("[" + short_id + "] Ann, ")) << answer->text;
  EXPECT_TRUE(answer->text.ends_with(": the numbers")) << answer->text;
  EXPECT_EQ(answer->summary, "read [" + short_id + "]");
  // The tool resolves the short id first: the request carries the full one.
  const auto asked = bodies_to<api::GetMessageRequest>("/v1/messages/get");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].id(), id);

  // The refusal stands in for a single answer, so it doesn't reach the next read.
  server.http().once("/v1/messages/get", zarnet_testing::refuse(404, api::ERROR_CODE_NOT_FOUND, "gone"));
  EXPECT_EQ(said("read_message", {{"message", short_id}}), "failed: server refused (NotFound): gone");
  // A message of another thread is not one of this place.
  const auto [reply, reply_short] = stored(bob_id, text("in a thread"), id);
  EXPECT_EQ(said("read_message", {{"message", reply_short}}), "failed: no message " + reply_short + " in this thread");
}

class Forwards : public ExtrasTools {
protected:
  // A message of Ann's with three files, in the channel.
  std::pair<std::string, std::string> with_files() {
    // Letter and size differ for each file, so a swapped or reordered record shows up in the
    // decoded body.
    auto body = text("the report");
    *body.add_files() = file_record("a.txt", 'a', 1);
    *body.add_files() = file_record("b.txt", 'b', 2);
    *body.add_files() = file_record("c.txt", 'c', 3);
    return stored(alice_id, std::move(body));
  }

  static std::vector<int> kinds(const Sent& s) {
    std::vector<int> out;
    for (const auto& ref : s.header.refs()) out.push_back(ref.kind());
    return out;
  }
};

TEST_F(Forwards, TheForwardAsTheServerRecordsIt) {
  const auto [source, source_short] = with_files();
  std::size_t queued = 0;
  // The first callback runs before the tool and queues a file of the agent's own; the second looks
  // at the queue afterwards.
  const auto answer = call(
      "forward_message", {{"message", source_short}, {"channel", "#eng"}}, {},
      [&](Place& place) { place.attach(file_record("chart.svg", 'z', 9)); },
      [&](Place& place) { queued = place.pending_files().size(); });
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->text, "Forwarded [" + source_short + "] to #eng.");
  EXPECT_EQ(answer->summary, "forwarded [" + source_short + "]");
  // The queued file is still waiting: a forward carries the source's files and doesn't take the
  // agent's own.
  EXPECT_EQ(queued, 1u);

  const auto forwards = sent_of("zarnet.chat.v1.Message");
  ASSERT_EQ(forwards.size(), 1u);
  EXPECT_EQ(forwards[0].header.scope(), eng);
  // Kind 4 stands alone here and points at the forwarded message, as the next check shows.
  EXPECT_EQ(kinds(forwards[0]), std::vector<int>{4});
  EXPECT_EQ(forwards[0].header.refs(0).id(), source);
  // The body as a reader without the schema sees it: no text, no files of its own, and
  // the forward's fields in their order with the three file records.
  const auto at = server.events()[0].received_at_ms;
  // A hash is 32 times the file's letter: hash('b') gives 32 b's between quotes.
  const auto hash = [](char c) { return std::string("\"") + std::string(32, c) + "\""; };
  std::string expected = "6 {\n  1: \"general\"\n  2: \"did:zarnet:test:u:alice\"\n  3: \"the report\"\n  4: " +
                         std::to_string(at) + "\n";
  for (const auto& [c, name, size] : std::vector<std::tuple<char, std::string, int>>{
           {'a', "a.txt", 1}, {'b', "b.txt", 2}, {'c', "c.txt", 3}}) {
    expected += "  5 {\n    1: " + hash(c) + "\n    2: \"" + name + "\"\n    3: " + std::to_string(size) +
                "\n    4: \"text/plain\"\n  }\n";
  }
  expected += "}\n";
  // The whole text is compared, so an extra or reordered field fails as well as a wrong value.
  EXPECT_EQ(raw_request::decode_raw(forwards[0].body), expected);
}

TEST_F(Forwards, WhereTheForwardLands) {
  const auto [root, root_short] = stored(alice_id, text("the thread"));
  const auto [source, source_short] = stored(bob_id, text("the reply"), root);
  struct Case {
    std::string tool;
    Json arguments;
    std::string thread;
    std::string text;
    std::vector<int> kinds;
    std::string scope;
    std::string words;
  };
  // Kind 1 joins kind 4 only where the forward stays in the thread; going to another channel drops
  // it. The text of quote_message is trimmed, while a blank comment of forward_message is kept as
  // given and one that isn't a string becomes empty. A channel can be given by name in any case,
  // as #Eng, or by id, as c-direct.
  const std::vector<Case> cases{
      {"forward_message", {{"message", source_short}}, root, "Forwarded [" + source_short + "] to this thread.",
       {1, 4}, std::string(channel), ""},
      {"quote_message", {{"message", source_short}, {"text", " See this. "}, {"channel", "#Eng"}}, root,
       "Forwarded [" + source_short + "] to #eng.", {4}, std::string(eng), "See this."},
      {"forward_message", {{"message", source_short}, {"comment", "  "}, {"channel", "c-direct"}}, root,
       "Forwarded [" + source_short + "] to a direct conversation.", {4}, std::string(direct), "  "},
      {"forward_message", {{"message", root_short}, {"comment", 3}}, {},
       "Forwarded [" + root_short + "] to this conversation.", {4}, std::string(channel), ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto answer = call(c.tool, c.arguments, c.thread);
    ASSERT_TRUE(answer.has_value()) << c.arguments << ": " << answer.error().message();
    EXPECT_EQ(answer->text, c.text);
    const auto posted = sent_of("zarnet.chat.v1.Message");
    // Posts add up over the rows: after row i there are i + 1, and the last is this row's. The two
    // messages stored above aren't among them.
    ASSERT_EQ(posted.size(), i + 1);
    EXPECT_EQ(kinds(posted.back()), c.kinds) << c.arguments;
    EXPECT_EQ(posted.back().header.scope(), c.scope) << c.arguments;
    EXPECT_EQ(body_of<chat::Message>(posted.back()).text(), c.words) << c.arguments;
  }
}

TEST_F(Forwards, FailuresBeforeAnythingIsPosted) {
  const auto [gone, gone_short] = stored(alice_id, text("oops"));
  const auto [source, source_short] = stored(alice_id, text("keep"));
  // The conversation as the server shows it once the first message was deleted.
  api::HistoryResponse history;
  // Copied in stored order, so index 0 is the message to be marked deleted.
  for (const auto& e : server.events()) *history.add_messages() = view_of(e.event, e.seq);
  history.mutable_messages(0)->set_deleted(true);
  server.http().answer("/v1/channels/history", zarnet_testing::reply(history));
  // The first row is wrong twice, deleted and sent to an unknown channel: the deletion is
  // reported, so the message is checked before the target. The third row has a good message and
  // gets as far as the channel.
  const std::vector<std::pair<std::pair<std::string, Json>, std::string>> cases{
      {{"forward_message", {{"message", gone_short}, {"channel", "#nowhere"}}}, "that message was deleted"},
      {{"quote_message", {{"message", source_short}, {"text", "  "}}}, "give text"},
      {{"forward_message", {{"message", source_short}, {"channel", "#nowhere"}}},
       "you are in no conversation named #nowhere"},
      {{"forward_message", {{"message", "  "}}}, "give message"},
  };
  for (const auto& [tool, failure] : cases) {
    EXPECT_EQ(said(tool.first, tool.second), "failed: " + failure) << tool.second;
  }
  EXPECT_TRUE(sent_of("zarnet.chat.v1.Message").empty());
}

TEST_F(Forwards, TheAudienceRuleRefusesAForward) {
  const auto [source, source_short] = stored(alice_id, text("secret plan"));
  // Every publish is refused, so the two calls below differ only in their target.
  server.on_publish([](const zarnet_testing::Published&) {
    return zarnet_testing::verdict::Reject{.code = api::ERROR_CODE_FLOW_BLOCKED, .message = "ops is read"};
  });
  const auto refused_in = [&](Json arguments) {
    bool hushed = false;
    const auto answer = call("forward_message", std::move(arguments), {}, {},
                             [&](Place& place) { hushed = place.hushed(); });
    return std::pair{answer ? "succeeded" : answer.error().message(), hushed};
  };
  // A refusal elsewhere leaves the place free to speak; one in its own conversation hushes it, and
  // the text then names no channel.
  EXPECT_EQ(refused_in({{"message", source_short}, {"channel", "eng"}}),
            std::pair(std::string("cannot post in #eng: ops is read"), false));
  EXPECT_EQ(refused_in({{"message", source_short}}),
            std::pair(std::string("cannot post in this conversation: ops is read"), true));
}

}  // namespace
