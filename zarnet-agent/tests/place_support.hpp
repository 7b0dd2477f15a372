/*
 * Signs chat events in memory, starts a fake chat server for each test and connects a Place to it,
 * so a test body runs as a coroutine against that server. The builders chain: text makes a body,
 * message signs it for an identity, view_of wraps the event as a server answer would, and sent
 * decodes what the server got back. PlaceTest keeps the server and its routes for the whole test,
 * while each with_place call opens a new connection and a new Place, so server state carries over
 * between calls and place state does not.
 */
#pragma once
// A place on a loopback fake chat server, for the tests of the place, the card and the
// tools: the agent's identity, people who write around it, and signed events.

#include "zarnet_agent/place.hpp"

#include "zarnet_client/client.hpp"
#include "zarnet_testing/co_assert.hpp"
#include "zarnet_testing/fake_chat_routes_place.hpp"
#include "zarnet_testing/fake_chat_server.hpp"
#include "zarnet_testing/keys.hpp"
#include "zarnet_testing/run.hpp"

#include "zarnet/agent/v1/agent.pb.h"
#include "zarnet/chat/v1/chat.pb.h"
#include "zarnet_proto/pb.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace place_support {

namespace asio = boost::asio;
namespace api = zarnet::api::v1;
namespace chat = zarnet::chat::v1;
using zarnet_agent::place::Place;
using zarnet_client::Identity;

inline constexpr std::string_view community = "did:zarnet:test";
inline constexpr std::string_view agent_did = "did:zarnet:test:a:bot";
inline constexpr std::string_view other_agent = "did:zarnet:test:a:helper";
inline constexpr std::string_view third_agent = "did:zarnet:test:a:scribe";
inline constexpr std::string_view alice = "did:zarnet:test:u:alice";
inline constexpr std::string_view bob = "did:zarnet:test:u:bob";
inline constexpr std::string_view channel = "general";

inline Identity identity_of(std::string_view author, std::uint8_t seed) {
  // The seed alone picks the key, so asking twice for the same author and seed gives identities
  // that match.
  return Identity{zarnet_testing::test_key(seed), std::string(community), std::string(author), "key-1"};
}

inline std::string id_of(const zarnet::event::v1::SignedEvent& event) {
  // The id comes from the header bytes alone, so a test can swap or clear the body and still
  // expect the same id.
  return zarnet_proto::event::EventId::of_header(event.header()).to_string();
}

inline zarnet::event::v1::Ref thread_ref(std::string root) {
  zarnet::event::v1::Ref ref;
  ref.set_kind(zarnet::event::v1::REF_KIND_THREAD_ROOT);
  ref.set_id(std::move(root));
  return ref;
}

// A chat message signed by `who`, in the channel (or in the thread of `root`).
inline zarnet::event::v1::SignedEvent message(const Identity& who, chat::Message body, std::string root = {}) {
  std::vector<zarnet::event::v1::Ref> refs;
  // An empty root means the top of the channel and adds no ref at all, not a ref with an empty id.
  if (!root.empty()) refs.push_back(thread_ref(std::move(root)));
  return *who.sign("zarnet.chat.v1.Message", std::string(channel), std::move(refs), zarnet_proto::pb::encode(body));
}

inline chat::Message text(std::string words, std::vector<std::string> mentions = {}, bool mention_agents = false) {
  chat::Message m;
  m.set_text(std::move(words));
  for (auto& did : mentions) m.add_mentions(std::move(did));
  m.set_mention_agents(mention_agents);
  return m;
}

// Fills the event frame and nothing else; reactions, poll results, edits and the deleted mark stay
// unset until a test adds them.
inline api::MessageView view_of(zarnet::event::v1::SignedEvent event, std::uint64_t seq, std::int64_t at = 0) {
  api::MessageView view;
  view.mutable_event()->set_seq(seq);
  view.mutable_event()->set_received_at_ms(at);
  *view.mutable_event()->mutable_event() = std::move(event);
  return view;
}

inline api::PersonInfo person(std::string did, std::string name) {
  api::PersonInfo info;
  info.set_did(std::move(did));
  info.mutable_profile()->set_display_name(std::move(name));
  return info;
}

// The decoded headers and bodies of what the client published, in order.
struct Sent {
  zarnet::event::v1::EventHeader header;
  std::string body;
  std::int64_t deliver_at_ms = 0;
};
// Covers the publishes of the whole test, so the indexes run on across several with_place calls.
inline std::vector<Sent> sent(const zarnet_testing::FakeChatServer& server) {
  std::vector<Sent> out;
  for (const auto& p : server.publishes()) {
    out.push_back({*zarnet_proto::event::decode_header(p.publish.event().header()), p.publish.event().body(),
                   p.publish.deliver_at_ms()});
  }
  return out;
}

// The caller picks the type and nothing here compares it with the header, so check header.type()
// as well. A body that does not decode marks the test as failed but still returns a message.
template <class M>
M body_of(const Sent& s) {
  M m;
  EXPECT_TRUE(zarnet_proto::pb::decode(s.body, m));
  return m;
}

using zarnet_testing::run;

// The fake server, the agent's routes on it and a way to sit the agent down in it.
class PlaceTest : public ::testing::Test {
protected:
  Identity alice_id = identity_of(alice, 21);
  Identity bob_id = identity_of(bob, 22);
  Identity helper_id = identity_of(other_agent, 23);
  Identity scribe_id = identity_of(third_agent, 24);
  // The key must belong to the identity that with_place connects as, hence seed 7 in both places.
  zarnet_testing::FakeChatServer server{{.community = std::string(community),
                                         .key = identity_of(agent_did, 7).key().public_key(),
                                         .actor = std::string(agent_did),
                                         .key_id = "key-1"}};
  // Null until the first with_place call. A test that sets up routes beforehand runs with_place
  // once with an empty body.
  std::unique_ptr<zarnet_testing::PlaceRoutes> routes;

  // Runs the body with a place at the top of the channel, or in the thread of `root`.
  void with_place(std::string root, std::function<asio::awaitable<void>(Place&)> body) {
    // The first call builds the routes, and they keep the root of that call; later calls reuse
    // them whatever root they pass.
    if (!routes) {
      routes = std::make_unique<zarnet_testing::PlaceRoutes>(
          server, zarnet_testing::PlaceRoutes::Seat{std::string(agent_did), std::string(channel), root});
    }
    run([&]() -> asio::awaitable<void> {
      auto me = identity_of(agent_did, 7);
      auto conn = co_await zarnet_client::connection::Connection::connect(server.ws_url(), "token", me);
      // The ASSERT macros of gtest contain a plain return, which a coroutine may not have, hence
      // CO_ASSERT.
      CO_ASSERT(conn.has_value());
      const auto executor = co_await asio::this_coro::executor;
      auto http = zarnet_client::http::Http{executor, server.base_url()};
      Place place{std::move(http).with_session("token"), std::move(*conn), std::move(me), std::string(channel), root};
      // The place is a local of this coroutine, so the body must not keep a reference to it after
      // it ends.
      co_await body(place);
    });
  }
  void with_place(std::function<asio::awaitable<void>(Place&)> body) { with_place({}, std::move(body)); }
};

}  // namespace place_support
