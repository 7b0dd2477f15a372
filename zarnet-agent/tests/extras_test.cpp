/*
 * Checks the helpers that the extra tools share, from reading single JSON arguments up to whole
 * calls in a place. The reader tests need no server: they feed in tables of well-formed and
 * ill-formed arguments and compare value or failure as text. The later tests use a loopback chat
 * server, which must be given its channels or messages before a place is opened on it. There the
 * server's record of requests also shows which lookups went over the network.
 */
#include "zarnet_agent/extras.hpp"

#include "place_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace place_support;
namespace extras = zarnet_agent::extras;
using zarnet_agent::model::Json;
using zarnet_agent::place::Someone;

// A reader's answer as one text: the value, or "error: " and the failure's text.
template <class T>
std::string shown(const std::expected<T, zarnet_agent::Error>& read) {
  // Value and failure become one string, so a table can hold both kinds of outcome in one column.
  if (!read) return "error: " + read.error().message();
  if constexpr (std::is_same_v<T, std::string>) {
    return *read;
  } else {
    std::string out;
    // The brackets show where items begin and end: {"a", "b"} gives "[a][b]", which a single item
    // "ab" could not.
    for (const auto& item : *read) out += "[" + item + "]";
    return out;
  }
}

TEST(ExtrasReaders, String) {
  // Trimming covers Unicode blanks such as U+00A0 and U+3000 and leaves the space between words. A
  // wrong type, a missing key and arguments that are no object end in the same failure; none of
  // them throws.
  const std::vector<std::pair<Json, std::string>> cases{
      {Json{{"key", "  word  "}}, "word"},
      {Json{{"key", "\u00a0two words\u3000"}}, "two words"},
      {Json{{"key", "   "}}, "error: give key"},
      {Json{{"key", ""}}, "error: give key"},
      {Json{{"key", 3}}, "error: give key"},
      {Json{{"other", "x"}}, "error: give key"},
      {Json::array({"key", "x"}), "error: give key"},
      {Json("key"), "error: give key"},
  };
  for (const auto& [arguments, read] : cases) EXPECT_EQ(shown(extras::string(arguments, "key")), read) << arguments;
}

// Only a JSON true counts. The text "true", the number 1 and arguments that are no object read as
// false, so a malformed flag never switches something on.
TEST(ExtrasReaders, Boolean) {
  EXPECT_TRUE(extras::boolean(Json{{"key", true}}, "key"));
  for (const auto& arguments : {Json{{"key", false}}, Json{{"key", "true"}}, Json{{"key", 1}}, Json{{"other", true}},
                                Json::array({true}), Json(true)}) {
    EXPECT_FALSE(extras::boolean(arguments, "key")) << arguments;
  }
}

TEST(ExtrasReaders, Strings) {
  // Items that are no text or are blank are dropped and the rest trimmed: "a", 3, "  " and " b "
  // leave two. An array with nothing left fails differently from a value that is no array.
  const std::vector<std::pair<Json, std::string>> cases{
      {Json{{"key", Json::array({"a", 3, "  ", " b "})}}, "[a][b]"},
      {Json{{"key", Json::array()}}, "error: give key with at least one item"},
      {Json{{"key", Json::array({3})}}, "error: give key with at least one item"},
      {Json{{"key", "a"}}, "error: give key as an array"},
      {Json{{"other", Json::array({"a"})}}, "error: give key as an array"},
      {Json::array({"a"}), "error: give key as an array"},
      {Json("a"), "error: give key as an array"},
  };
  for (const auto& [arguments, read] : cases) EXPECT_EQ(shown(extras::strings(arguments, "key")), read) << arguments;
}

TEST(ExtrasReaders, ChannelInput) {
  // The "#" stays, since this reader only trims; turning the name into an id is the work of
  // channel_of.
  EXPECT_EQ(extras::channel_input(Json{{"channel", " #eng "}}), "#eng");
  for (const auto& arguments : {Json{{"channel", ""}}, Json{{"channel", "  "}}, Json{{"channel", 5}}, Json::object(),
                                Json::array({"#eng"})}) {
    // Unusable input is no value rather than a failure, which fits channel_of below: it then takes
    // the place's own conversation.
    EXPECT_EQ(extras::channel_input(arguments), std::nullopt) << arguments;
  }
}

TEST(AgentsNamed, EveryWordInAnyCaseAndOrder) {
  // An owner is what makes an entry an agent, so Ann is left out though her name matches. The
  // agent itself is left out by its DID.
  const std::vector<Someone> everyone{
      {.did = "did:c:u:ann", .name = "Review Bot Ann"},                            // a person
      {.did = std::string(agent_did), .name = "Review Bot", .agent_owner = "o"},  // the agent itself
      {.did = "did:c:a:one", .name = "Code REVIEW bot", .agent_owner = "o"},
      {.did = "did:c:a:two", .name = "Review helper", .agent_owner = "o"},
      {.did = "did:c:a:three", .name = "BOT for reviews", .agent_owner = "o"},
      {.did = "did:c:a:four", .name = "Ωmega Bot", .agent_owner = "o"},
  };
  const auto dids = [&](std::string_view query) {
    std::vector<std::string> out;
    for (const auto& someone : extras::agents_named(everyone, agent_did, query)) out.push_back(someone.did);
    return out;
  };
  // Each word may stand anywhere, even inside a longer one: "BOT for reviews" holds both "review"
  // and "bot". "Review helper" lacks "bot". The double space adds no empty word.
  EXPECT_EQ(dids("review  bot"), (std::vector<std::string>{"did:c:a:one", "did:c:a:three"}));
  // Case is ignored beyond ASCII too.
  EXPECT_EQ(dids("ωmega"), (std::vector<std::string>{"did:c:a:four"}));
  // A blank query has no words to fail on, so every other agent is returned, in the order given.
  EXPECT_EQ(dids("  "),
            (std::vector<std::string>{"did:c:a:one", "did:c:a:two", "did:c:a:three", "did:c:a:four"}));
  EXPECT_TRUE(dids("nobody").empty());
}

class ExtrasWithPlace : public PlaceTest {};

TEST_F(ExtrasWithPlace, ChannelOfTheOwnOrANamedConversation) {
  api::ChannelInfo general;
  general.set_id(std::string(channel));
  general.set_name("general");
  general.set_member(true);
  api::ChannelInfo eng;
  eng.set_id("c-eng");
  eng.set_name("eng");
  eng.set_member(true);
  server.set_channels({general, eng});
  // No channel, a blank one, a number and the own id all lead to the place's own conversation.
  const std::vector<Json> own{Json::object(), Json{{"channel", "  "}}, Json{{"channel", 7}},
                              Json{{"channel", std::string(channel)}}};
  // Found as "eng" once the blank and the "#" are gone and case is ignored.
  const Json eng_name{{"channel", " #Eng"}};
  const Json ops{{"channel", "#ops"}};
  with_place([&](Place& place) -> asio::awaitable<void> {
    for (const auto& arguments : own) {
      auto id = co_await extras::channel_of(place, arguments);
      EXPECT_EQ(id.value_or("(failed)"), channel) << arguments;
    }
    auto eng_id = co_await extras::channel_of(place, eng_name);
    EXPECT_EQ(eng_id.value_or("(failed)"), "c-eng");
    auto none = co_await extras::channel_of(place, ops);
    // gtest's ASSERT macros contain a plain return, which a coroutine may not have, hence the
    // separate macro.
    CO_ASSERT(!none.has_value());
    EXPECT_EQ(none.error().message(), "you are in no conversation named #ops");
  });
  // The own conversation's id is answered without asking the server.
  std::size_t listings = 0;
  for (const auto& request : server.http().requests()) listings += request.path() == "/v1/channels/list";
  // One listing for #Eng and one for #ops; the four own cases add none.
  EXPECT_EQ(listings, 2u);
}

TEST_F(ExtrasWithPlace, LinkOfAMessage) {
  // With all 256 bits set, 42 groups of six ones each encode as "_". The last four ones are filled
  // up with two zeros to 60, which is "8".
  const std::string id(32, '\xff');
  run([&]() -> asio::awaitable<void> {
    // However many slashes end the base address, the link has a single one before its path.
    for (const auto* suffix : {"", "/", "//"}) {
      auto me = identity_of(agent_did, 7);
      auto conn = co_await zarnet_client::connection::Connection::connect(server.ws_url(), "token", me);
      CO_ASSERT(conn.has_value());
      const auto executor = co_await asio::this_coro::executor;
      auto http = zarnet_client::http::Http{executor, server.base_url() + suffix};
      Place place{std::move(http), std::move(*conn), std::move(me), std::string(channel), {}};
      // 32 bytes are 43 characters of base64url, the last holding 4 bits.
      EXPECT_EQ(extras::link_of(place, id), server.base_url() + "/c/general/" + std::string(42, '_') + "8") << suffix;
    }
  });
}

TEST_F(ExtrasWithPlace, GetMessageLinkFindsTheMessageFirst) {
  auto root = message(alice_id, text("the plan"));
  // The id is taken before the event is moved into the store.
  const auto root_id = id_of(root);
  server.store(std::move(root));
  const auto short_id = zarnet_agent::place::short_id(root_id);
  const Json bracketed{{"message", " [" + short_id + "]"}};
  const Json unknown_id{{"message", "000000000000"}};
  const Json none = Json::object();
  with_place([&](Place& place) -> asio::awaitable<void> {
    auto link = co_await extras::call(place, "get_message_link", bracketed);
    CO_ASSERT(link.has_value());
    EXPECT_EQ(link->text, extras::link_of(place, root_id));
    EXPECT_EQ(link->summary, "link to [" + short_id + "]");
    auto missing = co_await extras::call(place, "get_message_link", none);
    EXPECT_EQ(missing.error().message(), "give message");
    auto unknown = co_await extras::call(place, "get_message_link", unknown_id);
    EXPECT_EQ(unknown.error().message(), "no message 000000000000 in this thread");
    // A name that is none.
    auto fly = co_await extras::call(place, "fly", none);
    EXPECT_EQ(fly.error().message(), "there is no tool fly");
  });
}

}  // namespace
