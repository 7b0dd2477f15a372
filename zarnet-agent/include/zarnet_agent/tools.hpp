#pragma once
// The agent's tools as the session core and the agent host reach them: the tool list
// offered to the model, the public text of a call for the activity card, running one
// call, the notes behind the prompt, and the tools' objects that the place carries
// (the workspace `Code`, the web client `Web`).
//
//   auto tools = tools::specs(place.web != nullptr, place.code);
//   card_line(tools::shown(call.name, call.arguments));
//   auto outcome = co_await tools::run(call.name, place, call.arguments, vision);
//
// A tool never fails the turn: its failure comes back as an Outcome with `failed` set.
// Every call reaches the module that owns its name (the extras first, then the fun
// tools, the conversation tools, the notes, asking people, the call transcript and
// last the workspace); a name nobody owns is "there is no tool {}".

#include "zarnet_agent/error.hpp"
#include "zarnet_agent/model.hpp"

#include "zarnet/api/v1/api.pb.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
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
struct FoundFile;
}  // namespace place

namespace tools {

// What a tool answers: the result text for the model and the short public summary
// that becomes the call's card text and the second half of its activity line.
struct Answer {
  std::string text;
  std::string summary;
  bool operator==(const Answer&) const = default;
};

template <class T>
using Task = boost::asio::awaitable<std::expected<T, Error>>;

}  // namespace tools

namespace code {
// The git part of a workspace.
struct Git {
  std::string relay;                 // the runner's git relay route for the session
  std::vector<std::string> remotes;  // the names of the agent's git remotes
};
// The session's workspace, shared by the workspace and git tools.
struct Code {
  std::filesystem::path root;        // the workspace folder
  std::optional<std::string> proxy;  // the egress proxy that commands go through
  std::optional<Git> git;
  std::string agent;   // the agent's DID
  std::string author;  // the agent's name on its commits
  // Reaches the git relay directly: never through a proxy, 600 s a request, no
  // redirects.
  std::optional<zarnet_platform::http::Client> http;

  // The workspace tools of a session. Does no network input or output; fails when
  // the HTTP client cannot be built.
  static std::expected<Code, Error> make(boost::asio::any_io_executor executor, std::filesystem::path root,
                                         std::optional<std::string> proxy, std::optional<Git> git,
                                         std::string agent, std::string author);

  // The workspace tools, then the git tools when there is a git part.
  std::vector<model::ToolSpec> specs() const;
  // Runs one workspace or git tool; nothing for a name that is none of them (a git
  // tool's name included, without a git part).
  boost::asio::awaitable<std::optional<std::expected<tools::Answer, Error>>> call(place::Place& place,
                                                                                  std::string name,
                                                                                  model::Json arguments) const;

  // The commit e-mail of the agent: "{handle}@{host}" for a web DID with ":a:", else
  // a placeholder that reaches nobody.
  std::string email() const;
  // A path the model gave, trimmed, as a path below the root: no root, no "..". Only
  // the text is judged here; the file tools then resolve it beneath the root.
  std::expected<std::filesystem::path, Error> inside(std::string_view text) const;
};

// The commit e-mail of an agent's DID.
std::string commit_email(std::string_view did);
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
// The conversation and people tools at the head of the list.
std::vector<model::ToolSpec> thread_and_team();

// A tool's parameter schema: {"properties": ..., "required": [...], "type": "object"};
// `required` is there also when it is empty.
model::Json object(model::Json properties, std::vector<std::string> required);

// Calls that the activity card shows without a summary.
bool hidden(std::string_view name);
// hidden, or a post into another conversation.
bool hidden_call(std::string_view name, const model::Json& arguments);

// The one-line public text of a call: empty for hidden calls; "key: value" pairs of an
// object's members in key order, texts by their first 12 words; other JSON compact;
// each value at most 200 characters.
std::string shown(std::string_view name, const model::Json& arguments);

// Runs one call. Never fails: a failure becomes an Outcome with `failed` set.
boost::asio::awaitable<Outcome> run(std::string name, place::Place& place, model::Json arguments, bool vision);

// The name dispatch behind `run`, for every tool but the two document tools.
Task<Answer> call_text(place::Place& place, std::string name, model::Json arguments);

// At most 20,000 characters, else those and "\n(cut here)".
std::string clip(std::string text);

// The display name of the first person with this DID (byte for byte), else "someone".
std::string find_people(std::span<const place::Someone> people, std::string_view did);

// JSON integers as the tools take them: nlohmann's integer kinds only, so 30.0 and 1e5
// are none. A non-negative one up to 2^64 - 1, and a signed 64-bit one.
std::optional<std::uint64_t> non_negative(const model::Json& value);
std::optional<std::int64_t> integer(const model::Json& value);

// --- the audience rule, in words --------------------------------------------------

// The last line of a listing when the place is hushed after the tool read.
inline constexpr std::string_view hushed_line =
    "You may no longer write in this thread: your answer will be a draft for the people here who can read all you "
    "read.";
// The line of a search whose matches also lie where not everyone here can read.
inline constexpr std::string_view more_elsewhere_line =
    "Conversations not everyone here can read match too: search with anywhere: true only if the task needs them, as "
    "you may then no longer write here.";
// Appended to a result when the place is hushed after the tool read or posted.
inline constexpr std::string_view draft_notice =
    "\n\nYou may no longer write in this thread: your answer will be a draft for the people here who can read all "
    "you read.";

// What reading one more conversation would take away, comparing the flow now with the
// flow after it: conversations that were writable and would not be, then the open web.
std::vector<std::string> cost(const zarnet::api::v1::AgentFlowResponse& now,
                              const zarnet::api::v1::AgentFlowResponse& after);
// The text of where_can_i_write: one line per conversation, what was read, the web.
std::string where_to_write(const zarnet::api::v1::AgentFlowResponse& flow);
// "{} of {} writable".
std::string writable_brief(const zarnet::api::v1::AgentFlowResponse& flow);
// The names of what was read, in order, joined by ", ".
std::string sources(const google::protobuf::RepeatedPtrField<zarnet::api::v1::FlowSource>& read);
// "#name", or "a direct conversation".
std::string channel_label(const zarnet::api::v1::ChannelInfo& channel);
// A conversation the agent belongs to, by its exact id or its name in any case, with
// or without "#"s in front.
Task<zarnet::api::v1::ChannelInfo> channel_named(place::Place& place, std::string text);
// The answer of a post that calls other agents, when the hand-off is allowed or not.
Answer handoff_reply(std::span<const std::string> names, bool allowed);
// Agents may hand work on at most this many times in a thread without a person writing.
inline constexpr std::uint32_t handoff_limit = 5;

// --- the conversation, people and writing-place tools, behind call_text -----------

Task<Answer> read_thread(place::Place& place);
Task<Answer> post_message(place::Place& place, const model::Json& arguments);
Task<Answer> open_thread(place::Place& place, const model::Json& arguments);
Task<Answer> react(place::Place& place, const model::Json& arguments);
Task<Answer> vote(place::Place& place, const model::Json& arguments);
Task<Answer> edit_message(place::Place& place, const model::Json& arguments);
Task<Answer> delete_message(place::Place& place, const model::Json& arguments);
// list_members, or who_is_active with `active_only`.
Task<Answer> members(place::Place& place, bool active_only);
Task<Answer> read_profile(place::Place& place, const model::Json& arguments);
Task<Answer> find_people(place::Place& place, const model::Json& arguments);
Task<Answer> where_can_i_write(place::Place& place);
Task<Answer> read_channel(place::Place& place, const model::Json& arguments);
// Whether the call says confirm: true (the JSON value; a text "true" is no answer).
bool confirmed(const model::Json& arguments);
// The "Not read yet" answer telling what reading another conversation would take away
// from where the agent may write; nothing when it takes nothing.
Task<std::optional<Answer>> read_cost(place::Place& place, const zarnet::api::v1::ChannelInfo& channel);
Task<Answer> post_draft(place::Place& place, const model::Json& arguments);

// A name as the model wrote it, as names are compared: trimmed, without its leading
// "@"s, lower-cased.
std::string name_key(std::string_view given);
// The first member whose DID is `given` byte for byte, or whose lower-cased name is
// name_key(given); nothing when none is.
const place::Someone* named(std::span<const place::Someone> members, std::string_view given);
// The server refused under the audience rule (FlowBlocked).
bool flow_blocked(const Error& error);
// The server's own words of a refusal, else the error's message.
std::string refusal_text(const Error& error);

}  // namespace tools

namespace documents {

// read_document, search_files.
std::vector<model::ToolSpec> specs();
// A required text argument: a string that is not blank, as sent (untrimmed); else the
// Tool error "give {}".
std::expected<std::string, Error> string(const model::Json& arguments, std::string_view name);

// read_document: the file's text in segments, or the image itself for a model that
// sees images; first what reading it would cost, for a file of another conversation.
boost::asio::awaitable<std::expected<tools::Outcome, Error>> read(place::Place& place, model::Json arguments,
                                                                  bool vision);
// search_files; every file it lists can then be read by its short hash.
tools::Task<tools::Answer> search_files(place::Place& place, model::Json arguments);
// The file's source link for a place in it: "zarnet://file/{channel}/{hash}?name=…".
std::string citation_url(const place::FoundFile& file, std::string_view locator);
// Percent-encoding for a query string: letters, digits and "-._~" stay, every other
// byte becomes "%XX" (a space too).
std::string query_encode(std::string_view text);

}  // namespace documents

namespace people {

// ask, request_approval.
std::vector<model::ToolSpec> specs();
bool has(std::string_view name);
tools::Task<tools::Answer> call(place::Place& place, std::string name, model::Json arguments);

// A question in the thread mentioning the people named; sets the waiting line.
tools::Task<tools::Answer> ask(place::Place& place, const model::Json& arguments);
// An approval request filed with the server; its id is awaited and the waiting line set.
tools::Task<tools::Answer> approval(place::Place& place, const model::Json& arguments);

}  // namespace people

namespace calls {

// read_call_transcript.
std::vector<model::ToolSpec> specs();
// The speech since the place's cursor, which moves on only once the lines are read.
tools::Task<tools::Answer> call(place::Place& place, const model::Json& arguments);
// The wait sent to the server: wait_seconds (at most 20) in milliseconds, else 10,000.
std::uint32_t wait_ms(const model::Json& arguments);

}  // namespace calls

namespace memory {

struct Notes {
  std::vector<zarnet::api::v1::AgentNote> notes;  // the latest first
  std::uint32_t total = 0;                        // how many notes the agent has
};

// remember, recall, read_note, forget, search_messages.
std::vector<model::ToolSpec> specs();
bool has(std::string_view name);
tools::Task<tools::Answer> call(place::Place& place, std::string name, model::Json arguments);

// The agent's notes that match the query, newest first; the latest with an empty one.
boost::asio::awaitable<std::expected<Notes, Error>> find(place::Place& place, std::string query);

// "- [id] time: text", or the withheld form naming the sources that block it.
std::string note_line(const zarnet::api::v1::AgentNote& note);

// The names of the sources, in order, joined by ", ".
std::string names(std::span<const zarnet::api::v1::FlowSource> sources);

}  // namespace memory

}  // namespace zarnet_agent
