// Choices, workflows, calls, emotes and statuses against a loopback chat server: the
// requests it recorded, the lines the tools write, and the audience rule as each of
// them applies it.
#include "extras_support.hpp"

#include "tool_session.hpp"

#include "zarnet/identity/v1/identity.pb.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using namespace extras_support;

constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();

class Choices : public ExtrasTools {};

TEST_F(Choices, AskChoicePostsNumberedOptionsAndWaits) {
  // Empty until the callback has run, so a callback that never ran can't pass for an empty wait
  // text.
  std::optional<std::string> waiting;
  // Names are trimmed, lose their @ and match in any case; Ann's DID names someone already listed,
  // so she is asked once. Blank options go before numbering, which makes soup number 2 and not 3.
  const auto answer = call(
      "ask_choice", {{"people", {" @ann ", "BOB", std::string(alice)}}, {"question", " Lunch? "},
                     {"options", {"pizza", "  ", " soup "}}},
      {}, {}, [&](Place& place) { waiting = place.wait_text; });
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->text, "Asked Ann, Bob to choose. Your turn ends now; their reply wakes you.");
  EXPECT_EQ(answer->summary, "asked Ann, Bob to choose");
  EXPECT_EQ(waiting, "Waiting for an answer from Ann, Bob.");
  const auto posted = sent_of("zarnet.chat.v1.Message");
  ASSERT_EQ(posted.size(), 1u);
  const auto body = body_of<chat::Message>(posted[0]);
  EXPECT_EQ(body.text(), "@Ann @Bob Lunch?\n1. pizza\n2. soup");
  EXPECT_EQ(std::vector<std::string>(body.mentions().begin(), body.mentions().end()),
            (std::vector<std::string>{std::string(alice), std::string(bob)}));
}

TEST_F(Choices, AskChoiceArgumentsInTheirOrder) {
  std::vector<std::string> eleven;
  for (int i = 1; i <= 11; ++i) eleven.push_back(std::to_string(i));
  // Some rows are wrong twice to pin the order. In the second, one option and no people gives the
  // option message, so options are checked before people. Two blank options are within the range
  // by count, yet get the message about missing items. People are looked up by trimmed name, and
  // an agent is turned down even when a person stands beside it.
  const std::vector<std::pair<Json, std::string>> cases{
      {{{"question", " "}, {"options", {"a", "b"}}, {"people", {"ann"}}}, "give question"},
      {{{"question", "q"}, {"options", {"a"}}}, "give 2 to 10 options"},
      {{{"question", "q"}, {"options", eleven}, {"people", {"ann"}}}, "give 2 to 10 options"},
      {{{"question", "q"}, {"options", {" ", ""}}, {"people", {"ann"}}}, "give options with at least one item"},
      {{{"question", "q"}, {"options", {"a", "b"}}}, "give people as an array"},
      {{{"question", "q"}, {"options", {"a", "b"}}, {"people", {" carol "}}}, "nobody here is called carol"},
      {{{"question", "q"}, {"options", {"a", "b"}}, {"people", {"ann", "@Helper"}}}, "Helper is an agent: ask a person"},
  };
  for (const auto& [arguments, failure] : cases) EXPECT_EQ(said("ask_choice", arguments), "failed: " + failure);
  EXPECT_TRUE(sent_of("zarnet.chat.v1.Message").empty());
}

api::WorkflowInfo workflow(std::string id, std::string name, std::string description, bool enabled) {
  api::WorkflowInfo w;
  w.set_id(std::move(id));
  w.set_name(std::move(name));
  w.set_description(std::move(description));
  w.set_version(3);
  w.set_enabled(enabled);
  return w;
}

TEST_F(Choices, ListWorkflows) {
  EXPECT_EQ(said("list_workflows", Json::object()), "No workflows in this community.");
  server.set_workflows({workflow("wf-1", " Onboard ", " Welcomes people ", true), workflow("wf-2", "Tidy", "", false),
                        workflow("wf-3", "Report", "   ", true)});
  const auto answer = call("list_workflows", Json::object());
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  // Name and description are trimmed. A description that is empty or blank loses its dash too, as
  // wf-2 and wf-3 show.
  EXPECT_EQ(answer->text,
            "- wf-1 (Onboard, v3, enabled) — Welcomes people\n- wf-2 (Tidy, v3, disabled)\n- wf-3 (Report, v3, enabled)");
  EXPECT_EQ(answer->summary, "3 workflows");
}

TEST_F(Choices, StartWorkflowInput) {
  server.set_workflows({workflow("wf-1", "Onboard", "", true)});
  struct Case {
    Json arguments;
    std::string input;  // what the server is sent; empty: refused
    std::string said;
  };
  // An object is written out as compact JSON with sorted keys, so b and a arrive as a and b. A
  // string is taken as JSON text already: it must parse, but goes to the server with its spaces
  // untouched. Null and a missing input both become {}. Bytes that aren't valid UTF-8 are refused
  // inside a JSON text as well as inside a value. Run numbers count on over the accepted rows.
  const std::vector<Case> cases{
      {{{"workflow", " wf-1 "}, {"input", {{"b", 2}, {"a", 1}}}}, R"({"a":1,"b":2})", "Started run run-1 of workflow wf-1."},
      {{{"workflow", "wf-1"}, {"input", nullptr}}, "{}", "Started run run-2 of workflow wf-1."},
      {{{"workflow", "wf-1"}}, "{}", "Started run run-3 of workflow wf-1."},
      {{{"workflow", "wf-1"}, {"input", R"( {"name": "Ann"} )"}}, R"( {"name": "Ann"} )",
       "Started run run-4 of workflow wf-1."},
      {{{"workflow", "wf-1"}, {"input", "name=Ann"}}, "", "failed: input is not valid JSON"},
      {{{"workflow", "wf-1"}, {"input", std::string("\"\xff\"")}}, "", "failed: input is not valid JSON"},
      {{{"workflow", "wf-1"}, {"input", Json::array({std::string("\xff")})}}, "", "failed: input is not valid JSON"},
      {{{"workflow", "  "}}, "", "failed: give workflow"},
  };
  std::vector<std::string> sent_inputs;
  for (const auto& c : cases) {
    EXPECT_EQ(said("start_workflow", c.arguments), c.said) << c.arguments;
    if (!c.input.empty()) sent_inputs.push_back(c.input);
  }
  std::vector<std::string> inputs;
  for (const auto& request : bodies_to<api::RunWorkflowRequest>("/v1/workflows/run")) {
    EXPECT_EQ(request.workflow(), "wf-1");
    inputs.push_back(request.input_json());
  }
  // Equal lists mean that the refused rows never reached the server and that the others came in
  // order.
  EXPECT_EQ(inputs, sent_inputs);

  // An answer without its run still starts the workflow.
  server.http().once("/v1/workflows/run", zarnet_testing::reply(api::RunWorkflowResponse{}));
  EXPECT_EQ(said("start_workflow", {{"workflow", "wf-1"}}), "Started run  of workflow wf-1.");
}

TEST_F(Choices, NoWorkflowAfterARestrictedRead) {
  server.set_workflows({workflow("wf-1", "Onboard", "", true)});
  // A reference, so each set_flow below changes the answer that later tool calls get.
  auto& flows = agent_routes();
  // Restricted sources are named in their order; #general is open and left out of the message.
  flows.set_flow(flow_of(true, {source("s1", "#secret", true), source("g", "#general", false),
                                source("s2", "#hr", true)}));
  const std::string tail = ", which not every member can read, and a workflow's steps act outside your session";
  // The input is invalid as well, and the refusal shows that what was read is checked before the
  // input.
  EXPECT_EQ(said("start_workflow", {{"workflow", "wf-1"}, {"input", "not json"}}),
            "failed: cannot start a workflow: you read #secret, #hr" + tail);
  // No source is listed now, but a hushed place is refused too. With no name to give, the message
  // speaks of restricted conversations.
  flows.set_flow(flow_of(true));
  const auto answer = call("start_workflow", {{"workflow", "wf-1"}}, {}, [](Place& place) { place.hush(); });
  EXPECT_EQ(answer ? "succeeded" : answer.error().message(),
            "cannot start a workflow: you read restricted conversations" + tail);
  EXPECT_EQ(requests_to("/v1/workflows/run"), 0u);
}

TEST(CallLimit, WhatIsAskedFor) {
  // Integers that fit 32 unsigned bits are clamped to 1 to 100: 0 becomes 1, 250 becomes 100. The
  // rest, negative, fractional, text or too large, fall back to 20. 4294967295 still fits and
  // gives 100; one more no longer fits and gives 20.
  const std::vector<std::pair<Json, std::uint32_t>> cases{
      {Json::object(), 20},         {{{"limit", 0}}, 1},       {{{"limit", 1}}, 1},
      {{{"limit", 100}}, 100},      {{{"limit", 250}}, 100},   {{{"limit", 500}}, 100},
      {{{"limit", -3}}, 20},        {{{"limit", 7.5}}, 20},    {{{"limit", "7"}}, 20},
      {{{"limit", 4294967295U}}, 100}, {{{"limit", 4294967296ULL}}, 20},
  };
  for (const auto& [arguments, limit] : cases) EXPECT_EQ(zarnet_agent::extras::call_limit(arguments), limit) << arguments;
}

// A call that has not ended: the caller sets the end fields where it needs them. The id comes from
// the start time, so records made for different times have different ids.
api::CallRecord call_record(std::string started_by, std::int64_t at, bool audio, bool video) {
  api::CallRecord record;
  record.set_call_id("call-" + std::to_string(at));
  record.set_started_by(std::move(started_by));
  record.set_started_at_ms(at);
  record.set_audio(audio);
  record.set_video(video);
  return record;
}

class Calls : public ExtrasTools {};

TEST_F(Calls, OneLinePerCall) {
  EXPECT_EQ(said("read_call_history", Json::object()), "No calls in this conversation.");
  constexpr std::int64_t noon = 1'718'884'800'000;  // 2024-06-20 12:00 UTC
  // Ended 30 seconds after its start, but with no duration set: the line says 0s, so the length
  // comes from duration_secs and not from the two times.
  auto missed = call_record(std::string(alice), noon, true, false);
  missed.set_ended_by("did:zarnet:test:u:nobody");
  missed.set_ended_at_ms(noon + 30'000);
  missed.set_end_reason(zarnet::call::v1::CALL_END_REASON_MISSED);
  // Audio and video together are written as video, audio alone as audio; the next record has video
  // alone and is written as call.
  auto ended = call_record(std::string(bob), noon + 60'000, true, true);
  ended.set_ended_by(std::string(alice));
  ended.set_ended_at_ms(noon + 600'000);
  ended.set_end_reason(zarnet::call::v1::CALL_END_REASON_ENDED);
  ended.set_duration_secs(540);
  auto declined = call_record("did:zarnet:test:u:nobody", noon + 120'000, false, true);
  declined.set_ended_by(std::string(bob));
  declined.set_ended_at_ms(noon + 130'000);
  declined.set_end_reason(zarnet::call::v1::CALL_END_REASON_DECLINED);
  // No end reason, end time or ender: the line stops at ongoing and gives no length.
  const auto ongoing = call_record(std::string(alice), noon + 180'000, true, false);
  server.set_calls(std::string(channel), {missed, ended, declined, ongoing});

  // Two names for one tool: the same arguments must give the same lines.
  for (const auto* tool : {"read_call_history", "list_calls"}) {
    const auto answer = call(tool, {{"limit", 250}, {"channel", std::string(channel)}});
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(answer->text,
              "- 2024-06-20 12:00 UTC — audio, started by Ann, missed by someone, 0s\n"
              "- 2024-06-20 12:01 UTC — video, started by Bob, ended by Ann, 540s\n"
              "- 2024-06-20 12:02 UTC — call, started by someone, declined by Bob, 0s\n"
              "- 2024-06-20 12:03 UTC — audio, started by Ann, ongoing");
    EXPECT_EQ(answer->summary, "4 calls");
  }
  // The first request is the call for the empty history with the default limit; the other two
  // asked for 250 and were cut to 100.
  const auto asked = bodies_to<api::CallHistoryRequest>("/v1/calls/history");
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].limit(), 20u);
  for (const auto& request : asked) EXPECT_EQ(request.channel(), channel);
  EXPECT_EQ(asked[2].limit(), 100u);
  // The place's own conversation costs nothing to read.
  EXPECT_EQ(requests_to("/v1/agents/flow"), 0u);
}

class Presence : public ExtrasTools {
protected:
  // The ephemeral signals that the agent's connections sent, in order.
  std::vector<api::Ephemeral> emotes() const {
    // Connections are numbered from 1. All of them are read in turn, so the order holds over
    // several tool calls.
    std::vector<api::Ephemeral> out;
    for (std::size_t n = 1; n <= server.connections_ready(); ++n) {
      for (const auto& frame : server.received(n)) {
        if (frame.has_ephemeral()) out.push_back(frame.ephemeral());
      }
    }
    return out;
  }
};

// Repeats a whole string, since ä or ü takes two bytes in UTF-8 and can't be a single char.
std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST_F(Presence, EmotesAndPoses) {
  struct Case {
    std::string tool;
    Json arguments;
    std::string said;
    std::string payload;  // empty: nothing sent
  };
  // 80 bytes but 40 characters, and accepted below, so the limit counts characters. The same holds
  // for the 200 letters of the next line.
  const std::string pose40 = repeated("ä", 40);
  const std::string words200 = repeated("ü", 200);
  // A missing or blank pose becomes wave for emote, while set_pose insists on one. An emoji goes
  // before the text with a space between, and the space counts: 1 + 1 + 199 is 201 and too long.
  // An emoji that isn't a string is ignored, which leaves nothing to send.
  const std::vector<Case> cases{
      {"emote", {{"text", " hi "}}, "Sent a wave emote.", R"({"pose":"wave","text":"hi"})"},
      {"emote", {{"pose", "  "}, {"emoji", "🎉"}, {"text", "done"}}, "Sent a wave emote.",
       R"({"pose":"wave","text":"🎉 done"})"},
      {"emote", {{"emoji", 3}}, "failed: give an emoji or text", ""},
      {"set_pose", {{"pose", " dance "}}, "Sent a dance emote.", R"({"pose":"dance","text":""})"},
      {"set_pose", {{"text", "x"}}, "failed: give pose", ""},
      {"set_pose", {{"pose", pose40}}, "Sent a " + pose40 + " emote.", R"({"pose":")" + pose40 + R"(","text":""})"},
      {"set_pose", {{"pose", pose40 + "a"}}, "failed: pose is too long", ""},
      {"emote", {{"text", words200}}, "Sent a wave emote.", R"({"pose":"wave","text":")" + words200 + R"("})"},
      {"emote", {{"emoji", "a"}, {"text", repeated("ü", 199)}}, "failed: emote text is too long", ""},
  };
  std::vector<std::string> payloads;
  for (const auto& c : cases) {
    // Added before the call, because settle needs the new total; a refused row leaves the total as
    // it is and so has nothing to wait for.
    if (!c.payload.empty()) payloads.push_back(c.payload);
    // An emote is only queued: the place stays until the server has it.
    settle = [&, n = payloads.size()](const zarnet_testing::FakeChatServer&) { return emotes().size() == n; };
    EXPECT_EQ(said(c.tool, c.arguments), c.said) << c.arguments;
  }
  std::vector<std::string> seen;
  for (const auto& e : emotes()) {
    EXPECT_EQ(e.kind(), "agent.emote");
    EXPECT_EQ(e.scope(), channel);
    seen.push_back(e.payload());
  }
  EXPECT_EQ(seen, payloads);
}

TEST_F(Presence, TheStatusAsTheServerRecordsIt) {
  struct Case {
    std::string tool;
    Json arguments;
    std::string said;
    std::string emoji;
    std::string text;
    std::optional<std::int64_t> minutes;  // the end's distance from now; nothing: no end
  };
  // Text and emoji are trimmed, and the emoji comes first. An empty status is still published:
  // that is what clears the old one. An end of 0, -5 or 1.5 minutes means no end. -1 in the last
  // column is a mark, not a distance: it stands for the largest time.
  const std::vector<Case> cases{
      {"set_status", {{"text", " focused "}, {"emoji", " 🎯 "}, {"until_minutes", 90}}, "Status set: 🎯 focused", "🎯",
       "focused", 90},
      {"set_status", {{"emoji", "☕"}}, "Status set: ☕", "☕", "", std::nullopt},
      {"set_status", {{"text", "  "}, {"until_minutes", 0}}, "Cleared your status.", "", "", std::nullopt},
      {"set_status", {{"text", "away"}, {"until_minutes", -5}}, "Status set: away", "", "away", std::nullopt},
      {"set_status", {{"text", "away"}, {"until_minutes", 1.5}}, "Status set: away", "", "away", std::nullopt},
      {"mood", {{"mood", " cheerful "}, {"until_minutes", i64_max}}, "Status set: cheerful", "", "cheerful", -1},
      {"mood", {{"mood", "  "}}, "failed: give mood", "", "", std::nullopt},
      {"set_status", {{"text", repeated("ö", 200)}}, "Status set: " + repeated("ö", 200), "", repeated("ö", 200),
       std::nullopt},
      {"set_status", {{"text", repeated("ö", 201)}}, "failed: status text is at most 200 characters", "", "",
       std::nullopt},
  };
  std::size_t published = 0;
  for (const auto& c : cases) {
    // The tool reads the clock at a moment between the two readings, so the end of a 90-minute
    // status lies between before + 5,400,000 and after + 5,400,000.
    const auto before = zarnet_agent::extras::now_ms();
    EXPECT_EQ(said(c.tool, c.arguments), c.said) << c.arguments;
    const auto after = zarnet_agent::extras::now_ms();
    const auto statuses = sent_of("zarnet.identity.v1.Status");
    if (c.said.starts_with("failed")) {
      // A refused status must leave the count where the last accepted row put it.
      EXPECT_EQ(statuses.size(), published) << c.arguments;
      continue;
    }
    ASSERT_EQ(statuses.size(), ++published) << c.arguments;
    const auto& status = statuses.back();
    EXPECT_EQ(status.header.scope(), "community");
    EXPECT_EQ(status.header.refs_size(), 0);
    const auto body = body_of<zarnet::identity::v1::Status>(status);
    EXPECT_EQ(body.emoji(), c.emoji) << c.arguments;
    EXPECT_EQ(body.text(), c.text) << c.arguments;
    if (!c.minutes) {
      EXPECT_EQ(body.until_ms(), 0) << c.arguments;
    } else if (*c.minutes < 0) {
      EXPECT_EQ(body.until_ms(), i64_max) << c.arguments;
    } else {
      EXPECT_GE(body.until_ms(), before + *c.minutes * 60'000) << c.arguments;
      EXPECT_LE(body.until_ms(), after + *c.minutes * 60'000) << c.arguments;
    }
  }
}

TEST(StatusEnd, SaturatesAtTheLargestTime) {
  constexpr std::int64_t now = 1'700'000'000'000;
  // 0 is the value for no end, and so the answer for zero, negative, fractional and text input. 90
  // minutes are 5,400,000 ms. i64_max / 60'000 times 60'000 still fits, within a minute of the
  // limit, and adding now goes past it. The unsigned maximum doesn't fit the signed type and also
  // ends at the limit.
  const std::vector<std::pair<Json, std::int64_t>> cases{
      {Json(90), now + 5'400'000},
      {Json(0), 0},
      {Json(-5), 0},
      {Json(1.5), 0},
      {Json("90"), 0},
      {Json(i64_max / 60'000), i64_max},                // the sum overflows
      {Json(i64_max), i64_max},                         // the product overflows
      {Json(std::numeric_limits<std::uint64_t>::max()), i64_max},
  };
  for (const auto& [minutes, end] : cases) EXPECT_EQ(zarnet_agent::extras::status_end(minutes, now), end) << minutes;
}

TEST_F(Presence, TheAudienceRuleForEmotesAndStatuses) {
  auto& flows = agent_routes();
  // After a restricted read, the community may not see a status; the conversation,
  // still writable, may see an emote.
  flows.set_flow(flow_of(true, {source("s1", "#secret", true)}));
  const std::string status_refusal =
      "failed: cannot change your status after reading a conversation not every member can read: your status is "
      "visible to the whole community";
  EXPECT_EQ(said("set_status", {{"text", "busy"}}), status_refusal);
  EXPECT_EQ(said("mood", {{"mood", "busy"}}), status_refusal);
  EXPECT_EQ(said("emote", {{"text", "hi"}}), "Sent a wave emote.");

  // Once the conversation is not writable, the flow check hushes the place.
  flows.set_flow(flow_of(false));
  bool hushed = false;
  const auto refused = call("emote", {{"text", "hi"}}, {}, {}, [&](Place& place) { hushed = place.hushed(); });
  EXPECT_EQ(refused ? "succeeded" : refused.error().message(),
            "you may no longer write here: an emote would show someone what they cannot read");
  EXPECT_TRUE(hushed);
  // No restricted source is listed now: a conversation that can't be written to is enough to
  // refuse a status.
  EXPECT_EQ(said("set_status", {{"text", "busy"}}), status_refusal);
  EXPECT_TRUE(sent_of("zarnet.identity.v1.Status").empty());
}

// Through the turn loop: what the model gets back, and a choice that ends the task.
TEST(ExtrasInTheTurnLoop, ACreatedPollComesBackToTheModel) {
  using namespace tool_session;
  ToolSession s;
  const std::vector<zarnet_testing::ModelToolCall> calls{
      {.id = "toolu_1", .name = "create_poll", .arguments = {{"question", "Which day?"}, {"options", {"Mon", "Tue"}}}},
  };
  // Two answers for two requests: the first makes the model call the tool, the second ends the
  // turn once it has the result.
  s.models().script(ModelApi::messages, answer::tool_calls(ModelApi::messages, calls));
  s.models().script(ModelApi::messages, answer::text(ModelApi::messages, "Poll is up."));
  ASSERT_TRUE(s.run().has_value());
  // Fatal, because body(1) below needs a second request.
  ASSERT_GE(s.models().call_count(), 2u);
  // The second request repeats the conversation: its third message holds the tool results, one for
  // the one call.
  const auto results = s.models().body(1)["messages"][2]["content"];
  ASSERT_EQ(results.size(), 1u);
  const auto text = results[0].value("content", "");
  EXPECT_TRUE(text.starts_with("Created poll [") && text.ends_with("].")) << text;
  EXPECT_EQ(text.find("seq"), std::string::npos) << text;
}

TEST(ExtrasInTheTurnLoop, AChoiceEndsTheTaskAsWaiting) {
  using namespace tool_session;
  ToolSession s;
  const std::vector<zarnet_testing::ModelToolCall> calls{
      {.id = "toolu_1",
       .name = "ask_choice",
       .arguments = {{"people", {"Ada"}}, {"question", "Which day?"}, {"options", {"Mon", "Tue"}}}},
  };
  s.models().script(ModelApi::messages, answer::tool_calls(ModelApi::messages, calls));
  // Scripted but not to be fetched: the single model call checked below shows that the choice
  // ended the task.
  s.models().script(ModelApi::messages, answer::text(ModelApi::messages, "Never asked for."));
  ASSERT_TRUE(s.run().has_value());
  EXPECT_EQ(s.models().call_count(), 1u);
  bool waiting = false;
  bool asked = false;
  // Other events may be published too, so the loop skips what it can't decode and remembers a
  // match from any position.
  for (const auto& published : s.chat().publishes()) {
    auto header = zarnet_proto::event::decode_header(published.publish.event().header());
    if (!header) continue;
    if (header->type() == "zarnet.agent.v1.Activity") {
      auto activity = zarnet_proto::pb::decode<zarnet::agent::v1::Activity>(published.publish.event().body());
      waiting = waiting || (activity && (activity->title() == "Waiting for an answer from Ada." ||
                                         activity->summary() == "Waiting for an answer from Ada."));
    }
    if (header->type() == "zarnet.chat.v1.Message") {
      auto message = zarnet_proto::pb::decode<zarnet::chat::v1::Message>(published.publish.event().body());
      asked = asked || (message && message->text() == "@Ada Which day?\n1. Mon\n2. Tue");
    }
  }
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(asked);
}

}  // namespace
