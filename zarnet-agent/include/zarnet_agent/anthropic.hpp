#pragma once
// The Anthropic Messages API dialect: request body and answer parser. The body
// marks two prompt-cache points (the system block and the newest block of the
// conversation) so that a long session re-sends the same prefix cheaply. Texts that
// are empty or only white space are left out (the API refuses such blocks), and so
// is a turn with nothing else in it, and the system block of an empty prompt.

#include "zarnet_agent/model.hpp"

#include <string_view>

namespace zarnet_agent::anthropic {

// The cache marker {"type":"ephemeral"}.
model::Json cached();

model::Json body(std::string_view model, const model::Request& request);

// The pieces of body, for a request sent in parts: the body with an empty array under
// turns_key, the wire messages of one turn (none or one), and the second cache point
// set on the newest of the messages.
inline constexpr std::string_view turns_key = "messages";
model::Json frame(std::string_view model, const model::Request& request);
model::Json entries(const model::Turn& turn);
void mark_newest(model::Json& entries);

// A Reply, or an Answer error naming what was missing.
model::Result<model::Reply> parse(const model::Json& answer);

}  // namespace zarnet_agent::anthropic
