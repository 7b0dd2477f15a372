/*
 * Gives the host's two error types their message and their source by visiting the kind they hold.
 * The host's error can wrap errors of other layers, the ACP one among them, and then passes both
 * questions on to the wrapped error.
 */
#include "zarnet_agent_host/error.hpp"

#include <type_traits>

namespace zarnet_agent_host {

namespace acp {

std::string Error::message() const {
  return visit([this](const auto& k) -> std::string {
    using K = std::decay_t<decltype(k)>;
    if constexpr (std::is_same_v<K, Closed>) {
      return text_of();
    } else if constexpr (std::is_same_v<K, Rpc>) {
      return text_of(k.code, k.message);
    } else {
      // The remaining kinds must have a text member; a new kind without one fails to compile until
      // it gets a branch.
      return text_of(k.text);
    }
  });
}

// Only these two kinds have an underlying cause to report.
std::optional<std::string> Error::source() const {
  if (const auto* io = get<Io>()) return io->text;
  if (const auto* json = get<Json>()) return json->text;
  return std::nullopt;
}

}  // namespace acp

std::string Error::message() const {
  return visit([this](const auto& k) -> std::string {
    using K = std::decay_t<decltype(k)>;
    if constexpr (std::is_same_v<K, Decode>) {
      return text_of(k.what, k.text);
    } else if constexpr (std::is_same_v<K, Random>) {
      return text_of(k.error.text());
    } else if constexpr (std::is_same_v<K, Client> || std::is_same_v<K, Proto> || std::is_same_v<K, Agent> ||
                         std::is_same_v<K, Acp>) {
      return text_of(k.error.message());
    } else {
      return text_of(k.text);
    }
  });
}

std::optional<std::string> Error::source() const {
  return visit([](const auto& k) -> std::optional<std::string> {
    using K = std::decay_t<decltype(k)>;
    if constexpr (std::is_same_v<K, Decode> || std::is_same_v<K, Json>) {
      return k.text;
    } else if constexpr (std::is_same_v<K, Random>) {
      return k.error.text();
    } else if constexpr (std::is_same_v<K, Agent> || std::is_same_v<K, Acp> || std::is_same_v<K, Proto>) {
      // The wrapped error's text is already in message(), so the chain goes on with that error's
      // own source.
      return k.error.source();
    } else if constexpr (std::is_same_v<K, Client>) {
      // The client's error is put into an agent error for the moment, to use the source() defined
      // there.
      return zarnet_agent::Error(k.error).source();
    } else {
      return std::nullopt;
    }
  });
}

}  // namespace zarnet_agent_host
