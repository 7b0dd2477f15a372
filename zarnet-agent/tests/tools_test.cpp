#include "zarnet_agent/tools.hpp"

#include "place_support.hpp"

#include <gmock/gmock.h>

namespace {

using namespace place_support;
using zarnet_agent::model::Json;
namespace tools = zarnet_agent::tools;
namespace memory = zarnet_agent::memory;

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
    auto notes = co_await memory::find(place);
    CO_ASSERT(notes.has_value());
    EXPECT_EQ(notes->total, 7u);
    CO_ASSERT(notes->notes.size() == 2);
    EXPECT_EQ(notes->notes[0].id(), "n2");
    auto refused = co_await memory::find(place);
    EXPECT_FALSE(refused.has_value());
  });
  api::FindNotesRequest asked;
  ASSERT_TRUE(zarnet_proto::pb::decode(server.http().requests()[0].body, asked));
  EXPECT_EQ(asked.query(), "");
  EXPECT_EQ(server.http().requests()[0].header("Authorization"), "Bearer token");
}

TEST_F(ToolsWithPlace, RunTurnsAnUnknownToolIntoAFailedOutcome) {
  EXPECT_TRUE(tools::specs(false, std::nullopt).empty());
  with_place([&](Place& place) -> asio::awaitable<void> {
    const auto outcome = co_await tools::run("fly", place, Json::object(), false);
    EXPECT_EQ(outcome.text, "there is no tool fly");
    EXPECT_EQ(outcome.card_text, "there is no tool fly");
    EXPECT_EQ(outcome.activity, "fly: failed");
    EXPECT_TRUE(outcome.images.empty());
    EXPECT_TRUE(outcome.failed);
  });
}

}  // namespace
