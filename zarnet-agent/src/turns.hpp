#pragma once
// What the three dialects' bodies share: the turns' wire entries added to the body.

#include "zarnet_agent/model.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarnet_agent::model::wire {

// `frame` with every turn's wire entries (of `entries(turn)`), oldest first, added to
// its array under `key`.
template <class Entries>
Json with_turns(Json frame, std::string_view key, const std::vector<Turn>& turns, Entries entries) {
  auto& array = frame[std::string(key)];
  for (const auto& turn : turns) {
    for (auto& entry : entries(turn)) array.push_back(std::move(entry));
  }
  return frame;
}

}  // namespace zarnet_agent::model::wire
