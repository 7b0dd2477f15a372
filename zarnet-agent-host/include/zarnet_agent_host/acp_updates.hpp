#pragma once
// The session update pump: what the external agent reports with `session/update`
// carried into the session, one notification at a time, in the order sent. Reply
// chunks are collected in the state's `reply`; tool calls, their progress and the
// plan become lines of the activity card; a reported cost goes onto its life-cycle
// line.
//
//   asio::co_spawn(executor, session::pump(spawned.updates, shared), asio::detached);
//
// Malformed notifications and unknown kinds change nothing. A failed card write is
// logged and the notification is lost; the pump goes on until the queue ends. It
// counts what it has handled in `Shared::updates_taken`, so that a turn can wait
// for all that came before its prompt's answer.

#include "zarnet_agent_host/acp_session.hpp"
#include "zarnet_agent_host/error.hpp"

#include "zarnet_platform/async.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarnet_agent_host::session {

// The life-cycle text of a session that waits for nothing in particular.
inline constexpr std::string_view waiting_for_news = "Waiting for news in the thread.";

// Handles the updates until the queue ends; a failure is logged, never the end.
boost::asio::awaitable<void> pump(zarnet_platform::async::Queue<nlohmann::json> updates,
                                  std::shared_ptr<Shared> shared);

// One notification's params. Fails only when a card or life-cycle write fails. With
// its place in the order read, a reply chunk, tool call, tool call update or plan
// from before the running prompt (`State::updates_from`) changes nothing.
Task<void> handle_update(Shared& shared, const nlohmann::json& params,
                         std::optional<std::uint64_t> number = std::nullopt);

// One line of card text for a tool call's content: "edited PATH" for a diff, else the
// first non-blank line of a text, trimmed and clipped to 200 characters; nothing when
// no item gives one.
std::optional<std::string> content_summary(const nlohmann::json& content);

// The text when it has at most n characters, else its first n and "…".
std::string clip(std::string_view text, std::size_t n);

// A cost in US dollars in millionths, as written, rounded half away from zero: below
// zero is 0, beyond the range the largest value.
std::uint64_t micros_of(double amount);

}  // namespace zarnet_agent_host::session
