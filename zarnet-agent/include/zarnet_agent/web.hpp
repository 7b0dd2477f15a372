#pragma once
// The agent's web client and the text it makes of web pages: every page it reads and
// every search it makes goes through the session's egress proxy, which decides what
// the sandbox may reach.
//
//   auto web = web::Web::make(executor, launch.web_proxy());
//   if (!web) return fail(web.error());
//   auto page = co_await (*web)->fetch("https://example.org/");   // its text, its address
//
// The proxy holds for every scheme and every redirect, whatever the environment's
// proxy and no-proxy settings say. No text that the client makes holds the proxy's
// credentials or a request's address: failures pass through `without_url`.
//
// The text functions are plain substring scans in one forward pass, not an HTML
// parser: they read markup as a browser would only as far as the rules below say.

#include "zarnet_agent/error.hpp"
#include "zarnet_agent/model.hpp"
#include "zarnet_agent/tools.hpp"

#include "zarnet_platform/error.hpp"
#include "zarnet_platform/http.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zarnet_agent::web {

// Each request ends after this long, its whole body included.
inline constexpr std::chrono::milliseconds request_timeout{20'000};
// Of a page, at most this many bytes are read; the rest is never downloaded.
inline constexpr std::size_t body_limit = 2 * 1024 * 1024;
inline constexpr unsigned max_redirects = 10;
// An HTML result page that takes the query in the form field `q`.
inline constexpr std::string_view default_search_endpoint = "https://html.duckduckgo.com/html/";

// A page as web_fetch gives it: its text and the address that answered (after redirects).
struct Page {
  std::string text;
  std::string url;
  bool operator==(const Page&) const = default;
};

// One entry of a search result page.
struct Result {
  std::string title;
  std::string link;
  std::string snippet;  // may be empty
  bool operator==(const Result&) const = default;
};

struct Options {
  // Tests shorten it; sessions keep the constant.
  std::chrono::milliseconds timeout = request_timeout;
};

class Web {
public:
  // A client that reaches the web only through the proxy: http, https or socks, with
  // its credentials in the address. A bare "host:port" is read as http://host:port,
  // and a SOCKS address without a port gets 1080. Fails with the HTTP client's own
  // words when the address cannot be used (never with the address itself).
  static std::expected<std::shared_ptr<Web>, Error> make(boost::asio::any_io_executor executor, std::string proxy,
                                                         Options options = {});

  // web_fetch's request: an http or https address read as a browser's address bar
  // reads it (blanks and non-ASCII percent-encoded, the fragment not sent), its page
  // as text (HTML converted, other text types as they are). Fails with the text the
  // model reads.
  tools::Task<Page> fetch(std::string url) const;
  // The search endpoint's result page for the query (sent as `q`), as text.
  tools::Task<std::string> search(std::string query) const;

  const zarnet_platform::http::Client& http() const { return http_; }

  // Where search sends its queries.
  std::string search_endpoint{default_search_endpoint};

private:
  explicit Web(zarnet_platform::http::Client http) : http_(std::move(http)) {}

  zarnet_platform::http::Client http_;
};

// The text of a page: tags gone (those that end a line leave a line break), comments
// and the content of script, style, svg, noscript and template gone, seven entities
// decoded, white space squeezed in each line, empty lines dropped.
std::string text_of_html(std::string_view html);
// One line of text from a fragment: tags gone, entities decoded, white space squeezed.
std::string plain(std::string_view fragment);
// "&nbsp;", "&lt;", "&gt;", "&quot;", "&#39;", "&apos;" and last "&amp;" replaced;
// no other entity, so "&amp;lt;" becomes "&lt;".
std::string decode(std::string_view text);
// At most `limit` results of a search result page, in page order; entries without a
// title or a usable http(s) link are left out.
std::vector<Result> parse_results(std::string_view page, std::size_t limit);
// The HTTP client's error as text, with any address taken out.
std::string without_url(const zarnet_platform::Error& error);

// The web_fetch tool, behind tools::call_text.
tools::Task<tools::Answer> web_fetch(place::Place& place, const model::Json& arguments);

}  // namespace zarnet_agent::web
