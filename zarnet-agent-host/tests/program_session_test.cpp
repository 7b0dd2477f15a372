// The real program runs built-in sessions against the fake chat and model servers,
// steered by its standard input as the runner steers it.

#include "child.hpp"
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
#include <string>
#include <vector>

namespace zarnet_agent_host {
namespace {

namespace api = zarnet::api::v1;
namespace agent_pb = zarnet::agent::v1;
using namespace std::chrono_literals;
using zarnet_testing::ModelApi;
namespace answer = zarnet_testing::model_answer;
using testing::Child;

constexpr std::string_view community = "did:zarnet:test";
constexpr std::string_view agent_did = "did:zarnet:test:a:planner";
constexpr std::string_view ada_did = "did:zarnet:test:ada";

api::PersonInfo person(std::string_view did, std::string name, std::string_view owner = {}) {
  api::PersonInfo info;
  info.set_did(std::string(did));
  info.mutable_profile()->set_display_name(std::move(name));
  info.set_agent_owner(std::string(owner));
  return info;
}

class Servers {
public:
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
    chat_.http().answer("/v1/agents/notes/find", zarnet_testing::reply(api::FindNotesResponse{}));
    chat_.http().answer("/v1/agents/sessions/checkpoint", zarnet_testing::reply(api::SaveCheckpointResponse{}));

    zarnet_client::Identity ada(zarnet_testing::test_key(2), std::string(community), std::string(ada_did), "ada-key");
    zarnet::chat::v1::Message message;
    message.set_text("@Planner what is 6×7?");
    message.add_mentions(std::string(agent_did));
    auto event = ada.sign("zarnet.chat.v1.Message", "general", {}, zarnet_proto::pb::encode(message));
    question_ = zarnet_proto::event::EventId::of_header(event->header()).to_string();
    chat_.store(std::move(*event));
  }

  std::string launch(std::uint32_t idle_secs) {
    return testing::launch_line(testing::filled(testing::fixture("session.txtpb"),
                                                {{"server", chat_.base_url()},
                                                 {"model", models_.base_url()},
                                                 {"thread", testing::escaped(question_)},
                                                 {"harness", ""},
                                                 {"idle", idle_secs == 0 ? "" : fmt::format("idle_secs: {}\n", idle_secs)}}));
  }

  // What the agent published, one line per event.
  std::vector<std::string> record() const {
    std::vector<std::string> lines;
    for (const auto& published : chat_.publishes()) {
      const auto& event = published.publish.event();
      auto header = zarnet_proto::event::decode_header(event.header());
      if (!header || header->author() != agent_did) continue;
      if (header->type() == "zarnet.agent.v1.SessionStarted") {
        lines.push_back("started");
      } else if (header->type() == "zarnet.agent.v1.SessionStopped") {
        auto stopped = zarnet_proto::pb::decode<agent_pb::SessionStopped>(event.body());
        lines.push_back("stopped " + agent_pb::SessionStopReason_Name(stopped->reason()));
      } else if (header->type() == "zarnet.chat.v1.Message") {
        auto message = zarnet_proto::pb::decode<zarnet::chat::v1::Message>(event.body());
        lines.push_back(fmt::format("message {:?}", message->text()));
      } else if (header->type() == "zarnet.agent.v1.Activity") {
        auto activity = zarnet_proto::pb::decode<agent_pb::Activity>(event.body());
        if (activity->kind() == agent_pb::ACTIVITY_KIND_LIFECYCLE) lines.push_back("card " + activity->summary());
      }
    }
    return lines;
  }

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
      EXPECT_TRUE(zarnet_proto::pb::decode(request.body, save).has_value());
      out.push_back(std::move(save));
    }
    return out;
  }

  zarnet_testing::FakeChatServer& chat() { return chat_; }
  zarnet_testing::FakeModelServer& models() { return models_; }

  // Waits until the condition holds; false after the limit.
  static bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

private:
  zarnet_testing::FakeChatServer chat_;
  zarnet_testing::PlaceRoutes routes_{chat_, {.agent = std::string(agent_did), .channel = "general"}};
  zarnet_testing::FakeModelServer models_;
  std::string question_;
};

Child host() { return Child(ZARNET_AGENT_HOST, {.env = {{"NO_COLOR", "1"}}, .unset = {"ZARNET_LOG"}}); }

const std::string waiting = "card Waiting for news in the thread.";

TEST(ProgramSession, AMentionIsAnsweredAndTheIdleSessionEnds) {
  Servers s;
  s.models().script(ModelApi::messages, answer::text(ModelApi::messages, "It is 42."));
  Child h = host();
  h.write(s.launch(0));
  ASSERT_EQ(h.wait(), 0) << h.err();
  EXPECT_EQ(s.record(), (std::vector<std::string>{"started", "card Working on it.", "card Working on it.",
                                                  "message \"It is 42.\\n\\n— Planner\"", waiting, "card Done.",
                                                  "stopped SESSION_STOP_REASON_IDLE"}));
  // The model was called with the launch's token.
  ASSERT_EQ(s.models().call_count(), 1u);
  EXPECT_EQ(s.models().calls()[0].header("x-api-key"), "model-token-s3cret");
  EXPECT_EQ(h.err().find("the host failed"), std::string::npos) << h.err();
}

TEST(ProgramSession, StopDuringTheWaitEndsIt) {
  Servers s;
  s.models().script(ModelApi::messages, answer::text(ModelApi::messages, "It is 42."));
  Child h = host();
  h.write(s.launch(3600));
  ASSERT_TRUE(Servers::eventually([&] { return s.recorded(waiting); })) << h.err();
  h.write("stop\n");
  ASSERT_EQ(h.wait(), 0) << h.err();
  const auto record = s.record();
  ASSERT_GE(record.size(), 2u);
  EXPECT_EQ(record[record.size() - 2], "card Stopped.");
  EXPECT_EQ(record.back(), "stopped SESSION_STOP_REASON_STOPPED");
}

TEST(ProgramSession, SuspendSavesACheckpointAndPublishesNoStop) {
  Servers s;
  s.models().script(ModelApi::messages, answer::text(ModelApi::messages, "It is 42."));
  Child h = host();
  h.write(s.launch(3600));
  ASSERT_TRUE(Servers::eventually([&] { return s.recorded(waiting); })) << h.err();
  const auto saves_before = s.saves().size();
  h.write("  suspend\r\n");
  ASSERT_EQ(h.wait(), 0) << h.err();
  EXPECT_GT(s.saves().size(), saves_before);
  for (const auto& line : s.record()) EXPECT_FALSE(line.starts_with("stopped")) << line;
}

TEST(ProgramSession, TheEndOfTheInputRightAfterTheLaunchIsStop) {
  Servers s;
  Child h = host();
  h.write(s.launch(3600));
  h.close_stdin();
  ASSERT_EQ(h.wait(), 0) << h.err();
  ASSERT_FALSE(s.record().empty());
  EXPECT_EQ(s.record().back(), "stopped SESSION_STOP_REASON_STOPPED");
  EXPECT_EQ(s.models().call_count(), 0u);
}

TEST(ProgramSession, ASessionThatFailsExitsAtOnceWithItsInputOpen) {
  Servers s;
  // The server refuses the session's first call: it cannot describe its conversation.
  s.chat().http().answer("/v1/channels/list", zarnet_testing::refuse(503, api::ERROR_CODE_UNAVAILABLE, "down"));
  Child h = host();
  h.write(s.launch(3600));
  const auto status = h.wait(15s);
  ASSERT_TRUE(status.has_value()) << "the host waited for its input to end";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(h.err().find("the host failed"), std::string::npos) << h.err();
}

}  // namespace
}  // namespace zarnet_agent_host
