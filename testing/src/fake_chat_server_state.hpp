#pragma once
// The fake chat server's state, shared by its WebSocket side (fake_chat_server.cpp)
// and its HTTP routes (fake_chat_server_http.cpp). One mutex guards all of it.

#include "zarnet_testing/fake_chat_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace zarnet_testing {

// One WebSocket connection; touched only on the server's thread, apart from the
// fields under the state's mutex.
struct Session {
  explicit Session(boost::asio::any_io_executor ex) : wake(ex) {}

  std::size_t number = 0;  // ready order from 1; 0 until Ready
  std::string challenge;
  std::deque<Outgoing> outbox;
  boost::asio::steady_timer wake;
  bool ended = false;
  std::function<void()> shut;   // the TCP connection, at once
  std::function<void()> reset;  // the same with an RST

  // Under the state's mutex:
  std::vector<zarnet::api::v1::ClientFrame> received;
  std::vector<std::string> received_bytes;
  std::map<std::uint32_t, ServerSubscription> subscriptions;

  // Server thread only.
  void put(Outgoing what) {
    if (ended) return;
    outbox.push_back(std::move(what));
    wake.cancel();
  }
};

struct SignerKey {
  zarnet_proto::keys::Algorithm algorithm;
  std::vector<std::uint8_t> bytes;
};

struct FakeChatServer::State {
  Options options;
  HttpServer http;

  // Declared before the io_context: TLS streams in pending coroutines need it.
  std::optional<boost::asio::ssl::context> tls;
  boost::asio::io_context ioc{1};
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  unsigned short port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::shared_ptr<Session>> ready;  // by number - 1
  std::size_t open = 0;
  std::vector<zarnet::api::v1::Hello> hellos;
  std::vector<Headers> upgrades;
  std::optional<std::vector<Outgoing>> hello_script;
  std::optional<std::vector<Outgoing>> prove_script;
  std::function<Verdict(const Published&)> publish_script;
  std::vector<Published> publishes;
  std::vector<StoredEvent> log;
  std::unordered_map<std::string, std::uint64_t> seq_of;  // event id -> seq
  std::vector<Published> scheduled;
  std::map<std::string, Published> held;  // event id -> publish waiting for release
  std::vector<zarnet::api::v1::ChannelInfo> channels;
  std::map<std::string, std::vector<std::string>, std::less<>> members;
  std::vector<zarnet::api::v1::PersonInfo> people;
  zarnet::api::v1::GetCommunityResponse community;
  // The keys a Prove or publish may verify against: the options' key and every key
  // accept_key added (one per session a runner started).
  std::vector<SignerKey> keys;
  std::map<std::string, std::vector<std::string>, std::less<>> pins;  // channel -> event ids
  std::map<std::string, std::vector<zarnet::api::v1::CallRecord>, std::less<>> calls;
  std::vector<zarnet::api::v1::WorkflowInfo> workflows;
  std::size_t runs = 0;  // workflow runs started
  bool muted = false;    // subscriptions get nothing

  explicit State(Options o) : options(std::move(o)) {
    if (options.key) keys.push_back(SignerKey{options.key->algorithm(), options.key->to_bytes()});
  }

  void touched() const { changed.notify_all(); }

  // Appends to the log (mutex held) and returns the live deliveries to make.
  std::uint64_t append(zarnet::event::v1::SignedEvent event, zarnet::event::v1::EventHeader header,
                       std::string event_id);
  // On the server thread: runs f with the n-th ready session.
  void with_session(std::size_t number, std::function<void(Session&)> f);
};

// The HTTP API routes on the state (fake_chat_server_http.cpp).
void add_api_routes(FakeChatServer::State& state);

}  // namespace zarnet_testing
