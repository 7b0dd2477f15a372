#pragma once
// The bridge from a launch to the built-in agent: the session's key, its model
// client, its workspace tools and its web client, built from the launch without any
// network input or output.
//
//   auto setup = own_harness(executor, std::move(launch));
//   if (!setup) return std::unexpected(setup.error());
//   co_await zarnet_agent::session::run(std::move(*setup), halt);

#include "zarnet_agent/session.hpp"

#include "zarnet/api/v1/api.pb.h"

#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <string>

namespace zarnet_agent_host {

// The set-up of a built-in session, or the failure's text. The workspace is the
// current directory, which the runner makes the session's workspace.
std::expected<zarnet_agent::session::Setup, std::string> own_harness(boost::asio::any_io_executor executor,
                                                                     zarnet::api::v1::SessionLaunch launch);

}  // namespace zarnet_agent_host
