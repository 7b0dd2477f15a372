#pragma once
// The configuration the runner's tests prepare a runtime from: the given engine, data
// folder and chat server, the token "runner-token", and the sandbox host and the
// relay on loopback unless a test names others.
//
//   auto config = testing::config_for(sandbox::Process{"/bin/true"}, data.path(), server.base_url());

#include <filesystem>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "zarnet_runner/config.hpp"

namespace zarnet_runner::testing {

inline Config config_for(sandbox::Backend backend, const std::filesystem::path& data, std::string server,
                         std::string host = "127.0.0.1",
                         boost::asio::ip::tcp::endpoint relay = {boost::asio::ip::make_address("127.0.0.1"), 0}) {
  Config config;
  config.server = std::move(server);
  config.runner_token = zarnet_platform::Secret("runner-token");
  config.sandbox.backend = std::move(backend);
  config.sandbox.data_folder = data;
  config.sandbox.sandbox_host = std::move(host);
  config.sandbox.relay_listen = relay;
  return config;
}

}  // namespace zarnet_runner::testing
