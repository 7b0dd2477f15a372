// The fake chat server's HTTP API, answered from its stored state. Tests override any
// path with http().answer / once; later components add their own paths the same way.
#include "fake_chat_server_state.hpp"

#include "zarnet/chat/v1/chat.pb.h"
#include "zarnet_proto/pb.hpp"

#include <algorithm>

namespace zarnet_testing {
namespace {

namespace api = zarnet::api::v1;
using State = FakeChatServer::State;

// Events of other types may share the log. history, thread and message skip them through
// is_message, yet they still take up a seq and count in as_of_seq.
constexpr std::string_view message_type = "zarnet.chat.v1.Message";
constexpr std::uint32_t default_limit = 50;
constexpr std::uint32_t max_limit = 200;

// M can't be deduced, so each handler names its request type. An empty optional means the body did
// not decode, and handlers turn that into bad_request() before they take the mutex.
template <class M>
std::optional<M> read(const Request& request) {
  M message;
  if (!zarnet_proto::pb::decode(request.body, message)) return std::nullopt;
  return message;
}

Response bad_request() { return refuse(400, api::ERROR_CODE_UNSPECIFIED, "cannot decode the request"); }

// Zero stands for an unset limit: 0 gives 50, 20 stays 20 and 500 is cut to 200.
std::uint32_t limit_of(std::uint32_t asked) { return asked == 0 ? default_limit : std::min(asked, max_limit); }

// The thread root a message names, if it is a reply.
std::optional<std::string> thread_root(const StoredEvent& e) {
  // The first matching ref wins; refs of other kinds don't make the event a reply.
  for (const auto& ref : e.header.refs()) {
    if (ref.kind() == zarnet::event::v1::REF_KIND_THREAD_ROOT) return ref.id();
  }
  return std::nullopt;
}

// Copies the event out of the log, so the result stays valid after the mutex is released.
api::MessageView view(const StoredEvent& e) {
  api::MessageView v;
  auto& event = *v.mutable_event();
  event.set_seq(e.seq);
  *event.mutable_event() = e.event;
  event.set_received_at_ms(e.received_at_ms);
  return v;
}

bool is_message(const StoredEvent& e) { return e.header.type() == message_type; }

// The route keeps a reference to st, so the State must outlive every request its server answers.
// The mutex is not taken here: each handler locks it itself, and since it is not recursive, a
// handler must not call another one while holding it.
void add(State& st, std::string path, std::function<Response(State&, const Request&)> answer) {
  st.http.route("POST", std::move(path), [&st, answer = std::move(answer)](const Request& request) -> Answer {
    return answer(st, request);
  });
}

// The request body is never decoded, so this route has no 400 answer.
Response list_channels(State& st, const Request&) {
  api::ListChannelsResponse response;
  std::lock_guard lock{st.mutex};
  for (const auto& channel : st.channels) *response.add_channels() = channel;
  return reply(response);
}

Response members(State& st, const Request& request) {
  auto asked = read<api::ListMembersRequest>(request);
  if (!asked) return bad_request();
  std::lock_guard lock{st.mutex};
  auto it = st.members.find(asked->channel());
  // Only a channel absent from the map is a 404; one stored with no members gets an empty list.
  if (it == st.members.end()) return refuse(404, api::ERROR_CODE_NOT_FOUND, "no such conversation");
  api::ListMembersResponse response;
  for (const auto& did : it->second) response.add_members(did);
  return reply(response);
}

Response people(State& st, const Request& request) {
  auto asked = read<api::ListPeopleRequest>(request);
  if (!asked) return bad_request();
  api::ListPeopleResponse response;
  std::lock_guard lock{st.mutex};
  for (const auto& person : st.people) {
    const auto& wanted = asked->people();
    // An empty request list selects everyone. Otherwise the answer keeps the stored order, not the
    // asked one, and unknown dids are left out without an error.
    if (wanted.empty() || std::find(wanted.begin(), wanted.end(), person.did()) != wanted.end()) {
      *response.add_people() = person;
    }
  }
  return reply(response);
}

Response community(State& st, const Request&) {
  std::lock_guard lock{st.mutex};
  // Works on a copy, so the did and seq filled in below never reach the stored community.
  auto response = st.community;
  if (response.did().empty()) response.set_did(st.options.community);
  response.set_seq(st.log.size());
  return reply(response);
}

// Top-level messages and replies also sent to the channel, newest window first,
// answered oldest first.
Response history(State& st, const Request& request) {
  auto asked = read<api::HistoryRequest>(request);
  if (!asked) return bad_request();
  const auto limit = limit_of(asked->limit());
  std::lock_guard lock{st.mutex};
  // These pointers refer to elements of st.log, which an append may reallocate, so they must not
  // be used once the lock is released.
  std::vector<const StoredEvent*> shown;
  for (const auto& e : st.log) {
    if (!is_message(e) || e.header.scope() != asked->channel()) continue;
    // A reply stays only if its body parses and asks to be shown in the channel as well.
    if (thread_root(e)) {
      zarnet::chat::v1::Message body;
      if (!body.ParseFromString(e.event.body()) || !body.also_send_to_channel()) continue;
    }
    shown.push_back(&e);
  }
  std::vector<const StoredEvent*> window;
  bool more = false;
  // Either field switches to reading forward from a point, and before_seq is then ignored. With
  // neither set, the window is taken from the newest end.
  if (asked->after_seq() != 0 || asked->at_ms() != 0) {
    for (const auto* e : shown) {
      // after_seq is exclusive and at_ms inclusive, and both must hold: after_seq 7 starts at seq
      // 8, while at_ms 1000 admits a message received at exactly 1000.
      if (e->seq <= asked->after_seq() || e->received_at_ms < asked->at_ms()) continue;
      // Tested before the push, so more is set only when a further match really exists; exactly
      // limit matches leave it false.
      if (window.size() == limit) {
        more = true;
        break;
      }
      window.push_back(e);
    }
  } else {
    // With seqs 1 to 5, before_seq 5 and limit 2, this takes 4 and 3, sets more on reaching 2, and
    // the reverse below yields 3, 4.
    for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
      if (asked->before_seq() != 0 && (*it)->seq >= asked->before_seq()) continue;
      if (window.size() == limit) {
        more = true;
        break;
      }
      window.push_back(*it);
    }
    std::reverse(window.begin(), window.end());
  }
  api::HistoryResponse response;
  for (const auto* e : window) *response.add_messages() = view(*e);
  response.set_more(more);
  // The position of the whole log, not of the last message returned; it moves with events in other
  // channels too.
  response.set_as_of_seq(st.log.size());
  return reply(response);
}

Response thread(State& st, const Request& request) {
  auto asked = read<api::ThreadRequest>(request);
  if (!asked) return bad_request();
  const auto limit = limit_of(asked->limit());
  std::lock_guard lock{st.mutex};
  const StoredEvent* root = nullptr;
  for (const auto& e : st.log) {
    if (e.event_id == asked->root() && is_message(e) && e.header.scope() == asked->channel()) root = &e;
  }
  if (root == nullptr) return refuse(404, api::ERROR_CODE_NOT_FOUND, "no such message");
  api::ThreadResponse response;
  *response.mutable_root() = view(*root);
  for (const auto& e : st.log) {
    // An empty optional never equals a string, so top-level messages, the root included, drop out
    // here.
    if (!is_message(e) || thread_root(e) != asked->root() || e.seq <= asked->after_seq()) continue;
    if (static_cast<std::uint32_t>(response.replies_size()) == limit) {
      response.set_more(true);
      break;
    }
    *response.add_replies() = view(e);
  }
  response.set_as_of_seq(st.log.size());
  return reply(response);
}

Response message(State& st, const Request& request) {
  auto asked = read<api::GetMessageRequest>(request);
  if (!asked) return bad_request();
  std::lock_guard lock{st.mutex};
  for (const auto& e : st.log) {
    // The id is looked up across all channels, which is why the answer names the channel.
    if (e.event_id != asked->id() || !is_message(e)) continue;
    api::GetMessageResponse response;
    response.set_channel(e.header.scope());
    *response.mutable_message() = view(e);
    if (auto root = thread_root(e)) response.set_thread_root(*root);
    response.set_as_of_seq(st.log.size());
    return reply(response);
  }
  return refuse(404, api::ERROR_CODE_NOT_FOUND, "no such message");
}

// The pinned messages that are in the log, in the order they were set.
Response pins(State& st, const Request& request) {
  auto asked = read<api::PinsRequest>(request);
  if (!asked) return bad_request();
  std::lock_guard lock{st.mutex};
  api::PinsResponse response;
  // A channel with no pins entry gets an empty answer, not a 404.
  if (auto it = st.pins.find(asked->channel()); it != st.pins.end()) {
    for (const auto& id : it->second) {
      auto seq = st.seq_of.find(id);
      // Seqs count from 1 without gaps, so seq 1 is log[0]. Removing or reordering log entries
      // would break this lookup.
      if (seq != st.seq_of.end()) *response.add_messages() = view(st.log[seq->second - 1]);
    }
  }
  return reply(response);
}

constexpr std::uint32_t default_calls = 50;
constexpr std::uint32_t max_calls = 100;

Response call_history(State& st, const Request& request) {
  auto asked = read<api::CallHistoryRequest>(request);
  if (!asked) return bad_request();
  // The same zero rule as limit_of with a lower cap: 0 gives 50, 150 gives 100.
  const std::uint32_t limit = asked->limit() == 0 ? default_calls : std::min(asked->limit(), max_calls);
  std::lock_guard lock{st.mutex};
  api::CallHistoryResponse response;
  if (auto it = st.calls.find(asked->channel()); it != st.calls.end()) {
    for (const auto& call : it->second) {
      // Keeps the first calls in stored order.
      if (static_cast<std::uint32_t>(response.calls_size()) == limit) break;
      *response.add_calls() = call;
    }
  }
  return reply(response);
}

Response list_workflows(State& st, const Request& request) {
  // Decoded only to reject a malformed body; no field is used.
  if (!read<api::ListWorkflowsRequest>(request)) return bad_request();
  std::lock_guard lock{st.mutex};
  api::ListWorkflowsResponse response;
  for (const auto& workflow : st.workflows) *response.add_workflows() = workflow;
  return reply(response);
}

// Starts an enabled workflow: the run's id counts the runs from 1.
Response run_workflow(State& st, const Request& request) {
  auto asked = read<api::RunWorkflowRequest>(request);
  if (!asked) return bad_request();
  std::lock_guard lock{st.mutex};
  const auto it = std::find_if(st.workflows.begin(), st.workflows.end(),
                               [&](const api::WorkflowInfo& w) { return w.id() == asked->workflow(); });
  if (it == st.workflows.end()) return refuse(404, api::ERROR_CODE_NOT_FOUND, "no such workflow");
  // Refusals come before the counter is raised, so they use up no run id.
  if (!it->enabled()) return refuse(409, api::ERROR_CODE_CONFLICT, "the workflow is disabled");
  api::RunWorkflowResponse response;
  auto& run = *response.mutable_run();
  // The counter is shared by all workflows: the first run is run-1, and the next is run-2 even for
  // another workflow. Only the counter is kept in the state, not the run itself.
  run.set_id("run-" + std::to_string(++st.runs));
  run.set_workflow(it->id());
  run.set_version(it->version());
  run.set_status(api::WORKFLOW_RUN_STATUS_RUNNING);
  run.set_trigger("manual");
  run.set_input(asked->input_json());
  return reply(response);
}

}  // namespace

void add_api_routes(State& st) {
  add(st, "/v1/channels/list", list_channels);
  add(st, "/v1/channels/members", members);
  add(st, "/v1/people/list", people);
  add(st, "/v1/community/get", community);
  add(st, "/v1/channels/history", history);
  add(st, "/v1/threads/get", thread);
  add(st, "/v1/messages/get", message);
  add(st, "/v1/channels/pins", pins);
  add(st, "/v1/calls/history", call_history);
  add(st, "/v1/workflows/list", list_workflows);
  add(st, "/v1/workflows/run", run_workflow);
}

}  // namespace zarnet_testing
