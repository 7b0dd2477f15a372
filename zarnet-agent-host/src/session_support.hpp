#pragma once

// Small pieces that the ACP session's sources share.

#include "zarnet_agent_host/acp_session.hpp"
#include "zarnet_agent_host/error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zarnet_agent_host::session {

// The member when the value is an object that has it.
inline const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The member's text, when it is one.
inline std::optional<std::string> text_of(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* m = member(value, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

template <class T, class E>
std::unexpected<Error> fail(std::expected<T, E>& result) {
  return std::unexpected(Error(std::move(result.error())));
}

// The session's cost for the card, when it has one.
inline std::optional<std::uint64_t> cost_of(const State& state) {
  if (state.cost_micros == 0) return std::nullopt;
  return static_cast<std::uint64_t>(state.cost_micros);
}

}  // namespace zarnet_agent_host::session
