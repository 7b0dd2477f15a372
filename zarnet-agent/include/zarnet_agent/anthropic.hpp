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

// A Reply, or an Answer error naming what was missing.
model::Result<model::Reply> parse(const model::Json& answer);

}  // namespace zarnet_agent::anthropic
