/*
 * Runs a session whose turns are carried out by an ACP agent in a process of its own. acp_live
 * starts the MCP server, then the agent, agrees on the protocol, opens a session and hands over to
 * Loop. Loop takes turns and, between them, waits for a halt, for news of the conversation or for
 * people's decisions. Meanwhile detached tasks handle the agent's updates and requests; they work
 * on the same State as the loop, behind the lock in Shared.
 */
#include "zarnet_agent_host/live.hpp"

#include "session_support.hpp"

#include "zarnet_agent_host/acp_permissions.hpp"
#include "zarnet_agent_host/acp_updates.hpp"
#include "zarnet_agent_host/mcp.hpp"

#include "zarnet_agent/place.hpp"
#include "zarnet_client/connection.hpp"
#include "zarnet_client/http.hpp"
#include "zarnet_platform/async.hpp"
#include "zarnet_platform/utf8.hpp"
#include "zarnet_proto/event.hpp"
#include "zarnet_proto/pb.hpp"

#include "zarnet/agent/v1/agent.pb.h"
#include "zarnet/chat/v1/chat.pb.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <random>
#include <system_error>
#include <variant>

namespace zarnet_agent_host::session {
namespace {

namespace asio = boost::asio;
namespace agent_pb = zarnet::agent::v1;
namespace connection = zarnet_client::connection;
namespace item = zarnet_client::connection::item;
using ClientError = zarnet_client::error::Error;
using clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Divides an agent's id: what stands before it is handed to the agent process as the community.
constexpr std::string_view agent_marker = ":a:";
constexpr std::string_view message_type = "zarnet.chat.v1.Message";

// A decisions long poll that failed for a reason that passes: the network, a server
// that is busy or briefly away, or no answer in time.
bool passing(const ClientError& error) {
  if (error.kind() == ClientError::Kind::Http || error.kind() == ClientError::Kind::Timeout) return true;
  const auto* api = error.get<ClientError::Api>();
  // Other API codes, and the kinds of error not named here, end the loop.
  return api != nullptr && (api->code == api::ERROR_CODE_UNAVAILABLE || api->code == api::ERROR_CODE_RATE_LIMITED);
}

namespace woke {
struct Halted {};
// The error may be a timeout, which means only that no news came within the limit; run() then
// checks the idle time.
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

// Alternates between turns and waiting until a halt, a failure, the end of the subscription or too
// long a silence. It works as a single task: a turn is over before the next wait begins, so the
// fields below need no lock, unlike the State it shares with other tasks.
class Loop {
public:
  Loop(LiveLoop loop, TurnRunner turn, LiveWaits waits)
      : loop_(std::move(loop)), turn_(std::move(turn)), waits_(waits), random_(std::random_device{}()) {}

  Task<Ending> run() {
    Shared& shared = *loop_.shared;
    std::uint64_t from = 0;
    {
      auto held = co_await shared.lock.lock();
      auto messages = co_await shared.state.place.thread(0);
      if (!messages) co_return fail(messages);
      // The highest number already in the thread becomes the starting point of the subscription,
      // so that messages loaded here are not taken as news; an empty thread leaves it at 0.
      for (const auto& said : *messages) from = std::max(from, said.seq);
    }
    auto subscription = shared.state.place.connection().subscribe({shared.state.place.channel()},
                                                                   {std::string(message_type)}, from);
    if (!subscription) co_return fail(subscription);
    idle_start_ = clock::now();

    bool wanted = loop_.start_working;
    for (;;) {
      if (wanted) {
        // Cleared before the turn, so that another one needs fresh news or a decision.
        wanted = false;
        auto ended = co_await turn();
        if (!ended) co_return std::unexpected(std::move(ended.error()));
        if (*ended) co_return **ended;
        // The silence is measured from the end of the turn; a long turn does not use up the idle
        // time.
        idle_start_ = clock::now();
      }

      bool waits = false;
      bool awaits = false;
      {
        auto held = co_await shared.lock.lock();
        // Both are read under the lock and kept for the whole round: awaits decides whether
        // decisions are polled, and the two together decide how an idle session ends.
        waits = shared.state.waiting.has_value();
        awaits = awaiting(shared.state);
      }
      auto event = co_await next(*subscription, awaits);
      if (std::holds_alternative<woke::Halted>(event.what)) co_return Ending::halted;

      if (auto* news = std::get_if<woke::Item>(&event.what)) {
        if (!news->item) {
          if (news->item.error().kind() != ClientError::Kind::Timeout) co_return fail(news->item);
          // While people are awaited the wait for news is cut short, so a timeout need not mean
          // that the idle time is over. With 60 seconds of idle time and a cut at 10, the first
          // timeouts go round again and the one at 60 ends the loop.
          if (clock::now() - idle_start_ < loop_.idle) continue;
          // Paused when something is still expected, be it an answer the turn asked for or a
          // decision; done otherwise.
          co_return waits || awaits ? Ending::paused : Ending::done;
        }
        auto outcome = co_await arrived(*news->item);
        if (!outcome) co_return std::unexpected(std::move(outcome.error()));
        if (std::holds_alternative<Ending>(*outcome)) co_return std::get<Ending>(*outcome);
        // An event that does not call on the agent leaves idle_start_ alone, so chatter among
        // others does not keep the session open.
        wanted = std::get<bool>(*outcome);
        continue;
      }

      auto& decided = std::get<woke::Decided>(event.what).answer;
      if (!decided) {
        if (!passing(decided.error())) co_return fail(decided);
        // Kept as a point in time and not slept here, so that a halt or news can still end the
        // wait; decisions() sits out the rest.
        decisions_after_ = clock::now() + waits_.decisions_retry;
        continue;
      }
      auto taken = co_await take(*decided);
      if (!taken) co_return std::unexpected(std::move(taken.error()));
      wanted = *taken;
    }
  }

private:
  // True while an approval or a push still waits for people.
  static bool awaiting(const State& state) {
    return !state.place.awaiting.approvals.empty() || !state.place.awaiting.pushes.empty();
  }

  // The card's life-cycle line and a checkpoint; the caller holds the lock.
  static Task<void> mark(State& state, agent_pb::ActivityStatus status, std::string text) {
    auto shown = co_await state.card.lifecycle_with_cost(
        state.place, status, std::move(text), static_cast<std::uint64_t>(state.input_tokens),
        static_cast<std::uint64_t>(state.output_tokens), static_cast<std::uint64_t>(state.cached_tokens),
        cost_of(state));
    // The checkpoint is saved only after the card took the line; a failed line ends the call
    // before it.
    if (!shown) co_return fail(shown);
    co_return co_await save_locked(state);
  }

  // One turn with the card and the checkpoint around it; the end of the loop when the
  // turn was halted, else nothing.
  Task<std::optional<Ending>> turn() {
    Shared& shared = *loop_.shared;
    {
      auto held = co_await shared.lock.lock();
      // The old question is settled once a turn begins. Setting working also makes the usage
      // updates that arrive during the turn show the working text.
      shared.state.waiting.reset();
      shared.state.working = true;
      std::string working = "Working on it.";
      if (auto marked = co_await mark(shared.state, agent_pb::ACTIVITY_STATUS_RUNNING, std::move(working)); !marked) {
        co_return std::unexpected(std::move(marked.error()));
      }
    }

    // Without a system prompt the instructions have to travel with the first turn; when the
    // session was opened with them, they are not repeated.
    Turn turn{.acp_session = loop_.acp_session,
              .client = loop_.client,
              .shared = loop_.shared,
              .has_model = loop_.model.has_value(),
              .instructions = loop_.instructions,
              .instructions_first = first_ && !loop_.system_prompt,
              .persona = loop_.persona,
              .halt = loop_.halt};
    auto op = turn_(std::move(turn));
    auto ended = co_await std::move(op);
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    // Reached only when the turn gave a result, so the instructions count as delivered from here
    // on.
    first_ = false;
    // A halt leaves at once, without the closing card line and checkpoint below.
    if (std::holds_alternative<turn_end::Halted>(*ended)) co_return Ending::halted;

    std::string text;
    {
      auto held = co_await shared.lock.lock();
      // The stored text does two jobs: usage updates show it again, and its presence makes an idle
      // session end as paused instead of done.
      if (auto* waiting = std::get_if<turn_end::Waiting>(&*ended)) {
        shared.state.waiting = waiting->text;
        text = waiting->text;
      } else {
        shared.state.waiting.reset();
        text = shared.state.place.thread_root().empty() ? "Waiting for news in the conversation."
                                                        : "Waiting for news in the thread.";
      }
    }
    auto held = co_await shared.lock.lock();
    // Cleared under the same hold of the lock as the card line, so a usage update that gets the
    // lock afterwards shows the waiting text.
    shared.state.working = false;
    if (auto marked = co_await mark(shared.state, agent_pb::ACTIVITY_STATUS_PENDING, std::move(text)); !marked) {
      co_return std::unexpected(std::move(marked.error()));
    }
    // An empty optional tells run() to go on waiting.
    co_return std::optional<Ending>{};
  }

  // The first of: the halt, the subscription's next item, and (while people are
  // awaited) their decisions; started in a fresh random order each time round, so
  // that none of them is preferred when several are ready at once.
  asio::awaitable<Woke> next(connection::Subscription& subscription, bool awaits) {
    const auto spent = clock::now() - idle_start_;
    // What is left of the idle time, never below zero: with 60 seconds of idle time and 45 spent,
    // 15 remain. Time lost to earlier rounds is not granted again.
    clock::duration limit = spent < loop_.idle ? loop_.idle - spent : clock::duration::zero();
    // Rounds are kept short while people are awaited; run() tells such an early timeout from the
    // real end of the idle time.
    if (awaits) limit = std::min(limit, waits_.awaited_news);

    std::array<int, 3> order{0, 1, 2};
    std::shuffle(order.begin(), order.end(), random_);
    auto racer = [&](int which) -> asio::awaitable<Woke> {
      switch (which) {
        case 0: return halted();
        case 1: return next_item(subscription, limit);
        default: return decisions();
      }
    };
    using namespace asio::experimental::awaitable_operators;
    if (awaits) {
      // The operator ends when one racer finishes and cancels the others. A cancelled decisions
      // poll is not resumed: the next round builds a new one from the ids awaited by then.
      auto won = co_await (racer(order[0]) || racer(order[1]) || racer(order[2]));
      // The result says which position won, which means nothing after the shuffle; all
      // alternatives are a Woke, so the visit simply takes the value out.
      co_return std::visit([](auto& w) { return std::move(w); }, won);
    }
    std::array<int, 2> two{};
    // Drops the decisions and keeps the shuffled order of the other two: 2, 1, 0 becomes 1, 0.
    std::ranges::copy_if(order, two.begin(), [](int w) { return w != 2; });
    auto won = co_await (racer(two[0]) || racer(two[1]));
    co_return std::visit([](auto& w) { return std::move(w); }, won);
  }

  asio::awaitable<Woke> halted() {
    const auto set = [](Halt h) { return zarnet_agent::session::is_set(h); };
    // Waits on the signal itself, so a halt interrupts the other waits without polling.
    co_await loop_.halt.wait_for(set);
    co_return Woke{woke::Halted{}};
  }

  static asio::awaitable<Woke> next_item(connection::Subscription& subscription, clock::duration limit) {
    auto got = co_await subscription.next_within(limit);
    co_return Woke{woke::Item{std::move(got)}};
  }

  asio::awaitable<Woke> decisions() {
    // After a passing failure the rest of the pause is spent here, inside the race, where news or
    // a halt can still win.
    if (const auto now = clock::now(); now < decisions_after_) {
      asio::steady_timer timer(co_await asio::this_coro::executor, decisions_after_ - now);
      co_await timer.async_wait(asio::use_awaitable);
    }
    Shared& shared = *loop_.shared;
    api::WaitDecisionsRequest request;
    std::optional<zarnet_client::http::Http> http;
    {
      // The ids and the client are taken under one hold of the lock, so the request matches the
      // lists as they stand at this moment.
      auto held = co_await shared.lock.lock();
      for (const auto& id : shared.state.place.awaiting.approvals) request.add_approvals(id);
      for (const auto& id : shared.state.place.awaiting.pushes) request.add_pushes(id);
      // A copy: the poll holds no lock while it waits.
      http.emplace(shared.state.place.http());
    }
    request.set_wait_ms(waits_.decisions_wait_ms);
    // The server may hold the request for the whole wait it was given, so the local limit has to
    // be longer: a wait of 20000 ms and a grace of 5 s make 25 s.
    const auto limit = std::chrono::milliseconds(waits_.decisions_wait_ms) + waits_.decisions_grace;
    auto call = http->call(zarnet_client::http::op::wait_decisions, request);
    auto answer = co_await zarnet_platform::async::timeout(limit, std::move(call));
    if (!answer) {
      // A late answer is given the kind that passing() accepts, so it leads to another try and
      // does not end the session.
      ClientError late = ClientError::Timeout{};
      co_return Woke{woke::Decided{std::unexpected(std::move(late))}};
    }
    co_return Woke{woke::Decided{std::move(*answer)}};
  }

  // A subscription item: whether it calls on the agent, or how the loop ends.
  Task<std::variant<bool, Ending>> arrived(const connection::SubscriptionItem& got) {
    using Outcome = std::variant<bool, Ending>;
    if (const auto* e = std::get_if<item::Event>(&got)) {
      const auto& frame = e->frame;
      Shared& shared = *loop_.shared;
      if (!frame.has_event()) co_return Outcome{false};
      {
        auto held = co_await shared.lock.lock();
        // Events up to this number have been dealt with, for instance during a turn, and must not
        // start another one.
        if (static_cast<std::int64_t>(frame.seq()) <= shared.state.seen) co_return Outcome{false};
      }
      auto header = zarnet_proto::event::decode_header(frame.event().header());
      if (!header) co_return std::unexpected(Error::decode("an event", header.error().message()));
      std::vector<std::string> mentions;
      bool everyone = false;
      {
        auto held = co_await shared.lock.lock();
        const auto& place = shared.state.place;
        // The agent's own events are ignored, as otherwise its replies could wake it again. Events
        // the place does not let it see are dropped before their body is decoded.
        if (!place.sees(*header) || header->author() == place.own()) co_return Outcome{false};
      }
      // Other types of event carry no mentions here; they reach calls_me with an empty list and
      // everyone false.
      if (header->type() == message_type) {
        auto message = zarnet_proto::pb::decode<zarnet::chat::v1::Message>(frame.event().body());
        if (!message) co_return std::unexpected(Error::decode("an event", message.error().text()));
        mentions.assign(message->mentions().begin(), message->mentions().end());
        everyone = message->mention_agents();
      }
      auto held = co_await shared.lock.lock();
      // The rule for being called lies with the place, so the loop only passes on the author and
      // the mentions.
      auto calls = co_await shared.state.place.calls_me(header->author(), mentions, everyone);
      if (!calls) co_return fail(calls);
      co_return Outcome{*calls};
    }
    // Marks the end of the backlog and asks nothing of the agent.
    if (std::holds_alternative<item::CaughtUp>(got)) co_return Outcome{false};
    if (const auto* error = std::get_if<item::Error>(&got)) co_return std::unexpected(Error(error->error));
    // Revoked, or the stream must be renewed: nobody can call on the agent here any more.
    co_return Outcome{Ending::done};
  }

  // People's decisions: notes for the next turn and the ids off the awaited lists;
  // whether a turn is wanted.
  Task<bool> take(const api::WaitDecisionsResponse& answer) {
    // All notes are made before the state changes. If a name cannot be looked up, the awaited
    // lists and the work are still as they were.
    Shared& shared = *loop_.shared;
    auto held = co_await shared.lock.lock();
    State& state = shared.state;
    std::vector<std::string> notes;
    for (const auto& approval : answer.approvals()) {
      auto who = co_await state.place.name(approval.decided_by());
      if (!who) co_return fail(who);
      // A state other than approved is told to the agent as refused.
      notes.push_back(fmt::format("people decided: your request to {} was {} by {}", first_words(approval.action()),
                                  approval.state() == api::APPROVAL_STATE_APPROVED ? "approved" : "refused", *who));
    }
    for (const auto& push : answer.pushes()) {
      auto who = co_await state.place.name(push.decided_by());
      if (!who) co_return fail(who);
      // The order matters: a push with a pull request is also a pushed one, so the narrower case
      // has to come first. What is neither pushed nor refused is reported as approved but failed.
      if (push.state() == api::PUSH_STATE_PUSHED && !push.pull_request_url().empty()) {
        notes.push_back(fmt::format("people decided: {} approved the push of {} to {}; pull request: {}", *who,
                                    push.branch(), push.remote(), push.pull_request_url()));
      } else if (push.state() == api::PUSH_STATE_PUSHED) {
        notes.push_back(fmt::format("people decided: {} approved the push of {} to {}, and it was pushed", *who,
                                    push.branch(), push.remote()));
      } else if (push.state() == api::PUSH_STATE_REFUSED) {
        notes.push_back(
            fmt::format("people decided: {} refused the push of {} to {}", *who, push.branch(), push.remote()));
      } else {
        notes.push_back(fmt::format("people decided: {} approved the push of {} to {}, but it failed: {}", *who,
                                    push.branch(), push.remote(), push.error()));
      }
    }
    auto& awaited = state.place.awaiting;
    // Decided ids leave the lists, so they are not polled for again; once both lists are empty the
    // race runs without decisions. An id that is not listed changes nothing.
    for (const auto& approval : answer.approvals()) std::erase(awaited.approvals, approval.id());
    for (const auto& push : answer.pushes()) std::erase(awaited.pushes, push.id());
    state.work.insert(state.work.end(), notes.begin(), notes.end());
    // An answer without decisions wants no turn, and the loop goes back to waiting.
    co_return !notes.empty();
  }

  LiveLoop loop_;
  TurnRunner turn_;
  LiveWaits waits_;
  std::minstd_rand random_;
  // Set when the loop starts and after a turn, not by events that pass without one.
  clock::time_point idle_start_{};
  clock::time_point decisions_after_{};  // no decisions long poll before then
  // Stays true until a turn has ended without an error or a halt.
  bool first_ = true;
};

// Takes the JSON integer 1 and nothing else: the string "1" and the number 1.0 are refused, as is
// an answer that is not an object.
bool is_version_one(const Json& answer) {
  if (!answer.is_object()) return false;
  const auto version = answer.find("protocolVersion");
  if (version == answer.end()) return false;
  if (version->is_number_unsigned()) return version->get<std::uint64_t>() == 1;
  if (version->is_number_integer()) return version->get<std::int64_t>() == 1;
  return false;
}

// Takes the agent's requests in order and answers each in a task of its own.
asio::awaitable<void> serve_requests(zarnet_platform::async::Queue<acp::Request> requests,
                                     std::shared_ptr<Shared> shared, acp::Client client, HaltSignal halt) {
  auto executor = co_await asio::this_coro::executor;
  while (auto request = co_await requests.pop()) {
    asio::co_spawn(executor, handle_request(shared, client, std::move(*request), halt), asio::detached);
  }
}

}  // namespace

Task<Ending> live_loop(LiveLoop loop, TurnRunner turn, LiveWaits waits) {
  // The loop lives in this coroutine's frame, because run() refers to it for as long as it is
  // awaited.
  Loop running(std::move(loop), std::move(turn), waits);
  co_return co_await running.run();
}

// Builds the additional environment of the agent process. Values that are optional in the launch
// are left out when absent, not set to an empty string.
Env harness_envs(const api::SessionAssignment& assignment, const api::SessionLaunch& launch,
                 const api::ModelEndpoint* model) {
  Env env = {
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"DISABLE_AUTOUPDATER", "1"},
      {"CLAUDE_AGENT_ACP_PROTOCOL", "v1"},
      {"ZARNET_SERVER", launch.server()},
      {"ZARNET_ACTOR", assignment.agent()},
  };
  // "acme:a:helper" gives "acme"; an id without the marker sets no community.
  if (const auto marker = assignment.agent().find(agent_marker); marker != std::string::npos) {
    env.emplace_back("ZARNET_COMMUNITY", assignment.agent().substr(0, marker));
  }
  // The session token and the key secret stay here: with them the agent, and every
  // command it runs, could post as the agent past the audience rule.
  if (launch.has_started()) env.emplace_back("ZARNET_KEY_ID", launch.started().key_id());
  if (model != nullptr) {
    std::string_view base = model->base_url();
    while (base.ends_with('/')) base.remove_suffix(1);
    // Slashes at the end were removed, so a path appended to the base does not begin with two.
    env.emplace_back("ANTHROPIC_BASE_URL", std::string(base));
    if (!launch.model_token().empty()) env.emplace_back("ANTHROPIC_API_KEY", launch.model_token());
    env.emplace_back("ANTHROPIC_MODEL", model->model());
  }
  return env;
}

Task<Ending> acp_live(LiveStart start, Harness harness) {
  // Checked before anything is started. A launch without a model passes, and the agent then gets
  // no model settings from here.
  if (start.model && start.model->api() != api::MODEL_API_ANTHROPIC) {
    co_return std::unexpected(Error::tool(fmt::format(
        "the ACP harness needs an Anthropic Messages model; this agent's model uses API {}",
        static_cast<int>(start.model->api()))));
  }
  // Comes before the agent, whose environment has to carry the server's address and token. The
  // handle stays in this frame until the loop has ended.
  auto server = co_await mcp::start(start.shared);
  if (!server) co_return std::unexpected(std::move(server.error()));

  const std::string command =
      start.launch.acp_command().empty() ? std::string(default_acp_command) : start.launch.acp_command();
  std::vector<std::string> args(start.launch.acp_args().begin(), start.launch.acp_args().end());
  Env env = harness_envs(start.assignment, start.launch, start.model ? &*start.model : nullptr);
  env.emplace_back(mcp::addr_variable, server->addr);
  env.emplace_back(mcp::token_variable, server->token);

  auto executor = co_await asio::this_coro::executor;
  auto agent = acp::spawn(executor, command, std::move(args), std::move(env));
  if (!agent) co_return fail(agent);
  // From here on the agent is killed when `agent` goes, on every way out.
  asio::co_spawn(executor, pump(agent->updates, start.shared), asio::detached);
  // Both tasks run before the first request is sent, so updates and requests that the agent sends
  // during the handshake are already being taken.
  asio::co_spawn(executor, serve_requests(agent->requests, start.shared, agent->client, start.halt), asio::detached);

  // Offers the agent neither file access nor a terminal on the client's side, so it should not ask
  // for them.
  Json init = {{"protocolVersion", 1},
               {"clientCapabilities",
                {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}},
                 {"terminal", false},
                 {"auth", {{"terminal", false}}}}},
               {"clientInfo", {{"name", "zarnet-agent-host"}, {"title", "Zarnet"}, {"version", "0.0.0"}}}};
  auto initialize = agent->client.request("initialize", std::move(init));
  auto initialized = co_await zarnet_platform::async::timeout(harness.waits.handshake, std::move(initialize));
  // Two layers of result: the outer one is empty when time ran out, the inner one holds the
  // agent's own error.
  if (!initialized) co_return std::unexpected(Error::tool("the ACP harness did not answer initialize"));
  if (!*initialized) co_return fail(*initialized);
  if (!is_version_one(**initialized)) {
    co_return std::unexpected(Error::tool("the ACP harness does not speak protocol version 1"));
  }
  const Json& answer = **initialized;
  const auto capabilities = answer.find("agentCapabilities");
  bool system_prompt = false;
  if (capabilities != answer.end() && capabilities->is_object()) {
    const auto session = capabilities->find("sessionCapabilities");
    // A capability that is missing or of the wrong shape counts as no support; the instructions
    // then go with the first turn instead.
    system_prompt = session != capabilities->end() && session->is_object() && session->contains("systemPrompt");
  }

  std::error_code ec;
  // The agent is to start this same program again in its "mcp" mode, so the path of the running
  // executable is looked up instead of relying on a search path.
  const auto own = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) co_return std::unexpected(Error::io(ec.message()));
  // The entry names the address and token itself, so the MCP process gets them even if the agent
  // does not pass on its own environment.
  Json mcp_env = Json::array({{{"name", mcp::addr_variable}, {"value", server->addr}},
                              {{"name", mcp::token_variable}, {"value", server->token}}});
  Json entry = {{"name", "zarnet"},
                {"command", zarnet_platform::utf8::lossy(own.native())},
                {"args", Json::array({"mcp"})},
                {"env", std::move(mcp_env)}};
  Json opened = {{"cwd", zarnet_platform::utf8::lossy(start.shared->root.native())},
                 {"mcpServers", Json::array({std::move(entry)})}};
  if (system_prompt) {
    Json content = Json::array({{{"type", "text"}, {"text", start.instructions}}});
    // Appended, so the agent keeps its own system prompt and the instructions come after it.
    opened["systemPrompt"] = {{"mode", "append"}, {"content", std::move(content)}};
  }
  auto open = agent->client.request("session/new", std::move(opened));
  auto session = co_await zarnet_platform::async::timeout(harness.waits.handshake, std::move(open));
  if (!session) co_return std::unexpected(Error::tool("the ACP harness did not open a session"));
  if (!*session) co_return fail(*session);
  const Json& new_session = **session;
  const auto id = new_session.is_object() ? new_session.find("sessionId") : new_session.end();
  // The id has to be a string: the conversion below throws on another type, while this gives a
  // plain error.
  if (!new_session.is_object() || id == new_session.end() || !id->is_string()) {
    co_return std::unexpected(Error::tool("the ACP harness opened no session"));
  }

  LiveLoop loop{.idle = std::chrono::seconds(start.launch.idle_secs()),
                .shared = start.shared,
                .client = agent->client,
                .acp_session = id->get<std::string>(),
                .persona = start.persona,
                .instructions = start.instructions,
                .halt = start.halt,
                .model = start.model,
                .system_prompt = system_prompt,
                .start_working = start.start_now};
  auto op = live_loop(std::move(loop), harness.turn, harness.waits);
  co_return co_await std::move(op);
}

Live live_with(Harness harness) {
  // The harness is kept in the function and copied for each start, so one Live can be used for
  // several sessions.
  return [harness = std::move(harness)](LiveStart start) { return acp_live(std::move(start), harness); };
}

Live default_live() { return live_with({}); }

}  // namespace zarnet_agent_host::session
