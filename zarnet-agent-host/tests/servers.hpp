/*
 * Sets up one conversation on a fake chat server, with a question already stored, and a fake model
 * server beside it. A test scripts the model, hands the launch line to the host and then reads
 * back what the agent did from the requests the chat server kept. The launch carries both servers'
 * addresses and the question's id, so it belongs to the one object that made it. The read-back
 * methods go through the kept requests afresh on each call, which lets a test poll them while the
 * host is still running.
 */
#pragma once
// A fake chat server with Ada, the agent Planner and Ada's question to it, and a fake
// model server, for sessions run by the host; what the agent published is read back
// one line per event.

#include "launch.hpp"

#include "zarnet_testing/fake_chat_routes_place.hpp"
#include "zarnet_testing/fake_chat_server.hpp"
#include "zarnet_testing/fake_model_server.hpp"
#include "zarnet_testing/keys.hpp"

#include "zarnet_client/identity.hpp"
#include "zarnet_proto/event.hpp"
#include "zarnet_proto/pb.hpp"

#include "zarnet/agent/v1/agent.pb.h"
#include "zarnet/api/v1/api.pb.h"
#include "zarnet/channel/v1/channel.pb.h"
#include "zarnet/chat/v1/chat.pb.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zarnet_agent_host::testing {

namespace api = zarnet::api::v1;
namespace agent_pb = zarnet::agent::v1;
using namespace std::chrono_literals;

constexpr std::string_view community = "did:zarnet:test";
constexpr std::string_view agent_did = "did:zarnet:test:a:planner";
constexpr std::string_view ada_did = "did:zarnet:test:ada";

// An empty owner marks an ordinary person; the constructor names Ada as the owner of Planner.
inline api::PersonInfo person(std::string_view did, std::string name, std::string_view owner = {}) {
  api::PersonInfo info;
  info.set_did(std::string(did));
  info.mutable_profile()->set_display_name(std::move(name));
  info.set_agent_owner(std::string(owner));
  return info;
}

class Servers {
public:
  // The key, key id and session token are the ones shared_on connects with, so a change here has
  // to be made there as well.
  Servers()
      : chat_({.community = std::string(community),
               .key = zarnet_testing::test_key(1).public_key(),
               .actor = std::string(agent_did),
               .key_id = "key-1",
               .session_token = "session-token-s3cret"}) {
    api::ChannelInfo general;
    general.set_id("general");
    general.set_name("general");
    general.set_kind(zarnet::channel::v1::CHANNEL_KIND_OPEN);
    chat_.set_channels({general});
    chat_.set_members("general", {std::string(ada_did), std::string(agent_did)});
    chat_.set_people({person(ada_did, "Ada"), person(agent_did, "Planner", ada_did)});
    // These two routes get a fixed empty reply, whatever is sent. The checkpoints themselves are
    // found later in the request log, by saves().
    chat_.http().answer("/v1/agents/notes/find", zarnet_testing::reply(api::FindNotesResponse{}));
    chat_.http().answer("/v1/agents/sessions/checkpoint", zarnet_testing::reply(api::SaveCheckpointResponse{}));

    // Ada signs with a key of her own, not the agent's test_key(1), and under her own identifier,
    // which is how record() tells her question from the agent's events.
    zarnet_client::Identity ada(zarnet_testing::test_key(2), std::string(community), std::string(ada_did), "ada-key");
    zarnet::chat::v1::Message message;
    message.set_text("@Planner what is 6×7?");
    message.add_mentions(std::string(agent_did));
    auto event = ada.sign("zarnet.chat.v1.Message", "general", {}, zarnet_proto::pb::encode(message));
    // The id is computed from the signed header, and has to be taken before the event is moved
    // into the server.
    question_ = zarnet_proto::event::EventId::of_header(event->header()).to_string();
    chat_.store(std::move(*event));
  }

  // The launch in text form, for a session idle for that long, with that harness.
  std::string launch_text(std::uint32_t idle_secs, int harness = 0) const {
    // An idle time of 0 removes the whole line, leaving the field unset, while 3600 puts in
    // "idle_secs: 3600" and a line feed.
    return filled(fixture("session.txtpb"),
                  {{"server", chat_.base_url()},
                   {"model", models_.base_url()},
                   {"thread", escaped(question_)},
                   {"harness", harness_line(harness)},
                   {"idle", idle_secs == 0 ? "" : fmt::format("idle_secs: {}\n", idle_secs)}});
  }
  std::string launch(std::uint32_t idle_secs, int harness = 0) const {
    return launch_line(launch_text(idle_secs, harness));
  }

  const std::string& question() const { return question_; }

  // What the agent published, one line per event.
  std::vector<std::string> record() const {
    // Lines keep the order of publishing. Events of a type not named below add no line, and
    // neither do activities other than life-cycle ones, so a tool call's line on the card does not
    // disturb an exact comparison.
    std::vector<std::string> lines;
    for (const auto& published : chat_.publishes()) {
      const auto& event = published.publish.event();
      auto header = zarnet_proto::event::decode_header(event.header());
      // Ada's events and headers that do not decode are passed over.
      if (!header || header->author() != agent_did) continue;
      if (header->type() == "zarnet.agent.v1.SessionStarted") {
        lines.push_back("started");
      } else if (header->type() == "zarnet.agent.v1.SessionStopped") {
        auto stopped = zarnet_proto::pb::decode<agent_pb::SessionStopped>(event.body());
        lines.push_back("stopped " + agent_pb::SessionStopReason_Name(stopped->reason()));
      } else if (header->type() == "zarnet.chat.v1.Message") {
        auto message = zarnet_proto::pb::decode<zarnet::chat::v1::Message>(event.body());
        // The debug format quotes and escapes the text, so a message of several lines still makes
        // one entry.
        lines.push_back(fmt::format("message {:?}", message->text()));
      } else if (header->type() == "zarnet.agent.v1.Activity") {
        auto activity = zarnet_proto::pb::decode<agent_pb::Activity>(event.body());
        if (activity->kind() == agent_pb::ACTIVITY_KIND_LIFECYCLE) lines.push_back("card " + activity->summary());
      }
    }
    return lines;
  }

  // The last life-cycle line of the card: its status and text.
  std::optional<agent_pb::Activity> last_card() const {
    // Unlike record(), this looks at activities of any author and gives back the whole activity,
    // for tests that need more than its summary. It is empty when no life-cycle activity was
    // published.
    std::optional<agent_pb::Activity> last;
    for (const auto& published : chat_.publishes()) {
      const auto& event = published.publish.event();
      auto header = zarnet_proto::event::decode_header(event.header());
      if (!header || header->type() != "zarnet.agent.v1.Activity") continue;
      auto activity = zarnet_proto::pb::decode<agent_pb::Activity>(event.body());
      if (activity && activity->kind() == agent_pb::ACTIVITY_KIND_LIFECYCLE) last = *activity;
    }
    return last;
  }

  // The whole line must be equal, prefix included: "card Done." matches but "Done." does not.
  bool recorded(std::string_view line) const {
    for (const auto& l : record()) {
      if (l == line) return true;
    }
    return false;
  }

  std::vector<api::SaveCheckpointRequest> saves() {
    std::vector<api::SaveCheckpointRequest> out;
    for (const auto& request : chat_.http().requests()) {
      if (request.path() != "/v1/agents/sessions/checkpoint") continue;
      api::SaveCheckpointRequest save;
      // A body that does not decode fails the test but is still added, so the number of saves
      // stays the number of requests.
      EXPECT_TRUE(zarnet_proto::pb::decode(request.body, save).has_value());
      out.push_back(std::move(save));
    }
    return out;
  }

  zarnet_testing::FakeChatServer& chat() { return chat_; }
  zarnet_testing::FakeModelServer& models() { return models_; }
  zarnet_testing::PlaceRoutes& routes() { return routes_; }

  // Waits until the condition holds; false after the limit.
  static bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    // The condition is tried before the clock is looked at, so one that already holds returns at
    // once. The wait blocks the calling thread in steps of 10 ms, so it must not be used on a loop
    // that has to run for the condition to come true.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

private:
  zarnet_testing::FakeChatServer chat_;
  // Built from chat_, so it must stay declared after it: members are initialized in the order of
  // their declaration.
  zarnet_testing::PlaceRoutes routes_{chat_, {.agent = std::string(agent_did), .channel = "general"}};
  zarnet_testing::FakeModelServer models_;
  std::string question_;
};

}  // namespace zarnet_agent_host::testing
