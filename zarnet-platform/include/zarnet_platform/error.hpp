#pragma once

// The one error type of the platform layer: a closed set of kinds, each with a
// fixed text, plus an optional detail (the text of the library call that failed).

#include <array>
#include <string>
#include <string_view>

namespace zarnet_platform::error {

enum class Kind {
  Base64,
  Hex,
  Json,
  JsonDepth,
  Random,
  Setup,
  InvalidUrl,
  InvalidProxy,
  InvalidHeader,
  Protocol,
  Resolve,
  Connect,
  Proxy,
  Tls,
  Timeout,
  Send,
  Receive,
  Redirects,
  Cancelled,
  Transfer,
};

struct KindInfo {
  Kind kind;
  std::string_view name;
  std::string_view text;
};

// Every kind, in declaration order, with its name (debug form) and its text.
inline constexpr std::array<KindInfo, 20> kinds{{
    {Kind::Base64, "Base64", "not canonical base64"},
    {Kind::Hex, "Hex", "not hexadecimal"},
    {Kind::Json, "Json", "not one JSON value"},
    {Kind::JsonDepth, "JsonDepth", "the JSON nests too deeply"},
    {Kind::Random, "Random", "the operating system gave no random bytes"},
    {Kind::Setup, "Setup", "cannot set up the HTTP client"},
    {Kind::InvalidUrl, "InvalidUrl", "the URL cannot be parsed"},
    {Kind::InvalidProxy, "InvalidProxy", "the proxy address cannot be used"},
    {Kind::InvalidHeader, "InvalidHeader", "a request header is not valid"},
    {Kind::Protocol, "Protocol", "this URL's scheme is not allowed"},
    {Kind::Resolve, "Resolve", "cannot resolve the host name"},
    {Kind::Connect, "Connect", "cannot connect to the server"},
    {Kind::Proxy, "Proxy", "the proxy failed"},
    {Kind::Tls, "Tls", "the TLS handshake failed"},
    {Kind::Timeout, "Timeout", "the request timed out"},
    {Kind::Send, "Send", "sending the request failed"},
    {Kind::Receive, "Receive", "receiving the answer failed"},
    {Kind::Redirects, "Redirects", "too many redirects"},
    {Kind::Cancelled, "Cancelled", "the request was cancelled"},
    {Kind::Transfer, "Transfer", "the HTTP transfer failed"},
}};

constexpr const KindInfo& info(Kind kind) { return kinds[static_cast<std::size_t>(kind)]; }

struct Error {
  Kind kind;
  // What the failing library said, for people reading the text; never a secret,
  // never a whole URL.
  std::string detail;

  // The kind's fixed text, followed by ": " and the detail when there is one.
  std::string text() const;
  // The kind's name, with the detail in quotes and parentheses when there is one.
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace zarnet_platform::error

namespace zarnet_platform {
using Error = error::Error;
}
