#pragma once
// The agent's own copy of the time-zone database, embedded at build time from the
// zoneinfo folder of the build machine: every zone's TZif bytes under its IANA name.

#include <cstdint>
#include <span>
#include <string_view>

namespace zarnet_agent::extras::zone_table {

struct Entry {
  std::string_view name;  // as the database spells it, such as "America/Argentina/Salta"
  std::uint32_t offset;   // where its TZif data starts in the blob
  std::uint32_t size;
};

// The zones, sorted by name (byte order).
extern const std::span<const Entry> entries;
// The database's release, such as "2026f", from the version line of tzdata.zi.
extern const std::string_view release;
// The TZif data of one zone.
std::string_view bytes(const Entry& entry);

}  // namespace zarnet_agent::extras::zone_table
