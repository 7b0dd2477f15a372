/*
 * Checks how the relay reads a model server's URL and how its connection pool posts to that
 * server. The URL cases need no network. The posting test starts a local server, once plain and
 * once with a certificate from the fixture's own authority, sends bodies of growing size one after
 * another through one pool, and then compares the replies, the pool's idle count and the server's
 * own count of connections. The pool works on the fixture's loop, so posts make progress only
 * inside `run`.
 */
#include "../src/relay_upstream.hpp"

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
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

// Counted from the moment of the call, so each post gets its own 20 seconds rather than a share of
// one deadline.
std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + 20s; }

const zarnet_platform::http::Headers json_headers{{"Content-Type", "application/json"}, {"x-api-key", "real"}};

TEST(UpstreamTarget, ReadsHttpAndHttpsUrls) {
  struct Case {
    std::string_view url;
    bool tls;
    std::string_view host, port, authority, path;
  };
  // The host loses the brackets of an IPv6 address, but the authority keeps them: `[::1]:9` gives
  // host `::1`. A missing port becomes 443 for https and stays out of the authority; a missing
  // path becomes `/`. The scheme is matched in either case, while the host keeps its spelling.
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
  // Built from `ca`, so it has to be declared after it.
  zarnet_testing::TrustCa trust{ca};
  asio::io_context io;

  std::shared_ptr<Upstream> pool() {
    auto tls = upstream::tls_settings();
    EXPECT_TRUE(tls) << (tls ? "" : tls.error());
    // A failed setup is reported but cannot end the test from here, as ASSERT macros need a void
    // function; the pool then gets a null.
    return std::make_shared<Upstream>(io.get_executor(), tls ? *tls : nullptr);
  }
};

TEST_F(UpstreamTest, PostsAndKeepsOneConnectionForCallsInARowOverHttpAndHttps) {
  const std::vector<std::size_t> sizes{0, 1024, 1u << 20, 3u << 20, 6u << 20, 16u << 20};
  for (const bool tls : {false, true}) {
    zarnet_testing::HttpServer server{{.tls = tls ? std::optional(ca.leaf()) : std::nullopt}};
    server.route("POST", "/v1/messages", [](const zarnet_testing::Request& r) {
      return zarnet_testing::Response{.headers = {{"Content-Type", "application/json"}}, .body = r.body};
    });
    // Server and pool are both new for each scheme, so the connection count below starts at zero.
    auto upstream = pool();
    const auto target = *upstream::target_of(server.url("/v1/messages"));
    zarnet_testing::run(io, [&]() -> asio::awaitable<void> {
      for (const auto size : sizes) {
        const std::string body(size, 'b');
        auto reply = co_await upstream->post(target, json_headers, body, soon());
        if (!reply) ADD_FAILURE() << reply.error().detail;
        CO_ASSERT(reply);
        EXPECT_EQ(reply->status, 200u);
        EXPECT_EQ(reply->content_type, "application/json");
        EXPECT_EQ(reply->body.size(), size);
        EXPECT_EQ(reply->body, body);
        // Room for the usage reader past the end.
        EXPECT_GE(reply->body.capacity() - reply->body.size(), 64u);
        // The connection is back in the pool by the time the caller has its reply, ready for the
        // next size.
        EXPECT_EQ(upstream->idle(), 1u);
      }
    });
    // Six posts over one connection: the empty body and the 16 MiB one both left it fit for use
    // again.
    EXPECT_EQ(server.connections_accepted(), 1u) << (tls ? "https" : "http");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), sizes.size());
    EXPECT_EQ(requests[0].header("Host"), fmt::format("127.0.0.1:{}", server.port()));
    EXPECT_EQ(requests[0].header("User-Agent"), "zarnet-runner/0.0.0");
    EXPECT_EQ(requests[0].header("x-api-key"), "real");
    // The first body is empty, and its length is still sent.
    EXPECT_EQ(requests[0].header("Content-Length"), "0");
    EXPECT_EQ(requests.back().body.size(), sizes.back());
  }
}

}  // namespace
}  // namespace zarnet_runner::relay
