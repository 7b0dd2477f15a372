/*
 * Runs the relay's connection pool against loopback servers and checks what each post returns, how
 * many connections the server saw and how many the pool keeps idle afterwards. Well-behaved
 * exchanges go to the shared HTTP test server, while broken, interim or oddly framed answers come
 * from a raw server that runs on its own thread and counts under a mutex. A test takes a target
 * from a URL, builds a new pool on the fixture's loop and runs a coroutine there until it ends.
 * The idle count is the main evidence: 1 after an answer whose end was certain, 0 after a failure
 * or a body that ended with the connection.
 */
#include "relay/upstream.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zarnet_testing/co_assert.hpp"
#include "zarnet_testing/http_server.hpp"
#include "zarnet_testing/run.hpp"
#include "zarnet_testing/test_ca.hpp"

namespace zarnet_runner::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Upstream = Shared::Upstream;

// The deadline is an absolute time, so it is taken anew for each post. Twenty seconds is far more
// than a loopback call needs, and it still ends a post that would otherwise hang.
std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + 20s; }

const zarnet_platform::http::Headers json_headers{{"Content-Type", "application/json"}, {"x-api-key", "real"}};

// A loopback server that misbehaves on purpose, on a thread of its own: on every
// connection it reads one request (its head and a body of announced length), writes
// `answer` byte for byte, and closes without a word.
class RawServer {
public:
  // The acceptor member is already bound and listening here, so url() works as soon as the
  // constructor returns. The accept loop is queued before the thread starts, because run() returns
  // at once when the context has no work.
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The pending accept would keep run() going for ever, so the loop is stopped first. The join
  // must come before the members are destroyed, since the thread uses them until run() returns.
  ~RawServer() {
    io_.stop();
    thread_.join();
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  // The port is read back from the acceptor, because binding to port 0 lets the system choose a
  // free one.
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", acceptor_.local_endpoint().port(), path);
  }
  std::size_t accepted() const {
    const std::lock_guard lock(mutex_);
    return accepted_;
  }
  std::size_t requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits until n connections have been closed by the server.
  bool wait_closed(std::size_t n, std::chrono::milliseconds within) const {
    // The count is cumulative and is tested before any waiting, so a close that came before the
    // call is not missed. The result is false when the time runs out with fewer than n closes.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return closed_ >= n; });
  }

private:
  asio::awaitable<void> accept() {
    for (;;) {
      // as_tuple turns a failed accept into a value instead of an exception, and the loop then
      // ends quietly.
      auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      {
        const std::lock_guard lock(mutex_);
        ++accepted_;
      }
      // Each connection gets a coroutine of its own, so a slow one does not hold up the next
      // accept. It was counted before this point, so closed_ can never exceed accepted_.
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    asio::streambuf in;
    // head_size counts the bytes up to and including the blank line. The buffer may already hold
    // part of the body behind them, so the head is cut by this size and not by the buffer's.
    if (auto [error, head_size] = co_await asio::async_read_until(socket, in, "\r\n\r\n", use_tuple); !error) {
      std::string head(static_cast<const char*>(in.data().data()), head_size);
      // Header names may come in any case, so the search below works on a lowercase copy. Taking
      // unsigned char matters, as std::tolower is undefined for negative values.
      std::ranges::transform(head, head.begin(), [](unsigned char c) { return std::tolower(c); });
      std::size_t length = 0;
      if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        // The 17 skipped characters are the line break (2) and "content-length:" (15). std::stoul
        // passes over the space that follows, so "content-length: 2" gives 2. Without the header
        // the length stays 0 and no body is awaited.
        length = std::stoul(head.substr(at + 17));
      }
      // Only the missing part is read. With a head of 150 bytes, 152 in the buffer and a length of
      // 2, have is 2 and the read is skipped; waiting for bytes that already came would hang.
      const auto have = in.size() - head_size;
      if (have < length) co_await asio::async_read(socket, in, asio::transfer_exactly(length - have), use_tuple);
      {
        const std::lock_guard lock(mutex_);
        ++requests_;
      }
      // An empty answer stands for a server that takes the request and closes without a reply.
      if (!answer_.empty()) co_await asio::async_write(socket, asio::buffer(answer_), use_tuple);
    }
    // The client may have closed first, so the overloads that report an error are used; the others
    // would throw out of the coroutine before the close is counted.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    {
      // Counted only after close(), so that a waiter woken by this knows the socket is already
      // gone.
      const std::lock_guard lock(mutex_);
      ++closed_;
    }
    changed_.notify_all();
  }

  std::string answer_;
  asio::io_context io_;
  // Declared after io_, which it is built from, and so destroyed before it.
  tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::size_t accepted_ = 0;
  std::size_t requests_ = 0;
  std::size_t closed_ = 0;
};

TEST(UpstreamTarget, ReadsHttpAndHttpsUrls) {
  struct Case {
    std::string_view url;
    bool tls;
    std::string_view host, port, authority, path;
  };
  // A missing port becomes the scheme's own, 443 for https, and a missing path becomes "/". The
  // authority keeps the brackets of an IPv6 address and leaves out a port that was not written,
  // while the host drops the brackets. The scheme is matched in any case, but the host keeps its
  // spelling.
  for (const auto& c : std::initializer_list<Case>{
           {"http://127.0.0.1:8080/v1/messages", false, "127.0.0.1", "8080", "127.0.0.1:8080", "/v1/messages"},
           {"https://api.example.com/v1/messages?beta=true", true, "api.example.com", "443", "api.example.com",
            "/v1/messages?beta=true"},
           {"http://[::1]:9/x", false, "::1", "9", "[::1]:9", "/x"},
           {"HTTPS://Example.com", true, "Example.com", "443", "Example.com", "/"},
       }) {
    const auto target = upstream::target_of(c.url);
    ASSERT_TRUE(target) << c.url;
    EXPECT_EQ(target->tls, c.tls) << c.url;
    EXPECT_EQ(target->host, c.host) << c.url;
    EXPECT_EQ(target->port, c.port) << c.url;
    EXPECT_EQ(target->authority, c.authority) << c.url;
    EXPECT_EQ(target->path, c.path) << c.url;
  }
  // What the platform's client forwards instead.
  for (const auto url : {"ftp://example.com/x", "http://user:pw@example.com/x", "http:///x", "http://example.com:/x",
                         "not a url", "socks5://example.com/x"}) {
    EXPECT_FALSE(upstream::target_of(url)) << url;
  }
}

// One loop thread for the pool, as the relay runs it.
class UpstreamTest : public ::testing::Test {
protected:
  zarnet_testing::TestCa ca;
  // Declared after the CA it is built from and before any test body runs, so the trust is in place
  // when pool() asks for the TLS settings.
  zarnet_testing::TrustCa trust{ca};
  asio::io_context io;

  // Each call gives a new pool with no idle connections. If the TLS settings fail, the test is
  // marked as failed and a null pointer is passed on, because reading the value of a failed result
  // is not allowed.
  std::shared_ptr<Upstream> pool() {
    auto tls = upstream::tls_settings();
    EXPECT_TRUE(tls) << (tls ? "" : tls.error());
    return std::make_shared<Upstream>(io.get_executor(), tls ? *tls : nullptr);
  }
};

TEST_F(UpstreamTest, PostsAndKeepsOneConnectionForCallsInARowOverHttpAndHttps) {
  // The sizes run from an empty body to 16 MiB, so bodies that fit in one read and bodies that
  // need many both pass over the same connection.
  const std::vector<std::size_t> sizes{0, 1024, 1u << 20, 3u << 20, 6u << 20, 16u << 20};
  for (const bool tls : {false, true}) {
    zarnet_testing::HttpServer server{{.tls = tls ? std::optional(ca.leaf()) : std::nullopt}};
    server.route("POST", "/v1/messages", [](const zarnet_testing::Request& r) {
      // Echoing the body checks both directions at once: a byte lost on the way out or back shows
      // up in the comparison below.
      return zarnet_testing::Response{.headers = {{"Content-Type", "application/json"}}, .body = r.body};
    });
    auto upstream = pool();
    const auto target = *upstream::target_of(server.url("/v1/messages"));
    zarnet_testing::run(io, [&]() -> asio::awaitable<void> {
      for (const auto size : sizes) {
        const std::string body(size, 'b');
        auto reply = co_await upstream->post(target, json_headers, body, soon());
        // The detail is recorded before the check that leaves the coroutine. gtest's own ASSERT
        // macros use a plain return, which a coroutine may not contain, hence CO_ASSERT in these
        // bodies.
        if (!reply) ADD_FAILURE() << reply.error().detail;
        CO_ASSERT(reply);
        EXPECT_EQ(reply->status, 200u);
        EXPECT_EQ(reply->content_type, "application/json");
        EXPECT_EQ(reply->body.size(), size);
        EXPECT_EQ(reply->body, body);
        // Room for the usage reader past the end.
        EXPECT_GE(reply->body.capacity() - reply->body.size(), 64u);
        EXPECT_EQ(upstream->idle(), 1u);
      }
    });
    // Six posts over one accepted connection show real reuse; the idle count alone would also be 1
    // if each call had opened a new connection and dropped the old one.
    EXPECT_EQ(server.connections_accepted(), 1u) << (tls ? "https" : "http");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), sizes.size());
    // The requests are in the order of sizes, so the first is the empty post, which must still
    // announce a length of 0. Host carries the port because it is not the scheme's default.
    EXPECT_EQ(requests[0].header("Host"), fmt::format("127.0.0.1:{}", server.port()));
    EXPECT_EQ(requests[0].header("User-Agent"), "zarnet-runner/0.0.0");
    EXPECT_EQ(requests[0].header("x-api-key"), "real");
    EXPECT_EQ(requests[0].header("Content-Length"), "0");
    EXPECT_EQ(requests.back().body.size(), sizes.back());
  }
}

// What a failed post says, for a test's message.
std::string said(const std::expected<upstream::Reply, upstream::Failure>& reply) {
  return reply ? fmt::format("status {}", reply->status)
               : fmt::format("answered {}: {}", reply.error().answered, reply.error().detail);
}

// One post of "{}" to the raw server, run to its end on the fixture's loop.
std::expected<upstream::Reply, upstream::Failure> post_once(asio::io_context& io, Upstream& upstream,
                                                            const RawServer& server) {
  const auto target = *upstream::target_of(server.url("/v1/messages"));
  // The outer optional tells a coroutine that never stored a result from a post that failed, and
  // the first is turned into a failure below.
  std::optional<std::expected<upstream::Reply, upstream::Failure>> reply;
  zarnet_testing::run(io, [&]() -> asio::awaitable<void> {
    reply = co_await upstream.post(target, json_headers, "{}", soon());
  });
  if (!reply) return std::unexpected(upstream::Failure{.detail = "the post did not end"});
  return std::move(*reply);
}

// The announced 11 bytes are exactly {"ok":true}. A change to the body needs the same change to
// the length, or the client would wait for more or leave bytes over.
constexpr std::string_view small_answer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";

TEST_F(UpstreamTest, RetriesOnAFreshConnectionWhenTheServerClosedAKeptOne) {
  // Keep-alive by HTTP/1.1's default, then closed without a word, each time while the
  // connection idles in the pool (the close comes while nothing reads it). Many rounds:
  // what it proves lies in the order of the loop's events.
  constexpr std::size_t rounds = 30;
  RawServer server{std::string(small_answer)};
  auto upstream = pool();
  const auto target = *upstream::target_of(server.url("/v1/messages"));
  zarnet_testing::run(io, [&]() -> asio::awaitable<void> {
    for (std::size_t round = 1; round <= rounds; ++round) {
      const auto reply = co_await upstream->post(target, json_headers, "{}", soon());
      EXPECT_TRUE(reply) << said(reply) << " in round " << round;
      CO_ASSERT(reply);
      EXPECT_EQ(reply->status, 200u);
      EXPECT_EQ(reply->body, R"({"ok":true})");
      // The answer has a complete body and no "Connection: close", so the pool must keep the
      // connection even though the server is about to close it.
      EXPECT_EQ(upstream->idle(), 1u);
      // The kept connection is closed before the next call takes it; every other
      // round the loop sees the close first.
      CO_ASSERT(server.wait_closed(round, 5s));
      if (round % 2 == 0) {
        // Suspending here gives the loop time to see the close while the connection is idle. In
        // odd rounds the next post starts straight away and meets a connection that is closed but
        // not yet known to be.
        asio::steady_timer pause(io, 5ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
    }
  });
  // Thirty rounds must give thirty connections and thirty requests read: each dead connection was
  // replaced once, and no request reached the server twice.
  EXPECT_EQ(server.accepted(), rounds);
  EXPECT_EQ(server.requests(), rounds);
}

TEST_F(UpstreamTest, AFreshConnectionThatBreaksIsNotRetried) {
  struct Case {
    std::string_view name;
    std::string answer;
    bool answered;
  };
  // The flag turns on whether an answer had begun. The second case announces 100 bytes and sends
  // 11; in the third the chunk size 10 is hexadecimal, so 16 bytes are due and 10 come.
  const Case cases[] = {
      {"closed before answering", "", false},
      {"closed in a body of announced length",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"partial\":", true},
      {"closed in a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server{c.answer};
    auto upstream = pool();
    const auto reply = post_once(io, *upstream, server);
    EXPECT_FALSE(reply) << said(reply);
    // The error may only be read when there is one, so a case that wrongly succeeded is left here.
    if (reply) continue;
    EXPECT_EQ(reply.error().answered, c.answered) << reply.error().detail;
    EXPECT_EQ(upstream->idle(), 0u);
    // One accepted connection means no second attempt. A retry suits only a kept connection that
    // went stale; here the server may already have acted on the request.
    EXPECT_EQ(server.accepted(), 1u);
  }
}

TEST_F(UpstreamTest, RefusesAServerItCannotTrustBeforeSendingAnything) {
  zarnet_testing::TestCa stranger;
  struct Case {
    std::string_view name;
    zarnet_testing::Leaf leaf;
  };
  // The first leaf has the right name but an unknown issuer, the second a trusted issuer but the
  // name example.org, while the target is a loopback address. The chain and the name are thus
  // checked separately.
  const Case cases[] = {
      {"signed by a CA that is not trusted", stranger.leaf()},
      {"made out to another name", ca.leaf({"example.org"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zarnet_testing::HttpServer server{{.tls = c.leaf}};
    server.route("POST", "/v1/messages", [](const zarnet_testing::Request&) { return zarnet_testing::Response{}; });
    auto upstream = pool();
    const auto target = *upstream::target_of(server.url("/v1/messages"));
    zarnet_testing::run(io, [&]() -> asio::awaitable<void> {
      const auto reply = co_await upstream->post(target, json_headers, "{}", soon());
      EXPECT_FALSE(reply) << said(reply);
      CO_ASSERT(!reply);
      EXPECT_FALSE(reply.error().answered);
      // The detail must mention TLS, otherwise a failure of another kind, such as a refused
      // connection, would pass as the refusal meant here.
      EXPECT_NE(reply.error().detail.find("TLS"), std::string::npos) << reply.error().detail;
      EXPECT_EQ(upstream->idle(), 0u);
    });
    // The server never saw a request, so the API key in the headers did not leave before the
    // handshake was verified.
    EXPECT_EQ(server.request_count(), 0u);
  }
}

TEST_F(UpstreamTest, ReadsChunkedTrickledAndEmptyBodiesWhole) {
  std::string large(100'000, 'x');
  // Every seventh byte becomes a letter that depends on its place: 0, 7 and 14 give a, h and o.
  // The pattern repeats only after 182 bytes, so most lost, doubled or swapped pieces change the
  // text.
  for (std::size_t i = 0; i < large.size(); i += 7) large[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::string_view name;
    zarnet_testing::Response response;
  };
  const zarnet_testing::Headers json{{"Content-Type", "application/json"}};
  const Case cases[] = {
      {"chunked", {.headers = json, .body = large, .chunked = true}},
      {"trickled, of announced length", {.headers = json, .body = large.substr(0, 20'000), .trickle = 1000}},
      {"trickled in chunks", {.headers = json, .body = large.substr(0, 20'000), .chunked = true, .trickle = 1000}},
      {"204 without a body", {.status = 204}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zarnet_testing::HttpServer server;
    server.answer("/v1/messages", c.response);
    auto upstream = pool();
    const auto target = *upstream::target_of(server.url("/v1/messages"));
    zarnet_testing::run(io, [&]() -> asio::awaitable<void> {
      // Twice, the second time over the kept connection.
      for (int call = 0; call < 2; ++call) {
        const auto reply = co_await upstream->post(target, json_headers, "{}", soon());
        EXPECT_TRUE(reply) << said(reply);
        CO_ASSERT(reply);
        EXPECT_EQ(reply->status, c.response.status);
        // The headers in these cases hold nothing but Content-Type, so an empty list, as with the
        // 204, must come back as no content type and not as an empty string.
        EXPECT_EQ(reply->content_type.has_value(), !c.response.headers.empty());
        EXPECT_EQ(reply->body.size(), c.response.body.size());
        // Compared inside EXPECT_TRUE, so a mismatch does not print two bodies of up to 100,000
        // bytes.
        EXPECT_TRUE(reply->body == c.response.body);
        EXPECT_GE(reply->body.capacity() - reply->body.size(), 64u);
        EXPECT_EQ(upstream->idle(), 1u);
      }
    });
    // Both calls shared one connection, so the first answer was read exactly to its end; bytes
    // left over would have been taken for the start of the second.
    EXPECT_EQ(server.connections_accepted(), 1u);
  }
}

TEST_F(UpstreamTest, SkipsInterimAnswersAndReadsBodiesFramedByChunksOrTheClose) {
  struct Case {
    std::string_view name;
    std::string answer;
    std::string_view body;
    bool kept;  // whether the connection may carry the next call
  };
  const std::string interim_103 = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n";
  const std::string chunked_head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // An interim answer ends at its blank line and the real one follows. In the trailer case the
  // chunks of 5 and 6 bytes join to the 11 of {"ok":true}, and the trailer line must be read as
  // well, or it would spoil the next call. An answer with neither a length nor chunks ends only
  // with the connection, which therefore cannot be kept.
  const Case cases[] = {
      {"103 first", interim_103 + std::string(small_answer), R"({"ok":true})", true},
      {"100 and 103 first", "HTTP/1.1 100 Continue\r\n\r\n" + interim_103 + std::string(small_answer),
       R"({"ok":true})", true},
      // Here rather than from HttpServer, whose serializer (Beast's) ends an empty
      // chunked body twice.
      {"chunked and empty", chunked_head + "0\r\n\r\n", "", true},
      {"chunked with a trailer", chunked_head + "5\r\n{\"ok\"\r\n6\r\n:true}\r\n0\r\nX-Checksum: 1\r\n\r\n",
       R"({"ok":true})", true},
      {"up to the close",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{\"ok\":true}", R"({"ok":true})",
       false},
      {"103 first, then up to the close",
       interim_103 + "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"ok\":true}", R"({"ok":true})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server{c.answer};
    auto upstream = pool();
    const auto reply = post_once(io, *upstream, server);
    EXPECT_TRUE(reply) << said(reply);
    if (!reply) continue;
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->content_type, "application/json");
    EXPECT_EQ(reply->body, c.body);
    EXPECT_GE(reply->body.capacity() - reply->body.size(), 64u);
    EXPECT_EQ(upstream->idle(), c.kept ? 1u : 0u);
  }
}

TEST_F(UpstreamTest, ADeadlineEndsTheCallAndDropsItsConnection) {
  for (const bool reused : {false, true}) {
    SCOPED_TRACE(reused ? "on a kept connection" : "on a fresh connection");
    zarnet_testing::HttpServer server;
    server.answer("/v1/ok", zarnet_testing::Response{.body = "{}"});
    // This route takes the request and gives no answer, so only the deadline can end the post.
    server.answer("/v1/messages", zarnet_testing::Hold{});
    auto upstream = pool();
    zarnet_testing::run(io, [&]() -> asio::awaitable<void> {
      // A first call to the other route leaves one idle connection in the pool, and the held post
      // then has to take it.
      if (reused) {
        const auto warm_target = *upstream::target_of(server.url("/v1/ok"));
        const auto warm = co_await upstream->post(warm_target, json_headers, "{}", soon());
        CO_ASSERT(warm);
        CO_ASSERT(upstream->idle() == 1u);
      }
      const auto target = *upstream::target_of(server.url("/v1/messages"));
      const auto started = std::chrono::steady_clock::now();
      const auto reply = co_await upstream->post(target, json_headers, "{}", started + 300ms);
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_FALSE(reply) << said(reply);
      CO_ASSERT(!reply);
      EXPECT_FALSE(reply.error().answered);
      EXPECT_NE(reply.error().detail.find("ran out of time"), std::string::npos) << reply.error().detail;
      // The lower bound shows that the deadline ended the call and not an earlier error. The upper
      // one is loose on purpose, so a busy machine does not fail the test.
      EXPECT_GE(took, 300ms);
      EXPECT_LT(took, 10s);
      EXPECT_EQ(upstream->idle(), 0u);
    });
    // The held request saw its connection go.
    EXPECT_TRUE(server.wait_holds_closed(1, 5s));
    // In the reused round this also shows that running out of time is not treated like a stale
    // connection: nothing was retried on a new one.
    EXPECT_EQ(server.connections_accepted(), 1u);
  }
}

// The names are the relay's own; a value may come from elsewhere (a key, the sandbox's
// anthropic-version).
TEST_F(UpstreamTest, RefusesAHeaderValueThatCannotBeSentWithoutConnecting) {
  // CR, LF and NUL are each tried, since any of them could end the header early. The NUL value
  // gives its length of 9 (4 + 1 + 4), because a string built from the bare literal would stop at
  // "real".
  const zarnet_platform::http::Headers cases[] = {
      {{"x-api-key", "real\r\nX-Injected: yes"}},
      {{"x-api-key", "real\nX-Injected: yes"}},
      {{"x-api-key", "real\rX-Injected: yes"}},
      {{"x-api-key", std::string("real\0more", 9)}},
      {{"Content-Type", "application/json"}, {"anthropic-version", "2023-06-01\r\n\r\nPOST /other HTTP/1.1"}},
  };
  zarnet_testing::HttpServer server;
  server.route("POST", "/v1/messages", [](const zarnet_testing::Request&) { return zarnet_testing::Response{}; });
  auto upstream = pool();
  const auto target = *upstream::target_of(server.url("/v1/messages"));
  for (const auto& headers : cases) {
    // The refused header is the last one in each case. The debug format prints its control
    // characters as escapes, which keeps the trace on one line.
    SCOPED_TRACE(fmt::format("{:?}", headers.back().value));
    zarnet_testing::run(io, [&]() -> asio::awaitable<void> {
      const auto reply = co_await upstream->post(target, headers, "{}", soon());
      EXPECT_FALSE(reply) << said(reply);
      CO_ASSERT(!reply);
      EXPECT_FALSE(reply.error().answered);
    });
  }
  // Checked once after all the cases: the values were refused before any connection was opened, so
  // nothing could have reached the server.
  EXPECT_EQ(server.connections_accepted(), 0u);
  EXPECT_EQ(upstream->idle(), 0u);
}

}  // namespace
}  // namespace zarnet_runner::relay
