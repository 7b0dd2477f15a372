#pragma once
// Reading the token usage of a model answer that passes the relay.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zarnet_runner::relay {

// The model APIs as a model endpoint numbers them. The relay treats every other
// value like Chat Completions.
inline constexpr std::int32_t anthropic_messages = 1;
inline constexpr std::int32_t openai_responses = 2;
inline constexpr std::int32_t openai_chat_completions = 3;

// The usage of one answer, as the relay hands it to the usage callback.
struct Usage {
  std::string session;
  std::uint64_t input = 0;   // input tokens, cached ones included
  std::uint64_t output = 0;  // output tokens
  std::uint64_t cached = 0;  // input tokens read from the provider's cache

  friend bool operator==(const Usage&, const Usage&) = default;
};

// The usage of a whole answer body: one JSON document, or else a server-sent event
// stream whose `data:` events are merged count by count, each to the largest value
// any event gave (a stream repeats its running totals; summing would count twice).
// The session is left empty.
[[nodiscard]] std::optional<Usage> usage(std::int32_t api, std::string_view body);
// The same, read in place when the string has room for simdjson's padding past its
// end (as the HTTP client's gathered bodies have), else from a padded copy.
[[nodiscard]] std::optional<Usage> usage_in_place(std::int32_t api, const std::string& body);

// The usage in one JSON document: its member "usage", else "/message/usage", else
// "/response/usage". Counts that are not non-negative integers read as 0. The session
// is left empty.
[[nodiscard]] std::optional<Usage> usage_in(std::int32_t api, const nlohmann::json& document);

}  // namespace zarnet_runner::relay
