#pragma once
// The one reader of absolute URLs in the system. It follows the WHATWG URL Standard's
// basic parser without a base, as browsers read what is typed into the address bar:
// the special schemes (http, https, ws, wss, ftp, file) with their host forms (IPv4 in
// its decimal, octal and hexadecimal spellings, bracketed IPv6, percent-encoded names),
// default ports and backslashes, and every other scheme with its opaque host or opaque
// path. Blanks, controls and non-ASCII bytes come out percent-encoded by the standard's
// sets. Special hosts that are not ASCII after percent-decoding are not read (they
// would need IDNA mapping); clients send those in their punycode form.
//
//   auto url = zarnet_platform::url::parse("HTTPS://Example.com/wiki/Straße#History");
//   url->path;        // "/wiki/Stra%C3%9Fe"
//   url->fragment = std::nullopt;
//   url::href(*url);  // "https://example.com/wiki/Stra%C3%9Fe"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zarnet_platform::url {

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;

// A parsed special host: a lower-case ASCII domain, or an address.
using Host = std::variant<std::string, Ipv4, Ipv6>;

struct Url {
  std::string scheme;                   // lower case, without the ':'
  std::string username;                 // percent-encoded, as serialised
  std::string password;                 // percent-encoded, as serialised
  std::optional<std::string> host;      // serialised: domain, dotted IPv4, [IPv6] or opaque host;
                                        // nothing without an authority (never so for a special scheme)
  std::optional<std::uint16_t> port;    // explicit and not the scheme's default
  std::string path;                     // serialised: "/" before each segment, or an opaque path
  std::optional<std::string> query;     // without the '?'
  std::optional<std::string> fragment;  // without the '#'
};

// Whether the scheme (lower case) is one of the standard's special schemes.
bool special(std::string_view scheme);

// Nothing when the input is not an absolute URL.
std::optional<Url> parse(std::string_view input);

// The URL written back in its canonical form (the standard's href).
std::string href(const Url& url);

// The standard's host parser for special schemes.
std::optional<Host> parse_host(std::string_view input);

// An IPv6 address without brackets, in any form the standard accepts.
std::optional<Ipv6> parse_ipv6(std::string_view input);

std::string serialise(const Host& host);

// The standard's percent-decoding: each "%" and two hexadecimal digits the byte they
// name, everything else as it is.
std::string percent_decode(std::string_view input);

}  // namespace zarnet_platform::url
