// A request's own resolve entries: the client dials the pinned address for a name
// that no resolver knows, and certificate checks still use the name.

#include "zarnet_platform/http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "zarnet_testing/http_server.hpp"
#include "zarnet_testing/test_ca.hpp"

namespace {

namespace asio = boost::asio;
namespace http = zarnet_platform::http;

// The coroutine does its work only while run() drives the context. run() returns when no work is
// left, and restart() then readies the context for another call.
std::expected<http::Response, zarnet_platform::Error> fetch(asio::io_context& io, const http::Client& client,
                                                           http::Request request) {
  auto done = asio::co_spawn(io, client.request(std::move(request)), asio::use_future);
  io.run();
  io.restart();
  return done.get();
}

TEST(HttpClientPin, DialsThePinnedAddressOfAnUnknownName) {
  zarnet_testing::TestCa ca;
  zarnet_testing::HttpServer server({.tls = ca.leaf({"pinned.zarnet.test"})});
  server.answer("/x", zarnet_testing::Response{.status = 201, .body = "made"});
  const zarnet_testing::TrustCa trust(ca);
  asio::io_context io;
  auto client = http::Client::create(io.get_executor(), {.proxy = http::Proxy::none()});
  ASSERT_TRUE(client);
  const auto url = "https://pinned.zarnet.test:" + std::to_string(server.port()) + "/x";

  http::Request pinned("GET", url);
  // An entry reads host:port:address, as in curl's resolve option. The port has to be the one in
  // the URL for the entry to apply.
  pinned.resolve = {"pinned.zarnet.test:" + std::to_string(server.port()) + ":127.0.0.1"};
  const auto answer = fetch(io, *client, std::move(pinned));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 201u);
  EXPECT_EQ(answer->body, "made");
  // The pin changes only where the connection goes; the Host header keeps the name and port of the
  // URL.
  EXPECT_EQ(server.last().header("Host"), "pinned.zarnet.test:" + std::to_string(server.port()));
}

TEST(HttpClientPin, WithoutThePinTheNameHasNoAddress) {
  asio::io_context io;
  auto client = http::Client::create(io.get_executor(), {.proxy = http::Proxy::none()});
  ASSERT_TRUE(client);
  // The top-level domain .invalid is reserved and never resolves, so the failure comes from name
  // lookup before any connection is tried.
  const auto answer = fetch(io, *client, http::Request("GET", "https://unpinned.zarnet.invalid/x"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, zarnet_platform::error::Kind::Resolve);
}

}  // namespace
