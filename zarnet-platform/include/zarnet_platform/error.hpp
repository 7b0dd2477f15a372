#pragma once

// The one error type of the platform layer: a closed set of kinds, each with a
// fixed text, plus an optional detail (the text of the library call that failed).

#include "zarnet_platform/error_table.hpp"

#include <array>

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

// Every kind, in declaration order, with its name (debug form) and its text.
inline constexpr std::array<Row<Kind>, 20> kinds{{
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

static_assert(in_declaration_order(kinds, Kind::Transfer), "the kinds table must list every kind in declaration order");

constexpr const Row<Kind>& info(Kind kind) { return row(kinds, kind); }

// The detail is what the failing library said, for people reading the text; never a
// secret, never a whole URL.
using Error = Detailed<Kind, kinds>;

}  // namespace zarnet_platform::error

namespace zarnet_platform {
using Error = error::Error;
}
