/*
 * Checks, against fixed expected values and without a server, how a base address becomes the
 * WebSocket endpoint and how raw bytes become a target reference.
 */
#include "zarnet_client/client.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

TEST(WsUrl, TurnsTheBaseAddressIntoTheWebSocketEndpoint) {
  struct Case {
    std::string base;
    std::string url;
  };
  // Trailing slashes go before /v1/ws is added, and the scheme matches in any letter case while
  // the host keeps its own. An address with another scheme, or none, only gains the path.
  const std::vector<Case> cases = {
      {"https://chat.example/", "wss://chat.example/v1/ws"},
      {"https://chat.example///", "wss://chat.example/v1/ws"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/v1/ws"},
      {"http://h:1/base/", "ws://h:1/base/v1/ws"},
      {"HTTPS://Chat.Example", "wss://Chat.Example/v1/ws"},
      {"Http://h", "ws://h/v1/ws"},
      {"https://", "wss:///v1/ws"},
      {"chat.example/", "chat.example/v1/ws"},
      {"httpx://h", "httpx://h/v1/ws"},
      {"", "/v1/ws"},
  };
  for (const auto& c : cases) EXPECT_EQ(zarnet_client::ws_url(c.base), c.url) << c.base;
}

TEST(Target, NamesTheGivenBytesOfAnyLength) {
  const std::array<std::uint8_t, 3> short_id{0, 0xff, 7};
  const auto ref = zarnet_client::target(short_id);
  EXPECT_EQ(ref.kind(), zarnet::event::v1::REF_KIND_TARGET);
  // The length is given because the first byte is 0, where a C string would end.
  EXPECT_EQ(ref.id(), std::string("\x00\xff\x07", 3));

  const std::string id(32, '\x42');
  EXPECT_EQ(zarnet_client::target(id).id(), id);
  EXPECT_EQ(zarnet_client::target(std::string_view{}).id(), "");
}

}  // namespace
