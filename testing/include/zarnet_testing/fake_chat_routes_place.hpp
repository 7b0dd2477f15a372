#pragma once
// The agent routes that an agent's place calls on a fake chat server, beside the
// server's own conversation routes: where the session may still write
// (/v1/agents/flow) and draft replies (/v1/agents/drafts/create). Answered from what
// the test sets; every request is in the server's HTTP record.
//
//   FakeChatServer server{...};
//   PlaceRoutes routes{server, {.agent = "did:c:a:bot", .channel = "general"}};
//   routes.set_flow(flow);                        // the answer without also_read
//   routes.set_flow_if_read("secret", other);     // the answer for also_read "secret"
//   ... place.reply("...") falls back to a draft ...
//   routes.drafts()[0].text();
//
// Tests refuse a route once with server.http().once(path, refuse(...)).

#include "zarnet_testing/fake_chat_server.hpp"

#include "zarnet/api/v1/api.pb.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zarnet_testing {

class PlaceRoutes {
public:
  // The session the server answers for: drafts name its agent, conversation and thread.
  struct Seat {
    std::string agent;
    std::string channel;
    std::string thread_root;
  };

  PlaceRoutes(FakeChatServer& server, Seat seat);
  ~PlaceRoutes();
  PlaceRoutes(const PlaceRoutes&) = delete;
  PlaceRoutes& operator=(const PlaceRoutes&) = delete;

  // Until set, the flow names the seat's conversation as here and writable.
  void set_flow(zarnet::api::v1::AgentFlowResponse flow);
  void set_flow_if_read(std::string also_read, zarnet::api::v1::AgentFlowResponse flow);
  // Who may read the drafts made from now on.
  void set_readers(std::vector<std::string> readers);

  std::vector<zarnet::api::v1::AgentDraft> drafts() const;

  struct State;

private:
  std::shared_ptr<State> state_;
};

}  // namespace zarnet_testing
