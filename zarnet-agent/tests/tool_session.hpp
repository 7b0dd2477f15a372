#pragma once
// A whole session of the built-in agent with its own tools, on loopback: a fake chat
// server (WebSocket and HTTP API), a fake model server whose answers the test scripts,
// and Ada, who asks the agent something in a thread. For the tests of the tools that
// go through the turn loop.
//
//   tool_session::ToolSession s;
//   s.models().script(ModelApi::messages, answer::tool_calls(ModelApi::messages, {{"t1", "roll_dice", {}}}));
//   s.models().script(ModelApi::messages, answer::text(ModelApi::messages, "Done."));
//   ASSERT_TRUE(s.run().has_value());
//   s.models().body(1)["messages"];   // what came back to the model
//   s.card();                         // the tool lines of the activity card
//
// What the session takes that lives on its loop (a workspace's git client) is made on
// s.executor() before run().

#include "zarnet_agent/session.hpp"
#include "zarnet_agent/web.hpp"

#include "zarnet_testing/fake_chat_routes_place.hpp"
#include "zarnet_testing/fake_chat_server.hpp"
#include "zarnet_testing/fake_model_server.hpp"
#include "zarnet_testing/keys.hpp"

#include "zarnet_proto/event.hpp"
#include "zarnet_proto/pb.hpp"

#include "zarnet/agent/v1/agent.pb.h"
#include "zarnet/channel/v1/channel.pb.h"
#include "zarnet/chat/v1/chat.pb.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tool_session {

namespace asio = boost::asio;
namespace api = zarnet::api::v1;
namespace session = zarnet_agent::session;
using zarnet_testing::ModelApi;
namespace answer = zarnet_testing::model_answer;

inline constexpr std::string_view community = "did:zarnet:test";
inline constexpr std::string_view agent_did = "did:zarnet:test:a:planner";
inline constexpr std::string_view ada_did = "did:zarnet:test:ada";
inline constexpr std::string_view channel = "general";

inline api::PersonInfo person(std::string_view did, std::string name, std::string_view owner = {}) {
  api::PersonInfo info;
  info.set_did(std::string(did));
  info.mutable_profile()->set_display_name(std::move(name));
  info.set_agent_owner(std::string(owner));
  return info;
}

struct Options {
  std::optional<zarnet_agent::code::Code> code;  // the session's workspace, if any
  bool vision = false;                           // whether the model takes images
  std::string web_proxy;                         // the session's web proxy; none when empty
};

class ToolSession {
public:
  ToolSession()
      : chat_({.community = std::string(community),
               .key = zarnet_testing::test_key(1).public_key(),
               .actor = std::string(agent_did),
               .key_id = "key-1",
               .session_token = "session-token"}),
        ada_(zarnet_testing::test_key(2), std::string(community), std::string(ada_did), "ada-key") {
    api::ChannelInfo general;
    general.set_id(std::string(channel));
    general.set_name("general");
    general.set_member(true);
    general.set_kind(zarnet::channel::v1::CHANNEL_KIND_OPEN);
    chat_.set_channels({general});
    chat_.set_members(std::string(channel), {std::string(ada_did), std::string(agent_did)});
    chat_.set_people({person(ada_did, "Ada"), person(agent_did, "Planner", ada_did)});
    chat_.http().answer("/v1/agents/notes/find", zarnet_testing::reply(api::FindNotesResponse{}));
    chat_.http().answer("/v1/agents/sessions/checkpoint", zarnet_testing::reply(api::SaveCheckpointResponse{}));

    zarnet::chat::v1::Message question;
    question.set_text("@Planner roll for us");
    question.add_mentions(std::string(agent_did));
    auto event = ada_.sign("zarnet.chat.v1.Message", std::string(channel), {}, zarnet_proto::pb::encode(question));
    question_ = zarnet_proto::event::EventId::of_header(event->header()).to_string();
    chat_.store(std::move(*event));
  }

  zarnet_testing::FakeChatServer& chat() { return chat_; }
  // The loop that run() runs the session on.
  asio::any_io_executor executor() { return ioc_.get_executor(); }
  zarnet_testing::FakeModelServer& models() { return models_; }

  // Runs one session, in the thread of Ada's question, to its end.
  std::expected<void, zarnet_agent::Error> run(Options options = {}) {
    auto& ioc = ioc_;
    ioc.restart();
    auto [writer, halt] = zarnet_platform::async::make_watch(session::Halt::none);

    api::SessionAssignment assignment;
    assignment.set_session("s-1");
    assignment.set_agent(std::string(agent_did));
    assignment.set_channel(std::string(channel));
    assignment.set_thread_root(question_);
    assignment.set_name("Planner");
    assignment.set_requested_by(std::string(ada_did));
    auto& endpoint = *assignment.mutable_model();
    endpoint.set_api(api::MODEL_API_ANTHROPIC);
    endpoint.set_base_url(models_.base_url());
    endpoint.set_model("model-x");
    endpoint.set_vision(options.vision);
    auto model = zarnet_agent::model::Model::make(ioc.get_executor(), endpoint, zarnet_platform::Secret("token"));
    EXPECT_TRUE(model.has_value());
    std::shared_ptr<zarnet_agent::web::Web> web;
    if (!options.web_proxy.empty()) {
      auto made = zarnet_agent::web::Web::make(ioc.get_executor(), options.web_proxy);
      EXPECT_TRUE(made.has_value());
      if (made) web = std::move(*made);
    }
    api::StartSessionResponse started;
    started.set_session_token("session-token");
    started.set_key_id("key-1");

    session::Setup setup{.key = zarnet_testing::test_key(1),
                         .server = chat_.base_url(),
                         .assignment = std::move(assignment),
                         .started = std::move(started),
                         .model = std::move(*model),
                         .code = std::move(options.code),
                         .idle = std::chrono::milliseconds(0),
                         .web = std::move(web),
                         .waits = {.decisions_retry = std::chrono::milliseconds(1)}};

    std::optional<std::expected<void, zarnet_agent::Error>> result;
    asio::co_spawn(ioc, session::run(std::move(setup), std::move(halt)),
                   [&](std::exception_ptr failure, std::expected<void, zarnet_agent::Error> done) {
                     if (failure) std::rethrow_exception(failure);
                     result = std::move(done);
                     ioc.stop();
                   });
    // A session that hangs is a failure, not a test that never ends.
    asio::steady_timer guard(ioc, std::chrono::seconds(10));
    guard.async_wait([&](boost::system::error_code ec) {
      if (!ec) ioc.stop();
    });
    ioc.run();
    EXPECT_TRUE(result.has_value()) << "the session did not end";
    return result.value_or(std::unexpected(zarnet_agent::Error::tool("the session did not end")));
  }

  // The tool lines of the card as they were written: "STATUS title: summary".
  std::vector<std::string> card() const {
    std::vector<std::string> lines;
    for (const auto& published : chat_.publishes()) {
      auto header = zarnet_proto::event::decode_header(published.publish.event().header());
      if (!header || header->type() != "zarnet.agent.v1.Activity") continue;
      auto activity = zarnet_proto::pb::decode<zarnet::agent::v1::Activity>(published.publish.event().body());
      if (!activity || activity->kind() != zarnet::agent::v1::ACTIVITY_KIND_TOOL_CALL) continue;
      const std::string status = zarnet::agent::v1::ActivityStatus_Name(activity->status())
                                     .substr(std::string_view("ACTIVITY_STATUS_").size());
      lines.push_back(fmt::format("{} {}: {}", status, activity->title(), activity->summary()));
    }
    return lines;
  }

private:
  asio::io_context ioc_;  // first, so that what was made on it goes before it
  zarnet_testing::FakeChatServer chat_;
  zarnet_testing::PlaceRoutes routes_{chat_, {.agent = std::string(agent_did), .channel = std::string(channel)}};
  zarnet_testing::FakeModelServer models_;
  zarnet_client::Identity ada_;
  std::string question_;
};

}  // namespace tool_session
