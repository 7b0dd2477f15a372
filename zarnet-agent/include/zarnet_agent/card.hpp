#pragma once
// The session's activity card in its conversation: one life-cycle line for the session
// as a whole (with the tokens it used and what they cost) and one line per plan, tool
// call or error. A line is a chain of signed zarnet.agent.v1.Activity events: the first
// has no target, each later one targets that first event and replaces it whole.
//
//   Card card = Card::of_session(assignment.session(), endpoint);
//   auto line = co_await card.write(place, std::nullopt, kind, running, "read_thread", "");
//   co_await card.write(place, *line, kind, done, "read_thread", "read 12 messages");
//   co_await card.lifecycle(place, running, "Working on it.", input, output, cached);
//
// In a hushed place the card keeps its lines but shows no text on them.

#include "zarnet_agent/error.hpp"

#include "zarnet/agent/v1/agent.pb.h"
#include "zarnet/api/v1/api.pb.h"
#include "zarnet_proto/event.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zarnet_agent::place {
class Place;
}

namespace zarnet_agent::card {

namespace agent = zarnet::agent::v1;
using zarnet_proto::event::EventId;

template <class T>
using Task = boost::asio::awaitable<std::expected<T, Error>>;

inline constexpr std::string_view activity_type = "zarnet.agent.v1.Activity";
inline constexpr std::size_t title_chars = 200;
inline constexpr std::size_t summary_chars = 1000;

// The text cut to n characters (code points) followed by "…", when it has more.
std::string clip(std::string_view text, std::size_t n);

// US dollars per million tokens; 0 when unknown.
struct Prices {
  double input = 0;
  double output = 0;
  double cached_input = 0;
};

// The estimated cost in millionths of a dollar; cached tokens are part of the input.
std::uint64_t cost_micros(const Prices& prices, std::uint64_t input, std::uint64_t output, std::uint64_t cached);

// What a caller keeps of a line it may update: the id of the line's first event.
struct Line {
  std::string id;
};

class Card {
public:
  Card(std::string session, std::string model, Prices prices);
  // The model's name and prices from the session's endpoint; none gives "" and 0.
  static Card of_session(std::string session, const zarnet::api::v1::ModelEndpoint* endpoint);

  const std::string& session() const { return session_; }
  const std::string& model() const { return model_; }
  const Prices& prices() const { return prices_; }
  const std::optional<EventId>& lifecycle_id() const { return lifecycle_; }

  // The life-cycle line of a resumed session, as its checkpoint saved it; anything
  // but a 32-byte id counts as none, so the next update starts a new line.
  void resume_lifecycle(std::string_view id);

  // Writes a plan, tool-call or error line: a new one without a target, else an update
  // of that line. The line's id; empty when a hushed place published nothing.
  Task<std::string> write(place::Place& place, std::optional<std::string> target, agent::ActivityKind kind,
                          agent::ActivityStatus status, std::string title, std::string summary) const;

  Task<void> lifecycle_with_cost(place::Place& place, agent::ActivityStatus status, std::string summary,
                                 std::uint64_t input, std::uint64_t output, std::uint64_t cached,
                                 std::optional<std::uint64_t> cost);
  // The cost from the card's prices.
  Task<void> lifecycle(place::Place& place, agent::ActivityStatus status, std::string summary,
                       std::uint64_t input, std::uint64_t output, std::uint64_t cached);

private:
  std::string session_;
  std::string model_;
  Prices prices_;
  std::optional<EventId> lifecycle_;
};

// Signs the activity in the place's scope (in its thread, when it has one), targeting
// `target` when given, and publishes it. The line's id: the target, or the new event's.
Task<std::string> publish(place::Place& place, std::optional<std::string> target, agent::Activity activity);

}  // namespace zarnet_agent::card
