/*
 * Carries out one turn of the agent: it builds a prompt from the place, sends it to the ACP
 * harness, waits, and posts the collected reply. The prompt runs in its own detached coroutine, so
 * a turn can give up on it while its answer is still to come. Counters in Shared tie the two
 * together: prompts sent and answered keep a late answer out of the next turn, and updates taken
 * show when the reply is complete. While waiting, the turn races the answer against a halt and
 * against a signal from a tool call. Shared state is read and changed under the session lock,
 * which is released during the long waits.
 */
#include "zarnet_agent_host/acp_turn.hpp"

#include "session_support.hpp"

#include "zarnet_agent/context.hpp"
#include "zarnet_agent/place.hpp"
#include "zarnet_platform/async.hpp"
#include "zarnet_platform/log.hpp"
#include "zarnet_platform/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <span>
#include <utility>
#include <vector>

namespace zarnet_agent_host::session {
namespace {

namespace asio = boost::asio;
namespace async = zarnet_platform::async;
namespace context = zarnet_agent::context;
namespace replied = zarnet_agent::place::replied;
using Json = nlohmann::json;
using Answer = acp::Answered;

// Only ever raises the mark: with seen at 7, messages 5 and 9 leave it at 9. The caller holds the
// lock.
void raise_seen(State& state, const std::vector<zarnet_agent::place::Said>& messages) {
  for (const auto& said : messages) state.seen = std::max(state.seen, static_cast<std::int64_t>(said.seq));
}

// No model to think with: the owner is told where to choose one.
Task<TurnEnd> without_model(Shared& shared) {
  {
    auto held = co_await shared.lock.lock();
    zarnet_agent::place::Place& place = shared.state.place;
    std::vector<std::string> own = {place.own()};
    auto profiles = co_await place.people(std::move(own));
    if (!profiles) co_return fail(profiles);
    // "Its owner" is the text itself, never a DID to look up.
    std::string owner = "Its owner";
    if (!profiles->empty() && !profiles->front().agent_owner.empty()) {
      const std::string did = profiles->front().agent_owner;
      auto name = co_await place.name(did);
      // If the name cannot be looked up, the DID itself is shown rather than failing the turn.
      owner = name ? std::move(*name) : did;
    }
    auto posted = co_await place.reply(fmt::format("I have no model to think with yet. {} can choose one in my profile.", owner));
    if (!posted) co_return fail(posted);
  }
  auto held = co_await shared.lock.lock();
  auto messages = co_await shared.state.place.thread(static_cast<std::uint64_t>(std::max<std::int64_t>(shared.state.seen, 0)));
  if (!messages) co_return fail(messages);
  // Marks the messages as seen although no prompt was built, since the notice was the answer to
  // them.
  raise_seen(shared.state, *messages);
  co_return TurnEnd{turn_end::Done{}};
}

// Sends the prompt and delivers its answer, which may come after the turn gave up on
// it; nobody reads it then, but the next turn waits for it.
asio::awaitable<void> prompt(acp::Client client, Json params, async::Queue<Answer> into,
                             std::shared_ptr<Shared> shared) {
  std::string method = "session/prompt";
  auto answer = co_await client.request_counted(std::move(method), std::move(params));
  shared->prompts_answered.add(1);
  into.push(std::move(answer));
}

// Waits, within the bound, until every prompt sent before has its answer: the agent
// sends nothing more of a prompt after its answer, so nothing of a cancelled one can
// then reach this turn.
asio::awaitable<void> earlier_answered(Shared& shared) {
  // With two prompts sent and one answered, it waits for the second. The target is read before the
  // new prompt is counted; counted first, the turn would wait for an answer to a prompt it has not
  // sent. After the time limit the turn goes on with just a warning.
  auto answered = shared.prompts_answered.reach(shared.prompts_sent.get());
  if (!co_await async::timeout(cancelled_answer_wait, std::move(answered))) {
    zarnet_platform::log::warn(session_log_target, "the ACP harness did not answer a cancelled prompt");
  }
}

// What ended one wait of the turn.
struct Woke {
  enum class What : std::uint8_t { answer, halt, notify } what = What::answer;
  std::optional<Answer> answer;
};

asio::awaitable<Woke> answered(async::Queue<Answer>& answers) {
  auto answer = co_await answers.pop();
  // A queue that ends without an answer becomes a closed error, so the turn fails through the
  // usual reply check instead of waiting on.
  if (!answer) answer.emplace(Answer{.reply = std::unexpected(acp::Error::closed())});
  co_return Woke{.what = Woke::What::answer, .answer = std::move(answer)};
}

// A writer that is gone counts as a halt: nobody is left to wait for.
asio::awaitable<Woke> halted(HaltSignal& halt) {
  const auto set = [](Halt h) { return zarnet_agent::session::is_set(h); };
  co_await halt.wait_for(set);
  co_return Woke{.what = Woke::What::halt};
}

asio::awaitable<Woke> notified(Notify& notify) {
  co_await notify.wait();
  co_return Woke{.what = Woke::What::notify};
}

}  // namespace

// Holds the lock throughout, so the messages, work log and notes in the prompt fit together. The
// whole thread is read from 0, not from seen, because each prompt describes the full situation.
// Without instructions_first only the body is returned.
Task<std::string> build_prompt(Shared& shared, std::string_view instructions, bool instructions_first) {
  auto held = co_await shared.lock.lock();
  State& state = shared.state;
  zarnet_agent::place::Place& place = state.place;
  auto conversation = co_await place.conversation();
  if (!conversation) co_return fail(conversation);
  auto messages = co_await place.thread(0);
  if (!messages) co_return fail(messages);
  raise_seen(state, *messages);

  std::vector<std::string> dids;
  for (const auto& said : *messages) dids.push_back(said.author);
  for (const auto& member : conversation->members) {
    if (!member.agent_owner.empty()) dids.push_back(member.agent_owner);
  }
  // Sorting comes first because unique removes only neighbouring duplicates; an author who wrote
  // five times is looked up once.
  std::ranges::sort(dids);
  dids.erase(std::unique(dids.begin(), dids.end()), dids.end());
  auto people = co_await place.people(std::move(dids));
  if (!people) co_return fail(people);
  std::map<std::string, std::string, std::less<>> known;
  for (const auto& someone : *people) known.emplace(someone.did, someone.name);
  const context::Names names = [&known](std::string_view did) {
    auto it = known.find(did);
    return it == known.end() ? std::string(zarnet_agent::place::unknown_name) : it->second;
  };

  std::string body =
      context::situation(place.own(), *conversation, *messages, names, state.work, place.thread_root().empty());
  auto notes = co_await shared.tools.notes(place);
  if (!notes) co_return fail(notes);
  body += context::notes(notes->notes, notes->total);
  auto flow = co_await place.check_flow();
  if (!flow) co_return fail(flow);
  if (place.hushed()) {
    std::vector<std::string> sources;
    for (const auto& source : flow->read()) sources.push_back(source.name());
    body += context::blocked_here(sources);
  }
  if (place.code) {
    const auto& git = place.code->git;
    body += context::workspace(git.has_value(), git ? std::span<const std::string>(git->remotes)
                                                    : std::span<const std::string>());
  }
  body += place.thread_root().empty() ? top_tail : thread_tail;
  if (!instructions_first) co_return body;
  co_return fmt::format("{}\n\n{}", instructions, body);
}

// Ends as Done, Waiting or Halted, or with an error. The steps before sending have a fixed order:
// build the prompt, let earlier prompts finish, and only then clear what they may have left
// behind.
Task<TurnEnd> task(Turn turn) {
  Shared& shared = *turn.shared;
  if (!turn.has_model) co_return co_await without_model(shared);

  auto built = co_await build_prompt(shared, turn.instructions, turn.instructions_first);
  if (!built) co_return std::unexpected(std::move(built.error()));
  co_await earlier_answered(shared);
  {
    auto held = co_await shared.lock.lock();
    // Cleared after the wait above: done earlier, late text of a cancelled prompt could land in
    // this turn's reply.
    shared.state.reply.clear();
    shared.state.plan_line.reset();
    shared.state.lines.clear();
    shared.state.tools.clear();
    // What the agent sent before this prompt is no part of it.
    shared.state.updates_from = turn.client.updates_read();
  }

  Json block = {{"text", std::move(*built)}, {"type", "text"}};
  Json params = {{"prompt", Json::array({std::move(block)})}, {"sessionId", turn.acp_session}};
  async::Queue<Answer> answers;
  auto executor = co_await asio::this_coro::executor;
  // Counted before the coroutine starts, so the next turn waits for this prompt even if this one
  // gives up at once.
  shared.prompts_sent.add(1);
  asio::co_spawn(executor, prompt(turn.client, std::move(params), answers, turn.shared), asio::detached);
  const Json cancel = {{"sessionId", turn.acp_session}};

  // Each wait starts the three in a fresh random order, so that none is preferred
  // when several are ready at once.
  std::mt19937 random(std::random_device{}());
  std::optional<Answer> answer;
  while (!answer) {
    std::array<int, 3> order{0, 1, 2};
    std::shuffle(order.begin(), order.end(), random);
    auto racer = [&](int which) -> asio::awaitable<Woke> {
      switch (which) {
        case 0: return answered(answers);
        case 1: return halted(turn.halt);
        default: return notified(shared.notify);
      }
    };
    using namespace asio::experimental::awaitable_operators;
    auto first = racer(order[0]);
    auto second = racer(order[1]);
    auto third = racer(order[2]);
    // The first to finish wins and the other two are cancelled; the loop starts them anew if the
    // turn goes on.
    auto won = co_await (std::move(first) || std::move(second) || std::move(third));
    // The variant's index gives only the shuffled starting position, so the kind is read from
    // what.
    Woke woke = std::visit([](auto& w) { return std::move(w); }, won);
    switch (woke.what) {
      case Woke::What::answer: answer = std::move(woke.answer); break;
      case Woke::What::halt:
        turn.client.notify("session/cancel", cancel);
        // Leaves without waiting for the cancelled prompt's answer; earlier_answered does that in
        // the next turn.
        co_return TurnEnd{turn_end::Halted{}};
      case Woke::What::notify: {
        auto held = co_await shared.lock.lock();
        // A signal with no wait text ends nothing, and the loop waits again. With one, the partial
        // reply is dropped and the text stays in the state, where end reads it for the card.
        if (shared.state.waiting) {
          turn.client.notify("session/cancel", cancel);
          shared.state.reply.clear();
          co_return TurnEnd{turn_end::Waiting{*shared.state.waiting}};
        }
        break;
      }
    }
  }

  {
    // Everything the agent sent before its answer is handled before the reply is read.
    using namespace asio::experimental::awaitable_operators;
    // If the answer came after 12 updates, this waits until 12 are taken; reading sooner could
    // lose the end of the reply. A halt breaks the wait.
    auto caught_up = shared.updates_taken.reach(answer->updates_before);
    auto stop = halted(turn.halt);
    co_await (std::move(caught_up) || std::move(stop));
  }
  std::string reply;
  {
    auto held = co_await shared.lock.lock();
    // Checked again because the answer can win the race while a tool call has just set a wait. No
    // cancel is needed, as the prompt is already answered.
    if (shared.state.waiting) co_return TurnEnd{turn_end::Waiting{*shared.state.waiting}};
  }
  if (zarnet_agent::session::is_set(turn.halt.get())) co_return TurnEnd{turn_end::Halted{}};
  if (!answer->reply) co_return std::unexpected(Error(std::move(answer->reply.error())));
  const Json& result = *answer->reply;
  // Stands in when the result has no stopReason or it is not a string.
  std::string stop_reason = "end_turn";
  if (result.is_object()) {
    if (auto it = result.find("stopReason"); it != result.end() && it->is_string()) stop_reason = it->get<std::string>();
  }
  {
    auto held = co_await shared.lock.lock();
    reply = std::exchange(shared.state.reply, {});
  }
  // The text was already taken out of the state above, so a cancelled reply is dropped unposted.
  if (stop_reason == "cancelled") co_return TurnEnd{turn_end::Done{}};
  const std::string trimmed(zarnet_platform::utf8::trim(reply));
  if (trimmed.empty()) {
    // A refusal is noted only if no text came with it; a refusal with text is posted like any
    // other reply.
    if (stop_reason == "refusal") {
      auto held = co_await shared.lock.lock();
      shared.state.work.emplace_back("the harness refused");
    }
    co_return TurnEnd{turn_end::Done{}};
  }

  auto held = co_await shared.lock.lock();
  auto posted = co_await shared.state.place.reply(signed_text(turn.persona, trimmed));
  if (!posted) co_return fail(posted);
  // Holds for a reply that was neither posted nor drafted. The log line uses the unsigned text, so
  // the persona's signature does not enter the work log.
  std::string line = "could not answer here: nobody here can read all I read";
  if (std::holds_alternative<replied::Posted>(*posted)) line = "replied: " + first_words(trimmed);
  if (std::holds_alternative<replied::Drafted>(*posted)) line = "drafted: " + first_words(trimmed);
  shared.state.work.push_back(std::move(line));
  co_return TurnEnd{turn_end::Done{}};
}

}  // namespace zarnet_agent_host::session
