#include "zarnet_testing/fake_chat_routes_place.hpp"

#include "zarnet_proto/pb.hpp"

#include <chrono>
#include <mutex>

namespace zarnet_testing {

namespace api = zarnet::api::v1;

struct PlaceRoutes::State {
  Seat seat;
  mutable std::mutex mutex;
  api::AgentFlowResponse flow;
  std::map<std::string, api::AgentFlowResponse, std::less<>> flow_if_read;
  std::vector<std::string> readers;
  std::vector<api::AgentDraft> drafts;
};

namespace {

template <class M>
std::optional<M> read(const Request& request) {
  M message;
  if (!zarnet_proto::pb::decode(request.body, message)) return std::nullopt;
  return message;
}

Response bad_request() { return refuse(400, api::ERROR_CODE_UNSPECIFIED, "cannot decode the request"); }

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Response flow(PlaceRoutes::State& st, const Request& request) {
  auto asked = read<api::AgentFlowRequest>(request);
  if (!asked) return bad_request();
  std::lock_guard lock{st.mutex};
  if (auto it = st.flow_if_read.find(asked->also_read()); it != st.flow_if_read.end()) return reply(it->second);
  return reply(st.flow);
}

Response create_draft(PlaceRoutes::State& st, const Request& request) {
  auto asked = read<api::CreateDraftRequest>(request);
  if (!asked) return bad_request();
  std::lock_guard lock{st.mutex};
  api::AgentDraft draft;
  draft.set_id("draft-" + std::to_string(st.drafts.size() + 1));
  draft.set_agent(st.seat.agent);
  draft.set_channel(st.seat.channel);
  draft.set_thread_root(st.seat.thread_root);
  draft.set_text(asked->text());
  draft.set_created_at_ms(now_ms());
  for (const auto& reader : st.readers) draft.add_readers(reader);
  st.drafts.push_back(draft);
  api::CreateDraftResponse response;
  *response.mutable_draft() = std::move(draft);
  return reply(response);
}

}  // namespace

PlaceRoutes::PlaceRoutes(FakeChatServer& server, Seat seat) : state_(std::make_shared<State>()) {
  state_->seat = std::move(seat);
  auto& here = *state_->flow.add_conversations();
  here.set_channel(state_->seat.channel);
  here.set_here(true);
  here.set_writable(true);
  // The handlers hold the state, so they stay valid for as long as the server runs.
  auto add = [&](std::string path, Response (*answer)(State&, const Request&)) {
    server.http().route("POST", std::move(path),
                        [st = state_, answer](const Request& request) -> Answer { return answer(*st, request); });
  };
  add("/v1/agents/flow", flow);
  add("/v1/agents/drafts/create", create_draft);
}

PlaceRoutes::~PlaceRoutes() = default;

void PlaceRoutes::set_flow(api::AgentFlowResponse flow) {
  std::lock_guard lock{state_->mutex};
  state_->flow = std::move(flow);
}

void PlaceRoutes::set_flow_if_read(std::string also_read, api::AgentFlowResponse flow) {
  std::lock_guard lock{state_->mutex};
  state_->flow_if_read.insert_or_assign(std::move(also_read), std::move(flow));
}

void PlaceRoutes::set_readers(std::vector<std::string> readers) {
  std::lock_guard lock{state_->mutex};
  state_->readers = std::move(readers);
}

std::vector<api::AgentDraft> PlaceRoutes::drafts() const {
  std::lock_guard lock{state_->mutex};
  return state_->drafts;
}

}  // namespace zarnet_testing
