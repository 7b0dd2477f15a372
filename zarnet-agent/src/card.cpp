/*
 * Publishes the activity lines that show what a session is doing, with clipped texts, token counts
 * and cost. Each call to write makes or updates one line and returns its id, which the caller
 * passes back as the target of an update. The lifecycle line is different: the card keeps its id
 * in lifecycle_ and targets it by itself from the second time on. Both end in publish, which signs
 * the event and sends it. In a hushed place the texts are left out.
 */
#include "zarnet_agent/card.hpp"

#include "zarnet_agent/place.hpp"

#include "zarnet_client/client.hpp"
#include "zarnet_proto/pb.hpp"

#include <cmath>
#include <limits>

namespace zarnet_agent::card {

// Counts UTF-8 characters, not bytes, and adds the ellipsis on top of the n it keeps. For "héllo"
// and n = 2 it stops at byte 3, the first "l", and gives "hé…"; a text of exactly n characters
// comes back unchanged.
std::string clip(std::string_view text, std::size_t n) {
  // A character starts at every byte that is not a continuation byte, so the cut never
  // falls inside a UTF-8 sequence, whatever the bytes are.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    if (chars == n) return std::string(text.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(text);
}

// Prices are micros per token, and cached is a part of input that has its own price. With prices
// 3, 0.3 (cached) and 15 (output), 1000 input tokens of which 800 are cached and 50 output tokens
// cost 600 + 240 + 750 = 1590.
std::uint64_t cost_micros(const Prices& prices, std::uint64_t input, std::uint64_t output, std::uint64_t cached) {
  // More cached tokens than input would wrap the unsigned subtraction to a huge number, so fresh
  // is 0 then.
  const std::uint64_t fresh = cached > input ? 0 : input - cached;
  const double cost = prices.input * static_cast<double>(fresh) + prices.cached_input * static_cast<double>(cached) +
                      prices.output * static_cast<double>(output);
  // Converting NaN or a negative value to an unsigned integer is undefined, so these end here as
  // 0.
  if (std::isnan(cost) || cost <= 0) return 0;
  const double rounded = std::round(cost);
  // 2^64 is exactly representable; everything from it on is out of range.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

Card::Card(std::string session, std::string model, Prices prices)
    : session_(std::move(session)), model_(std::move(model)), prices_(prices) {}

// Without an endpoint the card still works, with an empty model name and default prices.
Card Card::of_session(std::string session, const zarnet::api::v1::ModelEndpoint* endpoint) {
  if (endpoint == nullptr) return Card{std::move(session), {}, {}};
  return Card{std::move(session), endpoint->model(),
              Prices{.input = endpoint->input_price(),
                     .output = endpoint->output_price(),
                     .cached_input = endpoint->cached_input_price()}};
}

// Takes the raw bytes of an event id. An id of another length, the empty one included, leaves no
// line to resume, and the next lifecycle call starts a new one.
void Card::resume_lifecycle(std::string_view id) {
  lifecycle_.reset();
  EventId event;
  if (id.size() != event.bytes.size()) return;
  std::copy(id.begin(), id.end(), event.bytes.begin());
  lifecycle_ = event;
}

Task<std::string> Card::write(place::Place& place, std::optional<std::string> target, agent::ActivityKind kind,
                              agent::ActivityStatus status, std::string title, std::string summary) const {
  agent::Activity activity;
  activity.set_session(session_);
  activity.set_kind(kind);
  activity.set_status(status);
  if (place.hushed()) {
    // A line that was shown stays, without its texts; no new line appears.
    if (!target || target->empty()) co_return std::string{};
  } else {
    activity.set_title(clip(title, title_chars));
    activity.set_summary(clip(summary, summary_chars));
  }
  co_return co_await publish(place, std::move(target), std::move(activity));
}

Task<void> Card::lifecycle_with_cost(place::Place& place, agent::ActivityStatus status, std::string summary,
                                     std::uint64_t input, std::uint64_t output, std::uint64_t cached,
                                     std::optional<std::uint64_t> cost) {
  // Read once, before anything is awaited, so that the summary and the model name are either both
  // sent or both left out.
  const bool hushed = place.hushed();
  agent::Activity activity;
  activity.set_session(session_);
  activity.set_kind(agent::ACTIVITY_KIND_LIFECYCLE);
  activity.set_status(status);
  if (!hushed) activity.set_summary(clip(summary, summary_chars));
  auto& usage = *activity.mutable_usage();
  if (!hushed) usage.set_model(model_);
  usage.set_input_tokens(input);
  usage.set_output_tokens(output);
  usage.set_cached_tokens(cached);
  // A given cost wins over the computed one, even when it is 0. Token counts and cost are sent in
  // a hushed place too.
  usage.set_cost_micros(cost ? *cost : cost_micros(prices_, input, output, cached));
  std::optional<std::string> target;
  if (lifecycle_) target = lifecycle_->to_string();
  auto line = co_await publish(place, std::move(target), std::move(activity));
  if (!line) co_return std::unexpected(std::move(line.error()));
  // Reached only after a successful publish, so a failure keeps the line known before. For an
  // update, publish gives the target back, and the id stays that of the first event.
  resume_lifecycle(*line);
  co_return std::expected<void, Error>{};
}

Task<void> Card::lifecycle(place::Place& place, agent::ActivityStatus status, std::string summary,
                           std::uint64_t input, std::uint64_t output, std::uint64_t cached) {
  return lifecycle_with_cost(place, status, std::move(summary), input, output, cached, std::nullopt);
}

// Returns the id of the line, not of the event just sent: if a first call gives A, an update sent
// as event B with target A gives A again. Updates thus point at the first event and never form a
// chain.
Task<std::string> publish(place::Place& place, std::optional<std::string> target, agent::Activity activity) {
  std::vector<zarnet_proto::event::Ref> refs;
  if (!place.thread_root().empty()) {
    zarnet_proto::event::Ref root;
    root.set_kind(zarnet::event::v1::REF_KIND_THREAD_ROOT);
    root.set_id(place.thread_root());
    refs.push_back(std::move(root));
  }
  if (target) refs.push_back(zarnet_client::target(*target));
  auto event = place.identity().sign(std::string(activity_type), place.channel(), std::move(refs),
                                     zarnet_proto::pb::encode(activity));
  if (!event) co_return std::unexpected(Error{std::move(event.error())});
  auto ack = co_await place.connection().publish(std::move(*event));
  if (!ack) co_return std::unexpected(Error{std::move(ack.error())});
  if (target) co_return std::move(*target);
  co_return ack->event_id();
}

}  // namespace zarnet_agent::card
