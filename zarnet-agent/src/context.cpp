#include "zarnet_agent/context.hpp"

#include "text.hpp"

#include "zarnet_platform/hex.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace zarnet_agent::context {

namespace {

// The first min(6, length) bytes in lower-case hexadecimal: how messages and files
// are named to the model.
template <class Bytes>
std::string short_hex(const Bytes& bytes) {
  const std::size_t n = std::min<std::size_t>(6, bytes.size());
  return zarnet_platform::hex::encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), n));
}

std::string_view role_text(std::uint32_t role) {
  switch (role) {
    case 1: return "owner of the community";
    case 2: return "admin";
    case 4: return "guest";
    case 5: return "integration";
    default: return "member";
  }
}

std::string_view presence_text(std::uint32_t presence) {
  switch (presence) {
    case 1: return "active now";
    case 2: return "away";
    default: return "offline";
  }
}

// Days since 1970-01-01 to the proleptic Gregorian civil date (H. Hinnant's
// algorithm, exact for every day in the range that `time` allows).
struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {m <= 2 ? y + 1 : y, m, d};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

std::string time(std::int64_t ms) {
  constexpr std::int64_t first = -377'705'116'800;  // -9999-01-01 00:00:00
  constexpr std::int64_t last = 253'402'300'799;    // 9999-12-31 23:59:59
  const std::int64_t seconds = floor_div(ms, 1000);
  if (seconds < first || seconds > last) return {};
  const std::int64_t days = floor_div(seconds, 86400);
  const std::int64_t in_day = seconds - days * 86400;
  const Civil date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", date.year, date.month, date.day, in_day / 3600,
                     in_day % 3600 / 60);
}

std::string said_line(std::string_view own_did, const place::Said& said, const Names& names) {
  std::string who = names(said.author);
  if (said.author == own_did) who += " (you)";
  std::string line = fmt::format("[{}] {}, {}: ", short_hex(said.id), who, time(said.at));
  if (said.deleted) {
    line += "(deleted)";
    return line;
  }
  line += text::trim(said.text);
  if (said.edited) line += " (edited)";
  if (!said.files.empty()) {
    line += " (files: ";
    for (std::size_t i = 0; i < said.files.size(); ++i) {
      if (i > 0) line += ", ";
      fmt::format_to(std::back_inserter(line), "{} [{}]", said.files[i].name, short_hex(said.files[i].hash));
    }
    line += ')';
  }
  if (!said.reactions.empty()) {
    line += " (reactions: ";
    for (std::size_t i = 0; i < said.reactions.size(); ++i) {
      if (i > 0) line += ", ";
      fmt::format_to(std::back_inserter(line), "{} {}", said.reactions[i].first, said.reactions[i].second);
    }
    line += ')';
  }
  if (said.poll) {
    line += ' ';
    line += poll_line(*said.poll);
  }
  return line;
}

std::string member_line(std::string_view own_did, const place::Someone& member, const Names& names) {
  std::string line = member.name;
  if (member.did == own_did) line += " (you)";
  std::vector<std::string> descriptors;
  const bool agent = !member.agent_owner.empty();
  if (agent) {
    descriptors.push_back(fmt::format("agent of {}", names(member.agent_owner)));
  } else {
    descriptors.emplace_back(role_text(member.role));
  }
  if (!member.title.empty()) descriptors.push_back(member.title);
  if (!agent) descriptors.emplace_back(presence_text(member.presence));
  fmt::format_to(std::back_inserter(line), " \u2014 {} \u2014 {}", fmt::join(descriptors, ", "), member.did);
  return line;
}

std::string poll_line(const place::PollView& poll) {
  std::vector<std::string> options;
  options.reserve(poll.options.size());
  for (std::size_t i = 0; i < poll.options.size(); ++i) {
    const std::uint32_t count = i < poll.counts.size() ? poll.counts[i] : 0;
    options.push_back(fmt::format("{}. {} ({} {})", i + 1, text::trim(poll.options[i]), count,
                                  count == 1 ? "vote" : "votes"));
  }
  std::string mine = "you have not voted";
  if (!poll.mine.empty()) {
    std::vector<std::uint32_t> chosen;
    chosen.reserve(poll.mine.size());
    for (const std::uint32_t c : poll.mine) chosen.push_back(c + 1);  // 32-bit: wraps as stored
    mine = fmt::format("you chose {}", fmt::join(chosen, ", "));
  }
  return fmt::format("[poll, {}, {}{}: {}; {}]", poll.anonymous ? "anonymous" : "open",
                     poll.multiple ? "multiple choices" : "one choice", poll.closed ? ", closed" : "",
                     fmt::join(options, "; "), mine);
}

}  // namespace zarnet_agent::context
