// Unicode lower-casing, through ICU.

#include "text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace zarnet_agent::text {

std::string lower(std::string_view text) {
  // ASCII is by far the common case and maps byte for byte.
  bool ascii = true;
  for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace zarnet_agent::text
