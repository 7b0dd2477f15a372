// The session's life: start, resume, the live phase between tasks, and the end.

#include "zarnet_agent/session.hpp"

#include "text.hpp"

#include "zarnet_client/client.hpp"
#include "zarnet_platform/log.hpp"
#include "zarnet_proto/event.hpp"
#include "zarnet_proto/pb.hpp"

#include "zarnet/agent/v1/agent.pb.h"
#include "zarnet/chat/v1/chat.pb.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <random>
#include <utility>

namespace zarnet_agent::session {

namespace {

namespace agent = zarnet::agent::v1;
namespace log = zarnet_platform::log;
namespace connection = zarnet_client::connection;
using clock = std::chrono::steady_clock;
using ClientError = zarnet_client::error::Error;

// run() cuts the agent's id at the first of these: "x:a:y" gives "x" as the leading part of the
// identity, and an id without the marker is refused before anything connects.
constexpr std::string_view agent_marker = ":a:";

// Moves the error out, so the result must not be read afterwards. The value type is dropped, which
// lets a failed Task of one kind end a coroutine that returns another.
template <class T>
std::unexpected<zarnet_agent::Error> fail(std::expected<T, zarnet_agent::Error>& result) {
  return std::unexpected(std::move(result.error()));
}

std::string wait_text_of(const place::Place& place) {
  return place.thread_root().empty() ? "Waiting for news in the conversation." : "Waiting for news in the thread.";
}

// The start and stop events: in the place's scope, in its thread when it has one.
template <class Body>
Task<void> announce(place::Place& place, const Body& body) {
  std::vector<zarnet_proto::event::Ref> refs;
  if (!place.thread_root().empty()) {
    auto& ref = refs.emplace_back();
    ref.set_kind(zarnet::event::v1::REF_KIND_THREAD_ROOT);
    ref.set_id(place.thread_root());
  }
  // The event's type name comes from Body and its bytes from the encoded message, so the two
  // cannot disagree. A signing error returns before anything is sent.
  auto signed_event = place.identity().sign(zarnet_proto::event::full_name<Body>(), place.channel(),
                                            std::move(refs), zarnet_proto::pb::encode(body));
  if (!signed_event) co_return std::unexpected(zarnet_agent::Error{std::move(signed_event.error())});
  auto ack = co_await place.connection().publish(std::move(*signed_event));
  if (!ack) co_return std::unexpected(zarnet_agent::Error{std::move(ack.error())});
  co_return std::expected<void, zarnet_agent::Error>{};
}

// What woke the live phase up.
namespace woke {
struct Halted {};
// An error in here need not be a failure: run() reads the Timeout kind as "nothing came within the
// limit".
struct Item {
  std::expected<connection::SubscriptionItem, ClientError> item;
};
struct Decided {
  std::expected<api::WaitDecisionsResponse, ClientError> answer;
};
}  // namespace woke
// Wrapped, so that the race operators keep it whole instead of merging its kinds.
struct Woke {
  std::variant<woke::Halted, woke::Item, woke::Decided> what;
};

// A decisions long poll that failed for a reason that passes: the network, or a
// server that is busy or briefly away.
bool passing(const ClientError& error) {
  // Every Http error passes, but of the server's own answers only these two codes do. Any other
  // error makes Live::run() return it, which ends the session as failed.
  if (error.kind() == ClientError::Kind::Http) return true;
  const auto* api = error.get<ClientError::Api>();
  return api != nullptr &&
         (api->code == api::ERROR_CODE_UNAVAILABLE || api->code == api::ERROR_CODE_RATE_LIMITED);
}

// Alternates between running a task and waiting for something to call for the next one. It keeps
// references to the agent, place, halt signal and waits, so all four must outlive it; the free
// run() holds them in its coroutine frame.
class Live {
public:
  Live(Agent& agent, place::Place& place, HaltSignal& halt, clock::duration idle, const Waits& waits)
      : agent_(agent), place_(place), halt_(halt), idle_(idle), waits_(waits), random_(std::random_device{}()) {}

  // `called` says whether a task runs before the first wait. The result is the way the live phase
  // ended, or the error that broke it; end() turns either into the session's last word.
  boost::asio::awaitable<Ended> run(bool called) {
    auto messages = co_await place_.thread(0);
    if (!messages) co_return fail(messages);
    // The subscription starts from the highest seq in the thread: messages 4, 7 and 5 give 7, an
    // empty thread gives 0.
    std::uint64_t from = 0;
    for (const auto& said : *messages) from = std::max(from, said.seq);
    auto subscription =
        place_.connection().subscribe({place_.channel()}, {std::string(place::message_type)}, from);
    if (!subscription) co_return std::unexpected(zarnet_agent::Error{std::move(subscription.error())});
    // Restarted only after a task. Messages that do not call the agent leave it alone, so chatter
    // cannot keep an idle session alive.
    auto idle_start = clock::now();

    for (;;) {
      if (called) {
        // Cleared before the task, so that only news handled after it can start another one.
        called = false;
        auto ended = co_await task();
        if (!ended) co_return fail(ended);
        // The first star opens the expected, the second the optional. An empty optional means that
        // the session goes on waiting.
        if (*ended) co_return **ended;
        idle_start = clock::now();
      }

      auto event = co_await next(*subscription, idle_start);
      if (std::holds_alternative<woke::Halted>(event.what)) co_return End::halted;

      if (auto* item = std::get_if<woke::Item>(&event.what)) {
        if (!item->item) {
          if (item->item.error().kind() != ClientError::Kind::Timeout) {
            co_return std::unexpected(zarnet_agent::Error{std::move(item->item.error())});
          }
          // While decisions are awaited, next() cuts the limit to awaited_news, so a timeout can
          // come well before the idle time is over. With an idle time of 600 s and awaited_news of
          // 30 s, the first timeout finds 30 < 600 and waits again.
          if (clock::now() - idle_start < idle_) continue;
          // Idle time is up. A session that still waits for something is paused, to be taken up
          // later, while one that waits for nothing is over.
          const bool awaits = agent_.waiting || awaiting();
          co_return awaits ? End::paused : End::idle;
        }
        auto outcome = co_await arrived(*item->item);
        if (!outcome) co_return fail(outcome);
        if (std::holds_alternative<End>(*outcome)) co_return std::get<End>(*outcome);
        called = called || std::get<bool>(*outcome);
        continue;
      }

      auto& decided = std::get<woke::Decided>(event.what).answer;
      if (!decided) {
        if (!passing(decided.error())) co_return std::unexpected(zarnet_agent::Error{std::move(decided.error())});
        log::warn(log_target, "waiting for decisions failed; trying again",
                  {{"session", agent_.card.session()}, {"error", decided.error().message()}});
        // Kept in a member because each round of next() starts decisions() afresh: a message that
        // wins the race in the meantime must not shorten the delay.
        decisions_after_ = clock::now() + waits_.decisions_retry;
        continue;
      }
      auto taken = co_await take(*decided);
      if (!taken) co_return fail(taken);
      called = called || *taken;
    }
  }

private:
  bool awaiting() const { return !place_.awaiting.approvals.empty() || !place_.awaiting.pushes.empty(); }

  // One task with its card and checkpoints around it. An end of the live phase when
  // the task ended the session, else nothing.
  Task<std::optional<End>> task() {
    auto& card = agent_.card;
    // The card shows the task as running before the checkpoint says so; if either step fails, the
    // task does not start.
    if (auto r = co_await card.lifecycle(place_, agent::ACTIVITY_STATUS_RUNNING, "Working on it.",
                                         agent_.input_tokens, agent_.output_tokens, agent_.cached_tokens);
        !r) {
      co_return fail(r);
    }
    // Set and saved before the task, so that a run cut off in the middle leaves a checkpoint with
    // `working` on. resume() then adds a warning to the work and starts a task at once.
    agent_.working = true;
    agent_.waiting.reset();
    if (auto r = co_await agent_.save(place_, false); !r) co_return fail(r);

    auto ended = co_await agent_.task(place_, halt_);
    if (!ended) co_return fail(ended);
    std::string wait_text;
    // These two ends leave `working` set and the card as it is. end() writes the final card, or
    // saves the checkpoint when the halt is a suspend.
    if (std::holds_alternative<task_end::Halted>(*ended)) co_return End::halted;
    if (std::holds_alternative<task_end::Budget>(*ended)) co_return End::limit;
    if (auto* waiting = std::get_if<task_end::Waiting>(&*ended)) {
      // Copied first and moved second, since the text is needed twice. The copy in agent_.waiting
      // makes run() end as paused instead of idle when no news comes.
      agent_.waiting = waiting->text;
      wait_text = std::move(waiting->text);
    } else {
      wait_text = wait_text_of(place_);
    }

    // Must come before the save below, or a later resume() would take the finished task for one
    // that was cut off.
    agent_.working = false;
    if (auto r = co_await card.lifecycle(place_, agent::ACTIVITY_STATUS_PENDING, wait_text, agent_.input_tokens,
                                         agent_.output_tokens, agent_.cached_tokens);
        !r) {
      co_return fail(r);
    }
    if (auto r = co_await agent_.save(place_, false); !r) co_return fail(r);
    co_return std::optional<End>{};
  }

  // The first of: the stop signal, the subscription's next item, and (while people
  // are awaited) their decisions; started in a fresh random order each time round,
  // so that none of them is preferred when several are ready at once.
  boost::asio::awaitable<Woke> next(connection::Subscription& subscription, clock::time_point idle_start) {
    const auto spent = clock::now() - idle_start;
    // What is left of the idle time, never below zero: 600 s with 200 s spent leaves 400 s, and
    // 610 s spent gives a limit of zero instead of a negative one.
    auto limit = spent < idle_ ? idle_ - spent : clock::duration::zero();
    const bool awaits = awaiting();
    if (awaits) limit = std::min(limit, waits_.awaited_news);

    // 0 is the stop signal, 1 the next item, 2 the decisions. The racers start in the order in
    // which they stand here.
    std::array<int, 3> order{0, 1, 2};
    std::shuffle(order.begin(), order.end(), random_);
    auto racer = [&](int which) -> boost::asio::awaitable<Woke> {
      switch (which) {
        case 0: return stop_signal();
        case 1: return next_item(subscription, limit);
        default: return decisions();
      }
    };
    using namespace boost::asio::experimental::awaitable_operators;
    if (awaits) {
      // The first racer to finish cancels the others. The result is a variant with one Woke for
      // each position, so the visit only unwraps it; what happened is told by the Woke itself, not
      // by the position.
      auto won = co_await (racer(order[0]) || racer(order[1]) || racer(order[2]));
      co_return std::visit([](auto& w) { return std::move(w); }, won);
    }
    // Without awaited decisions, number 2 is left out and the shuffled order of the rest stays:
    // {1, 2, 0} becomes {1, 0}. Exactly two numbers remain, which fills the array.
    std::array<int, 2> two{};
    std::ranges::copy_if(order, two.begin(), [](int w) { return w != 2; });
    auto won = co_await (racer(two[0]) || racer(two[1]));
    co_return std::visit([](auto& w) { return std::move(w); }, won);
  }

  // Tells only that some halt is set. Which one it is gets read after the live phase, when run()
  // hands halt.get() to end().
  boost::asio::awaitable<Woke> stop_signal() {
    const auto halted = [](Halt h) { return is_set(h); };
    co_await halt_.wait_for(halted);
    co_return Woke{woke::Halted{}};
  }

  static boost::asio::awaitable<Woke> next_item(connection::Subscription& subscription, clock::duration limit) {
    // Awaited apart from the braces: g++ 12 destroys such a temporary twice.
    auto item = co_await subscription.next_within(limit);
    co_return Woke{woke::Item{std::move(item)}};
  }

  // Waits out the delay after a failed poll, then asks about everything still awaited. A failure
  // travels inside the Woke, and run() decides whether to try again.
  boost::asio::awaitable<Woke> decisions() {
    if (const auto now = clock::now(); now < decisions_after_) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, decisions_after_ - now);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // Built anew for each poll, because take() shortens the awaited lists between rounds.
    api::WaitDecisionsRequest request;
    for (const auto& id : place_.awaiting.approvals) request.add_approvals(id);
    for (const auto& id : place_.awaiting.pushes) request.add_pushes(id);
    request.set_wait_ms(waits_.decisions_wait_ms);
    auto answer = co_await place_.http().call(zarnet_client::http::op::wait_decisions, request);
    co_return Woke{woke::Decided{std::move(answer)}};
  }

  // A subscription item: whether it calls the agent, or how the live phase ends.
  Task<std::variant<bool, End>> arrived(const connection::SubscriptionItem& item) {
    using Outcome = std::variant<bool, End>;
    if (const auto* e = std::get_if<connection::item::Event>(&item)) {
      const auto& frame = e->frame;
      // Skips what the agent has already seen: with `seen` at 12, frame 12 is dropped and frame 13
      // goes on.
      if (!frame.has_event() || frame.seq() <= agent_.seen) co_return Outcome{false};
      auto header = zarnet_proto::event::decode_header(frame.event().header());
      if (!header) co_return std::unexpected(zarnet_agent::Error::decode(header.error().message()));
      // The agent's own messages come back through the subscription too, and they must not call
      // it, or it could go on answering itself.
      if (!place_.sees(*header) || header->author() == place_.own()) co_return Outcome{false};
      std::vector<std::string> mentions;
      bool everyone = false;
      if (header->type() == place::message_type) {
        auto message = zarnet_proto::pb::decode<zarnet::chat::v1::Message>(frame.event().body());
        if (!message) co_return std::unexpected(zarnet_agent::Error::decode(message.error().text()));
        mentions.assign(message->mentions().begin(), message->mentions().end());
        everyone = message->mention_agents();
      }
      // An event of another type gets here with no mentions and `everyone` false, so its author
      // and the place's own rules decide.
      auto calls = co_await place_.calls_me(header->author(), mentions, everyone);
      if (!calls) co_return fail(calls);
      co_return Outcome{*calls};
    }
    if (std::holds_alternative<connection::item::CaughtUp>(item)) co_return Outcome{false};
    if (const auto* error = std::get_if<connection::item::Error>(&item)) {
      co_return std::unexpected(zarnet_agent::Error{error->error});
    }
    // Revoked, or the stream must be renewed: nobody can call the agent here any more.
    co_return Outcome{End::idle};
  }

  // People's decisions: off the awaited lists, into the work, and a call on the agent.
  Task<bool> take(const api::WaitDecisionsResponse& answer) {
    auto& awaited = place_.awaiting;
    // The ids leave both lists before the name lookups, which can suspend or fail. With a1 and a2
    // awaited, an answer for a1 leaves a2, and the next poll asks only about that.
    for (const auto& approval : answer.approvals()) std::erase(awaited.approvals, approval.id());
    for (const auto& push : answer.pushes()) std::erase(awaited.pushes, push.id());

    // Each decision becomes one line of the agent's work, approvals before pushes. A name that
    // cannot be looked up ends the session with that error.
    for (const auto& approval : answer.approvals()) {
      auto who = co_await place_.name(approval.decided_by());
      if (!who) co_return fail(who);
      agent_.work.push_back(fmt::format("people decided: your request to {} was {} by {}",
                                        first_words(approval.action()),
                                        approval.state() == api::APPROVAL_STATE_APPROVED ? "approved" : "refused",
                                        *who));
    }
    for (const auto& push : answer.pushes()) {
      auto who = co_await place_.name(push.decided_by());
      if (!who) co_return fail(who);
      std::string line;
      // The order of the cases matters: a push with a pull request must be tested before the plain
      // pushed state. Any state other than refused or pushed is told as approved but failed, with
      // the push's error.
      if (push.state() == api::PUSH_STATE_REFUSED) {
        line = fmt::format("people decided: {} refused the push of {} to {}", *who, push.branch(), push.remote());
      } else if (push.state() == api::PUSH_STATE_PUSHED && !push.pull_request_url().empty()) {
        line = fmt::format("people decided: {} approved the push of {} to {}; pull request: {}", *who,
                           push.branch(), push.remote(), push.pull_request_url());
      } else if (push.state() == api::PUSH_STATE_PUSHED) {
        line = fmt::format("people decided: {} approved the push of {} to {}, and it was pushed", *who,
                           push.branch(), push.remote());
      } else {
        line = fmt::format("people decided: {} approved the push of {} to {}, but it failed: {}", *who,
                           push.branch(), push.remote(), push.error());
      }
      agent_.work.push_back(std::move(line));
    }
    // A poll that ran out without a decision gives false, so run() polls again without starting a
    // task or restarting the idle clock.
    co_return answer.approvals_size() > 0 || answer.pushes_size() > 0;
  }

  Agent& agent_;
  place::Place& place_;
  HaltSignal& halt_;
  clock::duration idle_;
  const Waits& waits_;
  std::minstd_rand random_;
  clock::time_point decisions_after_{};  // no decisions long poll before then
};

// Takes up a checkpoint. Whether the first task runs at once.
Task<bool> resume(Agent& agent, place::Place& place, const api::SessionCheckpoint& checkpoint) {
  // Comes first, since everything below reads the restored `seen` and `working`, and the awaited
  // lists must be filled before the live phase polls for them.
  agent.restore(checkpoint, place.awaiting);
  if (checkpoint.working()) {
    agent.work.push_back("your run was cut off: check what you had done before going on");
    co_return true;
  }
  // Looks for a call that came while no runner was there. One is enough, so the loop stops at the
  // first; with none, the session goes live and waits without a task.
  auto messages = co_await place.thread(agent.seen);
  if (!messages) co_return fail(messages);
  for (const auto& said : *messages) {
    if (said.author == place.own()) continue;
    auto calls = co_await place.calls_me(said.author, said.mentions, said.mention_agents);
    if (!calls) co_return fail(calls);
    if (*calls) co_return true;
  }
  co_return false;
}

// The summary is a view, which holds because last_word() fills it from string literals only.
struct Last {
  agent::SessionStopReason reason;
  std::string_view summary;
  agent::ActivityStatus status;
};

Last last_word(agent::SessionStopReason reason) {
  switch (reason) {
    case agent::SESSION_STOP_REASON_STOPPED:
      return {reason, "Stopped.", agent::ACTIVITY_STATUS_DONE};
    case agent::SESSION_STOP_REASON_LIMIT:
      return {reason, "I reached a limit and stopped.", agent::ACTIVITY_STATUS_DONE};
    case agent::SESSION_STOP_REASON_FAILED:
      return {reason, "Something went wrong; I stopped.", agent::ACTIVITY_STATUS_FAILED};
    default:
      return {reason, "Done.", agent::ACTIVITY_STATUS_DONE};
  }
}

}  // namespace

// Has three ways out: a suspend only saves, a pause saves and updates the card, and all else is
// final and announces SessionStopped. An error in `ended` is logged and shown as a failed stop; it
// is not returned to the caller.
Task<void> end(Agent& agent, place::Place& place, Ended ended, Halt halt) {
  const auto& session = agent.card.session();
  if (ended && *ended == End::halted && halt == Halt::suspend) {
    // The next runner resumes from the checkpoint; a stop during a task leaves its
    // `working` set, so that run knows it was cut off.
    if (auto r = co_await agent.save(place, false); !r) co_return fail(r);
    log::info(log_target, "session suspended", {{"session", session}, {"working", agent.working}});
    co_return std::expected<void, zarnet_agent::Error>{};
  }
  if (ended && *ended == End::paused) {
    // "Waiting for Ann." becomes "Waiting for Ann. Paused until then." When only decisions are
    // awaited there may be no waiting text, and the trim below removes the leading blank.
    const std::string text = fmt::format("{} Paused until then.", agent.waiting.value_or(""));
    if (auto r = co_await agent.save(place, true); !r) co_return fail(r);
    if (auto r = co_await agent.card.lifecycle(place, agent::ACTIVITY_STATUS_PENDING, std::string(text::trim(text)),
                                               agent.input_tokens, agent.output_tokens, agent.cached_tokens);
        !r) {
      co_return fail(r);
    }
    log::info(log_target, "session paused", {{"session", session}});
    co_return std::expected<void, zarnet_agent::Error>{};
  }

  log::info(log_target, "session done",
            {{"session", session},
             {"input", agent.input_tokens},
             {"output", agent.output_tokens},
             {"cached", agent.cached_tokens}});
  // Stands when `ended` holds an error; the other branches replace it.
  agent::SessionStopReason reason = agent::SESSION_STOP_REASON_FAILED;
  if (!ended) {
    log::warn(log_target, "the session failed", {{"session", session}, {"error", ended.error().message()}});
  } else if (*ended == End::halted && halt == Halt::limit) {
    reason = agent::SESSION_STOP_REASON_LIMIT;
  } else {
    // A plain cast, so the values of End must stay equal to the matching SessionStopReason
    // numbers. A halt that is neither a suspend nor a limit comes through here as well.
    reason = static_cast<agent::SessionStopReason>(*ended);
  }
  const Last last = last_word(reason);
  // The card gets its last state before the stop is announced; if the card fails, no
  // SessionStopped goes out.
  if (auto r = co_await agent.card.lifecycle(place, last.status, std::string(last.summary), agent.input_tokens,
                                             agent.output_tokens, agent.cached_tokens);
      !r) {
    co_return fail(r);
  }
  agent::SessionStopped stopped;
  stopped.set_session(session);
  stopped.set_reason(reason);
  co_return co_await announce(place, stopped);
}

// Both parameters are taken by value, so they live in the coroutine frame until the session is
// over. `assignment`, `did` and the references inside Live point into them.
Task<void> run(Setup setup, HaltSignal halt) {
  const auto& assignment = setup.assignment;
  const std::string& did = assignment.agent();
  const auto marker = did.find(agent_marker);
  if (marker == std::string::npos) co_return std::unexpected(zarnet_agent::Error::agent(did));

  zarnet_client::Identity identity(std::move(setup.key), did.substr(0, marker), did, setup.started.key_id());
  auto connected = co_await connection::Connection::connect(zarnet_client::ws_url(setup.server),
                                                            setup.started.session_token(), identity);
  if (!connected) co_return std::unexpected(zarnet_agent::Error{std::move(connected.error())});
  auto executor = co_await boost::asio::this_coro::executor;
  auto http = zarnet_client::http::Http(executor, setup.server).with_session(setup.started.session_token());
  // The connection above still needed the identity, so it is moved only now. From here on all
  // three are reached through the place.
  place::Place place(std::move(http), std::move(*connected), std::move(identity), assignment.channel(),
                     assignment.thread_root());
  place.web = std::move(setup.web);
  place.code = std::move(setup.code);

  // An error from here until the live phase returns directly, past end(), so it leaves no final
  // card and no SessionStopped.
  auto conversation = co_await place.conversation();
  if (!conversation) co_return fail(conversation);
  place.direct = conversation->kind == place::direct_kind;
  if (auto flow = co_await place.check_flow(); !flow) co_return fail(flow);

  // A session with a checkpoint has been started before, so only a new one is announced.
  if (!assignment.has_checkpoint()) {
    agent::SessionStarted started;
    started.set_session(assignment.session());
    started.set_requested_by(assignment.requested_by());
    if (auto r = co_await announce(place, started); !r) co_return fail(r);
  }

  Agent agent(assignment.name(), assignment.instructions(), assignment.persona(),
              card::Card::of_session(assignment.session(), assignment.has_model() ? &assignment.model() : nullptr),
              std::move(setup.model), std::move(setup.tools));

  // A new session begins with a task; a resumed one does so only when resume() finds a reason.
  bool called = true;
  if (assignment.has_checkpoint()) {
    auto resumed = co_await resume(agent, place, assignment.checkpoint());
    if (!resumed) co_return fail(resumed);
    called = *resumed;
  }

  // The value for an assignment that is over budget: the agent replies with the reason, runs no
  // task, and end() reports a limit. A reply that fails replaces it with the error.
  Ended ended = End::limit;
  if (!assignment.over_budget().empty()) {
    auto replied = co_await place.reply(fmt::format("I cannot work on this now: {}.", assignment.over_budget()));
    if (!replied) ended = std::unexpected(std::move(replied.error()));
  } else {
    Live live(agent, place, halt, setup.idle, setup.waits);
    ended = co_await live.run(called);
  }
  // The halt is read only now, so that end() can tell a suspend or a limit from other stops.
  co_return co_await end(agent, place, std::move(ended), halt.get());
}

}  // namespace zarnet_agent::session
