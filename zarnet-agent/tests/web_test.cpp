#include "zarnet_agent/web.hpp"

#include "zarnet_agent/tools.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zarnet_agent {
namespace {

// The proxy addresses the web client takes, and what it says of those it cannot use.
// No connection is made while it is built.
TEST(WebAndCode, TakeOnlyProxyAddressesTheyCanUse) {
  struct Case {
    std::string proxy;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"http://session:pass@10.0.0.1:3128", ""},
      {"socks5h://127.0.0.1:1080", ""},
      {"proxy:3128", "the proxy address cannot be used: not an absolute URL with a host"},
      {"ftp://proxy:21", "the proxy address cannot be used: a scheme other than http, https, socks4, socks4a, socks5, socks5h"},
      {"not a proxy", "the proxy address cannot be used: not an absolute URL with a host"},
  };
  boost::asio::io_context ioc;
  for (const auto& c : cases) {
    auto web = web::Web::make(ioc.get_executor(), c.proxy);
    EXPECT_EQ(web ? "" : web.error().message(), c.error) << c.proxy;
    if (web) {
      EXPECT_EQ((*web)->http().settings().proxy.url, c.proxy);
    }
  }
  auto direct = code::Code::make(ioc.get_executor(), "/workspace", std::nullopt,
                                 code::Git{.relay = "http://relay/git/t", .remotes = {"origin"}}, "did:c:a:bot", "Bot");
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->http->settings().proxy.mode, zarnet_platform::http::Proxy::Mode::None);
  EXPECT_EQ(direct->git->remotes, std::vector<std::string>{"origin"});
  EXPECT_EQ(direct->root, "/workspace");
}

}  // namespace
}  // namespace zarnet_agent
