#pragma once
// The conversation both session benchmarks run in, so that their figures are of one
// conversation: #general with Ada and the agent Planner, `messages` messages in all,
// the last one asking Planner.
//
//   zarnet_testing::FakeChatServer chat({.community = std::string(planning::community), ...});
//   if (auto filled = planning::fill(chat, 200); !filled) die(filled.error());

#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zarnet/api/v1/api.pb.h"
#include "zarnet/channel/v1/channel.pb.h"
#include "zarnet/chat/v1/chat.pb.h"
#include "zarnet_client/identity.hpp"
#include "zarnet_proto/pb.hpp"
#include "zarnet_testing/fake_chat_server.hpp"
#include "zarnet_testing/keys.hpp"

namespace planning {

inline constexpr std::string_view community = "did:zarnet:bench";
inline constexpr std::string_view agent_did = "did:zarnet:bench:a:planner";
inline constexpr std::string_view ada_did = "did:zarnet:bench:ada";
inline constexpr std::string_view channel = "general";

inline zarnet::api::v1::PersonInfo person(std::string_view did, std::string name, std::string_view owner = {}) {
  zarnet::api::v1::PersonInfo info;
  info.set_did(std::string(did));
  info.mutable_profile()->set_display_name(std::move(name));
  info.set_agent_owner(std::string(owner));
  return info;
}

// Fills the fake chat server with the channel, its people and the messages; the
// signing's error, if any.
inline std::expected<void, std::string> fill(zarnet_testing::FakeChatServer& chat, int messages) {
  namespace api = zarnet::api::v1;
  api::ChannelInfo general;
  general.set_id(std::string(channel));
  general.set_name("general");
  general.set_kind(zarnet::channel::v1::CHANNEL_KIND_OPEN);
  chat.set_channels({general});
  chat.set_members(std::string(channel), {std::string(ada_did), std::string(agent_did)});
  chat.set_people({person(ada_did, "Ada"), person(agent_did, "Planner", ada_did)});
  chat.http().answer("/v1/agents/notes/find", zarnet_testing::reply(api::FindNotesResponse{}));
  chat.http().answer("/v1/agents/sessions/checkpoint", zarnet_testing::reply(api::SaveCheckpointResponse{}));

  const zarnet_client::Identity ada(zarnet_testing::test_key(2), std::string(community), std::string(ada_did),
                                    "ada-key");
  for (int i = 1; i <= messages; ++i) {
    zarnet::chat::v1::Message message;
    if (i < messages) {
      message.set_text(fmt::format("Message {} of the planning thread: the launch checklist, the review dates and "
                                   "who owns which part of the roadmap this quarter.",
                                   i));
    } else {
      message.set_text("@Planner sum up what is left for the launch.");
      message.add_mentions(std::string(agent_did));
    }
    auto event = ada.sign("zarnet.chat.v1.Message", std::string(channel), {}, zarnet_proto::pb::encode(message));
    if (!event) return std::unexpected(event.error().message());
    chat.store(std::move(*event));
  }
  return {};
}

}  // namespace planning
