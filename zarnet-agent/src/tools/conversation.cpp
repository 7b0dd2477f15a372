// The conversation tools: reading the thread, posting here or elsewhere with mentions
// and hand-offs, opening a reply thread, reacting, voting, and changing or removing
// the agent's own messages. Also the one way names of members are matched.

#include "zarnet_agent/tools.hpp"

#include "zarnet_agent/context.hpp"
#include "zarnet_agent/place.hpp"

#include "text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace zarnet_agent::tools {

namespace {

using model::Json;
namespace api = zarnet::api::v1;

// A tool error reaches the model as its bare message, while outcome_of puts "failed: " before
// other errors. Use this for answers the model can act on.
std::unexpected<Error> refused(std::string text) { return std::unexpected(Error::tool(std::move(text))); }

// A name lookup over loaded profiles.
context::Names names_of(const std::vector<place::Someone>& people) {
  // The lambda keeps a reference to people, so the vector must outlive every use of the returned
  // lookup.
  return [&people](std::string_view did) { return tools::find_people(people, did); };
}

// The members of another conversation, with their profiles.
Task<std::vector<place::Someone>> members_of(place::Place& place, const std::string& channel) {
  auto dids = co_await place.http().members(channel);
  if (!dids) co_return std::unexpected(Error{std::move(dids.error())});
  co_return co_await place.people(std::move(*dids));
}

// A whole number above what a signed 64-bit integer holds, written out: the JSON
// reader keeps such numbers exact up to 2^64 and reads larger ones as doubles.
std::optional<std::string> beyond_int64(const Json& value) {
  // Call this only after integer() has failed. This branch writes out any unsigned number, small
  // ones too, and it is that earlier failure which ensures the value is above the signed range,
  // such as 9223372036854775808.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 2^63 is exactly representable as a double and is the first value past the signed range.
    // Fractions such as 1.5, negative numbers, infinities and NaN fall through to nullopt.
    if (std::isfinite(d) && d >= 0x1p63) return fmt::format("{:.0f}", d);
  }
  return std::nullopt;
}

// Lenient on purpose of the return type: a missing or non-array "mentions" gives an empty list,
// and entries that are not strings are dropped without an error.
std::vector<std::string> mention_texts(const Json& arguments) {
  std::vector<std::string> out;
  const auto it = arguments.is_object() ? arguments.find("mentions") : arguments.end();
  if (it == arguments.end() || !it->is_array()) return out;
  for (const auto& mention : *it) {
    if (mention.is_string()) out.push_back(mention.get<std::string>());
  }
  return out;
}

}  // namespace

// Trims first and then strips the @ signs, so " @Ada" and "ada" give the same key. Stripping first
// would leave the @ behind a leading space.
std::string name_key(std::string_view given) {
  std::string_view name = text::trim(given);
  while (name.starts_with('@')) name.remove_prefix(1);
  return text::lower(name);
}

// A did must equal the given text exactly, while a name is compared through name_key. The first
// match wins if two members share a name. The result points into the span's storage, so it is
// valid only as long as the members are, and it is nullptr when nobody matches.
const place::Someone* named(std::span<const place::Someone> members, std::string_view given) {
  const std::string key = name_key(given);
  const auto it = std::ranges::find_if(
      members, [&](const place::Someone& member) { return member.did == given || text::lower(member.name) == key; });
  return it == members.end() ? nullptr : &*it;
}

// True only for an Api refusal from the server with the flow code. Tool errors carry no client
// error, and other client errors hold no Api value; both give false.
bool flow_blocked(const Error& error) {
  const auto* client = error.client();
  if (client == nullptr) return false;
  const auto* refusal = client->get<zarnet_client::error::Error::Api>();
  return refusal != nullptr && refusal->code == api::ERROR_CODE_FLOW_BLOCKED;
}

// Prefers the server's own message for an Api refusal and falls back to the general message of the
// error, so it can be called on any Error.
std::string refusal_text(const Error& error) {
  const auto* client = error.client();
  const auto* refusal = client == nullptr ? nullptr : client->get<zarnet_client::error::Error::Api>();
  return refusal == nullptr ? error.message() : refusal->message;
}

// Loads the thread, then the profiles of its authors, and only then builds the lines, because
// said_line needs the names.
Task<Answer> read_thread(place::Place& place) {
  auto messages = co_await place.thread(0);
  if (!messages) co_return std::unexpected(std::move(messages.error()));
  std::vector<std::string> authors;
  authors.reserve(messages->size());
  for (const auto& said : *messages) authors.push_back(said.author);
  auto people = co_await place.people(std::move(authors));
  if (!people) co_return std::unexpected(std::move(people.error()));
  // names refers to *people, so people has to stay alive and unmoved until the lines are built.
  const auto names = names_of(*people);
  std::vector<std::string> lines;
  lines.reserve(messages->size());
  for (const auto& said : *messages) lines.push_back(context::said_line(place.own(), said, names));
  const auto count = messages->size();
  co_return Answer{.text = fmt::format("{}", fmt::join(lines, "\n")),
                   .summary = count == 1 ? std::string("1 message") : fmt::format("{} messages", count)};
}

// Everything that can be refused locally is settled before the post: the text, the channel and
// each mention. One unknown name therefore means that nothing is posted. After that the path
// splits: a post elsewhere only reports whom it mentioned, while a post here may count as a
// hand-off.
Task<Answer> post_message(place::Place& place, const Json& arguments) {
  auto text = documents::string(arguments, "text");
  if (!text) co_return std::unexpected(std::move(text.error()));
  const auto mentions = mention_texts(arguments);

  std::optional<api::ChannelInfo> elsewhere;
  if (const auto it = arguments.find("channel"); it != arguments.end() && it->is_string()) {
    const std::string asked(text::trim(it->get_ref<const std::string&>()));
    if (!asked.empty()) {
      auto found = co_await channel_named(place, asked);
      if (!found) co_return std::unexpected(std::move(found.error()));
      // Naming the current conversation counts as naming none. The post then takes the ordinary
      // path through place.post, with the count of hand-offs.
      if (found->id() != place.channel()) elsewhere = std::move(*found);
    }
  }

  std::vector<place::Someone> members;
  // The current conversation's members are always loaded, but those of another one only when there
  // are mentions to match. Without mentions the list stays empty and the loop below does not run.
  if (!elsewhere) {
    auto conversation = co_await place.conversation();
    if (!conversation) co_return std::unexpected(std::move(conversation.error()));
    members = std::move(conversation->members);
  } else if (!mentions.empty()) {
    auto found = co_await members_of(place, elsewhere->id());
    if (!found) co_return std::unexpected(std::move(found.error()));
    members = std::move(*found);
  }

  std::vector<std::string> dids;
  std::vector<std::string> agents;
  for (const auto& mention : mentions) {
    const auto* member = named(members, mention);
    if (member == nullptr) co_return refused(fmt::format("nobody {} is called {}", elsewhere ? "there" : "here", mention));
    // The same member can be named twice, as in "@Ada" and "ada". Comparing dids after the lookup
    // keeps one mention and one hand-off for each member.
    if (std::ranges::find(dids, member->did) != dids.end()) continue;
    dids.push_back(member->did);
    // A member with an owner is an agent. The agent itself may be mentioned, and its did is sent,
    // but it is not counted as handing off to itself.
    if (!member->agent_owner.empty() && member->did != place.own()) agents.push_back(member->name);
  }

  if (elsewhere) {
    const std::string label = channel_label(*elsewhere);
    auto posted = co_await place.post_in(elsewhere->id(), std::move(*text), std::move(dids));
    if (!posted) {
      // A flow refusal becomes a tool error that names the conversation, so the model learns why
      // it cannot write there. Other errors go on unchanged.
      if (flow_blocked(posted.error())) {
        co_return refused(fmt::format("cannot post in {}: {}", label, refusal_text(posted.error())));
      }
      co_return std::unexpected(std::move(posted.error()));
    }
    // Mentions made the tool load the other conversation's members. The flow is checked after that
    // and before hushed() decides whether the draft notice is added.
    if (!mentions.empty()) {
      auto checked = co_await place.check_flow();
      if (!checked) co_return std::unexpected(std::move(checked.error()));
    }
    std::string result = fmt::format("Posted in {}.", label);
    if (!agents.empty()) result += fmt::format(" Mentioned {}.", fmt::join(agents, ", "));
    if (!mentions.empty() && place.hushed()) result += draft_notice;
    co_return Answer{.text = std::move(result), .summary = "posted a message"};
  }

  auto posted = co_await place.post(std::move(*text), std::move(dids));
  if (!posted) co_return std::unexpected(std::move(posted.error()));
  if (agents.empty()) co_return Answer{.text = "posted", .summary = "posted a message"};
  // Asked after the post, and only when another agent was mentioned. A count equal to
  // handoff_limit is still allowed; the first one above it gets the refusal wording.
  auto handoffs = co_await place.handoffs();
  if (!handoffs) co_return std::unexpected(std::move(handoffs.error()));
  co_return handoff_reply(agents, *handoffs <= handoff_limit);
}

// Sends nothing to the conversation: it only records the thread in the place. A place that has a
// thread root already is refused, so threads do not nest, and a deleted message cannot become a
// root.
Task<Answer> open_thread(place::Place& place, const Json& arguments) {
  auto short_id = documents::string(arguments, "message");
  if (!short_id) co_return std::unexpected(std::move(short_id.error()));
  if (!place.thread_root().empty()) co_return refused("you are already in a thread");
  auto found = co_await place.find(std::move(*short_id));
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (found->deleted) co_return refused("that message was deleted");
  // The full id is stored here; the short id is only for the texts shown.
  place.opened_thread = found->id;
  co_return Answer{.text = fmt::format("Your replies from now on go in the thread on [{}].", found->short_id()),
                   .summary = fmt::format("opened a thread on [{}]", found->short_id())};
}

// The message is looked up before the emoji is read, so with both wrong the error is about the
// message.
Task<Answer> react(place::Place& place, const Json& arguments) {
  auto short_id = documents::string(arguments, "message");
  if (!short_id) co_return std::unexpected(std::move(short_id.error()));
  auto found = co_await place.find(std::move(*short_id));
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto emoji = documents::string(arguments, "emoji");
  if (!emoji) co_return std::unexpected(std::move(emoji.error()));
  // Built before the call below, which moves the emoji away.
  const std::string summary = fmt::format("{} on [{}]", *emoji, found->short_id());
  auto done = co_await place.react(found->id, std::move(*emoji));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return Answer{.text = "done", .summary = summary};
}

// Callers number options from 1, while choices holds indexes from 0. In a poll of four options,
// [2, 2, 3] becomes {1, 2}, which passes only if the poll takes several choices. A missing or
// empty "options" withdraws the vote.
Task<Answer> vote(place::Place& place, const Json& arguments) {
  auto short_id = documents::string(arguments, "message");
  if (!short_id) co_return std::unexpected(std::move(short_id.error()));
  auto found = co_await place.find(std::move(*short_id));
  if (!found) co_return std::unexpected(std::move(found.error()));
  const std::string id = found->short_id();
  if (!found->poll) co_return refused(fmt::format("[{}] is not a poll", id));
  const auto& poll = *found->poll;
  if (poll.closed) co_return refused("this poll is closed");

  const auto count = poll.options.size();
  std::vector<std::uint32_t> choices;
  if (const auto it = arguments.find("options"); it != arguments.end()) {
    if (!it->is_array()) co_return refused("options must be an array of option numbers");
    for (const auto& option : *it) {
      const auto number = integer(option);
      // integer() fails on text and fractions as well as on numbers that are too large.
      // beyond_int64 picks out the large ones, so that they are reported as outside the poll and
      // not as badly written.
      if (!number) {
        if (const auto above = beyond_int64(option)) {
          co_return refused(fmt::format("option {} is not in this poll (1 to {})", *above, count));
        }
      }
      // This check must come before the cast below: a negative number turned unsigned would become
      // huge and get the wrong message.
      if (!number || *number < 1) co_return refused(fmt::format("options are numbered 1 to {}", count));
      if (static_cast<std::uint64_t>(*number) > count) {
        co_return refused(fmt::format("option {} is not in this poll (1 to {})", *number, count));
      }
      // The number is between 1 and count here, so the result is a valid index into poll.options,
      // which the texts below rely on.
      const auto choice = static_cast<std::uint32_t>(*number - 1);
      if (std::ranges::find(choices, choice) == choices.end()) choices.push_back(choice);
    }
  }
  // Repeats are already dropped, so [2, 2] is one choice and passes in a poll that takes one.
  if (!poll.multiple && choices.size() > 1) co_return refused("this poll takes one choice");

  // Whether the vote is anonymous comes from the poll itself; the caller of the tool has no say in
  // it.
  auto voted = co_await place.vote(found->id, choices, poll.anonymous);
  if (!voted) {
    if (flow_blocked(voted.error())) {
      co_return refused(fmt::format("cannot vote in this conversation: {}", refusal_text(voted.error())));
    }
    co_return std::unexpected(std::move(voted.error()));
  }
  if (choices.empty()) {
    co_return Answer{.text = fmt::format("Withdrew your vote on [{}].", id),
                     .summary = fmt::format("withdrew vote on [{}]", id)};
  }
  std::vector<std::string> chosen;
  // Adds the 1 back, so the answer shows the numbers the caller used.
  for (const auto choice : choices) chosen.push_back(fmt::format("{}: {}", choice + 1, text::trim(poll.options[choice])));
  co_return Answer{.text = fmt::format("Voted {} on [{}]: {}.", poll.anonymous ? "anonymously" : "openly", id,
                                       fmt::join(chosen, ", ")),
                   .summary = fmt::format("voted on [{}]", id)};
}

// Ownership is checked before the new text is read and before any edit is sent, so a foreign
// message is refused whatever the other arguments hold.
Task<Answer> edit_message(place::Place& place, const Json& arguments) {
  auto short_id = documents::string(arguments, "message");
  if (!short_id) co_return std::unexpected(std::move(short_id.error()));
  auto found = co_await place.find(std::move(*short_id));
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (found->author != place.own()) co_return refused("you can edit only your own messages");
  auto text = documents::string(arguments, "text");
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto done = co_await place.edit(found->id, std::move(*text));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return Answer{.text = "edited", .summary = fmt::format("edited [{}]", found->short_id())};
}

// Follows edit_message: find by short id, check the author against place.own(), then act on the
// full id. Nothing is sent for a message of another author.
Task<Answer> delete_message(place::Place& place, const Json& arguments) {
  auto short_id = documents::string(arguments, "message");
  if (!short_id) co_return std::unexpected(std::move(short_id.error()));
  auto found = co_await place.find(std::move(*short_id));
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (found->author != place.own()) co_return refused("you can delete only your own messages");
  auto done = co_await place.delete_message(found->id);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return Answer{.text = "deleted", .summary = fmt::format("deleted [{}]", found->short_id())};
}

}  // namespace zarnet_agent::tools
