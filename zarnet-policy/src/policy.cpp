#include "zarnet_policy/policy.hpp"

namespace zarnet_policy {

bool is_agent(std::string_view community, std::string_view actor) {
  constexpr std::string_view marker = ":a:";
  if (!actor.starts_with(community)) return false;
  const std::string_view rest = actor.substr(community.size());
  if (rest.size() <= marker.size() || !rest.starts_with(marker)) return false;
  // The three separators are ASCII, and no byte of a multi-byte UTF-8 character is, so
  // looking at bytes finds exactly the characters.
  return rest.substr(marker.size()).find_first_of(":/#") == std::string_view::npos;
}

}  // namespace zarnet_policy
