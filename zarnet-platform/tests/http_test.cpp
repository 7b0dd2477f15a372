/*
 * Exercises the HTTP client, mostly against servers on the loopback address: requests as sent,
 * answers as read, failures, time-outs, abandoned calls, streams, TLS and proxies. A typical case
 * spawns a client coroutine on an io_context, runs the context until no work is left and reads the
 * future. Cases with the raw socket server need a second thread, since its accept and read block
 * while the client must keep moving. The parameterised suite repeats its cases over both kinds of
 * connection, and two further tests compare the kinds directly. Many cases end by checking that no
 * transfer is left behind.
 */
#include "zarnet_platform/http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "zarnet_platform/async.hpp"
#include "zarnet_platform/loops.hpp"
#include "zarnet_testing/http_server.hpp"
#include "zarnet_testing/proxies.hpp"
#include "zarnet_testing/test_ca.hpp"

namespace zarnet_platform {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::awaitable;
using error::Kind;
using zarnet_testing::HttpServer;
using zarnet_testing::free_port;
using zarnet_testing::Microsocks;
using zarnet_testing::Tinyproxy;

// Drives one coroutine to its end on the calling thread. restart() clears the stopped state that
// an earlier run() left; without it run() would return at once and get() would wait for ever.
// run() returns when the context is out of work, and get() rethrows whatever the task threw.
template <class T>
T run(asio::io_context& io, awaitable<T> task) {
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

// The default names no proxy, so that proxy variables set on the machine cannot redirect a test.
// The message after the expectation is evaluated only on failure, so error() is not touched when
// there is a client.
http::Client client_on(asio::io_context& io, http::Settings settings = {.proxy = http::Proxy::none()}) {
  auto c = http::Client::create(io.get_executor(), std::move(settings));
  EXPECT_TRUE(c) << c.error().text();
  return std::move(*c);
}

std::expected<http::Response, Error> fetch(asio::io_context& io, const http::Client& client, http::Request request) {
  return run(io, client.request(std::move(request)));
}

// The limit counts bytes of the answer's body, not of its head. An answer that is longer comes
// back cut and marked truncated.
http::Request limited(std::string url, std::size_t limit) {
  http::Request r("GET", std::move(url));
  r.body_limit = limit;
  return r;
}

// Keeps order and duplicates, so comparing the result with a list shows at once that no header was
// added, lost or moved.
std::vector<std::string> names_of(const zarnet_testing::Headers& headers) {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.name);
  return names;
}

// ---------------------------------------------------------------------------------
// A bare socket server for what the other server cannot show: the exact bytes of a
// request, an answer sent in pieces, a connection's end.

class RawServer {
 public:
  RawServer() {
    // The sockets block. A test therefore has to drive the client on one thread while another one
    // accepts and reads.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero from the initialisation above, which asks the kernel for a free one.
    // Tests can then run side by side without agreeing on ports.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    // getsockname reads len as the room available and writes back the length used. It is the only
    // way to learn the port the kernel chose.
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // A conn_ of -1 means that there is no connection to close, either because none was accepted or
  // because close() has already run.
  ~RawServer() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
  }

  // The path is appended untouched. An empty one gives a URL that ends after the port, which one
  // of the cases below relies on.
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

  // Accepts a connection and reads one request head (and a body of `body` bytes).
  std::string accept_request(std::size_t body = 0) {
    // Waits until a client connects, and so takes a new connection on each call. It never reads
    // further from an earlier one.
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string got;
    char buf[4096];
    // Reads on until the blank line has come and `body` bytes after it: with a head of 100 bytes,
    // blank line included, and body 1, that is 101 bytes. The test for npos comes first because
    // adding to npos would wrap round to a small number.
    while (got.find("\r\n\r\n") == std::string::npos || got.size() < got.find("\r\n\r\n") + 4 + body) {
      const ssize_t n = ::read(conn_, buf, sizeof buf);
      // On an end or an error the caller gets what has arrived so far, and its own expectations
      // then show what is missing.
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  // A client that stops reading early ends the write, not the test.
  void send(std::string_view bytes) const { (void)::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Ends the answer of a server that announced no length.
  void close() {
    if (conn_ >= 0) ::close(conn_);
    // Without this the destructor would close the same number again, and by then it could belong
    // to another descriptor.
    conn_ = -1;
  }

  // Whether the client closed the connection within the time.
  bool closed_within(std::chrono::milliseconds limit) const {
    // A steady clock, so that a change of the system time neither shortens nor stretches the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{conn_, POLLIN, 0};
      // Waits in slices of 10 ms, so that the time limit is looked at again even when nothing
      // arrives.
      if (::poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = ::read(conn_, buf, sizeof buf);
      // Zero is an orderly end and a negative result an error such as a reset; both count as
      // closed. Bytes that the client had still sent are read and dropped, as they do not show
      // that the connection has ended.
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  int listener_ = -1;
  int conn_ = -1;
  unsigned short port_ = 0;
};

// ---------------------------------------------------------------------------------
// Plain calls (http://, no proxy, no redirect to follow) take the client's own
// HTTP/1.1 connections by default; curl takes them when told to. Each HttpCall test
// runs both ways: "Own" with the product's default settings, "Curl" with curl only.

class HttpCall : public testing::TestWithParam<bool> {
 protected:
  // A parameter of true leaves the settings as they are, so that run also covers the default of
  // own_connections. False sends the calls through curl.
  static http::Settings way(http::Settings settings = {.proxy = http::Proxy::none()}) {
    if (!GetParam()) settings.own_connections = false;
    return settings;
  }
  static http::Client client_on(asio::io_context& io, http::Settings settings = {.proxy = http::Proxy::none()}) {
    // The qualified name reaches the free function; an unqualified call would find this member
    // again and recurse.
    return zarnet_platform::client_on(io, way(std::move(settings)));
  }
};

// Bool() supplies false and true, and the lambda turns them into the end of the test's name, as in
// Paths/HttpCall.ReusesItsConnections/Own.
INSTANTIATE_TEST_SUITE_P(Paths, HttpCall, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Own" : "Curl"; });

// ---------------------------------------------------------------------------------
// What goes out

TEST_P(HttpCall, SendsExactlyTheRequestsHeaders) {
  HttpServer server;
  server.fallback([](const zarnet_testing::Request&) { return zarnet_testing::Response{.status = 200}; });
  asio::io_context io;
  auto client = client_on(io);

  ASSERT_TRUE(fetch(io, client, http::Request("GET", server.url("/get"))));
  // Nothing but Host may appear. libcurl adds an Accept header of its own by default, so this also
  // shows that it has been held back.
  EXPECT_EQ(names_of(server.last().headers), (std::vector<std::string>{"Host"}));

  ASSERT_TRUE(fetch(io, client,
                    http::Request("POST", server.url("/post"),
                                  {{"Content-Type", "application/x-protobuf"}, {"Accept", "application/x-protobuf"}},
                                  "abc")));
  auto last = server.last();
  // The caller's headers keep their order and Content-Length follows them. The Content-Type is the
  // caller's, not the form type that libcurl gives to a POST by default.
  EXPECT_EQ(names_of(last.headers), (std::vector<std::string>{"Host", "Content-Type", "Accept", "Content-Length"}));
  EXPECT_EQ(last.body, "abc");
  EXPECT_EQ(last.header("Accept"), "application/x-protobuf");

  // An empty POST still says so; a large one does not ask to continue.
  ASSERT_TRUE(fetch(io, client, http::Request("POST", server.url("/empty"))));
  EXPECT_EQ(names_of(server.last().headers), (std::vector<std::string>{"Host", "Content-Length"}));
  EXPECT_EQ(server.last().header("Content-Length"), "0");
  ASSERT_TRUE(fetch(io, client, http::Request("PUT", server.url("/big"), {}, std::string(3 << 20, 'x'))));
  EXPECT_EQ(names_of(server.last().headers), (std::vector<std::string>{"Host", "Content-Length"}));
  // 3 << 20 is 3145728 bytes, well past the size at which libcurl by default sends Expect:
  // 100-continue and waits. The list of names above shows that no such header went out.
  EXPECT_EQ(server.last().body.size(), 3u << 20);
  EXPECT_EQ(server.last().method, "PUT");

  // The user agent of the settings, when there is one.
  auto agent = client_on(io, {.user_agent = "zarnet-runner/0.0.0", .proxy = http::Proxy::none()});
  ASSERT_TRUE(fetch(io, agent, http::Request("DELETE", server.url("/x"), {{"X-Empty", ""}})));
  EXPECT_EQ(server.last().method, "DELETE");
  EXPECT_EQ(server.last().header("User-Agent"), "zarnet-runner/0.0.0");
  // The header must arrive with an empty value. libcurl takes a bare "Name:" as an order to leave
  // the header out, so this case is easily lost on that way.
  EXPECT_EQ(server.last().header("X-Empty"), "");
}

TEST_P(HttpCall, TheUrlGoesOutAsWritten) {
  RawServer raw;
  asio::io_context io;
  auto client = client_on(io);
  auto answer = asio::co_spawn(io, client.request(http::Request("GET", raw.url("/a/../b//c?q=%41&r"))), asio::use_future);
  // The call is spawned before this thread starts, so run() finds work and does not return early.
  // accept_request then blocks the test thread while the client connects and writes.
  std::thread io_thread([&] { io.run(); });
  const auto head = raw.accept_request();
  raw.send("HTTP/1.1 204 No Content\r\n\r\n");
  io_thread.join();
  EXPECT_TRUE(answer.get());
  // Dot segments, the double slash and %41 must survive. libcurl by default would shorten /a/../b
  // to /b, and a URL parser might decode %41 to A.
  EXPECT_TRUE(head.starts_with("GET /a/../b//c?q=%41&r HTTP/1.1\r\nHost: 127.0.0.1:")) << head;
}

TEST_P(HttpCall, RefusesHeadersThatCouldSmuggleOthers) {
  HttpServer server;
  asio::io_context io;
  auto client = client_on(io);
  // In turn: a line break in a value, a zero byte in a value, a space in a name and a space in the
  // method. The second string is given its length, or it would end at the zero byte.
  for (const auto& bad : std::vector<http::Request>{
           http::Request("GET", server.url("/"), {{"X-Token", "a\r\nX-Evil: 1"}}),
           http::Request("GET", server.url("/"), {{"X-Token", std::string("a\0b", 3)}}),
           http::Request("GET", server.url("/"), {{"Bad Name", "v"}}),
           http::Request("GE T", server.url("/")),
       }) {
    auto r = fetch(io, client, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::InvalidHeader);
    // The message must not repeat the raw line break of the refused value, or one error could
    // spread over several lines of a log.
    EXPECT_EQ(r.error().text().find("a\r\n"), std::string::npos);
  }
  // The count shows that the check comes before anything is sent. The next line shows that a user
  // agent is checked earlier still, when the client is made.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(http::Client::create(io.get_executor(), {.user_agent = "a\nb"}));
}

// ---------------------------------------------------------------------------------
// What comes back

TEST_P(HttpCall, AnswersWithStatusReasonHeadersAndBody) {
  HttpServer server;
  server.answer("/refused", zarnet_testing::Response{.status = 502,
                                                     .reason = "Something Else",
                                                     .headers = {{"Content-Type", "text/html"}, {"X-Two", "1"}, {"x-two", "2"}},
                                                     .body = "<html>no</html>"});
  server.answer("/odd", zarnet_testing::Response{.status = 599});
  asio::io_context io;
  auto client = client_on(io);
  auto r = fetch(io, client, http::Request("POST", server.url("/refused")));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 502u);
  // The reason comes from the status code, not from the server's "Something Else". A code without
  // a known phrase, such as 599 below, gives an empty reason.
  EXPECT_EQ(r->reason, "Bad Gateway");
  EXPECT_EQ(r->header("content-type"), "text/html");
  // Names match in either case, and of two headers with the same name the first one wins: X-Two is
  // 1 and x-two is 2.
  EXPECT_EQ(r->header("X-TWO"), "1");
  EXPECT_EQ(r->body, "<html>no</html>");
  EXPECT_EQ(r->url, server.url("/refused"));
  EXPECT_FALSE(r->truncated);

  auto odd = fetch(io, client, http::Request("GET", server.url("/odd")));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->status, 599u);
  EXPECT_EQ(odd->reason, "");
  EXPECT_EQ(http::status_text(502), "502 Bad Gateway");
  // Here an unknown code gets a wording of its own, whereas the reason of an answer stays empty
  // for it.
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
}

TEST_P(HttpCall, ABodyLimitCutsTheAnswerAndReadsNoMore) {
  HttpServer server;
  const std::string big(3 << 20, 'b');
  server.answer("/big", zarnet_testing::Response{.status = 200, .body = big});
  asio::io_context io;
  auto client = client_on(io);
  // 2 MiB against a body of 3 MiB, so the cut falls inside the body and the answer is still a
  // success with its status.
  constexpr std::size_t limit = 2 << 20;
  auto cut = fetch(io, client, limited(server.url("/big"), limit));
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_EQ(cut->body.size(), limit);
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->status, 200u);
  // A limit equal to the body's size is the edge case: nothing was left out, so the answer must
  // not be marked as cut.
  for (std::size_t n : {big.size(), big.size() + 1}) {
    auto whole = fetch(io, client, limited(server.url("/big"), n));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body.size(), big.size());
    EXPECT_FALSE(whole->truncated);
  }
}

TEST_P(HttpCall, RedirectsAreAnswersUnlessTheSettingsFollowThem) {
  HttpServer server;
  server.answer("/from", zarnet_testing::Response{.status = 302, .headers = {{"Location", "/to"}}});
  server.answer("/to", zarnet_testing::Response{.status = 200, .body = "here"});
  server.answer("/loop", zarnet_testing::Response{.status = 301, .headers = {{"Location", "/loop"}}});
  asio::io_context io;
  auto plain = client_on(io);
  auto r = fetch(io, plain, http::Request("GET", server.url("/from")));
  ASSERT_TRUE(r);
  // Without max_redirects a 302 is an ordinary answer, and the caller reads Location from it as
  // the server wrote it.
  EXPECT_EQ(r->status, 302u);
  EXPECT_EQ(r->header("Location"), "/to");

  auto following = client_on(io, {.proxy = http::Proxy::none(), .max_redirects = 3});
  auto f = fetch(io, following, http::Request("GET", server.url("/from")));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 200u);
  EXPECT_EQ(f->body, "here");
  // The URL in the answer is that of the last hop, with the relative Location resolved against the
  // first address.
  EXPECT_EQ(f->url, server.url("/to"));
  // /loop points to itself, so no number of hops ends it. Passing the limit of 3 is an error, not
  // the last 301 handed back as an answer.
  auto loop = fetch(io, following, http::Request("GET", server.url("/loop")));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind, Kind::Redirects);
}

TEST_P(HttpCall, ReusesItsConnections) {
  HttpServer server;
  server.fallback([](const zarnet_testing::Request&) { return zarnet_testing::Response{.status = 200, .body = "ok"}; });
  asio::io_context io;
  auto client = client_on(io);
  auto copy = client;
  // The original makes calls 0 and 2 and the copy makes call 1. One connection for all three shows
  // that copies share what is kept open.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fetch(io, i % 2 ? copy : client, http::Request("GET", server.url("/n"))));
  EXPECT_EQ(server.connections_accepted(), 1u);

  // Without reuse each request and each redirect has a connection of its own.
  server.answer("/hop", zarnet_testing::Response{.status = 302, .headers = {{"Location", "/n"}}});
  auto fresh = client_on(io, {.proxy = http::Proxy::none(), .max_redirects = 1, .reuse_connections = false});
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(fetch(io, fresh, http::Request("GET", server.url("/hop"))));
  // The one connection from before, plus two requests of two hops each: 1 + 2 * 2 = 5.
  EXPECT_EQ(server.connections_accepted(), 5u);
  auto single = client_on(io, {.proxy = http::Proxy::none(), .reuse_connections = false});
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(fetch(io, single, http::Request("GET", server.url("/n"))));
  // Two more requests without a redirect add one connection each: 5 + 2 = 7.
  EXPECT_EQ(server.connections_accepted(), 7u);
}

// ---------------------------------------------------------------------------------
// Failures

TEST_P(HttpCall, FailuresAreErrorsOfTheirKind) {
  asio::io_context io;
  auto client = client_on(io);
  const auto closed = "http://127.0.0.1:" + std::to_string(free_port()) + "/x?token=secret";
  struct Case {
    std::string url;
    Kind kind;
  };
  // libcurl itself can fetch ftp and file addresses, so Protocol for these two shows that the
  // client allows fewer schemes than its library does.
  const Case cases[] = {
      {closed, Kind::Connect},
      {"http://[::1", Kind::InvalidUrl},
      {"ftp://127.0.0.1/file", Kind::Protocol},
      {"file:///etc/passwd", Kind::Protocol},
      {"http://host.invalid/", Kind::Resolve},
  };
  for (const auto& c : cases) {
    auto r = fetch(io, client, http::Request("GET", c.url));
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().kind, c.kind) << c.url << ": " << r.error().text();
    // An error never repeats the path or the query of the address.
    EXPECT_EQ(r.error().text().find("token=secret"), std::string::npos);
  }
}

TEST_P(HttpCall, TimeOutsOfTheSettings) {
  HttpServer server;
  server.answer("/hold", zarnet_testing::Hold{});
  asio::io_context io;
  // The total limit covers the whole call. The server takes the request but holds back the answer,
  // so the connection succeeds and only this limit can end the wait.
  auto client = client_on(io, {.proxy = http::Proxy::none(), .total_timeout = 50ms});
  auto r = fetch(io, client, http::Request("GET", server.url("/hold")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Timeout);
  // A call that ran out of time must also leave the client's count of running transfers, or it
  // would go on holding its connection.
  EXPECT_EQ(client.transfers(), 0u);
}

TEST_P(HttpCall, AConnectThatTakesTooLongTimesOut) {
  // A listener whose queue is full lets further attempts to connect go unanswered.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // A backlog of 0 keeps the queue as short as the kernel allows. Nothing ever accepts from it, so
  // the few connections below fill it for good.
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> queued;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect that stays unanswered would otherwise hold up the test
    // itself.
    queued.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    (void)::connect(queued.back(), reinterpret_cast<sockaddr*>(&addr), len);
  }
  // Lets the kernel finish the handshakes that fit, so that the queue is full before the client
  // tries.
  std::this_thread::sleep_for(50ms);
  asio::io_context io;
  auto client = client_on(io, {.proxy = http::Proxy::none(), .connect_timeout = 100ms});
  const auto url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  const auto start = std::chrono::steady_clock::now();
  auto r = fetch(io, client, http::Request("GET", url));
  ASSERT_FALSE(r);
  // An attempt without an answer counts as a time-out, unlike a refused one, which is a Connect
  // error.
  EXPECT_EQ(r.error().kind, Kind::Timeout) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(client.transfers(), 0u);
  for (const int fd : queued) ::close(fd);
  ::close(listener);
}

// ---------------------------------------------------------------------------------
// Abandoning a request

TEST_P(HttpCall, ALongPollThatLosesARaceIsClosedAtOnce) {
  HttpServer server;
  server.answer("/v1/agents/decisions/wait", zarnet_testing::Hold{});
  asio::io_context io;
  auto client = client_on(io);
  const auto start = std::chrono::steady_clock::now();
  // The lambda is called on the spot and its closure is a temporary. It lives until the end of
  // this full statement, and run() has finished the coroutine by then, so the captured references
  // stay valid throughout.
  auto r = run(io, [&]() -> awaitable<std::size_t> {
    auto poll = client.request(http::Request("POST", server.url("/v1/agents/decisions/wait"), {}, "x"));
    auto winner = co_await async::race(std::move(poll), async::sleep(100ms));
    co_return winner.index();
  }());
  const auto took = std::chrono::steady_clock::now() - start;
  // Index 1 is the second argument of the race, the sleep: the held request cannot win.
  EXPECT_EQ(r, 1u);
  EXPECT_LT(took, 1s);
  // Checked right after the race, without a wait: the loser has already been taken off by the time
  // the context runs dry. The server sees the closed connection a little later, hence its limit of
  // 2 s.
  EXPECT_EQ(client.transfers(), 0u);
  EXPECT_TRUE(server.wait_holds_closed(1, 2s));
  EXPECT_EQ(server.holds_open(), 0u);
  // The client goes on working after it.
  server.answer("/after", zarnet_testing::Response{.status = 200});
  EXPECT_TRUE(fetch(io, client, http::Request("GET", server.url("/after"))));
}

TEST_P(HttpCall, WorksFromManyThreadsAtOnce) {
  HttpServer server;
  server.fallback([](const zarnet_testing::Request& r) { return zarnet_testing::Response{.status = 200, .body = r.target}; });
  server.answer("/hold", zarnet_testing::Hold{});
  asio::thread_pool pool(4);
  auto created = http::Client::create(pool.get_executor(), way());
  ASSERT_TRUE(created);
  auto client = *created;
  std::vector<std::future<bool>> calls;
  // Of the 48 tasks the 12 with i divisible by 4 are abandoned after 5 ms, and the other 36 must
  // succeed. The lambda is handed over uncalled, so co_spawn keeps its captures alive, and i is
  // copied because the loop moves on.
  for (int i = 0; i < 48; ++i) {
    // Each task on a strand of its own, as races on a pool of threads need.
    calls.push_back(asio::co_spawn(asio::make_strand(pool), [&client, &server, i]() -> awaitable<bool> {
      if (i % 4 == 0) {
        // Some lose a race against a short timer on the way.
        auto r = co_await async::timeout(5ms, client.request(http::Request("GET", server.url("/hold"))));
        // An empty result means that the timer won, the only right outcome for a held request.
        co_return !r;
      }
      const auto path = "/n/" + std::to_string(i);
      auto r = co_await client.request(http::Request("GET", server.url(path)));
      // The server echoes the target, so an answer that reached the wrong caller would show up as
      // a different path.
      co_return r && r->body == path;
    }, asio::use_future));
  }
  // Waits for every task before the counts are read; the tasks also refer to client and server
  // until then.
  for (auto& c : calls) EXPECT_TRUE(c.get());
  EXPECT_EQ(client.transfers(), 0u);
  // Those abandoned after they reached the server are closed there too.
  for (int i = 0; i < 200 && server.holds_open() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.holds_open(), 0u);
  pool.join();
}

// Each loop has its own multi handle and connections: a request runs on the loop that
// asked for it, and one from elsewhere on the first loop.
TEST_P(HttpCall, RunsEachRequestOnTheLoopThatAskedForIt) {
  HttpServer server;
  server.fallback([](const zarnet_testing::Request&) { return zarnet_testing::Response{.status = 200, .body = "ok"}; });
  server.answer("/hold", zarnet_testing::Hold{});
  async::Loops loops(2);
  auto created = http::Client::create(loops, way());
  ASSERT_TRUE(created);
  const auto& client = *created;
  const auto get_twice = [&](asio::any_io_executor on) {
    auto task = [&]() -> awaitable<bool> {
      // Taken inside the coroutine, so it is the thread of the executor under test. After each
      // co_await the coroutine has to be back on that thread, wherever the transfer itself ran.
      const auto thread = std::this_thread::get_id();
      bool ok = true;
      for (int i = 0; i < 2; ++i) {
        auto r = co_await client.request(http::Request("GET", server.url("/n")));
        ok = ok && r && r->status == 200 && std::this_thread::get_id() == thread;
      }
      co_return ok;
    };
    // get() blocks until the coroutine has ended, which keeps the local lambda and the references
    // it captured alive for long enough.
    return asio::co_spawn(on, task(), asio::use_future).get();
  };
  EXPECT_TRUE(get_twice(loops.executors()[0]));
  // Two calls in a row on one loop share a single connection.
  EXPECT_EQ(server.connections_accepted(), 1u);
  EXPECT_TRUE(get_twice(asio::make_strand(loops.executors()[1])));
  // The second loop cannot use the first one's idle connection and opens its own. The strand
  // around its executor must not hide which loop is asking.
  EXPECT_EQ(server.connections_accepted(), 2u);
  asio::thread_pool elsewhere(1);
  EXPECT_TRUE(get_twice(elsewhere.get_executor()));
  // The count does not rise: a call from a foreign pool is served by the first loop, which still
  // has its connection open.
  EXPECT_EQ(server.connections_accepted(), 2u);

  // A request that loses a race on the second loop is closed at once there too.
  auto lose = [&]() -> awaitable<bool> {
    auto r = co_await async::timeout(20ms, client.request(http::Request("GET", server.url("/hold"))));
    co_return !r;
  };
  EXPECT_TRUE(asio::co_spawn(loops.executors()[1], lose(), asio::use_future).get());
  EXPECT_EQ(client.transfers(), 0u);
  // The server learns of the closed connection only after the client has let it go, so the count
  // gets up to 200 * 10 ms = 2 s to fall.
  for (int i = 0; i < 200 && server.holds_open() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.holds_open(), 0u);
  elsewhere.join();
}

// ---------------------------------------------------------------------------------
// The two ways side by side, against a server that writes exactly what a case says

// An answer or an error, written out so that two ways can be compared whole.
std::string described(const std::expected<http::Response, Error>& r) {
  // Only the kind is kept of an error, because the two ways may word the same failure differently.
  if (!r) return std::string("error ") + std::string(error::info(r.error().kind).name);
  std::string out = fmt::format("{} {}|", r->status, r->reason);
  for (const auto& h : r->headers) out += h.name + ": " + h.value + "|";
  // An answer reads like "200 OK|X-N: 1|body hi|whole|" followed by its URL. Header order,
  // spelling and duplicates all take part in the comparison.
  return out + fmt::format("body {}|{}|{}", r->body, r->truncated ? "truncated" : "whole", r->url);
}

struct Exchanged {
  std::string request;  // as the server read it
  std::expected<http::Response, Error> answer;
};

// One request on a fresh client, answered with `answer`; the server then closes.
Exchanged exchange(RawServer& raw, const http::Settings& settings, http::Request request, std::string_view answer) {
  asio::io_context io;
  auto client = client_on(io, settings);
  // Read before the request is moved into the call, as its body may be empty afterwards.
  const auto body = request.body.size();
  auto f = asio::co_spawn(io, client.request(std::move(request)), asio::use_future);
  std::thread io_thread([&] { io.run(); });
  // accept_request blocks here until the whole request has come, so the answer is never sent
  // before the client has finished writing. The answer member is overwritten once the future is
  // ready.
  Exchanged e{.request = raw.accept_request(body), .answer = std::unexpected(Error{Kind::Transfer, {}})};
  raw.send(answer);
  // Closing comes before the join: an answer without a length ends only with its connection, and
  // the client's thread would otherwise wait for ever.
  raw.close();
  io_thread.join();
  e.answer = f.get();
  return e;
}

http::Settings curl_only(http::Settings settings = {.proxy = http::Proxy::none()}) {
  settings.own_connections = false;
  return settings;
}

TEST(HttpCalls, BothWaysSendTheSameBytes) {
  // One case below takes its proxy from the environment. These variables are cleared so that it
  // too connects directly, where the server can read its bytes.
  zarnet_testing::ScopedEnv http_proxy("http_proxy", std::nullopt);
  zarnet_testing::ScopedEnv all_proxy("all_proxy", std::nullopt);
  zarnet_testing::ScopedEnv all_proxy_upper("ALL_PROXY", std::nullopt);
  // One server for all cases gives both ways the same port and thus the same Host line. It can be
  // used again because exchange closes each connection but leaves the listener open.
  RawServer raw;
  // The cases write only path and query; this puts the server's address in front. It also allows
  // an empty path and a bare "?q", for which the client has to supply the slash.
  const auto with = [&](http::Request r) {
    r.url = raw.url(r.url);
    return r;
  };
  const http::Settings agent{.user_agent = "zarnet-runner/0.0.0", .proxy = http::Proxy::none()};
  struct Case {
    http::Request request;
    http::Settings settings;
  };
  const Case cases[] = {
      {with(http::Request("GET", "/get?a=1&b=%20")), {.proxy = http::Proxy::none()}},
      {with(http::Request("GET", "")), agent},
      {with(http::Request("POST", "/p", {{"Content-Type", "application/json"}, {"Accept", "*/*"}}, "{\"a\":1}")), agent},
      {with(http::Request("POST", "/empty")), {.proxy = http::Proxy::none()}},
      {with(http::Request("PATCH", "/empty")), {.proxy = http::Proxy::none()}},
      {with(http::Request("DELETE", "/x", {{"X-Empty", ""}, {"x-lower", "v\tw"}})), agent},
      {with(http::Request("PUT", "/big", {}, std::string(300000, 'x'))), {.proxy = http::Proxy::none()}},
      {with(http::Request("HEAD", "/h")), agent},
      {with(http::Request("OPTIONS", "?q")), {.proxy = http::Proxy::environment()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.method + " " + c.request.url);
    const auto own = exchange(raw, c.settings, c.request, "HTTP/1.1 204 No Content\r\n\r\n");
    const auto curl = exchange(raw, curl_only(c.settings), c.request, "HTTP/1.1 204 No Content\r\n\r\n");
    // Compares the whole request byte for byte: request line, header order and spelling, and body.
    EXPECT_EQ(own.request, curl.request);
    EXPECT_EQ(described(own.answer), described(curl.answer));
  }
}

TEST(HttpCalls, BothWaysReadTheSameAnswers) {
  // Each X-Big line has 1009 bytes, so 406 of them take the head just past 400 KiB. The answer is
  // well formed otherwise, and only its size can make it fail.
  std::string big_head = "HTTP/1.1 200 OK\r\n";
  while (big_head.size() < 400 * 1024) big_head += "X-Big: " + std::string(1000, 'a') + "\r\n";
  big_head += "Content-Length: 2\r\n\r\nok";
  struct Case {
    std::string answer;
    // Holds no URL, because the port is known only once the server of that case exists; with_url
    // adds it below.
    std::string expected;  // the answer described, or "error Kind"
    std::string method = "GET";
    std::optional<std::size_t> limit = std::nullopt;
    // What curl makes of it where it differs: it takes a head cut short, and a status
    // line of HTTP/2 on an HTTP/1.1 connection, as answers.
    std::optional<std::string> curl_reads = std::nullopt;
  };
  // The expectations fix some less obvious rules. Spaces around a header's value go, and a folded
  // line joins with one space. Interim 1xx answers are skipped, headers included. An answer to
  // HEAD is whole despite its Content-Length of 100. Trailers do not join the headers. A limit of
  // 7 over the chunks "hello" and "world" cuts inside the second and leaves "hellowo". A body cut
  // short by the server is an error, while one cut by the limit is a success.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A:  spaced  \r\nx-a: 2\r\n\r\nhello",
       "200 OK|Content-Length: 5|X-A: spaced|x-a: 2|body hello|whole|"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
       "200 OK|Transfer-Encoding: chunked|body hello world|whole|"},
      {"HTTP/1.1 201 Made\r\n\r\nuntil the end", "201 Created|body until the end|whole|"},
      {"HTTP/1.0 200 OK\r\n\r\nold", "200 OK|body old|whole|"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "200 OK|Content-Length: 100|body |whole|", "HEAD"},
      {"HTTP/1.1 204 No Content\r\nX-N: 1\r\n\r\n", "204 No Content|X-N: 1|body |whole|"},
      {"HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n", "304 Not Modified|ETag: \"e\"|body |whole|"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "200 OK|Content-Length: 2|body ok|whole|"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", "200 OK|Content-Length: 10|body 0123|truncated|", "GET", 4},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n",
       "200 OK|Transfer-Encoding: chunked|body hellowo|truncated|", "GET", 7},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfour", "200 OK|Content-Length: 4|body four|whole|", "GET", 4},
      // The server closes in the middle of the body, or before any byte.
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345", "error Receive"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "error Receive"},
      {"", "error Receive"},
      {"HTTP/1.1 200 OK\r\nContent-Le", "error Receive", "GET", std::nullopt, "200 OK|body |whole|"},
      // Not an answer of HTTP/1.1, or too large a head.
      {"HTTP/1.1 abc OK\r\n\r\n", "error Protocol"},
      {big_head, "error Receive"},
      {"hello\r\n\r\n", "error Protocol"},
      {"HTTP/1.1 200 OK\r\nBad Header\r\nContent-Length: 2\r\n\r\nok", "error Receive"},
      {"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", "200 OK|Content-Length: 2|body ok|whole|"},
      {"HTTP/1.1 200 OK\nContent-Length: 2\n\nok", "200 OK|Content-Length: 2|body ok|whole|"},
      {"HTTP/1.1 200 OK\r\nX-Fold: a\r\n b\r\nContent-Length: 2\r\n\r\nok",
       "200 OK|X-Fold: a b|Content-Length: 2|body ok|whole|"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", "error Receive"},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nok", "error Receive"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "error Receive"},
      {"HTTP/2 200\r\nContent-Length: 2\r\n\r\nok", "error Protocol", "GET", std::nullopt,
       "200 OK|Content-Length: 2|body ok|whole|"},
      {"HTTP/1.1 999 Odd\r\nContent-Length: 2\r\n\r\nok", "999 |Content-Length: 2|body ok|whole|"},
      {"HTTP/1.1 200 OK\r\nX-Bin: \x80\xff\r\nContent-Length: 2\r\n\r\nok",
       "200 OK|X-Bin: \x80\xff|Content-Length: 2|body ok|whole|"},
  };
  for (const auto& c : cases) {
    // Only the start of the answer is shown on a failure, since one of them is over 400 KiB long.
    SCOPED_TRACE(c.answer.substr(0, 80));
    RawServer raw;
    http::Request request(c.method, raw.url("/a"));
    request.body_limit = c.limit;
    const auto own = exchange(raw, {.proxy = http::Proxy::none()}, request, c.answer);
    const auto curl = exchange(raw, curl_only(), request, c.answer);
    // An error has no URL in its description, so only answers get one added.
    const auto with_url = [&](const std::string& d) { return d.starts_with("error") ? d : d + raw.url("/a"); };
    EXPECT_EQ(described(own.answer), with_url(c.expected)) << (own.answer ? "" : own.answer.error().text());
    // Where a case names no separate reading for curl, both ways must agree on the same text.
    EXPECT_EQ(described(curl.answer), with_url(c.curl_reads.value_or(c.expected)))
        << (curl.answer ? "" : curl.answer.error().text());
  }
}

// A kept connection that the server closed while it was idle: the next call goes out
// once more on a fresh connection, and the server sees it once.
TEST_P(HttpCall, ACallOnAConnectionTheServerClosedGoesOutAgain) {
  RawServer raw;
  asio::io_context io;
  auto client = client_on(io);
  const auto call = [&](std::string path) {
    // The body is one byte, which is why the server below reads a head and one byte more.
    return asio::co_spawn(io, client.request(http::Request("POST", raw.url(path), {}, "x")), asio::use_future);
  };
  auto first = call("/1");
  std::thread io_thread([&] { io.run(); });
  EXPECT_TRUE(raw.accept_request(1).starts_with("POST /1 "));
  raw.send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none");
  io_thread.join();
  ASSERT_TRUE(first.get());
  // Closes the connection only after the first call has finished, so that it is idle in the
  // client's keeping at that moment.
  raw.close();
  std::this_thread::sleep_for(20ms);  // the end of the connection reaches the client

  auto second = call("/2");
  std::thread again([&] {
    // The context ran out of work after the first call. Without restart() this thread would leave
    // run() at once and the second call would never start.
    io.restart();
    io.run();
  });
  // accept_request waits for a new connection, so returning at all shows that the client dialled
  // again. The request line shows that the call came through whole.
  EXPECT_TRUE(raw.accept_request(1).starts_with("POST /2 "));
  raw.send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo");
  again.join();
  const auto r = second.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "two");
  EXPECT_EQ(client.transfers(), 0u);
}

// Bytes after an answer that nobody asked for: the connection is not used again.
TEST_P(HttpCall, AConnectionWithBytesPastTheAnswerIsNotUsedAgain) {
  HttpServer server;
  server.fallback([](const zarnet_testing::Request&) { return zarnet_testing::Response{.status = 200, .body = "fine"}; });
  RawServer raw;
  asio::io_context io;
  auto client = client_on(io);
  auto first = asio::co_spawn(io, client.request(http::Request("GET", raw.url("/1"))), asio::use_future);
  std::thread io_thread([&] { io.run(); });
  raw.accept_request();
  // Content-Length ends the first answer after "one". The rest looks like a complete second
  // answer, so a client that kept this connection would give "junk" to the next call.
  raw.send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\noneHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\njunk");
  io_thread.join();
  const auto r = first.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "one");
  auto second = asio::co_spawn(io, client.request(http::Request("GET", raw.url("/2"))), asio::use_future);
  std::thread again([&] {
    io.restart();
    io.run();
  });
  // Returns only if the client opens a second connection. A request written to the old one would
  // leave the server waiting here.
  EXPECT_TRUE(raw.accept_request().starts_with("GET /2 "));
  raw.send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo");
  again.join();
  const auto r2 = second.get();
  ASSERT_TRUE(r2) << r2.error().text();
  EXPECT_EQ(r2->body, "two");
}

// A call abandoned while its answer is on the way closes its connection at once.
TEST_P(HttpCall, AnAbandonedCallClosesItsConnection) {
  RawServer raw;
  asio::io_context io;
  auto client = client_on(io);
  std::thread server([&] {
    raw.accept_request();
    // Four of ten announced bytes: the head is complete and the body has begun, but the call
    // cannot finish by itself.
    raw.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");
  });
  const auto lost = run(io, [&]() -> awaitable<bool> {
    auto r = co_await async::timeout(100ms, client.request(http::Request("GET", raw.url("/slow"))));
    co_return !r;
  }());
  // Joined before closed_within, because that thread sets the connection which closed_within then
  // reads from.
  server.join();
  EXPECT_TRUE(lost);
  EXPECT_EQ(client.transfers(), 0u);
  EXPECT_TRUE(raw.closed_within(2s));
}

// ---------------------------------------------------------------------------------
// Streaming

TEST(HttpClient, StreamsABodyAsItArrives) {
  RawServer raw;
  asio::io_context io;
  auto client = client_on(io);
  // Holds back the second event until the client has handed out the first. The two can then not
  // arrive as one piece, and a client that waited for the whole body would never get further.
  std::promise<void> first_read;
  std::thread server([&] {
    raw.accept_request();
    raw.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The chunk size is the length of the data alone: "data: 1" has 7 characters.
    raw.send("7\r\ndata: 1\r\n");
    first_read.get_future().wait();
    raw.send("7\r\ndata: 2\r\n0\r\n\r\n");
  });
  auto pieces = run(io, [&]() -> awaitable<std::vector<std::string>> {
    auto stream = co_await client.open(http::Request("GET", raw.url("/events")));
    std::vector<std::string> got;
    if (!stream) co_return got;
    EXPECT_EQ(stream->head().status, 200u);
    EXPECT_EQ(stream->head().header("content-type"), "text/event-stream");
    for (;;) {
      auto piece = co_await stream->next();
      // An empty piece is the regular end of the body and a missing one is a failure; the
      // comparison with the expected pieces tells them apart.
      if (!piece || piece->empty()) break;
      got.push_back(*piece);
      // Only on the first piece, because a promise can be fulfilled once and throws on a second
      // attempt.
      if (got.size() == 1) first_read.set_value();
    }
    co_return got;
  }());
  server.join();
  EXPECT_EQ(pieces, (std::vector<std::string>{"data: 1", "data: 2"}));
  EXPECT_EQ(client.transfers(), 0u);
}

TEST(HttpClient, AStreamNobodyReadsPausesAndLosesNothing) {
  RawServer raw;
  asio::io_context io;
  auto client = client_on(io);
  std::string body;
  // Consecutive numbers make each stretch of the body different, so a lost, repeated or swapped
  // piece changes the result. A body of one repeated letter would hide a swap.
  for (int i = 0; body.size() < (3u << 20); ++i) body += std::to_string(i) + ",";
  // The server needs its own thread: once the client stops reading and the socket buffers are
  // full, its send blocks until reading goes on.
  std::thread server([&] {
    raw.accept_request();
    raw.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    raw.send(body);
  });
  auto got = run(io, [&]() -> awaitable<std::string> {
    auto stream = co_await client.open(http::Request("GET", raw.url("/big")));
    std::string all;
    if (!stream) co_return all;
    // Everything arrives while nobody reads: more than the client buffers at once.
    co_await async::sleep(50ms);
    for (;;) {
      auto piece = co_await stream->next();
      if (!piece || piece->empty()) break;
      all += *piece;
    }
    co_return all;
  }());
  server.join();
  EXPECT_EQ(got.size(), body.size());
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing two strings of 3 MiB.
  EXPECT_TRUE(got == body);
  EXPECT_EQ(client.transfers(), 0u);
}

// The rest of a body in one string, with and without an announced length.
TEST(HttpClient, AStreamGivesTheRestOfItsBodyWhole) {
  std::string body;
  for (int i = 0; body.size() < (3u << 20); ++i) body += std::to_string(i) + ",";
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "Content-Length" : "until the end");
    RawServer raw;
    asio::io_context io;
    auto client = client_on(io);
    std::thread server([&] {
      raw.accept_request();
      // Without a length the end of the connection marks the end of the body, so the close() below
      // is part of that answer.
      raw.send(announced ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"
                         : std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"));
      raw.send(body);
      raw.close();
    });
    auto got = run(io, [&]() -> awaitable<std::string> {
      auto stream = co_await client.open(http::Request("GET", raw.url("/big")));
      if (!stream) co_return std::string();
      auto rest = co_await stream->rest();
      // A failure becomes an empty string, which the size check then reports.
      co_return rest ? std::move(*rest) : std::string();
    }());
    server.join();
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
    EXPECT_EQ(client.transfers(), 0u);
  }
}

// A stream of a client on loops may be read on its loop, where the client acts at
// once, or from elsewhere, through the loop: nothing is lost either way, across the
// pauses of a body that outgrows what the client holds unread.
TEST(HttpClient, AStreamOnALoopReadsTheSameOnTheLoopAndFromElsewhere) {
  std::string body;
  for (int i = 0; body.size() < (3u << 20); ++i) body += std::to_string(i) + ",";
  RawServer raw;
  async::Loops loops(1);
  auto created = http::Client::create(loops, {.proxy = http::Proxy::none()});
  ASSERT_TRUE(created);
  const auto& client = *created;
  std::thread server([&] {
    raw.accept_request();
    raw.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    raw.send(body);
  });
  const auto loop = loops.executors()[0];
  // Lives outside the coroutine that opens it, because later coroutines on other executors read
  // from it. It is optional since there is nothing to hold before the open succeeds.
  std::optional<http::Stream> stream;
  ASSERT_TRUE(asio::co_spawn(loop, [&]() -> awaitable<bool> {
    auto opened = co_await client.open(http::Request("GET", raw.url("/big")));
    if (!opened) co_return false;
    stream.emplace(std::move(*opened));
    co_return true;
  }(), asio::use_future).get());
  asio::thread_pool elsewhere(1);
  std::string got;
  // Reads one piece and tells whether more may follow; an end and an error both give false.
  // Waiting on get() lets the reads follow one another strictly, so stream and got are never used
  // by two threads at once.
  const auto read_on = [&](asio::any_io_executor on) {
    return asio::co_spawn(on, [&]() -> awaitable<bool> {
      auto piece = co_await stream->next();
      if (!piece) co_return false;
      got += *piece;
      co_return !piece->empty();
    }(), asio::use_future).get();
  };
  // Even turns read on the loop and odd ones on the foreign pool, so the switch happens after each
  // piece. The loop needs no body, as its condition does the work.
  for (int i = 0; read_on(i % 2 == 0 ? loop : elsewhere.get_executor()); ++i) {
  }
  server.join();
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body);
  // Checked while the stream still exists: reaching the end of the body finishes the transfer, not
  // destroying the stream.
  EXPECT_EQ(client.transfers(), 0u);
  stream.reset();
  elsewhere.join();
}

TEST(HttpClient, DroppingAStreamClosesItsConnection) {
  RawServer raw;
  asio::io_context io;
  auto client = client_on(io);
  std::thread server([&] {
    raw.accept_request();
    // The closing chunk of size zero is left out, so the body stays open and a second read has
    // nothing to return.
    raw.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
  });
  run(io, [&]() -> awaitable<void> {
    auto stream = co_await client.open(http::Request("GET", raw.url("/events")));
    EXPECT_TRUE(stream);
    if (!stream) co_return;
    EXPECT_EQ(co_await stream->next(), "first");
    // A wait for more that loses a race abandons the whole transfer.
    EXPECT_FALSE(co_await async::timeout(20ms, stream->next()));
  }());
  server.join();
  // The call to run() has ended, so both the abandoned read and the stream itself are gone by now.
  EXPECT_EQ(client.transfers(), 0u);
  EXPECT_TRUE(raw.closed_within(2s));
}

// ---------------------------------------------------------------------------------
// TLS

class HttpTls : public testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no test shares its authority with
  // another.
  zarnet_testing::TestCa ca;
};

TEST_F(HttpTls, TrustsTheTestCaOnlyWhenTold) {
  HttpServer server({.tls = ca.leaf({"127.0.0.1", "localhost"})});
  server.answer("/secure", zarnet_testing::Response{.status = 200, .body = "tls"});
  asio::io_context io;
  {
    // Trust is limited to this block. The client is also made inside it, and the part below makes
    // a new one, so nothing is carried over.
    zarnet_testing::TrustCa trust(ca);
    auto client = client_on(io);
    auto r = fetch(io, client, http::Request("GET", server.url("/secure")));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "tls");
  }
  // The system's store alone does not know the test CA.
  zarnet_testing::ScopedEnv no_bundle("CURL_CA_BUNDLE", std::nullopt);
  // curl programs and OpenSSL take certificate stores from these variables. A value set on the
  // machine could change which authorities the second client knows.
  zarnet_testing::ScopedEnv no_file("SSL_CERT_FILE", std::nullopt);
  zarnet_testing::ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);
  auto client = client_on(io);
  auto r = fetch(io, client, http::Request("GET", server.url("/secure")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Tls) << r.error().text();
  // Still the one request from the trusted part: the handshake fails before the second request is
  // sent.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HttpTls, RefusesACertificateForAnotherName) {
  // The authority is trusted in this test, so the name in the certificate is the only thing left
  // to refuse.
  HttpServer server({.tls = ca.leaf({"other.example"})});
  server.answer("/secure", zarnet_testing::Response{.status = 200});
  zarnet_testing::TrustCa trust(ca);
  asio::io_context io;
  auto client = client_on(io);
  auto r = fetch(io, client, http::Request("GET", server.url("/secure")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Tls) << r.error().text();
  EXPECT_EQ(server.request_count(), 0u);
}

// ---------------------------------------------------------------------------------
// Proxies

class HttpProxy : public testing::Test {
 protected:
  zarnet_testing::TestCa ca;  // also a scratch folder
};

TEST_F(HttpProxy, ReachesAServerThroughAnHttpProxyWithCredentials) {
  // The proxy is given the authority's scratch folder, which outlives it as a member of the
  // fixture.
  Tinyproxy proxy(ca.folder());
  ASSERT_TRUE(proxy.running()) << "tinyproxy is not installed";
  HttpServer server;
  server.fallback([](const zarnet_testing::Request&) { return zarnet_testing::Response{.status = 200, .body = "via"}; });
  HttpServer secure({.tls = ca.leaf()});
  secure.fallback([](const zarnet_testing::Request&) { return zarnet_testing::Response{.status = 200, .body = "tunnel"}; });
  zarnet_testing::TrustCa trust(ca);
  asio::io_context io;

  auto client = client_on(io, {.proxy = http::Proxy::at(proxy.url())});
  auto r = fetch(io, client, http::Request("GET", server.url("/plain")));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "via");
  // A proxy adds Via to what it forwards. Without this check a client that ignored its proxy and
  // connected directly would pass as well.
  EXPECT_TRUE(server.last().header("Via")) << "the request did not pass the proxy";
  // The credentials are meant for the proxy alone and must not travel on to the server.
  EXPECT_FALSE(server.last().header("Proxy-Authorization"));
  // HTTPS goes through a tunnel, still verified end to end.
  auto s = fetch(io, client, http::Request("GET", secure.url("/tunnel")));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->body, "tunnel");

  // Without the credentials the proxy answers itself.
  auto anonymous = client_on(io, {.proxy = http::Proxy::at(proxy.url(""))});
  auto refused = fetch(io, anonymous, http::Request("GET", server.url("/plain")));
  // A 407 from the proxy is an answer with a status, not an error of the client.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 407u);
  // Only the first plain request arrived here: the tunnelled one went to the other server, and the
  // proxy stopped the anonymous one.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HttpProxy, ReachesAServerThroughSocks5) {
  Microsocks socks;
  ASSERT_TRUE(socks.running()) << "microsocks is not installed";
  HttpServer server;
  server.fallback([](const zarnet_testing::Request&) { return zarnet_testing::Response{.status = 200, .body = "socks"}; });
  asio::io_context io;
  // With socks5 curl resolves the host name itself, with socks5h it leaves that to the proxy. Both
  // must be accepted as schemes.
  for (const char* scheme : {"socks5", "socks5h"}) {
    auto client = client_on(io, {.proxy = http::Proxy::at(socks.url(scheme))});
    auto r = fetch(io, client, http::Request("GET", server.url("/s")));
    ASSERT_TRUE(r) << scheme << ": " << r.error().text();
    EXPECT_EQ(r->body, "socks");
  }
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(HttpProxy, TakesTheProxyFromTheEnvironmentWithItsExceptions) {
  Tinyproxy proxy(ca.folder());
  ASSERT_TRUE(proxy.running()) << "tinyproxy is not installed";
  HttpServer server;
  server.fallback([](const zarnet_testing::Request&) { return zarnet_testing::Response{.status = 200}; });
  // Lower case, since curl ignores an upper-case HTTP_PROXY. ALL_PROXY is cleared so that only
  // this variable can explain the result.
  zarnet_testing::ScopedEnv http_proxy("http_proxy", proxy.url());
  zarnet_testing::ScopedEnv all_proxy("ALL_PROXY", std::nullopt);
  asio::io_context io;
  {
    // Either spelling could exempt the server's address, so both are cleared while the proxy is
    // expected to be used.
    zarnet_testing::ScopedEnv no_proxy("NO_PROXY", std::nullopt);
    zarnet_testing::ScopedEnv no_proxy_lower("no_proxy", std::nullopt);
    auto client = client_on(io, {.proxy = http::Proxy::environment()});
    ASSERT_TRUE(fetch(io, client, http::Request("GET", server.url("/env"))));
    EXPECT_TRUE(server.last().header("Via"));
  }
  // Stays set until the end of the test, so the two clients after the exempt one are tried with
  // the exception in force.
  zarnet_testing::ScopedEnv no_proxy("no_proxy", "127.0.0.1");
  auto exempt = client_on(io, {.proxy = http::Proxy::environment()});
  ASSERT_TRUE(fetch(io, exempt, http::Request("GET", server.url("/direct"))));
  EXPECT_FALSE(server.last().header("Via"));
  // An explicit proxy ignores the exceptions unless told otherwise, and "none" is none.
  auto explicit_proxy = client_on(io, {.proxy = http::Proxy::at(proxy.url())});
  ASSERT_TRUE(fetch(io, explicit_proxy, http::Request("GET", server.url("/forced"))));
  EXPECT_TRUE(server.last().header("Via"));
  auto none = client_on(io, {.proxy = http::Proxy::none()});
  ASSERT_TRUE(fetch(io, none, http::Request("GET", server.url("/none"))));
  // http_proxy is still set here, so a direct request shows that "none" also overrules the
  // environment.
  EXPECT_FALSE(server.last().header("Via"));
}

TEST(HttpClient, RefusesProxyAddressesItCannotUse) {
  asio::io_context io;
  // In turn: no scheme, a scheme that is no proxy's, no host, an unknown scheme, and credentials
  // without a scheme. The client is refused when it is made, not at its first request.
  for (const char* bad : {"127.0.0.1:3128", "ftp://127.0.0.1:21", "http://", "socks9://h:1", "user:pw@host"}) {
    auto c = http::Client::create(io.get_executor(), {.proxy = http::Proxy::at(bad)});
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().kind, Kind::InvalidProxy);
    // Guards the last address, whose password must not turn up in the message.
    EXPECT_EQ(c.error().text().find("pw"), std::string::npos);
  }
}

}  // namespace
}  // namespace zarnet_platform
