#pragma once

// UTF-8 helpers for text that crosses a boundary: bodies cut at a size, process
// output, names from the file system.

#include <cstddef>
#include <string>
#include <string_view>

namespace zarnet_platform::utf8 {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid(std::string_view bytes);

// The length of the longest prefix of the bytes that is well-formed UTF-8. A
// sequence split at the end of the bytes is not part of it.
std::size_t valid_prefix(std::string_view bytes);

// The longest prefix of at most `max_bytes` bytes that does not end inside a
// code point. For well-formed text the result is well-formed too.
std::string_view cut(std::string_view text, std::size_t max_bytes);

// The first `count` code points of well-formed text (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t count);

// The number of code points of well-formed text.
std::size_t chars(std::string_view text);

// Whether the code point is white space as Unicode defines it (White_Space).
constexpr bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The text without white space at either end. Ill-formed bytes count as not white
// space, so they stay.
std::string_view trim(std::string_view text);

// The bytes as text, each maximal ill-formed subsequence replaced by U+FFFD
// (the practice that Unicode recommends and web browsers follow).
std::string lossy(std::string_view bytes);

}  // namespace zarnet_platform::utf8
