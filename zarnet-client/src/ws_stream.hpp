#pragma once
// What the handshake and the connection runtime need of the upgraded socket. Beast
// stays behind this interface, in raw.cpp alone, because its templates with TLS and
// coroutines are expensive to compile.

#include "zarnet_client/raw.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace zarnet_client::raw {

class RawSocket::Stream {
public:
  enum class Got {
    binary,   // bytes hold the message, valid until the next read
    skipped,  // text message (control frames never surface)
    ended,    // close message, or the peer ended the stream cleanly
    timeout,  // the deadline set by expire_after passed; the socket is gone
    failed,   // any other transport failure (a reset, TLS cut short); error says which
  };
  struct Incoming {
    Got got = Got::failed;
    std::string_view bytes;
    boost::system::error_code error;
  };

  virtual ~Stream() = default;

  // Every operation below must run on this executor (a strand), so that one read,
  // one write and one close may be in flight together on any runtime.
  virtual boost::asio::any_io_executor executor() = 0;

  virtual boost::asio::awaitable<Incoming> read() = 0;
  // One binary message, flushed.
  virtual boost::asio::awaitable<boost::system::error_code> write(std::string_view bytes) = 0;
  // A Close frame without status or reason; failures are ignored.
  virtual boost::asio::awaitable<void> close() = 0;
  // Shuts the TCP connection at once, which ends a pending read.
  virtual void shut() = 0;

  // Deadline for the reads that follow (the handshake wait), and none again.
  virtual void expire_after(std::chrono::steady_clock::duration wait) = 0;
  virtual void expire_never() = 0;
};

}  // namespace zarnet_client::raw
