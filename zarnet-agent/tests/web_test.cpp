#include "zarnet_agent/web.hpp"

#include "zarnet_agent/extras.hpp"
#include "zarnet_agent/tools.hpp"

#include "place_support.hpp"
#include "tool_session.hpp"

#include "zarnet_testing/http_server.hpp"
#include "zarnet_testing/proxies.hpp"
#include "zarnet_testing/test_ca.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

namespace zarnet_agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using model::Json;
using web::Result;
using zarnet_testing::HttpServer;
using zarnet_testing::Tinyproxy;

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

std::string failure(const std::expected<web::Page, Error>& page) {
  return page ? "(fetched) " + page->text : page.error().message();
}

zarnet_testing::Response page(std::string type, std::string body) {
  zarnet_testing::Response r{.status = 200, .body = std::move(body)};
  if (!type.empty()) r.headers.push_back({"Content-Type", std::move(type)});
  return r;
}

// ---------------------------------------------------------------------------------
// The text functions, on small fixture pages.

TEST(WebText, HtmlGoldens) {
  struct Case {
    std::string_view what;
    std::string_view html;
    std::string_view text;
  };
  const Case cases[] = {
      {"a paragraph, a script and a word", "<p>Hello  <b>there</b></p><script>var x = '<p>no</p>';</script>world",
       "Hello there\nworld"},
      {"an unclosed comment drops the rest", "<!-- never closed <p>gone</p>", ""},
      {"a closed comment goes alone", "a<!-- <p>x</p> -->b", "ab"},
      {"an unclosed script drops the rest", "<p>kept</p><script>if (a < b) { x = '</p>'; }", "kept"},
      {"&amp;lt; is &lt;", "<p>5 &amp;lt; 6 &lt;b&gt; &quot;q&quot; &#39;a&apos;&nbsp;&copy;</p>",
       "5 &lt; 6 <b> \"q\" 'a' &copy;"},
      {"a title on its own line", "<html><head><title>The Title</title></head><body>Body text</body>",
       "The Title\nBody text"},
      {"closing tags in any case", "<STYLE>p{}</Style >after<SCRIPT type=x>y</sCrIpT>end", "afterend"},
      {"closing tags end lines too", "one</div>two<br/>three<li>four", "one\ntwo\nthree\nfour"},
      {"a tag without its end drops the rest", "text <a href=x", "text"},
      {"blank lines and runs of white space go", "  a \t b \n\n\n c\u00a0\u00a0d  ", "a b\nc d"},
      {"names run over letters and digits only", "<h2x>x</h2x><h2-x>y", "x\ny"},
      {"svg content goes with its tag", "<svg><text>drawn</text></svg>shown", "shown"},
  };
  for (const auto& c : cases) EXPECT_EQ(web::text_of_html(c.html), c.text) << c.what;
}

TEST(WebText, PlainAndDecode) {
  EXPECT_EQ(web::plain("  <b>Big</b>\n  &amp; <i>bold</i>\t news "), "Big & bold news");
  EXPECT_EQ(web::plain("kept <unclosed tag"), "kept");
  EXPECT_EQ(web::plain(""), "");
  EXPECT_EQ(web::decode("&amp;amp; &amp;lt; &lt;&gt; &nbsp;&NBSP; & &#39;&#x27;"), "&amp; &lt; <>  &NBSP; & '&#x27;");
}

// A result page in the shape parse_results reads.
std::string result_html(std::string_view href, std::string_view title, std::string_view snippet = {}) {
  std::string out = fmt::format(R"(<div class="result"><h2><a rel="nofollow" class="result__a" href="{}">{}</a></h2>)",
                                href, title);
  if (!snippet.empty()) out += fmt::format(R"(<a class="result__snippet" href="{}">{}</a>)", href, snippet);
  out += "</div>\n";
  return out;
}

TEST(WebText, ParseResultsGoldens) {
  struct Case {
    std::string_view what;
    std::string page;
    std::vector<Result> results;
  };
  const std::string relative = "//search.test/l/?uddg=https%3A%2F%2Fexample.org%2Fa%3Fb%3D1%26c%3D2&amp;rut=abc";
  const Case cases[] = {
      {"a marker without an anchor before it is skipped",
       R"(<span class="result__a">stray</span>)" + result_html("https://one.test/", "One", "first"),
       {{"One", "https://one.test/", "first"}}},
      {"a protocol-relative link decodes its uddg target",
       result_html(relative, "Two <b>bold</b>", "snip"),
       {{"Two bold", "https://example.org/a?b=1&c=2", "snip"}}},
      {"a protocol-relative link without uddg stays as it is",
       result_html("//other.test/page?x=1", "Three"),
       {{"Three", "https://other.test/page?x=1", ""}}},
      {"an empty title drops its result",
       result_html("https://empty.test/", " <b></b> ", "lost") + result_html("https://full.test/", "Full", "kept"),
       {{"Full", "https://full.test/", "kept"}}},
      {"a missing snippet is taken from the next result, which keeps its own",
       result_html("https://a.test/", "A") + result_html("https://b.test/", "B", "of b"),
       {{"A", "https://a.test/", "of b"}, {"B", "https://b.test/", "of b"}}},
      {"a uddg target that is no web address gives no link",
       result_html("//search.test/l/?uddg=javascript%3Aalert(1)", "Bad") + result_html("https://ok.test/", "Ok"),
       {{"Ok", "https://ok.test/", ""}}},
      {"a uddg target with a section keeps it",
       result_html("//search.test/l/?uddg=https%3A%2F%2Fwiki.test%2Fwiki%2FStra%C3%9Fe%23History&amp;rut=1", "Street"),
       {{"Street", "https://wiki.test/wiki/Stra\xc3\x9f" "e#History", ""}}},
      {"a protocol-relative link with a section and a blank in its query stays",
       result_html("//other.test/page?x=a b#part", "Part"),
       {{"Part", "https://other.test/page?x=a b#part", ""}}},
      {"a link of another kind gives none", result_html("ftp://files.test/", "Ftp"), {}},
      {"an anchor without href is passed by",
       R"(<a class="result__a">No href</a>)" + result_html("https://h.test/", "H"),
       {{"H", "https://h.test/", ""}}},
      {"an anchor without its end stops", R"(<a class="result__a" href="https://x.test/">never closed)", {}},
      {"a snippet without an end runs to the page's end",
       result_html("https://s.test/", "S") + R"(<div class="result__snippet">the <b>rest</b>)",
       {{"S", "https://s.test/", "the rest"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(web::parse_results(c.page, 10), c.results) << c.what;

  std::string many;
  for (int i = 0; i < 5; ++i) many += result_html(fmt::format("https://r{}.test/", i), fmt::format("R{}", i));
  EXPECT_EQ(web::parse_results(many, 3).size(), 3u);
  EXPECT_TRUE(web::parse_results(many, 0).empty());
}

// Pages cut from the pieces the scans look for, in every order: each function ends,
// and never gives more results than asked for.
TEST(WebText, AnyMixOfMarkersEnds) {
  const std::string_view pieces[] = {
      "<a", "<a ", R"(class="result__a")", R"(href=")", "\"", ">", "</a>", R"(class="result__snippet")",
      "</div>", "<!--", "-->", "<script>", "</script", "<p>", "&amp;", "&lt", "//x.test/?uddg=https%3A%2F%2Fa.test",
      "//x.test/?uddg", "https://b.test/", "text ", "\xE2\x82", "<", "%zz&", "\n"};
  std::uint32_t seed = 12345;
  const auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string page;
    const auto length = next() % 40;
    for (std::uint32_t i = 0; i < length; ++i) page += pieces[next() % std::size(pieces)];
    const auto limit = next() % 4;
    EXPECT_LE(web::parse_results(page, limit).size(), limit) << page;
    (void)web::text_of_html(page);
    (void)web::plain(page);
  }
}

TEST(WebText, ErrorsWithoutAddresses) {
  using zarnet_platform::error::Kind;
  struct Case {
    zarnet_platform::Error error;
    std::string_view text;
  };
  const Case cases[] = {
      {{Kind::Timeout, "Operation timed out after 300 milliseconds with 0 bytes received"}, "the request timed out"},
      {{Kind::Redirects, "Maximum (10) redirects followed"}, "too many redirects: Maximum (10) redirects followed"},
      {{Kind::Proxy, "Unsupported proxy syntax in 'http://user:pw@host:99999'"},
       "the proxy failed: Unsupported proxy syntax in ''"},
      {{Kind::Protocol, "Protocol \"ftp\" not supported; see ftp://files.test/a?b=c and HTTPS://x.test"},
       "this URL's scheme is not allowed: Protocol \"ftp\" not supported; see  and "},
      {{Kind::Connect, "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"},
       "cannot connect to the server: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"},
      {{Kind::Cancelled, ""}, "the request was cancelled"},
  };
  for (const auto& c : cases) EXPECT_EQ(web::without_url(c.error), c.text) << c.error.debug();
}

// ---------------------------------------------------------------------------------
// The client, through real proxies to loopback servers.

class WebProxy : public testing::Test {
protected:
  WebProxy() {
    server.fallback([](const zarnet_testing::Request&) { return page("text/plain", "plain page"); });
  }

  std::shared_ptr<web::Web> web_on(std::string proxy, web::Options options = {}) {
    auto made = web::Web::make(io.get_executor(), std::move(proxy), options);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return made ? *made : nullptr;
  }
  std::expected<web::Page, Error> fetch(const std::shared_ptr<web::Web>& web, std::string url) {
    return run_on(io, web->fetch(std::move(url)));
  }

  zarnet_testing::TestCa ca;  // also the proxy's scratch folder
  Tinyproxy tinyproxy{ca.folder()};
  HttpServer server;
  asio::io_context io;  // after the servers: the clients on it go first
};

TEST_F(WebProxy, TakesTheProxyAddressesItCanUse) {
  ASSERT_TRUE(tinyproxy.running()) << "tinyproxy is not installed";
  zarnet_testing::Microsocks socks;
  ASSERT_TRUE(socks.running()) << "microsocks is not installed";
  const auto port = std::to_string(tinyproxy.port());
  struct Case {
    std::string proxy;
    std::string used;    // the address the client is given; empty: refused
    std::string result;  // of a fetch through it, or the refusal
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, "http://127.0.0.1:" + port, "the page answered 407 Proxy Authentication Required"},
      {"zarnet:s3cret@127.0.0.1:" + port, "http://zarnet:s3cret@127.0.0.1:" + port, "(fetched) plain page"},
      {"socks5h://127.0.0.1", "socks5h://127.0.0.1:1080", ""},
      {"socks4://127.0.0.1:", "socks4://127.0.0.1:1080", ""},
      {socks.url(), socks.url(), "(fetched) plain page"},
      {"http://[::1]:3128", "http://[::1]:3128", ""},
      {"proxy with a pass w0rd", "", "the proxy address cannot be used: not an absolute URL with a host"},
      {"ftp://user:w0rd@proxy:21", "",
       "the proxy address cannot be used: a scheme other than http, https, socks4, socks4a, socks5, socks5h"},
  };
  for (const auto& c : cases) {
    auto made = web::Web::make(io.get_executor(), c.proxy);
    if (c.used.empty()) {
      ASSERT_FALSE(made.has_value()) << c.proxy;
      EXPECT_EQ(made.error().message(), c.result);
      EXPECT_EQ(made.error().message().find("w0rd"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(made.has_value()) << c.proxy << ": " << made.error().message();
    EXPECT_EQ((*made)->http().settings().proxy.url, c.used);
    EXPECT_EQ((*made)->http().settings().proxy.mode, zarnet_platform::http::Proxy::Mode::Url);
    if (!c.result.empty()) {
      auto got = fetch(*made, server.url("/p"));
      EXPECT_TRUE(failure(got).starts_with(c.result)) << c.proxy << ": " << failure(got);
    }
  }
  // Through microsocks the server sees no proxy header; through tinyproxy it does.
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_TRUE(server.requests()[0].header("Via"));
  EXPECT_FALSE(server.requests()[1].header("Via"));
}

TEST_F(WebProxy, ReadsTextPagesOnly) {
  ASSERT_TRUE(tinyproxy.running()) << "tinyproxy is not installed";
  server.answer("/page", page("text/HTML; charset=ISO-8859-1", "<title>T</title><p>Caf&eacute; &amp; more</p>"));
  server.answer("/data", page("application/json", R"({"a": "<p>1</p>"})"));
  server.answer("/bare", page("", "<p>as sent</p>"));
  server.answer("/feed", page("application/rss+xml", "<rss/>"));
  server.answer("/text", page("text/csv", "a,b\n1,2"));
  server.answer("/image", page("image/PNG", "\x89PNG\r\n"));
  server.answer("/odd", page("text/html; name=\"\xc3\xa9\"", "<p>odd</p>"));
  zarnet_testing::TrustCa trust(ca);
  HttpServer secure({.tls = ca.leaf()});
  secure.answer("/s", page("text/html", "<p>over TLS</p>"));

  auto web = web_on(tinyproxy.url());
  struct Case {
    std::string url;
    std::string text;  // or the failure
  };
  const Case cases[] = {
      {server.url("/page"), "(fetched) T\nCaf&eacute; & more"},
      {server.url("/data"), R"((fetched) {"a": "<p>1</p>"})"},
      {server.url("/bare"), "(fetched) <p>as sent</p>"},
      {server.url("/feed"), "(fetched) <rss/>"},
      {server.url("/text"), "(fetched) a,b\n1,2"},
      {server.url("/image"), "not text: image/png"},
      // A type that is not plain ASCII counts as none: the body comes as it is.
      {server.url("/odd"), "(fetched) <p>odd</p>"},
      {secure.url("/s"), "(fetched) over TLS"},
      {"ftp://files.test/a", "only http and https pages"},
      {"localhost:80", "only http and https pages"},
      {"word", "that is not a URL"},
      {"http://", "that is not a URL"},
      {"http://exa mple.test/", "that is not a URL"},
      {"mailto:someone@example.test", "only http and https pages"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(fetch(web, c.url)), c.text) << c.url;
  EXPECT_EQ(server.request_count(), 7u);
  for (const auto& r : server.requests()) {
    EXPECT_TRUE(r.header("Via")) << r.target;
    EXPECT_EQ(r.header("User-Agent"), "zarnet-agent/0.0.0");
  }
  // The address that answered is the page's.
  auto fetched = fetch(web, server.url("/page?x=1"));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->url, server.url("/page?x=1"));
}

// Addresses as users paste them: the fragment stays home, blanks and non-ASCII letters
// go out percent-encoded, in plain requests and through a tunnel alike.
TEST_F(WebProxy, TakesWhatAnAddressBarTakes) {
  ASSERT_TRUE(tinyproxy.running()) << "tinyproxy is not installed";
  zarnet_testing::TrustCa trust(ca);
  HttpServer secure({.tls = ca.leaf()});
  secure.fallback([](const zarnet_testing::Request&) { return page("text/plain", "secure page"); });
  auto web = web_on(tinyproxy.url());
  const struct {
    std::string path;  // as pasted
    std::string sent;  // the target the server sees
  } cases[] = {
      {"/wiki/Stra%C3%9Fe#History", "/wiki/Stra%C3%9Fe"},
      {"/wiki/Stra\xc3\x9f" "e#x", "/wiki/Stra%C3%9Fe"},
      {"/a b?q=c d", "/a%20b?q=c%20d"},
      {"/x?q=\xc3\xbc\"'<>#\xc3\xa9", "/x?q=%C3%BC%22%27%3C%3E"},
  };
  for (const HttpServer* to : {&server, &secure}) {
    for (const auto& c : cases) {
      const auto before = to->request_count();
      auto got = fetch(web, to->base_url() + c.path);
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(got->url, to->base_url() + c.sent) << c.path;
      ASSERT_EQ(to->request_count(), before + 1) << c.path;
      EXPECT_EQ(to->last().target, c.sent) << c.path;
    }
  }
}

TEST_F(WebProxy, CrossesTheProxyWhateverTheEnvironmentSays) {
  ASSERT_TRUE(tinyproxy.running()) << "tinyproxy is not installed";
  zarnet_testing::ScopedEnv no_proxy("NO_PROXY", "*");
  zarnet_testing::ScopedEnv no_proxy_lower("no_proxy", "127.0.0.1");
  zarnet_testing::ScopedEnv http_proxy("http_proxy", std::nullopt);
  zarnet_testing::ScopedEnv all_proxy("ALL_PROXY", std::nullopt);
  server.answer("/moved", zarnet_testing::Response{.status = 302, .headers = {{"Location", "/there"}}});
  auto web = web_on(tinyproxy.url());
  auto got = fetch(web, server.url("/moved"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->text, "plain page");
  EXPECT_EQ(got->url, server.url("/there"));
  ASSERT_EQ(server.request_count(), 2u);
  for (const auto& r : server.requests()) EXPECT_TRUE(r.header("Via")) << r.target;
}

TEST_F(WebProxy, AWrongPasswordFailsWithoutTellingItOrTheAddress) {
  ASSERT_TRUE(tinyproxy.running()) << "tinyproxy is not installed";
  zarnet_testing::TrustCa trust(ca);
  HttpServer secure({.tls = ca.leaf()});
  const std::string password = "Wr0ng-Pass";
  auto web = web_on(tinyproxy.url("zarnet:" + password + "@"));
  for (const auto& url : {server.url("/private/path?token=t0k3n"), secure.url("/private/path?token=t0k3n")}) {
    auto got = fetch(web, url);
    ASSERT_FALSE(got) << url;
    const auto text = got.error().message();
    EXPECT_EQ(text.find(password), std::string::npos) << text;
    EXPECT_EQ(text.find("/private"), std::string::npos) << text;
    EXPECT_EQ(text.find("t0k3n"), std::string::npos) << text;
    EXPECT_EQ(text.find("://"), std::string::npos) << text;
    // tinyproxy refuses a plain request itself and a tunnel before it is made.
    EXPECT_TRUE(text.starts_with("the page answered 401 Unauthorized") || text.starts_with("cannot fetch it: "))
        << text;
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(secure.request_count(), 0u);
}

TEST_F(WebProxy, FailureTexts) {
  ASSERT_TRUE(tinyproxy.running()) << "tinyproxy is not installed";
  server.answer("/missing", zarnet_testing::Response{.status = 404, .body = "No such page here.\r\nSecond line\n"});
  server.answer("/gone", zarnet_testing::Response{.status = 410, .body = "  whole body, no break  "});
  server.answer("/empty", zarnet_testing::Response{.status = 403});
  server.answer("/silent", zarnet_testing::Hold{});
  server.answer("/to-ftp", zarnet_testing::Response{.status = 302, .headers = {{"Location", "ftp://127.0.0.1/x"}}});
  // /hops/N/K redirects K times, then answers.
  server.route("/hops/*", [&](const zarnet_testing::Request& r) {
    const auto rest = r.path().substr(std::string_view("/hops/").size());
    const auto slash = rest.find('/');
    const int total = std::stoi(rest.substr(0, slash));
    const int done = std::stoi(rest.substr(slash + 1));
    if (done == total) return zarnet_testing::Answer(page("text/plain", "arrived"));
    return zarnet_testing::Answer(zarnet_testing::Response{
        .status = 307, .headers = {{"Location", fmt::format("/hops/{}/{}", total, done + 1)}}});
  });
  auto web = web_on(tinyproxy.url(), {.timeout = 500ms});
  struct Case {
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {"/missing", "the page answered 404 Not Found No such page here."},
      {"/gone", "the page answered 410 Gone   whole body, no break"},
      {"/empty", "the page answered 403 Forbidden"},
      {"/silent", "cannot fetch it: the request timed out"},
      {"/to-ftp", "cannot fetch it: this URL's scheme is not allowed"},
      {"/hops/10/0", "(fetched) arrived"},
      {"/hops/11/0", "cannot fetch it: too many redirects"},
  };
  for (const auto& c : cases) {
    const auto text = failure(fetch(web, server.url(c.path)));
    EXPECT_TRUE(text.starts_with(c.text)) << c.path << ": " << text;
    if (c.text.starts_with("the page")) {
      EXPECT_EQ(text, c.text);
    }
  }
}

// A server that sends a 3 MiB text body at about 15 MiB/s, so that loopback buffers
// cannot take it all at once, and counts what left it before the client went away.
class BigBodyServer {
public:
  static constexpr std::size_t size = 3 * 1024 * 1024;

  explicit BigBodyServer(std::string body) : body_(std::move(body)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BigBodyServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/big", port_); }
  // Bytes of the body written before the connection broke; all of them if it never did.
  std::size_t sent() {
    thread_.join();
    thread_ = std::thread([] {});
    return sent_;
  }

private:
  void serve() {
    const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    const int small = 16 * 1024;
    ::setsockopt(conn, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    char buf[4096];
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const auto answer =
        fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n\r\n", body_.size());
    (void)::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
    while (sent_ < body_.size()) {
      const auto chunk = std::min<std::size_t>(16 * 1024, body_.size() - sent_);
      const ssize_t n = ::send(conn, body_.data() + sent_, chunk, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent_ += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(1ms);
    }
    ::close(conn);
  }

  std::string body_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::size_t sent_ = 0;
  std::thread thread_;
};

TEST_F(WebProxy, ReadsTwoMebibytesAndNoMore) {
  ASSERT_TRUE(tinyproxy.running()) << "tinyproxy is not installed";
  // A three-byte character straddles the limit: its first byte is the last one read.
  std::string body(web::body_limit - 1, 'a');
  body += "\u20ac";
  body.resize(BigBodyServer::size, 'b');
  BigBodyServer big(body);
  auto web = web_on(tinyproxy.url());
  auto got = fetch(web, big.url());
  ASSERT_TRUE(got) << got.error().message();
  std::string expected(web::body_limit - 1, 'a');
  expected += "\ufffd";
  EXPECT_EQ(got->text.size(), expected.size());
  EXPECT_TRUE(got->text == expected);
  const auto sent = big.sent();
  EXPECT_LT(sent, BigBodyServer::size - 256 * 1024) << "the server sent " << sent << " bytes";
  RecordProperty("sent", std::to_string(sent));
}

// ---------------------------------------------------------------------------------
// The tools.

using place_support::PlaceTest;

class WebTools : public PlaceTest {
protected:
  // A search result page of n results, each with a snippet but the last.
  static std::string results_page(int n) {
    std::string out = "<html><body>";
    for (int i = 1; i <= n; ++i) {
      out += result_html(fmt::format("https://r{}.test/", i), fmt::format("Result {}", i),
                         i < n ? fmt::format("About {}", i) : std::string());
    }
    return out + "</body></html>";
  }

  // Calls the tool as the session does, with a web client on the test's loop.
  tools::Outcome call(std::string name, Json arguments, bool with_web = true) {
    tools::Outcome outcome;
    with_place([&](place_support::Place& place) -> asio::awaitable<void> {
      if (with_web) {
        const auto executor = co_await asio::this_coro::executor;
        const web::Options options{.timeout = 2s};
        auto made = web::Web::make(executor, tinyproxy.url(), options);
        CO_ASSERT(made.has_value());
        (*made)->search_endpoint = search.url("/html/");
        place.web = std::move(*made);
      }
      outcome = co_await tools::run(name, place, arguments, false);
    });
    return outcome;
  }

  zarnet_testing::TestCa ca;
  Tinyproxy tinyproxy{ca.folder()};
  HttpServer search;
};

TEST_F(WebTools, SearchLimits) {
  ASSERT_TRUE(tinyproxy.running()) << "tinyproxy is not installed";
  search.answer("/html/", page("text/html", results_page(12)));
  struct Case {
    Json limit;  // null: none given
    std::size_t entries;
  };
  const Case cases[] = {{0, 1}, {11, 10}, {1000, 10}, {-1, 5}, {2.5, 5}, {"3", 5}, {nullptr, 5}, {3, 3}};
  for (const auto& c : cases) {
    Json arguments{{"query", "cats"}};
    if (!c.limit.is_null()) arguments["limit"] = c.limit;
    const auto outcome = call("search_web", arguments);
    ASSERT_FALSE(outcome.failed) << outcome.text;
    const auto last = fmt::format("{}. Result {}\n", c.entries, c.entries);
    EXPECT_NE(outcome.text.find(last), std::string::npos) << c.limit << "\n" << outcome.text;
    EXPECT_EQ(outcome.text.find(fmt::format("\n{}. ", c.entries + 1)), std::string::npos) << c.limit;
  }
}

TEST_F(WebTools, SearchSendsTheTrimmedQueryAndNumbersTheEntries) {
  ASSERT_TRUE(tinyproxy.running()) << "tinyproxy is not installed";
  search.answer("/html/", page("text/html", results_page(2)));
  const auto outcome = call("search_web", {{"query", " a b&c "}});
  ASSERT_FALSE(outcome.failed) << outcome.text;
  EXPECT_EQ(outcome.text, "1. Result 1\n   https://r1.test/\n   About 1\n2. Result 2\n   https://r2.test/");
  EXPECT_EQ(outcome.card_text, "searched for a b&c");
  EXPECT_EQ(outcome.activity, "search_web: searched for a b&c");
  ASSERT_EQ(search.request_count(), 1u);
  EXPECT_EQ(search.last().target, "/html/?q=a+b%26c");
  EXPECT_TRUE(search.last().header("Via"));
  EXPECT_EQ(search.last().header("User-Agent"), "zarnet-agent/0.0.0");
}

TEST_F(WebTools, SearchFailures) {
  ASSERT_TRUE(tinyproxy.running()) << "tinyproxy is not installed";
  search.once("/html/", zarnet_testing::Response{.status = 403});
  search.once("/html/", zarnet_testing::Response{.status = 503, .body = "Busy now\nretry later"});
  search.once("/html/", page("text/html", "<p>nothing to see</p>"));
  struct Case {
    Json arguments;
    bool with_web;
    std::string text;
  };
  const Case cases[] = {
      {{{"query", "  "}}, false, "give query"},
      {{{"query", 7}}, true, "give query"},
      {{{"query", "cats"}}, false, "there is no web here"},
      {{{"query", "cats"}}, true, "the search answered 403 Forbidden"},
      {{{"query", "cats"}}, true, "the search answered 503 Service Unavailable Busy now"},
  };
  for (const auto& c : cases) {
    const auto outcome = call("search_web", c.arguments, c.with_web);
    EXPECT_TRUE(outcome.failed) << c.arguments;
    EXPECT_EQ(outcome.text, c.text) << c.arguments;
  }
  const auto none = call("search_web", {{"query", "cats"}});
  EXPECT_FALSE(none.failed);
  EXPECT_EQ(none.text, "No web results.");
  EXPECT_EQ(none.card_text, "searched for cats");
}

TEST_F(WebTools, FetchTool) {
  ASSERT_TRUE(tinyproxy.running()) << "tinyproxy is not installed";
  search.answer("/page", page("text/html", "<h1>Heading</h1><p>Body</p>"));
  const auto read = call("web_fetch", {{"url", "  " + search.url("/page") + " "}});
  EXPECT_FALSE(read.failed) << read.text;
  EXPECT_EQ(read.text, "Heading\nBody");
  EXPECT_EQ(read.card_text, "read " + search.url("/page"));
  EXPECT_EQ(read.activity, "web_fetch: read " + search.url("/page"));

  struct Case {
    Json arguments;
    bool with_web;
    std::string text;
  };
  const Case cases[] = {
      {{{"url", "https://x.test/"}}, false, "there is no web here"},
      {{{"url", " "}}, false, "there is no web here"},
      {{{"url", " "}}, true, "give url"},
      {Json::object(), true, "give url"},
      {{{"url", "ftp://x.test/"}}, true, "only http and https pages"},
      {{{"url", "page"}}, true, "that is not a URL"},
  };
  for (const auto& c : cases) {
    const auto outcome = call("web_fetch", c.arguments, c.with_web);
    EXPECT_TRUE(outcome.failed) << c.arguments;
    EXPECT_EQ(outcome.text, c.text) << c.arguments;
  }
}

TEST(WebInTheTurnLoop, AFetchedPageReachesTheModel) {
  zarnet_testing::TestCa ca;
  Tinyproxy tinyproxy(ca.folder());
  ASSERT_TRUE(tinyproxy.running()) << "tinyproxy is not installed";
  HttpServer site;
  site.answer("/news", page("text/html; charset=utf-8", "<title>News</title><p>The river is &lt;high&gt;.</p>"));

  tool_session::ToolSession s;
  namespace answer = zarnet_testing::model_answer;
  using zarnet_testing::ModelApi;
  const std::vector<zarnet_testing::ModelToolCall> calls{
      {.id = "toolu_1", .name = "web_fetch", .arguments = {{"url", site.url("/news")}}},
  };
  s.models().script(ModelApi::messages, answer::tool_calls(ModelApi::messages, calls));
  s.models().script(ModelApi::messages, answer::text(ModelApi::messages, "It is high."));
  ASSERT_TRUE(s.run({.web_proxy = tinyproxy.url()}).has_value());
  ASSERT_EQ(s.models().call_count(), 2u);

  std::vector<std::string> names;
  const auto first = s.models().body(0);
  for (const auto& tool : first["tools"]) names.push_back(tool.value("name", ""));
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names.back(), "web_fetch");
  EXPECT_NE(std::ranges::find(names, "search_web"), names.end());

  const auto results = s.models().body(1)["messages"][2]["content"];
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].value("content", ""), "News\nThe river is <high>.");
  ASSERT_EQ(site.request_count(), 1u);
  EXPECT_TRUE(site.last().header("Via"));
}

TEST(WebAndCode, TheWorkspaceReachesTheGitRelayDirectly) {
  asio::io_context ioc;
  auto direct = code::Code::make(ioc.get_executor(), "/workspace", std::nullopt,
                                 code::Git{.relay = "http://relay/git/t", .remotes = {"origin"}}, "did:c:a:bot", "Bot");
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->http->settings().proxy.mode, zarnet_platform::http::Proxy::Mode::None);
  EXPECT_EQ(direct->git->remotes, std::vector<std::string>{"origin"});
  EXPECT_EQ(direct->root, "/workspace");
}

TEST(WebInTheTurnLoop, NoWebNoWebTools) {
  const auto specs = tools::specs(false, std::nullopt);
  for (const auto& spec : specs) {
    EXPECT_NE(spec.name, "web_fetch");
    EXPECT_NE(spec.name, "search_web");
  }
}

}  // namespace
}  // namespace zarnet_agent
