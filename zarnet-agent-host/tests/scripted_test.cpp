/*
 * Runs tables of inputs through the directive parser, the tool-name classifier, the result-text
 * reader and the start of the MCP client. The first three are plain calls in which unusable input
 * gives an ordinary value: an empty object, "other" or an empty string. The client's start needs
 * an executor, so its table runs inside a coroutine, and there the error's message is compared. A
 * failing row prints its name or its input, so one run shows every row that is wrong.
 */
#include "zarnet_agent_host/scripted.hpp"

#include "zarnet_testing/run.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarnet_agent_host::scripted {
namespace {

namespace asio = boost::asio;

// Makes one text element per string. An empty list gives an empty prompt array, which is a
// different case from params with no prompt key; the table below has both.
Json prompt_of(std::vector<std::string> texts) {
  Json prompt = Json::array();
  for (auto& text : texts) prompt.push_back({{"type", "text"}, {"text", std::move(text)}});
  return Json{{"sessionId", "scripted-session"}, {"prompt", std::move(prompt)}};
}

TEST(ScriptedDirective, TheFirstMarkerOfTheFirstElementToTheEndOfItsLine) {
  struct Case {
    std::string name;
    Json params;
    Json directive;
  };
  // A missing directive and an unreadable one give this same value, so a caller cannot tell them
  // apart from the result.
  const Json empty = Json::object();
  // What follows the marker on its line must be one whole JSON value, with blanks allowed around
  // it. In "only the first marker" the rest of the first line is a lone "{", which does not parse,
  // and the good directive on the next line is not tried. The last row is well-formed JSON, 200
  // arrays deep, and is refused for its depth alone.
  const std::vector<Case> cases = {
      {"none", prompt_of({"Just do it."}), empty},
      {"on its own line", prompt_of({"Do it.\nACP-DIRECTIVE: {\"say\":\"hi\"}\nThanks."}), {{"say", "hi"}}},
      {"white space and CRLF", prompt_of({"ACP-DIRECTIVE:   {\"say\":\"hi\"}  \r\nmore"}), {{"say", "hi"}}},
      {"in the middle of a line", prompt_of({"see ACP-DIRECTIVE: {\"a\":1}"}), {{"a", 1}}},
      {"any JSON value", prompt_of({"ACP-DIRECTIVE: [1,2]"}), Json::array({1, 2})},
      {"text after the JSON", prompt_of({"ACP-DIRECTIVE: {\"say\":\"hi\"} and more"}), empty},
      {"not JSON", prompt_of({"ACP-DIRECTIVE: {say: hi}"}), empty},
      {"nothing after the marker", prompt_of({"ACP-DIRECTIVE:"}), empty},
      {"only the first marker", prompt_of({"ACP-DIRECTIVE: {\nACP-DIRECTIVE: {\"say\":\"hi\"}"}), empty},
      {"the second element is not read", prompt_of({"Hello.", "ACP-DIRECTIVE: {\"say\":\"hi\"}"}), empty},
      {"no prompt", Json{{"sessionId", "s"}}, empty},
      {"an empty prompt", prompt_of({}), empty},
      {"a first element without text", Json{{"prompt", Json::array({{{"type", "image"}}})}}, empty},
      {"params that are no object", Json(), empty},
      {"nested too deeply", prompt_of({"ACP-DIRECTIVE: " + std::string(200, '[') + std::string(200, ']')}), empty},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_directive(c.params), c.directive) << c.name;
}

TEST(ScriptedKinds, ByExactName) {
  // A different case ("Recall") or a trailing blank ("recall ") is enough to miss the match, and a
  // name without a match is "other".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"recall", "read"},          {"read_note", "read"},     {"read_thread", "read"},
      {"find_people", "read"},     {"read_channel", "read"},  {"read_profile", "read"},
      {"list_members", "read"},    {"who_is_active", "read"}, {"web_fetch", "search"},
      {"search_messages", "search"}, {"Recall", "other"},    {"post_message", "other"},
      {"", "other"},               {"recall ", "other"},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(kind_of(name), kind) << name;
}

TEST(ScriptedResultText, TheFirstContentElementsText) {
  // Only the first element counts: with an image first, the text in second place is not used. A
  // wrong type at any level, such as a number as text or a string as content, gives an empty
  // string.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::parse(R"({"content":[{"type":"text","text":"one"},{"type":"text","text":"two"}]})"), "one"},
      {Json::parse(R"({"content":[{"type":"image","data":"x"},{"type":"text","text":"two"}]})"), ""},
      {Json::parse(R"({"content":[{"text":5}]})"), ""},
      {Json::parse(R"({"content":[]})"), ""},
      {Json::parse(R"({"content":"text"})"), ""},
      {Json::parse(R"({"isError":true})"), ""},
      {Json::parse(R"([{"text":"x"}])"), ""},
  };
  for (const auto& [result, text] : cases) EXPECT_EQ(result_text(result), text) << result.dump();
}

TEST(ScriptedMcpClient, AnEntryWithoutACommandOrThatCannotStart) {
  zarnet_testing::run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // The first three entries are refused for their shape: no command, a command that is no
    // string, and an entry that is no object. The last is well formed and fails only when the
    // system tries to start it, so its text is the system's own.
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json::parse(R"({"name":"tools","args":[]})"), "the MCP server has no command"},
        {Json::parse(R"({"name":"tools","command":7})"), "the MCP server has no command"},
        {Json::parse(R"(["zarnet-agent-host"])"), "the MCP server has no command"},
        {Json::parse(R"({"command":"/nonexistent/zarnet-mcp"})"), "No such file or directory"},
    };
    for (const auto& [entry, text] : cases) {
      auto client = McpClient::spawn(executor, entry);
      // ADD_FAILURE with continue is used because the ASSERT macros contain a plain return, which
      // a coroutine does not allow. The row must be left here, since error() may not be read from
      // a result that holds a client.
      if (client) {
        ADD_FAILURE() << "started: " << entry.dump();
        continue;
      }
      EXPECT_EQ(client.error().message(), text) << entry.dump();
    }
  });
}

}  // namespace
}  // namespace zarnet_agent_host::scripted
