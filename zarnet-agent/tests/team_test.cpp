// The people tools, the writing-place tools, asking people and the call transcript,
// against a loopback chat server.
#include "zarnet_agent/tools.hpp"

#include "place_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace place_support;
using zarnet_agent::Error;
using zarnet_agent::model::Json;
using zarnet_agent::tools::Answer;

// Runs the agent's tools by name inside a coroutine that holds a Place, against a loopback server
// whose people, channels and canned replies the tests set up. Most tests go through call or
// failure, compare the exact text and summary that come back, and then read the server's request
// log or the sent messages to see what left the agent. What a tool leaves behind, such as the wait
// text, the awaited approvals, the hush and the transcript cursor, sits on the Place, so it is
// checked inside the coroutine or in the after callback. Replies queued with once are used up in
// the order they were queued.
constexpr std::string_view secret = "secret-id";

api::ChannelInfo channel_info(std::string_view id, std::string name) {
  api::ChannelInfo info;
  info.set_id(std::string(id));
  info.set_name(std::move(name));
  info.set_member(true);
  return info;
}

// A non-empty owner is what makes the entry an agent: read_profile then shows "Agent of: Ann",
// find_people leaves it out and ask refuses it. With the defaults the entry is an ordinary member
// without a title.
api::PersonInfo someone(std::string_view did, std::string name, std::string title = {},
                        api::MemberRole role = api::MEMBER_ROLE_MEMBER, std::string_view owner = {}) {
  auto info = person(std::string(did), std::move(name));
  info.mutable_profile()->set_title(std::move(title));
  info.set_role(role);
  info.set_agent_owner(std::string(owner));
  return info;
}

api::FlowConversation conversation(std::string id, std::string name, bool here, bool writable) {
  api::FlowConversation c;
  c.set_channel(std::move(id));
  c.set_name(std::move(name));
  c.set_here(here);
  c.set_writable(writable);
  return c;
}

// Ann and Bob are persons, Helper is an agent owned by Ann, and many expected texts rest on this
// cast, such as "3 people". set_people replaces the whole list, so a test that calls it has to
// name again everybody it relies on.
class TeamTools : public PlaceTest {
protected:
  TeamTools() {
    server.set_channels({channel_info(channel, "general"), channel_info(secret, "secret")});
    server.set_members(std::string(channel), {std::string(alice), std::string(bob), std::string(other_agent)});
    server.set_people({someone(alice, "Ann", "Designer", api::MEMBER_ROLE_ADMIN), someone(bob, "Bob"),
                       someone(other_agent, "Helper", "", api::MEMBER_ROLE_MEMBER, alice)});
  }

  using Result = std::expected<Answer, Error>;

  // Runs one tool to its end and hands its result out of the coroutine. prepare can change the
  // Place before the tool starts, and after can read what the tool left on it. The lambda captures
  // the parameters and out by reference, so with_place has to be done with the coroutine before it
  // returns.
  Result call(std::string name, Json arguments, std::function<void(Place&)> prepare = {},
              std::function<void(Place&)> after = {}) {
    std::optional<Result> out;
    with_place([&](Place& place) -> asio::awaitable<void> {
      if (prepare) prepare(place);
      out = co_await zarnet_agent::tools::call_text(place, name, arguments);
      if (after) after(place);
    });
    // If the coroutine never reached the tool, out is still empty. The test is then marked as
    // failed, and the caller gets an ordinary error instead of reading an empty optional.
    EXPECT_TRUE(out.has_value());
    return out.value_or(std::unexpected(Error::tool("did not run")));
  }

  // Gives the error message of a call that should be refused. An unexpected success comes back
  // with a "succeeded: " prefix, so the comparison fails and the test output shows what the tool
  // answered.
  std::string failure(std::string name, Json arguments, std::function<void(Place&)> prepare = {}) {
    const auto answer = call(std::move(name), std::move(arguments), std::move(prepare));
    return answer ? "succeeded: " + answer->text : answer.error().message();
  }

  // Picks the requests whose path is exactly the given one and keeps their order in the log, so
  // that index 0 is the first request of that kind. The transcript test relies on this to match
  // requests with calls.
  std::vector<zarnet_testing::Request> requests_to(std::string_view path) {
    std::vector<zarnet_testing::Request> out;
    for (auto& request : server.http().requests()) {
      if (request.path() == path) out.push_back(std::move(request));
    }
    return out;
  }

  template <class M>
  M request_body(const zarnet_testing::Request& request) {
    M m;
    // This is an EXPECT because gtest's ASSERT macros return without a value and so don't fit in a
    // function that returns a message. After a failed parse the test goes on with whatever m
    // holds.
    EXPECT_TRUE(m.ParseFromString(request.body));
    return m;
  }
};

// --- members and people ---------------------------------------------------------

TEST_F(TeamTools, ListMembersReadsProfilesAfreshEachCall) {
  with_place([&](Place& place) -> asio::awaitable<void> {
    const Json none = Json::object();
    auto first = co_await zarnet_agent::tools::call_text(place, "list_members", none);
    // A plain ASSERT contains a return statement, which a coroutine may not have, so the checks
    // that must stop the test use CO_ASSERT here.
    CO_ASSERT(first.has_value());
    EXPECT_EQ(first->summary, "3 people");
    const auto lines = first->text;
    EXPECT_TRUE(lines.starts_with("- Ann")) << lines;
    EXPECT_NE(lines.find("\n- Bob"), std::string::npos) << lines;
    // The first and the last "Ann" are at different places only if the name occurs twice: once on
    // her own line and once as the owner of Helper.
    EXPECT_NE(lines.find("Ann"), lines.rfind("Ann")) << "the agent's owner is named: " << lines;
    // Counted after the first tool, so the growth checked below can only come from who_is_active.
    // An answer from profiles kept since list_members would leave the number unchanged.
    const auto asked = requests_to("/v1/people/list").size();
    auto active = co_await zarnet_agent::tools::call_text(place, "who_is_active", none);
    CO_ASSERT(active.has_value());
    EXPECT_EQ(active->text, "Nobody is active now.");
    EXPECT_EQ(active->summary, "0 people");
    EXPECT_GT(requests_to("/v1/people/list").size(), asked);
  });
}

// Bob's presence is left unset, which must count as not active. The missing newline shows that
// Ann's line is the only one and that no newline ends the list.
TEST_F(TeamTools, WhoIsActiveKeepsPresenceOne) {
  auto ann = someone(alice, "Ann");
  ann.set_presence(api::PRESENCE_STATE_ACTIVE);
  server.set_people({ann, someone(bob, "Bob")});
  const auto answer = call("who_is_active", Json::object());
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->summary, "1 people");
  EXPECT_TRUE(answer->text.starts_with("- Ann")) << answer->text;
  EXPECT_EQ(answer->text.find('\n'), std::string::npos);
}

TEST_F(TeamTools, ReadProfile) {
  // Carol's display name is Bob's DID, and she stands before Bob in the list. A lookup that took
  // the first match on either name or DID would return her.
  auto carol = someone("did:zarnet:test:u:carol", std::string(bob), "Writer");
  carol.mutable_profile()->set_pronouns("she/her");
  server.set_people({someone(alice, "Ann", "Designer", api::MEMBER_ROLE_ADMIN), carol, someone(bob, "Bob"),
                     someone(other_agent, "Helper", "", api::MEMBER_ROLE_MEMBER, alice)});
  // A DID before a name, even when another's name is that DID.
  const auto by_did = call("read_profile", {{"person", std::string(bob)}});
  ASSERT_TRUE(by_did.has_value()) << by_did.error().message();
  // Bob has no title, so there is no Title line, while Ann's profile below ends with one. The
  // profile of an agent names its owner in place of role and presence.
  EXPECT_EQ(by_did->text, fmt::format("Name: Bob\nDID: {}\nRole: member\nPresence: offline", bob));
  EXPECT_EQ(by_did->summary, "Bob");

  const auto by_name = call("read_profile", {{"person", "aNN"}});
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(by_name->text, fmt::format("Name: Ann\nDID: {}\nRole: admin\nPresence: offline\nTitle: Designer", alice));

  const auto agent = call("read_profile", {{"person", "helper"}});
  ASSERT_TRUE(agent.has_value());
  EXPECT_EQ(agent->text, fmt::format("Name: Helper\nDID: {}\nAgent of: Ann", other_agent));

  EXPECT_EQ(failure("read_profile", {{"person", "Zed"}}), "nobody named Zed");
  EXPECT_EQ(failure("read_profile", {{"person", " "}}), "give person");
}

TEST_F(TeamTools, FindPeople) {
  // The bot would match "desig" by name and title, and it is in the design group too, yet no case
  // below expects it. Olde has the unspecified role, which the member filter has to accept along
  // with the explicit one.
  std::vector<api::PersonInfo> people{
      someone(alice, "Ann Lee", "Product designer", api::MEMBER_ROLE_OWNER),
      someone(bob, "Bob", "Design lead", api::MEMBER_ROLE_MEMBER),
      someone("did:zarnet:test:u:old", "Olde", "", api::MEMBER_ROLE_UNSPECIFIED),
      someone("did:zarnet:test:u:guest", "Gus", "", api::MEMBER_ROLE_GUEST),
      someone(other_agent, "Designer bot", "design", api::MEMBER_ROLE_MEMBER, alice),
  };
  server.set_people(people);
  api::GetCommunityResponse community;
  auto& group = *community.add_groups();
  group.set_handle("design");
  group.set_name("Design team");
  group.add_members(std::string(alice));
  group.add_members(std::string(other_agent));
  server.set_community(community);

  // Each case is one call of find_people. The people in found must come in the order of the
  // server's list, since the vectors are compared element by element.
  struct Case {
    std::string name;
    Json arguments;
    std::vector<std::string> found;  // the first words of the lines
  };
  // Query words ignore letter case, may be parts of words and must all match, but not in the same
  // field: "ann DESIGN" takes "ann" from the name and "design" from the title "Product designer".
  // Bob's "Design lead" has only the second word, so he is left out. A filter value that isn't
  // understood, such as the role "Owner" or the query 5, is ignored and narrows nothing.
  const std::vector<Case> cases{
      {"everyone but agents", Json::object(), {"Ann", "Bob", "Olde", "Gus"}},
      {"two words over name and title", {{"query", "ann DESIGN"}}, {"Ann"}},
      {"parts of words", {{"query", "desig"}}, {"Ann", "Bob"}},
      {"member takes role 0 and 3", {{"role", "member"}}, {"Bob", "Olde"}},
      {"owner", {{"role", "owner"}}, {"Ann"}},
      {"guest", {{"role", "guest"}}, {"Gus"}},
      {"a role in capitals is none", {{"role", "Owner"}}, {"Ann", "Bob", "Olde", "Gus"}},
      {"a group by handle", {{"group", "@@DESIGN"}}, {"Ann"}},
      {"a group by name", {{"group", "design team"}}, {"Ann"}},
      {"a query of the wrong type", {{"query", 5}}, {"Ann", "Bob", "Olde", "Gus"}},
  };
  for (const auto& c : cases) {
    const auto answer = call("find_people", c.arguments);
    ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error().message();
    std::vector<std::string> firsts;
    for (std::size_t at = 0; at < answer->text.size();) {
      // The last line has no newline, so find gives npos and min turns it into the text's size. at
      // then lands one past the end and the loop stops.
      const auto end = std::min(answer->text.find('\n', at), answer->text.size());
      const auto line = answer->text.substr(at, end - at);
      // Skips the "- " and takes the text up to the next space, so "- Ann Lee" gives "Ann". On a
      // line without a further space the count is huge, and substr cuts it at the line's end.
      firsts.push_back(line.substr(2, line.find_first_of(" ", 2) - 2));
      at = end + 1;
    }
    EXPECT_EQ(firsts, c.found) << c.name << ": " << answer->text;
    EXPECT_EQ(answer->summary, fmt::format("{} found", c.found.size())) << c.name;
  }
  const auto nobody = call("find_people", {{"query", "zed"}});
  EXPECT_EQ(nobody->text, "Nobody matches.");
  EXPECT_EQ(nobody->summary, "0 found");
  // The message shows the group as it was looked up: without the @ and in lower case.
  EXPECT_EQ(failure("find_people", {{"group", "@Ops"}}), "no group ops");
}

// The summary counts everyone who matched, while the text is cut: 50 lines joined by newlines
// contain 49 of them.
TEST_F(TeamTools, FindPeopleListsFiftyOfSixty) {
  std::vector<api::PersonInfo> people;
  for (int i = 0; i < 60; ++i) people.push_back(someone(fmt::format("did:zarnet:test:u:p{}", i), fmt::format("P{}", i)));
  server.set_people(people);
  const auto answer = call("find_people", Json::object());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->summary, "60 found");
  EXPECT_EQ(std::ranges::count(answer->text, '\n'), 49);
}

// --- writing places ---------------------------------------------------------------

TEST_F(TeamTools, WhereCanIWrite) {
  // The fixture lists two channels, but only one conversation is counted here.
  const auto answer = call("where_can_i_write", Json::object());
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->summary, "1 of 1 writable");
  EXPECT_TRUE(answer->text.ends_with("Your web is open.")) << answer->text;
}

TEST_F(TeamTools, ReadChannelWithoutACostReadsAtOnce) {
  server.store(*bob_id.sign("zarnet.chat.v1.Message", std::string(secret), {}, zarnet_proto::pb::encode(text("psst"))));
  // The name matches without its # and in any letter case, and the request then carries the
  // channel's id. The string "true" is no confirmation, as the next test shows, so this read goes
  // through because there is no cost to confirm.
  const auto answer = call("read_channel", {{"channel", "#Secret"}, {"confirm", "true"}});
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_TRUE(answer->text.starts_with("The latest messages of #secret:\n[")) << answer->text;
  EXPECT_NE(answer->text.find("Bob"), std::string::npos);
  EXPECT_EQ(answer->summary, "read 1 message");
  const auto history = requests_to("/v1/channels/history");
  ASSERT_EQ(history.size(), 1u);
  const auto request = request_body<api::HistoryRequest>(history[0]);
  EXPECT_EQ(request.channel(), secret);
  EXPECT_EQ(request.limit(), 50u);
  EXPECT_EQ(request.after_seq(), 0u);
}

TEST_F(TeamTools, ReadChannelTellsTheCostFirst) {
  // Both tests that use routes make this empty run first. Keep it ahead of the first use of
  // routes.
  with_place([&](Place&) -> asio::awaitable<void> { co_return; });
  // The cost is the difference between the two flows. #general and #ops are writable in now but
  // not in after, and egress is locked only in after, which gives the three costs in the text
  // below.
  api::AgentFlowResponse now;
  *now.add_conversations() = conversation(std::string(channel), "#general", true, true);
  *now.add_conversations() = conversation("ops", "#ops", false, true);
  api::AgentFlowResponse after;
  *after.add_conversations() = conversation(std::string(channel), "#general", true, false);
  *after.add_conversations() = conversation("ops", "#ops", false, false);
  after.set_egress_locked(true);
  routes->set_flow(now);
  // Keyed by the channel's id, not its name: this is the flow the server predicts if that channel
  // were read, while set_flow gives the one that holds at present.
  routes->set_flow_if_read(std::string(secret), after);

  // Only the boolean true confirms. Without confirm, and with the string "true", the tool must
  // name the cost and stop.
  for (const Json& arguments : {Json{{"channel", "secret"}}, Json{{"channel", "secret"}, {"confirm", "true"}}}) {
    const auto costly = call("read_channel", arguments);
    ASSERT_TRUE(costly.has_value()) << costly.error().message();
    EXPECT_EQ(costly->text,
              "Not read yet. Reading #secret would cost you: #general (here: your answer would become a draft); #ops; "
              "the open web (only trusted hosts after it). Not everyone there can read #secret. Read it with "
              "confirm: true if the task needs it, or ask in the thread first.");
    EXPECT_EQ(costly->summary, "asked what the read would cost");
  }
  // Asking for the cost must not fetch messages, because the fetch is the read that has the cost.
  EXPECT_TRUE(requests_to("/v1/channels/history").empty());

  // Read anyway: the flow afterwards hushes the place.
  routes->set_flow(after);
  // Copied out in the after callback, since call hands back only the tool's answer and not the
  // Place.
  bool hushed = false;
  const auto read = call("read_channel", {{"channel", "secret"}, {"confirm", true}}, {},
                         [&](Place& place) { hushed = place.hushed(); });
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // The notice that further writing becomes a draft is added even when the channel was empty: the
  // read itself changes the flow, not the number of messages.
  EXPECT_EQ(read->text, std::string("#secret has no messages.") + std::string(zarnet_agent::tools::draft_notice));
  EXPECT_EQ(read->summary, "read 0 messages");
  EXPECT_TRUE(hushed);
  EXPECT_EQ(failure("read_channel", {{"channel", "  "}}), "give channel");
  EXPECT_EQ(failure("read_channel", {{"channel", "nowhere"}}), "you are in no conversation named nowhere");
}

TEST_F(TeamTools, PostDraft) {
  with_place([&](Place&) -> asio::awaitable<void> { co_return; });
  routes->set_readers({std::string(alice), std::string(bob)});
  const auto answer = call("post_draft", {{"text", "my answer"}});
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->text, "Draft made. Ann, Bob can see it, and publish it as their message.");
  EXPECT_EQ(answer->summary, "made a draft");
  routes->set_readers({});
  EXPECT_EQ(call("post_draft", {{"text", "again"}})->text, "Draft made.  can see it, and publish it as their message.");
  EXPECT_EQ(failure("post_draft", {{"text", " "}}), "give text");
  // None of the calls above may have sent a message as the agent; a draft becomes one only when a
  // person publishes it.
  EXPECT_TRUE(sent(server).empty());
}

// --- asking people --------------------------------------------------------------

TEST_F(TeamTools, AskMentionsThePeopleAndWaits) {
  std::optional<std::string> waiting;
  // Ann is given twice, once by name and once by DID, and must be asked once. "@Bob " shows that
  // the @ and the blank after the name are dropped, and the question loses its trailing blank as
  // well.
  const auto answer = call("ask", {{"people", {"ann", "@Bob ", std::string(alice)}}, {"question", "Ship today? "}}, {},
                           [&](Place& place) { waiting = place.wait_text; });
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->text, "Asked. Your turn ends now; their reply wakes you.");
  EXPECT_EQ(answer->summary, "asked Ann, Bob");
  EXPECT_EQ(waiting, "Waiting for an answer from Ann, Bob.");
  const auto all = sent(server);
  ASSERT_EQ(all.size(), 1u);
  const auto body = body_of<chat::Message>(all[0]);
  // The names go in front of the question for the readers, while the mentions field carries the
  // DIDs, in the order in which the people were given.
  EXPECT_EQ(body.text(), "@Ann @Bob Ship today?");
  EXPECT_EQ(std::vector<std::string>(body.mentions().begin(), body.mentions().end()),
            (std::vector<std::string>{std::string(alice), std::string(bob)}));
}

TEST_F(TeamTools, AskRefusals) {
  const auto hush = [](Place& place) { place.hush(); };
  // Taken before the call, so that the equality below covers everything the call does. A hushed
  // place must refuse without a single request, and before it looks at the unknown name Zed.
  const auto before = server.http().requests().size();
  EXPECT_EQ(failure("ask", {{"people", {"Zed"}}, {"question", "q"}}, hush),
            "you may not write in this thread: put your question in a draft");
  EXPECT_EQ(server.http().requests().size(), before);

  // The cases also fix the order of the checks: first the list of people, then the question, then
  // the names. Zed with a blank question therefore gets "give question". A DID must match exactly:
  // with a blank in front it is neither a DID nor a name, and the message repeats it unchanged,
  // hence the two spaces.
  const std::vector<std::pair<Json, std::string>> cases{
      {{{"people", "Ann"}, {"question", "q"}}, "give the people to ask"},
      {{{"people", {1, 2}}, {"question", "q"}}, "give the people to ask"},
      {{{"people", {"Zed"}}, {"question", "  "}}, "give question"},
      {{{"people", {"Ann", " " + std::string(bob)}}, {"question", "q"}}, "nobody here is called  " + std::string(bob)},
      {{{"people", {"Ann", "helper"}}, {"question", "q"}}, "Helper is an agent: ask a person"},
  };
  // One agent among the people refuses the whole call, so Ann isn't asked alone and nothing is
  // sent.
  for (const auto& [arguments, expected] : cases) EXPECT_EQ(failure("ask", arguments), expected) << arguments.dump();
  EXPECT_TRUE(sent(server).empty());
  const auto at_at = call("ask", {{"people", {"@@ann"}}, {"question", "q"}});
  ASSERT_TRUE(at_at.has_value()) << at_at.error().message();
  EXPECT_EQ(at_at->summary, "asked Ann");
}

TEST_F(TeamTools, RequestApproval) {
  api::CreateApprovalResponse made;
  made.mutable_approval()->set_id("ap-1");
  made.mutable_approval()->add_approvers(std::string(alice));
  made.mutable_approval()->add_approvers(std::string(bob));
  // The first call gets a stored approval. The second gets an empty response, which arrives
  // without an error but holds no approval to wait for.
  server.http().once("/v1/agents/approvals/create", zarnet_testing::reply(made));
  server.http().once("/v1/agents/approvals/create", zarnet_testing::reply(api::CreateApprovalResponse{}));
  with_place([&](Place& place) -> asio::awaitable<void> {
    place.hush();  // approvals are asked for also when the agent may not write
    const Json action = {{"action", " delete the branch "}};
    auto asked = co_await zarnet_agent::tools::call_text(place, "request_approval", action);
    CO_ASSERT(asked.has_value());
    EXPECT_EQ(asked->text, "Asked for approval; Ann, Bob may decide. Your turn ends now; you will be told the decision.");
    EXPECT_EQ(asked->summary, "asked for approval");
    EXPECT_EQ(place.awaiting.approvals, std::vector<std::string>{"ap-1"});
    EXPECT_EQ(place.wait_text, "Waiting for approval.");
    // Cleared so that the second call can be seen not to set it. Otherwise the text left by the
    // first call would hide the difference.
    place.wait_text.reset();
    auto none = co_await zarnet_agent::tools::call_text(place, "request_approval", action);
    CO_ASSERT(!none.has_value());
    EXPECT_EQ(none.error().message(), "the server kept no request");
    EXPECT_FALSE(place.wait_text.has_value());
    // Still the one approval from the first call: a failed request must not add something whose
    // decision would never come.
    EXPECT_EQ(place.awaiting.approvals.size(), 1u);
  });
  const auto requests = requests_to("/v1/agents/approvals/create");
  ASSERT_EQ(requests.size(), 2u);
  // The action reaches the server with its blanks, exactly as the model wrote it.
  EXPECT_EQ(request_body<api::CreateApprovalRequest>(requests[0]).action(), " delete the branch ");
  EXPECT_EQ(failure("request_approval", {{"action", ""}}), "give action");
}

// --- the call transcript ------------------------------------------------------------

api::AgentCallTranscriptResponse transcript(std::string call, std::vector<std::pair<std::string, std::string>> lines,
                                            std::uint32_t next, bool active) {
  // next is the cursor that the following request should send back as after. An empty call id
  // stands for no call in the conversation.
  api::AgentCallTranscriptResponse answer;
  answer.set_call_id(std::move(call));
  for (auto& [speaker, words] : lines) {
    auto& line = *answer.add_lines();
    line.set_speaker(std::move(speaker));
    line.set_text(std::move(words));
  }
  answer.set_next(next);
  answer.set_active(active);
  return answer;
}

TEST_F(TeamTools, TheWaitSent) {
  // Whole seconds go in and milliseconds come out, with 20 s as the upper limit: 7 gives 7000 and
  // 500 gives 20000. Zero is kept as no wait, while a negative number, a fraction, a string or a
  // missing value falls back to 10 s.
  const std::vector<std::pair<Json, std::uint32_t>> cases{
      {{{"wait_seconds", 0}}, 0},         {{{"wait_seconds", 20}}, 20000}, {{{"wait_seconds", 500}}, 20000},
      {{{"wait_seconds", -5}}, 10000},    {{{"wait_seconds", 2.5}}, 10000}, {Json::object(), 10000},
      {{{"wait_seconds", "5"}}, 10000},   {{{"wait_seconds", 7}}, 7000},
  };
  for (const auto& [arguments, ms] : cases) EXPECT_EQ(zarnet_agent::calls::wait_ms(arguments), ms) << arguments.dump();
}

TEST_F(TeamTools, TheCursorReadsOn) {
  // Carol is not among the fixture's people, so her line is shown as spoken by "someone".
  const std::string carol = "did:zarnet:test:u:carol";
  server.http().once("/v1/agents/call-transcript",
                     zarnet_testing::reply(transcript("c1", {{std::string(alice), " hello "}, {carol, "hi"}}, 2, true)));
  server.http().once("/v1/agents/call-transcript", zarnet_testing::reply(transcript("c1", {}, 2, true)));
  server.http().once("/v1/agents/call-transcript",
                     zarnet_testing::reply(transcript("c1", {{std::string(bob), "bye"}}, 3, false)));
  server.http().once("/v1/agents/call-transcript", zarnet_testing::reply(transcript("", {}, 0, false)));
  server.http().once("/v1/agents/call-transcript", zarnet_testing::reply(transcript("c2", {}, 0, false)));
  std::vector<std::expected<Answer, Error>> answers;
  with_place([&](Place& place) -> asio::awaitable<void> {
    const Json quick = {{"wait_seconds", 1}};
    // These four calls share one Place, because the cursor is kept there between calls. The fifth
    // goes by the tool's name to show that it leads to the same code.
    for (int i = 0; i < 4; ++i) answers.push_back(co_await zarnet_agent::calls::call(place, quick));
    // The fourth reply names no call, which drops the cursor. It was still there after the third
    // reply, although that one said the call had ended.
    EXPECT_FALSE(place.transcript.has_value());
    answers.push_back(co_await zarnet_agent::tools::call_text(place, "read_call_transcript", quick));
  });
  ASSERT_EQ(answers.size(), 5u);
  for (const auto& answer : answers) ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answers[0]->text, "- Ann: hello\n- someone: hi\nThe call is still going: call read_call_transcript again "
                              "to keep listening.");
  EXPECT_EQ(answers[0]->summary, "read 2 lines of the call transcript");
  EXPECT_EQ(answers[1]->text, "No new speech yet; the call is still going.\nThe call is still going: call "
                              "read_call_transcript again to keep listening.");
  EXPECT_EQ(answers[1]->summary, "listened to the call");
  EXPECT_EQ(answers[2]->text, "- Bob: bye\nThe call has ended. Write your notes now in this conversation, for the "
                              "people here.");
  EXPECT_EQ(answers[2]->summary, "read 1 line of the call transcript");
  EXPECT_EQ(answers[3]->text, "There is no call going on in this conversation.");
  EXPECT_EQ(answers[3]->summary, "no call");
  EXPECT_EQ(answers[4]->summary, "the call ended");

  const auto requests = requests_to("/v1/agents/call-transcript");
  ASSERT_EQ(requests.size(), 5u);
  // Request i carries the call id and next from reply i - 1: the first reply says c1 and 2, so the
  // second request asks for c1 after 2. The last pair is empty again because the fourth reply
  // cleared the cursor.
  const std::vector<std::pair<std::string, std::uint32_t>> cursors{{"", 0}, {"c1", 2}, {"c1", 2}, {"c1", 3}, {"", 0}};
  for (std::size_t i = 0; i < cursors.size(); ++i) {
    const auto request = request_body<api::AgentCallTranscriptRequest>(requests[i]);
    EXPECT_EQ(request.call_id(), cursors[i].first) << i;
    EXPECT_EQ(request.after(), cursors[i].second) << i;
    EXPECT_EQ(request.wait_ms(), 1000u) << i;
    EXPECT_TRUE(request.channel().empty());
  }
}

TEST_F(TeamTools, AFailedProfileLookupKeepsTheCursor) {
  // The first reply has no lines, so there is no speaker to look up and the refused people list is
  // left for the second call. It also sets the cursor to 4.
  server.http().once("/v1/agents/call-transcript", zarnet_testing::reply(transcript("c1", {}, 4, true)));
  server.http().once("/v1/agents/call-transcript",
                     zarnet_testing::reply(transcript("c1", {{"did:zarnet:test:u:dan", "notes"}}, 5, true)));
  server.http().once("/v1/people/list", zarnet_testing::refuse(503, api::ERROR_CODE_UNAVAILABLE, "later"));
  with_place([&](Place& place) -> asio::awaitable<void> {
    const Json none = Json::object();
    CO_ASSERT((co_await zarnet_agent::calls::call(place, none)).has_value());
    auto failed = co_await zarnet_agent::calls::call(place, none);
    CO_ASSERT(!failed.has_value());
    CO_ASSERT(place.transcript.has_value());
    EXPECT_EQ(place.transcript->call, "c1");
    // The second reply said 5, but its line never reached the model. With the cursor still at 4,
    // the next call can ask for that line again.
    EXPECT_EQ(place.transcript->next_line, 4u);
  });
}

}  // namespace
