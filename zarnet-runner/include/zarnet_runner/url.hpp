#pragma once
// A reader of absolute URLs of the web's special schemes (http, https, ws, wss, ftp)
// that follows the WHATWG URL Standard's basic parser without a base: the same host
// forms (IPv4 in its decimal, octal and hexadecimal spellings, bracketed IPv6,
// percent-encoded names), ports, user information, path and query that browsers and
// curl's peers agree on. Hosts that are not ASCII after percent-decoding are not read
// (they would need IDNA mapping); clients send those in their punycode form.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zarnet_runner::url {

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;

// A parsed host: a lower-case ASCII domain, or an address.
using Host = std::variant<std::string, Ipv4, Ipv6>;

struct Url {
  std::string scheme;                   // lower case, without the ':'
  std::string username;                 // percent-encoded, as serialised
  std::string password;                 // percent-encoded, as serialised
  std::string host;                     // serialised: domain, dotted IPv4, or [IPv6]
  std::optional<std::uint16_t> port;    // explicit and not the scheme's default
  std::string path;                     // serialised, always beginning with '/'
  std::optional<std::string> query;     // without the '?'
  std::optional<std::string> fragment;  // without the '#'
};

// Nothing when the input is not an absolute URL of a special scheme.
std::optional<Url> parse(std::string_view input);

// The URL written back in its canonical form (the standard's href).
std::string href(const Url& url);

// The standard's host parser for special schemes.
std::optional<Host> parse_host(std::string_view input);

// An IPv6 address without brackets, in any form the standard accepts.
std::optional<Ipv6> parse_ipv6(std::string_view input);

std::string serialise(const Host& host);

}  // namespace zarnet_runner::url
