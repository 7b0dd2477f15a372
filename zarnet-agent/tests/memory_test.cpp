// Notes and message search: what each tool sends, as the server received the bytes, and
// what the model reads back.
#include "zarnet_agent/tools.hpp"

#include "zarnet_agent/context.hpp"

#include "place_support.hpp"
#include "raw_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace place_support;
using zarnet_agent::model::Json;
namespace memory = zarnet_agent::memory;
using zarnet_testing::reply;

// Builds the entries for a note's sources and limits as well as the conversations of a search,
// which share this type.
api::FlowSource source(std::string channel, std::string name, bool restricted = false) {
  api::FlowSource s;
  s.set_channel(std::move(channel));
  s.set_name(std::move(name));
  s.set_restricted(restricted);
  return s;
}

api::AgentNote note(std::string id, std::string text, std::int64_t at = 0) {
  api::AgentNote n;
  n.set_id(std::move(id));
  n.set_text(std::move(text));
  n.set_created_at_ms(at);
  return n;
}

// A flow in which the agent may no longer write in its conversation.
api::AgentFlowResponse hushing_flow() {
  api::AgentFlowResponse flow;
  auto& here = *flow.add_conversations();
  here.set_channel(std::string(channel));
  here.set_here(true);
  here.set_writable(false);
  return flow;
}

// Runs a memory tool in a place and reads back the requests the server received, so that tests can
// check the bytes sent as well as the answer.
class Memory : public PlaceTest {
protected:
  std::expected<zarnet_agent::tools::Answer, zarnet_agent::Error> call(std::string name, Json arguments) {
    std::optional<std::expected<zarnet_agent::tools::Answer, zarnet_agent::Error>> out;
    with_place([&](Place& place) -> asio::awaitable<void> {
      // The place exists only while the coroutine runs, so a test can't hush it beforehand and
      // sets the flag instead.
      if (hush_first) place.hush();
      out = co_await memory::call(place, name, arguments);
    });
    EXPECT_TRUE(out.has_value());
    return out.value_or(std::unexpected(zarnet_agent::Error::tool("did not run")));
  }

  // The bodies the server received on a path, decoded by protoc as raw fields.
  std::vector<std::string> raw(std::string_view path) {
    std::vector<std::string> out;
    // Goes through every request since the test began, in order of arrival. An expected list must
    // therefore name the earlier calls on that path too.
    for (const auto& request : server.http().requests()) {
      if (request.path() == path) out.push_back(raw_request::decode_raw(request.body));
    }
    return out;
  }

  std::size_t flow_checks() {
    std::size_t n = 0;
    // Adds 1 for each matching path. This is a running total over the test, not the count of the
    // last call.
    for (const auto& request : server.http().requests()) n += request.path() == "/v1/agents/flow";
    return n;
  }

  // Read at each call and not reset by it.
  bool hush_first = false;
};

TEST_F(Memory, RecallAsksWithTheQueryOrForTheLatest) {
  api::FindNotesResponse none;
  // A total of 4 without any note: the answer must keep apart what matched and what is stored.
  none.set_total(4);
  server.http().answer("/v1/agents/notes/find", reply(none));

  // A missing query, one that is no string, and arguments that are no object all ask for the
  // latest notes. The request then has no field set and encodes to nothing, hence the three empty
  // strings below.
  for (const Json& arguments : {Json::object(), Json{{"query", 7}}, Json::array({"query"})}) {
    const auto answer = call("recall", arguments);
    ASSERT_TRUE(answer.has_value()) << arguments;
    EXPECT_EQ(answer->text, "No note matches.\nYou have 4 notes in all.");
    EXPECT_EQ(answer->summary, "found 0 notes");
  }
  ASSERT_TRUE(call("recall", {{"query", " deploy "}}).has_value());
  // The query goes out untrimmed, with its spaces.
  EXPECT_EQ(raw("/v1/agents/notes/find"), (std::vector<std::string>{"", "", "", "1: \" deploy \"\n"}));
}

TEST_F(Memory, RecallShowsNotesAndNeverAWithheldText) {
  api::FindNotesResponse found;
  *found.add_notes() = note("n1", "  ship on Fridays  ", 1'700'000'000'000);
  // The text is filled in although the note is withheld, so the check for "secret" would notice if
  // it leaked into the answer.
  auto withheld = note("n2", "the secret plan", 1'700'000'060'000);
  withheld.set_withheld(true);
  *withheld.add_limits() = source("c-1", "#board", true);
  *withheld.add_limits() = source("c-2", "#hr", true);
  *found.add_notes() = withheld;
  found.set_total(9);
  server.http().answer("/v1/agents/notes/find", reply(found));

  const auto answer = call("recall", {{"query", "plan"}});
  ASSERT_TRUE(answer.has_value());
  // A shown text is trimmed, and its time is cut to the minute: 1'700'000'000 seconds is 22:13:20
  // UTC, and the second note is 60 seconds later. A withheld note names the conversations that
  // limit it in place of its text. The 9 is the server's total, not the two listed.
  EXPECT_EQ(answer->text,
            "- [n1] 2023-11-14 22:13 UTC: ship on Fridays\n"
            "- [n2] 2023-11-14 22:14 UTC: withheld; someone here cannot read #board, #hr, which it comes from.\n"
            "You have 9 notes in all.");
  EXPECT_EQ(answer->text.find("secret"), std::string::npos);
  EXPECT_EQ(answer->summary, "found 2 notes");

  api::FindNotesResponse one;
  *one.add_notes() = note("n1", "x");
  one.set_total(1);
  server.http().answer("/v1/agents/notes/find", reply(one));
  // One note takes the singular; 0 and 2 take the plural.
  EXPECT_EQ(call("recall", Json::object())->summary, "found 1 note");
}

TEST_F(Memory, RememberSendsOnlyTheText) {
  api::CreateNoteResponse created;
  *created.mutable_note() = note("n7", "Ada prefers tea");
  *created.mutable_note()->add_sources() = source("general", "#general");
  *created.mutable_note()->add_sources() = source("d-1", "a direct conversation");
  server.http().answer("/v1/agents/notes/create", reply(created));
  const auto answer = call("remember", {{"text", " Ada prefers tea "}});
  ASSERT_TRUE(answer.has_value());
  // Id and sources come from the server's reply; the tool sends no sources itself, as the exact
  // request below shows.
  EXPECT_EQ(answer->text, "Noted as [n7]. Reading it later counts as reading #general, a direct conversation.");
  EXPECT_EQ(answer->summary, "kept a note");
  EXPECT_EQ(raw("/v1/agents/notes/create"), (std::vector<std::string>{"1: \" Ada prefers tea \"\n"}));

  // No sources: the sentence ends on "reading ." as it stands.
  *created.mutable_note() = note("n8", "x");
  server.http().answer("/v1/agents/notes/create", reply(created));
  EXPECT_EQ(call("remember", {{"text", "x"}})->text, "Noted as [n8]. Reading it later counts as reading .");

  // A reply without a note counts as a failure, since there would be no id to give to the model.
  server.http().answer("/v1/agents/notes/create", reply(api::CreateNoteResponse{}));
  EXPECT_EQ(call("remember", {{"text", "x"}}).error().message(), "the server kept no note");
  // Blank text is refused, although other text is sent with its outer spaces.
  EXPECT_EQ(call("remember", {{"text", "  "}}).error().message(), "give text");
}

TEST_F(Memory, ForgetSendsTheIdInFieldTwo) {
  server.http().answer("/v1/agents/notes/delete", reply(api::DeleteNoteResponse{}));
  const auto answer = call("forget", {{"id", "n7"}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->text, "Forgotten.");
  EXPECT_EQ(answer->summary, "forgot a note");
  // Field 1 must stay unset: an id sent there would decode as "1:" here.
  EXPECT_EQ(raw("/v1/agents/notes/delete"), (std::vector<std::string>{"2: \"n7\"\n"}));
  EXPECT_EQ(call("forget", Json::object()).error().message(), "give id");
}

TEST_F(Memory, ReadNoteChecksTheFlowAndTellsWhenHushed) {
  api::ReadNoteResponse read;
  *read.mutable_note() = note("n2", "the plan", 1'700'000'000'000);
  server.http().answer("/v1/agents/notes/read", reply(read));
  const std::string line = "- [n2] 2023-11-14 22:13 UTC: the plan";
  // Follows the note after a blank line once the agent may not write in the thread any more. The
  // note itself is still shown.
  const std::string notice =
      "\n\nYou may no longer write in this thread: your answer will be a draft for the people here who can read all "
      "you read.";

  auto answer = call("read_note", {{"id", "n2"}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->text, line);
  EXPECT_EQ(answer->summary, "read a note");
  // One read makes one flow check, as reading a note can change where the agent may write.
  EXPECT_EQ(flow_checks(), 1u);

  // Hushed before the call, and hushed by its own flow check.
  hush_first = true;
  EXPECT_EQ(call("read_note", {{"id", "n2"}})->text, line + notice);
  // Must be cleared before the next call; otherwise the notice could come from the flag and would
  // prove nothing about the flow check.
  hush_first = false;
  routes->set_flow(hushing_flow());
  EXPECT_EQ(call("read_note", {{"id", "n2"}})->text, line + notice);

  // A reply without a note is reported as a missing note, not as an empty line.
  server.http().answer("/v1/agents/notes/read", reply(api::ReadNoteResponse{}));
  EXPECT_EQ(call("read_note", {{"id", "n9"}}).error().message(), "no such note");
}

TEST_F(Memory, SearchMessages) {
  auto hit_event = message(alice_id, text("we ship on Friday"));
  api::AgentSearchResponse found;
  auto& hit = *found.add_messages();
  hit.set_channel("c-1");
  *hit.mutable_message() = view_of(hit_event, 3, 1'700'000'000'000);
  found.add_messages()->set_channel("c-2");  // no message: dropped
  auto& not_chat = *found.add_messages();     // no chat message inside: dropped
  not_chat.set_channel("c-1");
  *not_chat.mutable_message() = view_of(
      *alice_id.sign("zarnet.chat.v1.Reaction", std::string(channel), {}, std::string("\x0a\x01x", 3)), 4);
  // The reference is used again after more entries are added. That works because a protobuf
  // repeated message field keeps its elements at stable addresses.
  auto& unnamed = *found.add_messages();
  unnamed.set_channel("c-9");
  *unnamed.mutable_message() = view_of(message(bob_id, text("Friday it is")), 5, 1'700'000'060'000);
  *found.add_conversations() = source("c-1", "#eng");
  *found.add_conversations() = source("c-9", "");
  // Makes the answer end with the hint about searching anywhere.
  found.set_more_elsewhere(true);
  server.http().answer("/v1/agents/search", reply(found));
  server.set_people({person(std::string(alice), "Alice"), person(std::string(bob), "Bob")});

  const auto answer = call("search_messages", {{"query", "friday"}, {"anywhere", "true"}});
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  const auto names = [](std::string_view did) { return std::string(did == alice ? "Alice" : "Bob"); };
  // The expected lines come from the same helpers as the agent's own context, so this test fixes
  // the conversation prefix, the order and the dropped hits rather than the form of a line.
  const auto first = zarnet_agent::place::said_of(view_of(hit_event, 3, 1'700'000'000'000));
  const auto second = zarnet_agent::place::said_of(unnamed.message());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(answer->text,
            "#eng: " + zarnet_agent::context::said_line(agent_did, *first, names) + "\n" +
                "a conversation: " + zarnet_agent::context::said_line(agent_did, *second, names) + "\n" +
                "Conversations not everyone here can read match too: search with anywhere: true only if the task "
                "needs them, as you may then no longer write here.");
  // Counts the messages shown: four came back, and two of them were dropped.
  EXPECT_EQ(answer->summary, "found 2 messages");
  // "true" as a string is not true: no flow check, field 2 not sent.
  EXPECT_EQ(flow_checks(), 0u);

  routes->set_flow(hushing_flow());
  const auto everywhere = call("search_messages", {{"query", "friday"}, {"anywhere", true}});
  ASSERT_TRUE(everywhere.has_value());
  // Only a real true widens the search, and then the flow is checked, because reading elsewhere
  // can cost the agent its right to write here. The flow set above does just that, so the notice
  // ends the answer.
  EXPECT_EQ(flow_checks(), 1u);
  EXPECT_TRUE(everywhere->text.ends_with(
      "\nYou may no longer write in this thread: your answer will be a draft for the people here who can read all you "
      "read."));
  // Both searches in order: the first without field 2, the second with it.
  EXPECT_EQ(raw("/v1/agents/search"), (std::vector<std::string>{"1: \"friday\"\n", "1: \"friday\"\n2: 1\n"}));

  server.http().answer("/v1/agents/search", reply(api::AgentSearchResponse{}));
  const auto nothing = call("search_messages", {{"query", "x"}});
  EXPECT_EQ(nothing->text, "No message matches.");
  EXPECT_EQ(nothing->summary, "found 0 messages");
  // A missing query fails here, whereas recall takes it as a request for the latest notes.
  EXPECT_EQ(call("search_messages", {{"anywhere", true}}).error().message(), "give query");
}

}  // namespace
