// The agent's notes and the message search: their declarations, and the notes that
// the system prompt shows.

#include "zarnet_agent/tools.hpp"

#include "zarnet_agent/context.hpp"
#include "zarnet_agent/place.hpp"

#include "text.hpp"
#include "tools/schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace zarnet_agent::memory {

namespace {

using model::Json;
using tools::object;
using tools::schema::typed;

constexpr std::array<std::string_view, 5> names_here{"remember", "recall", "read_note", "forget", "search_messages"};

}  // namespace

std::vector<model::ToolSpec> specs() {
  const Json id = typed("string", "The note's id.");
  return {
      {.parameters = object({{"text", typed("string")}}, {"text"}),
       .name = "remember",
       .description = "Keep a note for later sessions: a decision, a preference, a fact you will need again. Keep it "
                      "short and self-contained. Reading it later counts as reading what you have read so far."},
      {.parameters = object({{"query", typed("string")}}, {}),
       .name = "recall",
       .description = "Find your notes that match some words, newest first; with no words, your latest. A note that "
                      "would stop you from writing here comes withheld: read it with read_note only if the task "
                      "needs it."},
      {.parameters = object({{"id", id}}, {"id"}),
       .name = "read_note",
       .description = "Read a withheld note, although you may then no longer write here."},
      {.parameters = object({{"id", id}}, {"id"}),
       .name = "forget",
       .description = "Delete one of your notes that is wrong or no longer useful."},
      {.parameters = object({{"query", typed("string", "Words to find; \"quotes\" for a phrase.")},
                             {"anywhere", typed("boolean")}},
                            {"query"}),
       .name = "search_messages",
       .description = "Search past messages of the conversations you can read for earlier decisions and context. By "
                      "default only in conversations everyone here can read; with anywhere: true, everywhere you can "
                      "read, which may stop you from writing here."},
  };
}

bool has(std::string_view name) { return std::ranges::find(names_here, name) != names_here.end(); }

tools::Task<tools::Answer> call(place::Place&, std::string name, Json) {
  // The note tools come with their own handlers.
  co_return std::unexpected(Error::tool(fmt::format("there is no tool {}", name)));
}

boost::asio::awaitable<std::expected<Notes, Error>> find(place::Place& place) {
  const zarnet::api::v1::FindNotesRequest latest;
  auto found = co_await place.http().call(zarnet_client::http::op::find_notes, latest);
  if (!found) co_return std::unexpected(Error{std::move(found.error())});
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
    const std::vector<zarnet::api::v1::FlowSource> limits{note.limits().begin(), note.limits().end()};
    return fmt::format("- [{}] {}: withheld; someone here cannot read {}, which it comes from.", note.id(), time,
                       names(limits));
  }
  return fmt::format("- [{}] {}: {}", note.id(), time, text::trim(note.text()));
}

}  // namespace zarnet_agent::memory
