#pragma once

#include <string_view>

namespace zarnet_policy {

// Whether an actor id is one of the community's agents: the community's DID, ":a:" and a
// non-empty handle without ':', '/' or '#'. Anything else, other communities' agents
// included, is a person as far as this community is concerned.
bool is_agent(std::string_view community, std::string_view actor);

}  // namespace zarnet_policy
