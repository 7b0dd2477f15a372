/*
 * Builds an error's text: visit takes the message from the alternative held, through message(),
 * text() or its plain text member, and text_of receives it.
 */
#include "zarnet_runner/error.hpp"

namespace zarnet_runner {

std::string Error::text() const {
  const std::string inner = visit([](const auto& k) -> std::string {
    using K = std::decay_t<decltype(k)>;
    if constexpr (std::is_same_v<K, Client> || std::is_same_v<K, Protocol>) {
      return k.error.message();
    } else if constexpr (std::is_same_v<K, Relay> || std::is_same_v<K, HttpClient>) {
      return k.error.text();
    } else {
      return k.text;
    }
  });
  return text_of(inner);
}

}  // namespace zarnet_runner
