#include "zarnet/links.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

namespace zarnet::links {

namespace {

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The standard's percent-encode sets, each a superset of the C0 control set.
enum class Set { C0, Fragment, Query, Path, Userinfo };

bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case Set::C0: return false;
    case Set::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::Userinfo:
      return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

std::string encode(std::string_view text, Set set) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (in_set(c, set)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// The standard's IPv6 serialiser: the first longest run of two or more zero
// pieces compressed, pieces in lower-case hex without leading zeros.
std::string serialise_ipv6(const std::array<std::uint8_t, 16>& bytes) {
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  int best = -1;
  int best_length = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::optional<std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    const std::string inner(input.substr(1, input.size() - 2));
    std::array<std::uint8_t, 16> bytes{};
    if (inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return std::nullopt;
    return serialise_ipv6(bytes);
  }
  if (std::any_of(input.begin(), input.end(), [](char c) { return forbidden_host(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  return encode(input, Set::C0);
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool double_dot(std::string_view s) {
  std::string l(s);
  std::transform(l.begin(), l.end(), l.begin(), lower);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A path that starts with "/", its dot segments resolved.
std::string parse_path(std::string_view input) {
  std::vector<std::string> segments;
  std::size_t at = 1;
  while (true) {
    const std::size_t end = input.find('/', at);
    const std::string_view segment = input.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    const bool last = end == std::string_view::npos;
    if (double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(segment, Set::Path));
    }
    if (last) break;
    at = end + 1;
  }
  std::string path;
  for (const auto& segment : segments) {
    path += '/';
    path += segment;
  }
  return path;
}

int hex_value(char c) {
  if (digit(c)) return c - '0';
  c = lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// "." and ".." name no place: in the in-app path they are dot segments, which
// would lead out of the place's own "/at/{host}/".
bool dot_host(std::string_view host) {
  std::string decoded;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%' && i + 2 < host.size() && hex_value(host[i + 1]) >= 0 && hex_value(host[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(host[i + 1]) * 16 + hex_value(host[i + 2]));
      i += 2;
    } else {
      decoded += host[i];
    }
  }
  return decoded == "." || decoded == "..";
}

// A browser reads a "\" in a web address's path as a "/", so "\..\" would step out
// of the place: the in-app path keeps it escaped.
std::string escape_backslashes(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '\\') {
      out += "%5C";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<Url> parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and every tab and line break.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  Url url;
  std::size_t at = 0;
  if (input.empty() || !alpha(input[0])) return std::nullopt;
  while (at < input.size() && (alpha(input[at]) || digit(input[at]) || input[at] == '+' || input[at] == '-' ||
                               input[at] == '.')) {
    url.scheme += lower(input[at]);
    ++at;
  }
  if (at >= input.size() || input[at] != ':') return std::nullopt;
  std::string_view rest = std::string_view(input).substr(at + 1);
  for (std::string_view special : {"http", "https", "ws", "wss", "ftp", "file"}) {
    if (url.scheme != special) continue;
    // Never a link of this program: read only as far as its scheme.
    url.path = encode(rest, Set::C0);
    return url;
  }

  // The fragment, then the query, come off the end.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), Set::Fragment);
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = encode(rest.substr(question + 1), Set::Query);
    rest = rest.substr(0, question);
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (const auto at_sign = authority.rfind('@'); at_sign != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at_sign);
      const auto colon = userinfo.find(':');
      url.username = encode(userinfo.substr(0, colon), Set::Userinfo);
      if (colon != std::string_view::npos) url.password = encode(userinfo.substr(colon + 1), Set::Userinfo);
      authority = authority.substr(at_sign + 1);
    }
    std::string_view host = authority;
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      host = authority.substr(0, colon);
      const std::string_view port = authority.substr(colon + 1);
      if (!port.empty()) {
        if (!std::all_of(port.begin(), port.end(), digit)) return std::nullopt;
        unsigned long value = 0;
        const auto trimmed = port.substr(std::min(port.find_first_not_of('0'), port.size() - 1));
        if (trimmed.size() > 5) return std::nullopt;
        std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
        if (value > 65535) return std::nullopt;
        url.port = static_cast<std::uint16_t>(value);
      }
    }
    if (host.empty() && url.port) return std::nullopt;
    auto parsed = parse_host(host);
    if (!parsed) return std::nullopt;
    url.host = std::move(*parsed);
    if (!rest.empty()) url.path = parse_path(rest);
  } else if (rest.starts_with('/')) {
    url.path = parse_path(rest);
  } else {
    // An opaque path: kept as it is, its controls encoded.
    url.path = encode(rest, Set::C0);
  }
  return url;
}

std::string href(const Url& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += "@";
    }
    out += *url.host;
    if (url.port) out += fmt::format(":{}", *url.port);
  } else if (url.path.starts_with("//")) {
    out += "/.";
  }
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

std::optional<std::string> in_app_link(std::span<const Url> urls) {
  for (const auto& url : urls) {
    if (url.scheme != "zarnet" || !url.host || url.host->empty() || dot_host(*url.host)) continue;
    const auto first = url.path.find_first_not_of('/');
    const std::string path = first == std::string::npos ? std::string() : escape_backslashes(url.path.substr(first));
    return fmt::format("/at/{}{}/{}{}{}", *url.host, url.port ? fmt::format(":{}", *url.port) : "", path,
                       url.query ? "?" + *url.query : "", url.fragment ? "#" + *url.fragment : "");
  }
  return std::nullopt;
}

std::vector<std::string> scheme_arguments(std::span<const std::string> args) {
  std::vector<std::string> links;
  for (const auto& arg : args) {
    if (arg.size() < 7) continue;
    std::string scheme = arg.substr(0, 7);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), lower);
    if (scheme == "zarnet:") links.push_back(arg);
  }
  return links;
}

}  // namespace zarnet::links
