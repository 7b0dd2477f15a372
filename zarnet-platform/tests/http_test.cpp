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

template <class T>
T run(asio::io_context& io, awaitable<T> task) {
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

http::Client client_on(asio::io_context& io, http::Settings settings = {.proxy = http::Proxy::none()}) {
  auto c = http::Client::create(io.get_executor(), std::move(settings));
  EXPECT_TRUE(c) << c.error().text();
  return std::move(*c);
}

std::expected<http::Response, Error> fetch(asio::io_context& io, const http::Client& client, http::Request request) {
  return run(io, client.request(std::move(request)));
}

http::Request limited(std::string url, std::size_t limit) {
  http::Request r("GET", std::move(url));
  r.body_limit = limit;
  return r;
}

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
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RawServer() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
  }

  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

  // Accepts a connection and reads one request head (and a body of `body` bytes).
  std::string accept_request(std::size_t body = 0) {
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos || got.size() < got.find("\r\n\r\n") + 4 + body) {
      const ssize_t n = ::read(conn_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  void send(std::string_view bytes) const { (void)::write(conn_, bytes.data(), bytes.size()); }
  // Ends the answer of a server that announced no length.
  void close() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }

  // Whether the client closed the connection within the time.
  bool closed_within(std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = ::read(conn_, buf, sizeof buf);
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
// What goes out

TEST(HttpClient, SendsExactlyTheRequestsHeaders) {
  HttpServer server;
  server.fallback([](const zarnet_testing::Request&) { return zarnet_testing::Response{.status = 200}; });
  asio::io_context io;
  auto client = client_on(io);

  ASSERT_TRUE(fetch(io, client, http::Request("GET", server.url("/get"))));
  EXPECT_EQ(names_of(server.last().headers), (std::vector<std::string>{"Host"}));

  ASSERT_TRUE(fetch(io, client,
                    http::Request("POST", server.url("/post"),
                                  {{"Content-Type", "application/x-protobuf"}, {"Accept", "application/x-protobuf"}},
                                  "abc")));
  auto last = server.last();
  EXPECT_EQ(names_of(last.headers), (std::vector<std::string>{"Host", "Content-Type", "Accept", "Content-Length"}));
  EXPECT_EQ(last.body, "abc");
  EXPECT_EQ(last.header("Accept"), "application/x-protobuf");

  // An empty POST still says so; a large one does not ask to continue.
  ASSERT_TRUE(fetch(io, client, http::Request("POST", server.url("/empty"))));
  EXPECT_EQ(names_of(server.last().headers), (std::vector<std::string>{"Host", "Content-Length"}));
  EXPECT_EQ(server.last().header("Content-Length"), "0");
  ASSERT_TRUE(fetch(io, client, http::Request("PUT", server.url("/big"), {}, std::string(3 << 20, 'x'))));
  EXPECT_EQ(names_of(server.last().headers), (std::vector<std::string>{"Host", "Content-Length"}));
  EXPECT_EQ(server.last().body.size(), 3u << 20);
  EXPECT_EQ(server.last().method, "PUT");

  // The user agent of the settings, when there is one.
  auto agent = client_on(io, {.user_agent = "zarnet-runner/0.0.0", .proxy = http::Proxy::none()});
  ASSERT_TRUE(fetch(io, agent, http::Request("DELETE", server.url("/x"), {{"X-Empty", ""}})));
  EXPECT_EQ(server.last().method, "DELETE");
  EXPECT_EQ(server.last().header("User-Agent"), "zarnet-runner/0.0.0");
  EXPECT_EQ(server.last().header("X-Empty"), "");
}

TEST(HttpClient, TheUrlGoesOutAsWritten) {
  RawServer raw;
  asio::io_context io;
  auto client = client_on(io);
  auto answer = asio::co_spawn(io, client.request(http::Request("GET", raw.url("/a/../b//c?q=%41&r"))), asio::use_future);
  std::thread io_thread([&] { io.run(); });
  const auto head = raw.accept_request();
  raw.send("HTTP/1.1 204 No Content\r\n\r\n");
  io_thread.join();
  EXPECT_TRUE(answer.get());
  EXPECT_TRUE(head.starts_with("GET /a/../b//c?q=%41&r HTTP/1.1\r\nHost: 127.0.0.1:")) << head;
}

TEST(HttpClient, RefusesHeadersThatCouldSmuggleOthers) {
  HttpServer server;
  asio::io_context io;
  auto client = client_on(io);
  for (const auto& bad : std::vector<http::Request>{
           http::Request("GET", server.url("/"), {{"X-Token", "a\r\nX-Evil: 1"}}),
           http::Request("GET", server.url("/"), {{"X-Token", std::string("a\0b", 3)}}),
           http::Request("GET", server.url("/"), {{"Bad Name", "v"}}),
           http::Request("GE T", server.url("/")),
       }) {
    auto r = fetch(io, client, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::InvalidHeader);
    EXPECT_EQ(r.error().text().find("a\r\n"), std::string::npos);
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(http::Client::create(io.get_executor(), {.user_agent = "a\nb"}));
}

// ---------------------------------------------------------------------------------
// What comes back

TEST(HttpClient, AnswersWithStatusReasonHeadersAndBody) {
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
  EXPECT_EQ(r->reason, "Bad Gateway");
  EXPECT_EQ(r->header("content-type"), "text/html");
  EXPECT_EQ(r->header("X-TWO"), "1");
  EXPECT_EQ(r->body, "<html>no</html>");
  EXPECT_EQ(r->url, server.url("/refused"));
  EXPECT_FALSE(r->truncated);

  auto odd = fetch(io, client, http::Request("GET", server.url("/odd")));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->status, 599u);
  EXPECT_EQ(odd->reason, "");
  EXPECT_EQ(http::status_text(502), "502 Bad Gateway");
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
}

TEST(HttpClient, ABodyLimitCutsTheAnswerAndReadsNoMore) {
  HttpServer server;
  const std::string big(3 << 20, 'b');
  server.answer("/big", zarnet_testing::Response{.status = 200, .body = big});
  asio::io_context io;
  auto client = client_on(io);
  constexpr std::size_t limit = 2 << 20;
  auto cut = fetch(io, client, limited(server.url("/big"), limit));
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_EQ(cut->body.size(), limit);
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->status, 200u);
  for (std::size_t n : {big.size(), big.size() + 1}) {
    auto whole = fetch(io, client, limited(server.url("/big"), n));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body.size(), big.size());
    EXPECT_FALSE(whole->truncated);
  }
}

TEST(HttpClient, RedirectsAreAnswersUnlessTheSettingsFollowThem) {
  HttpServer server;
  server.answer("/from", zarnet_testing::Response{.status = 302, .headers = {{"Location", "/to"}}});
  server.answer("/to", zarnet_testing::Response{.status = 200, .body = "here"});
  server.answer("/loop", zarnet_testing::Response{.status = 301, .headers = {{"Location", "/loop"}}});
  asio::io_context io;
  auto plain = client_on(io);
  auto r = fetch(io, plain, http::Request("GET", server.url("/from")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302u);
  EXPECT_EQ(r->header("Location"), "/to");

  auto following = client_on(io, {.proxy = http::Proxy::none(), .max_redirects = 3});
  auto f = fetch(io, following, http::Request("GET", server.url("/from")));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 200u);
  EXPECT_EQ(f->body, "here");
  EXPECT_EQ(f->url, server.url("/to"));
  auto loop = fetch(io, following, http::Request("GET", server.url("/loop")));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind, Kind::Redirects);
}

TEST(HttpClient, ReusesItsConnections) {
  HttpServer server;
  server.fallback([](const zarnet_testing::Request&) { return zarnet_testing::Response{.status = 200, .body = "ok"}; });
  asio::io_context io;
  auto client = client_on(io);
  auto copy = client;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fetch(io, i % 2 ? copy : client, http::Request("GET", server.url("/n"))));
  EXPECT_EQ(server.connections_accepted(), 1u);

  // Without reuse each request and each redirect has a connection of its own.
  server.answer("/hop", zarnet_testing::Response{.status = 302, .headers = {{"Location", "/n"}}});
  auto fresh = client_on(io, {.proxy = http::Proxy::none(), .max_redirects = 1, .reuse_connections = false});
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(fetch(io, fresh, http::Request("GET", server.url("/hop"))));
  EXPECT_EQ(server.connections_accepted(), 5u);
}

// ---------------------------------------------------------------------------------
// Failures

TEST(HttpClient, FailuresAreErrorsOfTheirKind) {
  asio::io_context io;
  auto client = client_on(io);
  const auto closed = "http://127.0.0.1:" + std::to_string(free_port()) + "/x?token=secret";
  struct Case {
    std::string url;
    Kind kind;
  };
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

TEST(HttpClient, TimeOutsOfTheSettings) {
  HttpServer server;
  server.answer("/hold", zarnet_testing::Hold{});
  asio::io_context io;
  auto client = client_on(io, {.proxy = http::Proxy::none(), .total_timeout = 50ms});
  auto r = fetch(io, client, http::Request("GET", server.url("/hold")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Timeout);
  EXPECT_EQ(client.transfers(), 0u);
}

// ---------------------------------------------------------------------------------
// Abandoning a request

TEST(HttpClient, ALongPollThatLosesARaceIsClosedAtOnce) {
  HttpServer server;
  server.answer("/v1/agents/decisions/wait", zarnet_testing::Hold{});
  asio::io_context io;
  auto client = client_on(io);
  const auto start = std::chrono::steady_clock::now();
  auto r = run(io, [&]() -> awaitable<std::size_t> {
    auto poll = client.request(http::Request("POST", server.url("/v1/agents/decisions/wait"), {}, "x"));
    auto winner = co_await async::race(std::move(poll), async::sleep(100ms));
    co_return winner.index();
  }());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r, 1u);
  EXPECT_LT(took, 1s);
  EXPECT_EQ(client.transfers(), 0u);
  EXPECT_TRUE(server.wait_holds_closed(1, 2s));
  EXPECT_EQ(server.holds_open(), 0u);
  // The client goes on working after it.
  server.answer("/after", zarnet_testing::Response{.status = 200});
  EXPECT_TRUE(fetch(io, client, http::Request("GET", server.url("/after"))));
}

TEST(HttpClient, WorksFromManyThreadsAtOnce) {
  HttpServer server;
  server.fallback([](const zarnet_testing::Request& r) { return zarnet_testing::Response{.status = 200, .body = r.target}; });
  server.answer("/hold", zarnet_testing::Hold{});
  asio::thread_pool pool(4);
  auto created = http::Client::create(pool.get_executor(), {.proxy = http::Proxy::none()});
  ASSERT_TRUE(created);
  auto client = *created;
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 48; ++i) {
    // Each task on a strand of its own, as races on a pool of threads need.
    calls.push_back(asio::co_spawn(asio::make_strand(pool), [&client, &server, i]() -> awaitable<bool> {
      if (i % 4 == 0) {
        // Some lose a race against a short timer on the way.
        auto r = co_await async::timeout(5ms, client.request(http::Request("GET", server.url("/hold"))));
        co_return !r;
      }
      const auto path = "/n/" + std::to_string(i);
      auto r = co_await client.request(http::Request("GET", server.url(path)));
      co_return r && r->body == path;
    }, asio::use_future));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get());
  EXPECT_EQ(client.transfers(), 0u);
  // Those abandoned after they reached the server are closed there too.
  for (int i = 0; i < 200 && server.holds_open() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.holds_open(), 0u);
  pool.join();
}

// Each loop has its own multi handle and connections: a request runs on the loop that
// asked for it, and one from elsewhere on the first loop.
TEST(HttpClient, RunsEachRequestOnTheLoopThatAskedForIt) {
  HttpServer server;
  server.fallback([](const zarnet_testing::Request&) { return zarnet_testing::Response{.status = 200, .body = "ok"}; });
  server.answer("/hold", zarnet_testing::Hold{});
  async::Loops loops(2);
  auto created = http::Client::create(loops, {.proxy = http::Proxy::none()});
  ASSERT_TRUE(created);
  const auto& client = *created;
  const auto get_twice = [&](asio::any_io_executor on) {
    auto task = [&]() -> awaitable<bool> {
      const auto thread = std::this_thread::get_id();
      bool ok = true;
      for (int i = 0; i < 2; ++i) {
        auto r = co_await client.request(http::Request("GET", server.url("/n")));
        ok = ok && r && r->status == 200 && std::this_thread::get_id() == thread;
      }
      co_return ok;
    };
    return asio::co_spawn(on, task(), asio::use_future).get();
  };
  EXPECT_TRUE(get_twice(loops.executors()[0]));
  EXPECT_EQ(server.connections_accepted(), 1u);
  EXPECT_TRUE(get_twice(asio::make_strand(loops.executors()[1])));
  EXPECT_EQ(server.connections_accepted(), 2u);
  asio::thread_pool elsewhere(1);
  EXPECT_TRUE(get_twice(elsewhere.get_executor()));
  EXPECT_EQ(server.connections_accepted(), 2u);

  // A request that loses a race on the second loop is closed at once there too.
  auto lose = [&]() -> awaitable<bool> {
    auto r = co_await async::timeout(20ms, client.request(http::Request("GET", server.url("/hold"))));
    co_return !r;
  };
  EXPECT_TRUE(asio::co_spawn(loops.executors()[1], lose(), asio::use_future).get());
  EXPECT_EQ(client.transfers(), 0u);
  for (int i = 0; i < 200 && server.holds_open() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.holds_open(), 0u);
  elsewhere.join();
}

// ---------------------------------------------------------------------------------
// Streaming

TEST(HttpClient, StreamsABodyAsItArrives) {
  RawServer raw;
  asio::io_context io;
  auto client = client_on(io);
  std::promise<void> first_read;
  std::thread server([&] {
    raw.accept_request();
    raw.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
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
      if (!piece || piece->empty()) break;
      got.push_back(*piece);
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
  for (int i = 0; body.size() < (3u << 20); ++i) body += std::to_string(i) + ",";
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
      raw.send(announced ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"
                         : std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"));
      raw.send(body);
      raw.close();
    });
    auto got = run(io, [&]() -> awaitable<std::string> {
      auto stream = co_await client.open(http::Request("GET", raw.url("/big")));
      if (!stream) co_return std::string();
      auto rest = co_await stream->rest();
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
  std::optional<http::Stream> stream;
  ASSERT_TRUE(asio::co_spawn(loop, [&]() -> awaitable<bool> {
    auto opened = co_await client.open(http::Request("GET", raw.url("/big")));
    if (!opened) co_return false;
    stream.emplace(std::move(*opened));
    co_return true;
  }(), asio::use_future).get());
  asio::thread_pool elsewhere(1);
  std::string got;
  const auto read_on = [&](asio::any_io_executor on) {
    return asio::co_spawn(on, [&]() -> awaitable<bool> {
      auto piece = co_await stream->next();
      if (!piece) co_return false;
      got += *piece;
      co_return !piece->empty();
    }(), asio::use_future).get();
  };
  for (int i = 0; read_on(i % 2 == 0 ? loop : elsewhere.get_executor()); ++i) {
  }
  server.join();
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body);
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
  EXPECT_EQ(client.transfers(), 0u);
  EXPECT_TRUE(raw.closed_within(2s));
}

// ---------------------------------------------------------------------------------
// TLS

class HttpTls : public testing::Test {
 protected:
  zarnet_testing::TestCa ca;
};

TEST_F(HttpTls, TrustsTheTestCaOnlyWhenTold) {
  HttpServer server({.tls = ca.leaf({"127.0.0.1", "localhost"})});
  server.answer("/secure", zarnet_testing::Response{.status = 200, .body = "tls"});
  asio::io_context io;
  {
    zarnet_testing::TrustCa trust(ca);
    auto client = client_on(io);
    auto r = fetch(io, client, http::Request("GET", server.url("/secure")));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "tls");
  }
  // The system's store alone does not know the test CA.
  zarnet_testing::ScopedEnv no_bundle("CURL_CA_BUNDLE", std::nullopt);
  zarnet_testing::ScopedEnv no_file("SSL_CERT_FILE", std::nullopt);
  zarnet_testing::ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);
  auto client = client_on(io);
  auto r = fetch(io, client, http::Request("GET", server.url("/secure")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Tls) << r.error().text();
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HttpTls, RefusesACertificateForAnotherName) {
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
  EXPECT_TRUE(server.last().header("Via")) << "the request did not pass the proxy";
  EXPECT_FALSE(server.last().header("Proxy-Authorization"));
  // HTTPS goes through a tunnel, still verified end to end.
  auto s = fetch(io, client, http::Request("GET", secure.url("/tunnel")));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->body, "tunnel");

  // Without the credentials the proxy answers itself.
  auto anonymous = client_on(io, {.proxy = http::Proxy::at(proxy.url(""))});
  auto refused = fetch(io, anonymous, http::Request("GET", server.url("/plain")));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 407u);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HttpProxy, ReachesAServerThroughSocks5) {
  Microsocks socks;
  ASSERT_TRUE(socks.running()) << "microsocks is not installed";
  HttpServer server;
  server.fallback([](const zarnet_testing::Request&) { return zarnet_testing::Response{.status = 200, .body = "socks"}; });
  asio::io_context io;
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
  zarnet_testing::ScopedEnv http_proxy("http_proxy", proxy.url());
  zarnet_testing::ScopedEnv all_proxy("ALL_PROXY", std::nullopt);
  asio::io_context io;
  {
    zarnet_testing::ScopedEnv no_proxy("NO_PROXY", std::nullopt);
    zarnet_testing::ScopedEnv no_proxy_lower("no_proxy", std::nullopt);
    auto client = client_on(io, {.proxy = http::Proxy::environment()});
    ASSERT_TRUE(fetch(io, client, http::Request("GET", server.url("/env"))));
    EXPECT_TRUE(server.last().header("Via"));
  }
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
  EXPECT_FALSE(server.last().header("Via"));
}

TEST(HttpClient, RefusesProxyAddressesItCannotUse) {
  asio::io_context io;
  for (const char* bad : {"127.0.0.1:3128", "ftp://127.0.0.1:21", "http://", "socks9://h:1", "user:pw@host"}) {
    auto c = http::Client::create(io.get_executor(), {.proxy = http::Proxy::at(bad)});
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().kind, Kind::InvalidProxy);
    EXPECT_EQ(c.error().text().find("pw"), std::string::npos);
  }
}

}  // namespace
}  // namespace zarnet_platform
