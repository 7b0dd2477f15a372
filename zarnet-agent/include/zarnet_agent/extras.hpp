#pragma once
// The chat extras: polls, reactions, emoji and pins, other agents, single messages and
// their links, forwarding and quoting, scheduled messages and reminders, choices and
// workflows, call history, presence and status, the time and web search. This is their
// frame: the declarations, the name test, the dispatcher and what the handlers share.
//
//   if (extras::has(name)) co_return co_await extras::call(place, name, arguments);
//
// The readers treat a missing member, a member of another JSON type and arguments
// that are no object alike; each says what it gives then.

#include "zarnet_agent/error.hpp"
#include "zarnet_agent/model.hpp"
#include "zarnet_agent/tools.hpp"

#include "zarnet/identity/v1/identity.pb.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarnet_agent::place {
struct Someone;
}
namespace zarnet_client::connection {
class Connection;
}

namespace zarnet_agent::extras {

// The 26 extras, then search_web when the session has the web.
std::vector<model::ToolSpec> specs(bool web);
// One of the 27 names, byte for byte, whatever the web flag.
bool has(std::string_view name);
// Runs one extra; a name outside the 27 is "there is no tool {}".
tools::Task<tools::Answer> call(place::Place& place, std::string name, model::Json arguments);

// --- readers ----------------------------------------------------------------------

// A string that is not blank, trimmed; else "give {}".
std::expected<std::string, Error> string(const model::Json& arguments, std::string_view key);
// True only for the JSON value true.
bool boolean(const model::Json& arguments, std::string_view key);
// The array's strings that are not blank, trimmed, in order, others skipped; "give {}
// as an array" when it is no array, "give {} with at least one item" when none is left.
std::expected<std::vector<std::string>, Error> strings(const model::Json& arguments, std::string_view key);
// The `channel` argument, trimmed, when it is a string that is not blank.
std::optional<std::string> channel_input(const model::Json& arguments);
// The conversation a tool with an optional `channel` works on: the place's own
// without one, else one the agent belongs to by that id or name.
tools::Task<std::string> channel_of(place::Place& place, model::Json arguments);
// The permalink of a message of the place's conversation: base, "/c/", the
// conversation, "/" and the 32-byte event id in base64url without padding.
std::string link_of(const place::Place& place, std::string_view event_id);
// The other agents of the community whose names hold every word of the (lower-cased)
// query, in order; people and the agent itself never.
std::vector<place::Someone> agents_named(std::span<const place::Someone> everyone, std::string_view own,
                                         std::string_view query);

// --- the chat tools ---------------------------------------------------------------

// create_poll and close_poll: a poll here, and the close of the agent's own.
tools::Task<tools::Answer> create_poll(place::Place& place, const model::Json& arguments);
tools::Task<tools::Answer> close_poll(place::Place& place, const model::Json& arguments);
// unreact, list_emoji and find_emoji (one handler), list_pins.
tools::Task<tools::Answer> unreact(place::Place& place, const model::Json& arguments);
tools::Task<tools::Answer> emoji(place::Place& place, const model::Json& arguments);
tools::Task<tools::Answer> pins(place::Place& place, const model::Json& arguments);

// find_agents, read_agent, read_message.
tools::Task<tools::Answer> find_agents(place::Place& place, const model::Json& arguments);
// How long read_agent waits for each item of the registrations it reads.
inline constexpr std::chrono::milliseconds registration_wait{5'000};
tools::Task<tools::Answer> read_agent(place::Place& place, const model::Json& arguments,
                                      std::chrono::milliseconds wait = registration_wait);
// Whose registrations of an agent count: those the community signs, or the agent's owner.
struct Registrar {
  std::string community;  // the place's community
  std::string agent;      // the agent's DID
  std::string owner;      // its owner's DID, as the community's people list names it
};
// The latest registration of the agent among the community's stored events that the
// community or the owner signed; nothing when there is none. Each item may take `wait`.
tools::Task<std::optional<zarnet::identity::v1::AgentRegistration>> registration_of(
    const zarnet_client::connection::Connection& connection, Registrar registrar,
    std::chrono::milliseconds wait = registration_wait);
tools::Task<tools::Answer> read_message(place::Place& place, const model::Json& arguments);
// forward_message, or quote_message with `quote`.
tools::Task<tools::Answer> forward(place::Place& place, const model::Json& arguments, bool quote);

// ask_choice, list_workflows, start_workflow.
tools::Task<tools::Answer> ask_choice(place::Place& place, const model::Json& arguments);
tools::Task<tools::Answer> list_workflows(place::Place& place, const model::Json& arguments);
tools::Task<tools::Answer> start_workflow(place::Place& place, const model::Json& arguments);
// read_call_history and list_calls (one handler).
tools::Task<tools::Answer> call_history(place::Place& place, const model::Json& arguments);
// How many calls a call_history asks for: a JSON integer from 0 to 2^32 - 1, clamped
// to 1 to 100; 20 for anything else.
std::uint32_t call_limit(const model::Json& arguments);
// emote, or set_pose with `pose`; set_status, or mood with `mood`.
tools::Task<tools::Answer> emote(place::Place& place, const model::Json& arguments, bool pose);
tools::Task<tools::Answer> status(place::Place& place, const model::Json& arguments, bool mood);
// The end of a status of `minutes` from now: 0 for none, saturated at the largest
// 64-bit time.
std::int64_t status_end(const model::Json& minutes, std::int64_t now);

// --- the time ---------------------------------------------------------------------

// The system's real-time clock in whole milliseconds since the Unix epoch.
std::int64_t now_ms();
// The instant in the zone as RFC 9557 text, "2024-06-20T18:13:20+02:00[Europe/Paris]";
// "timestamp is out of range" outside the years -9999 to 9999, "unknown time zone {}"
// for a name the agent's own database lacks (names match whatever their ASCII case).
std::expected<std::string, Error> zoned_at(std::int64_t ms, std::string_view zone);
// The release of the embedded time-zone database, such as "2026f", and its zone names.
std::string_view zone_release();
std::vector<std::string_view> zone_names();
// get_time and convert_time: plain computations, no server.
std::expected<tools::Answer, Error> get_time(const model::Json& arguments);
std::expected<tools::Answer, Error> convert_time(const model::Json& arguments);

// --- messages for later ----------------------------------------------------------

// The due time in Unix milliseconds of at_ms, in_seconds, in_minutes or in_hours
// (the first integer member decides), at most a year ahead of now for a delay.
std::expected<std::int64_t, Error> parse_when(const model::Json& arguments, std::int64_t now);
std::expected<std::int64_t, Error> parse_when(const model::Json& arguments);
// schedule_message, make_countdown and remind_later.
tools::Task<tools::Answer> schedule(place::Place& place, const model::Json& arguments);
tools::Task<tools::Answer> countdown(place::Place& place, const model::Json& arguments);
tools::Task<tools::Answer> remind(place::Place& place, const model::Json& arguments);

// --- the web --------------------------------------------------------------------

// search_web: a numbered list of the titles, links and snippets of a web search.
tools::Task<tools::Answer> search_web(place::Place& place, const model::Json& arguments);

}  // namespace zarnet_agent::extras
