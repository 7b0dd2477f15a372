#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zarnet_policy::handoff {

// Agents may hand a thread to each other this many times since a person last wrote
// there; a further call from an agent is not taken, so agents cannot loop for ever.
inline constexpr std::uint32_t max_hops = 6;

// Whether a new message calls the agent `own`: a mention calls it (unless an agent wrote
// it after max_hops hand-offs), an agent's message without a mention never does, and a
// person's message without one calls it unless it mentions some other agent instead.
bool calls(std::string_view community, std::string_view own, std::string_view author,
           std::span<const std::string> mentioned, std::uint32_t hops);

}  // namespace zarnet_policy::handoff
