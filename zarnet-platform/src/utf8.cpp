#include "zarnet_platform/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace zarnet_platform::utf8 {

namespace {

struct Scan {
  std::size_t length;  // of the sequence, or of the ill-formed subpart (at least 1)
  bool ok;
};

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The sequence that starts at `i`, checked against the table of well-formed
// byte sequences of the Unicode standard.
Scan scan(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {1, true};
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    need = 2;
  } else if (c == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (c == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    need = 3;
  } else if (c == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {k, false};
    const auto d = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) return {k, false};
  }
  return {need + 1, true};
}

// The first byte from `i` on that is not ASCII (or the end), eight bytes at a time
// where it can: bodies of megabytes are mostly ASCII.
std::size_t skip_ascii(std::string_view s, std::size_t i) {
  while (i + 8 <= s.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, s.data() + i, sizeof word);
    if ((word & 0x8080808080808080ull) != 0) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

std::size_t valid_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while ((i = skip_ascii(bytes, i)) < bytes.size()) {
    const Scan s = scan(bytes, i);
    if (!s.ok) break;
    i += s.length;
  }
  return i;
}

bool valid(std::string_view bytes) { return valid_prefix(bytes) == bytes.size(); }

std::string_view cut(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t n = max_bytes;
  // A code point is at most four bytes: never back up further than three.
  for (int steps = 0; n > 0 && steps < 3 && continuation(static_cast<unsigned char>(text[n])); ++steps) --n;
  return text.substr(0, n);
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i) {
    if (!continuation(static_cast<unsigned char>(text[i]))) {
      if (seen == count) break;
      ++seen;
    }
  }
  return text.substr(0, i);
}

std::size_t chars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += continuation(static_cast<unsigned char>(c)) ? 0 : 1;
  return n;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Well-formed runs are copied whole.
  std::size_t run = 0;
  std::size_t i = 0;
  while ((i = skip_ascii(bytes, i)) < bytes.size()) {
    const Scan s = scan(bytes, i);
    if (!s.ok) {
      out.append(bytes.substr(run, i - run));
      out += "\xEF\xBF\xBD";
      run = i + s.length;
    }
    i += s.length;
  }
  out.append(bytes.substr(run));
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Scan s = scan(text, i);
    char32_t c = 0xFFFD;
    if (s.ok) {
      const auto lead = static_cast<unsigned char>(text[i]);
      c = s.length == 1 ? lead : lead & (0x7F >> s.length);
      for (std::size_t k = 1; k < s.length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (!is_space(c)) {
      if (begin == text.size()) begin = i;
      end = i + s.length;
    }
    i += s.length;
  }
  if (begin == text.size()) return text.substr(text.size());
  return text.substr(begin, end - begin);
}

}  // namespace zarnet_platform::utf8
