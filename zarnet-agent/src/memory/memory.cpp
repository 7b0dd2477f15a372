// The agent's notes and the message search: their declarations, and the notes that
// the system prompt shows.

#include "zarnet_agent/tools.hpp"

#include "zarnet_agent/extras.hpp"

#include "zarnet_agent/context.hpp"
#include "zarnet_agent/place.hpp"

#include "text.hpp"
#include "tools/server.hpp"
#include "tools/schema.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

namespace zarnet_agent::memory {

namespace {

using model::Json;
using tools::object;
using tools::schema::typed;

// The names that has() answers for. They must stay in step with specs() and with the branches in
// call(), as nothing ties the three together.
constexpr std::array<std::string_view, 5> names_here{"remember", "recall", "read_note", "forget", "search_messages"};

}  // namespace

// The declarations the model sees. Argument names here must match the keys that the functions
// below read. recall has an empty second list, in line with its code, which takes a missing query
// as an empty one.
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

namespace {

namespace api = zarnet::api::v1;
namespace op = zarnet_client::http::op;

// Appended, one line, where a tool's result ends while the place is hushed.

std::string label_of(const google::protobuf::RepeatedPtrField<api::FlowSource>& conversations,
                     std::string_view channel) {
  // Finds the conversation by its channel. One that is not in the list, or has no name, gets a
  // neutral label, so a hit is still shown.
  const auto it = std::ranges::find(conversations, channel, &api::FlowSource::channel);
  if (it == conversations.end() || it->name().empty()) return "a conversation";
  return it->name();
}

tools::Task<tools::Answer> remember(place::Place& place, const Json& arguments) {
  auto text = documents::string(arguments, "text");
  if (!text) co_return std::unexpected(std::move(text.error()));
  api::CreateNoteRequest request;
  request.set_text(std::move(*text));
  auto created = tools::from_server(co_await place.http().call(op::create_note, request));
  if (!created) co_return std::unexpected(std::move(created.error()));
  // Reading an unset protobuf message field yields a default one, so without this test the answer
  // would show a note with an empty id.
  if (!created->has_note()) co_return std::unexpected(Error::tool("the server kept no note"));
  const auto& note = created->note();
  // names() takes a span, which needs contiguous objects; a repeated message field does not offer
  // that, hence the copy.
  const std::vector<api::FlowSource> sources{note.sources().begin(), note.sources().end()};
  co_return tools::Answer{
      .text = fmt::format("Noted as [{}]. Reading it later counts as reading {}.", note.id(), names(sources)),
      .summary = "kept a note"};
}

// Lists matching notes, one line each. It needs no flow check of its own like read_note's, since
// note_line leaves out the text of withheld notes.
tools::Task<tools::Answer> recall(place::Place& place, const Json& arguments) {
  std::string query;
  if (arguments.is_object()) {
    const auto it = arguments.find("query");
    // A query of another type is treated like a missing one and not refused.
    if (it != arguments.end() && it->is_string()) query = it->get<std::string>();
  }
  auto found = co_await find(place, std::move(query));
  if (!found) co_return std::unexpected(std::move(found.error()));
  std::string text;
  for (const auto& note : found->notes) {
    text += note_line(note);
    text += '\n';
  }
  if (found->notes.empty()) text += "No note matches.\n";
  // The total comes from the server and is separate from the matches listed: with 30 notes and 2
  // matches, the text has two lines and then says 30, while the summary says 2.
  text += fmt::format("You have {} notes in all.", found->total);
  const auto count = found->notes.size();
  co_return tools::Answer{.text = std::move(text),
                          .summary = count == 1 ? "found 1 note" : fmt::format("found {} notes", count)};
}

// Fetches a note by id, text included. The order matters: the server call comes first, then
// check_flow, and only then is hushed() asked, so that the answer reflects the state after the
// reading.
tools::Task<tools::Answer> read_note(place::Place& place, const Json& arguments) {
  auto id = documents::string(arguments, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  api::ReadNoteRequest request;
  request.set_id(std::move(*id));
  auto read = tools::from_server(co_await place.http().call(op::read_note, request));
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!read->has_note()) co_return std::unexpected(Error::tool("no such note"));
  // The note's sources now count as read: that may hush the place.
  auto flow = co_await place.check_flow();
  // If the flow check fails, the note's text is not handed to the model, although the server has
  // already answered the read.
  if (!flow) co_return std::unexpected(std::move(flow.error()));
  std::string text = note_line(read->note());
  if (place.hushed()) text += tools::draft_notice;
  co_return tools::Answer{.text = std::move(text), .summary = "read a note"};
}

// The server's reply holds nothing used here; only its error matters.
tools::Task<tools::Answer> forget(place::Place& place, const Json& arguments) {
  auto id = documents::string(arguments, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  api::DeleteNoteRequest request;
  request.set_id(std::move(*id));
  auto deleted = tools::from_server(co_await place.http().call(op::delete_note, request));
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_return tools::Answer{.text = "Forgotten.", .summary = "forgot a note"};
}

// Searches messages in three steps: ask the server, collect the hits with their distinct authors,
// then look up all the authors at once and write the lines.
tools::Task<tools::Answer> search_messages(place::Place& place, const Json& arguments) {
  const bool anywhere = extras::boolean(arguments, "anywhere");
  auto query = documents::string(arguments, "query");
  if (!query) co_return std::unexpected(std::move(query.error()));
  api::AgentSearchRequest request;
  request.set_text(std::move(*query));
  request.set_anywhere(anywhere);
  auto found = tools::from_server(co_await place.http().call(op::agent_search, request));
  if (!found) co_return std::unexpected(std::move(found.error()));
  // Only a search everywhere can bring in conversations that others here cannot read, so only then
  // is the flow checked again before any hit is shown.
  if (anywhere) {
    auto flow = co_await place.check_flow();
    if (!flow) co_return std::unexpected(std::move(flow.error()));
  }

  struct Hit {
    // A view into the server's response, so `found` must stay alive and unchanged while the hits
    // are in use.
    std::string_view channel;
    place::Said said;
  };
  std::vector<Hit> hits;
  std::vector<std::string> authors;
  for (const auto& hit : found->messages()) {
    if (!hit.has_message()) continue;
    auto said = place::said_of(hit.message());
    // Messages that said_of yields nothing for are left out and do not count as found.
    if (!said) continue;
    // Keeps each author once, in order of first appearance. This must come before the push_back
    // below, which moves `said` away.
    if (std::ranges::find(authors, said->author) == authors.end()) authors.push_back(said->author);
    hits.push_back({hit.channel(), std::move(*said)});
  }
  auto people = co_await place.people(std::move(authors));
  if (!people) co_return std::unexpected(std::move(people.error()));
  // Captures `people` by reference, so it may be used only while that local lives, as in the loop
  // below.
  const context::Names name_of = [&](std::string_view did) { return tools::find_people(*people, did); };

  std::vector<std::string> lines;
  for (const auto& hit : hits) {
    lines.push_back(fmt::format("{}: {}", label_of(found->conversations(), hit.channel),
                                context::said_line(place.own(), hit.said, name_of)));
  }
  // Counted before the notices join the list; otherwise an empty search would report one message
  // found.
  const auto count = lines.size();
  if (lines.empty()) lines.emplace_back("No message matches.");
  if (found->more_elsewhere()) lines.emplace_back(tools::more_elsewhere_line);
  // Tested whatever `anywhere` says, because the place may have been hushed before this call.
  if (place.hushed()) lines.emplace_back(tools::hushed_line);
  co_return tools::Answer{.text = fmt::format("{}", fmt::join(lines, "\n")),
                          .summary = count == 1 ? "found 1 message" : fmt::format("found {} messages", count)};
}

}  // namespace

// Runs the tool of that name. A name that matches no branch ends up in search_messages, so callers
// must ask has() first. The inner tasks take `arguments` by reference; that holds because this
// coroutine owns the value and awaits them here instead of returning them.
tools::Task<tools::Answer> call(place::Place& place, std::string name, Json arguments) {
  if (name == "remember") co_return co_await remember(place, arguments);
  if (name == "recall") co_return co_await recall(place, arguments);
  if (name == "read_note") co_return co_await read_note(place, arguments);
  if (name == "forget") co_return co_await forget(place, arguments);
  co_return co_await search_messages(place, arguments);
}

// The query behind recall, usable without a tool call: it returns the notes themselves and a plain
// Error, not an Answer. An empty query is passed on to the server as it is. The notes are copied
// out of the response, so they outlive it.
boost::asio::awaitable<std::expected<Notes, Error>> find(place::Place& place, std::string query) {
  zarnet::api::v1::FindNotesRequest request;
  request.set_query(std::move(query));
  auto found = co_await place.http().call(zarnet_client::http::op::find_notes, request);
  if (!found) co_return std::unexpected(Error{std::move(found.error())});
  co_return Notes{.notes = {found->notes().begin(), found->notes().end()}, .total = found->total()};
}

// Joins the names with commas: `Ops` and `Design` give `Ops, Design`. No sources give an empty
// string.
std::string names(std::span<const zarnet::api::v1::FlowSource> sources) {
  std::string out;
  for (const auto& source : sources) {
    if (!out.empty()) out += ", ";
    out += source.name();
  }
  return out;
}

// One list entry without a line feed at the end, which recall adds itself. For a withheld note the
// text is never read; the line names the limiting conversations instead, and keeps the id so that
// read_note can still be called with it.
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
