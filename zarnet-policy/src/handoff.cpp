/*
 * Takes the first rule that fits: own message, direct mention, other agent's message, then
 * mentions of other agents.
 */
#include "zarnet_policy/handoff.hpp"

#include <algorithm>

#include "zarnet_policy/policy.hpp"

namespace zarnet_policy::handoff {

bool calls(std::string_view community, std::string_view own, std::string_view author,
           std::span<const std::string> mentioned, std::uint32_t hops) {
  if (author == own) return false;
  const bool by_agent = is_agent(community, author);
  // With max_hops at 6, an agent's mention calls at hops 5 and not at 6; a person's mention
  // ignores hops.
  if (std::ranges::find(mentioned, own) != mentioned.end()) return !(by_agent && hops >= max_hops);
  if (by_agent) return false;
  return std::ranges::none_of(mentioned, [&](const std::string& id) { return is_agent(community, id); });
}

}  // namespace zarnet_policy::handoff
