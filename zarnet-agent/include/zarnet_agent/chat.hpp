#pragma once
// The OpenAI Chat Completions API dialect: request body and answer parser. Any
// service that speaks this API can stand behind the endpoint.

#include "zarnet_agent/model.hpp"

#include <string_view>

namespace zarnet_agent::chat {

model::Json body(std::string_view model, const model::Request& request);

// The pieces of body, for a request sent in parts: the body whose array under
// turns_key holds only the system message, and the wire messages of one turn.
inline constexpr std::string_view turns_key = "messages";
model::Json frame(std::string_view model, const model::Request& request);
model::Json entries(const model::Turn& turn);

// A Reply, or an Answer error naming what was missing.
model::Result<model::Reply> parse(const model::Json& answer);

}  // namespace zarnet_agent::chat
