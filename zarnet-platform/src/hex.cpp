/*
 * Converts bytes to lower-case hexadecimal text, two digits a byte with the high half first, and
 * back. Decoding takes either case and fails as a whole on an odd length or a foreign character.
 */
#include "zarnet_platform/hex.hpp"

namespace zarnet_platform::hex {

namespace {
constexpr std::string_view digits = "0123456789abcdef";

int value_of(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Lies outside 0 to 15, so decode can tell it from a digit's value.
  return -1;
}
}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::span{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::expected<std::vector<std::uint8_t>, Error> decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(Error{error::Kind::Hex, "an odd number of digits"});
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = value_of(text[i]);
    const int lo = value_of(text[i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(Error{error::Kind::Hex, "a character that is not a digit"});
    // "2a" gives 2 << 4 | 10, which is 42.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace zarnet_platform::hex
