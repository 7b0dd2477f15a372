// The writing-place tools: where the agent may still write, the read of another
// conversation after its cost was told, and the draft answer for those who may read it.

#include "zarnet_agent/tools.hpp"

#include "zarnet_agent/context.hpp"
#include "zarnet_agent/place.hpp"

#include "zarnet_client/http.hpp"

#include "text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

namespace zarnet_agent::tools {

namespace {

using model::Json;
namespace api = zarnet::api::v1;

// The number of messages asked for in one read of another conversation; read_channel has no
// argument to raise it.
constexpr std::uint32_t channel_read_limit = 50;

}  // namespace

// Text and summary are built from the same checked flow, so the list and the count agree.
Task<Answer> where_can_i_write(place::Place& place) {
  auto flow = co_await place.check_flow();
  if (!flow) co_return std::unexpected(std::move(flow.error()));
  co_return Answer{.text = where_to_write(*flow), .summary = writable_brief(*flow)};
}

// Only the JSON value true confirms. The string "true", the number 1, a missing key and arguments
// that are not an object all count as no, so a malformed call gets the cost told instead of paying
// it.
bool confirmed(const Json& arguments) {
  if (!arguments.is_object()) return false;
  const auto it = arguments.find("confirm");
  return it != arguments.end() && it->is_boolean() && it->get<bool>();
}

// Compares the flow as it stands with the flow for this channel. There are three results: an error
// if either request fails, nullopt if the read costs nothing, and otherwise an Answer that tells
// the cost and is to be returned in place of the messages.
Task<std::optional<Answer>> read_cost(place::Place& place, const api::ChannelInfo& channel) {
  const std::string nothing;
  auto now = co_await place.flow(nothing);
  if (!now) co_return std::unexpected(std::move(now.error()));
  auto after = co_await place.flow(channel.id());
  if (!after) co_return std::unexpected(std::move(after.error()));
  const auto lost = cost(*now, *after);
  if (lost.empty()) co_return std::nullopt;
  const std::string label = channel_label(channel);
  co_return Answer{.text = fmt::format("Not read yet. Reading {0} would cost you: {1}. Not everyone there can read {0}. "
                                       "Read it with confirm: true if the task needs it, or ask in the thread first.",
                                       label, fmt::join(lost, "; ")),
                   .summary = "asked what the read would cost"};
}

// Resolves the channel, tells the cost if there is one, and only then fetches the history. The
// cost has to come first, because it is the read itself that may close other conversations to the
// agent.
Task<Answer> read_channel(place::Place& place, const Json& arguments) {
  const bool confirm = confirmed(arguments);
  auto asked = documents::string(arguments, "channel");
  if (!asked) co_return std::unexpected(std::move(asked.error()));
  auto channel = co_await channel_named(place, std::move(*asked));
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  const std::string label = channel_label(*channel);

  // A read without cost goes ahead even without confirm. With confirm the cost is not asked at
  // all.
  if (!confirm) {
    auto costly = co_await read_cost(place, *channel);
    if (!costly) co_return std::unexpected(std::move(costly.error()));
    // The outer value is the error check done above; the inner optional holds the warning. It goes
    // back as an ordinary answer, not a failure, and no history has been requested yet.
    if (*costly) co_return std::move(**costly);
  }

  api::HistoryRequest request;
  request.set_channel(channel->id());
  request.set_limit(channel_read_limit);
  auto history = co_await place.http().history(request);
  if (!history) co_return std::unexpected(Error{std::move(history.error())});
  std::vector<place::Said> messages;
  for (const auto& view : history->messages()) {
    // Views that said_of turns into nothing are left out, so the count in the summary can be lower
    // than the number of messages the server sent.
    if (auto said = place::said_of(view)) messages.push_back(std::move(*said));
  }

  // Done after the history was fetched, since a check made earlier could not take this read into
  // account. The hushed() test at the end comes after it for the same reason.
  auto checked = co_await place.check_flow();
  if (!checked) co_return std::unexpected(std::move(checked.error()));

  std::vector<std::string> authors;
  for (const auto& said : messages) authors.push_back(said.author);
  auto people = co_await place.people(std::move(authors));
  if (!people) co_return std::unexpected(std::move(people.error()));
  // Captures people by reference; it must stay in place until the last line is built.
  const context::Names names = [&](std::string_view did) { return find_people(*people, did); };
  std::vector<std::string> lines;
  for (const auto& said : messages) lines.push_back(context::said_line(place.own(), said, names));

  std::string text = lines.empty() ? fmt::format("{} has no messages.", label)
                                   : fmt::format("The latest messages of {}:\n{}", label, fmt::join(lines, "\n"));
  if (place.hushed()) text += draft_notice;
  const auto count = messages.size();
  co_return Answer{.text = std::move(text),
                   .summary = count == 1 ? std::string("read 1 message") : fmt::format("read {} messages", count)};
}

// The draft's answer lists its readers by did. They are turned into profiles so that the text can
// name who is able to publish it.
Task<Answer> post_draft(place::Place& place, const Json& arguments) {
  auto text = documents::string(arguments, "text");
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto draft = co_await place.draft(std::move(*text));
  if (!draft) co_return std::unexpected(std::move(draft.error()));
  // Copied out of the protobuf field into a vector, the form in which place.people is given its
  // ids.
  std::vector<std::string> readers(draft->readers().begin(), draft->readers().end());
  auto people = co_await place.people(std::move(readers));
  if (!people) co_return std::unexpected(std::move(people.error()));
  std::vector<std::string> names;
  for (const auto& someone : *people) names.push_back(someone.name);
  co_return Answer{
      .text = fmt::format("Draft made. {} can see it, and publish it as their message.", fmt::join(names, ", ")),
      .summary = "made a draft"};
}

}  // namespace zarnet_agent::tools
