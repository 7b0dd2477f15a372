#pragma once
// What the session core uses of the agent's tools: the tool list, the public text of a
// call for the activity card, running one call, the notes behind the prompt, the name
// lookup of new messages' authors, and the tools' objects that the place carries (the
// workspace `Code`, the web client `Web`).
//
//   auto tools = tools::specs(place.web != nullptr, place.code);
//   card_line(tools::shown(call.name, call.arguments));
//   auto outcome = co_await tools::run(call.name, place, call.arguments, vision);
//
// A tool never fails the turn: its failure comes back as an Outcome with `failed` set.

#include "zarnet_agent/error.hpp"
#include "zarnet_agent/model.hpp"

#include "zarnet/api/v1/api.pb.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarnet_agent {

namespace place {
class Place;
struct Someone;
}  // namespace place

namespace code {
// The git part of a workspace.
struct Git {
  std::vector<std::string> remotes;  // the names of the agent's git remotes
};
// The session's workspace, shared by the workspace and git tools.
struct Code {
  std::optional<Git> git;
};
}  // namespace code

namespace web {
// The agent's web client, shared by the session's tools.
class Web;
}  // namespace web

namespace tools {

// The result of one tool call.
struct Outcome {
  std::string text;       // for the model: the tool result's content
  std::string activity;   // the line for the agent's record of its work
  std::string card_text;  // the call's card line after the run
  std::vector<model::Image> images;  // each goes to the model after the result
  bool failed = false;
};

// The tools offered to the model, in their fixed order.
std::vector<model::ToolSpec> specs(bool web, const std::optional<code::Code>& code);

// Calls that the activity card shows without a summary.
bool hidden(std::string_view name);
// hidden, or a post into another conversation.
bool hidden_call(std::string_view name, const model::Json& arguments);

// The one-line public text of a call: empty for hidden calls; "key: value" pairs of an
// object's members in key order, texts by their first 12 words; other JSON compact.
std::string shown(std::string_view name, const model::Json& arguments);

// Runs one call. Never fails: a failure becomes an Outcome with `failed` set.
boost::asio::awaitable<Outcome> run(std::string name, place::Place& place, model::Json arguments, bool vision);

// The display name of the first person with this DID (byte for byte), else "someone".
std::string find_people(std::span<const place::Someone> people, std::string_view did);

}  // namespace tools

namespace memory {

struct Notes {
  std::vector<zarnet::api::v1::AgentNote> notes;  // the latest first
  std::uint32_t total = 0;                        // how many notes the agent has
};

// The agent's latest notes.
boost::asio::awaitable<std::expected<Notes, Error>> find(place::Place& place);

// "- [id] time: text", or the withheld form naming the sources that block it.
std::string note_line(const zarnet::api::v1::AgentNote& note);

// The names of the sources, in order, joined by ", ".
std::string names(std::span<const zarnet::api::v1::FlowSource> sources);

}  // namespace memory

}  // namespace zarnet_agent
