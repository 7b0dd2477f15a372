/*
 * Converts between bytes and base64 text, in the standard alphabet with padding and in the URL
 * alphabet without it. Encoding and decoding have one shared routine each, given the alphabet or
 * its reverse table. Decoding is strict: it accepts exactly the texts that the matching encoder
 * produces.
 */
#include "zarnet_platform/base64.hpp"

#include <array>

namespace zarnet_platform::base64 {

namespace {

constexpr std::string_view standard_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// -1 marks a character outside the alphabet; zero could not, since 'A' maps to 0.
constexpr std::array<std::int8_t, 256> reverse(std::string_view alphabet) {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto standard_reverse = reverse(standard_alphabet);
constexpr auto url_reverse = reverse(url_alphabet);

std::string encode_with(std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes give 24 bits and so four characters: "Man" is 0x4d616e, the values 19, 22, 5 and
    // 46, written "TWFu".
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest == 1) {
    // One byte fills 8 of the 12 bits and the rest are zero: "M" becomes "TQ==", or "TQ" without
    // padding.
    const std::uint32_t v = std::uint32_t{in[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, Error> invalid(std::string_view why) {
  return std::unexpected(Error{error::Kind::Base64, std::string(why)});
}

// `text` is the encoding without its padding; `table` maps the alphabet.
std::expected<std::vector<std::uint8_t>, Error> decode_unpadded(
    std::string_view text, const std::array<std::int8_t, 256>& table) {
  // A lone last character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return invalid("a length that no byte string encodes to");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  // Bits of acc not yet written out. "TQ" ends with four zero bits left and decodes to "M"; "TR"
  // leaves 0001 and is refused.
  int bits = 0;
  for (char c : text) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return invalid("a character outside the alphabet");
    // acc is never cleared: older bits shift out at the top, and at most the low 12 are still to
    // be used.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, or two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return invalid("non-zero bits after the last byte");
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) { return encode_with(bytes, standard_alphabet, true); }
std::string encode(std::string_view bytes) { return encode(as_bytes(bytes)); }

std::string encode_url(std::span<const std::uint8_t> bytes) { return encode_with(bytes, url_alphabet, false); }
std::string encode_url(std::string_view bytes) { return encode_url(as_bytes(bytes)); }

std::expected<std::vector<std::uint8_t>, Error> decode(std::string_view text) {
  if (text.size() % 4 != 0) return invalid("a length that is not a multiple of 4");
  // At most two '=' are stripped; a third one stays in the text and fails as a character outside
  // the alphabet.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode_unpadded(text.substr(0, text.size() - pad), standard_reverse);
}

std::expected<std::vector<std::uint8_t>, Error> decode_url(std::string_view text) {
  // '=' is not in this table, so padded text is refused.
  return decode_unpadded(text, url_reverse);
}

}  // namespace zarnet_platform::base64
