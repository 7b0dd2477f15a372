#pragma once
// The OpenAI Chat Completions API dialect: request body and answer parser. Any
// service that speaks this API can stand behind the endpoint.

#include "zarnet_agent/model.hpp"

#include <string_view>

namespace zarnet_agent::chat {

model::Json body(std::string_view model, const model::Request& request);

// A Reply, or an Answer error naming what was missing.
model::Result<model::Reply> parse(const model::Json& answer);

}  // namespace zarnet_agent::chat
