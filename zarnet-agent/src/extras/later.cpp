// Messages for later: a message or a countdown that the server posts at its due time
// (signed now, for that time), and a personal reminder published at once.

#include "zarnet_agent/extras.hpp"

#include "zarnet_agent/context.hpp"
#include "zarnet_agent/place.hpp"

#include "text.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace zarnet_agent::extras {

namespace {

using model::Json;

// 365 days. It bounds the relative delays and the countdown, while at_ms is bounded by last_due_ms
// instead.
constexpr std::int64_t one_year_seconds = 31'536'000;
// 9999-12-31T23:59:59.999Z: the last due time the result texts can show.
constexpr std::int64_t last_due_ms = 253'402'300'799'999;

const Json* member(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  const auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

// Gives nothing both for a missing key and for a value that tools::integer does not accept, so
// callers treat the two alike.
std::optional<std::int64_t> integer_member(const Json& arguments, std::string_view key) {
  const auto* value = member(arguments, key);
  return value == nullptr ? std::nullopt : tools::integer(*value);
}

Error failure(std::string_view text) { return Error::tool(std::string(text)); }

}  // namespace

// The first key with an integer wins, in the order at_ms, in_seconds, in_minutes, in_hours, and
// later ones are ignored. The clock is a parameter, so the result depends on the arguments and now
// alone. The result is in milliseconds: in_minutes 90 is 5,400 seconds, thus now + 5,400,000.
std::expected<std::int64_t, Error> parse_when(const Json& arguments, std::int64_t now) {
  if (const auto at = integer_member(arguments, "at_ms")) {
    if (*at <= now) return std::unexpected(failure("at_ms is in the past"));
    if (*at > last_due_ms) return std::unexpected(failure("at_ms is beyond the year 9999"));
    return *at;
  }

  struct Unit {
    std::string_view key;
    std::int64_t seconds;
  };
  constexpr std::array<Unit, 3> units{{{"in_seconds", 1}, {"in_minutes", 60}, {"in_hours", 3'600}}};
  for (const auto& unit : units) {
    const auto count = integer_member(arguments, unit.key);
    if (!count) continue;
    std::int64_t delay = 0;
    // The product is checked because the count comes straight from the arguments. On overflow
    // delay is unusable, so the sign of the count picks the message.
    if (__builtin_mul_overflow(*count, unit.seconds, &delay)) {
      return std::unexpected(failure(*count < 0 ? "the delay must be positive" : "at most one year ahead"));
    }
    // A count of 0 is refused here and does not fall through to the next unit.
    if (delay < 1) return std::unexpected(failure("the delay must be positive"));
    // The limit itself is allowed: in_hours 8,760 is exactly 31,536,000 seconds and passes, 8,761
    // is refused.
    if (delay > one_year_seconds) return std::unexpected(failure("at most one year ahead"));
    return now + delay * 1'000;
  }
  return std::unexpected(failure("give in_seconds, in_minutes, in_hours or at_ms"));
}

std::expected<std::int64_t, Error> parse_when(const Json& arguments) { return parse_when(arguments, now_ms()); }

// Text and time are both checked before place.schedule, so a refused call schedules nothing.
tools::Task<tools::Answer> schedule(place::Place& place, const Json& arguments) {
  auto text = string(arguments, "text");
  if (!text) co_return std::unexpected(std::move(text.error()));
  const auto due = parse_when(arguments);
  if (!due) co_return std::unexpected(due.error());
  auto scheduled = co_await place.schedule(std::move(*text), *due);
  if (!scheduled) co_return std::unexpected(std::move(scheduled.error()));
  const auto when = context::time(*due);
  co_return tools::Answer{
      .text = fmt::format("Scheduled for {}. The server sends it if your session key is still valid then; a stopped "
                          "session's key is revoked and the message stays unsent.",
                          when),
      .summary = fmt::format("scheduled message for {}", when)};
}

tools::Task<tools::Answer> countdown(place::Place& place, const Json& arguments) {
  // A missing or non-integer value means 60 seconds, but an integer out of range is refused and
  // not clamped.
  const std::int64_t seconds = integer_member(arguments, "seconds").value_or(60);
  if (seconds < 1 || seconds > one_year_seconds) {
    co_return std::unexpected(failure("seconds must be between 1 and a year"));
  }
  std::string text = "Time is up!";
  // The text is optional, so a missing, non-string or blank one keeps the default instead of
  // failing as string() would.
  if (const auto* given = member(arguments, "text"); given != nullptr && given->is_string()) {
    const auto trimmed = text::trim(given->get_ref<const std::string&>());
    if (!trimmed.empty()) text = std::string(trimmed);
  }
  // The bound above keeps the sum far from the 64-bit limit for any clock of this era.
  const std::int64_t now = now_ms();
  // The comparison comes before the addition, since signed overflow is undefined. The product is
  // at most 31,536,000,000, so it cannot overflow itself.
  const std::int64_t due =
      now > std::numeric_limits<std::int64_t>::max() - seconds * 1'000 ? std::numeric_limits<std::int64_t>::max()
                                                                        : now + seconds * 1'000;
  auto scheduled = co_await place.schedule(std::move(text), due);
  if (!scheduled) co_return std::unexpected(std::move(scheduled.error()));
  const auto when = context::time(due);
  co_return tools::Answer{
      .text = fmt::format(
          "Countdown set for {}. It is sent then if your session key is still valid; a stopped session's key is "
          "revoked.",
          when),
      .summary = fmt::format("countdown for {}", when)};
}

// Time and text are checked before the message is looked up, so a bad call costs no lookup.
tools::Task<tools::Answer> remind(place::Place& place, const Json& arguments) {
  const auto due = parse_when(arguments);
  if (!due) co_return std::unexpected(due.error());
  auto text = string(arguments, "text");
  if (!text) co_return std::unexpected(std::move(text.error()));
  std::optional<std::string> about;
  // The message is optional, and a value that is no string is ignored. A string that cannot be
  // found fails the whole call, so no reminder is set without the message it was meant for. The
  // full id is passed on, not the short one.
  if (const auto* message = member(arguments, "message"); message != nullptr && message->is_string()) {
    auto found = co_await place.find(message->get<std::string>());
    if (!found) co_return std::unexpected(std::move(found.error()));
    about = std::move(found->id);
  }
  auto reminded = co_await place.remind(*due, std::move(*text), std::move(about));
  if (!reminded) co_return std::unexpected(std::move(reminded.error()));
  const auto when = context::time(*due);
  co_return tools::Answer{.text = fmt::format("Reminder set for {} in your personal reminders.", when),
                          .summary = fmt::format("reminder for {}", when)};
}

}  // namespace zarnet_agent::extras
