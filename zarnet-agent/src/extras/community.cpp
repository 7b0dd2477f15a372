// The agent among people and the community: a choice put to named members, the
// community's workflows, the history of calls, and the agent's emotes and status.

#include "zarnet_agent/extras.hpp"

#include "zarnet_agent/context.hpp"
#include "zarnet_agent/place.hpp"

#include "zarnet/identity/v1/identity.pb.h"
#include "zarnet_client/http.hpp"
#include "zarnet_platform/json.hpp"
#include "zarnet_proto/event.hpp"
#include "zarnet_proto/pb.hpp"

#include "extras/frame.hpp"
#include "text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace zarnet_agent::extras {

namespace {

using frame::refused;
using model::Json;
namespace api = zarnet::api::v1;
namespace op = zarnet_client::http::op;

// The refusal in ask_choice spells this limit out as "2 to 10", so change both together.
constexpr std::size_t max_choices = 10;
// Stands in when no usable limit is given; max_calls caps the ones that are.
constexpr std::uint32_t default_calls = 20;
constexpr std::uint32_t max_calls = 100;
constexpr std::size_t max_pose = 40;
constexpr std::size_t max_emote = 200;
// The refusal in status() repeats this number in words.
constexpr std::size_t max_status = 200;
constexpr std::string_view community_scope = "community";

// The trimmed text of a member that is a string and not blank.
std::optional<std::string> given_text(const Json& arguments, std::string_view key) {
  const auto* value = frame::text_member(arguments, key);
  if (value == nullptr) return std::nullopt;
  const auto trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The input of a workflow run as JSON text.
std::expected<std::string, Error> workflow_input(const Json& arguments) {
  const auto* input = frame::member(arguments, "input");
  // A missing input and an explicit null both become an empty object, so the request carries JSON
  // text in either case.
  if (input == nullptr || input->is_null()) return "{}";
  // A string is taken to be JSON text already: it is checked and sent unchanged, not quoted again.
  // The string {"a":1} thus arrives as an object, while the bare word hello is refused.
  if (input->is_string()) {
    const auto& text = input->get_ref<const std::string&>();
    if (!zarnet_platform::json::parse(text)) return refused("input is not valid JSON");
    return text;
  }
  try {
    return input->dump();
  } catch (const Json::exception&) {
    return refused("input is not valid JSON");  // a text inside that is no UTF-8
  }
}

std::string_view call_kind(const api::CallRecord& call) {
  // Without audio the video flag is not looked at, so a record with video alone is still just a
  // "call".
  if (!call.audio()) return "call";
  return call.video() ? "video" : "audio";
}

// Reasons outside 2 to 5, among them 0 and 1, read as a plain "ended".
std::string_view end_word(std::uint32_t reason) {
  switch (reason) {
    case 2: return "cancelled";
    case 3: return "declined";
    case 4: return "missed";
    case 5: return "failed";
    default: return "ended";
  }
}

}  // namespace

// Posts a numbered question that mentions the chosen members. Options, names and agents are
// checked before anything is posted, so a refusal leaves the conversation untouched.
tools::Task<tools::Answer> ask_choice(place::Place& place, const Json& arguments) {
  auto question = string(arguments, "question");
  if (!question) co_return std::unexpected(std::move(question.error()));
  auto options = strings(arguments, "options");
  if (!options) co_return std::unexpected(std::move(options.error()));
  if (options->size() < 2 || options->size() > max_choices) co_return refused("give 2 to 10 options");
  auto asked = strings(arguments, "people");
  if (!asked) co_return std::unexpected(std::move(asked.error()));

  auto conversation = co_await place.conversation();
  if (!conversation) co_return std::unexpected(std::move(conversation.error()));
  std::vector<place::Someone> chosen;
  for (const auto& name : *asked) {
    // Names are looked up among the members of this conversation, not the whole community: the
    // people asked must be able to see the question.
    const auto* member = tools::named(conversation->members, name);
    if (member == nullptr) co_return refused(fmt::format("nobody here is called {}", name));
    if (!member->agent_owner.empty()) co_return refused(fmt::format("{} is an agent: ask a person", member->name));
    // Two entries may lead to the same member. Comparing DIDs keeps that person from being
    // mentioned twice, and the order asked for is kept.
    if (std::ranges::find(chosen, member->did, &place::Someone::did) == chosen.end()) chosen.push_back(*member);
  }

  // The mentions go into the text, the DIDs travel beside it in the post, and the plain names
  // serve the answer. The names stay usable after the post, which takes only the message and the
  // DIDs.
  std::vector<std::string> mentions;
  std::vector<std::string> dids;
  std::vector<std::string> names;
  for (const auto& someone : chosen) {
    mentions.push_back(fmt::format("@{}", someone.name));
    dids.push_back(someone.did);
    names.push_back(someone.name);
  }
  std::vector<std::string> lines;
  // Numbers start at 1. Asking Ana "Ship today?" with Yes and No posts "@Ana Ship today?", then
  // "1. Yes" and "2. No" on lines of their own.
  for (std::size_t i = 0; i < options->size(); ++i) lines.push_back(fmt::format("{}. {}", i + 1, (*options)[i]));
  std::string message =
      fmt::format("{} {}\n{}", fmt::join(mentions, " "), *question, fmt::join(lines, "\n"));
  auto posted = co_await place.post(std::move(message), std::move(dids));
  if (!posted) co_return std::unexpected(std::move(posted.error()));
  const std::string who = fmt::format("{}", fmt::join(names, ", "));
  // Set only once the post has succeeded; a failed one must not leave the place announcing a wait
  // for an answer.
  place.wait_text = fmt::format("Waiting for an answer from {}.", who);
  co_return tools::Answer{.text = fmt::format("Asked {} to choose. Your turn ends now; their reply wakes you.", who),
                          .summary = fmt::format("asked {} to choose", who)};
}

tools::Task<tools::Answer> list_workflows(place::Place& place, const Json&) {
  const api::ListWorkflowsRequest request;
  auto listed = co_await place.http().call(op::list_workflows, request);
  if (!listed) co_return std::unexpected(Error{std::move(listed.error())});
  // An empty list is a normal answer and not a refusal.
  if (listed->workflows().empty()) {
    co_return tools::Answer{.text = "No workflows in this community.", .summary = "0 workflows"};
  }
  std::vector<std::string> lines;
  for (const auto& workflow : listed->workflows()) {
    const auto description = text::trim(workflow.description());
    // One line reads, for example, "- w1 (Deploy, v3, enabled) — Ships the build"; the dash is
    // dropped when the description is blank.
    lines.push_back(fmt::format("- {} ({}, v{}, {}){}", workflow.id(), text::trim(workflow.name()), workflow.version(),
                                workflow.enabled() ? "enabled" : "disabled",
                                description.empty() ? std::string() : fmt::format(" — {}", description)));
  }
  co_return tools::Answer{.text = fmt::format("{}", fmt::join(lines, "\n")),
                          .summary = fmt::format("{} workflows", listed->workflows_size())};
}

// Starts a run only after the flow check, since the run acts outside the session, where what was
// read here could reach others. The run is not waited for: the answer gives its id.
tools::Task<tools::Answer> start_workflow(place::Place& place, const Json& arguments) {
  auto workflow = string(arguments, "workflow");
  if (!workflow) co_return std::unexpected(std::move(workflow.error()));
  const std::string nothing_read;
  auto flow = co_await place.flow(nothing_read);
  if (!flow) co_return std::unexpected(std::move(flow.error()));
  std::vector<std::string> restricted;
  for (const auto& source : flow->read()) {
    if (source.restricted()) restricted.push_back(source.name());
  }
  // A hushed place is refused even when no restricted source is listed. There is then no name to
  // give, so the general wording fills the sentence.
  if (!restricted.empty() || place.hushed()) {
    const std::string what =
        restricted.empty() ? std::string("restricted conversations") : fmt::format("{}", fmt::join(restricted, ", "));
    co_return refused(fmt::format(
        "cannot start a workflow: you read {}, which not every member can read, and a workflow's steps act outside "
        "your session",
        what));
  }
  auto input = workflow_input(arguments);
  if (!input) co_return std::unexpected(std::move(input.error()));
  api::RunWorkflowRequest request;
  request.set_workflow(*workflow);
  request.set_input_json(std::move(*input));
  auto started = co_await place.http().call(op::run_workflow, request);
  if (!started) co_return std::unexpected(Error{std::move(started.error())});
  co_return tools::Answer{.text = fmt::format("Started run {} of workflow {}.", started->run().id(), *workflow),
                          .summary = fmt::format("started workflow {}", *workflow)};
}

// Turns the optional limit into 1 to 100. No usable number gives 20, 0 gives 1 and 500 gives 100.
std::uint32_t call_limit(const Json& arguments) {
  const auto* value = frame::member(arguments, "limit");
  const auto asked = value == nullptr ? std::nullopt : tools::non_negative(*value);
  // The range is tested before the cast, which would otherwise wrap: 4,294,967,297 would become 1.
  // Such a value gets the default of 20, not the cap of 100.
  if (!asked || *asked > std::numeric_limits<std::uint32_t>::max()) return default_calls;
  return std::clamp(static_cast<std::uint32_t>(*asked), std::uint32_t{1}, max_calls);
}

tools::Task<tools::Answer> call_history(place::Place& place, const Json& arguments) {
  auto where = co_await frame::read_where(place, arguments);
  if (!where) co_return std::unexpected(std::move(where.error()));
  // The lookup can yield a finished answer in place of a channel; it is returned as it stands and
  // no history is fetched.
  if (where->instead) co_return std::move(*where->instead);

  api::CallHistoryRequest request;
  request.set_channel(where->channel);
  request.set_limit(call_limit(arguments));
  auto history = co_await place.http().call(op::call_history, request);
  if (!history) co_return std::unexpected(Error{std::move(history.error())});

  std::string text = "No calls in this conversation.";
  if (!history->calls().empty()) {
    // The DIDs of those who started or ended a call are gathered first, so one lookup serves the
    // whole list. An empty ended_by is left out, as it names nobody.
    std::vector<std::string> dids;
    for (const auto& call : history->calls()) {
      dids.push_back(call.started_by());
      if (!call.ended_by().empty()) dids.push_back(call.ended_by());
    }
    auto people = co_await place.people(std::move(dids));
    if (!people) co_return std::unexpected(std::move(people.error()));
    std::vector<std::string> lines;
    for (const auto& call : history->calls()) {
      // Both marks must be missing: a call with an end time but no one named as ending it is over,
      // not ongoing.
      const bool ongoing = call.ended_by().empty() && call.ended_at_ms() == 0;
      const std::string state =
          ongoing ? std::string("ongoing")
                  : fmt::format("{} by {}, {}s", end_word(static_cast<std::uint32_t>(call.end_reason())),
                                tools::find_people(*people, call.ended_by()), call.duration_secs());
      lines.push_back(fmt::format("- {} — {}, started by {}, {}", context::time(call.started_at_ms()), call_kind(call),
                                  tools::find_people(*people, call.started_by()), state));
    }
    text = fmt::format("{}", fmt::join(lines, "\n"));
  }
  // The text passes through here even when there are no calls, since the conversation was still
  // read. The answer uses what comes back, not the text built above.
  auto shown = co_await frame::after_read(place, *where, std::move(text));
  if (!shown) co_return std::unexpected(std::move(shown.error()));
  co_return tools::Answer{.text = std::move(*shown), .summary = fmt::format("{} calls", history->calls_size())};
}

// With pose set, the pose is required and the words may be empty. Without it, the pose falls back
// to "wave" and an emoji or text is required.
tools::Task<tools::Answer> emote(place::Place& place, const Json& arguments, bool pose) {
  std::string shown_pose = "wave";
  if (pose) {
    auto given = string(arguments, "pose");
    if (!given) co_return std::unexpected(std::move(given.error()));
    shown_pose = std::move(*given);
  } else if (auto given = given_text(arguments, "pose")) {
    shown_pose = std::move(*given);
  }
  // Tested after both branches, so the limit holds for a pose from either one.
  if (text::length(shown_pose) > max_pose) co_return refused("pose is too long");

  std::vector<std::string> parts;
  if (auto emoji = given_text(arguments, "emoji")) parts.push_back(std::move(*emoji));
  if (auto words = given_text(arguments, "text")) parts.push_back(std::move(*words));
  if (parts.empty() && !pose) co_return refused("give an emoji or text");
  const std::string words = fmt::format("{}", fmt::join(parts, " "));
  // The limit covers the joined words, the space included: an emoji that counts as 1 leaves 198
  // for the text.
  if (text::length(words) > max_emote) co_return refused("emote text is too long");

  auto checked = co_await place.check_flow();
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // Read after the awaited check, so a hush that sets in during that wait is still seen before the
  // emote is sent.
  if (place.hushed()) co_return refused("you may no longer write here: an emote would show someone what they cannot read");
  if (auto sent = place.emote(shown_pose, words); !sent) co_return std::unexpected(std::move(sent.error()));
  co_return tools::Answer{.text = fmt::format("Sent a {} emote.", shown_pose),
                          .summary = fmt::format("{} emote", shown_pose)};
}

// Turns a number of minutes into an end time in milliseconds. Zero, or a value that is no usable
// count, gives 0, the same as leaving the argument out. With now at 1,000,000, 5 minutes add
// 300,000 and give 1,300,000.
std::int64_t status_end(const Json& minutes, std::int64_t now) {
  const auto count = tools::non_negative(minutes);
  if (!count || *count == 0) return 0;
  constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  std::int64_t span = 0;
  std::int64_t end = 0;
  // The builtins report whether the exact result fits the signed 64-bit target, so a huge count is
  // caught and the end is held at the largest value. The sum is tried only when the product
  // fitted.
  if (__builtin_mul_overflow(*count, std::uint64_t{60'000}, &span) || __builtin_add_overflow(now, span, &end)) {
    return largest;
  }
  return end;
}

// Publishes a new status as an event in the community's scope. A mood is required when mood is
// set; otherwise the text may be missing, and with no emoji either the status is cleared.
tools::Task<tools::Answer> status(place::Place& place, const Json& arguments, bool mood) {
  std::string words;
  if (mood) {
    auto given = string(arguments, "mood");
    if (!given) co_return std::unexpected(std::move(given.error()));
    words = std::move(*given);
  } else if (const auto* given = frame::text_member(arguments, "text")) {
    words = std::string(text::trim(*given));
  }
  const auto* emoji_given = frame::text_member(arguments, "emoji");
  const std::string emoji = emoji_given == nullptr ? std::string() : std::string(text::trim(*emoji_given));
  if (text::length(words) > max_status) co_return refused("status text is at most 200 characters");

  auto flow = co_await place.check_flow();
  if (!flow) co_return std::unexpected(std::move(flow.error()));
  // One restricted source is enough to refuse. The status is seen by the whole community, so it
  // could carry what was read to members who cannot read that conversation.
  const bool restricted =
      std::ranges::any_of(flow->read(), [](const api::FlowSource& source) { return source.restricted(); });
  if (place.hushed() || restricted) {
    co_return refused(
        "cannot change your status after reading a conversation not every member can read: your status is visible "
        "to the whole community");
  }

  zarnet::identity::v1::Status body;
  // Both fields are written each time, so leaving out the emoji sends an empty one and does not
  // keep the earlier one.
  body.set_emoji(emoji);
  body.set_text(words);
  const auto* minutes = frame::member(arguments, "until_minutes");
  body.set_until_ms(minutes == nullptr ? 0 : status_end(*minutes, now_ms()));
  // The type name and the encoded body must belong to the same message type, because readers pick
  // the decoder by that name.
  auto event = place.identity().sign(zarnet_proto::event::full_name<zarnet::identity::v1::Status>(),
                                     std::string(community_scope), {}, zarnet_proto::pb::encode(body));
  if (!event) co_return std::unexpected(Error{std::move(event.error())});
  auto ack = co_await place.connection().publish(std::move(*event));
  if (!ack) co_return std::unexpected(Error{std::move(ack.error())});

  const std::string joined = fmt::format("{} {}", emoji, words);
  // Trimming removes the joining space when one half is missing: no emoji and "busy" give "busy",
  // and two empty halves give an empty text, reported as cleared.
  const auto shown = text::trim(joined);
  co_return tools::Answer{
      .text = shown.empty() ? std::string("Cleared your status.") : fmt::format("Status set: {}", shown),
      .summary = "set status"};
}

}  // namespace zarnet_agent::extras
