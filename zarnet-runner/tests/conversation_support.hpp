#pragma once
// One conversation on the fake chat server for the runner's whole-session tests: the
// runner's routes with claims queued in order and a start that registers each
// session's key, Ada's question to Planner in #general, the fake model server's
// answers, and a record of what the agent published.
//
//   Conversation c;                                  // the claim of session "s-e2e"
//   ... a runner claims it and its host answers ...
//   EXPECT_TRUE(c.recorded("message \"It is 42.\\n\\n— Planner\""));

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zarnet/agent/v1/agent.pb.h"
#include "zarnet/channel/v1/channel.pb.h"
#include "zarnet/chat/v1/chat.pb.h"
#include "zarnet_client/identity.hpp"
#include "zarnet_proto/event.hpp"
#include "zarnet_proto/keys.hpp"
#include "zarnet_proto/pb.hpp"
#include "zarnet_testing/fake_chat_routes_place.hpp"
#include "zarnet_testing/fake_chat_routes_runner.hpp"
#include "zarnet_testing/fake_chat_server.hpp"
#include "zarnet_testing/fake_model_server.hpp"
#include "zarnet_testing/keys.hpp"

namespace zarnet_runner::testing {

namespace conversation {
namespace api = zarnet::api::v1;
namespace runner_api = zarnet_testing::runner_api;
using zarnet_testing::ModelApi;
namespace answer = zarnet_testing::model_answer;

inline constexpr std::string_view community = "did:zarnet:test";
inline constexpr std::string_view agent_did = "did:zarnet:test:a:planner";
inline constexpr std::string_view ada_did = "did:zarnet:test:ada";

// The runner's routes on the fake chat server, with each claim queued in order and a
// start that also registers the session's key with the WebSocket side. Watches are
// held, so only the runner's own stop or the session's end stops a session.
struct Server {
  zarnet_testing::FakeChatServer chat;
  zarnet_testing::RunnerRoutes runner{chat, {.token = "runner-token"}};
  std::set<std::string> refused_starts;

  // `address`: where the chat server listens, loopback unless containers must reach it.
  explicit Server(const std::string& address = "127.0.0.1")
      : chat({.community = std::string(community),
              .actor = std::string(agent_did),
              .key_id = "key-1",
              .address = address}) {
    chat.http().route("POST", std::string(runner_api::session_start), [this](const zarnet_testing::Request& request) {
      api::StartSessionRequest start;
      if (!start.ParseFromString(request.body) || request.header("Authorization") != "Bearer runner-token") {
        return zarnet_testing::Answer(zarnet_testing::refuse(400, 0, "bad start"));
      }
      if (refused_starts.contains(start.session())) {
        return zarnet_testing::Answer(zarnet_testing::refuse(403, api::ERROR_CODE_FORBIDDEN, "not yours"));
      }
      const auto& raw = start.public_key();
      if (static_cast<int>(start.algorithm()) != 1 || raw.size() != 32) {
        return zarnet_testing::Answer(zarnet_testing::refuse(400, 0, "bad key"));
      }
      chat.accept_key(zarnet_proto::keys::Algorithm::Ed25519, std::vector<std::uint8_t>(raw.begin(), raw.end()));
      api::StartSessionResponse started;
      started.set_session_token("session-token-" + start.session());
      started.set_key_id("key-1");
      return zarnet_testing::Answer(zarnet_testing::reply(started));
    });
  }

  void claim(const api::ClaimSessionResponse& claim) { runner.once(runner_api::claim, zarnet_testing::reply(claim)); }

  template <class M>
  std::vector<M> received(std::string_view path) const {
    return runner.received<M>(path);
  }
};

inline api::SessionAssignment assignment(std::string session, std::string agent, std::string channel,
                                  std::string thread = {}) {
  api::SessionAssignment a;
  a.set_session(std::move(session));
  a.set_agent(std::move(agent));
  a.set_channel(std::move(channel));
  a.set_thread_root(std::move(thread));
  a.set_name("Planner");
  return a;
}

// The fake chat server with Ada's question to Planner in #general, the fake model
// server with its answers in order, and the claim of a session that answers it.
struct Conversation {
  Server server;
  zarnet_testing::PlaceRoutes routes{server.chat, {.agent = std::string(agent_did), .channel = "general"}};
  zarnet_testing::FakeModelServer models;
  std::string question;

  // `adjust` changes the claimed assignment before it is queued; `address` is the chat
  // server's.
  explicit Conversation(std::string text = "@Planner what is 6×7?",
                        std::vector<zarnet_testing::Response> answers = {answer::text(ModelApi::messages, "It is 42.")},
                        std::function<void(api::SessionAssignment&)> adjust = {},
                        const std::string& address = "127.0.0.1")
      : server(address) {
    auto& chat = server.chat;
    api::ChannelInfo general;
    general.set_id("general");
    general.set_name("general");
    general.set_kind(zarnet::channel::v1::CHANNEL_KIND_OPEN);
    chat.set_channels({general});
    chat.set_members("general", {std::string(ada_did), std::string(agent_did)});
    api::PersonInfo ada;
    ada.set_did(std::string(ada_did));
    ada.mutable_profile()->set_display_name("Ada");
    api::PersonInfo planner;
    planner.set_did(std::string(agent_did));
    planner.mutable_profile()->set_display_name("Planner");
    planner.set_agent_owner(std::string(ada_did));
    chat.set_people({ada, planner});
    chat.http().answer("/v1/agents/notes/find", zarnet_testing::reply(api::FindNotesResponse{}));
    chat.http().answer("/v1/agents/sessions/checkpoint", zarnet_testing::reply(api::SaveCheckpointResponse{}));

    zarnet_client::Identity asker(zarnet_testing::test_key(2), std::string(community), std::string(ada_did), "ada-key");
    zarnet::chat::v1::Message message;
    message.set_text(std::move(text));
    message.add_mentions(std::string(agent_did));
    auto event = asker.sign("zarnet.chat.v1.Message", "general", {}, zarnet_proto::pb::encode(message));
    question = zarnet_proto::event::EventId::of_header(event->header()).to_string();
    chat.store(std::move(*event));
    for (auto& said : answers) models.script(ModelApi::messages, std::move(said));

    auto a = assignment("s-e2e", std::string(agent_did), "general", question);
    a.set_instructions("Help the team plan.");
    a.set_requested_by(std::string(ada_did));
    a.mutable_persona()->set_signature("— Planner");
    auto* model = a.mutable_model();
    model->set_provider("anthropic");
    model->set_api(api::MODEL_API_ANTHROPIC);
    model->set_base_url(models.base_url());
    model->set_model("model-x");
    if (adjust) adjust(a);
    api::ClaimSessionResponse claim;
    *claim.mutable_assignment() = a;
    server.claim(claim);
  }

  // What the agent published, one line per event.
  std::vector<std::string> record() const {
    std::vector<std::string> lines;
    for (const auto& published : server.chat.publishes()) {
      const auto& event = published.publish.event();
      auto header = zarnet_proto::event::decode_header(event.header());
      if (!header || header->author() != agent_did) continue;
      if (header->type() == "zarnet.agent.v1.SessionStarted") {
        lines.push_back("started");
      } else if (header->type() == "zarnet.agent.v1.SessionStopped") {
        auto stopped = zarnet_proto::pb::decode<zarnet::agent::v1::SessionStopped>(event.body());
        lines.push_back("stopped " + zarnet::agent::v1::SessionStopReason_Name(stopped->reason()));
      } else if (header->type() == "zarnet.chat.v1.Message") {
        auto message = zarnet_proto::pb::decode<zarnet::chat::v1::Message>(event.body());
        lines.push_back(fmt::format("message {:?}", message->text()));
      } else if (header->type() == "zarnet.agent.v1.Activity") {
        auto activity = zarnet_proto::pb::decode<zarnet::agent::v1::Activity>(event.body());
        if (activity->kind() == zarnet::agent::v1::ACTIVITY_KIND_LIFECYCLE) lines.push_back("card " + activity->summary());
      }
    }
    return lines;
  }

  bool recorded(std::string_view line) const {
    const auto lines = record();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

}  // namespace conversation

using conversation::Conversation;
using conversation::Server;

}  // namespace zarnet_runner::testing
