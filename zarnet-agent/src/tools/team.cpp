// The people tools: the members of this conversation and who of them is active, one
// profile of the community, and the search of its people by name, title, role and group.

#include "zarnet_agent/tools.hpp"

#include "zarnet_agent/context.hpp"
#include "zarnet_agent/place.hpp"

#include "text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <utility>

namespace zarnet_agent::tools {

namespace {

using model::Json;

// Must stay the index of "active now" in presence_names, since members() filters by this number
// while read_profile shows the word.
constexpr std::uint32_t active_presence = 1;
constexpr std::size_t listed_people = 50;

// The index is the presence number. Larger numbers are clamped to the last entry, so a presence of
// 7 is read at index 3 and shows as offline.
constexpr std::array<std::string_view, 4> presence_names{"offline", "active now", "away", "offline"};
constexpr std::array<std::string_view, 6> role_names{"member", "owner of the community", "admin", "member", "guest",
                                                     "integration"};

// The role filter's words and the roles each one finds; "member" is how roles 0 and 3 both show.
struct RoleWord {
  std::string_view word;
  std::uint32_t role;
  std::uint32_t also;
};
constexpr std::array<RoleWord, 4> role_words{{{"owner", 1, 1}, {"admin", 2, 2}, {"member", 3, 0}, {"guest", 4, 4}}};

// Gives nullptr when the arguments are no object or lack the key. A key holding JSON null still
// gives a pointer, so callers check the type too. The pointer leads into arguments and lasts no
// longer than they do.
const Json* member(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  const auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

std::string joined(const std::vector<std::string>& lines) { return fmt::format("{}", fmt::join(lines, "\n")); }

}  // namespace

// Works in two lookups: first the members, then the owners of the agents among them, who need not
// be in the channel themselves. active_only drops people only when the lines are written, so an
// owner who is not active can still be named.
Task<Answer> members(place::Place& place, bool active_only) {
  auto dids = co_await place.http().members(place.channel());
  if (!dids) co_return std::unexpected(Error{std::move(dids.error())});
  // Presence changes: the profiles are read afresh, not from the cache.
  place.forget_people(*dids);
  // The DIDs are moved away here, so forget_people has to come before this call.
  auto people = co_await place.people(std::move(*dids));
  if (!people) co_return std::unexpected(std::move(people.error()));
  std::vector<std::string> owner_dids;
  for (const auto& someone : *people) {
    if (!someone.agent_owner.empty()) owner_dids.push_back(someone.agent_owner);
  }
  auto owners = co_await place.people(std::move(owner_dids));
  if (!owners) co_return std::unexpected(std::move(owners.error()));
  // Owners are searched first, then the members. find_people here is the overload taking a list
  // and a DID, not the tool further down.
  const auto names = [&](std::string_view did) {
    const auto it = std::ranges::find(*owners, did, &place::Someone::did);
    return it != owners->end() ? it->name : find_people(*people, did);
  };
  std::vector<std::string> lines;
  for (const auto& someone : *people) {
    if (active_only && someone.presence != active_presence) continue;
    lines.push_back(fmt::format("- {}", context::member_line(place.own(), someone, names)));
  }
  const auto count = lines.size();
  co_return Answer{.text = lines.empty() ? std::string("Nobody is active now.") : joined(lines),
                   .summary = fmt::format("{} people", count)};
}

Task<Answer> read_profile(place::Place& place, const Json& arguments) {
  auto person = documents::string(arguments, "person");
  if (!person) co_return std::unexpected(std::move(person.error()));
  auto everyone = co_await place.everyone();
  if (!everyone) co_return std::unexpected(std::move(everyone.error()));
  // An exact DID wins over a name. Only without one are names compared, whole and without regard
  // to case: "ann" finds Ann but not Anna, and the first of two people with the same name is
  // taken.
  auto found = std::ranges::find(*everyone, *person, &place::Someone::did);
  if (found == everyone->end()) {
    const std::string wanted = text::lower(*person);
    found = std::ranges::find_if(*everyone, [&](const place::Someone& s) { return text::lower(s.name) == wanted; });
  }
  if (found == everyone->end()) co_return std::unexpected(Error::tool(fmt::format("nobody named {}", *person)));
  const place::Someone someone = *found;

  std::vector<std::string> lines{fmt::format("Name: {}", someone.name), fmt::format("DID: {}", someone.did)};
  if (!someone.agent_owner.empty()) {
    auto owner = co_await place.name(someone.agent_owner);
    if (!owner) co_return std::unexpected(std::move(owner.error()));
    lines.push_back(fmt::format("Agent of: {}", *owner));
  } else {
    // at() throws past the end, so the number is clamped first: a role of 9 becomes index 5.
    lines.push_back(fmt::format("Role: {}", role_names.at(std::min<std::size_t>(someone.role, role_names.size() - 1))));
    lines.push_back(
        fmt::format("Presence: {}", presence_names.at(std::min<std::size_t>(someone.presence, presence_names.size() - 1))));
  }
  const std::array<std::pair<std::string_view, const std::string*>, 3> extras{
      {{"Title", &someone.title}, {"Pronouns", &someone.pronouns}, {"Time zone", &someone.time_zone}}};
  for (const auto& [label, value] : extras) {
    if (!value->empty()) lines.push_back(fmt::format("{}: {}", label, *value));
  }
  co_return Answer{.text = joined(lines), .summary = someone.name};
}

// The criteria narrow each other, and one not given lets everybody through; with none at all the
// first 50 people are listed. Agents are left out.
Task<Answer> find_people(place::Place& place, const Json& arguments) {
  const auto* query = member(arguments, "query");
  const std::string words_of = query != nullptr && query->is_string() ? text::lower(query->get<std::string>()) : "";
  const auto words = text::words(words_of);

  const RoleWord* role = nullptr;
  if (const auto* given = member(arguments, "role"); given != nullptr && given->is_string()) {
    const auto it = std::ranges::find(role_words, given->get<std::string>(), &RoleWord::word);
    if (it != role_words.end()) role = &*it;
  }

  // No value means no group was asked for; a list without entries means a group without members,
  // which matches nobody.
  std::optional<std::vector<std::string>> in_group;
  if (const auto* given = member(arguments, "group"); given != nullptr && given->is_string() &&
                                                      !given->get_ref<const std::string&>().empty()) {
    std::string_view name = given->get_ref<const std::string&>();
    while (name.starts_with('@')) name.remove_prefix(1);
    const std::string wanted = text::lower(name);
    auto community = co_await place.http().community();
    if (!community) co_return std::unexpected(Error{std::move(community.error())});
    const auto& groups = community->groups();
    const auto it = std::ranges::find_if(groups, [&](const zarnet::api::v1::GroupInfo& group) {
      return text::lower(group.handle()) == wanted || text::lower(group.name()) == wanted;
    });
    if (it == groups.end()) co_return std::unexpected(Error::tool(fmt::format("no group {}", wanted)));
    // Copied, since community ends with this block and the filter below runs later.
    in_group.emplace(it->members().begin(), it->members().end());
  }

  auto everyone = co_await place.everyone();
  if (!everyone) co_return std::unexpected(std::move(everyone.error()));
  const auto names = [&](std::string_view did) { return find_people(*everyone, did); };
  std::size_t found = 0;
  std::vector<std::string> lines;
  for (const auto& someone : *everyone) {
    if (!someone.agent_owner.empty()) continue;
    // For "member", the row {3, 0} lets through roles 3 and 0; a role of 2 equals neither and is
    // skipped.
    if (role != nullptr && someone.role != role->role && someone.role != role->also) continue;
    if (in_group && std::ranges::find(*in_group, someone.did) == in_group->end()) continue;
    const std::string name = text::lower(someone.name);
    const std::string title = text::lower(someone.title);
    // Each word may be found in the name or in the title, also inside a longer word: "ann eng"
    // matches Ann with the title Engineer. Without words all_of is true, so an empty query filters
    // nobody out.
    const bool matches = std::ranges::all_of(words, [&](std::string_view word) {
      return name.find(word) != std::string::npos || title.find(word) != std::string::npos;
    });
    if (!matches) continue;
    // Counted before the cap: with 73 matches, 50 lines are written and the summary says "73
    // found".
    ++found;
    if (lines.size() < listed_people) lines.push_back(fmt::format("- {}", context::member_line(place.own(), someone, names)));
  }
  co_return Answer{.text = lines.empty() ? std::string("Nobody matches.") : joined(lines),
                   .summary = fmt::format("{} found", found)};
}

}  // namespace zarnet_agent::tools
