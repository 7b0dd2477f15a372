#pragma once

// JSON from outside the process, read with a bound on its nesting.
//
//   auto value = zarnet_platform::json::parse(answer.body);
//   if (!value) return refuse(value.error());  // error::Kind::Json or error::Kind::JsonDepth
//
// Every JSON document that another process hands us (model answers, JSON-RPC lines,
// tool arguments, hosting-API answers) is parsed here and nowhere else, so that no
// code of ours ever holds a value nested deeper than the bound. The reader itself
// does not recurse, but copying, comparing and writing out a value do, one stack
// frame per level: a 130 KB answer of brackets nests 65,000 levels and overflows the
// thread's stack the first time it is copied.
//
// The bound is 128 levels. No document these programs read nests past a dozen (a
// tool call's arguments, a JSON Schema, a JSON-RPC message with its parameters), so
// 128 refuses nothing real, while the deepest recursion over a value stays at a few
// tens of KiB of stack, safe on any thread and under the sanitizers. It is the same
// order as the protobuf reader's limit of 100.
//
// The text must be exactly one JSON value, with white space allowed around it, in
// valid UTF-8. Deeper text is refused before anything is built, in one pass over the
// bytes.

#include <cstddef>
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zarnet_platform/error.hpp"

namespace zarnet_platform::json {

// Arrays and objects inside one another: `[]` is one level, `{"a":[1]}` two.
inline constexpr std::size_t max_depth = 128;

// The value of the text, or Kind::Json (not one JSON value) or Kind::JsonDepth
// (valid or not, it opens more than `depth` levels). `parse<nlohmann::ordered_json>`
// keeps an object's members in the order of the text.
template <class Json = nlohmann::json>
std::expected<Json, Error> parse(std::string_view text, std::size_t depth = max_depth);

extern template std::expected<nlohmann::json, Error> parse<nlohmann::json>(std::string_view, std::size_t);
extern template std::expected<nlohmann::ordered_json, Error> parse<nlohmann::ordered_json>(std::string_view, std::size_t);

// For a reader that builds no value of its own: after the same refusals, the text's
// events go to `sax` as they are read. Kind::Json also when `sax` stops the reading
// (its parse_error, or any event that answers false).
std::expected<void, Error> sax_parse(std::string_view text, nlohmann::json_sax<nlohmann::json>& sax,
                                     std::size_t depth = max_depth);

}  // namespace zarnet_platform::json
