/*
 * Checks the activity card: cutting texts to length, pricing tokens, and the lines a Card
 * publishes to the chat. The first tests call plain functions or a Card alone. The CardLines tests
 * run a coroutine against the fake server through with_place, then decode what was published and
 * compare its refs, texts and usage. A line's first event gives it its id, and later events point
 * back to that id, so the order of the calls matters.
 */
#include "zarnet_agent/card.hpp"

#include "place_support.hpp"

#include <gmock/gmock.h>

#include <cmath>
#include <limits>

namespace {

using namespace place_support;
using zarnet_agent::card::Card;
using zarnet_agent::card::clip;
using zarnet_agent::card::cost_micros;
using zarnet_agent::card::Prices;
namespace agent = zarnet::agent::v1;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The limit counts characters, not bytes, and the ellipsis comes on top of it: 201 letters at a
// limit of 200 give 200 letters and the mark.
TEST(Clip, CountsCharactersAndNeverSplitsOne) {
  const std::string ellipsis = "\u2026";
  struct Case {
    std::string name;
    std::string text;
    std::size_t n;
    std::string clipped;
  };
  // "é" takes two bytes, so 200 of them are 400 bytes and still fit. At a limit of 0 a text
  // shrinks to the bare ellipsis, but an empty text gets none, as nothing was cut. The last
  // literal is split in two because "b" would otherwise be read as part of the hex escape.
  const std::vector<Case> cases{
      {"200 characters stay", repeat("a", 200), 200, repeat("a", 200)},
      {"201 characters lose one", repeat("a", 201), 200, repeat("a", 200) + ellipsis},
      {"200 two-byte characters stay", repeat("é", 200), 200, repeat("é", 200)},
      {"201 four-byte characters", repeat("😀", 201), 200, repeat("😀", 200) + ellipsis},
      {"a cut right after a wide character", "ab✓cd", 3, "ab✓" + ellipsis},
      {"nothing is cut to nothing", "abc", 0, ellipsis},
      {"the empty text", "", 0, ""},
      {"stray bytes count as characters", "a\xff\xfe" "b", 2, "a\xff" + ellipsis},
  };
  for (const auto& c : cases) EXPECT_EQ(clip(c.text, c.n), c.clipped) << c.name;
}

// A price in dollars per million tokens is the same number in millionths of a dollar per token, so
// tokens times price needs no further scaling.
TEST(Cost, InMillionthsOfADollar) {
  const Prices prices{.input = 3, .output = 15, .cached_input = 0.3};
  // Cached tokens are part of the input and are taken out of it first: 800,000 × 3 + 200,000 × 0.3
  // + 10,000 × 15 = 2,400,000 + 60,000 + 150,000.
  EXPECT_EQ(cost_micros(prices, 1'000'000, 10'000, 200'000), 2'610'000u);
  // More cached than input: the input part counts nothing.
  EXPECT_EQ(cost_micros(prices, 100, 0, 1'000), 300u);
  EXPECT_EQ(cost_micros({}, 1'000'000, 1'000'000, 0), 0u);
  // Halves round away from zero.
  EXPECT_EQ(cost_micros({.input = 0.5}, 1, 0, 0), 1u);
  EXPECT_EQ(cost_micros({.input = 0.49}, 1, 0, 0), 0u);
  // Converting a negative, NaN or too large double to an unsigned integer is undefined in C++, so
  // the results are pinned: negative and NaN give 0, too large and infinite give the maximum.
  EXPECT_EQ(cost_micros({.input = -3}, 10, 0, 0), 0u);
  EXPECT_EQ(cost_micros({.input = std::nan("")}, 10, 0, 0), 0u);
  EXPECT_EQ(cost_micros({.input = 1e300}, 10, 0, 0), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(cost_micros({.input = std::numeric_limits<double>::infinity()}, 1, 0, 0),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(CardState, TakesTheEndpointsModelAndPrices) {
  api::ModelEndpoint endpoint;
  endpoint.set_model("big-model");
  endpoint.set_input_price(3);
  endpoint.set_output_price(15);
  endpoint.set_cached_input_price(0.3);
  const auto card = Card::of_session("s1", &endpoint);
  EXPECT_EQ(card.session(), "s1");
  EXPECT_EQ(card.model(), "big-model");
  EXPECT_EQ(card.prices().output, 15);
  EXPECT_FALSE(card.lifecycle_id());
  // A session may have no endpoint; the model is then empty and the prices are zero, so its cost
  // comes out as 0.
  const auto bare = Card::of_session("s2", nullptr);
  EXPECT_EQ(bare.model(), "");
  EXPECT_EQ(bare.prices().input, 0);
}

TEST(CardState, ALifecycleIdOfAnotherLengthIsNone) {
  Card card{"s", "m", {}};
  card.resume_lifecycle(std::string(32, 'x'));
  ASSERT_TRUE(card.lifecycle_id());
  EXPECT_EQ(card.lifecycle_id()->to_string(), std::string(32, 'x'));
  // A wrong length also clears an id held before: the empty string comes right after the valid one
  // and must leave none.
  for (const auto& odd : {std::string{}, std::string(31, 'x'), std::string(33, 'x')}) {
    card.resume_lifecycle(odd);
    EXPECT_FALSE(card.lifecycle_id()) << odd.size();
  }
}

// One published activity, decoded, with the event id the server recorded for it.
struct Seen {
  zarnet::event::v1::EventHeader header;
  agent::Activity activity;
  std::string id;
};

// Returns the activities in the order they were sent. Events the server rejected are included, so
// the size counts attempts and not accepted lines.
std::vector<Seen> activities(const zarnet_testing::FakeChatServer& server) {
  std::vector<Seen> out;
  for (const auto& p : server.publishes()) {
    Seen s{*zarnet_proto::event::decode_header(p.publish.event().header()), {}, p.event_id};
    EXPECT_EQ(s.header.type(), "zarnet.agent.v1.Activity");
    // EXPECT is used because the fatal ASSERT macros only work in functions that return void.
    EXPECT_TRUE(zarnet_proto::pb::decode(p.publish.event().body(), s.activity));
    out.push_back(std::move(s));
  }
  return out;
}

// Turns the refs into plain pairs that can be compared in one step. In the tests below, kind 1
// carries the thread's root and kind 2 the line being updated.
std::vector<std::pair<int, std::string>> refs_of(const Seen& s) {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& r : s.header.refs()) out.emplace_back(r.kind(), r.id());
  return out;
}

using CardLines = PlaceTest;

TEST_F(CardLines, WritesAndUpdatesALine) {
  const Card card{"s1", "m", {}};
  with_place([&](Place& place) -> asio::awaitable<void> {
    // No ref means a new line. Title and summary are each one character over their limits of 200
    // and 1000, so that both get cut.
    auto line = co_await card.write(place, std::nullopt, agent::ACTIVITY_KIND_TOOL_CALL,
                                    agent::ACTIVITY_STATUS_RUNNING, repeat("t", 201), repeat("s", 1001));
    CO_ASSERT(line.has_value());
    EXPECT_EQ(line->size(), 32u);
    auto again = co_await card.write(place, *line, agent::ACTIVITY_KIND_TOOL_CALL, agent::ACTIVITY_STATUS_DONE,
                                     "read_thread", "read 3 messages");
    CO_ASSERT(again.has_value());
    // An update returns the id of the line, not of the event just sent, so the caller can go on
    // using one id.
    EXPECT_EQ(*again, *line);
    // A ref that is present but empty is not the same as no ref: it counts as an id of the wrong
    // length and fails.
    const std::optional<std::string> no_ref = std::string();
    auto empty = co_await card.write(place, no_ref, agent::ACTIVITY_KIND_PLAN, agent::ACTIVITY_STATUS_DONE,
                                     "plan", "");
    CO_ASSERT(!empty.has_value());
    EXPECT_NE(empty.error().message().find("ref id must be 32 bytes"), std::string::npos) << empty.error().message();
  });
  const auto seen = activities(server);
  // The call with the empty ref failed before anything was sent.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(refs_of(seen[0]).empty());
  EXPECT_EQ(seen[0].header.scope(), channel);
  EXPECT_EQ(seen[0].activity.session(), "s1");
  EXPECT_EQ(seen[0].activity.kind(), agent::ACTIVITY_KIND_TOOL_CALL);
  EXPECT_EQ(seen[0].activity.status(), agent::ACTIVITY_STATUS_RUNNING);
  EXPECT_EQ(seen[0].activity.title(), repeat("t", 200) + "\u2026");
  EXPECT_EQ(seen[0].activity.summary(), repeat("s", 1000) + "\u2026");
  // Usage belongs to the lifecycle line; a tool line carries none.
  EXPECT_FALSE(seen[0].activity.has_usage());
  EXPECT_EQ(refs_of(seen[1]), (std::vector<std::pair<int, std::string>>{{2, seen[0].id}}));
  EXPECT_EQ(seen[1].activity.title(), "read_thread");
}

// Once the place is hushed, no text may reach the chat, but lines already shown are still updated
// so that their old text goes away.
TEST_F(CardLines, AHushedCardBlanksItsLines) {
  Card card{"s1", "big-model", {.input = 3, .output = 15, .cached_input = 0.3}};
  const std::string shown(32, 'l');
  with_place([&](Place& place) -> asio::awaitable<void> {
    place.hush();
    // A new line would have nothing to show, so none is published. The call still succeeds and
    // returns an empty id.
    auto none = co_await card.write(place, std::nullopt, agent::ACTIVITY_KIND_PLAN, agent::ACTIVITY_STATUS_RUNNING,
                                    "plan", "secret plan");
    CO_ASSERT(none.has_value());
    EXPECT_EQ(*none, "");
    // The caller may pass that empty id back later. While hushed this succeeds and sends nothing,
    // though the same ref fails in the test above.
    const std::optional<std::string> no_ref = std::string();
    auto empty = co_await card.write(place, no_ref, agent::ACTIVITY_KIND_PLAN, agent::ACTIVITY_STATUS_DONE,
                                     "plan", "secret plan");
    CO_ASSERT(empty.has_value());
    EXPECT_EQ(*empty, "");
    auto blanked = co_await card.write(place, shown, agent::ACTIVITY_KIND_ERROR, agent::ACTIVITY_STATUS_FAILED,
                                       "web_fetch", "the secret page");
    CO_ASSERT(blanked.has_value());
    EXPECT_EQ(*blanked, shown);
    EXPECT_TRUE((co_await card.lifecycle(place, agent::ACTIVITY_STATUS_RUNNING, "Working on the secret.",
                                         1'000'000, 10'000, 200'000))
                    .has_value());
  });
  const auto seen = activities(server);
  // Of the four calls, only the update of the shown line and the lifecycle line reach the server.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(refs_of(seen[0]), (std::vector<std::pair<int, std::string>>{{2, shown}}));
  EXPECT_EQ(seen[0].activity.kind(), agent::ACTIVITY_KIND_ERROR);
  EXPECT_EQ(seen[0].activity.status(), agent::ACTIVITY_STATUS_FAILED);
  EXPECT_EQ(seen[0].activity.title(), "");
  EXPECT_EQ(seen[0].activity.summary(), "");
  // The lifecycle line loses its summary and model name but keeps its numbers; the cost is still
  // worked out from the card's prices.
  const auto& life = seen[1].activity;
  EXPECT_EQ(life.summary(), "");
  EXPECT_EQ(life.usage().model(), "");
  EXPECT_EQ(life.usage().input_tokens(), 1'000'000u);
  EXPECT_EQ(life.usage().output_tokens(), 10'000u);
  EXPECT_EQ(life.usage().cached_tokens(), 200'000u);
  EXPECT_EQ(life.usage().cost_micros(), 2'610'000u);
}

TEST_F(CardLines, TheLifecycleLineStartsOnceItIsAcknowledged) {
  Card card{"s1", "big-model", {.input = 3, .output = 15, .cached_input = 0.3}};
  int published = 0;
  // Refuses the first event and accepts those after it, so the first lifecycle call fails and the
  // second is a retry.
  server.on_publish([&](const zarnet_testing::Published&) -> zarnet_testing::Verdict {
    if (++published == 1) return zarnet_testing::verdict::Reject{.code = api::ERROR_CODE_RATE_LIMITED};
    return zarnet_testing::verdict::Accept{};
  });
  // Placing the session in a thread adds the root as a ref to each line.
  const std::string root(32, 'r');
  with_place(root, [&](Place& place) -> asio::awaitable<void> {
    auto failed = co_await card.lifecycle(place, agent::ACTIVITY_STATUS_RUNNING, "Working on it.", 1, 2, 0);
    CO_ASSERT(!failed.has_value());
    // The id is kept only after the server accepts the event. If it were stored earlier, the retry
    // would update a line that does not exist.
    EXPECT_FALSE(card.lifecycle_id());
    EXPECT_TRUE((co_await card.lifecycle(place, agent::ACTIVITY_STATUS_RUNNING, "Working on it.", 1, 2, 0)).has_value());
    CO_ASSERT(card.lifecycle_id().has_value());
    // The caller gives the cost here; the same tokens at the card's prices would come to
    // 2,610,000.
    EXPECT_TRUE((co_await card.lifecycle_with_cost(place, agent::ACTIVITY_STATUS_DONE, "Done.", 1'000'000, 10'000,
                                                   200'000, 42))
                    .has_value());
  });
  const auto seen = activities(server);
  // The rejected attempt is counted too, so the accepted lines are at 1 and 2.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(refs_of(seen[0]), (std::vector<std::pair<int, std::string>>{{1, root}}));
  // The retry has no ref of kind 2: it starts the line afresh.
  EXPECT_EQ(refs_of(seen[1]), (std::vector<std::pair<int, std::string>>{{1, root}}));
  EXPECT_EQ(card.lifecycle_id()->to_string(), seen[1].id);
  EXPECT_EQ(refs_of(seen[2]), (std::vector<std::pair<int, std::string>>{{1, root}, {2, seen[1].id}}));
  const auto& first = seen[1].activity;
  EXPECT_EQ(first.kind(), agent::ACTIVITY_KIND_LIFECYCLE);
  EXPECT_EQ(first.title(), "");
  EXPECT_EQ(first.summary(), "Working on it.");
  EXPECT_EQ(first.usage().model(), "big-model");
  EXPECT_EQ(first.usage().cost_micros(), 33u);  // 3 × 1 + 15 × 2
  EXPECT_EQ(seen[2].activity.status(), agent::ACTIVITY_STATUS_DONE);
  EXPECT_EQ(seen[2].activity.usage().cost_micros(), 42u);  // given, not computed
}

// Pins the exact bytes on the wire. A protobuf tag is the field number times 8 plus the wire type,
// so 0x0a, 0x10, 0x20 and 0x32 are fields 1, 2, 4 and 6 in rising order. The usage is a nested
// message of two bytes.
TEST_F(CardLines, APublishedActivityIsEncodedInFieldOrder) {
  agent::Activity activity;
  activity.set_session("s");
  activity.set_kind(agent::ACTIVITY_KIND_LIFECYCLE);
  activity.set_status(agent::ACTIVITY_STATUS_PENDING);
  activity.mutable_usage()->set_input_tokens(5);
  with_place([&](Place& place) -> asio::awaitable<void> {
    EXPECT_TRUE((co_await zarnet_agent::card::publish(place, std::nullopt, activity)).has_value());
  });
  ASSERT_EQ(server.publishes().size(), 1u);
  // session "s", kind 4, status 1, usage {input 5}: no title, summary or zero counts.
  EXPECT_EQ(server.publishes()[0].publish.event().body(), std::string("\x0a\x01s\x10\x04\x20\x01\x32\x02\x10\x05", 11));
}

}  // namespace
