// The time tools: zoned texts from the embedded database, the tools' argument rules.
#include "zarnet_agent/extras.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using zarnet_agent::extras::convert_time;
using zarnet_agent::extras::get_time;
using zarnet_agent::extras::zoned_at;
using zarnet_agent::model::Json;

// Checks how an instant in Unix milliseconds becomes a zoned text, and how the two time tools
// choose the instant and the zone from a model's arguments. The tables hold either the expected
// text or the failure message in one field, so a single comparison covers both outcomes. The plain
// tests cover what a table can't: the current time, the process environment and the embedded zone
// database itself.
struct ZonedCase {
  std::int64_t ms;
  std::string zone;
  std::string expected;  // the text, or the failure text
};

class ZonedAt : public testing::TestWithParam<ZonedCase> {};

TEST_P(ZonedAt, GivesTheTextOrTheFailure) {
  const auto& c = GetParam();
  const auto zoned = zoned_at(c.ms, c.zone);
  // Exactly one of the two texts exists, and the value may be read only on success, hence the
  // choice before the comparison.
  EXPECT_EQ(zoned ? *zoned : zoned.error().message(), c.expected);
}

// A fraction appears only when it isn't zero and loses its trailing zeros: 500 ms gives .5 and 7
// ms gives .007. In the old zones the clock time uses the exact offset and only the printed offset
// is rounded. Monrovia in the last case is 44 min 30 s behind UTC, so midnight shows as 23:15:30
// with -00:45.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZonedAt,
    testing::Values(
        ZonedCase{1718900000000, "Europe/Paris", "2024-06-20T18:13:20+02:00[Europe/Paris]"},
        ZonedCase{0, "UTC", "1970-01-01T00:00:00+00:00[UTC]"},
        ZonedCase{-1, "UTC", "1969-12-31T23:59:59.999+00:00[UTC]"},
        ZonedCase{500, "UTC", "1970-01-01T00:00:00.5+00:00[UTC]"},
        ZonedCase{120, "UTC", "1970-01-01T00:00:00.12+00:00[UTC]"},
        ZonedCase{7, "UTC", "1970-01-01T00:00:00.007+00:00[UTC]"},
        // The edges of the range, and one millisecond past each.
        ZonedCase{253402207200000, "UTC", "9999-12-30T22:00:00+00:00[UTC]"},
        ZonedCase{253402207200001, "UTC", "timestamp is out of range"},
        ZonedCase{-377705023201000, "UTC", "-009999-01-02T01:59:59+00:00[UTC]"},
        ZonedCase{-377705023201001, "UTC", "timestamp is out of range"},
        // The range is checked before the zone.
        ZonedCase{253402207200001, "Mars/Olympus", "timestamp is out of range"},
        ZonedCase{0, "Mars/Olympus", "unknown time zone Mars/Olympus"},
        // Only the embedded zones are zones: none of cctz's own names.
        ZonedCase{0, "localtime", "unknown time zone localtime"},
        ZonedCase{0, "Fixed/UTC+01:00:00", "unknown time zone Fixed/UTC+01:00:00"},
        ZonedCase{0, "posixrules", "unknown time zone posixrules"},
        ZonedCase{0, "", "unknown time zone "},
        // Letter case does not matter; the brackets hold the database's spelling, and
        // a link keeps its own name.
        ZonedCase{1718900000000, "europe/PARIS", "2024-06-20T18:13:20+02:00[Europe/Paris]"},
        ZonedCase{1718900000000, "us/eastern", "2024-06-20T12:13:20-04:00[US/Eastern]"},
        // Offsets with seconds are rounded on their magnitude, 30 s away from zero.
        ZonedCase{-2000000000000, "Europe/Amsterdam", "1906-08-16T20:46:12+00:20[Europe/Amsterdam]"},
        ZonedCase{-2000000000000, "Africa/Monrovia", "1906-08-16T19:43:32-00:43[Africa/Monrovia]"},
        ZonedCase{-631152000000, "Africa/Monrovia", "1949-12-31T23:15:30-00:45[Africa/Monrovia]"}));

// The name only labels a failing case in the output; it is no argument of the tool.
struct ToolCase {
  std::string name;
  Json arguments;
  std::string expected;  // the result text, or the failure text
};

class ConvertTime : public testing::TestWithParam<ToolCase> {};

TEST_P(ConvertTime, ChoosesTheInstantAndTheZone) {
  const auto& c = GetParam();
  const auto answer = convert_time(c.arguments);
  EXPECT_EQ(answer ? answer->text : answer.error().message(), c.expected) << c.name;
  if (answer) {
    // The summary has to be a part of the full answer, so the table needs no column of its own for
    // it.
    EXPECT_NE(c.expected.find(answer->summary), std::string::npos);
  }
}

// The two out-of-range messages come from different checks. 9223372036854776 s times 1000 is just
// above the largest 64-bit integer, so the seconds are refused. 253402207201 s still fits when
// multiplied, but lies one second past the last instant that can be shown. A timestamp_ms that is
// no integer is skipped and the seconds are used.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertTime,
    testing::Values(
        ToolCase{"zero", {{"timestamp_ms", 0}}, "0 ms = 1970-01-01T00:00:00+00:00[UTC]."},
        ToolCase{"minus one", {{"timestamp_ms", -1}}, "-1 ms = 1969-12-31T23:59:59.999+00:00[UTC]."},
        ToolCase{"ms over seconds", {{"timestamp_ms", 5}, {"epoch_seconds", 10}}, "5 ms = 1970-01-01T00:00:00.005+00:00[UTC]."},
        ToolCase{"a fraction lets the seconds decide", {{"timestamp_ms", 1.5}, {"epoch_seconds", 10}},
                 "10000 ms = 1970-01-01T00:00:10+00:00[UTC]."},
        ToolCase{"an exponent is no integer", {{"timestamp_ms", Json::parse("1e3")}, {"epoch_seconds", 1}},
                 "1000 ms = 1970-01-01T00:00:01+00:00[UTC]."},
        ToolCase{"a string is no integer", {{"timestamp_ms", "7"}, {"epoch_seconds", 2}},
                 "2000 ms = 1970-01-01T00:00:02+00:00[UTC]."},
        ToolCase{"seconds in a zone", {{"epoch_seconds", 1718900000}, {"timezone", "Europe/Paris"}},
                 "1718900000000 ms = 2024-06-20T18:13:20+02:00[Europe/Paris]."},
        ToolCase{"seconds that overflow", {{"epoch_seconds", 9223372036854776LL}}, "epoch_seconds is out of range"},
        ToolCase{"seconds that overflow below", {{"epoch_seconds", -9223372036854776LL}}, "epoch_seconds is out of range"},
        ToolCase{"seconds past the range", {{"epoch_seconds", 253402207201LL}}, "timestamp is out of range"},
        ToolCase{"the last instant", {{"timestamp_ms", 253402207200000LL}},
                 "253402207200000 ms = 9999-12-30T22:00:00+00:00[UTC]."},
        ToolCase{"past the last instant", {{"timestamp_ms", 253402207200001LL}}, "timestamp is out of range"},
        ToolCase{"the first instant", {{"timestamp_ms", -377705023201000LL}},
                 "-377705023201000 ms = -009999-01-02T01:59:59+00:00[UTC]."},
        ToolCase{"blanks around the zone", {{"timestamp_ms", 0}, {"timezone", "  Europe/Paris \t"}},
                 "0 ms = 1970-01-01T01:00:00+01:00[Europe/Paris]."},
        ToolCase{"a number as the zone", {{"timestamp_ms", 0}, {"timezone", 42}}, "0 ms = 1970-01-01T00:00:00+00:00[UTC]."},
        ToolCase{"an unknown zone, trimmed", {{"timestamp_ms", 0}, {"timezone", " Mars/Olympus "}},
                 "unknown time zone Mars/Olympus"}));

TEST(GetTime, ShowsNowInTheZone) {
  // A missing, blank or non-string zone means UTC, and so do arguments that aren't an object at
  // all. Only a non-blank string that names no zone is an error.
  for (const Json& arguments : {Json::object(), Json{{"timezone", ""}}, Json{{"timezone", "   "}}, Json{{"timezone", 42}},
                                Json::array()}) {
    const auto answer = get_time(arguments);
    ASSERT_TRUE(answer.has_value()) << arguments;
    EXPECT_TRUE(answer->summary.ends_with("+00:00[UTC]")) << answer->summary;
    EXPECT_TRUE(answer->text.starts_with("Now: " + answer->summary + " (Unix ms ")) << answer->text;
  }
  const auto paris = get_time({{"timezone", " Europe/Paris "}});
  ASSERT_TRUE(paris.has_value());
  EXPECT_TRUE(paris->summary.ends_with("[Europe/Paris]"));
  EXPECT_EQ(get_time({{"timezone", "Mars/Olympus"}}).error().message(), "unknown time zone Mars/Olympus");
}

// gtest names the table's suite Cases/ConvertTime, so this plain test can share the name without
// sharing the fixture. A filter of ConvertTime.* selects only this one.
TEST(ConvertTime, WithoutAnInstantShowsNow) {
  const auto before = zarnet_agent::extras::now_ms();
  const auto answer = convert_time(Json::object());
  ASSERT_TRUE(answer.has_value());
  // The answer starts with the number of milliseconds, and stoll stops at the first character that
  // isn't a digit. The value must lie between two clock readings, because the exact instant can't
  // be known.
  const auto shown = std::stoll(answer->text);
  EXPECT_GE(shown, before);
  EXPECT_LE(shown, zarnet_agent::extras::now_ms());
  EXPECT_TRUE(answer->text.ends_with("+00:00[UTC].")) << answer->text;
}

// The database is the program's own: the machine's zone settings change nothing.
TEST(ZonedAt, IgnoresTheMachinesZoneSettings) {
  ASSERT_EQ(setenv("TZ", "Asia/Tokyo", 1), 0);
  // With a directory that doesn't exist, a zone that still resolves can't have been read from
  // there.
  ASSERT_EQ(setenv("TZDIR", "/nonexistent", 1), 0);
  EXPECT_EQ(zoned_at(0, "UTC").value(), "1970-01-01T00:00:00+00:00[UTC]");
  // 16:13:20 UTC plus 10:30 is 02:43:20 on the next day, so this checks a half-hour offset and the
  // change of date together.
  EXPECT_EQ(zoned_at(1718900000000, "Australia/Lord_Howe").value(), "2024-06-21T02:43:20+10:30[Australia/Lord_Howe]");
  unsetenv("TZ");
  unsetenv("TZDIR");
}

TEST(ZoneDatabase, IsTheEmbeddedRelease) {
  EXPECT_FALSE(zarnet_agent::extras::zone_release().empty());
  EXPECT_NE(zarnet_agent::extras::zone_release(), "unknown");
  const auto names = zarnet_agent::extras::zone_names();
  EXPECT_GT(names.size(), 300u);
  // binary_search gives meaningful answers only on a sorted range, so this has to hold for the
  // lookups below to prove anything.
  EXPECT_TRUE(std::ranges::is_sorted(names));
  EXPECT_TRUE(std::ranges::binary_search(names, "Europe/Paris"));
  EXPECT_FALSE(std::ranges::binary_search(names, "localtime"));
  EXPECT_FALSE(std::ranges::binary_search(names, "posixrules"));
}

}  // namespace
