#pragma once
// What the extras' handlers share inside the module.

#include "zarnet_agent/error.hpp"
#include "zarnet_agent/model.hpp"
#include "zarnet_agent/tools.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zarnet_agent::extras::frame {

// The member `key` of the arguments; nothing when it is missing or they are no object.
inline const model::Json* member(const model::Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  const auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

// The member when it is a JSON string, else nothing.
inline const std::string* text_member(const model::Json& arguments, std::string_view key) {
  const auto* value = member(arguments, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

inline std::unexpected<Error> refused(std::string text) { return std::unexpected(Error::tool(std::move(text))); }

// Where a read-only tool with a `channel` argument reads. Another conversation is read
// as read_channel reads it: first what it would cost, unless the call confirms.
struct Read {
  std::string channel;
  bool elsewhere = false;                // not the place's own conversation
  std::optional<tools::Answer> instead;  // the cost, told instead of reading
};
tools::Task<Read> read_where(place::Place& place, const model::Json& arguments);
// After a read elsewhere: the flow is checked, and the text ends with the draft notice
// when the place is hushed then.
tools::Task<std::string> after_read(place::Place& place, const Read& read, std::string text);

}  // namespace zarnet_agent::extras::frame
