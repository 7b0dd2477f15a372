#pragma once
// What the tools share about the chat server's answers.

#include "zarnet_agent/error.hpp"

#include "zarnet_client/error.hpp"

#include <expected>
#include <utility>

namespace zarnet_agent::tools {

// A server call's answer, its failure as the agent's error.
template <class T>
std::expected<T, Error> from_server(std::expected<T, zarnet_client::error::Error> answer) {
  if (!answer) return std::unexpected(Error{std::move(answer.error())});
  return std::move(*answer);
}

}  // namespace zarnet_agent::tools
