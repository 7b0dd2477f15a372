#pragma once

// Decoding and encoding of the service's protobuf messages (generated from proto/ into
// the zarnet::<area>::v1 namespaces), with a decode error that says where and why.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <google/protobuf/message.h>

namespace zarnet_proto::pb {

// Why bytes are not a message. The texts are in one table (fault_text).
enum class Fault : std::uint8_t {
  ZeroTag,         // a key with field number 0
  UnusedWireType,  // a key with wire type 6 or 7
  KeyTooLarge,     // a key above 2^32-1
  WrongWireType,   // a known field with a wire type that does not fit its type
  PastEnd,         // a length that runs past the end
  Truncated,       // the bytes end inside a key, a number or a group
  LongVarint,      // a varint of more than 10 bytes
  NotUtf8,         // a string field that is not UTF-8
  TooDeep,         // nesting of messages and groups over 100 levels
  StrayEndGroup,   // an end-group key that closes no open group
  Refused,         // the protobuf library refused bytes that the checks above let pass
};

// One level of the place where decoding failed.
struct Step {
  std::string message;  // the message's name, such as "Poll"
  std::string field;    // the field's name; empty for an unknown field or none
  std::uint32_t number = 0;  // the field's number; 0 when the fault is in no field
  bool operator==(const Step&) const = default;
};

struct DecodeError {
  Fault fault;
  std::uint32_t wire_type = 0;  // for UnusedWireType and WrongWireType
  std::vector<Step> path;       // innermost first; the outermost is the decoded message

  // "Poll.options inside Message.poll: a string is not UTF-8".
  std::string text() const;
  bool operator==(const DecodeError&) const = default;
};

struct FaultText {
  Fault fault;
  std::string_view text;  // "{}" stands for the wire type where the fault has one
};

// Every fault with its fixed text, in the order of Fault.
inline constexpr std::array<FaultText, 11> fault_texts{{
    {Fault::ZeroTag, "a key has field number 0"},
    {Fault::UnusedWireType, "a key has wire type {}"},
    {Fault::KeyTooLarge, "a key is above 2^32-1"},
    {Fault::WrongWireType, "wire type {} does not fit the field"},
    {Fault::PastEnd, "a length runs past the end"},
    {Fault::Truncated, "the bytes end inside a field"},
    {Fault::LongVarint, "a varint is longer than 10 bytes"},
    {Fault::NotUtf8, "a string is not UTF-8"},
    {Fault::TooDeep, "nesting is deeper than 100 levels"},
    {Fault::StrayEndGroup, "an end-group key closes no open group"},
    {Fault::Refused, "the protobuf library refused the bytes"},
}};

constexpr std::string_view fault_text(Fault fault) {
  return fault_texts[static_cast<std::size_t>(fault)].text;
}

// Decodes bytes that hold exactly one message into `out`, which starts from its
// defaults. Fields the schema does not know are skipped and not kept, so re-encoding a
// decoded message never passes on what this program cannot read.
std::expected<void, DecodeError> decode(std::string_view bytes, google::protobuf::Message& out);

template <typename M>
  requires std::is_base_of_v<google::protobuf::Message, M>
std::expected<M, DecodeError> decode(std::string_view bytes) {
  M message;
  if (auto done = decode(bytes, message); !done) return std::unexpected(std::move(done.error()));
  return message;
}

// The message's encoding: fields in number order, defaults left out, repeated numbers
// packed, present nested messages written even when empty.
std::string encode(const google::protobuf::MessageLite& message);

// Error codes of refusals, as this system reads them: a number outside 0 to 11 (the
// values of zarnet.api.v1.ErrorCode) becomes 0, the unspecified code.
std::int32_t read_error_code(std::int32_t code);

// The short name by which this system's code and debug output call a code
// ("FlowBlocked" for 3); a number outside 0 to 11 reads as "Unspecified".
std::string_view error_code_name(std::int32_t code);

}  // namespace zarnet_proto::pb
