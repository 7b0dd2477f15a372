#pragma once
// One listener per event loop, all on one port (SO_REUSEPORT): the kernel spreads the
// connections over them, and each is accepted and served on its own loop.

#include <expected>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace zarnet_runner {

// Listeners on `address` (port 0: one the system picks), one on each loop, in order.
// A port that anything listens on already is refused as in use, listeners of the
// same user that share ports included: only ours share it.
std::expected<std::vector<boost::asio::ip::tcp::acceptor>, std::error_code> listen_on_loops(
    const std::vector<boost::asio::any_io_executor>& loops, boost::asio::ip::tcp::endpoint address);

}  // namespace zarnet_runner
