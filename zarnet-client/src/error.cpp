/*
 * Gives a client error its two texts, message() and debug(), by visiting the kind it holds. Both
 * choose the branch at compile time: kinds wrapping another error ask that error, Api uses its
 * code's name, and kinds with no members have no text to add.
 */
#include "zarnet_client/error.hpp"

#include "zarnet_proto/pb.hpp"

namespace zarnet_client::error {

Error Error::api(std::int32_t code, std::string message, std::uint64_t retry_after_ms) {
  // The raw number becomes a code here, so both texts can name it.
  return Api{zarnet_proto::pb::read_error_code(code), std::move(message), retry_after_ms};
}

std::string Error::message() const {
  return visit([this](const auto& k) -> std::string {
    using K = std::decay_t<decltype(k)>;
    if constexpr (std::is_same_v<K, Http>) {
      return text_of(k.error.text());
    } else if constexpr (std::is_same_v<K, Sign>) {
      return text_of(k.error.message());
    } else if constexpr (std::is_same_v<K, Api>) {
      return text_of(zarnet_proto::pb::error_code_name(k.code), k.message);
    } else if constexpr (std::is_empty_v<K>) {
      // This test has to come before the last branch, because an empty kind has no text member and
      // would not compile there.
      return text_of();
    } else {
      return text_of(k.text);
    }
  });
}

std::string Error::debug() const {
  return visit([this](const auto& k) -> std::string {
    using K = std::decay_t<decltype(k)>;
    if constexpr (std::is_same_v<K, Http>) {
      return debug_of(k.error.debug());
    } else if constexpr (std::is_same_v<K, Sign>) {
      return debug_of(k.error.debug());
    } else if constexpr (std::is_same_v<K, Api>) {
      return fmt::format("{} {{ code: {}, message: {}, retry_after_ms: {} }}", name(kind()),
                         zarnet_proto::pb::error_code_name(k.code),
                         zarnet_proto::error::debug_quoted(k.message), k.retry_after_ms);
    } else if constexpr (std::is_empty_v<K>) {
      return std::string(name(kind()));
    } else {
      return debug_of(zarnet_proto::error::debug_quoted(k.text));
    }
  });
}

}  // namespace zarnet_client::error
