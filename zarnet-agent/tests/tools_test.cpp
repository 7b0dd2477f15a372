#include "zarnet_agent/tools.hpp"

#include "place_support.hpp"

#include "zarnet_platform/base64.hpp"

#include <gmock/gmock.h>

#include <limits>
#include <optional>

namespace {

using namespace place_support;
using zarnet_agent::model::Json;
namespace tools = zarnet_agent::tools;
namespace memory = zarnet_agent::memory;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(Shown, ThePublicTextOfACall) {
  struct Case {
    std::string name;
    std::string tool;
    Json arguments;
    std::string shown;
  };
  const std::vector<Case> cases{
      {"pairs in key order", "react", Json{{"message", "a1b2c3d4e5f6"}, {"emoji", "👍"}},
       "emoji: 👍, message: a1b2c3d4e5f6"},
      {"other values as JSON", "roll_dice", Json{{"sides", 6}, {"opts", {1, true}}}, "opts: [1,true], sides: 6"},
      {"thirteen words show twelve", "post_message",
       Json{{"text", " one two  three four five six seven eight nine ten eleven twelve thirteen "}},
       "text: one two three four five six seven eight nine ten eleven twelve\u2026"},
      {"twelve words show all", "post_message",
       Json{{"text", "one two three four five six seven eight nine ten eleven twelve"}},
       "text: one two three four five six seven eight nine ten eleven twelve"},
      {"a blank channel does not hide a post", "post_message", Json{{"channel", "  "}, {"text", "hi"}},
       "channel: , text: hi"},
      {"a post into another conversation", "post_message", Json{{"channel", "#eng"}, {"text", "hi"}}, ""},
      {"a channel elsewhere hides only posts", "read_thread", Json{{"channel", "#eng"}}, "channel: #eng"},
      {"a hidden tool", "read_document", Json{{"file", "x"}}, ""},
      {"arguments that are no object", "calc", Json::array({1, "two"}), R"([1,"two"])"},
      {"an empty object", "who_is_active", Json::object(), ""},
      {"one huge word is cut at 200 characters", "calc", Json{{"expression", std::string(300, 'x')}},
       "expression: " + std::string(200, 'x') + "\u2026"},
      {"200 characters stay whole", "calc", Json{{"expression", std::string(200, 'y')}},
       "expression: " + std::string(200, 'y')},
      {"characters, not bytes", "react", Json{{"emoji", repeat("é", 201)}}, "emoji: " + repeat("é", 200) + "\u2026"},
      {"a huge array as compact JSON, cut", "shuffle", Json{{"items", Json(std::vector<int>(150, 7))}},
       "items: [" + [] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += i == 0 ? "7" : ",7";
         return s.substr(0, 199);
       }() + "\u2026"},
      {"a huge array that is no object, cut", "shuffle", Json(std::vector<int>(500, 7)),
       "[" + repeat(",7", 100).substr(1, 199) + "\u2026"},
      {"a long string that is no object, cut", "calc", Json(std::string(300, 'z')),
       "\"" + std::string(199, 'z') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::shown(c.tool, c.arguments), c.shown) << c.name;
}

TEST(Shown, HiddenNames) {
  for (const auto* name : {"vote", "recall", "forget", "remember", "read_note", "post_draft", "read_channel",
                           "search_files", "read_document", "search_messages", "request_approval"}) {
    EXPECT_TRUE(tools::hidden(name)) << name;
  }
  for (const auto* name : {"post_message", "react", "Vote", "vote "}) EXPECT_FALSE(tools::hidden(name)) << name;
  EXPECT_TRUE(tools::hidden_call("post_message", Json{{"channel", "#x"}}));
  EXPECT_FALSE(tools::hidden_call("post_message", Json{{"channel", 5}}));
}

TEST(FindPeople, FirstExactDidElseSomeone) {
  const std::vector<zarnet_agent::place::Someone> people{
      {.did = "did:a", .name = "Ann"}, {.did = "did:b", .name = "Ben"}, {.did = "did:a", .name = "Other Ann"}};
  EXPECT_EQ(tools::find_people(people, "did:a"), "Ann");
  EXPECT_EQ(tools::find_people(people, "did:b"), "Ben");
  EXPECT_EQ(tools::find_people(people, "DID:A"), "someone");
  EXPECT_EQ(tools::find_people({}, "did:a"), "someone");
}

TEST(Notes, Lines) {
  api::AgentNote note;
  note.set_id("n1");
  note.set_created_at_ms(1'740'819'900'000);  // 2025-03-01 09:05 UTC
  note.set_text("  likes tea \n");
  EXPECT_EQ(memory::note_line(note), "- [n1] 2025-03-01 09:05 UTC: likes tea");
  note.set_withheld(true);
  note.set_text("never shown");
  auto& a = *note.add_limits();
  a.set_name("#hr");
  auto& b = *note.add_limits();
  b.set_name("Ann and Ben");
  EXPECT_EQ(memory::note_line(note),
            "- [n1] 2025-03-01 09:05 UTC: withheld; someone here cannot read #hr, Ann and Ben, which it comes from.");
  note.clear_limits();
  EXPECT_EQ(memory::note_line(note), "- [n1] 2025-03-01 09:05 UTC: withheld; someone here cannot read , which it comes from.");
}

using ToolsWithPlace = PlaceTest;

TEST_F(ToolsWithPlace, MemoryFindAsksForTheLatestNotes) {
  api::FindNotesResponse found;
  found.add_notes()->set_id("n2");
  found.add_notes()->set_id("n1");
  found.set_total(7);
  server.http().once("/v1/agents/notes/find", zarnet_testing::reply(found));
  server.http().once("/v1/agents/notes/find", zarnet_testing::refuse(401, api::ERROR_CODE_UNAUTHENTICATED, "who?"));
  with_place([&](Place& place) -> asio::awaitable<void> {
    const std::string latest;
    auto notes = co_await memory::find(place, latest);
    CO_ASSERT(notes.has_value());
    EXPECT_EQ(notes->total, 7u);
    CO_ASSERT(notes->notes.size() == 2);
    EXPECT_EQ(notes->notes[0].id(), "n2");
    auto refused = co_await memory::find(place, latest);
    EXPECT_FALSE(refused.has_value());
  });
  api::FindNotesRequest asked;
  ASSERT_TRUE(zarnet_proto::pb::decode(server.http().requests()[0].body, asked));
  EXPECT_EQ(asked.query(), "");
  EXPECT_EQ(server.http().requests()[0].header("Authorization"), "Bearer token");
}

// Each name reaches the module that owns it; the rest is "there is no tool {}".
TEST_F(ToolsWithPlace, DispatchReachesTheOwnerOfEachName) {
  auto root = message(alice_id, text("the plan"));
  const auto root_id = id_of(root);
  server.store(std::move(root));
  struct Case {
    std::string name;
    std::string tool;
    Json arguments;
    bool workspace;
    std::string text;
    bool failed;
  };
  const auto short_id = zarnet_agent::place::short_id(root_id);
  const std::vector<Case> cases{
      {"an extra", "get_message_link", Json{{"message", short_id}}, false,
       server.base_url() + "/c/general/" + zarnet_platform::base64::encode_url(root_id), false},
      {"a fun tool", "roll_dice", Json{{"sides", 1}}, false, "sides must be between 2 and 1000000", true},
      {"an own tool", "web_fetch", Json{{"url", "https://example.com/"}}, false, "there is no web here", true},
      {"an unknown name", "fly", Json::object(), false, "there is no tool fly", true},
      {"an unknown name with a workspace", "fly", Json::object(), true, "there is no tool fly", true},
      {"a workspace tool without one", "run_command", Json{{"command", "ls"}}, false, "there is no tool run_command",
       true},
      {"a name in other capitals", "Roll_dice", Json::object(), false, "there is no tool Roll_dice", true},
  };
  with_place([&](Place& place) -> asio::awaitable<void> {
    for (const auto& c : cases) {
      if (c.workspace) {
        place.code = zarnet_agent::code::Code{.git = zarnet_agent::code::Git{.remotes = {"app"}}};
      } else {
        place.code.reset();
      }
      const auto outcome = co_await tools::run(c.tool, place, c.arguments, false);
      EXPECT_EQ(outcome.text, c.text) << c.name;
      EXPECT_EQ(outcome.failed, c.failed) << c.name;
    }
  });
}

// What the model, the card and the record of work get from a success and a failure.
TEST_F(ToolsWithPlace, TheOutcomeOfACall) {
  const Json three_coins{{"sides", 2}, {"count", 3}};
  const Json no_array{{"items", "a b"}};
  const Json nothing = Json::object();
  with_place([&](Place& place) -> asio::awaitable<void> {
    const auto rolled = co_await tools::run("roll_dice", place, three_coins, false);
    EXPECT_TRUE(rolled.text.starts_with("Rolled 3d2: ")) << rolled.text;
    EXPECT_EQ(rolled.card_text, "rolled 3d2");
    EXPECT_EQ(rolled.activity, "roll_dice: rolled 3d2");
    EXPECT_TRUE(rolled.images.empty());
    EXPECT_FALSE(rolled.failed);

    const auto refused = co_await tools::run("shuffle", place, no_array, false);
    EXPECT_EQ(refused.text, "give items as an array");
    EXPECT_EQ(refused.card_text, "give items as an array");
    EXPECT_EQ(refused.activity, "shuffle: failed");
    EXPECT_TRUE(refused.failed);

    const auto unknown = co_await tools::run("fly", place, nothing, false);
    EXPECT_EQ(unknown.text, "there is no tool fly");
    EXPECT_EQ(unknown.card_text, "there is no tool fly");
    EXPECT_EQ(unknown.activity, "fly: failed");
    EXPECT_TRUE(unknown.images.empty());
    EXPECT_TRUE(unknown.failed);
  });
}

// A failure of another kind than Tool reaches the model after "failed: ".
TEST_F(ToolsWithPlace, AServerFailureIsFailedAndItsMessage) {
  server.http().once("/v1/channels/history", zarnet_testing::refuse(503, api::ERROR_CODE_UNAVAILABLE, "try later"));
  const Json arguments{{"message", "a1b2c3d4e5f6"}};
  with_place([&](Place& place) -> asio::awaitable<void> {
    const auto outcome = co_await tools::run("get_message_link", place, arguments, false);
    EXPECT_TRUE(outcome.failed);
    EXPECT_TRUE(outcome.text.starts_with("failed: server refused (")) << outcome.text;
    EXPECT_TRUE(outcome.text.ends_with("): try later")) << outcome.text;
    EXPECT_EQ(outcome.card_text, outcome.text);
    EXPECT_EQ(outcome.activity, "get_message_link: failed");
  });
}

TEST(Clip, TwentyThousandCharactersStayWhole) {
  const std::string mark = "\n(cut here)";
  struct Case {
    std::string name;
    std::string text;
    std::string clipped;
  };
  const std::vector<Case> cases{
      {"ASCII, exactly 20000", std::string(20000, 'a'), std::string(20000, 'a')},
      {"ASCII, 20001", std::string(20001, 'a'), std::string(20000, 'a') + mark},
      {"two-byte characters, 20000", repeat("é", 20000), repeat("é", 20000)},
      {"two-byte characters, 20001", repeat("é", 20001), repeat("é", 20000) + mark},
      {"four-byte characters, 20001", repeat("🎲", 20001), repeat("🎲", 20000) + mark},
      {"a cut after a multi-byte character", std::string(19999, 'a') + "€b", std::string(19999, 'a') + "€" + mark},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::clip(c.text), c.clipped) << c.name;
}

// Failures are cut like results: a failing page must not flood the model.
TEST_F(ToolsWithPlace, FailureTextsAreCutLikeResults) {
  const std::string long_name(20001, 'n');
  const std::string half_wide = repeat("ü", 19990);
  const Json nothing = Json::object();
  with_place([&](Place& place) -> asio::awaitable<void> {
    const auto unknown = co_await tools::run(long_name, place, nothing, false);
    EXPECT_TRUE(unknown.failed);
    EXPECT_EQ(unknown.text, ("there is no tool " + long_name).substr(0, 20000) + "\n(cut here)");
    EXPECT_EQ(unknown.card_text, unknown.text);
    EXPECT_EQ(unknown.activity, long_name + ": failed");
    // 17 characters of the fixed text and 19,990 of the name: 20,007 in all.
    const auto wide = co_await tools::run(half_wide, place, nothing, false);
    EXPECT_EQ(wide.text, "there is no tool " + repeat("ü", 19983) + "\n(cut here)");
  });
}

TEST(DocumentsString, ARequiredTextArgument) {
  struct Case {
    std::string name;
    Json arguments;
    std::optional<std::string> read;
  };
  const std::vector<Case> cases{
      {"sent as it is, untrimmed", Json{{"text", "  hi there \n"}}, "  hi there \n"},
      {"a missing member", Json{{"other", "x"}}, std::nullopt},
      {"not a string", Json{{"text", 5}}, std::nullopt},
      {"empty", Json{{"text", ""}}, std::nullopt},
      {"blank in Unicode's sense", Json{{"text", " \u00a0\u3000\t"}}, std::nullopt},
      {"arguments that are no object", Json::array({"text"}), std::nullopt},
      {"null arguments", Json(), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = zarnet_agent::documents::string(c.arguments, "text");
    if (c.read) {
      EXPECT_EQ(read.value_or("(failed)"), *c.read) << c.name;
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_TRUE(read.error().is_tool()) << c.name;
      EXPECT_EQ(read.error().message(), "give text") << c.name;
    }
  }
}

TEST(JsonIntegers, OnlyIntegerKindsWithinRange) {
  const auto parse = [](std::string_view text) { return Json::parse(text); };
  EXPECT_EQ(tools::non_negative(parse("30")), 30u);
  EXPECT_EQ(tools::non_negative(parse("0")), 0u);
  EXPECT_EQ(tools::non_negative(parse("18446744073709551615")), 18446744073709551615u);
  EXPECT_EQ(tools::non_negative(Json(7)), 7u);  // built in code: a signed kind
  for (const auto* text : {"30.0", "1e5", "-1", "\"3\"", "true", "null", "18446744073709551616"}) {
    EXPECT_EQ(tools::non_negative(parse(text)), std::nullopt) << text;
  }
  EXPECT_EQ(tools::integer(parse("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(tools::integer(parse("9223372036854775807")), std::numeric_limits<std::int64_t>::max());
  for (const auto* text : {"9223372036854775808", "2.0", "1e5", "\"-2\""}) {
    EXPECT_EQ(tools::integer(parse(text)), std::nullopt) << text;
  }
}

}  // namespace
