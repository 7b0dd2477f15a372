// The time tools: the current time and any Unix time shown in an IANA time zone,
// from the agent's own copy of the time-zone database.
//
// cctz does the zone arithmetic (transitions, the rule after the last transition,
// offsets in seconds); its zone data comes only from the embedded table, through the
// loader hook below, so no zone file of the machine is ever read.

#include "zarnet_agent/extras.hpp"

#include "extras/zone_table.hpp"
#include "text.hpp"

#include <cctz/time_zone.h>
#include <cctz/zone_info_source.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace {

using zarnet_agent::extras::zone_table::Entry;

// One zone's TZif bytes as cctz reads them: a cursor over the embedded blob.
class Embedded final : public cctz::ZoneInfoSource {
public:
  explicit Embedded(std::string_view bytes) : bytes_(bytes) {}

  std::size_t Read(void* to, std::size_t size) override {
    size = std::min(size, bytes_.size() - at_);
    std::memcpy(to, bytes_.data() + at_, size);
    at_ += size;
    return size;
  }

  int Skip(std::size_t offset) override {
    if (offset > bytes_.size() - at_) return -1;
    at_ += offset;
    return 0;
  }

  std::string Version() const override { return std::string(zarnet_agent::extras::zone_table::release); }

private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

const Entry* exact(std::string_view name) {
  const auto& entries = zarnet_agent::extras::zone_table::entries;
  const auto it = std::ranges::lower_bound(entries, name, {}, &Entry::name);
  return it != entries.end() && it->name == name ? &*it : nullptr;
}

// The embedded table is the whole database: a name it lacks has no zone, and the
// loader of zone files is never asked.
std::unique_ptr<cctz::ZoneInfoSource> embedded_zone(
    const std::string& name, const std::function<std::unique_ptr<cctz::ZoneInfoSource>(const std::string&)>&) {
  const auto* entry = exact(name);
  if (entry == nullptr) return nullptr;
  return std::make_unique<Embedded>(zarnet_agent::extras::zone_table::bytes(*entry));
}

}  // namespace

namespace cctz_extension {
ZoneInfoSourceFactory zone_info_source_factory = embedded_zone;
}  // namespace cctz_extension

namespace zarnet_agent::extras {

namespace {

using model::Json;

// The instants that fall on civil dates between the years -9999 and 9999 in every zone.
constexpr std::int64_t earliest_ms = -377'705'023'201'000;
constexpr std::int64_t latest_ms = 253'402'207'200'000;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

// Zone names match whatever their ASCII letter case; the table is built on first use
// and shared for the life of the process.
const Entry* zone_named(std::string_view name) {
  static const auto by_folded_name = [] {
    std::unordered_map<std::string, const Entry*> map;
    for (const auto& entry : zone_table::entries) map.emplace(ascii_lowered(entry.name), &entry);
    return map;
  }();
  if (const auto* entry = exact(name)) return entry;
  const auto it = by_folded_name.find(ascii_lowered(name));
  return it == by_folded_name.end() ? nullptr : it->second;
}

std::string zone_argument(const Json& arguments) {
  if (arguments.is_object()) {
    const auto it = arguments.find("timezone");
    if (it != arguments.end() && it->is_string()) {
      const auto trimmed = text::trim(it->get_ref<const std::string&>());
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return "UTC";
}

std::optional<std::int64_t> integer_member(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  const auto it = arguments.find(key);
  if (it == arguments.end()) return std::nullopt;
  return tools::integer(*it);
}

std::string year_text(std::int64_t year) {
  if (year >= 0) return fmt::format("{:04}", year);
  return fmt::format("-{:06}", -year);
}

// An offset of whole minutes, its seconds rounded on the magnitude, 30 away from zero.
std::string offset_text(std::int64_t seconds) {
  const char sign = seconds < 0 ? '-' : '+';
  const std::int64_t minutes = ((seconds < 0 ? -seconds : seconds) + 30) / 60;
  return fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

std::string fraction_text(std::int64_t millis) {
  if (millis == 0) return {};
  std::string digits = fmt::format("{:03}", millis);
  while (digits.ends_with('0')) digits.pop_back();
  return "." + digits;
}

}  // namespace

std::int64_t now_ms() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

std::expected<std::string, Error> zoned_at(std::int64_t ms, std::string_view zone) {
  if (ms < earliest_ms || ms > latest_ms) return std::unexpected(Error::tool("timestamp is out of range"));
  const auto* entry = zone_named(zone);
  cctz::time_zone tz;
  if (entry == nullptr || !cctz::load_time_zone(std::string(entry->name), &tz)) {
    return std::unexpected(Error::tool(fmt::format("unknown time zone {}", zone)));
  }

  // Rounded towards negative infinity: -1 is the last millisecond of 1969.
  std::int64_t seconds = ms / 1000;
  std::int64_t millis = ms % 1000;
  if (millis < 0) {
    seconds -= 1;
    millis += 1000;
  }
  const cctz::time_point<cctz::seconds> instant{cctz::seconds(seconds)};
  const auto local = tz.lookup(instant);
  const auto& civil = local.cs;
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}[{}]", year_text(civil.year()), civil.month(), civil.day(),
                     civil.hour(), civil.minute(), civil.second(), fraction_text(millis), offset_text(local.offset),
                     entry->name);
}

std::string_view zone_release() { return zone_table::release; }

std::vector<std::string_view> zone_names() {
  std::vector<std::string_view> names;
  names.reserve(zone_table::entries.size());
  for (const auto& entry : zone_table::entries) names.push_back(entry.name);
  return names;
}

std::expected<tools::Answer, Error> get_time(const Json& arguments) {
  const auto zone = zone_argument(arguments);
  const auto now = now_ms();
  auto zoned = zoned_at(now, zone);
  if (!zoned) return std::unexpected(std::move(zoned.error()));
  return tools::Answer{.text = fmt::format("Now: {} (Unix ms {}).", *zoned, now), .summary = *zoned};
}

std::expected<tools::Answer, Error> convert_time(const Json& arguments) {
  std::int64_t instant = 0;
  if (const auto ms = integer_member(arguments, "timestamp_ms")) {
    instant = *ms;
  } else if (const auto seconds = integer_member(arguments, "epoch_seconds")) {
    constexpr auto limit = std::numeric_limits<std::int64_t>::max() / 1000;
    if (*seconds > limit || *seconds < -limit) return std::unexpected(Error::tool("epoch_seconds is out of range"));
    instant = *seconds * 1000;
  } else {
    instant = now_ms();
  }
  auto zoned = zoned_at(instant, zone_argument(arguments));
  if (!zoned) return std::unexpected(std::move(zoned.error()));
  return tools::Answer{.text = fmt::format("{} ms = {}.", instant, *zoned), .summary = *zoned};
}

}  // namespace zarnet_agent::extras
