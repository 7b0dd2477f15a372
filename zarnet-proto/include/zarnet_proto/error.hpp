#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace zarnet_proto::error {

namespace detail {
template <typename T, typename Variant>
struct is_alternative;
template <typename T, typename... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
template <typename T, typename Variant>
inline constexpr bool is_alternative_v = is_alternative<T, Variant>::value;
}  // namespace detail

// The protocol library's failures. Of these kinds this library produces InvalidKey,
// InvalidHeader, TooLarge, Decode and Random; the others name the checks that a receiver
// of events makes, so that everyone who reports such a check says it the same way.
class Error {
 public:
  struct TooLarge {
    std::uint64_t size;
    std::uint64_t max;
    bool operator==(const TooLarge&) const = default;
  };
  struct Decode {
    std::string cause;  // the protobuf decoder's own text
    bool operator==(const Decode&) const = default;
  };
  struct NonCanonicalHeader {
    bool operator==(const NonCanonicalHeader&) const = default;
  };
  struct UnsupportedEnvelopeVersion {
    std::uint32_t version;
    bool operator==(const UnsupportedEnvelopeVersion&) const = default;
  };
  struct InvalidHeader {
    std::string reason;
    bool operator==(const InvalidHeader&) const = default;
  };
  struct UnknownAlgorithm {
    std::int32_t algorithm;
    bool operator==(const UnknownAlgorithm&) const = default;
  };
  struct UnknownKey {
    bool operator==(const UnknownKey&) const = default;
  };
  struct AlgorithmMismatch {
    bool operator==(const AlgorithmMismatch&) const = default;
  };
  struct InvalidKey {
    bool operator==(const InvalidKey&) const = default;
  };
  struct BadSignature {
    bool operator==(const BadSignature&) const = default;
  };
  struct BodyHashMismatch {
    bool operator==(const BodyHashMismatch&) const = default;
  };
  struct ClockSkew {
    std::int64_t skew_ms;
    std::int64_t limit_ms;
    bool operator==(const ClockSkew&) const = default;
  };
  struct Random {
    bool operator==(const Random&) const = default;
  };

  // In the order of the kinds; Kind numbers the alternatives.
  using Payload = std::variant<TooLarge, Decode, NonCanonicalHeader, UnsupportedEnvelopeVersion,
                               InvalidHeader, UnknownAlgorithm, UnknownKey, AlgorithmMismatch,
                               InvalidKey, BadSignature, BodyHashMismatch, ClockSkew, Random>;

  enum class Kind : std::uint8_t {
    TooLarge,
    Decode,
    NonCanonicalHeader,
    UnsupportedEnvelopeVersion,
    InvalidHeader,
    UnknownAlgorithm,
    UnknownKey,
    AlgorithmMismatch,
    InvalidKey,
    BadSignature,
    BodyHashMismatch,
    ClockSkew,
    Random,
  };
  static constexpr std::size_t kind_count = std::variant_size_v<Payload>;

  // Any kind converts to an error: `return Error::InvalidKey{};`.
  template <typename K>
    requires detail::is_alternative_v<std::remove_cvref_t<K>, Payload>
  Error(K&& kind) : payload_(std::forward<K>(kind)) {}  // NOLINT(google-explicit-constructor)

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }
  template <typename K>
  const K* get() const {
    return std::get_if<K>(&payload_);
  }

  // The kind's fixed text with its fields filled in.
  std::string message() const;
  // The kind's name followed by its fields, for log lines.
  std::string debug() const;
  // The cause a caller may print after the message: the decoder's text for Decode.
  std::optional<std::string> source() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Payload payload_;
};


// The kind's name as the debug form shows it ("TooLarge").
std::string_view name(Error::Kind kind);

// A text as debug forms show it: in double quotes, with quotes, backslashes and control
// characters escaped, so that a log line stays one line whatever the text holds.
std::string debug_quoted(std::string_view text);

}  // namespace zarnet_proto::error

template <>
struct fmt::formatter<zarnet_proto::error::Error> : fmt::formatter<std::string_view> {
  auto format(const zarnet_proto::error::Error& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
