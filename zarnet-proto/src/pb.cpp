#include "zarnet_proto/pb.hpp"

#include <array>
#include <climits>
#include <cstddef>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

namespace zarnet_proto::pb {

namespace {

namespace gp = google::protobuf;

constexpr bool faults_in_order() {
  for (std::size_t i = 0; i < fault_texts.size(); ++i) {
    if (static_cast<std::size_t>(fault_texts[i].fault) != i) return false;
  }
  return static_cast<std::size_t>(Fault::Refused) + 1 == fault_texts.size();
}
static_assert(faults_in_order(), "fault_texts must list every Fault in enum order");

constexpr int max_depth = 100;

constexpr std::array<std::string_view, 12> error_code_names{
    "Unspecified", "Unauthenticated", "Forbidden", "FlowBlocked", "InvalidEvent", "UnknownType",
    "RateLimited", "TooLarge",        "Conflict",  "NotFound",    "Unavailable",  "Internal",
};

enum WireType : std::uint32_t { varint = 0, fixed64 = 1, delimited = 2, group_start = 3, group_end = 4, fixed32 = 5 };

// A fault found at some level; the levels above add themselves to the path on the way out.
struct Failure {
  Fault fault;
  std::uint32_t wire_type = 0;
};

using Byte = unsigned char;

// Well-formed UTF-8 as libprotobuf checks it: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool valid_utf8(const Byte* p, const Byte* end) {
  while (p < end) {
    const Byte b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    std::size_t size = 0;
    Byte low = 0x80, high = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      size = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      size = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      size = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < size) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < size; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += size;
  }
  return true;
}

inline std::optional<Failure> read_varint(const Byte*& p, const Byte* end, std::uint64_t& value) {
  if (p != end && *p < 0x80) {  // most keys and lengths take one byte
    value = *p++;
    return std::nullopt;
  }
  value = 0;
  for (int i = 0; i < 10; ++i) {
    if (p == end) return Failure{Fault::Truncated};
    const Byte b = *p++;
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) return std::nullopt;
  }
  return Failure{Fault::LongVarint};
}

inline std::optional<Failure> read_key(const Byte*& p, const Byte* end, std::uint32_t& number,
                                std::uint32_t& wire_type) {
  std::uint64_t key = 0;
  if (auto failed = read_varint(p, end, key)) return failed;
  if (key > 0xFFFFFFFFu) return Failure{Fault::KeyTooLarge};
  wire_type = static_cast<std::uint32_t>(key & 7);
  number = static_cast<std::uint32_t>(key >> 3);
  if (wire_type == 6 || wire_type == 7) return Failure{Fault::UnusedWireType, wire_type};
  if (number == 0) return Failure{Fault::ZeroTag};
  return std::nullopt;
}

std::optional<Failure> skip_bytes(const Byte*& p, const Byte* end, std::uint64_t count) {
  if (static_cast<std::uint64_t>(end - p) < count) return Failure{Fault::Truncated};
  p += count;
  return std::nullopt;
}

std::optional<Failure> read_length(const Byte*& p, const Byte* end, std::uint64_t& length) {
  if (auto failed = read_varint(p, end, length)) return failed;
  if (static_cast<std::uint64_t>(end - p) < length) return Failure{Fault::PastEnd};
  return std::nullopt;
}

// Skips one value of a field that the schema does not know (or the inside of a group),
// by its wire type alone. `depth` is the level of the message or group holding it.
std::optional<Failure> skip_value(const Byte*& p, const Byte* end, std::uint32_t number,
                                  std::uint32_t wire_type, int depth) {
  std::uint64_t scratch = 0;
  switch (wire_type) {
    case varint:
      return read_varint(p, end, scratch);
    case fixed64:
      return skip_bytes(p, end, 8);
    case fixed32:
      return skip_bytes(p, end, 4);
    case delimited:
      if (auto failed = read_length(p, end, scratch)) return failed;
      p += scratch;
      return std::nullopt;
    case group_start: {
      if (depth + 1 > max_depth) return Failure{Fault::TooDeep};
      for (;;) {
        if (p == end) return Failure{Fault::Truncated};
        std::uint32_t inner = 0, inner_type = 0;
        if (auto failed = read_key(p, end, inner, inner_type)) return failed;
        if (inner_type == group_end) {
          if (inner != number) return Failure{Fault::StrayEndGroup};
          return std::nullopt;
        }
        if (auto failed = skip_value(p, end, inner, inner_type, depth + 1)) return failed;
      }
    }
    default:  // an end-group key outside its group
      return Failure{Fault::StrayEndGroup};
  }
}

std::uint32_t wire_type_of(const gp::FieldDescriptor& field) {
  switch (field.type()) {
    case gp::FieldDescriptor::TYPE_DOUBLE:
    case gp::FieldDescriptor::TYPE_FIXED64:
    case gp::FieldDescriptor::TYPE_SFIXED64:
      return fixed64;
    case gp::FieldDescriptor::TYPE_FLOAT:
    case gp::FieldDescriptor::TYPE_FIXED32:
    case gp::FieldDescriptor::TYPE_SFIXED32:
      return fixed32;
    case gp::FieldDescriptor::TYPE_INT32:
    case gp::FieldDescriptor::TYPE_INT64:
    case gp::FieldDescriptor::TYPE_UINT32:
    case gp::FieldDescriptor::TYPE_UINT64:
    case gp::FieldDescriptor::TYPE_SINT32:
    case gp::FieldDescriptor::TYPE_SINT64:
    case gp::FieldDescriptor::TYPE_BOOL:
    case gp::FieldDescriptor::TYPE_ENUM:
      return varint;
    case gp::FieldDescriptor::TYPE_STRING:
    case gp::FieldDescriptor::TYPE_BYTES:
    case gp::FieldDescriptor::TYPE_MESSAGE:
      return delimited;
    case gp::FieldDescriptor::TYPE_GROUP:
      return group_start;
  }
  return delimited;  // not reached: the switch names every type
}

// The walk over the bytes that libprotobuf is about to parse. libprotobuf alone is too
// lenient for the service's rules (it keeps a known field with the wrong wire type as
// an unknown one, and cuts a key above 2^32-1 down to 32 bits) and, when it does fail,
// says neither where nor why; the walk checks every rule and names the place.
class Walk {
 public:
  bool saw_unknown = false;

  std::optional<DecodeError> message(const gp::Descriptor& type, const Byte* p, const Byte* end,
                                     int depth) {
    while (p < end) {
      std::uint32_t number = 0, wire_type = 0;
      if (auto failed = read_key(p, end, number, wire_type)) {
        // A key that does not read names no field.
        return at(type, nullptr, failed->fault == Fault::UnusedWireType ? number : 0, *failed);
      }
      if (wire_type == group_end) return at(type, nullptr, number, {Fault::StrayEndGroup});
      const gp::FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(number));
      if (field == nullptr) {
        saw_unknown = true;
        if (auto failed = skip_value(p, end, number, wire_type, depth)) {
          return at(type, nullptr, number, *failed);
        }
        continue;
      }
      if (auto failed = known(*field, p, end, wire_type, depth)) {
        failed->path.push_back(step(type, field, number));
        return failed;
      }
    }
    return std::nullopt;
  }

 private:
  static Step step(const gp::Descriptor& type, const gp::FieldDescriptor* field, std::uint32_t number) {
    return Step{type.name(), field != nullptr ? field->name() : std::string{}, number};
  }

  static DecodeError at(const gp::Descriptor& type, const gp::FieldDescriptor* field,
                        std::uint32_t number, Failure failure) {
    return DecodeError{failure.fault, failure.wire_type, {step(type, field, number)}};
  }

  // One value of a known field. A fault of this field comes back with an empty path
  // (the caller adds the field's step); a fault inside a nested message comes back with
  // the nested levels already in the path.
  std::optional<DecodeError> known(const gp::FieldDescriptor& field, const Byte*& p, const Byte* end,
                                   std::uint32_t wire_type, int depth) {
    const std::uint32_t expected = wire_type_of(field);
    const bool packed = wire_type == delimited && field.is_packable();
    if (wire_type != expected && !packed) return here({Fault::WrongWireType, wire_type});
    if (wire_type != delimited) {
      // A number (or a group of the older syntax, which the schema does not use).
      if (auto failed = skip_value(p, end, static_cast<std::uint32_t>(field.number()), wire_type, depth)) {
        return here(*failed);
      }
      return std::nullopt;
    }
    std::uint64_t length = 0;
    if (auto failed = read_length(p, end, length)) return here(*failed);
    const Byte* value = p;
    const Byte* value_end = p + length;
    p = value_end;
    if (packed) {
      const std::uint32_t element = expected;
      while (value < value_end) {
        if (auto failed = skip_value(value, value_end, 0, element, depth)) return here(*failed);
      }
      return std::nullopt;
    }
    switch (field.type()) {
      case gp::FieldDescriptor::TYPE_STRING:
        if (!valid_utf8(value, value_end)) return here({Fault::NotUtf8});
        return std::nullopt;
      case gp::FieldDescriptor::TYPE_MESSAGE:
        if (depth + 1 > max_depth) return here({Fault::TooDeep});
        return message(*field.message_type(), value, value_end, depth + 1);
      default:
        return std::nullopt;
    }
  }

  static DecodeError here(Failure failure) { return DecodeError{failure.fault, failure.wire_type, {}}; }
};

}  // namespace

std::string DecodeError::text() const {
  std::string where;
  for (const Step& level : path) {
    if (!where.empty()) where += " inside ";
    where += level.message;
    if (!level.field.empty()) {
      where += '.';
      where += level.field;
    } else if (level.number != 0) {
      where += fmt::format(" field {}", level.number);
    }
  }
  return fmt::format("{}: {}", where, fmt::format(fmt::runtime(fault_text(fault)), wire_type));
}

std::expected<void, DecodeError> decode(std::string_view bytes, google::protobuf::Message& out) {
  out.Clear();
  const gp::Descriptor& type = *out.GetDescriptor();
  const auto* begin = reinterpret_cast<const Byte*>(bytes.data());
  Walk walk;
  if (auto failed = walk.message(type, begin, begin + bytes.size(), 0)) {
    return std::unexpected(std::move(*failed));
  }
  if (bytes.size() > static_cast<std::size_t>(INT_MAX) ||
      !out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    out.Clear();
    return std::unexpected(DecodeError{Fault::Refused, 0, {Step{type.name(), {}, 0}}});
  }
  if (walk.saw_unknown) out.DiscardUnknownFields();
  return {};
}

std::string encode(const google::protobuf::MessageLite& message) { return message.SerializeAsString(); }

std::int32_t read_error_code(std::int32_t code) {
  return code >= 0 && code < static_cast<std::int32_t>(error_code_names.size()) ? code : 0;
}

std::string_view error_code_name(std::int32_t code) {
  return error_code_names[static_cast<std::size_t>(read_error_code(code))];
}

}  // namespace zarnet_proto::pb
