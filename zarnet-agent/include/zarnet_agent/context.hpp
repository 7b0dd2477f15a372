#pragma once
// What the model reads: one-line texts for messages, members, polls and moments, and
// the system prompt and first user message that start every task. The model names
// messages and files by the short ids these lines show and the tools parse them
// back, so every format here is exact. Pure functions: no input or output, no
// failure.

#include "zarnet_agent/place.hpp"

#include "zarnet/api/v1/api.pb.h"
#include "zarnet/identity/v1/identity.pb.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace zarnet_agent::context {

// Maps a DID to the display name to show for it.
using Names = std::function<std::string(std::string_view did)>;

// "YYYY-MM-DD HH:MM UTC" of milliseconds since the Unix epoch, rounded down to the
// minute; the empty text outside the years -9999 to 9999.
std::string time(std::int64_t ms);

// One message: "[short id] who, time: text (edited) (files: …) (reactions: …) [poll…]".
std::string said_line(std::string_view own_did, const place::Said& said, const Names& names);
// One member: "name — descriptors — DID".
std::string member_line(std::string_view own_did, const place::Someone& member, const Names& names);
// "[poll, open, one choice: 1. A (2 votes); 2. B (0 votes); you have not voted]".
std::string poll_line(const place::PollView& poll);

// --- the prompt ---------------------------------------------------------------------

// The hand-offs between agents that a conversation allows without a person writing.
inline constexpr unsigned handoff_limit = 5;
// The messages the first user message shows; read_thread gives the rest.
inline constexpr std::size_t shown_messages = 60;

// The system prompt: who the agent is, what it is for, how it works and speaks.
std::string who(std::string_view name, std::string_view owner, std::string_view instructions,
                const zarnet::identity::v1::Persona& persona);
// The voice section of the system prompt.
std::string voice(const zarnet::identity::v1::Persona& persona);
// The first part of the first user message: the conversation, its members, where the
// agent may write, the latest messages and the work so far.
std::string situation(std::string_view own_did, const place::Conversation& conversation,
                      std::span<const place::Said> messages, const Names& names,
                      std::span<const std::string> work, bool at_top);
// The latest notes, or the empty text when there are none.
std::string notes(std::span<const zarnet::api::v1::AgentNote> latest, std::uint32_t total);
// Shown when the agent may not write in its conversation: what it read there.
std::string blocked_here(std::span<const std::string> source_names);
// The workspace section, for a session with workspace tools.
std::string workspace(bool has_git, std::span<const std::string> remotes);

}  // namespace zarnet_agent::context
