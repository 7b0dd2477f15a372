/*
 * Feeds ACP update params to handle_update() and pump() and compares the activity lines they
 * publish, written out as short strings, with the expected ones, together with the reply and cost
 * left in the session state. Each table case gets its own session on one shared fake server, and a
 * mark in the list of publishes separates its lines from earlier ones. Within a case the order
 * counts, because later updates edit the line an earlier one started. The last test calls the
 * summary and cost helpers directly for their edge values.
 */
#include "zarnet_agent_host/acp_updates.hpp"

#include "servers.hpp"
#include "shared.hpp"

#include "zarnet_testing/run.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zarnet_agent_host::session {
namespace {

namespace asio = boost::asio;
namespace agent_pb = zarnet::agent::v1;
using Json = nlohmann::json;
using testing::Servers;

// The activity lines published from the given publish on: "new" or "edit" (an update
// of an earlier line), the kind and state, the title and text; life-cycle lines carry
// their cost.
std::vector<std::string> card_lines(Servers& s, std::size_t from) {
  std::vector<std::string> out;
  // The list holds refused publishes too: pumped() finds its refused plan in it. So these lines
  // show what was sent, not what the server kept.
  const auto published = s.chat().publishes();
  for (std::size_t i = from; i < published.size(); ++i) {
    const auto& event = published[i].publish.event();
    auto header = zarnet_proto::event::decode_header(event.header());
    if (!header || header->type() != "zarnet.agent.v1.Activity") continue;
    auto activity = zarnet_proto::pb::decode<agent_pb::Activity>(event.body());
    if (!activity) continue;
    // Cuts the enum's prefix off the generated name, so ACTIVITY_KIND_TOOL_CALL reads TOOL_CALL
    // and ACTIVITY_STATUS_DONE reads DONE.
    std::string kind = agent_pb::ActivityKind_Name(activity->kind()).substr(std::string("ACTIVITY_KIND_").size());
    std::string state = agent_pb::ActivityStatus_Name(activity->status()).substr(std::string("ACTIVITY_STATUS_").size());
    // An edit is told from a new line by its refs: an event that refers to no earlier one starts a
    // line of its own.
    std::string line = fmt::format("{} {} {} {}|{}", header->refs().empty() ? "new" : "edit", kind, state,
                                   activity->title(), activity->summary());
    if (activity->kind() == agent_pb::ACTIVITY_KIND_LIFECYCLE) line += fmt::format(" cost={}", activity->usage().cost_micros());
    out.push_back(std::move(line));
  }
  return out;
}

struct Case {
  std::string name;
  std::vector<std::string> updates;  // the params' "update" members, in order
  std::vector<std::string> lines;    // card_lines after them
  std::string reply;                 // the state's reply after them
  // Signed here although the published cost is unsigned, so a value above the signed range appears
  // as a negative number in the state.
  std::int64_t cost = 0;             // the state's cost_micros after them
  // Together with waiting this decides the life-cycle line. With working it is RUNNING with
  // "Working on it."; with a waiting text it is PENDING with that text; with neither it is PENDING
  // with "Waiting for news in the thread.".
  bool working = false;              // set in the state before the updates
  std::optional<std::string> waiting;
};

// Fifty characters over the limit: the published line keeps the first 200 and adds an ellipsis.
const std::string long_line(250, 'x');
const std::string clipped = std::string(200, 'x') + "\u2026";

// A call's label is its name without the server prefix, so "mcp__zarnet__post_message" gives
// "post_message" and "x__run" gives "run"; without a name the title serves, and without both the
// word "tool". A missing status reads as RUNNING. For hidden tools nothing follows the bar,
// neither title, input nor later content. An update replaces the text only when its content yields
// a line, so its own title doesn't. A plan entry without usable members still takes a row, as "-
// [pending] ".
std::vector<Case> cases() {
  return {
      {"a name with our server's prefix",
       {R"({"sessionUpdate":"tool_call","toolCallId":"c1","name":"mcp__zarnet__post_message","title":"Post it","status":"pending"})"},
       {"new TOOL_CALL PENDING post_message|Post it"}},
      {"a name without a prefix",
       {R"({"sessionUpdate":"tool_call","toolCallId":"c1","name":"get_time","status":"completed"})"},
       {"new TOOL_CALL DONE get_time|get_time"}},
      {"no name but a title",
       {R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Run the tests","status":"in_progress"})"},
       {"new TOOL_CALL RUNNING Run the tests|Run the tests"}},
      {"neither name nor title",
       {R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"","status":"failed"})"},
       {"new TOOL_CALL FAILED tool|tool"}},
      {"a hidden tool shows no text",
       {R"({"sessionUpdate":"tool_call","toolCallId":"c1","name":"mcp__zarnet__remember","title":"Remember","rawInput":{"text":"the code word"}})"},
       {"new TOOL_CALL RUNNING remember|"}},
      {"a post into another conversation is hidden",
       {R"({"sessionUpdate":"tool_call","toolCallId":"c1","name":"mcp__zarnet__post_message","rawInput":{"channel":"random","text":"hi"}})"},
       {"new TOOL_CALL RUNNING post_message|"}},
      {"the raw input's public summary",
       {R"({"sessionUpdate":"tool_call","toolCallId":"c1","name":"mcp__zarnet__get_time","title":"Time","rawInput":{"zone":"Europe/Paris"}})"},
       {"new TOOL_CALL RUNNING get_time|zone: Europe/Paris"}},
      {"an update with a diff",
       {R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Edit","status":"pending"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","content":[{"type":"diff","oldText":"a","newText":"b"},{"type":"diff","path":"/workspace/notes.md","newText":"b"}]})"},
       {"new TOOL_CALL PENDING Edit|Edit", "edit TOOL_CALL DONE Edit|edited /workspace/notes.md"}},
      {"an update's text after blank lines, clipped",
       {R"({"sessionUpdate":"tool_call","toolCallId":"c1","name":"x__run"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","title":"Ran it","content":[7,{"type":"content","content":{"type":"text","text":"\n  \r\n)" +
            long_line + R"(\nmore"}}]})"},
       {"new TOOL_CALL RUNNING run|run", "edit TOOL_CALL RUNNING run|" + clipped}},
      {"an update's own title and a content without a line leave the line as it was",
       {R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Read"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","title":"Reading now","status":"failed","content":[{"type":"content","content":{"type":"text","text":" \n "}}]})"},
       {"new TOOL_CALL RUNNING Read|Read", "edit TOOL_CALL FAILED Read|Read"}},
      {"an update may name the call",
       {R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Read"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","name":"mcp__zarnet__read_thread","title":"Reading"})"},
       {"new TOOL_CALL RUNNING Read|Read", "edit TOOL_CALL RUNNING read_thread|Read"}},
      {"a hidden call's content stays out",
       {R"({"sessionUpdate":"tool_call","toolCallId":"c1","name":"read_note"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","content":[{"type":"diff","path":"/a"}]})"},
       {"new TOOL_CALL RUNNING read_note|", "edit TOOL_CALL DONE read_note|"}},
      {"an update for an unknown id",
       {R"({"sessionUpdate":"tool_call_update","toolCallId":"c9","status":"completed"})"},
       {}},
      {"plans: all completed, then one in progress, then none",
       {R"({"sessionUpdate":"plan","entries":[{"content":"Read","status":"completed"},{"content":"Answer","status":"completed"}]})",
        R"({"sessionUpdate":"plan","entries":[{"content":"Read","status":"completed"},{"content":"Answer","status":"in_progress"},{"status":7},"odd"]})",
        R"({"sessionUpdate":"plan"})"},
       {"new PLAN DONE Plan|- [completed] Read\n- [completed] Answer",
        "edit PLAN RUNNING Plan|- [completed] Read\n- [in_progress] Answer\n- [pending] \n- [pending] ",
        "edit PLAN RUNNING Plan|"}},
      {"a cost in US dollars, rounded",
       {R"({"sessionUpdate":"usage_update","used":10,"size":100,"cost":{"amount":0.0123456,"currency":"USD"}})"},
       {"new LIFECYCLE PENDING |Waiting for news in the thread. cost=12346"},
       "",
       12346},
      {"half a millionth goes up",
       {R"({"sessionUpdate":"usage_update","cost":{"amount":0.0000025,"currency":"USD"}})"},
       {"new LIFECYCLE PENDING |Waiting for news in the thread. cost=3"},
       "",
       3},
      {"a negative amount is nothing, another currency changes nothing, while working",
       {R"({"sessionUpdate":"usage_update","cost":{"amount":-2,"currency":"USD"}})",
        R"({"sessionUpdate":"usage_update","cost":{"amount":0.5,"currency":"EUR"}})",
        R"({"sessionUpdate":"usage_update","cost":{"amount":0.5,"currency":"USD"}})",
        R"({"sessionUpdate":"usage_update","cost":{"amount":"1","currency":"USD"}})"},
       {"new LIFECYCLE RUNNING |Working on it. cost=0", "edit LIFECYCLE RUNNING |Working on it. cost=0",
        "edit LIFECYCLE RUNNING |Working on it. cost=500000", "edit LIFECYCLE RUNNING |Working on it. cost=500000"},
       "",
       500000,
       true},
      {"a cost beyond the range, while waiting",
       {R"({"sessionUpdate":"usage_update","cost":{"amount":1e30,"currency":"USD"}})"},
       {"new LIFECYCLE PENDING |Waiting for approval. cost=18446744073709551615"},
       "",
       -1,  // the largest unsigned value, bit for bit
       false,
       "Waiting for approval."},
      {"reply chunks in order, unknown kinds and shapes ignored",
       {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"It is "}})",
        R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}})",
        R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AAAA"}})",
        R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"42."}})",
        R"({"sessionUpdate":"current_mode_update","currentModeId":"code"})", R"({"sessionUpdate":7})", R"("plan")"},
       {},
       "It is 42."},
  };
}

asio::awaitable<void> table(Servers* s) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // A session for each case, since the cases reuse the call id "c1": in a shared session a call
    // could be taken for one of an earlier case, and reply and cost would add up.
    auto shared = co_await testing::shared_on(*s);
    if (!shared) {
      ADD_FAILURE() << "no session";
      co_return;
    }
    {
      // Set under the lock, and the block releases it before handle_update() works on the same
      // state.
      auto held = co_await shared->lock.lock();
      shared->state.working = c.working;
      shared->state.waiting = c.waiting;
    }
    // Taken after the session is open, so whatever opening it publishes is not counted as a line
    // of the case.
    const std::size_t mark = s->chat().publishes().size();
    for (const std::string& update : c.updates) {
      Json params = {{"sessionId", "acp-1"}, {"update", Json::parse(update)}};
      auto handled = co_await handle_update(*shared, params);
      // Holds for the ignored kinds and shapes too: an update that can't be used is passed over
      // and is not an error.
      EXPECT_TRUE(handled.has_value()) << update;
    }
    EXPECT_EQ(card_lines(*s, mark), c.lines);
    auto held = co_await shared->lock.lock();
    EXPECT_EQ(shared->state.reply, c.reply);
    EXPECT_EQ(shared->state.cost_micros, c.cost);
  }
  // Params without an update, or whose update is no object.
  auto shared = co_await testing::shared_on(*s);
  const std::size_t mark = s->chat().publishes().size();
  // Null, an array, an update that is a string, and an update's members without the "update"
  // wrapper. The JSON library reads a braced list of pairs that start with a string as an object,
  // so the last two are objects. All four must succeed and publish nothing.
  const std::vector<Json> odd = {Json(), Json::array(), Json{{"update", "plan"}}, Json{{"sessionUpdate", "plan"}}};
  for (const Json& params : odd) {
    auto handled = co_await handle_update(*shared, params);
    EXPECT_TRUE(handled.has_value());
  }
  EXPECT_EQ(card_lines(*s, mark), std::vector<std::string>{});
}

TEST(AcpUpdates, EachKindOnTheCard) {
  Servers s;
  zarnet_testing::run([&] { return table(&s); });
}

// The pump goes on after a failed card write, and ends with its queue.
asio::awaitable<void> pumped(Servers* s) {
  auto shared = co_await testing::shared_on(*s);
  if (!shared) {
    ADD_FAILURE() << "no session";
    co_return;
  }
  zarnet_platform::async::Queue<Json> updates;
  int refused = 0;
  s->chat().on_publish([&refused](const zarnet_testing::Published&) {
    // Counts the publishes and refuses only the first, which belongs to the first plan in the
    // queue.
    if (refused++ == 0) return zarnet_testing::Verdict{zarnet_testing::verdict::Reject{.code = 3, .message = "no"}};
    return zarnet_testing::Verdict{zarnet_testing::verdict::Accept{}};
  });
  updates.push(Json::parse(R"({"update":{"sessionUpdate":"plan","entries":[]}})"));
  // The content has no type, yet its text still goes into the reply; in the table a chunk typed as
  // an image does not. It stands between the two plans to show that the pump goes on right after
  // the refusal.
  updates.push(Json::parse(R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"done"}}})"));
  updates.push(Json::parse(R"({"update":{"sessionUpdate":"plan","entries":[{"content":"a","status":"completed"}]}})"));
  // Closed before the pump starts: it still takes the three updates already queued and then
  // returns. With an open queue the co_await below would keep waiting for more.
  updates.close();
  co_await pump(updates, shared);
  auto held = co_await shared->lock.lock();
  EXPECT_EQ(shared->state.reply, "done");
  // Set by the second plan, whose write was accepted.
  EXPECT_TRUE(shared->state.plan_line.has_value());
  // The refused plan left no line to replace: the next plan starts one.
  const std::vector<std::string> lines = {"new PLAN RUNNING Plan|", "new PLAN DONE Plan|- [completed] a"};
  EXPECT_EQ(card_lines(*s, 0), lines);
}

TEST(AcpUpdates, ThePumpOutlivesAFailedWrite) {
  Servers s;
  zarnet_testing::run([&] { return pumped(&s); });
}

TEST(AcpUpdates, ContentSummaryAndMicros) {
  // Only an array can give a summary. In the next check a terminal entry gives none, and neither
  // does a path whose entry isn't typed as a diff.
  EXPECT_EQ(content_summary(Json::object()), std::nullopt);
  EXPECT_EQ(content_summary(Json::parse(R"([{"type":"terminal","terminalId":"t"},{"path":"/a"}])")), std::nullopt);
  // The summary is the first line that has text, without the spaces around it.
  EXPECT_EQ(content_summary(Json::parse(R"([{"type":"content","content":{"type":"text","text":"  first  \nsecond"}}])")),
            "first");
  // Amounts too large for the unsigned range end at this value instead of wrapping round.
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  struct Row {
    double amount;
    std::uint64_t micros;
  };
  // Micros are millionths, rounded with halves going up: 0.0000025 is 2.5 and gives 3, 0.0000024
  // is 2.4 and gives 2. Negative amounts give 0. The rows 1.8e13 and 1.9e13 lie on either side of
  // the limit of about 1.8447e19 micros: the first still converts exactly, the second is held at
  // the maximum.
  const Row rows[] = {{0.0123456, 12346}, {0.0000025, 3}, {0.0000024, 2}, {0.0000005, 1}, {0.0000004, 0},
                      {1e-12, 0},         {-0.5, 0},      {0, 0},         {12.5, 12500000}, {1.8e13, 18000000000000000000u}, {1.9e13, most},
                      {1e30, most}};
  // Prints the amount on failure, since the rows have no names.
  for (const Row& row : rows) EXPECT_EQ(micros_of(row.amount), row.micros) << row.amount;
}

}  // namespace
}  // namespace zarnet_agent_host::session
