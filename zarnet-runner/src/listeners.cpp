#include "listeners.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace zarnet_runner {

namespace asio = boost::asio;
using asio::ip::tcp;

std::expected<std::vector<tcp::acceptor>, std::error_code> listen_on_loops(const std::vector<asio::any_io_executor>& loops,
                                                                          tcp::endpoint address) {
  if (loops.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // The port is first taken by a socket that shares it with no one, which fails where
  // anything listens already; the listeners then join it there, and it steps aside.
  tcp::acceptor holder(loops.front());
  boost::system::error_code error;
  holder.open(address.protocol(), error);
  if (!error) holder.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) holder.bind(address, error);
  if (!error) address = holder.local_endpoint(error);
  if (error) return std::unexpected(std::error_code(error));

  std::vector<tcp::acceptor> listeners;
  for (const auto& loop : loops) {
    tcp::acceptor& listener = listeners.emplace_back(loop);
    listener.open(address.protocol(), error);
    if (!error) listener.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) {
      const int on = 1;
      if (::setsockopt(listener.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        error.assign(errno, boost::system::system_category());
      }
    }
    if (!error) listener.bind(address, error);
    if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
    if (error) return std::unexpected(std::error_code(error));
  }
  return listeners;
}

}  // namespace zarnet_runner
