#include "zarnet_runner/error.hpp"

namespace zarnet_runner {

std::string Error::text() const {
  const std::string inner = std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Client> || std::is_same_v<K, Protocol>) {
          return k.error.message();
        } else if constexpr (std::is_same_v<K, Relay> || std::is_same_v<K, HttpClient>) {
          return k.error.text();
        } else {
          return k.text;
        }
      },
      payload_);
  return fmt::format(fmt::runtime(info(kind()).text), inner);
}

}  // namespace zarnet_runner
