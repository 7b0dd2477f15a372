/*
 * Turns an agent error into a message, a debug form or the text of its cause by visiting the
 * stored kind. The first two choose by which member the kind has, at compile time; the cause is
 * chosen by the kind's exact type.
 */
#include "zarnet_agent/error.hpp"

namespace zarnet_agent {

std::string Error::message() const {
  return visit([this](const auto& k) -> std::string {
    // The tests run in order: a nested error wins over a DID, a DID over plain text. A kind with
    // none of the three does not compile.
    if constexpr (requires { k.error; }) {
      return text_of(k.error.message());
    } else if constexpr (requires { k.did; }) {
      return text_of(k.did);
    } else {
      return text_of(k.text);
    }
  });
}

std::string Error::debug() const {
  return visit([this](const auto& k) -> std::string {
    if constexpr (requires { k.error; }) {
      return debug_of(k.error.debug());
    } else if constexpr (requires { k.did; }) {
      return debug_of(zarnet_proto::error::debug_quoted(k.did));
    } else {
      return debug_of(zarnet_proto::error::debug_quoted(k.text));
    }
  });
}

std::optional<std::string> Error::source() const {
  return visit([](const auto& k) -> std::optional<std::string> {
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
      // The cause is a pointer here, so null has to become an empty optional before text() is
      // called.
      if (const auto* inner = k.error.source()) return inner->text();
      return std::nullopt;
    } else if constexpr (std::is_same_v<K, Decode>) {
      return k.text;
    } else {
      return std::nullopt;
    }
  });
}

}  // namespace zarnet_agent
