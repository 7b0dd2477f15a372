/*
 * Turns URL text into scheme, credentials, host, port, path, query and fragment, and joins such a
 * record back into text. The parser cleans its input, reads the scheme, and lets the scheme and
 * the slashes after it choose between a file URL, an authority, a rooted path and an opaque path.
 * The authority and path readers share one index into the cleaned text and leave it where the next
 * part begins, so they must run in the order of the text. Both consult the scheme, which therefore
 * has to be stored first. Hosts of special schemes are normalised by parsing and writing them
 * again, and text that cannot be read gives an empty optional.
 */
#include "zarnet_platform/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace zarnet_platform::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_hex accepts. Setting bit 0x20 folds upper case onto lower case, so
// 'B' (0x42) becomes 'b' (0x62) and yields 11.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
// Touches ASCII letters only, so bytes above 0x7f pass through unchanged whatever the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }
std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The standard's percent-encode sets, each a superset of the one before it.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// The first test holds for every set: controls, DEL and non-ASCII bytes are always encoded. The
// parameter is unsigned so that bytes from 0x80 up compare as large, not negative.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case Set::C0:
      return false;
    case Set::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::SpecialQuery:
      return in_set(c, Set::Query) || c == '\'';
    case Set::Path:
      return in_set(c, Set::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::Userinfo:
      // The range from '[' to '^' also takes in the backslash and ']'.
      return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// Appends to out and works byte by byte, so a two-byte character becomes two escapes. '%' is in no
// set, which leaves existing escapes alone: with the Path set "a b%20" becomes "a%20b%20", not
// "a%20b%2520".
void encode_into(std::string& out, std::string_view in, Set set) {
  for (const char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
}

// Applied to a host that is already percent-decoded, so a delimiter written as an escape is caught
// too. A '%' that survived decoding is refused as well.
bool forbidden_in_domain(unsigned char c) {
  switch (c) {
    case ' ': case '#': case '%': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return c <= 0x1f || c == 0x7f;
  }
}

// Returns at least one part, empty for empty input, so callers may use back() unchecked. "a..b"
// gives "a", "" and "b". The parts are views into s and must not outlive its text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Saturates above 2^32, which is already too large for any part.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  // The prefix picks the radix: "0x1F" is 31 and "010" is 8, while "08" fails because 8 is no
  // octal digit. A lone "0" stays decimal, and a bare "0x" has no digits left and counts as 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : s) {
    unsigned digit;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (radix == 10 && is_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    // Clamping at each digit keeps the next product below 2^38, so no run of digits, however long,
    // can wrap around to a small value.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
  }
  return value;
}

// Decides whether a host must be an IPv4 address. Only the last part counts, so "example.1" is
// handed to parse_ipv4 and fails there instead of passing as a domain.
bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    // One trailing dot is ignored, so "1.2.3.4." is judged by its "4".
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  // A bare "0x" matches too, since all_of holds for an empty range; ipv4_number agrees and reads
  // it as 0.
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), is_hex);
}

// Takes one to four numbers, the last of which fills all the bytes the others leave. "127.1" gives
// 1 + (127 << 24), which is 127.0.0.1.
std::optional<Ipv4> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t last = numbers.back();
  // With n numbers the last one covers 5 - n bytes: a single number must be below 2^32, the last
  // of four below 256. A saturated value of 2^33 fails even the widest limit.
  if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t value = last;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  return Ipv4{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
              static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

}  // namespace

// Expects the text without its brackets. Pieces are filled from the left as they are read,
// compress remembers where "::" stood, and the pieces after it are moved to the right end at the
// finish.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> pieces{};
  std::size_t piece = 0, p = 0;
  std::optional<std::size_t> compress;
  // Reading past the end gives NUL, so looking ahead needs no bounds check. A NUL in the text
  // looks the same, which is why the end is tested separately where the difference matters.
  const auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  const auto end = [&](std::size_t i) { return i >= in.size(); };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" takes up one piece, which stays zero, and compress holds the index just after it.
    compress = ++piece;
  }
  while (!end(p)) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // Each piece consumes the colon that follows it, so a colon seen here completes a "::". A
      // second one would make the number of zero pieces ambiguous.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && !end(p) && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.' && !end(p)) {
      if (length == 0) return std::nullopt;
      // The digits were read as hexadecimal but begin a dotted IPv4 tail, so they are read again
      // as decimal.
      p -= length;
      // The tail fills two pieces, so at most six may come before it.
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (!end(p)) {
        std::optional<unsigned> part;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (end(p) || !is_digit(at(p))) return std::nullopt;
        while (!end(p) && is_digit(at(p))) {
          const unsigned digit = static_cast<unsigned>(at(p) - '0');
          if (!part) {
            part = digit;
          } else if (*part == 0) {
            // A further digit after a leading zero is refused: "0" is fine, "01" is not.
            return std::nullopt;
          } else {
            part = *part * 10 + digit;
          }
          if (*part > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share a piece: 192 and then 168 give 192 * 256 + 168, or 0xC0A8.
        pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + *part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      // The inner loop ran to the end of the text, so a dotted tail can only come last.
      break;
    }
    if (!end(p) && at(p) == ':') {
      ++p;
      // A single trailing colon is an error. "1::" gets past this check because its second colon
      // is still unread, and the top of the loop takes it as the compression.
      if (end(p)) return std::nullopt;
    } else if (!end(p)) {
      // This also catches a fifth hexadecimal digit, since the loop above stops after four.
      return std::nullopt;
    }
    pieces[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Counts the pieces read after "::" and swaps them to the end, last one first. "1::2:3" leaves
    // 2 and 3 at indexes 2 and 3; they move to 6 and 7, and the zeros swapped back fill the gap.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  Ipv6 out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(pieces[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(pieces[i]);
  }
  return out;
}

// Brackets mean IPv6; anything else is decoded, lowered and checked as a domain. A domain ending
// in a number has to be a valid IPv4 address, so "0x7F.1" comes back as 127.0.0.1.
std::optional<Host> parse_host(std::string_view in) {
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return std::nullopt;
    auto v6 = parse_ipv6(in.substr(1, in.size() - 2));
    if (!v6) return std::nullopt;
    return Host{*v6};
  }
  // Decoding comes before the checks, so that "a%2Fb" is seen as containing a slash and refused.
  const auto domain = lowered(percent_decode(in));
  if (domain.empty()) return std::nullopt;
  for (const char c : domain) {
    const auto u = static_cast<unsigned char>(c);
    // Non-ASCII names are refused and not converted: an international name has to arrive in its
    // ASCII form.
    if (u >= 0x80 || forbidden_in_domain(u)) return std::nullopt;
  }
  if (ends_in_number(domain)) {
    auto v4 = parse_ipv4(domain);
    if (!v4) return std::nullopt;
    return Host{*v4};
  }
  return Host{domain};
}

std::string serialise(const Host& host) {
  struct Writer {
    std::string operator()(const std::string& domain) const { return domain; }
    std::string operator()(const Ipv4& a) const { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }
    std::string operator()(const Ipv6& a) const {
      std::array<unsigned, 8> pieces{};
      for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{a[2 * i]} << 8) | a[2 * i + 1];
      // The first longest run of two or more zero pieces is written as "::".
      std::optional<std::size_t> compress;
      // Starting at one keeps a single zero piece written out, and the strict comparison below
      // keeps the first of two equal runs.
      std::size_t best = 1;
      for (std::size_t i = 0; i < 8;) {
        if (pieces[i] != 0) {
          ++i;
          continue;
        }
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best) {
          best = j - i;
          compress = i;
        }
        i = j;
      }
      std::string out = "[";
      bool ignore_zero = false;
      for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && pieces[i] == 0) continue;
        ignore_zero = false;
        if (compress == i) {
          // The piece before the run has already written its own colon, so one more completes
          // "::". At index 0 nothing has been written yet and both are needed. Pieces 1, six zeros
          // and 2 give "[1::2]".
          out += i == 0 ? "::" : ":";
          ignore_zero = true;
          continue;
        }
        out += fmt::format("{:x}", pieces[i]);
        if (i != 7) out += ':';
      }
      out += ']';
      return out;
    }
  };
  return std::visit(Writer{}, host);
}

namespace {

// '%' is not listed, so escapes in an opaque host are kept as they are, and controls not named
// here are left for encode_into.
bool forbidden_in_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// The host of a scheme that is not special: an IPv6 address, or any text without the
// host delimiters, its controls and non-ASCII bytes encoded.
std::optional<std::string> parse_opaque_host(std::string_view in) {
  if (in.starts_with('[')) {
    if (in.size() < 2 || !in.ends_with(']')) return std::nullopt;
    auto v6 = parse_ipv6(in.substr(1, in.size() - 2));
    if (!v6) return std::nullopt;
    return serialise(Host{*v6});
  }
  if (std::any_of(in.begin(), in.end(), [](char c) { return forbidden_in_host(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  std::string out;
  // Empty input gives an empty host, not a failure; read_authority decides where that is allowed.
  encode_into(out, in, Set::C0);
  return out;
}

// A drive letter such as "C:" or "C|", which file URLs keep at the root of the path.
bool drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }

// Lowering first lets "%2E" match as well as "%2e".
bool is_dot(std::string_view b) { return b == "." || lowered(b) == "%2e"; }
bool is_dot_dot(std::string_view b) {
  const auto l = lowered(b);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path from s[i] up to its query or fragment: segments split at '/' (and '\' in a
// special scheme), with "." and ".." (also percent-encoded) resolved as they come.
std::string read_path(std::string_view s, std::size_t& i, const Url& url) {
  const bool special_scheme = special(url.scheme);
  const bool file = url.scheme == "file";
  std::vector<std::string> segments;
  std::string segment;
  while (true) {
    // The end of the text acts as a terminator, so the last segment is stored before the loop
    // ends. On return i stands at '?', '#' or the end.
    const bool at_end = i >= s.size();
    const char c = at_end ? '\0' : s[i];
    const bool slash = !at_end && (c == '/' || (special_scheme && c == '\\'));
    if (at_end || slash || c == '?' || c == '#') {
      if (is_dot_dot(segment)) {
        // As Node reads them: ".." never climbs above a segment of a file URL that
        // begins with a drive letter, and a final ".." leaves the empty path of a
        // scheme that is not special empty.
        const bool at_drive = file && segments.size() == 1 && segments[0].size() >= 2 && is_alpha(segments[0][0]) &&
                              segments[0][1] == ':';
        // Has to be noted before the pop, which may itself empty the list.
        const bool was_empty = segments.empty();
        if (!segments.empty() && !at_drive) segments.pop_back();
        // A final ".." names a directory, so an empty segment keeps the trailing slash: "a/b/.."
        // becomes "/a/".
        if (!slash && (special_scheme || !was_empty)) segments.emplace_back();
      } else if (is_dot(segment)) {
        if (!slash) segments.emplace_back();
      } else {
        // Only the first segment of a file URL is a drive, so "C|" becomes "C:" there and is left
        // alone further down.
        if (file && segments.empty() && drive_letter(segment)) segment[1] = ':';
        segments.push_back(std::move(segment));
      }
      segment.clear();
      if (!slash) break;
    } else {
      encode_into(segment, s.substr(i, 1), Set::Path);
    }
    ++i;
  }
  // Each segment brings its own leading slash: no segments give an empty path, and one empty
  // segment gives "/".
  std::string path;
  for (const auto& seg : segments) {
    path += '/';
    path += seg;
  }
  return path;
}

// The authority from s[i]: user information up to its last '@', the host and the port.
// i ends at the path, query or fragment that follows.
bool read_authority(std::string_view s, std::size_t& i, Url& url) {
  const bool special_scheme = special(url.scheme);
  const auto is_delimiter = [&](char c) { return c == '/' || c == '?' || c == '#' || (special_scheme && c == '\\'); };
  std::size_t end = i;
  while (end < s.size() && !is_delimiter(s[end])) ++end;
  std::string_view authority = s.substr(i, end - i);
  i = end;
  // The last '@' ends the credentials, so earlier ones belong to them: "a@b@c" has the user name
  // "a%40b" and the host "c".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto credentials = authority.substr(0, at);
    const auto colon = credentials.find(':');
    encode_into(url.username, credentials.substr(0, colon), Set::Userinfo);
    // Only the first colon separates name from password; later ones are part of the password and
    // get encoded.
    if (colon != std::string_view::npos) encode_into(url.password, credentials.substr(colon + 1), Set::Userinfo);
    authority.remove_prefix(at + 1);
    if (authority.empty()) return false;
  }

  // Colons inside brackets belong to an IPv6 address. In "[::1]:80" the one that starts the port
  // is at index 5.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') in_brackets = true;
    if (authority[k] == ']') in_brackets = false;
    if (authority[k] == ':' && !in_brackets) {
      colon = k;
      break;
    }
  }
  const auto host_text = authority.substr(0, colon);
  // Only a scheme that is not special may have an empty host, and then no port.
  if (host_text.empty() && (special_scheme || colon != std::string_view::npos)) return false;
  if (special_scheme) {
    const auto host = parse_host(host_text);
    if (!host) return false;
    url.host = serialise(*host);
  } else {
    url.host = parse_opaque_host(host_text);
    if (!url.host) return false;
  }
  if (colon != std::string_view::npos) {
    const auto port_text = authority.substr(colon + 1);
    std::uint32_t port = 0;
    for (const char c : port_text) {
      if (!is_digit(c)) return false;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checking after each digit also keeps the sum far from overflowing.
      if (port > 65535) return false;
    }
    if (!port_text.empty() && port != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
  }
  return true;
}

bool is_slash(char c) { return c == '/' || c == '\\'; }

}  // namespace

// Decodes in a single pass, so "%2541" gives "%41" and not "A". A '%' without two hexadecimal
// digits is copied as it stands. The result can hold any byte, NUL included.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// "file" is special but has no default port, so it is named apart.
bool special(std::string_view scheme) { return scheme == "file" || default_port(scheme).has_value(); }

// Needs an absolute URL: without a leading scheme and colon the result is empty, as it is for a
// bad host or port.
std::optional<Url> parse(std::string_view raw) {
  // Outer C0 controls and spaces go; tabs and newlines go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (const char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  // A view into the cleaned copy, which has to live as long as the indexes below are in use.
  const std::string_view s = input;
  const auto at = [&](std::size_t k) { return k < s.size() ? s[k] : '\0'; };

  std::size_t i = 0;
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i == s.size() || s[i] != ':') return std::nullopt;

  Url url;
  url.scheme = lowered(s.substr(0, i));
  ++i;
  if (url.scheme == "file") {
    // A file URL's host is empty or a special host other than localhost; a drive
    // letter where the host would be is the first segment of the path.
    url.host.emplace();
    if (is_slash(at(i)) && is_slash(at(i + 1))) {
      i += 2;
      std::size_t end = i;
      while (end < s.size() && !is_slash(s[end]) && s[end] != '?' && s[end] != '#') ++end;
      const auto host_text = s.substr(i, end - i);
      if (!drive_letter(host_text)) {
        if (!host_text.empty()) {
          const auto host = parse_host(host_text);
          if (!host) return std::nullopt;
          url.host = serialise(*host);
          // Compared after normalising, so "LOCALHOST" is cleared too.
          if (url.host == "localhost") url.host->clear();
        }
        i = end;
        if (is_slash(at(i))) ++i;
      }
    } else if (is_slash(at(i))) {
      ++i;
    }
    url.path = read_path(s, i, url);
  } else if (special(url.scheme)) {
    while (is_slash(at(i))) ++i;
    if (!read_authority(s, i, url)) return std::nullopt;
    // read_path puts the leading slash back, so this one is skipped to avoid an empty first
    // segment. With no slash here, the path still becomes "/".
    if (is_slash(at(i))) ++i;
    url.path = read_path(s, i, url);
  } else if (at(i) == '/' && at(i + 1) == '/') {
    i += 2;
    if (!read_authority(s, i, url)) return std::nullopt;
    // Without a slash the path stays empty, unlike that of a special scheme.
    if (at(i) == '/') {
      ++i;
      url.path = read_path(s, i, url);
    }
  } else if (at(i) == '/') {
    ++i;
    url.path = read_path(s, i, url);
  } else {
    // An opaque path, such as mailto:'s, is kept as written but for its controls.
    const auto end = std::min(s.find_first_of("?#", i), s.size());
    encode_into(url.path, s.substr(i, end - i), Set::C0);
    i = end;
  }

  if (at(i) == '?') {
    const auto hash = s.find('#', i + 1);
    // Set even when nothing follows the '?', so href can write an empty query back. The fragment
    // below works the same way.
    url.query.emplace();
    encode_into(*url.query, s.substr(i + 1, hash == std::string_view::npos ? std::string_view::npos : hash - i - 1),
                special(url.scheme) ? Set::SpecialQuery : Set::Query);
    i = hash == std::string_view::npos ? s.size() : hash;
  }
  if (at(i) == '#') {
    url.fragment.emplace();
    encode_into(*url.fragment, s.substr(i + 1), Set::Fragment);
  }
  return url;
}

std::string href(const Url& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ':' + url.password;
      out += '@';
    }
    out += *url.host;
    if (url.port) out += fmt::format(":{}", *url.port);
  } else if (url.path.starts_with("//")) {
    // Without it the path's empty first segment would read back as an authority.
    out += "/.";
  }
  out += url.path;
  if (url.query) out += '?' + *url.query;
  if (url.fragment) out += '#' + *url.fragment;
  return out;
}

}  // namespace zarnet_platform::url
