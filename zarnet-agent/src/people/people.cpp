// The declarations of the tools that hand the turn to people.

#include "zarnet_agent/tools.hpp"

#include "tools/schema.hpp"

namespace zarnet_agent::people {

using tools::object;
using tools::schema::typed;

std::vector<model::ToolSpec> specs() {
  auto asked = tools::schema::list_of("string");
  asked["description"] = "Their names or DIDs.";
  return {
      {.parameters = object({{"people", asked}, {"question", typed("string")}}, {"people", "question"}),
       .name = "ask",
       .description = "Ask people of this conversation a question in the thread, when you cannot go on without "
                      "their answer. Your turn ends: their reply wakes you."},
      {.parameters = object({{"action", typed("string")}}, {"action"}),
       .name = "request_approval",
       .description = "Ask for a yes or no before an action that matters (one that cannot be undone, spends, or "
                      "speaks for someone). Say what you would do and why. People who can read everything you read "
                      "decide; your turn ends and you are told the decision."},
  };
}

bool has(std::string_view name) { return name == "ask" || name == "request_approval"; }

}  // namespace zarnet_agent::people
