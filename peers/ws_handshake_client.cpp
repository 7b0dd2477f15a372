// The client side of the ws_handshake peer check: connects with Connection::connect,
// signing with the 32-byte secret read (as hex) from standard input, and prints what
// the server's Ready named.
//
//   ws-handshake-client URL COMMUNITY ed25519|p256 < secret-hex
#include "zarnet_client/connection.hpp"
#include "zarnet_client/identity.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/core.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> from_hex(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  // Each pair of digits gives one byte, so "0aff" becomes 10, 255. Writing the bound as i + 1
  // keeps the unsigned arithmetic from wrapping on empty text, which yields no bytes.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s URL COMMUNITY ed25519|p256 < secret-hex\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1], community = argv[2], algorithm = argv[3];
  std::string hex;
  std::getline(std::cin, hex);
  // Only the exact word p256 selects P256; every other third argument selects Ed25519.
  const auto curve = algorithm == "p256" ? zarnet_proto::keys::Algorithm::P256 : zarnet_proto::keys::Algorithm::Ed25519;
  auto key = zarnet_proto::keys::SigningKey::from_secret_bytes(curve, from_hex(hex));
  if (!key) {
    std::fprintf(stderr, "bad secret\n");
    return 2;
  }
  // The actor is built from the community: "did:c" gives "did:c:a:peer".
  zarnet_client::Identity identity{std::move(*key), community, community + ":a:peer", "key-1"};

  boost::asio::io_context ioc;
  // Stays 1 unless the coroutine gets a connection; 2 is kept for bad arguments or a bad secret.
  int status = 1;
  // The lambda captures main's locals by reference, which holds because run() below blocks main
  // while the coroutine uses them.
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        auto conn = co_await zarnet_client::connection::Connection::connect(url, "peer-token", identity);
        if (conn) {
          fmt::print("ready {} {}\n", conn->actor(), conn->key_id());
          status = 0;
        } else {
          fmt::print(stderr, "connect failed: {}\n", conn.error().message());
        }
        // Makes run() return even if the connection still has work pending on the context.
        ioc.stop();
      },
      boost::asio::detached);
  ioc.run();
  return status;
}
