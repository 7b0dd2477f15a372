// Messages for later: the due time, the scheduled message as the server holds it, the
// countdown and the personal reminder.
#include "zarnet_agent/extras.hpp"

#include "zarnet_agent/context.hpp"

#include "place_support.hpp"
#include "tool_session.hpp"

#include "zarnet/personal/v1/personal.pb.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace place_support;
using zarnet_agent::extras::parse_when;
using zarnet_agent::model::Json;

// A fixed time passed to parse_when, so that the table can state due times as exact sums.
constexpr std::int64_t now = 1'700'000'000'000;
// 365 days: 31,536,000 seconds of 1000 ms each. Leap days play no part in the limit.
constexpr std::int64_t year_ms = 31'536'000'000;

struct WhenCase {
  std::string name;
  Json arguments;
  // The alternative held also tells whether the case must succeed: a number is a due time, a
  // string the exact failure message.
  std::variant<std::int64_t, std::string> expected;  // the due time or the failure
};

class ParseWhen : public testing::TestWithParam<WhenCase> {};

TEST_P(ParseWhen, GivesTheDueTimeOrTheFailure) {
  const auto& c = GetParam();
  const auto due = parse_when(c.arguments, now);
  if (const auto* ms = std::get_if<std::int64_t>(&c.expected)) {
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(due.has_value()) << c.name << ": " << due.error().message();
    EXPECT_EQ(*due, *ms) << c.name;
  } else {
    ASSERT_FALSE(due.has_value()) << c.name;
    EXPECT_EQ(due.error().message(), std::get<std::string>(c.expected)) << c.name;
  }
}

// The failure when none of the four fields holds a usable integer. The reminder test further down
// expects it too.
const std::string none = "give in_seconds, in_minutes, in_hours or at_ms";

// An integer at_ms beats the delays; it must lie after now and no later than the end of 9999,
// without the one-year limit. Otherwise the first delay that is an integer decides, even when it
// is invalid: in_seconds -1 fails although in_minutes 5 would do. Strings, fractions, 30.0 and
// values above signed 64 bits are passed over, so "10" seconds with 2 minutes gives now + 120'000.
// A delay of exactly one year passes, 8760 hours being 31,536,000 seconds. Huge hour counts must
// end in a range failure, not in a wrapped product.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseWhen,
    testing::Values(
        WhenCase{"at_ms now", {{"at_ms", now}}, "at_ms is in the past"},
        WhenCase{"at_ms a millisecond ahead", {{"at_ms", now + 1}}, now + 1},
        WhenCase{"at_ms ten years ahead", {{"at_ms", now + 10 * year_ms}}, now + 10 * year_ms},
        WhenCase{"at_ms over the delays", {{"at_ms", now + 5}, {"in_seconds", 30}}, now + 5},
        WhenCase{"at_ms as a string", {{"at_ms", "1800000000000"}, {"in_seconds", 30}}, now + 30'000},
        WhenCase{"at_ms zero", {{"at_ms", 0}}, "at_ms is in the past"},
        WhenCase{"at_ms negative", {{"at_ms", -5}}, "at_ms is in the past"},
        WhenCase{"at_ms at the end of 9999", {{"at_ms", 253402300799999LL}}, 253402300799999LL},
        WhenCase{"at_ms beyond 9999", {{"at_ms", 253402300800000LL}}, "at_ms is beyond the year 9999"},
        WhenCase{"no delay", {{"in_seconds", 0}}, "the delay must be positive"},
        WhenCase{"a negative delay", {{"in_seconds", -5}}, "the delay must be positive"},
        WhenCase{"exactly a year", {{"in_seconds", 31536000}}, now + year_ms},
        WhenCase{"a second past a year", {{"in_seconds", 31536001}}, "at most one year ahead"},
        WhenCase{"a year in hours", {{"in_hours", 8760}}, now + year_ms},
        WhenCase{"an hour past a year", {{"in_hours", 8761}}, "at most one year ahead"},
        WhenCase{"minutes", {{"in_minutes", 5}}, now + 300'000},
        WhenCase{"a fraction", {{"in_minutes", 1.5}}, none},
        WhenCase{"a whole number with a point", {{"in_seconds", 30.0}}, none},
        WhenCase{"an exponent", {{"in_seconds", Json::parse("1e2")}}, none},
        WhenCase{"hours that overflow", {{"in_hours", 9223372036854775807LL}}, "at most one year ahead"},
        WhenCase{"negative hours that overflow", {{"in_hours", -9223372036854775807LL}}, "the delay must be positive"},
        WhenCase{"the first integer decides", {{"in_seconds", -1}, {"in_minutes", 5}}, "the delay must be positive"},
        WhenCase{"a string lets the next decide", {{"in_seconds", "10"}, {"in_minutes", 2}}, now + 120'000},
        WhenCase{"beyond 64 bits is no integer", {{"in_seconds", 18446744073709551615ULL}}, none},
        WhenCase{"nothing", Json::object(), none},
        WhenCase{"no object", Json::array({1, 2}), none}));

// Without a given time, the clock of the product decides.
TEST(ParseWhenNow, UsesTheRealClock) {
  // Read before the call, so the clock inside parse_when is at least this value. As at_ms equal to
  // now counts as past, the next check holds even within the same millisecond.
  const auto before = zarnet_agent::extras::now_ms();
  EXPECT_EQ(parse_when({{"at_ms", before}}).error().message(), "at_ms is in the past");
  const auto due = parse_when({{"in_seconds", 30}});
  ASSERT_TRUE(due.has_value());
  // The due time lies between the two clock readings plus 30 seconds, as the exact moment inside
  // the call is unknown.
  EXPECT_GE(*due, before + 30'000);
  EXPECT_LE(*due, zarnet_agent::extras::now_ms() + 30'000);
}

// Runs a tool by name against the fixture's server and returns its answer, so that a test can
// compare what the model is told with what the server holds.
class Later : public PlaceTest {
protected:
  // Runs one of the three tools in a place, in the thread of `root` when given.
  std::expected<zarnet_agent::tools::Answer, zarnet_agent::Error> call(
      std::string name, Json arguments, std::string root = {}) {
    // Filled from inside the coroutine by reference. The optional tells "did not run" apart from a
    // tool that ran and failed.
    std::optional<std::expected<zarnet_agent::tools::Answer, zarnet_agent::Error>> out;
    with_place(std::move(root), [&](Place& place) -> asio::awaitable<void> {
      out = co_await zarnet_agent::extras::call(place, name, arguments);
    });
    EXPECT_TRUE(out.has_value());
    // When the coroutine did not run, the test gets an ordinary error in place of an empty
    // optional.
    return out.value_or(std::unexpected(zarnet_agent::Error::tool("did not run")));
  }
};

TEST_F(Later, ScheduledMessageAsTheServerHoldsIt) {
  auto root_event = message(alice_id, text("plans?"));
  // The id must be taken before the event is moved into the server on the next line.
  const std::string root = id_of(root_event);
  server.store(std::move(root_event));

  // Lower bound for the due time: ten minutes after this reading, or 600'000 ms. The reading taken
  // after the call gives the upper bound.
  const auto before = zarnet_agent::extras::now_ms();
  const auto answer = call("schedule_message", {{"text", "  standup now  "}, {"in_minutes", 10}}, root);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();

  const auto held = server.scheduled();
  ASSERT_EQ(held.size(), 1u);
  const auto& publish = held[0].publish;
  const auto header = zarnet_proto::event::decode_header(publish.event().header());
  ASSERT_TRUE(header.has_value());
  const auto due = publish.deliver_at_ms();
  EXPECT_GE(due, before + 600'000);
  EXPECT_LE(due, zarnet_agent::extras::now_ms() + 600'000);
  // The header carries the delivery time as its creation time, not the moment of the tool call.
  EXPECT_EQ(header->created_at_ms(), due);
  EXPECT_EQ(header->type(), "zarnet.chat.v1.Message");
  EXPECT_EQ(header->scope(), channel);
  // The call ran in a thread, so the message must refer to its root and to nothing else.
  ASSERT_EQ(header->refs_size(), 1);
  EXPECT_EQ(header->refs(0).kind(), zarnet::event::v1::REF_KIND_THREAD_ROOT);
  EXPECT_EQ(header->refs(0).id(), root);

  // The body holds only the trimmed text.
  chat::Message only_text;
  only_text.set_text("standup now");
  // Comparing the encoded bytes, not just the text, also catches any further field set in the
  // body.
  EXPECT_EQ(publish.event().body(), zarnet_proto::pb::encode(only_text));

  // Built from the due time the server holds, so the answer must name the very time that was
  // scheduled.
  const auto when = zarnet_agent::context::time(due);
  EXPECT_EQ(answer->text, "Scheduled for " + when +
                              ". The server sends it if your session key is still valid then; a stopped session's key "
                              "is revoked and the message stays unsent.");
  EXPECT_EQ(answer->summary, "scheduled message for " + when);
}

// The first call has both a blank text and no time, and the failure names the text; that fixes the
// order of the checks. A failed call must leave nothing on the server, neither scheduled nor
// published.
TEST_F(Later, ScheduleChecksTheTextBeforeTheTime) {
  EXPECT_EQ(call("schedule_message", {{"text", "  "}}).error().message(), "give text");
  EXPECT_EQ(call("schedule_message", {{"text", "hi"}, {"at_ms", 5}}).error().message(), "at_ms is in the past");
  EXPECT_TRUE(server.scheduled().empty());
  EXPECT_TRUE(server.publishes().empty());
}

TEST_F(Later, Countdown) {
  struct Case {
    Json arguments;
    std::int64_t seconds;
    std::string text;
  };
  // Seconds that are missing or no integer (2.5, "5") fall back to 60, and a missing or blank text
  // to "Time is up!". The last case is the longest countdown allowed, exactly one year.
  const std::vector<Case> cases{
      {Json::object(), 60, "Time is up!"},
      {{{"seconds", 2.5}}, 60, "Time is up!"},
      {{{"seconds", "5"}}, 60, "Time is up!"},
      {{{"seconds", 5}, {"text", "   "}}, 5, "Time is up!"},
      {{{"seconds", 31536000}, {"text", " Go! "}}, 31536000, "Go!"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto before = zarnet_agent::extras::now_ms();
    const auto answer = call("make_countdown", cases[i].arguments);
    ASSERT_TRUE(answer.has_value()) << cases[i].arguments;
    const auto held = server.scheduled();
    // The server keeps the messages of earlier rounds, so round i must end with i + 1 of them, the
    // newest at the back.
    ASSERT_EQ(held.size(), i + 1);
    const auto& publish = held.back().publish;
    const auto due = publish.deliver_at_ms();
    EXPECT_GE(due, before + cases[i].seconds * 1000) << cases[i].arguments;
    EXPECT_LE(due, zarnet_agent::extras::now_ms() + cases[i].seconds * 1000) << cases[i].arguments;
    chat::Message body;
    ASSERT_TRUE(zarnet_proto::pb::decode(publish.event().body(), body));
    EXPECT_EQ(body.text(), cases[i].text);
    const auto when = zarnet_agent::context::time(due);
    EXPECT_EQ(answer->text, "Countdown set for " + when +
                                ". It is sent then if your session key is still valid; a stopped session's key is "
                                "revoked.");
    EXPECT_EQ(answer->summary, "countdown for " + when);
  }
  // An integer out of range is refused, unlike a value of another type, which silently becomes 60.
  for (const Json& arguments : {Json{{"seconds", 0}}, Json{{"seconds", 31536001}}, Json{{"seconds", -3}}}) {
    EXPECT_EQ(call("make_countdown", arguments).error().message(), "seconds must be between 1 and a year");
  }
  // Still one message per successful case, so the three refused calls scheduled nothing.
  EXPECT_EQ(server.scheduled().size(), cases.size());
}

TEST_F(Later, ReminderInThePersonalScope) {
  auto about_event = message(alice_id, text("the quarterly numbers"));
  const std::string about = id_of(about_event);
  server.store(std::move(about_event));
  // The model refers to messages by this short form, while the reminder must carry the full id.
  const std::string short_id = zarnet_agent::place::short_id(about);

  struct Case {
    Json arguments;
    bool about_message;
  };
  // The text is trimmed. A message id may come in square brackets, and a message that is no
  // string, such as 42, is ignored without failing the call.
  const std::vector<Case> cases{
      {{{"text", " check the numbers "}, {"in_hours", 1}}, false},
      {{{"text", "check the numbers"}, {"in_hours", 1}, {"message", "[" + short_id + "]"}}, true},
      {{{"text", "check the numbers"}, {"in_hours", 1}, {"message", 42}}, false},
  };
  for (const auto& c : cases) {
    // Events pile up over the rounds, so the count before the call shows that exactly one was
    // added.
    const auto published = server.publishes().size();
    const auto answer = call("remind_later", c.arguments);
    ASSERT_TRUE(answer.has_value()) << c.arguments << ": " << answer.error().message();
    const auto all = sent(server);
    ASSERT_EQ(all.size(), published + 1);
    const auto& reminder = all.back();
    EXPECT_EQ(reminder.header.type(), "zarnet.personal.v1.Reminder");
    EXPECT_EQ(reminder.header.scope(), "personal");
    // The reminder is published at once; its due time travels in the body as remind_at_ms. A
    // scheduled message instead has the server hold it until deliver_at_ms.
    EXPECT_EQ(reminder.deliver_at_ms, 0);
    const auto body = body_of<zarnet::personal::v1::Reminder>(reminder);
    EXPECT_EQ(body.text(), "check the numbers");
    const auto when = zarnet_agent::context::time(body.remind_at_ms());
    EXPECT_EQ(answer->text, "Reminder set for " + when + " in your personal reminders.");
    EXPECT_EQ(answer->summary, "reminder for " + when);
    if (c.about_message) {
      // Channel and reference go together: both are set when the reminder is about a message, and
      // neither otherwise.
      EXPECT_EQ(body.channel(), channel);
      ASSERT_EQ(reminder.header.refs_size(), 1);
      EXPECT_EQ(reminder.header.refs(0).kind(), 2);
      EXPECT_EQ(reminder.header.refs(0).id(), about);
    } else {
      EXPECT_EQ(body.channel(), "");
      EXPECT_EQ(reminder.header.refs_size(), 0);
    }
  }
}

// The order is time, text, then message, the reverse of schedule_message for the first two: a
// blank text without a time fails on the time. A message id that can't be found fails the whole
// call, so no reminder is published without its reference.
TEST_F(Later, ReminderChecksTheTimeFirst) {
  EXPECT_EQ(call("remind_later", {{"text", " "}}).error().message(), none);
  EXPECT_EQ(call("remind_later", {{"text", " "}, {"in_seconds", 5}}).error().message(), "give text");
  EXPECT_EQ(call("remind_later", {{"text", "x"}, {"in_seconds", 5}, {"message", "abcdefabcdef"}}).error().message(),
            "no message abcdefabcdef in this thread");
  EXPECT_TRUE(server.publishes().empty());
}

TEST(TimeToolsInTheTurnLoop, GetTimeAndASchedule) {
  tool_session::ToolSession s;
  namespace answer = zarnet_testing::model_answer;
  using zarnet_testing::ModelApi;
  const std::vector<zarnet_testing::ModelToolCall> calls{
      {.id = "toolu_1", .name = "get_time", .arguments = {{"timezone", "Europe/Paris"}}},
      {.id = "toolu_2", .name = "schedule_message", .arguments = {{"text", "tea time"}, {"in_seconds", 30}}},
  };
  // The first scripted answer asks for both tools at once; the second is plain text, which ends
  // the turn. Hence exactly two calls to the model.
  s.models().script(ModelApi::messages, answer::tool_calls(ModelApi::messages, calls));
  s.models().script(ModelApi::messages, answer::text(ModelApi::messages, "Set."));
  ASSERT_TRUE(s.run().has_value());
  ASSERT_EQ(s.models().call_count(), 2u);

  // The second request, at index 1, returns both results in a single message and in the order of
  // the calls: get_time at 0, schedule_message at 1.
  const auto results = s.models().body(1)["messages"][2]["content"];
  ASSERT_EQ(results.size(), 2u);
  const auto now_text = results[0].value("content", "");
  EXPECT_TRUE(now_text.starts_with("Now: ")) << now_text;
  // The real clock is used, so just the fixed parts of the text can be checked.
  EXPECT_NE(now_text.find("[Europe/Paris] (Unix ms "), std::string::npos) << now_text;
  EXPECT_TRUE(results[1].value("content", "").starts_with("Scheduled for ")) << results[1];

  const auto held = s.chat().scheduled();
  ASSERT_EQ(held.size(), 1u);
  chat::Message body;
  ASSERT_TRUE(zarnet_proto::pb::decode(held[0].publish.event().body(), body));
  EXPECT_EQ(body.text(), "tea time");
}

}  // namespace
