// The front door of the tools: the name dispatch, the Outcome of a call, the cut of long results and the public text of a call.

#include "zarnet_agent/tools.hpp"

#include "zarnet_agent/extras.hpp"
#include "zarnet_agent/fun.hpp"
#include "zarnet_agent/place.hpp"
#include "zarnet_agent/session.hpp"
#include "zarnet_agent/web.hpp"

#include "zarnet_platform/utf8.hpp"

#include "text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace zarnet_agent::tools {

namespace {

using model::Json;

// The longest tool text in characters, not bytes, before clip cuts it; the cut note comes on top.
constexpr std::size_t result_chars = 20000;
// Applies to each argument value on its own, so a call with several long arguments can show more
// than this in all.
constexpr std::size_t shown_chars = 200;

// Calls to these tools show no arguments: shown returns an empty string for them. A new tool whose
// arguments should stay out of the public text has to be added here.
constexpr std::array<std::string_view, 11> hidden_names{
    "vote",         "recall",       "forget",        "remember",        "read_note",        "post_draft",
    "read_channel", "search_files", "read_document", "search_messages", "request_approval",
};

// The tools that call_text answers itself, besides the modules.
constexpr std::array<std::string_view, 15> own_names{
    "vote",         "react",         "post_draft",   "read_thread",    "open_thread",
    "find_people",  "post_message",  "edit_message", "list_members",   "read_channel",
    "read_profile", "who_is_active", "delete_message", "where_can_i_write", "web_fetch",
};

// Writes JSON on one line. The replace handler matters: by default dump throws on a string that is
// not valid UTF-8.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The first n characters, "…" after them when there are more.
std::string at_most(std::string text, std::size_t n) {
  // Counts characters, so a multi-byte letter is not split. A cut text has n characters and then
  // the ellipsis, n + 1 in all.
  if (zarnet_platform::utf8::chars(text) <= n) return text;
  std::string out(zarnet_platform::utf8::first_chars(text, n));
  out += "\u2026";
  return out;
}

std::unexpected<Error> no_tool(std::string_view name) {
  return std::unexpected(Error::tool(fmt::format("there is no tool {}", name)));
}

// Turns either result into an Outcome, so run reports failures as text and not as an error.
Outcome outcome_of(std::string_view name, std::expected<Answer, Error> answer) {
  if (answer) {
    // The initializers in braces run from left to right, so activity reads the summary before
    // card_text moves it away. Keep that order.
    return {.text = clip(std::move(answer->text)),
            .activity = fmt::format("{}: {}", name, answer->summary),
            .card_text = std::move(answer->summary),
            .images = {},
            .failed = false};
  }
  // A failing page or command must not flood the model's context either.
  std::string text = clip(answer.error().is_tool() ? answer.error().message()
                                                   : fmt::format("failed: {}", answer.error().message()));
  // The clipped message is used for both the model's text and the card, while the activity line
  // says only that the call failed.
  return {.text = text, .activity = fmt::format("{}: failed", name), .card_text = text, .images = {}, .failed = true};
}

// The tools call_text answers itself.
Task<Answer> own_tool(place::Place& place, const std::string& name, const Json& arguments) {
  // call_text comes here only for names in own_names, so the two lists must be kept in step. A
  // name added only here is never reached, and one added only there ends in no_tool.
  if (name == "read_thread") co_return co_await read_thread(place);
  if (name == "post_message") co_return co_await post_message(place, arguments);
  if (name == "open_thread") co_return co_await open_thread(place, arguments);
  if (name == "react") co_return co_await react(place, arguments);
  if (name == "vote") co_return co_await vote(place, arguments);
  if (name == "edit_message") co_return co_await edit_message(place, arguments);
  if (name == "delete_message") co_return co_await delete_message(place, arguments);
  // Both names share one function; the flag tells it which of the two was called.
  if (name == "list_members" || name == "who_is_active") co_return co_await members(place, name == "who_is_active");
  if (name == "read_profile") co_return co_await read_profile(place, arguments);
  if (name == "find_people") co_return co_await find_people(place, arguments);
  if (name == "where_can_i_write") co_return co_await where_can_i_write(place);
  if (name == "read_channel") co_return co_await read_channel(place, arguments);
  if (name == "post_draft") co_return co_await post_draft(place, arguments);
  if (name == "web_fetch") co_return co_await web::web_fetch(place, arguments);
  co_return no_tool(name);
}

}  // namespace

// Null properties become an empty object, and "required" is written even when it is empty, so each
// schema has the same three keys.
Json object(Json properties, std::vector<std::string> required) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = properties.is_null() ? Json::object() : std::move(properties);
  schema["required"] = Json::array();
  for (auto& name : required) schema["required"].push_back(std::move(name));
  return schema;
}

bool hidden(std::string_view name) { return std::ranges::find(hidden_names, name) != hidden_names.end(); }

// Besides the hidden names, a post_message to a named channel is hidden. A channel of only spaces
// does not count, which matches post_message, where it means the current conversation.
bool hidden_call(std::string_view name, const Json& arguments) {
  if (hidden(name)) return true;
  if (name != "post_message" || !arguments.is_object()) return false;
  const auto channel = arguments.find("channel");
  return channel != arguments.end() && channel->is_string() &&
         !text::trim(channel->get_ref<const std::string&>()).empty();
}

// Gives the public text of a call, such as "emoji: x, message: a1b2" for two arguments. Strings
// pass through first_words and other values are written as compact JSON, and then each is cut to
// shown_chars.
std::string shown(std::string_view name, const Json& arguments) {
  if (hidden_call(name, arguments)) return {};
  if (!arguments.is_object()) return at_most(compact(arguments), shown_chars);
  std::string out;
  for (const auto& [key, value] : arguments.items()) {
    if (!out.empty()) out += ", ";
    out += key;
    out += ": ";
    out += at_most(value.is_string() ? session::first_words(value.get_ref<const std::string&>()) : compact(value),
                   shown_chars);
  }
  return out;
}

// Cuts on a character boundary without decoding. Bytes of the form 10xxxxxx continue a UTF-8
// character and are not counted, so "é" counts once for its two bytes.
std::string clip(std::string text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    // Tested before counting, so i stands on the first byte of character 20001. A text of exactly
    // 20000 characters comes back whole.
    if (chars == result_chars) {
      text.resize(i);
      text += "\n(cut here)";
      return text;
    }
    ++chars;
  }
  return text;
}

// The first group that knows the name answers, so a name known to two groups goes to the earlier
// one: extras, fun, the own tools, memory, people, the transcript tool, and last the code tools if
// the place has them.
Task<Answer> call_text(place::Place& place, std::string name, Json arguments) {
  if (extras::has(name)) co_return co_await extras::call(place, name, arguments);
  if (fun::has(name)) co_return co_await fun::call(place, name, arguments);
  if (std::ranges::find(own_names, name) != own_names.end()) co_return co_await own_tool(place, name, arguments);
  if (memory::has(name)) co_return co_await memory::call(place, name, arguments);
  if (people::has(name)) co_return co_await people::call(place, name, arguments);
  if (name == "read_call_transcript") co_return co_await calls::call(place, arguments);
  if (place.code) {
    auto answered = co_await place.code->call(place, name, arguments);
    if (answered) co_return std::move(*answered);
  }
  co_return no_tool(name);
}

// read_document and search_files are handled here and not in call_text, which does not list them
// among its own tools.
boost::asio::awaitable<Outcome> run(std::string name, place::Place& place, Json arguments, bool vision) {
  // read_document may answer with an image, so it comes back as an Outcome of its own.
  if (name == "read_document") {
    auto read = co_await documents::read(place, std::move(arguments), vision);
    if (!read) co_return outcome_of(name, std::unexpected(std::move(read.error())));
    Outcome outcome = std::move(*read);
    // This result does not pass through outcome_of, so the clip and the activity line are added by
    // hand. Other fields, such as images, stay as documents::read set them.
    outcome.text = clip(std::move(outcome.text));
    outcome.activity = fmt::format("{}: {}", name, outcome.card_text);
    co_return outcome;
  }
  if (name == "search_files") {
    auto found = co_await documents::search_files(place, std::move(arguments));
    co_return outcome_of(name, std::move(found));
  }
  // The name is copied and not moved, because outcome_of needs it after the call.
  auto answer = co_await call_text(place, name, std::move(arguments));
  co_return outcome_of(name, std::move(answer));
}

// Compares the did exactly and gives place::unknown_name when no profile matches, so a line can
// still be written for an author whose profile is absent.
std::string find_people(std::span<const place::Someone> people, std::string_view did) {
  const auto it = std::ranges::find(people, did, &place::Someone::did);
  return it == people.end() ? std::string(place::unknown_name) : it->name;
}

// The unsigned test comes first because is_number_integer is also true for unsigned values, and
// one above the signed range would not survive being read as int64. Floats give nullopt, even 5.0.
std::optional<std::uint64_t> non_negative(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// 9223372036854775807 passes and 9223372036854775808 gives nullopt instead of wrapping to a
// negative number. That nullopt looks the same as the one for text or a fraction, which is why
// vote asks beyond_int64 afterwards.
std::optional<std::int64_t> integer(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(n);
    return std::nullopt;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace zarnet_agent::tools
