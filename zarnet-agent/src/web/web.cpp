// The web client: one HTTP client bound to the session's egress proxy, the page and
// search requests it makes, and the web_fetch tool.

#include "zarnet_agent/web.hpp"

#include "zarnet_agent/place.hpp"

#include "zarnet_platform/url.hpp"
#include "zarnet_platform/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>

namespace zarnet_agent::web {

namespace {

namespace http = zarnet_platform::http;
namespace url = zarnet_platform::url;

// The proxy text as the HTTP client takes it: "host:port" is an http proxy, and a
// SOCKS proxy without a port listens on SOCKS's own.
std::string proxy_address(std::string proxy) {
  auto u = url::parse(proxy);
  if (!u || !u->host || u->host->empty()) {
    proxy.insert(0, "http://");
    u = url::parse(proxy);
    if (!u) return proxy;  // the client says what is wrong with it
  }
  const auto& scheme = u->scheme;
  const bool socks = scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h";
  if (socks && !u->port) {
    u->port = 1080;
    return url::href(*u);
  }
  return proxy;
}

// An answer's head and at most body_limit bytes of its body.
struct Got {
  unsigned status = 0;
  std::string content_type;  // lower-cased; empty when absent or not plain ASCII
  std::string body;          // UTF-8, ill-formed bytes replaced
  std::string url;           // the address that answered
};

// Where a request failed: before its answer's head, or while its body came.
struct Failure {
  bool reading = false;
  zarnet_platform::Error error;
};

std::string content_type_of(const http::Response& head) {
  const auto value = head.header("Content-Type");
  if (!value) return {};
  const bool plain = std::ranges::all_of(*value, [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
  if (!plain) return {};
  std::string lower(*value);
  std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return lower;
}

boost::asio::awaitable<std::expected<Got, Failure>> get(const http::Client& client, std::string url) {
  http::Request request("GET", std::move(url));
  auto open = client.open(std::move(request));
  auto opened = co_await std::move(open);
  if (!opened) co_return std::unexpected(Failure{.reading = false, .error = std::move(opened.error())});
  http::Stream stream = std::move(*opened);
  Got got{.status = stream.head().status,
          .content_type = content_type_of(stream.head()),
          .body = {},
          .url = stream.head().url};
  std::string bytes;
  if (const auto length = stream.head().header("Content-Length")) {
    std::size_t announced = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
    if (ec == std::errc() && end == length->data() + length->size()) bytes.reserve(std::min(announced, body_limit));
  }
  while (bytes.size() < body_limit) {
    auto next = stream.next();
    auto piece = co_await std::move(next);
    if (!piece) co_return std::unexpected(Failure{.reading = true, .error = std::move(piece.error())});
    if (piece->empty()) break;
    // The rest is never read: dropping the stream ends the transfer.
    bytes.append(*piece, 0, std::min(piece->size(), body_limit - bytes.size()));
  }
  got.body = zarnet_platform::utf8::valid(bytes) ? std::move(bytes) : zarnet_platform::utf8::lossy(bytes);
  co_return got;
}

// "{what} {status} {first line of the body}", trimmed: an empty body leaves no blank.
std::string answered(std::string_view what, const Got& got) {
  std::string_view first(got.body);
  first = first.substr(0, first.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  const auto text = fmt::format("{} {} {}", what, http::status_text(got.status), first);
  return std::string(zarnet_platform::utf8::trim(text));
}

bool success(unsigned status) { return status >= 200 && status <= 299; }

// HTML form encoding of one value: letters, digits and "*-._" stay, a blank is "+".
std::string form_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                      c == '-' || c == '.' || c == '_';
    if (keep) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += digits[b >> 4];
      out += digits[b & 0xf];
    }
  }
  return out;
}

std::unexpected<Error> tool_error(std::string text) { return std::unexpected(Error::tool(std::move(text))); }

}  // namespace

std::expected<std::shared_ptr<Web>, Error> Web::make(boost::asio::any_io_executor executor, std::string proxy,
                                                     Options options) {
  zarnet_platform::http::Settings settings = user_agent({});
  // The proxy takes everything: no environment variable can exempt a host.
  settings.proxy = zarnet_platform::http::Proxy::at(proxy_address(std::move(proxy)), false);
  settings.total_timeout = options.timeout;
  settings.max_redirects = max_redirects;
  settings.protocols = {"http", "https"};
  // A proxy may close its side after each answer; a fresh connection per request and
  // per redirect never meets one that is going away.
  settings.reuse_connections = false;
  auto client = zarnet_platform::http::Client::create(std::move(executor), std::move(settings));
  if (!client) return std::unexpected(Error::tool(client.error().text()));
  return std::shared_ptr<Web>(new Web(std::move(*client)));
}

tools::Task<Page> Web::fetch(std::string address) const {
  auto parsed = url::parse(address);
  if (!parsed) co_return tool_error("that is not a URL");
  if (parsed->scheme != "http" && parsed->scheme != "https") co_return tool_error("only http and https pages");
  // As a browser does: the fragment names a place in the page and is never sent.
  parsed->fragment.reset();

  auto request = get(http_, url::href(*parsed));
  auto got = co_await std::move(request);
  if (!got) {
    co_return tool_error(fmt::format("{}: {}", got.error().reading ? "cannot read it" : "cannot fetch it",
                                     without_url(got.error().error)));
  }
  if (!success(got->status)) co_return tool_error(answered("the page answered", *got));
  const auto& type = got->content_type;
  const auto answered_at = url::parse(got->url);
  std::string where = answered_at ? url::href(*answered_at) : std::move(got->url);
  if (type.find("html") != std::string::npos) co_return Page{.text = text_of_html(got->body), .url = std::move(where)};
  if (type.empty() || type.starts_with("text/") || type.find("json") != std::string::npos ||
      type.find("xml") != std::string::npos) {
    co_return Page{.text = std::move(got->body), .url = std::move(where)};
  }
  co_return tool_error(fmt::format("not text: {}", type));
}

tools::Task<std::string> Web::search(std::string query) const {
  auto address = url::parse(search_endpoint);
  if (!address) co_return tool_error("cannot build the search URL.");
  std::string encoded = address->query.value_or("");
  if (!encoded.empty()) encoded += '&';
  encoded += "q=";
  encoded += form_encode(query);
  address->query = std::move(encoded);

  auto request = get(http_, url::href(*address));
  auto got = co_await std::move(request);
  if (!got) {
    co_return tool_error(fmt::format("{}: {}", got.error().reading ? "cannot read the results" : "cannot search",
                                     without_url(got.error().error)));
  }
  if (!success(got->status)) co_return tool_error(answered("the search answered", *got));
  co_return std::move(got->body);
}

tools::Task<tools::Answer> web_fetch(place::Place& place, const model::Json& arguments) {
  const auto web = place.web;  // held while the page comes
  if (web == nullptr) co_return tool_error("there is no web here");
  auto url = documents::string(arguments, "url");
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto request = web->fetch(std::string(zarnet_platform::utf8::trim(*url)));
  auto page = co_await std::move(request);
  if (!page) co_return std::unexpected(std::move(page.error()));
  co_return tools::Answer{.text = std::move(page->text), .summary = fmt::format("read {}", page->url)};
}

}  // namespace zarnet_agent::web
