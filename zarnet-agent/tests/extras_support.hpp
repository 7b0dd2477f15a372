#pragma once
// The chat extras against a loopback chat server: a community of Ann, Bob and two
// agents beside the agent, the conversations #general (here), #eng and a direct
// conversation, and one call of a tool with what the test wants to see of the place.

#include "zarnet_agent/extras.hpp"

#include "place_support.hpp"

#include "zarnet/channel/v1/channel.pb.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace extras_support {

using namespace place_support;
using zarnet_agent::Error;
using zarnet_agent::model::Json;
using zarnet_agent::tools::Answer;

inline constexpr std::string_view eng = "c-eng";
inline constexpr std::string_view direct = "c-direct";

inline api::ChannelInfo channel_info(std::string_view id, std::string name) {
  api::ChannelInfo info;
  info.set_id(std::string(id));
  info.set_name(std::move(name));
  info.set_member(true);
  return info;
}

inline api::PersonInfo member(std::string_view did, std::string name, std::string_view owner = {},
                              std::string title = {}) {
  auto info = person(std::string(did), std::move(name));
  info.set_agent_owner(std::string(owner));
  info.mutable_profile()->set_title(std::move(title));
  return info;
}

inline api::FlowSource source(std::string id, std::string name, bool restricted) {
  api::FlowSource s;
  s.set_channel(std::move(id));
  s.set_name(std::move(name));
  s.set_restricted(restricted);
  return s;
}

// The flow of a place that is `writable` here and has read the sources.
inline api::AgentFlowResponse flow_of(bool writable, std::vector<api::FlowSource> read = {},
                                      std::vector<std::string> also_writable = {}) {
  api::AgentFlowResponse flow;
  auto& here = *flow.add_conversations();
  here.set_channel(std::string(channel));
  here.set_name("#general");
  here.set_here(true);
  here.set_writable(writable);
  for (auto& id : also_writable) {
    auto& other = *flow.add_conversations();
    other.set_channel(id);
    other.set_name("#" + id);
    other.set_writable(true);
  }
  for (auto& s : read) *flow.add_read() = std::move(s);
  return flow;
}

inline zarnet::file::v1::File file_record(std::string name, char fill, std::uint64_t size) {
  zarnet::file::v1::File file;
  file.set_hash(std::string(32, fill));
  file.set_name(std::move(name));
  file.set_size(size);
  file.set_media_type("text/plain");
  return file;
}

class ExtrasTools : public PlaceTest {
protected:
  ExtrasTools() {
    server.set_channels({channel_info(channel, "general"), channel_info(eng, "eng"), channel_info(direct, "")});
    server.set_members(std::string(channel), {std::string(alice), std::string(bob), std::string(other_agent),
                                              std::string(agent_did)});
    server.set_members(std::string(eng), {std::string(alice), std::string(agent_did)});
    server.set_people({member(alice, "Ann"), member(bob, "Bob"), member(other_agent, "Helper", alice, "Reviewer"),
                       member(agent_did, "Bot", alice), member(third_agent, "Scribe", "did:zarnet:test:u:gone")});
  }

  using Result = std::expected<Answer, Error>;

  // The agent routes (flow and drafts), made before the first call when a test sets
  // the flow.
  zarnet_testing::PlaceRoutes& agent_routes() {
    if (!routes) {
      routes = std::make_unique<zarnet_testing::PlaceRoutes>(
          server, zarnet_testing::PlaceRoutes::Seat{std::string(agent_did), std::string(channel), {}});
    }
    return *routes;
  }

  // Runs one extra in a place (in the thread of `root` when given): `before` sets the
  // place up, `after` looks at it once the tool has run.
  Result call(std::string name, Json arguments, std::string root = {}, std::function<void(Place&)> before = {},
              std::function<void(Place&)> after = {}) {
    std::optional<Result> out;
    with_place(std::move(root), [&](Place& place) -> asio::awaitable<void> {
      if (before) before(place);
      out = co_await zarnet_agent::extras::call(place, name, arguments);
      if (after) after(place);
      if (settle) {
        const bool seen = co_await server.eventually(settle);
        EXPECT_TRUE(seen);
      }
    });
    EXPECT_TRUE(out.has_value());
    return out.value_or(std::unexpected(Error::tool("did not run")));
  }

  // What the server must have seen before the place goes, when the tool only queues.
  std::function<bool(const zarnet_testing::FakeChatServer&)> settle;

  // The answer's text, or the failure's.
  std::string said(std::string name, Json arguments, std::string root = {}) {
    const auto answer = call(std::move(name), std::move(arguments), std::move(root));
    return answer ? answer->text : "failed: " + answer.error().message();
  }

  std::size_t requests_to(std::string_view path) {
    std::size_t n = 0;
    for (const auto& request : server.http().requests()) n += request.path() == path;
    return n;
  }

  template <class M>
  std::vector<M> bodies_to(std::string_view path) {
    std::vector<M> out;
    for (const auto& request : server.http().requests()) {
      if (request.path() != path) continue;
      M m;
      EXPECT_TRUE(zarnet_proto::pb::decode(request.body, m));
      out.push_back(std::move(m));
    }
    return out;
  }

  // What the agent published of one type, decoded.
  std::vector<Sent> sent_of(std::string_view type) const {
    std::vector<Sent> out;
    for (auto& s : sent(server)) {
      if (s.header.type() == type) out.push_back(std::move(s));
    }
    return out;
  }

  // A message by `who` stored in the log, and its short id.
  std::pair<std::string, std::string> stored(const zarnet_client::Identity& who, chat::Message body,
                                             std::string root = {}) {
    auto event = message(who, std::move(body), std::move(root));
    const auto id = id_of(event);
    server.store(std::move(event));
    return {id, zarnet_agent::place::short_id(id)};
  }
};

}  // namespace extras_support
