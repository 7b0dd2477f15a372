#pragma once
// The client errors that the WebSocket side makes, in one place.

#include "zarnet_client/error.hpp"

#include <cstdint>
#include <string>

namespace zarnet_client::ws_errors {

error::Error websocket(std::string what);
error::Error decode(std::string what);
error::Error protocol(std::string what);
error::Error closed();
error::Error timeout();
// code is the frame's number as received; outside 0 to 11 it reads as unspecified.
error::Error api(std::int32_t code, std::string message, std::uint64_t retry_after_ms);

}  // namespace zarnet_client::ws_errors
