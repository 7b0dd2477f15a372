#include "zarnet_agent/error.hpp"

#include <array>

namespace zarnet_agent {
namespace {

struct KindText {
  std::string_view name;
  std::string_view text;  // fmt pattern over the payload's own text
};

// The one table of kinds, in the order of Error::Kind.
constexpr std::array<KindText, Error::kind_count> kinds{{
    {"Client", "{}"},
    {"Proto", "{}"},
    {"Decode", "cannot decode an event: {}"},
    {"Model", "{}"},
    {"Agent", "the agent's DID names no community: {}"},
    {"Tool", "{}"},
}};

std::string text_of(Error::Kind kind, std::string_view inner) {
  return fmt::format(fmt::runtime(kinds[static_cast<std::size_t>(kind)].text), inner);
}

}  // namespace

std::string_view name(Error::Kind kind) { return kinds[static_cast<std::size_t>(kind)].name; }

std::string Error::message() const {
  return std::visit(
      [this](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Client> || std::is_same_v<K, Proto> || std::is_same_v<K, Model>) {
          return text_of(kind(), k.error.message());
        } else if constexpr (std::is_same_v<K, Agent>) {
          return text_of(kind(), k.did);
        } else {
          return text_of(kind(), k.text);
        }
      },
      payload_);
}

std::string Error::debug() const {
  const std::string_view n = name(kind());
  return std::visit(
      [n](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Client> || std::is_same_v<K, Proto> || std::is_same_v<K, Model>) {
          return fmt::format("{}({})", n, k.error.debug());
        } else if constexpr (std::is_same_v<K, Agent>) {
          return fmt::format("{}({})", n, zarnet_proto::error::debug_quoted(k.did));
        } else {
          return fmt::format("{}({})", n, zarnet_proto::error::debug_quoted(k.text));
        }
      },
      payload_);
}

std::optional<std::string> Error::source() const {
  return std::visit(
      [](const auto& k) -> std::optional<std::string> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Client>) {
          // The client's failures carry their causes inside: the HTTP client's, or the
          // protocol library's when signing failed.
          if (const auto* http = k.error.template get<zarnet_client::error::Error::Http>()) return http->error.text();
          if (const auto* sign = k.error.template get<zarnet_client::error::Error::Sign>()) return sign->error.source();
          return std::nullopt;
        } else if constexpr (std::is_same_v<K, Proto>) {
          return k.error.source();
        } else if constexpr (std::is_same_v<K, Model>) {
          if (const auto* inner = k.error.source()) return inner->text();
          return std::nullopt;
        } else if constexpr (std::is_same_v<K, Decode>) {
          return k.text;
        } else {
          return std::nullopt;
        }
      },
      payload_);
}

}  // namespace zarnet_agent
