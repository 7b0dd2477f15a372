#include "zarnet_agent_host/error.hpp"

#include <type_traits>

namespace zarnet_agent_host {

namespace acp {

std::string Error::message() const {
  const std::string_view text = kinds[payload_.index()].text;
  return std::visit(
      [text](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Closed>) {
          return std::string(text);
        } else if constexpr (std::is_same_v<K, Rpc>) {
          return fmt::format(fmt::runtime(text), k.code, k.message);
        } else {
          return fmt::format(fmt::runtime(text), k.text);
        }
      },
      payload_);
}

std::optional<std::string> Error::source() const {
  if (const auto* io = get<Io>()) return io->text;
  if (const auto* json = get<Json>()) return json->text;
  return std::nullopt;
}

}  // namespace acp

std::string Error::message() const {
  const std::string_view text = kinds[payload_.index()].text;
  return std::visit(
      [text](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Decode>) {
          return fmt::format(fmt::runtime(text), k.what, k.text);
        } else if constexpr (std::is_same_v<K, Random>) {
          return fmt::format(fmt::runtime(text), k.error.text());
        } else if constexpr (std::is_same_v<K, Client> || std::is_same_v<K, Proto> || std::is_same_v<K, Agent> ||
                             std::is_same_v<K, Acp>) {
          return fmt::format(fmt::runtime(text), k.error.message());
        } else {
          return fmt::format(fmt::runtime(text), k.text);
        }
      },
      payload_);
}

std::optional<std::string> Error::source() const {
  return std::visit(
      [](const auto& k) -> std::optional<std::string> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Decode> || std::is_same_v<K, Json>) {
          return k.text;
        } else if constexpr (std::is_same_v<K, Random>) {
          return k.error.text();
        } else if constexpr (std::is_same_v<K, Agent> || std::is_same_v<K, Acp> || std::is_same_v<K, Proto>) {
          return k.error.source();
        } else if constexpr (std::is_same_v<K, Client>) {
          return zarnet_agent::Error(k.error).source();
        } else {
          return std::nullopt;
        }
      },
      payload_);
}

}  // namespace zarnet_agent_host
