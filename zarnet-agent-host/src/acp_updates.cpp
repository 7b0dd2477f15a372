/*
 * Turns the session updates of an ACP agent into shared state and card lines. pump numbers the
 * updates as it takes them off a queue, handle_update picks a handler by the update's kind, and
 * the handlers change the state and the card while they hold the lock in Shared. An update
 * numbered below updates_from belongs to an earlier prompt and is dropped, except for usage, which
 * is taken without looking at the number. Tool calls and the plan remember the card line they
 * wrote, so that a later update rewrites that line instead of adding another.
 */
#include "zarnet_agent_host/acp_updates.hpp"

#include "session_support.hpp"

#include "zarnet_agent/card.hpp"
#include "zarnet_agent/tools.hpp"
#include "zarnet_platform/log.hpp"
#include "zarnet_platform/utf8.hpp"

#include "zarnet/agent/v1/agent.pb.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace zarnet_agent_host::session {
namespace {

namespace asio = boost::asio;
namespace agent_pb = zarnet::agent::v1;
namespace log = zarnet_platform::log;
using Json = nlohmann::json;

// The tool's own name: what follows the last "__" of the name the agent knows.
std::string short_name(std::string_view name) {
  // The search runs from the end, so "mcp__files__read_text" gives "read_text": single underscores
  // do not cut. A name that ends in "__" gives an empty string, which the callers treat like a
  // missing name.
  const auto cut = name.rfind("__");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 2));
}

using Number = std::optional<std::uint64_t>;

// Whether a turn's update belongs to the running prompt; the caller holds the lock.
bool current(const State& state, Number number) { return !number || *number >= state.updates_from; }

// An absent optional equals none of these strings, so a missing status, like an unknown one, reads
// as running.
agent_pb::ActivityStatus state_of(const std::optional<std::string>& status) {
  if (status == "pending") return agent_pb::ACTIVITY_STATUS_PENDING;
  if (status == "completed") return agent_pb::ACTIVITY_STATUS_DONE;
  if (status == "failed") return agent_pb::ACTIVITY_STATUS_FAILED;
  return agent_pb::ACTIVITY_STATUS_RUNNING;
}

// Everything that needs only the update is worked out before the lock is taken; the check of the
// number and the card write then happen under one hold of it.
Task<void> tool_call(Shared& shared, const Json& update, Number number) {
  const std::string id = text_of(update, "toolCallId").value_or("");
  ToolInfo info;
  info.name = short_name(text_of(update, "name").value_or(""));
  const std::string title = text_of(update, "title").value_or("");
  // The tool's own name wins over the agent's title, which is used only for a call without a name.
  info.title = !info.name.empty() ? info.name : !title.empty() ? title : "tool";
  info.state = state_of(text_of(update, "status"));
  const Json* raw = member(update, "rawInput");
  // The input can hide a call whose name alone would not, and a hidden name hides the call
  // whatever its input.
  info.hidden = (raw != nullptr && zarnet_agent::tools::hidden_call(info.name, *raw)) ||
                zarnet_agent::tools::hidden(info.name);
  // A hidden call still gets its card line, but with the name alone: nothing of its input is
  // shown.
  if (info.hidden) {
    info.text.clear();
  } else if (raw != nullptr) {
    info.text = shared.tools.shown(info.name, *raw);
  } else {
    info.text = !title.empty() ? title : !info.name.empty() ? info.name : "tool";
  }

  auto held = co_await shared.lock.lock();
  State& state = shared.state;
  if (!current(state, number)) co_return std::expected<void, Error>{};
  // No target is given, so this asks for a new line. If an id comes twice, the maps below keep the
  // newer line and later updates go there.
  auto line = co_await state.card.write(state.place, std::nullopt, agent_pb::ACTIVITY_KIND_TOOL_CALL,
                                        static_cast<agent_pb::ActivityStatus>(info.state), info.title, info.text);
  // Leaving before the maps change means that a call whose line failed stays unknown, and
  // tool_call_update then ignores its updates.
  if (!line) co_return fail(line);
  state.lines[id] = zarnet_agent::card::Line{std::move(*line)};
  state.tools[id] = std::move(info);
  co_return std::expected<void, Error>{};
}

Task<void> tool_call_update(Shared& shared, const Json& update, Number number) {
  const std::string id = text_of(update, "toolCallId").value_or("");
  auto held = co_await shared.lock.lock();
  State& state = shared.state;
  if (!current(state, number)) co_return std::expected<void, Error>{};
  auto known = state.tools.find(id);
  // An update for an id that tool_call never stored is dropped without an error.
  if (known == state.tools.end()) co_return std::expected<void, Error>{};
  // The changes go to a copy, stored only after the card took them, so a failed write leaves the
  // remembered call as it was.
  ToolInfo info = known->second;
  if (auto name = text_of(update, "name")) info.name = short_name(*name);
  // The agent's own title never reaches the card: a named call keeps its name.
  if (auto title = text_of(update, "title"); title && !title->empty() && !info.name.empty()) info.title = info.name;
  // Tested first because state_of would turn a missing status into running, and so reopen a
  // finished call.
  if (auto status = text_of(update, "status")) info.state = state_of(status);
  if (const Json* content = member(update, "content")) {
    // Whether the call is hidden was settled when it was announced; its results stay off the card
    // too.
    if (info.hidden) {
      info.text.clear();
    } else if (auto summary = content_summary(*content)) {
      info.text = std::move(*summary);
    }
  }
  std::optional<std::string> target;
  if (auto line = state.lines.find(id); line != state.lines.end()) target = line->second.id;
  auto line = co_await state.card.write(state.place, std::move(target), agent_pb::ACTIVITY_KIND_TOOL_CALL,
                                        static_cast<agent_pb::ActivityStatus>(info.state), info.title, info.text);
  if (!line) co_return fail(line);
  state.lines[id] = zarnet_agent::card::Line{std::move(*line)};
  state.tools[id] = std::move(info);
  co_return std::expected<void, Error>{};
}

Task<void> plan(Shared& shared, const Json& update, Number number) {
  const Json* entries = member(update, "entries");
  std::string text;
  // Starts true only for a list with entries; otherwise a missing or empty plan would count as
  // finished.
  bool all_done = entries != nullptr && entries->is_array() && !entries->empty();
  if (entries != nullptr && entries->is_array()) {
    for (const Json& entry : *entries) {
      // An entry without a status is shown as pending, for example "- [pending] run the tests",
      // and the test below does not count it as completed.
      const std::string status = text_of(entry, "status").value_or("pending");
      const std::string content = text_of(entry, "content").value_or("");
      if (!text.empty()) text += '\n';
      text += fmt::format("- [{}] {}", status, content);
      all_done = all_done && entry.is_object() && text_of(entry, "status") == "completed";
    }
  }
  const auto status = all_done ? agent_pb::ACTIVITY_STATUS_DONE : agent_pb::ACTIVITY_STATUS_RUNNING;
  auto held = co_await shared.lock.lock();
  State& state = shared.state;
  if (!current(state, number)) co_return std::expected<void, Error>{};
  std::optional<std::string> target;
  // The first plan has no line yet and asks for a new one; later plans replace its text.
  if (state.plan_line) target = state.plan_line->id;
  std::string title = "Plan";
  auto line = co_await state.card.write(state.place, std::move(target), agent_pb::ACTIVITY_KIND_PLAN, status,
                                        std::move(title), std::move(text));
  if (!line) co_return fail(line);
  state.plan_line = zarnet_agent::card::Line{std::move(*line)};
  co_return std::expected<void, Error>{};
}

Task<void> usage(Shared& shared, const Json& update) {
  std::optional<std::uint64_t> micros;
  // Amounts in another currency are not converted: the stored cost stays as it is, while the
  // life-cycle line is still written.
  if (const Json* cost = member(update, "cost"); cost != nullptr && text_of(*cost, "currency") == "USD") {
    if (const Json* amount = member(*cost, "amount"); amount != nullptr && amount->is_number()) {
      micros = micros_of(amount->get<double>());
    }
  }
  auto status = agent_pb::ACTIVITY_STATUS_PENDING;
  std::string text;
  {
    // This block ends the hold on the lock before lifecycle is called with the whole Shared.
    auto held = co_await shared.lock.lock();
    State& state = shared.state;
    // The checkpoint's signed field carries the unsigned amount bit for bit.
    if (micros) state.cost_micros = static_cast<std::int64_t>(*micros);
    // The line is written again with the text that fits the present phase, so news of the cost
    // does not make a waiting session look busy.
    if (state.working) {
      status = agent_pb::ACTIVITY_STATUS_RUNNING;
      text = "Working on it.";
    } else {
      text = state.waiting.value_or(std::string(waiting_for_news));
    }
  }
  co_return co_await lifecycle(shared, status, std::move(text));
}

}  // namespace

std::string clip(std::string_view text, std::size_t n) { return zarnet_agent::card::clip(text, n); }

// Dollars to millionths, rounded half up and held at the largest value on overflow. 0.0123456 is
// written as 1.23456e-02: the digits are 123456, the exponent is -2 and the point is 5, so the
// whole part is 12345 and the next digit, 6, rounds it up to 12346.
std::uint64_t micros_of(double amount) {
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  if (std::isnan(amount) || amount <= 0) return 0;
  if (std::isinf(amount)) return most;
  // The shortest text that reads back as the amount is the amount as the agent wrote
  // it; rounding its decimal digits avoids the binary error of amount × 10⁶.
  std::array<char, 64> buffer{};
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), amount, std::chars_format::scientific);
  const std::string_view shown(buffer.data(), written.ptr);
  const auto e = shown.find('e');
  std::string digits;
  for (char c : shown.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars does not accept a leading plus, so it is stepped over; a minus is left for it to
  // read.
  std::from_chars(shown.data() + e + 1 + (shown[e + 1] == '+' ? 1 : 0), shown.data() + shown.size(), exponent);
  // amount = 0.d1d2d3… × 10^(exponent + 1); in millionths the point moves six places.
  const long point = exponent + 1L + 6;  // the digits before the point
  // The largest 64-bit value has 20 digits and the first digit here is not zero, so a longer
  // number cannot fit.
  if (point > 20) return most;
  // Places past the written digits count as zero: 2 has the single digit "2" and point 7, which
  // gives 2000000.
  const auto digit = [&digits](long i) {
    return i < static_cast<long>(digits.size()) ? static_cast<unsigned>(digits[static_cast<std::size_t>(i)] - '0') : 0u;
  };
  std::uint64_t whole = 0;
  for (long i = 0; i < point; ++i) {
    // Tested before the multiplication, because unsigned arithmetic would wrap around silently.
    if (whole > (most - digit(i)) / 10) return most;
    whole = whole * 10 + digit(i);
  }
  // With point 0 the first digit decides: 5e-7 becomes 1 and 4e-7 becomes 0. A negative point
  // means less than a tenth of a millionth, which stays 0, and it must not be used as an index.
  if (point >= 0 && digit(point) >= 5) {
    if (whole == most) return most;
    ++whole;
  }
  return whole;
}

// The first item that yields something wins. A diff without a path, or text made of blank lines,
// is passed over, and nothing is returned when no item serves.
std::optional<std::string> content_summary(const nlohmann::json& content) {
  if (!content.is_array()) return std::nullopt;
  for (const Json& item : content) {
    const auto type = text_of(item, "type");
    if (!type) continue;
    if (*type == "diff") {
      if (auto path = text_of(item, "path")) return fmt::format("edited {}", *path);
    } else if (*type == "content") {
      const Json* inner = member(item, "content");
      const auto text = inner != nullptr ? text_of(*inner, "text") : std::nullopt;
      if (!text) continue;
      for (std::size_t start = 0;;) {
        const auto end = text->find('\n', start);
        // On the last line end is npos; the length is then larger than what is left, and substr
        // cuts it to the rest of the text.
        const auto line = zarnet_platform::utf8::trim(std::string_view(*text).substr(start, end - start));
        if (!line.empty()) return clip(line, 200);
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
  }
  return std::nullopt;
}

// Updates that are malformed or of an unknown kind count as handled, so an agent that sends more
// kinds than these causes no errors.
Task<void> handle_update(Shared& shared, const nlohmann::json& params, std::optional<std::uint64_t> number) {
  const Json* update = member(params, "update");
  if (update == nullptr || !update->is_object()) co_return std::expected<void, Error>{};
  const auto kind = text_of(*update, "sessionUpdate");
  if (!kind) co_return std::expected<void, Error>{};
  if (*kind == "agent_message_chunk") {
    const Json* content = member(*update, "content");
    const auto text = content != nullptr ? text_of(*content, "text") : std::nullopt;
    if (text) {
      // Chunks are joined in the order of arrival; the check under the lock keeps late text of an
      // earlier prompt out of this reply.
      auto held = co_await shared.lock.lock();
      if (current(shared.state, number)) shared.state.reply += *text;
    }
    co_return std::expected<void, Error>{};
  }
  if (*kind == "tool_call") co_return co_await tool_call(shared, *update, number);
  if (*kind == "tool_call_update") co_return co_await tool_call_update(shared, *update, number);
  if (*kind == "plan") co_return co_await plan(shared, *update, number);
  if (*kind == "usage_update") co_return co_await usage(shared, *update);
  co_return std::expected<void, Error>{};
}

asio::awaitable<void> pump(zarnet_platform::async::Queue<nlohmann::json> updates, std::shared_ptr<Shared> shared) {
  // The queue's n-th update is the n-th the client read.
  for (std::uint64_t number = 0;; ++number) {
    auto params = co_await updates.pop();
    if (!params) break;
    auto handled = co_await handle_update(*shared, *params, number);
    // A failed update is logged and the loop goes on, so one bad update does not stop those behind
    // it.
    if (!handled) log::warn(session_log_target, "an ACP update failed", {{"error", handled.error().message()}});
    // Counted after the handling, whether it failed or not: whoever waits for a count finds those
    // updates already applied and is not held up by a failure.
    shared->updates_taken.add(1);
  }
}

}  // namespace zarnet_agent_host::session
