// Other agents and single messages: the agents of the community by name, one agent's
// profile with the instructions of its registration, one message in full, and a
// message forwarded or quoted here or into another conversation.

#include "zarnet_agent/extras.hpp"

#include "zarnet_agent/context.hpp"
#include "zarnet_agent/place.hpp"

#include "zarnet/identity/v1/identity.pb.h"
#include "zarnet_client/connection.hpp"
#include "zarnet_client/http.hpp"
#include "zarnet_proto/event.hpp"
#include "zarnet_proto/pb.hpp"

#include "extras/frame.hpp"
#include "text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

namespace zarnet_agent::extras {

namespace {

using frame::refused;
using model::Json;
using zarnet::identity::v1::AgentRegistration;
namespace connection = zarnet_client::connection;
namespace client_error = zarnet_client::error;

// Used both to subscribe and to test each header in counted(), so the two must stay the same
// value.
constexpr std::string_view community_scope = "community";

// Any value but 1 and 2, zero included, reads as offline.
std::string_view presence_word(std::uint32_t presence) {
  switch (presence) {
    case 1: return "active now";
    case 2: return "away";
    default: return "offline";
  }
}

// A DID that is not in the list gives the placeholder name, so callers can format a line without
// testing for a miss.
std::string name_of(std::span<const place::Someone> everyone, std::string_view did) {
  const auto it = std::ranges::find(everyone, did, &place::Someone::did);
  return it == everyone.end() ? std::string(place::unknown_name) : it->name;
}

// The registration an event carries, when it counts: a registration of this agent,
// signed in the community's own scope by the community or by the agent's owner.
// Anyone else's is skipped, so that a member cannot plant an agent's instructions.
std::optional<AgentRegistration> counted(const zarnet::api::v1::Event& frame, const Registrar& registrar) {
  // Whatever cannot be read, here or below, is skipped like an event that does not count: one
  // malformed event must not fail the whole read.
  if (!frame.has_event()) return std::nullopt;
  const auto header = zarnet_proto::event::decode_header(frame.event().header());
  if (!header) return std::nullopt;
  // The emptiness test matters: without it, an unknown owner would equal an empty author and such
  // an event would count as the owner's.
  const bool signer = header->author() == registrar.community ||
                      (!registrar.owner.empty() && header->author() == registrar.owner);
  // The subscription already asks for this scope and type. Testing them again makes the result
  // rest on the header itself and not on the server's filter alone.
  if (header->community() != registrar.community || header->scope() != community_scope ||
      header->type() != zarnet_proto::event::full_name<AgentRegistration>() || !signer) {
    return std::nullopt;
  }
  AgentRegistration registration;
  if (!zarnet_proto::pb::decode(frame.event().body(), registration)) return std::nullopt;
  // The scope holds registrations of other agents too, and the header does not say which agent is
  // meant; only the decoded body does.
  if (registration.agent() != registrar.agent) return std::nullopt;
  return registration;
}

// Where a forward lands, named for the model.
std::string destination_label(const place::Place& place, const std::optional<zarnet::api::v1::ChannelInfo>& asked) {
  // A channel without a name is taken for a direct conversation; one named general becomes
  // "#general".
  if (asked) return asked->name().empty() ? std::string("a direct conversation") : fmt::format("#{}", asked->name());
  const bool in_thread = !place.thread_root().empty() || place.opened_thread.has_value();
  return in_thread ? "this thread" : "this conversation";
}

}  // namespace

tools::Task<tools::Answer> find_agents(place::Place& place, const Json& arguments) {
  const auto* given = frame::text_member(arguments, "query");
  // A missing query, or one that is no text, becomes an empty string and is not refused. It is
  // lowered once here, before the matching.
  const std::string query = text::lower(given == nullptr ? std::string_view{} : std::string_view(*given));
  auto everyone = co_await place.everyone();
  if (!everyone) co_return std::unexpected(std::move(everyone.error()));
  std::vector<std::string> lines;
  for (const auto& agent : agents_named(*everyone, place.own(), query)) {
    // The title brings its own dash, so an agent without one leaves no empty gap between the owner
    // and the DID.
    const std::string title = agent.title.empty() ? std::string() : fmt::format(" — {}", agent.title);
    lines.push_back(
        fmt::format("- {} — agent of {}{} — {}", agent.name, name_of(*everyone, agent.agent_owner), title, agent.did));
  }
  if (lines.empty()) co_return tools::Answer{.text = "No agent matches.", .summary = "found 0 agents"};
  co_return tools::Answer{.text = fmt::format("{}", fmt::join(lines, "\n")),
                          .summary = fmt::format("found {} agents", lines.size())};
}

// Builds the profile from the list of people first, then reads the agent's registration over the
// connection and adds its instructions. A failed or timed out registration read fails the whole
// answer, profile included.
tools::Task<tools::Answer> read_agent(place::Place& place, const Json& arguments, std::chrono::milliseconds wait) {
  auto asked = string(arguments, "agent");
  if (!asked) co_return std::unexpected(std::move(asked.error()));
  auto everyone = co_await place.everyone();
  if (!everyone) co_return std::unexpected(std::move(everyone.error()));
  const std::string key = text::lower(*asked);
  // People have no agent_owner and are passed over. A DID must match exactly, a name in any case.
  // When two agents share a name the first in the list wins, so only the DID tells them apart.
  const auto it = std::ranges::find_if(*everyone, [&](const place::Someone& someone) {
    return !someone.agent_owner.empty() && (someone.did == *asked || text::lower(someone.name) == key);
  });
  if (it == everyone->end()) co_return refused(fmt::format("no agent named {}", *asked));
  const place::Someone agent = *it;

  std::vector<std::string> lines{
      fmt::format("Name: {}", agent.name),
      fmt::format("DID: {}", agent.did),
      fmt::format("Agent of: {} ({})", name_of(*everyone, agent.agent_owner), agent.agent_owner),
      fmt::format("Presence: {}", presence_word(agent.presence)),
  };
  if (!agent.title.empty()) lines.push_back(fmt::format("Title: {}", agent.title));
  if (!agent.pronouns.empty()) lines.push_back(fmt::format("Pronouns: {}", agent.pronouns));
  if (!agent.time_zone.empty()) lines.push_back(fmt::format("Time zone: {}", agent.time_zone));

  // The owner is never empty here, because the search above skipped entries without one; counted()
  // may therefore accept the owner's registrations as well as the community's.
  Registrar registrar{.community = std::string(place::community_of(place.own())),
                      .agent = agent.did,
                      .owner = agent.agent_owner};
  auto registration = co_await registration_of(place.connection(), std::move(registrar), wait);
  if (!registration) co_return std::unexpected(std::move(registration.error()));
  // Two layers: the outer one says whether the read worked, the inner one whether a registration
  // counted. An agent with none still gets its profile, just without instructions.
  if (*registration) {
    const auto instructions = text::trim((*registration)->instructions());
    // The leading newline, added to the one from the join, leaves a blank line before the
    // instructions.
    if (!instructions.empty()) lines.push_back(fmt::format("\nInstructions:\n{}", instructions));
  }
  co_return tools::Answer{.text = fmt::format("{}", fmt::join(lines, "\n")), .summary = agent.name};
}

// Replays the registrations in the community's scope and keeps the last one that counts, in order
// of arrival. Returns an empty optional when none does, which is not an error.
tools::Task<std::optional<AgentRegistration>> registration_of(const connection::Connection& connection,
                                                              Registrar registrar, std::chrono::milliseconds wait) {
  const std::vector<std::string> scopes{std::string(community_scope)};
  const std::vector<std::string> types{zarnet_proto::event::full_name<AgentRegistration>()};
  auto subscription = connection.subscribe(scopes, types, 0);
  if (!subscription) co_return std::unexpected(Error{std::move(subscription.error())});
  std::optional<AgentRegistration> latest;
  for (;;) {
    // The wait applies to each item, not to the whole read: with a wait of 5 seconds, ten events
    // arriving 4 seconds apart take 40 seconds and never time out.
    auto next = co_await subscription->next_within(wait);
    if (!next) {
      // Silence, or a failed connection: the subscription is simply dropped here.
      if (next.error().kind() == client_error::Error::Kind::Timeout) {
        co_return refused("timed out reading the agent's registration");
      }
      // A closed subscription ends the loop like a caught-up one, and what was gathered so far is
      // returned. Other failures are passed on.
      if (next.error().kind() != client_error::Error::Kind::Closed) co_return std::unexpected(Error{next.error()});
      break;
    }
    if (const auto* event = std::get_if<connection::item::Event>(&*next)) {
      // An event that does not count leaves the earlier find in place. With a registration by the
      // owner, one by a stranger and one by the community, the stranger's is skipped and the
      // community's is returned; without the third, the owner's stays.
      if (auto registration = counted(event->frame, registrar)) latest = std::move(*registration);
      continue;
    }
    if (auto* failed = std::get_if<connection::item::Error>(&*next)) {
      co_return std::unexpected(Error{std::move(failed->error)});
    }
    break;  // caught up, a revoked scope or a resynchronisation: the stored events are read
  }
  // The answer does not depend on the server hearing of the end.
  (void)connection.unsubscribe(std::move(*subscription));
  co_return latest;
}

// Resolves the short id through the place, then looks up just the author's name to write the line.
tools::Task<tools::Answer> read_message(place::Place& place, const Json& arguments) {
  auto short_id = string(arguments, "message");
  if (!short_id) co_return std::unexpected(std::move(short_id.error()));
  auto found = co_await place.find(std::move(*short_id));
  if (!found) co_return std::unexpected(std::move(found.error()));
  zarnet::api::v1::GetMessageRequest request;
  request.set_id(found->id);
  auto fetched = co_await place.http().call(zarnet_client::http::op::get_message, request);
  if (!fetched) co_return std::unexpected(Error{std::move(fetched.error())});
  std::vector<std::string> author{found->author};
  auto people = co_await place.people(std::move(author));
  if (!people) co_return std::unexpected(std::move(people.error()));
  const auto& loaded = *people;
  // The lambda holds a reference to the loaded people, so it may be used only while this
  // coroutine's frame keeps them.
  const context::Names names = [&loaded](std::string_view did) { return tools::find_people(loaded, did); };
  co_return tools::Answer{.text = context::said_line(place.own(), *found, names),
                          .summary = fmt::format("read [{}]", found->short_id())};
}

// Serves both tools: a quote must come with text, while a plain forward takes an optional comment
// and otherwise sends empty words.
tools::Task<tools::Answer> forward(place::Place& place, const Json& arguments, bool quote) {
  auto short_id = string(arguments, "message");
  if (!short_id) co_return std::unexpected(std::move(short_id.error()));
  auto found = co_await place.find(std::move(*short_id));
  if (!found) co_return std::unexpected(std::move(found.error()));
  // Refused before the destination is resolved, so a deleted message is never posted again from
  // here.
  if (found->deleted) co_return refused("that message was deleted");

  std::string words;
  if (quote) {
    auto text = string(arguments, "text");
    if (!text) co_return std::unexpected(std::move(text.error()));
    words = std::move(*text);
  } else if (const auto* comment = frame::text_member(arguments, "comment")) {
    words = *comment;
  }

  std::optional<zarnet::api::v1::ChannelInfo> asked;
  // Without a channel argument, asked stays empty, and that later means the current conversation,
  // both for the destination and for the labels.
  if (auto given = channel_input(arguments)) {
    auto named = co_await tools::channel_named(place, std::move(*given));
    if (!named) co_return std::unexpected(std::move(named.error()));
    asked = std::move(*named);
  }
  const std::string destination = asked ? asked->id() : place.channel();

  auto posted = co_await place.forward(destination, *found, std::move(words));
  if (!posted) {
    // A post stopped by the flow rules becomes a refusal that names the destination and the
    // reason; other errors go to the caller unchanged.
    if (tools::flow_blocked(posted.error())) {
      const std::string label = asked ? tools::channel_label(*asked) : std::string("this conversation");
      co_return refused(fmt::format("cannot post in {}: {}", label, tools::refusal_text(posted.error())));
    }
    co_return std::unexpected(std::move(posted.error()));
  }
  const std::string id = found->short_id();
  // The label is worked out after the post, so it describes the place as it stands then, including
  // a thread opened by that time.
  co_return tools::Answer{.text = fmt::format("Forwarded [{}] to {}.", id, destination_label(place, asked)),
                          .summary = fmt::format("forwarded [{}]", id)};
}

}  // namespace zarnet_agent::extras
