#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zarnet_platform/error_table.hpp"

namespace zarnet_proto::error {

// The protocol library's failures. Of these kinds this library produces InvalidKey,
// InvalidHeader, TooLarge, Decode and Random; the others name the checks that a receiver
// of events makes, so that everyone who reports such a check says it the same way.
struct ErrorKinds {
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

  // In the order of the kinds.
  using Payload = std::variant<TooLarge, Decode, NonCanonicalHeader, UnsupportedEnvelopeVersion, InvalidHeader,
                              UnknownAlgorithm, UnknownKey, AlgorithmMismatch, InvalidKey, BadSignature,
                              BodyHashMismatch, ClockSkew, Random>;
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
  // One row per kind, in the order of Kind; the texts are fmt patterns over its fields.
  static constexpr std::array<zarnet_platform::error::Row<Kind>, 13> kinds{{
      {Kind::TooLarge, "TooLarge", "event is {} bytes, more than the {}-byte limit"},
      {Kind::Decode, "Decode", "header could not be decoded: {}"},
      {Kind::NonCanonicalHeader, "NonCanonicalHeader", "header is not in canonical encoding"},
      {Kind::UnsupportedEnvelopeVersion, "UnsupportedEnvelopeVersion", "envelope version {} is not supported"},
      {Kind::InvalidHeader, "InvalidHeader", "invalid header: {}"},
      {Kind::UnknownAlgorithm, "UnknownAlgorithm", "signature algorithm {} is not supported"},
      {Kind::UnknownKey, "UnknownKey", "signing key is unknown or not active"},
      {Kind::AlgorithmMismatch, "AlgorithmMismatch", "signature algorithm does not match the signing key"},
      {Kind::InvalidKey, "InvalidKey", "key bytes are invalid for this algorithm"},
      {Kind::BadSignature, "BadSignature", "signature does not verify"},
      {Kind::BodyHashMismatch, "BodyHashMismatch", "body does not match the header's body hash"},
      {Kind::ClockSkew, "ClockSkew", "created_at is {} ms away from the server clock (limit {} ms)"},
      {Kind::Random, "Random", "system random number generator failed"},
  }};
};

class Error : public zarnet_platform::error::OneOf<ErrorKinds> {
 public:
  using OneOf::OneOf;

  // The kind's fixed text with its fields filled in.
  std::string message() const;
  // The kind's name followed by its fields, for log lines.
  std::string debug() const;
  // The cause a caller may print after the message: the decoder's text for Decode.
  std::optional<std::string> source() const;
};

// A text as debug forms show it: in double quotes, with quotes, backslashes and control
// characters escaped, so that a log line stays one line whatever the text holds.
std::string debug_quoted(std::string_view text);

}  // namespace zarnet_proto::error
