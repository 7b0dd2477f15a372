/*
 * Answers the requests that an external agent sends to the host, of which only the permission
 * request is known. A tool call is allowed at once when it is one of the session's own tools, of a
 * harmless kind or confined to the workspace; otherwise an approval is created on the server and a
 * long poll waits until a person decides or the session halts. Until a decision is read, the
 * approval's id stands in the session's awaiting list, and the decision is then noted in its work
 * list. The state lock is taken for each access to that state but not held during the long poll.
 */
#include "zarnet_agent_host/acp_permissions.hpp"

#include "session_support.hpp"

#include "zarnet_agent_host/acp_updates.hpp"

#include "zarnet_agent/place.hpp"
#include "zarnet_platform/async.hpp"
#include "zarnet_platform/log.hpp"

#include "zarnet/agent/v1/agent.pb.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <random>
#include <system_error>
#include <utility>

namespace zarnet_agent_host::session {
namespace {

namespace asio = boost::asio;
namespace agent_pb = zarnet::agent::v1;
namespace async = zarnet_platform::async;
namespace log = zarnet_platform::log;
using Json = nlohmann::json;
using clock = std::chrono::steady_clock;

constexpr std::string_view permission_method = "session/request_permission";
// Kinds outside this list, such as `edit` or `execute`, go on to the workspace test and, failing
// that, to a person.
constexpr std::array<std::string_view, 6> harmless_kinds = {"read", "search", "fetch", "think", "switch_mode", "other"};

// The short name of one of our own tools: the name must be "[…__]zarnet__SHORT", so
// that another MCP server cannot lend its tools our names.
std::optional<std::string> own_tool(std::string_view name) {
  // In `mcp__zarnet__post_message` the last "__" splits off `post_message`, and what is left loses
  // its prefix up to `zarnet`, which matches. `mcp__files__post_message` leaves `files` and gives
  // nothing.
  const auto cut = name.rfind("__");
  if (cut == std::string_view::npos) return std::nullopt;
  std::string_view server = name.substr(0, cut);
  if (const auto before = server.rfind("__"); before != std::string_view::npos) server.remove_prefix(before + 2);
  if (server != mcp_server_name) return std::nullopt;
  return std::string(name.substr(cut + 2));
}

// The path with `.` and `..` resolved and symbolic links followed as far as it exists.
std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) {
  // Unlike canonical, this accepts a path whose end does not exist yet, as for a file about to be
  // created. An error gives nothing, which inside_workspace treats as outside.
  std::error_code ec;
  auto out = std::filesystem::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// Whether `path` is `directory` or below it, whole components compared.
bool beneath(const std::filesystem::path& path, const std::filesystem::path& directory) {
  // `/workspace2/a` is not beneath `/workspace`, although its text begins the same, because the
  // components `workspace2` and `workspace` differ. Both paths must be resolved already, since a
  // `..` would be compared as an ordinary name.
  auto p = path.begin();
  for (auto d = directory.begin(); d != directory.end(); ++d, ++p) {
    if (d->empty()) continue;  // the trailing separator of "/workspace/"
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

using Answered = std::expected<zarnet::api::v1::WaitDecisionsResponse, zarnet_client::error::Error>;
// The end of the long poll (nothing when it took too long), or the halt.
struct Woke {
  bool halted = false;
  std::optional<Answered> answered;
};

asio::awaitable<Woke> long_poll(const zarnet_client::http::Http& http, const std::string& id, const PermissionWaits& waits) {
  zarnet::api::v1::WaitDecisionsRequest request;
  request.add_approvals(id);
  request.set_wait_ms(waits.wait_ms);
  auto call = http.call(zarnet_client::http::op::wait_decisions, request);
  // The client waits longer than the server was asked to, so that an answer sent at the very end
  // of the server's wait still arrives: with a wait of 25 s and a grace of 10 s it gives up after
  // 35 s.
  auto answered = co_await async::timeout(std::chrono::milliseconds(waits.wait_ms) + waits.grace, std::move(call));
  co_return Woke{.answered = std::move(answered)};
}

// A writer that is gone counts as a halt: nobody is left to wait for.
asio::awaitable<Woke> halted(HaltSignal& halt) {
  const auto set = [](Halt h) { return zarnet_agent::session::is_set(h); };
  co_await halt.wait_for(set);
  co_return Woke{.halted = true};
}

// Sleeps, unless the halt comes first: then false.
asio::awaitable<bool> pause(clock::duration d, HaltSignal& halt) {
  using namespace asio::experimental::awaitable_operators;
  auto slept = async::sleep(d);
  auto stopped = halted(halt);
  auto won = co_await (std::move(slept) || std::move(stopped));
  // Index 0 is the first operand, the sleep; the side that lost has been cancelled by the
  // operator.
  co_return won.index() == 0;
}

}  // namespace

// True only if the call names at least one path and each named path resolves to the directory or
// below it. A single path outside makes the whole call false, and so does a list without any path.
bool inside_workspace(const nlohmann::json& tool_call, const std::filesystem::path& directory) {
  const Json* locations = member(tool_call, "locations");
  if (locations == nullptr || !locations->is_array()) return false;
  const auto root = resolved(directory);
  if (!root) return false;
  bool any = false;
  for (const Json& location : *locations) {
    const auto path = text_of(location, "path");
    if (!path) continue;
    const std::filesystem::path given(*path);
    // A relative path would be resolved against the host's own current directory, which need not
    // be the agent's.
    if (!given.is_absolute()) return false;
    const auto real = resolved(given);
    // The resolved forms are compared, so a link inside the workspace that points to `/etc` is
    // judged by its target.
    if (!real || !beneath(*real, *root)) return false;
    any = true;
  }
  return any;
}

// Tries three grounds for allowing the call, in order, and returns a question for a person when
// none holds.
asio::awaitable<Decision> permission_decision(Shared& shared, const nlohmann::json& tool_call) {
  const std::string name = text_of(tool_call, "name").value_or("");
  if (const auto short_name = own_tool(name)) {
    auto held = co_await shared.lock.lock();
    const auto specs = shared.tools.specs(shared.state.place.web != nullptr, shared.state.place.code);
    const bool ours = std::ranges::any_of(specs, [&](const auto& spec) { return spec.name == *short_name; });
    // A name of our form that is not among the present tools is not refused here; it falls through
    // to the tests below like any other call.
    if (ours) co_return Decision{decision::Allow{}};
  }
  // Only a kind the agent named counts as harmless.
  const auto kind = text_of(tool_call, "kind");
  if (kind && std::ranges::find(harmless_kinds, *kind) != harmless_kinds.end()) co_return Decision{decision::Allow{}};
  bool workspace = false;
  {
    auto held = co_await shared.lock.lock();
    // Only this flag is read under the lock; the test of the paths, which touches the file system,
    // runs after the lock is released.
    workspace = shared.state.place.code.has_value();
  }
  if (workspace && inside_workspace(tool_call, shared.root)) co_return Decision{decision::Allow{}};

  std::string title = text_of(tool_call, "title").value_or("");
  if (title.empty()) title = "a tool";
  std::string detail;
  if (const Json* raw = member(tool_call, "rawInput"); raw != nullptr && !raw->is_null()) {
    // The replace handler substitutes invalid UTF-8 where the strict one would throw, so odd input
    // cannot stop the question from being asked.
    detail = fmt::format(" ({})", clip(raw->dump(-1, ' ', false, Json::error_handler_t::replace), 300));
  }
  // Kind `execute`, title `rm -rf build` and raw input {"force":true} give: Allow the harness to
  // execute rm -rf build ({"force":true})?
  co_return Decision{decision::Ask{fmt::format("Allow the harness to {} {}{}?", kind.value_or("other"), title, detail)}};
}

asio::awaitable<std::optional<zarnet::api::v1::AgentApproval>> wait_for_approval(zarnet_client::http::Http http,
                                                                                  std::string id, HaltSignal halt,
                                                                                  PermissionWaits waits) {
  std::mt19937 random(std::random_device{}());
  for (;;) {
    // Looked at before each poll, so a halt that is already set starts no further call.
    if (zarnet_agent::session::is_set(halt.get())) co_return std::nullopt;
    const auto began = clock::now();
    // Neither side is preferred when both are ready: the order is drawn each time.
    using namespace asio::experimental::awaitable_operators;
    std::variant<Woke, Woke> won;
    if (std::bernoulli_distribution(0.5)(random)) {
      auto poll = long_poll(http, id, waits);
      auto stop = halted(halt);
      won = co_await (std::move(poll) || std::move(stop));
    } else {
      auto stop = halted(halt);
      auto poll = long_poll(http, id, waits);
      won = co_await (std::move(stop) || std::move(poll));
    }
    // Both alternatives have the same type, so the visit works in either order; the winner is told
    // by `halted`, not by the index.
    Woke woke = std::visit([](auto& w) { return std::move(w); }, won);
    if (woke.halted) co_return std::nullopt;
    auto& answered = woke.answered;
    // Two layers: the outer one is empty when the poll took too long, the inner one holds an error
    // when the call failed. Both are retried without a limit on the number of tries, until the
    // halt.
    if (!answered || !*answered) {
      const std::string error = answered ? (*answered).error().message() : "the server did not answer in time";
      log::debug(session_log_target, "waiting for a permission decision failed; trying again", {{"error", error}});
      if (!co_await pause(waits.retry, halt)) co_return std::nullopt;
      continue;
    }
    for (const auto& approval : (**answered).approvals()) {
      if (approval.id() == id) co_return approval;
    }
    // Keeps the loop from spinning when the server answers at once without a decision. The gap
    // runs from the start of the poll: with a gap of 1 s and an answer after 200 ms the pause is
    // about 800 ms, and after a longer poll there is none.
    if (const auto next = began + waits.least_gap; clock::now() < next) {
      if (!co_await pause(next - clock::now(), halt)) co_return std::nullopt;
    }
  }
}

// Looks for the one-time kind in the whole list first and only then for the first kind with the
// right prefix. From `allow_always`, `allow_once` it takes the second, so a standing permission is
// chosen only when no one-time option is offered. Nothing comes back when no option fits or the
// chosen one has no `optionId`.
std::optional<std::string> choose_option(const nlohmann::json& options, bool allow) {
  if (!options.is_array()) return std::nullopt;
  const std::string_view kind = allow ? "allow_once" : "reject_once";
  const std::string_view prefix = allow ? "allow" : "reject";
  const Json* chosen = nullptr;
  for (const Json& option : options) {
    if (text_of(option, "kind") == kind) {
      chosen = &option;
      break;
    }
  }
  if (chosen == nullptr) {
    for (const Json& option : options) {
      if (const auto k = text_of(option, "kind"); k && k->starts_with(prefix)) {
        chosen = &option;
        break;
      }
    }
  }
  if (chosen == nullptr) return std::nullopt;
  return text_of(*chosen, "optionId");
}

void respond_permission(const acp::Client& client, const nlohmann::json& id, const std::optional<std::string>& option) {
  // Without an option the outcome is `cancelled`, which serves for a failed question and a halt as
  // well as for a list with no fitting option.
  Json outcome = option ? Json{{"optionId", *option}, {"outcome", "selected"}} : Json{{"outcome", "cancelled"}};
  client.respond(id, Json{{"outcome", std::move(outcome)}});
}

// The arguments are taken by value so that the coroutine's frame keeps them alive through a wait
// of unknown length.
asio::awaitable<void> handle_request(std::shared_ptr<Shared> shared, acp::Client client, acp::Request request,
                                     HaltSignal halt, PermissionWaits waits) {
  if (request.method != permission_method) {
    // JSON-RPC's code for an unknown method; without an answer the agent could go on waiting for
    // one.
    client.respond_error(request.id, -32601, fmt::format("no such method: {}", request.method));
    co_return;
  }
  const Json* found = member(request.params, "toolCall");
  // A missing or misshapen call becomes an empty object, which meets none of the grounds for
  // allowing and so leads to a question; misshapen options become an empty list, which ends as
  // `cancelled`.
  const Json tool_call = found != nullptr && found->is_object() ? *found : Json::object();
  const Json* listed = member(request.params, "options");
  const Json options = listed != nullptr && listed->is_array() ? *listed : Json::array();

  auto decided = co_await permission_decision(*shared, tool_call);
  if (std::holds_alternative<decision::Allow>(decided)) {
    respond_permission(client, request.id, choose_option(options, true));
    co_return;
  }
  const std::string question = std::move(std::get<decision::Ask>(decided).question);

  std::optional<zarnet::api::v1::AgentApproval> approval;
  std::string failure;
  {
    // Held across the server call, so that nobody who takes the lock can find the approval created
    // but its id not yet in the awaiting list.
    auto held = co_await shared->lock.lock();
    zarnet::api::v1::CreateApprovalRequest create;
    create.set_action(clip(question, 1000));
    auto created = co_await shared->state.place.http().call(zarnet_client::http::op::create_approval, create);
    if (!created) {
      failure = created.error().message();
    } else if (!created->has_approval()) {
      failure = "the server kept no approval";
    } else {
      approval = created->approval();
      shared->state.place.awaiting.approvals.push_back(approval->id());
    }
  }
  // When nobody could be asked, the agent is told `cancelled`, never that it may go on.
  if (!approval) {
    log::warn(session_log_target, "cannot ask a person for permission", {{"error", failure}});
    respond_permission(client, request.id, std::nullopt);
    co_return;
  }
  // The card shows what the session waits for; a card that cannot be updated does
  // not change the answer.
  (void)co_await lifecycle(*shared, agent_pb::ACTIVITY_STATUS_PENDING, "Waiting for approval.");
  std::optional<zarnet_client::http::Http> http;
  {
    auto held = co_await shared->lock.lock();
    // An Http of its own lets the long poll run without the lock, which other work of the session
    // needs meanwhile.
    http.emplace(shared->state.place.http());
  }
  auto waited = wait_for_approval(std::move(*http), approval->id(), halt, waits);
  auto decision = co_await std::move(waited);
  // Halted before a decision was read: the id stays in the awaiting list and nothing is added to
  // the work list.
  if (!decision) {
    auto held = co_await shared->lock.lock();
    held.unlock();
    respond_permission(client, request.id, std::nullopt);
    co_return;
  }
  // Every state other than approved counts as a refusal.
  const bool approved = decision->state() == zarnet::api::v1::APPROVAL_STATE_APPROVED;
  {
    auto held = co_await shared->lock.lock();
    State& state = shared->state;
    // The id is removed and the decision noted under one hold of the lock, before the agent is
    // answered, so others see both changes or neither.
    std::erase(state.place.awaiting.approvals, approval->id());
    auto name = co_await state.place.name(decision->decided_by());
    const std::string who = name ? std::move(*name) : std::string(zarnet_agent::place::unknown_name);
    state.work.push_back(fmt::format("people decided: permission to {} was {} by {}", question,
                                     approved ? "approved" : "refused", who));
  }
  (void)co_await lifecycle(*shared, agent_pb::ACTIVITY_STATUS_RUNNING, "Working on it.");
  // If the agent offered no option on the decided side, this goes out as `cancelled`, even after
  // an approval.
  respond_permission(client, request.id, choose_option(options, approved));
}

}  // namespace zarnet_agent_host::session
