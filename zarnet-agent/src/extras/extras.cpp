// The extras' frame: the name test, the dispatcher, the argument readers, the
// conversation argument, the message permalink and the agent-name filter.

#include "zarnet_agent/extras.hpp"

#include "zarnet_agent/place.hpp"

#include "zarnet_platform/base64.hpp"

#include "extras/frame.hpp"
#include "text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace zarnet_agent::extras {

namespace {

using model::Json;

// A handler takes the place and the arguments; tools that share one are told apart by
// small wrappers here.
using Handler = tools::Task<tools::Answer> (*)(place::Place&, const Json&);

// One row of the table. The name views a string literal, so it stays valid for the whole run. A
// null handler still makes has() say yes, while call() answers such a name as it answers an
// unknown one.
struct Entry {
  std::string_view name;
  Handler handler;  // none until the tool is built
};


// The short id from the model is first resolved through place.find, because link_of needs the full
// event id. The short id appears only in the summary.
tools::Task<tools::Answer> message_link(place::Place& place, const Json& arguments) {
  auto short_id = string(arguments, "message");
  if (!short_id) co_return std::unexpected(std::move(short_id.error()));
  auto found = co_await place.find(std::move(*short_id));
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return tools::Answer{.text = link_of(place, found->id), .summary = fmt::format("link to [{}]", found->short_id())};
}

// The tools that share a handler tell it which of them was called.
template <tools::Task<tools::Answer> (*handler)(place::Place&, const Json&, bool), bool second>
tools::Task<tools::Answer> as(place::Place& place, const Json& arguments) {
  // Both the handler and the flag are template arguments, so each pair gives a plain function that
  // fits Handler. For example, as<forward, true> runs forward with true for quote_message.
  co_return co_await handler(place, arguments, second);
}

// A thin coroutine with exactly the Handler signature, so that the table can hold read_agent.
tools::Task<tools::Answer> agent(place::Place& place, const Json& arguments) {
  co_return co_await read_agent(place, arguments);
}

// The time tools compute and return; they wait on nothing.
template <std::expected<tools::Answer, Error> (*compute)(const Json&)>
tools::Task<tools::Answer> at_once(place::Place&, const Json& arguments) {
  co_return compute(arguments);
}

// The size must match the number of rows: one row too many does not compile, while a missing one
// would leave an entry with an empty name and a null handler. The names must equal those in
// specs(), since call() finds a tool by nothing else.
constexpr std::array<Entry, 27> table{{
    {"create_poll", create_poll},
    {"close_poll", close_poll},
    {"unreact", unreact},
    {"list_emoji", emoji},
    {"find_emoji", emoji},
    {"list_pins", pins},
    {"find_agents", find_agents},
    {"read_agent", agent},
    {"get_time", at_once<get_time>},
    {"convert_time", at_once<convert_time>},
    {"read_message", read_message},
    {"get_message_link", message_link},
    {"forward_message", as<forward, false>},
    {"quote_message", as<forward, true>},
    {"schedule_message", schedule},
    {"make_countdown", countdown},
    {"remind_later", remind},
    {"ask_choice", ask_choice},
    {"list_workflows", list_workflows},
    {"start_workflow", start_workflow},
    {"read_call_history", call_history},
    {"list_calls", call_history},
    {"emote", as<emote, false>},
    {"set_pose", as<emote, true>},
    {"set_status", as<status, false>},
    {"mood", as<status, true>},
    {"search_web", search_web},
}};

// Exact, case-sensitive match by a linear scan. The pointer goes into the static table, so callers
// may keep it across suspensions.
const Entry* entry(std::string_view name) {
  const auto it = std::ranges::find(table, name, &Entry::name);
  return it == table.end() ? nullptr : &*it;
}

// A null pointer means a missing key or arguments that are no object. A key that holds JSON null
// still gives a pointer, so callers test the type as well. The pointer lives only as long as the
// arguments do.
const Json* member(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  const auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

}  // namespace

bool has(std::string_view name) { return entry(name) != nullptr; }

// The name and arguments are taken by value because handlers get the arguments by reference and
// may suspend: the copies in this coroutine's frame live until the handler is done. The place is a
// reference, so the caller must keep it alive that long.
tools::Task<tools::Answer> call(place::Place& place, std::string name, Json arguments) {
  const auto* tool = entry(name);
  if (tool == nullptr || tool->handler == nullptr) {
    co_return std::unexpected(Error::tool(fmt::format("there is no tool {}", name)));
  }
  co_return co_await tool->handler(place, arguments);
}

// Missing, not a string and blank all give the same refusal, so a caller that gets a value never
// has to test for empty. With key "message", the number 42 yields "give message".
std::expected<std::string, Error> string(const Json& arguments, std::string_view key) {
  const auto* value = member(arguments, key);
  if (value != nullptr && value->is_string()) {
    const auto trimmed = text::trim(value->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::unexpected(Error::tool(fmt::format("give {}", key)));
}

// Only a JSON true counts. The string "true", the number 1 and a missing key all read as false,
// without an error.
bool boolean(const Json& arguments, std::string_view key) {
  const auto* value = member(arguments, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// Items that are not strings or are blank are dropped, and the rest keep their order and
// duplicates: [" red ", 3, "", "blue"] becomes red, blue. An array with nothing left is refused,
// so a returned list has at least one item.
std::expected<std::vector<std::string>, Error> strings(const Json& arguments, std::string_view key) {
  const auto* value = member(arguments, key);
  if (value == nullptr || !value->is_array()) {
    return std::unexpected(Error::tool(fmt::format("give {} as an array", key)));
  }
  std::vector<std::string> out;
  for (const auto& item : *value) {
    if (!item.is_string()) continue;
    const auto trimmed = text::trim(item.get_ref<const std::string&>());
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  if (out.empty()) return std::unexpected(Error::tool(fmt::format("give {} with at least one item", key)));
  return out;
}

// Unlike string(), a missing or blank channel is no error here: it means the place's own
// conversation.
std::optional<std::string> channel_input(const Json& arguments) {
  const auto* value = member(arguments, "channel");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto trimmed = text::trim(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The place's own id is answered without a lookup; other input, such as #eng, goes through
// tools::channel_named.
tools::Task<std::string> channel_of(place::Place& place, Json arguments) {
  auto asked = channel_input(arguments);
  if (!asked || *asked == place.channel()) co_return place.channel();
  auto found = co_await tools::channel_named(place, std::move(*asked));
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return std::move(*found->mutable_id());
}

namespace frame {

tools::Task<Read> read_where(place::Place& place, const Json& arguments) {
  auto asked = channel_input(arguments);
  if (!asked || *asked == place.channel()) co_return Read{.channel = place.channel()};
  auto found = co_await tools::channel_named(place, std::move(*asked));
  if (!found) co_return std::unexpected(std::move(found.error()));
  // A name can turn out to be the place's own conversation. The id is compared again after the
  // lookup, so that such a read needs no confirmation and no flow check.
  if (found->id() == place.channel()) co_return Read{.channel = place.channel()};
  Read read{.channel = found->id(), .elsewhere = true};
  // Without confirmation the cost goes into instead, and the caller must return that before it
  // reads anything.
  if (!tools::confirmed(arguments)) {
    auto costly = co_await tools::read_cost(place, *found);
    if (!costly) co_return std::unexpected(std::move(costly.error()));
    read.instead = std::move(*costly);
  }
  co_return read;
}

tools::Task<std::string> after_read(place::Place& place, const Read& read, std::string text) {
  if (!read.elsewhere) co_return text;
  // The check is awaited before hushed() is asked, so the notice reflects the state after the
  // read. If the check fails, the text that was read is not returned.
  auto checked = co_await place.check_flow();
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  if (place.hushed()) text += tools::draft_notice;
  co_return text;
}

}  // namespace frame

// The path uses the place's own channel, so the event must belong to that conversation. Trailing
// slashes of the base are stripped to avoid a double slash before "c", and the URL form of base64
// keeps the id within one path segment.
std::string link_of(const place::Place& place, std::string_view event_id) {
  std::string_view base = place.http().base();
  while (base.ends_with('/')) base.remove_suffix(1);
  return fmt::format("{}/c/{}/{}", base, place.channel(), zarnet_platform::base64::encode_url(event_id));
}

// Keeps those who have an agent owner, except the caller's own DID. Each query word must occur
// somewhere in the lowercased name, in whatever order: the words "dev" and "bot" match "Bot
// Devon". A query without words matches every other agent.
std::vector<place::Someone> agents_named(std::span<const place::Someone> everyone, std::string_view own,
                                         std::string_view query) {
  const auto words = text::words(query);
  std::vector<place::Someone> out;
  for (const auto& someone : everyone) {
    if (someone.agent_owner.empty() || someone.did == own) continue;
    const std::string name = text::lower(someone.name);
    if (std::ranges::all_of(words, [&](std::string_view word) { return name.find(word) != std::string::npos; })) {
      out.push_back(someone);
    }
  }
  return out;
}

}  // namespace zarnet_agent::extras
