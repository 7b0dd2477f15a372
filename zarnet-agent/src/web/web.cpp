// The web client: one HTTP client bound to the session's egress proxy, the page and
// search requests it makes, and the web_fetch tool.

#include "zarnet_agent/web.hpp"

#include "zarnet_agent/place.hpp"

#include "zarnet_platform/utf8.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>

namespace zarnet_agent::web {

namespace {

namespace http = zarnet_platform::http;

// The proxy text as the HTTP client takes it: "host:port" is an http proxy, and a
// SOCKS proxy without a port listens on SOCKS's own.
std::string proxy_address(std::string proxy) {
  auto u = boost::urls::parse_absolute_uri(proxy);
  if (!u || !u->has_authority() || u->host().empty()) {
    proxy.insert(0, "http://");
    u = boost::urls::parse_absolute_uri(proxy);
    if (!u) return proxy;  // the client says what is wrong with it
  }
  const auto scheme = u->scheme();
  const bool socks = scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h";
  if (socks && u->has_authority() && u->port().empty()) {
    boost::urls::url with_port(*u);
    with_port.set_port_number(1080);
    return std::string(with_port.buffer());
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

tools::Task<Page> Web::fetch(std::string url) const {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  const bool web = parsed && (parsed->scheme_id() == boost::urls::scheme::http ||
                              parsed->scheme_id() == boost::urls::scheme::https);
  // A web address without a host is no address at all.
  if (!parsed || (web && (!parsed->has_authority() || parsed->host().empty()))) {
    co_return tool_error("that is not a URL");
  }
  if (!web) co_return tool_error("only http and https pages");

  auto request = get(http_, std::move(url));
  auto got = co_await std::move(request);
  if (!got) {
    co_return tool_error(fmt::format("{}: {}", got.error().reading ? "cannot read it" : "cannot fetch it",
                                     without_url(got.error().error)));
  }
  if (!success(got->status)) co_return tool_error(answered("the page answered", *got));
  const auto& type = got->content_type;
  if (type.find("html") != std::string::npos) co_return Page{.text = text_of_html(got->body), .url = got->url};
  if (type.empty() || type.starts_with("text/") || type.find("json") != std::string::npos ||
      type.find("xml") != std::string::npos) {
    co_return Page{.text = std::move(got->body), .url = got->url};
  }
  co_return tool_error(fmt::format("not text: {}", type));
}

tools::Task<std::string> Web::search(std::string query) const {
  const auto parsed = boost::urls::parse_uri(search_endpoint);
  if (!parsed) co_return tool_error("cannot build the search URL.");
  boost::urls::url address(*parsed);
  std::string encoded(address.encoded_query());
  if (!encoded.empty()) encoded += '&';
  encoded += "q=";
  encoded += form_encode(query);
  address.set_encoded_query(encoded);

  auto request = get(http_, std::string(address.buffer()));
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
