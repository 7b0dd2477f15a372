/*
 * Shapes what goes between tools and the session: results for the model, short texts for people,
 * and lines for the agent's notes. An answer or an error passes through outcome_of(), which cuts
 * long text and builds the activity line and the card text. Before a call's arguments are shown,
 * shown() asks hidden_call(), which in turn asks hidden(). The memory half fetches the notes and
 * renders them one line at a time. Nothing here keeps state between calls.
 */
#include "zarnet_agent/tools.hpp"

#include "zarnet_agent/context.hpp"
#include "zarnet_agent/place.hpp"

#include "text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <utility>

namespace zarnet_agent {
namespace tools {
namespace {

using Answer = std::expected<std::pair<std::string, std::string>, Error>;

constexpr std::size_t result_chars = 20000;
constexpr std::size_t summary_words = 12;

// Names must match exactly. The size has to follow the list: with fewer names than 11, the rest
// would be empty strings, and an empty name would count as hidden.
constexpr std::array<std::string_view, 11> hidden_names{
    "vote",      "recall",        "forget",        "remember",        "read_note",        "post_draft",
    "read_channel", "search_files", "read_document", "search_messages", "request_approval",
};

// One line without indentation. Invalid UTF-8 is replaced, where the default handler would throw.
std::string compact(const model::Json& value) {
  return value.dump(-1, ' ', false, model::Json::error_handler_t::replace);
}

// The first words of a text joined by single blanks, "…" after them when there are more.
std::string first_words(std::string_view value) {
  const auto words = text::words(value);
  // 15 words give the first 12 and the mark; exactly 12 give no mark, and a blank text gives an
  // empty string.
  const std::size_t n = std::min(words.size(), summary_words);
  std::string out = fmt::format("{}", fmt::join(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(n), " "));
  if (words.size() > summary_words) out += "\u2026";
  return out;
}

// Cut for the model: at most result_chars characters, then a mark.
std::string clip(std::string text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes are not counted, so the cut falls at the start of a character and never
    // inside one. A text of exactly 20000 characters stays whole; the mark comes on top of the
    // limit.
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    if (chars == result_chars) {
      text.resize(i);
      text += "\n(cut here)";
      return text;
    }
    ++chars;
  }
  return text;
}

Outcome outcome_of(std::string_view name, Answer answer) {
  if (answer) {
    auto& [text, summary] = *answer;
    // The fields are filled in order, so the summary is formatted into the activity before it is
    // moved into the card text.
    return {.text = clip(std::move(text)),
            .activity = fmt::format("{}: {}", name, summary),
            .card_text = std::move(summary),
            .images = {},
            .failed = false};
  }
  // A tool's own error reaches the model as it stands; any other kind gets "failed: " in front.
  std::string text = answer.error().is_tool() ? answer.error().message()
                                              : fmt::format("failed: {}", answer.error().message());
  return {.text = text, .activity = fmt::format("{}: failed", name), .card_text = text, .images = {}, .failed = true};
}

}  // namespace

std::vector<model::ToolSpec> specs(bool, const std::optional<code::Code>&) { return {}; }

bool hidden(std::string_view name) { return std::ranges::find(hidden_names, name) != hidden_names.end(); }

// A post_message is hidden only when it names a channel: "general" hides it, while a blank,
// missing or non-string channel does not.
bool hidden_call(std::string_view name, const model::Json& arguments) {
  if (hidden(name)) return true;
  if (name != "post_message" || !arguments.is_object()) return false;
  const auto channel = arguments.find("channel");
  return channel != arguments.end() && channel->is_string() &&
         !text::trim(channel->get_ref<const std::string&>()).empty();
}

// {"n": 3, "path": "a b"} gives "n: 3, path: a b". Only strings at the top level are shortened;
// other values are written whole. A hidden call gives an empty string, and so does an empty
// object.
std::string shown(std::string_view name, const model::Json& arguments) {
  if (hidden_call(name, arguments)) return {};
  if (!arguments.is_object()) return compact(arguments);
  std::string out;
  for (const auto& [key, value] : arguments.items()) {
    if (!out.empty()) out += ", ";
    out += key;
    out += ": ";
    out += value.is_string() ? first_words(value.get_ref<const std::string&>()) : compact(value);
  }
  return out;
}

boost::asio::awaitable<Outcome> run(std::string name, place::Place&, model::Json, bool) {
  // The tools come with their own modules; until then no name has one.
  co_return outcome_of(name, std::unexpected(Error::tool(fmt::format("there is no tool {}", name))));
}

std::string find_people(std::span<const place::Someone> people, std::string_view did) {
  const auto it = std::ranges::find(people, did, &place::Someone::did);
  return it == people.end() ? std::string(place::unknown_name) : it->name;
}

}  // namespace tools

namespace memory {

boost::asio::awaitable<std::expected<Notes, Error>> find(place::Place& place) {
  auto found = co_await place.http().call(zarnet_client::http::op::find_notes, zarnet::api::v1::FindNotesRequest{});
  if (!found) co_return std::unexpected(Error{std::move(found.error())});
  // The total is the server's figure, not the number of notes copied here.
  co_return Notes{.notes = {found->notes().begin(), found->notes().end()}, .total = found->total()};
}

std::string names(std::span<const zarnet::api::v1::FlowSource> sources) {
  std::string out;
  for (const auto& source : sources) {
    if (!out.empty()) out += ", ";
    out += source.name();
  }
  return out;
}

std::string note_line(const zarnet::api::v1::AgentNote& note) {
  const auto time = context::time(note.created_at_ms());
  if (note.withheld()) {
    // names() takes a span, which needs contiguous storage, so the repeated field is copied into a
    // vector first. The note's text stays out of this line.
    const std::vector<zarnet::api::v1::FlowSource> limits{note.limits().begin(), note.limits().end()};
    return fmt::format("- [{}] {}: withheld; someone here cannot read {}, which it comes from.", note.id(), time,
                       names(limits));
  }
  return fmt::format("- [{}] {}: {}", note.id(), time, text::trim(note.text()));
}

}  // namespace memory

}  // namespace zarnet_agent
