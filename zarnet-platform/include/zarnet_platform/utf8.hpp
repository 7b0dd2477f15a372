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

// The bytes as text, each maximal ill-formed subsequence replaced by U+FFFD
// (the practice that Unicode recommends and web browsers follow).
std::string lossy(std::string_view bytes);

}  // namespace zarnet_platform::utf8
