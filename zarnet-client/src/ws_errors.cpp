/*
 * Wraps WebSocket-side failures as error::Error kinds: texts are moved in, closed and timeout
 * carry none, and api hands its number to Error::api, which turns it into a code.
 */
#include "ws_errors.hpp"

#include <utility>

namespace zarnet_client::ws_errors {

error::Error websocket(std::string what) { return error::Error::WebSocket{std::move(what)}; }
error::Error decode(std::string what) { return error::Error::Decode{std::move(what)}; }
error::Error protocol(std::string what) { return error::Error::Protocol{std::move(what)}; }
error::Error closed() { return error::Error::Closed{}; }
error::Error timeout() { return error::Error::Timeout{}; }
error::Error api(std::int32_t code, std::string message, std::uint64_t retry_after_ms) {
  return error::Error::api(code, std::move(message), retry_after_ms);
}

}  // namespace zarnet_client::ws_errors
