#pragma once
// The OpenAI Responses API dialect: request body and answer parser. Calls are
// stateless: the whole conversation goes as input items each time, and the
// provider is told not to store the response.

#include "zarnet_agent/model.hpp"

#include <string_view>

namespace zarnet_agent::responses {

model::Json body(std::string_view model, const model::Request& request);

// The pieces of body, for a request sent in parts: the body with an empty array under
// turns_key, and the input items of one turn.
inline constexpr std::string_view turns_key = "input";
model::Json frame(std::string_view model, const model::Request& request);
model::Json entries(const model::Turn& turn);

// A Reply, or an Answer error naming what was missing.
model::Result<model::Reply> parse(const model::Json& answer);

}  // namespace zarnet_agent::responses
