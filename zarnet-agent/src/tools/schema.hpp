#pragma once
// Small builders for the property schemas of the tool declarations. nlohmann's objects
// keep their keys sorted, as the declarations want them.

#include "zarnet_agent/model.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace zarnet_agent::tools::schema {

// {"type": type}
inline model::Json typed(std::string_view type) {
  model::Json out = model::Json::object();
  out["type"] = type;
  return out;
}

// {"description": description, "type": type}
inline model::Json typed(std::string_view type, std::string_view description) {
  model::Json out = typed(type);
  out["description"] = description;
  return out;
}

// {"items": {"type": items}, "type": "array"}
inline model::Json list_of(std::string_view items) {
  model::Json out = typed("array");
  out["items"] = typed(items);
  return out;
}

// The schema with these bounds added.
inline model::Json bounded(model::Json schema, std::optional<std::int64_t> minimum,
                           std::optional<std::int64_t> maximum = std::nullopt) {
  if (minimum) schema["minimum"] = *minimum;
  if (maximum) schema["maximum"] = *maximum;
  return schema;
}

// The message property that every tool taking a message shares.
inline model::Json message() { return typed("string", "Short id of a message, such as a1b2c3d4e5f6."); }

// The confirm property of the tools that read another conversation only when told to.
inline model::Json confirm() { return typed("boolean", "Read it although it costs where you may write."); }

}  // namespace zarnet_agent::tools::schema
