// Polls, reactions, emoji and pins: a poll posted here and the close of the agent's
// own, the removal of its reaction, the community's custom emoji by name, and the
// pinned messages of a conversation.

#include "zarnet_agent/extras.hpp"

#include "zarnet_agent/context.hpp"
#include "zarnet_agent/place.hpp"

#include "zarnet/chat/v1/chat.pb.h"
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
namespace chat = zarnet::chat::v1;
namespace op = zarnet_client::http::op;

// The limits are repeated as words in the refusals below and, for the number of options, in the
// description of create_poll in specs(), so they must change together.
constexpr std::size_t min_options = 2;
constexpr std::size_t max_options = 10;
constexpr std::size_t max_option_length = 100;

// The question: `question` when it is a string, else `text`; trimmed, not blank.
std::expected<std::string, Error> question_of(const Json& arguments) {
  // The fallback depends on the type and not on the content: a blank question string is refused
  // even when text holds words, while a question that is a number falls back to text.
  const auto* given = frame::text_member(arguments, "question");
  if (given == nullptr) given = frame::text_member(arguments, "text");
  const auto trimmed = given == nullptr ? std::string_view{} : text::trim(*given);
  if (trimmed.empty()) return refused("give question");
  return std::string(trimmed);
}

// How the model names the new poll: its short id when the conversation shows the
// acknowledged seq, else "seq N".
tools::Task<std::string> poll_name(place::Place& place, std::uint64_t seq) {
  // The poll is already posted when this runs, so a failed read of the thread is no error. Both
  // that and a seq not found among the messages end in the fallback, such as "seq 41".
  auto messages = co_await place.thread(0);
  if (messages) {
    const auto it = std::ranges::find(*messages, seq, &place::Said::seq);
    if (it != messages->end()) co_return it->short_id();
  }
  co_return fmt::format("seq {}", seq);
}

// The returned function holds a reference to people, so the vector must outlive it and must not be
// a temporary.
context::Names names_in(const std::vector<place::Someone>& people) {
  return [&people](std::string_view did) { return tools::find_people(people, did); };
}

}  // namespace

// Every check runs before post_poll, so a refused call leaves no poll behind.
tools::Task<tools::Answer> create_poll(place::Place& place, const Json& arguments) {
  auto question = question_of(arguments);
  if (!question) co_return std::unexpected(std::move(question.error()));
  auto options = strings(arguments, "options");
  if (!options) co_return std::unexpected(std::move(options.error()));
  // The count is taken after strings() has dropped blanks and non-strings: ["yes", "", 7] has one
  // option left and is refused.
  if (options->size() < min_options || options->size() > max_options) co_return refused("a poll has 2 to 10 options");
  for (const auto& option : *options) {
    if (text::length(option) > max_option_length) {
      co_return refused(fmt::format("option is longer than 100 characters: {}", option));
    }
  }
  const bool anonymous = boolean(arguments, "anonymous");
  const bool multiple = boolean(arguments, "multiple");
  auto seq = co_await place.post_poll(std::move(*question), std::move(*options), anonymous, multiple);
  if (!seq) co_return std::unexpected(std::move(seq.error()));
  auto name = co_await poll_name(place, *seq);
  // The poll exists by now, so an error in naming it must not fail the call: the model could take
  // that as a reason to post the poll again.
  const std::string shown = name.value_or(fmt::format("seq {}", *seq));
  co_return tools::Answer{.text = fmt::format("Created poll [{}].", shown),
                          .summary = fmt::format("created poll [{}]", shown)};
}

// The message is looked up first, because whether it is a poll and who wrote it are known only
// from the result. Both are tested before the write, so nothing is sent for a message that is no
// poll or a poll by someone else.
tools::Task<tools::Answer> close_poll(place::Place& place, const Json& arguments) {
  auto short_id = string(arguments, "message");
  if (!short_id) co_return std::unexpected(std::move(short_id.error()));
  auto found = co_await place.find(std::move(*short_id));
  if (!found) co_return std::unexpected(std::move(found.error()));
  const std::string id = found->short_id();
  if (!found->poll) co_return refused(fmt::format("[{}] is not a poll", id));
  if (found->author != place.own()) {
    co_return refused(fmt::format("only the poll's author or an admin closes it; [{}] is by someone else", id));
  }
  const std::string empty_body;
  // The event kind is taken from the generated PollClose type, and the target is the full id; the
  // short id serves only the texts.
  auto closed = co_await place.write_on(zarnet_proto::event::full_name<chat::PollClose>(), found->id, empty_body);
  if (!closed) co_return std::unexpected(std::move(closed.error()));
  co_return tools::Answer{.text = fmt::format("Closed poll [{}].", id), .summary = fmt::format("closed poll [{}]", id)};
}

// The message is resolved before the emoji is read, so when both are wrong the model hears about
// the message first. The emoji is sent as given, apart from the trimming that string() does.
tools::Task<tools::Answer> unreact(place::Place& place, const Json& arguments) {
  auto short_id = string(arguments, "message");
  if (!short_id) co_return std::unexpected(std::move(short_id.error()));
  auto found = co_await place.find(std::move(*short_id));
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto emoji = string(arguments, "emoji");
  if (!emoji) co_return std::unexpected(std::move(emoji.error()));
  chat::ReactionRemove body;
  body.set_emoji(*emoji);
  auto removed = co_await place.write_on(zarnet_proto::event::full_name<chat::ReactionRemove>(), found->id,
                                         zarnet_proto::pb::encode(body));
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  const std::string id = found->short_id();
  co_return tools::Answer{.text = fmt::format("Removed {} from [{}].", *emoji, id),
                          .summary = fmt::format("removed {} from [{}]", *emoji, id)};
}

tools::Task<tools::Answer> emoji(place::Place& place, const Json& arguments) {
  const auto* given = frame::text_member(arguments, "query");
  // Both the query and the names are lowercased, so "Party" finds "partyparrot". A missing or
  // non-string query becomes empty, which lists everything.
  const std::string query = text::lower(given == nullptr ? std::string_view{} : std::string_view(*given));
  // A view into query, which therefore has to stay alive and unchanged until the last use of
  // wanted.
  const auto wanted = text::trim(query);
  auto community = co_await place.http().community();
  if (!community) co_return std::unexpected(Error{std::move(community.error())});
  std::vector<std::string> kept;
  for (const auto& emoji : community->emoji()) {
    // The lowercased name serves only the comparison. The name is kept in its own spelling, as
    // that is what the model is shown.
    if (wanted.empty() || text::lower(emoji.name()).find(wanted) != std::string::npos) kept.push_back(emoji.name());
  }
  // Sorting makes the list independent of the order in which the server sends the emoji. It
  // compares bytes, so capitals come before small letters.
  std::ranges::stable_sort(kept);
  if (kept.empty()) {
    co_return tools::Answer{.text = wanted.empty() ? std::string("No custom emoji in this community.")
                                                   : fmt::format("No custom emoji matches {}.", query),
                            .summary = "found no emoji"};
  }
  std::vector<std::string> lines;
  lines.reserve(kept.size());
  for (const auto& name : kept) lines.push_back(fmt::format("- :{}:", name));
  co_return tools::Answer{.text = fmt::format("{}", fmt::join(lines, "\n")),
                          .summary = fmt::format("listed {} emoji", kept.size())};
}

// The steps have a fixed order: read_where settles the conversation and whether it may be read
// yet, then the pins and their authors are fetched, and after_read has the last word on the text.
tools::Task<tools::Answer> pins(place::Place& place, const Json& arguments) {
  auto where = co_await frame::read_where(place, arguments);
  if (!where) co_return std::unexpected(std::move(where.error()));
  // Another conversation without confirmation ends here with the cost, before the pins are
  // requested.
  if (where->instead) co_return std::move(*where->instead);

  zarnet::api::v1::PinsRequest request;
  request.set_channel(where->channel);
  auto pinned = co_await place.http().call(op::pins, request);
  if (!pinned) co_return std::unexpected(Error{std::move(pinned.error())});
  std::vector<place::Said> messages;
  for (const auto& view : pinned->messages()) {
    // A view that said_of cannot turn into a message is skipped, so the count in the summary
    // covers only the messages that are listed.
    if (auto said = place::said_of(view)) messages.push_back(std::move(*said));
  }

  std::string text = "No pinned messages here.";
  if (!messages.empty()) {
    std::vector<std::string> authors;
    authors.reserve(messages.size());
    for (const auto& said : messages) authors.push_back(said.author);
    // One request names all authors. The list may hold the same author several times. With no pins
    // this lookup is skipped.
    auto people = co_await place.people(std::move(authors));
    if (!people) co_return std::unexpected(std::move(people.error()));
    const auto names = names_in(*people);
    std::vector<std::string> lines;
    lines.reserve(messages.size());
    for (const auto& said : messages) lines.push_back(context::said_line(place.own(), said, names));
    text = fmt::format("{}", fmt::join(lines, "\n"));
  }
  // This also runs when there are no pins, since learning that another conversation has none is a
  // read of it too. On failure the collected lines are dropped.
  auto shown = co_await frame::after_read(place, *where, std::move(text));
  if (!shown) co_return std::unexpected(std::move(shown.error()));
  const auto count = messages.size();
  co_return tools::Answer{.text = std::move(*shown),
                          .summary = count == 0   ? std::string("0 pins")
                                     : count == 1 ? std::string("1 pinned message")
                                                  : fmt::format("{} pinned messages", count)};
}

}  // namespace zarnet_agent::extras
