#pragma once
// The WebSocket to the chat server before the connection runtime takes it over: open
// it (plain or TLS), send one frame, read one frame. The handshake owns it alone; then
// it moves into Connection::spawn.

#include "zarnet_client/error.hpp"

#include "zarnet/api/v1/api.pb.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

namespace zarnet_client::raw {

using zarnet::api::v1::ClientFrame;
using zarnet::api::v1::ServerFrame;

// How long each awaited server frame of the handshake may take.
inline constexpr std::chrono::steady_clock::duration handshake_wait = std::chrono::seconds(10);

class RawSocket {
public:
  // The upgraded stream, plain or over TLS; what the connection runtime drives.
  class Stream;

  // "ws://host[:port]/path?query" or "wss://...". For wss the server's chain is
  // checked against the system's trusted roots (SSL_CERT_FILE / SSL_CERT_DIR apply)
  // and its certificate must name the URL's host.
  static boost::asio::awaitable<std::expected<RawSocket, error::Error>> open(std::string_view url);

  // Writes the frame as one binary message and flushes it.
  boost::asio::awaitable<std::expected<void, error::Error>> send(ClientFrame frame);

  // The next frame; nullopt once the server has closed the stream cleanly (a close
  // message, or its end; over TLS after close_notify). A reset or a TLS stream cut
  // short is a WebSocket error. Text messages and control frames are skipped (pings
  // are answered).
  boost::asio::awaitable<std::expected<std::optional<ServerFrame>, error::Error>> next_frame();

  // next_frame with a deadline counted from now; skipped messages don't restart it.
  // Nullopt as in next_frame; the deadline passing is Timeout, and the socket is then
  // dropped.
  boost::asio::awaitable<std::expected<std::optional<ServerFrame>, error::Error>> next_frame_within(
      std::chrono::steady_clock::duration wait);

  // Gives the stream to the connection runtime; the RawSocket is empty afterwards.
  std::shared_ptr<Stream> release() &&;

  RawSocket(RawSocket&&) noexcept;
  RawSocket& operator=(RawSocket&&) noexcept;
  ~RawSocket();

private:
  explicit RawSocket(std::shared_ptr<Stream> stream);
  std::shared_ptr<Stream> stream_;
};

// The member of the next server frame, within the wait: Timeout when it passes,
// Closed at the end of the stream, Protocol "empty frame" for a frame without a
// member, Api for an Error frame; any other member is returned as it came.
boost::asio::awaitable<std::expected<ServerFrame, error::Error>> expect_frame(
    RawSocket& socket, std::chrono::steady_clock::duration wait = handshake_wait);

}  // namespace zarnet_client::raw
