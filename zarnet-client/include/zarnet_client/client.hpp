#pragma once
// Small helpers beside the API client: event references and the WebSocket address.

#include "zarnet/event/v1/event.pb.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zarnet_client {

// A reference naming the event that a new event acts on (a vote on a poll, a
// reminder about a message). The id's length is checked only when the event is signed.
zarnet::event::v1::Ref target(std::string_view event_id);
zarnet::event::v1::Ref target(std::span<const std::uint8_t> event_id);

// The WebSocket endpoint of the service at this base address: trailing "/" removed,
// http(s) turned into ws(s) whatever the scheme's case, then "/v1/ws".
std::string ws_url(std::string_view base);

}  // namespace zarnet_client
