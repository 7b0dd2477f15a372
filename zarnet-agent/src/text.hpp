#pragma once
// White space as Unicode defines it, for the texts that the session shows and the
// words it counts, and Unicode lower-casing for the names that tools compare.
// Invalid UTF-8 reads as non-space bytes, one at a time.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarnet_agent::text {

inline bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The code point at text[i] and its length in bytes.
inline std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > text.size()) return {0xfffd, 1};
  char32_t c = len == 1 ? b : b & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xc0) != 0x80) return {0xfffd, 1};
    c = (c << 6) | (next & 0x3f);
  }
  return {c, len};
}

// The number of characters (code points); an invalid byte counts as one.
inline std::size_t length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += decode(text, i).second) ++count;
  return count;
}

// The runs of non-space characters, in order.
inline std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    const auto [c, len] = decode(text, i);
    if (is_space(c)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// The text without white space at its end.
inline std::string_view trim_end(std::string_view text) {
  std::size_t i = 0;
  std::size_t end = 0;  // just after the last non-space character
  while (i < text.size()) {
    const auto [c, len] = decode(text, i);
    i += len;
    if (!is_space(c)) end = i;
  }
  return text.substr(0, end);
}

// The text without white space at either end.
inline std::string_view trim(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [c, len] = decode(text, i);
    if (!is_space(c)) break;
    i += len;
  }
  return trim_end(text.substr(i));
}

// The text lower-cased by Unicode's full case mapping in the root locale: "İ" becomes
// "i̇", a final capital sigma "ς". Invalid UTF-8 becomes U+FFFD.
std::string lower(std::string_view text);

}  // namespace zarnet_agent::text
