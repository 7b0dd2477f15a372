/*
 * Runs a live WebSocket connection as two coroutines on the stream's executor: a writer that
 * drains a queue of client frames, and a reader that decodes server frames and routes each to the
 * queue waiting for it. The Connection handle and both loops meet in one Shared object, which
 * holds the waiters by event id, ping nonce and subscription id under separate mutexes, plus the
 * closed flag and the recorded errors. connect completes the handshake on the raw socket first,
 * and spawn then starts the loops. Destroying the handle closes the outgoing queue, which ends the
 * writer and closes the stream.
 */
#include "zarnet_client/connection.hpp"

#include "connection_state.hpp"
#include "ws_errors.hpp"
#include "ws_stream.hpp"

#include "zarnet_proto/pb.hpp"
#include "zarnet_proto/proof.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/core.h>

#include <algorithm>

#include "zarnet_proto/event.hpp"

#include <utility>

namespace zarnet_client::connection {
namespace {

namespace asio = boost::asio;
namespace api = zarnet::api::v1;
using raw::RawSocket;
using Stream = RawSocket::Stream;

constexpr std::string_view client_name = "zarnet-client";
constexpr std::string_view client_version = "0.0.0";

// Computed from the header alone, so a publisher can register for its answer before anything is
// sent. The text must equal the event_id of Ack and Rejected frames, because the pending map is
// keyed by it.
std::string event_id_of(const zarnet::event::v1::SignedEvent& event) {
  return zarnet_proto::event::EventId::of_header(event.header()).to_string();
}

error::Error api_error(std::int32_t code, std::string message, std::uint64_t retry_after_ms) {
  return ws_errors::api(code, std::move(message), retry_after_ms);
}

// The sending ends of the three side channels, owned by the reader.
struct Signals {
  // These live in read_loop's coroutine, so they are dropped when the reader finishes and nothing
  // more can reach the side queues.
  detail::Sender<api::Ephemeral> ephemerals;
  detail::Sender<api::Notification> notifications;
  detail::Sender<api::PresenceChanges> presence;
};


// Called by the reader for one frame at a time, which keeps the items of a subscription in the
// order of the frames. Parts are moved out of the frame, so it is spent afterwards.
void dispatch(Shared& shared, api::ServerFrame& frame, Signals& signals) {
  switch (frame.frame_case()) {
    // Welcome and Ready belong to the handshake, which connect has finished before the reader
    // starts; a late one is ignored like an empty frame.
    case api::ServerFrame::kWelcome:
    case api::ServerFrame::kReady:
    case api::ServerFrame::FRAME_NOT_SET: return;
    case api::ServerFrame::kAck: {
      // take removes the waiters under the lock and they are answered after it is released. Two
      // publishes of the same event share one id, so one Ack answers both; an Ack nobody waits for
      // finds an empty list.
      auto waiters = shared.take(frame.ack().event_id());
      for (auto& waiter : waiters) waiter.send(frame.ack());
      return;
    }
    case api::ServerFrame::kRejected: {
      auto waiters = shared.take(frame.rejected().event_id());
      const auto& r = frame.rejected();
      for (auto& waiter : waiters) {
        waiter.send(std::unexpected(api_error(r.code(), r.message(), r.retry_after_ms())));
      }
      return;
    }
    case api::ServerFrame::kEvent: {
      // Read into a local first: the evaluation order of arguments is not fixed, so the move could
      // otherwise empty the event before its sub_id is read.
      const auto sub_id = frame.event().sub_id();
      shared.deliver(sub_id, item::Event{std::move(*frame.mutable_event())});
      return;
    }
    case api::ServerFrame::kCaughtUp:
      shared.deliver(frame.caught_up().sub_id(), item::CaughtUp{frame.caught_up().seq()});
      return;
    case api::ServerFrame::kScopeRevoked: {
      auto& revoked = *frame.mutable_scope_revoked();
      shared.deliver(revoked.sub_id(), item::ScopeRevoked{std::move(*revoked.mutable_scope())});
      return;
    }
    case api::ServerFrame::kResync:
      // finish rather than deliver: the entry leaves the map, so this is the last item and later
      // frames with the same id find no channel.
      shared.finish(frame.resync().sub_id(), item::Resync{frame.resync().from_seq()});
      return;
    case api::ServerFrame::kEphemeral:
      // The side channels take a limit, unlike the subscription queues, so that a caller who never
      // reads them doesn't let them grow for as long as the connection lives.
      signals.ephemerals.push_bounded(std::move(*frame.mutable_ephemeral()), Connection::side_channel_limit);
      return;
    case api::ServerFrame::kNotification:
      signals.notifications.push_bounded(std::move(*frame.mutable_notification()),
                                         Connection::side_channel_limit);
      return;
    case api::ServerFrame::kPresence:
      signals.presence.push_bounded(std::move(*frame.mutable_presence()), Connection::side_channel_limit);
      return;
    case api::ServerFrame::kPong: {
      detail::Sender<bool> waiter;
      {
        std::lock_guard lock{shared.pings_mutex};
        // Extracting by nonce makes each ping answerable once; the answer itself is sent after the
        // lock is released.
        if (auto node = shared.pings.extract(frame.pong().nonce())) waiter = std::move(node.mapped());
      }
      waiter.send(true);
      return;
    }
    case api::ServerFrame::kError: {
      auto& e = *frame.mutable_error();
      auto failure = api_error(e.code(), std::move(*e.mutable_message()), e.retry_after_ms());
      // Subscription ids start at 1, so 0 marks an error about the connection as a whole. Such an
      // error doesn't end the connection: it is kept for the next take_error, replacing one that
      // nobody has taken yet.
      if (e.sub_id() != 0) {
        shared.finish(e.sub_id(), item::Error{std::move(failure)});
        return;
      }
      std::lock_guard lock{shared.error_mutex};
      shared.error = std::move(failure);
      return;
    }
  }
}

// Holds the stream and the shared state by shared_ptr, so it can finish its clean-up after the
// Connection handle is gone. Whatever ends the loop, the code after it wakes every remaining
// waiter.
asio::awaitable<void> read_loop(std::shared_ptr<Stream> stream, std::shared_ptr<Shared> shared,
                                Signals signals) {
  for (;;) {
    auto in = co_await stream->read();
    if (in.got == Stream::Got::skipped) continue;
    if (in.got != Stream::Got::binary) {
      // A close message or a clean end is Closed; anything else failed the transport.
      if (in.got != Stream::Got::ended) shared->fail(ws_errors::websocket(in.error.message()));
      break;
    }
    api::ServerFrame frame;
    // Frames that don't decode carry nothing anyone waits for.
    if (!zarnet_proto::pb::decode(in.bytes, frame)) continue;
    dispatch(*shared, frame, signals);
  }
  // Set before the maps are emptied. A publish or subscribe registers first and checks this flag
  // second, so one that registers before the swap is woken by it, and one that registers after it
  // sees the flag and fails at once; neither is left waiting.
  shared->closed.store(true, std::memory_order_release);
  // Dropped outside the locks: each dropped sender wakes its waiter.
  decltype(shared->pending) pending;
  {
    std::lock_guard lock{shared->pending_mutex};
    pending.swap(shared->pending);
  }
  // A publisher whose sender is dropped here gets no answer from its pop and asks take_error for
  // the reason, which has been recorded by then if the transport failed.
  pending.clear();
  decltype(shared->pings) pings;
  {
    std::lock_guard lock{shared->pings_mutex};
    pings.swap(shared->pings);
  }
  pings.clear();
  decltype(shared->subscriptions) subscriptions;
  {
    std::lock_guard lock{shared->subscriptions_mutex};
    subscriptions.swap(shared->subscriptions);
  }
  // Every subscription gets its own copy of the failure as its last value, sent before the senders
  // are dropped. After a clean close there is no failure and the queues simply end.
  if (auto failure = shared->failed()) {
    for (auto& [sub_id, sender] : subscriptions) sender.send(std::unexpected(*failure));
  }
  subscriptions.clear();
}

using Outgoing = detail::Queue<api::ClientFrame>;

// Waits for each write before taking the next frame, so frames go out whole and in queue order.
asio::awaitable<void> write_loop(std::shared_ptr<Stream> stream, Outgoing outgoing, std::shared_ptr<Shared> shared) {
  std::string bytes;
  while (auto frame = co_await outgoing.pop()) {
    // ByteSizeLong must come directly before serializing: it caches the sizes that
    // SerializeWithCachedSizesToArray relies on, and the buffer must already have exactly that
    // length. The string is reused between frames to save allocations.
    bytes.resize(frame->ByteSizeLong());
    frame->SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(bytes.data()));
    if (auto ec = co_await stream->write(bytes); ec) {
      // A lost frame may be one a publisher waits on: end the whole connection, so
      // the reader stops and every waiter hears of it now.
      shared->fail(ws_errors::websocket(ec.message()));
      // The failure is recorded before shut wakes the reader. The read error that follows can't
      // replace the real cause, since fail keeps the first one.
      detail::abandon(outgoing);
      stream->shut();
      co_return;
    }
  }
  // Reached once the queue has been closed and gives no more frames, which is how ~State ends the
  // connection in the normal case.
  co_await stream->close();
}

}  // namespace

// Hands the recorded error out once. If two publishers are waiting when the transport fails, the
// first to ask gets the WebSocket error and the second gets Closed.
error::Error Shared::take_error() {
  std::lock_guard lock{error_mutex};
  if (!error) return ws_errors::closed();
  auto taken = std::move(*error);
  error.reset();
  return taken;
}

// Fills two slots: failure stays for good and is what subscriptions are told, while error is used
// up by take_error. An Api error from the server that is still untaken keeps its place, so after
// it a reset connection reports Api to a sender but WebSocket to the subscriptions.
void Shared::fail(error::Error failed) {
  std::lock_guard lock{error_mutex};
  if (failure) return;
  failure = failed;
  if (!error) error = std::move(failed);
}

std::optional<error::Error> Shared::failed() {
  std::lock_guard lock{error_mutex};
  return failure;
}

// An item for an unknown id is dropped, which is normal for frames already on their way when a
// subscription ends. The push happens under the lock, so another thread can't remove the sender in
// the middle of it.
void Shared::deliver(std::uint32_t sub_id, SubscriptionItem item) {
  std::lock_guard lock{subscriptions_mutex};
  if (auto it = subscriptions.find(sub_id); it != subscriptions.end()) it->second.push(std::move(item));
}

// Takes the sender out of the map, pushes the final item and drops the sender on return, so the
// receiver sees the item and then the end. For an unknown id the sender is empty, so push must
// accept that.
void Shared::finish(std::uint32_t sub_id, SubscriptionItem item) {
  detail::Sender<Arrival> sender;
  {
    std::lock_guard lock{subscriptions_mutex};
    if (auto node = subscriptions.extract(sub_id)) sender = std::move(node.mapped());
  }
  sender.push(std::move(item));
}

// Removes the whole list, so a second answer for the same event finds nobody.
std::vector<detail::Sender<Answer>> Shared::take(const std::string& event_id) {
  std::lock_guard lock{pending_mutex};
  if (auto node = pending.extract(event_id)) return std::move(node.mapped());
  return {};
}

// Owned by the handle alone. The loops hold copies of the queue handles and of the shared pointer,
// never a pointer to State, so it can be destroyed while they are still running.
struct Connection::State {
  std::string actor;
  std::string key_id;
  Outgoing outgoing;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  detail::Queue<api::Ephemeral> ephemerals;
  detail::Queue<api::Notification> notifications;
  detail::Queue<api::PresenceChanges> presence;
  // Starts at 1 because an Error frame uses sub_id 0 for the connection itself.
  std::atomic<std::uint32_t> next_sub{1};

  ~State() {
    // Ends the writer (which then closes the socket) and tells the reader that
    // nobody reads the side channels any more.
    outgoing.close();
    detail::abandon(ephemerals);
    detail::abandon(notifications);
    detail::abandon(presence);
  }
};

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

const std::string& Connection::actor() const { return state_->actor; }
const std::string& Connection::key_id() const { return state_->key_id; }

Connection Connection::spawn(RawSocket socket, std::string actor, std::string key_id) {
  auto stream = std::move(socket).release();
  auto state = std::make_unique<State>();
  state->actor = std::move(actor);
  state->key_id = std::move(key_id);
  Signals signals{detail::Sender<api::Ephemeral>{state->ephemerals},
                  detail::Sender<api::Notification>{state->notifications},
                  detail::Sender<api::PresenceChanges>{state->presence}};
  // Both loops run on the stream's own executor rather than the caller's, since both work on the
  // same stream. They are detached, so their outcome is visible only through Shared.
  const auto strand = stream->executor();
  asio::co_spawn(strand, write_loop(stream, state->outgoing, state->shared), asio::detached);
  asio::co_spawn(strand, read_loop(stream, state->shared, std::move(signals)), asio::detached);
  return Connection{std::move(state)};
}

// Success means the frame was queued, not that it was written.
std::expected<void, error::Error> Connection::send(api::ClientFrame frame) const {
  // Needed besides the push check: when the server closes, the reader stops while the writer still
  // waits on an open queue, and frames would be accepted with nobody left to receive an answer.
  if (state_->shared->closed.load(std::memory_order_acquire)) return std::unexpected(closed());
  if (!state_->outgoing.push(std::move(frame))) return std::unexpected(closed());
  return {};
}

error::Error Connection::closed() const { return state_->shared->take_error(); }

asio::awaitable<std::expected<api::Ack, error::Error>> Connection::publish(
    zarnet::event::v1::SignedEvent event) const {
  return publish_at(std::move(event), 0);
}

asio::awaitable<std::expected<api::Ack, error::Error>> Connection::publish_later(
    zarnet::event::v1::SignedEvent event, std::int64_t deliver_at_ms) const {
  return publish_at(std::move(event), deliver_at_ms);
}

// The body starts only when the awaitable is awaited, so nothing is registered or sent before
// that, and the Connection must still exist at that moment.
asio::awaitable<std::expected<api::Ack, error::Error>> Connection::publish_at(
    zarnet::event::v1::SignedEvent event, std::int64_t deliver_at_ms) const {
  // Only `shared` is used after the first wait: the handle may be gone by then.
  auto shared = state_->shared;
  // Must come before the event is moved into the frame. The waiter is registered before the send
  // as well, or a fast Ack could arrive and find nobody.
  auto id = event_id_of(event);
  detail::Queue<Answer> answer;
  {
    std::lock_guard lock{shared->pending_mutex};
    shared->pending[std::move(id)].emplace_back(answer);
  }
  api::ClientFrame frame;
  auto& publish = *frame.mutable_publish();
  *publish.mutable_event() = std::move(event);
  publish.set_deliver_at_ms(deliver_at_ms);
  if (auto sent = send(std::move(frame)); !sent) co_return std::unexpected(std::move(sent.error()));

  auto got = co_await answer.pop();
  // An empty pop means the sender was dropped without an answer, so the connection ended first. A
  // refusal by the server arrives as a value instead, carrying the Api error.
  if (!got) co_return std::unexpected(shared->take_error());
  co_return std::move(*got);
}

// Returns as soon as the frame is queued; if the server refuses, that arrives later as the
// subscription's Error item.
std::expected<Subscription, error::Error> Connection::subscribe(const std::vector<std::string>& scopes,
                                                                const std::vector<std::string>& types,
                                                                std::uint64_t from_seq) const {
  // Relaxed order is enough, because only the uniqueness of the number matters.
  const auto sub_id = state_->next_sub.fetch_add(1, std::memory_order_relaxed);
  detail::Queue<Arrival> items;
  {
    auto& shared = *state_->shared;
    std::lock_guard lock{shared.subscriptions_mutex};
    // Registered before the frame goes out, so no item arrives before its channel.
    shared.subscriptions.insert_or_assign(sub_id, detail::Sender<Arrival>{items});
  }
  api::ClientFrame frame;
  auto& subscribe = *frame.mutable_subscribe();
  subscribe.set_sub_id(sub_id);
  for (const auto& scope : scopes) subscribe.add_scopes(scope);
  for (const auto& type : types) subscribe.add_types(type);
  subscribe.set_from_seq(from_seq);
  if (auto sent = send(std::move(frame)); !sent) return std::unexpected(std::move(sent.error()));
  return Subscription{std::move(items), sub_id};
}

std::expected<void, error::Error> Connection::unsubscribe(Subscription subscription) const {
  detail::Sender<Arrival> sender;
  {
    auto& shared = *state_->shared;
    std::lock_guard lock{shared.subscriptions_mutex};
    // Finds nothing when a Resync or Error item has already ended the subscription; the frame is
    // sent all the same. The subscription was taken by value, so its receiving end is abandoned on
    // return.
    if (auto node = shared.subscriptions.extract(subscription.sub_id())) sender = std::move(node.mapped());
  }
  sender.reset();
  api::ClientFrame frame;
  frame.mutable_unsubscribe()->set_sub_id(subscription.sub_id());
  return send(std::move(frame));
}

// No waiter is registered, so the caller learns only whether the frame could be queued.
std::expected<void, error::Error> Connection::send_ephemeral(std::string scope, std::string kind,
                                                             std::string payload) const {
  api::ClientFrame frame;
  auto& ephemeral = *frame.mutable_ephemeral();
  ephemeral.set_scope(std::move(scope));
  ephemeral.set_kind(std::move(kind));
  ephemeral.set_payload(std::move(payload));
  return send(std::move(frame));
}

asio::awaitable<std::optional<api::Ephemeral>> Connection::next_ephemeral() const {
  // Copied into the coroutine, so a waiting pop doesn't reach through state_ when the handle is
  // moved or destroyed meanwhile. The next two methods do the same.
  auto queue = state_->ephemerals;
  co_return co_await queue.pop();
}

asio::awaitable<std::optional<api::Notification>> Connection::next_notification() const {
  auto queue = state_->notifications;
  co_return co_await queue.pop();
}

asio::awaitable<std::optional<api::PresenceChanges>> Connection::next_presence() const {
  auto queue = state_->presence;
  co_return co_await queue.pop();
}

// The URL, the token and the identity are held by view or reference, so they must stay valid until
// the awaitable completes. An early return drops the socket, and no loop has been started by then.
asio::awaitable<std::expected<Connection, error::Error>> Connection::connect(std::string_view url,
                                                                             std::string_view session_token,
                                                                             const Identity& identity,
                                                                             ConnectOptions options) {
  auto opened = co_await RawSocket::open(url);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto socket = std::move(*opened);

  api::ClientFrame hello;
  hello.mutable_hello()->set_session_token(std::string(session_token));
  auto& info = *hello.mutable_hello()->mutable_client_info();
  info.set_name(std::string(client_name));
  info.set_version(std::string(client_version));
  if (auto sent = co_await socket.send(std::move(hello)); !sent) co_return std::unexpected(std::move(sent.error()));

  // The wait applies to each expected frame separately: with 10 seconds, Welcome and Ready
  // together may take almost 20. A refusal by the server already comes back from expect_frame as
  // an Api error.
  auto welcome = co_await raw::expect_frame(socket, options.handshake_wait);
  if (!welcome) co_return std::unexpected(std::move(welcome.error()));
  if (!welcome->has_welcome()) co_return std::unexpected(ws_errors::protocol("expected Welcome"));
  const auto& greeting = welcome->welcome();
  // Checked before signing, so the key never signs a proof for a community other than the
  // identity's own.
  if (greeting.community() != identity.community()) {
    co_return std::unexpected(ws_errors::protocol(
        fmt::format("server is community {}, identity is for {}", greeting.community(), identity.community())));
  }
  const auto proof = zarnet_proto::proof::proof_message(greeting.community(), greeting.challenge());
  const auto signature = identity.key().sign(proof);

  api::ClientFrame prove;
  prove.mutable_prove()->set_key_id(identity.key_id());
  // The signature travels as raw bytes, not as hex or other text.
  prove.mutable_prove()->set_signature(std::string(signature.begin(), signature.end()));
  if (auto sent = co_await socket.send(std::move(prove)); !sent) co_return std::unexpected(std::move(sent.error()));

  auto ready = co_await raw::expect_frame(socket, options.handshake_wait);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  if (!ready->has_ready()) co_return std::unexpected(ws_errors::protocol("expected Ready"));
  auto& r = *ready->mutable_ready();
  // The actor and key id kept are the ones the server confirmed in Ready, not those of the local
  // identity.
  co_return spawn(std::move(socket), std::move(*r.mutable_actor()), std::move(*r.mutable_key_id()));
}

// Subscription ------------------------------------------------------------------------

Subscription::Subscription(detail::Queue<Arrival> items, std::uint32_t sub_id)
    : items_(std::make_unique<detail::Queue<Arrival>>(std::move(items))), sub_id_(sub_id) {}
// Leaves the source without a queue; such a Subscription may only be destroyed or assigned to,
// since next and next_within dereference items_.
Subscription::Subscription(Subscription&& other) noexcept = default;
// Written out because a defaulted move would replace the old queue without abandoning it, as the
// destructor does.
Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    if (items_) detail::abandon(*items_);
    items_ = std::move(other.items_);
    sub_id_ = other.sub_id_;
  }
  return *this;
}
Subscription::~Subscription() {
  // Dropping only the receiving end: the server is not told, and what still
  // arrives for this id is dropped.
  if (items_) detail::abandon(*items_);
}

asio::awaitable<std::optional<SubscriptionItem>> Subscription::next() {
  auto items = *items_;
  auto next = co_await items.pop();
  // Both an ended queue and a transport failure read as the end here. The failure is used up by
  // this pop, so a later next_within reports Closed.
  if (!next || !*next) co_return std::nullopt;
  co_return std::move(**next);
}

asio::awaitable<std::expected<SubscriptionItem, error::Error>> Subscription::next_within(
    std::chrono::steady_clock::duration limit) {
  auto items = *items_;
  // Looked at before any deadline: a queued item comes even with a limit of zero.
  if (auto queued = items.try_pop()) co_return std::move(*queued);

  const auto now = std::chrono::steady_clock::now();
  std::optional<Arrival> next;
  // Compared by subtraction because now + limit could overflow: a limit of duration::max() takes
  // this branch and waits without a deadline.
  if (limit > std::chrono::steady_clock::time_point::max() - now) {
    next = co_await items.pop();
  } else {
    bool timed_out = false;
    // A negative limit counts as zero: -5 ms gives a deadline of now.
    next = co_await items.pop_until(now + std::max(limit, limit.zero()), timed_out);
    if (timed_out) co_return std::unexpected(ws_errors::timeout());
  }
  if (!next) co_return std::unexpected(ws_errors::closed());
  co_return std::move(*next);
}

}  // namespace zarnet_client::connection
