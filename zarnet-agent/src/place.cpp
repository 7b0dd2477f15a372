/*
 * Gives an agent its view of one conversation, a channel or a thread in it, and its means to write
 * there. Reads go through http_ and become Said and Someone values; events are signed by identity_
 * and published over connection_. An empty thread_ means the top of the channel, which changes
 * paging, refs and what may call the agent. Between calls, people_ caches persons, pending_ queues
 * files for the next post, and hushed_ records that this place may no longer be written to. hush
 * sets that flag and no method here clears it.
 */
#include "zarnet_agent/place.hpp"

#include "text.hpp"

#include "zarnet/moderation/v1/moderation.pb.h"
#include "zarnet/personal/v1/personal.pb.h"
#include "zarnet_client/client.hpp"
#include "zarnet_platform/log.hpp"
#include "zarnet_policy/handoff.hpp"
#include "zarnet_policy/policy.hpp"
#include "zarnet_proto/pb.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace zarnet_agent::place {
namespace {

namespace chat = zarnet::chat::v1;
namespace op = zarnet_client::http::op;
using zarnet_proto::event::full_name;

constexpr std::string_view log_target = "zarnet_agent::place";
constexpr std::string_view personal_scope = "personal";
constexpr std::string_view emote_kind = "agent.emote";

std::unexpected<Error> failed(zarnet_client::error::Error error) { return std::unexpected(Error{std::move(error)}); }
std::unexpected<Error> refused(std::string text) { return std::unexpected(Error::tool(std::move(text))); }

// The server's refusal under the audience rule.
bool flow_blocked(const Error& error) {
  const auto* client = error.client();
  if (client == nullptr) return false;
  const auto* api = client->get<zarnet_client::error::Error::Api>();
  return api != nullptr && api->code == api::ERROR_CODE_FLOW_BLOCKED;
}

Ref ref(zarnet::event::v1::RefKind kind, std::string id) {
  Ref r;
  r.set_kind(kind);
  r.set_id(std::move(id));
  return r;
}

// A failed decode can leave some fields filled, so the message is cleared and reads as one with
// nothing set, never as half of one.
template <class M>
M decoded_or_empty(std::string_view bytes) {
  M message;
  if (!zarnet_proto::pb::decode(bytes, message)) message.Clear();
  return message;
}

bool mentions_own(std::span<const std::string> mentions, std::string_view own) {
  return std::ranges::find(mentions, own) != mentions.end();
}

// The mentions with `own` added when the message calls on every agent.
std::vector<std::string> mentioned(std::span<const std::string> mentions, bool mention_agents, std::string_view own) {
  std::vector<std::string> all(mentions.begin(), mentions.end());
  if (mention_agents && !mentions_own(all, own)) all.emplace_back(own);
  return all;
}

// Protobuf keeps enum numbers it does not know, so a newer server may send one past the end. With
// kinds 4, a 3 stays 3 and a 4 becomes 0; a negative number turns into a huge one in the caller's
// cast and becomes 0 too.
std::uint32_t kind_or_zero(std::uint32_t value, std::uint32_t kinds) { return value < kinds ? value : 0; }

}  // namespace

FileRef FileRef::of(const File& file) {
  return {.name = file.name(),
          .hash = file.hash(),
          .media_type = file.media_type(),
          .size = file.size(),
          .width = file.width(),
          .height = file.height()};
}

// Mirrors of field by field. A field added to one must be added to the other, or forward loses it
// when it rebuilds a file from a Said.
File FileRef::file() const {
  File f;
  f.set_name(name);
  f.set_hash(hash);
  f.set_media_type(media_type);
  f.set_size(size);
  f.set_width(width);
  f.set_height(height);
  return f;
}

// At most six bytes become twelve hex digits; a shorter id gives fewer. The bytes 0x01 0xab print
// as "01ab". The cast matters because char may be signed, and a byte above 127 would then print as
// a negative number.
std::string short_id(std::string_view id) {
  std::string out;
  const std::size_t n = std::min<std::size_t>(6, id.size());
  for (std::size_t i = 0; i < n; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", static_cast<unsigned char>(id[i]));
  return out;
}

std::string Said::short_id() const { return place::short_id(id); }

// A display name of nothing but blanks counts as missing and gets the nameless text; any other
// name is kept as written, outer blanks included.
Someone Someone::of(const api::PersonInfo& person) {
  const auto& profile = person.profile();
  const bool named = !text::trim(profile.display_name()).empty();
  return {.did = person.did(),
          .name = named ? profile.display_name() : std::string(nameless),
          .title = profile.title(),
          .agent_owner = person.agent_owner(),
          .pronouns = profile.pronouns(),
          .time_zone = profile.time_zone(),
          .presence = kind_or_zero(static_cast<std::uint32_t>(person.presence()), 4),
          .role = kind_or_zero(static_cast<std::uint32_t>(person.role()), 6)};
}

// Gives nullopt if the view has no event, the header cannot be read or the type is not a message.
// A body that cannot be decoded still yields a Said, with empty text, so its author and seq are
// not lost.
std::optional<Said> said_of(const api::MessageView& view) {
  if (!view.has_event() || !view.event().has_event()) return std::nullopt;
  const auto& event = view.event().event();
  auto header = zarnet_proto::event::decode_header(event.header());
  if (!header || header->type() != message_type) return std::nullopt;
  const auto message = decoded_or_empty<chat::Message>(event.body());

  Said said;
  // The id is computed from the header bytes themselves, not copied from a field of the view.
  said.id = zarnet_proto::event::EventId::of_header(event.header()).to_string();
  said.author = header->author();
  said.text = message.text();
  // Only the author may change what their message says: an edit signed by anyone
  // else, or an event that is no edit, leaves the text as written.
  if (view.has_latest_edit() && view.latest_edit().has_event()) {
    const auto& edit = view.latest_edit().event();
    auto edit_header = zarnet_proto::event::decode_header(edit.header());
    if (edit_header && edit_header->type() == edit_type && edit_header->author() == said.author) {
      chat::Edit body;
      // An edit whose body cannot be decoded leaves the original text in place.
      if (zarnet_proto::pb::decode(edit.body(), body)) said.text = body.text();
    }
  }
  for (const auto& file : message.files()) said.files.push_back(FileRef::of(file));
  for (const auto& reaction : view.reactions()) {
    said.reactions.emplace_back(reaction.emoji(), static_cast<std::uint64_t>(reaction.authors_size()));
  }
  said.mentions.assign(message.mentions().begin(), message.mentions().end());
  if (message.has_poll()) {
    const auto& poll = message.poll();
    const auto& results = view.poll();
    // Options and settings come from the message its author wrote, while the counts, voters, own
    // choices and closed state come from the server's view of it.
    said.poll = PollView{.options = {poll.options().begin(), poll.options().end()},
                         .anonymous = poll.anonymous(),
                         .multiple = poll.multiple(),
                         .counts = {results.counts().begin(), results.counts().end()},
                         .voters = results.voters(),
                         .mine = {results.mine().begin(), results.mine().end()},
                         .closed = results.closed()};
  }
  said.seq = view.event().seq();
  said.at = view.event().received_at_ms();
  said.deleted = view.deleted();
  // Follows the server's count, so a message can be marked as edited although the latest edit was
  // not accepted above and the text is the original.
  said.edited = view.edit_count() != 0;
  said.mention_agents = message.mention_agents();
  return said;
}

// The part before the first ":a:" is the community: "x:a:y" gives "x". A DID without that mark is
// returned whole. The view points into the argument, so the string behind it must stay alive.
std::string_view community_of(std::string_view own) {
  const auto at = own.find(":a:");
  return at == std::string_view::npos ? own : own.substr(0, at);
}

// Measures the run of hand-offs between agents since a person last wrote. Agent messages that call
// no other agent neither add to the run nor end it: person, hand-off, plain agent message,
// hand-off gives 2, and one more message from a person brings it back to 0. The messages must be
// in thread order.
std::uint32_t count_handoffs(std::span<const Said> messages, std::string_view own) {
  const auto community = community_of(own);
  std::uint32_t count = 0;
  for (const auto& said : messages) {
    if (!zarnet_policy::is_agent(community, said.author)) {
      count = 0;
      continue;
    }
    const auto calls = mentioned(said.mentions, said.mention_agents, own);
    // An agent that mentions itself hands nothing on, so its own DID does not count.
    const bool hands_off = std::ranges::any_of(calls, [&](const std::string& did) {
      return did != said.author && zarnet_policy::is_agent(community, did);
    });
    if (hands_off && count < std::numeric_limits<std::uint32_t>::max()) ++count;
  }
  return count;
}

// The ordered type keeps pose before text; the plain one would sort keys by name. Bytes that are
// not UTF-8 are replaced, not thrown on.
std::string emote_json(std::string_view pose, std::string_view text) {
  nlohmann::ordered_json json;
  json["pose"] = pose;
  json["text"] = text;
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Place::Place(zarnet_client::http::Http http, zarnet_client::connection::Connection connection,
             zarnet_client::Identity identity, std::string channel, std::string thread)
    : http_(std::move(http)),
      connection_(std::move(connection)),
      identity_(std::move(identity)),
      channel_(std::move(channel)),
      thread_(std::move(thread)) {}

// --- reading ------------------------------------------------------------------

Task<Conversation> Place::conversation() {
  auto channels = co_await http_.list_channels();
  if (!channels) co_return failed(std::move(channels.error()));
  api::ChannelInfo info;
  // A channel missing from the list is no error: the name and topic stay empty, the kind is 0, and
  // the members are still fetched.
  if (auto it = std::ranges::find(*channels, channel_, &api::ChannelInfo::id); it != channels->end()) info = *it;
  auto members = co_await http_.members(channel_);
  if (!members) co_return failed(std::move(members.error()));
  // this-> is needed because the new local variable people already hides the method inside its own
  // initialiser.
  auto people = co_await this->people(std::move(*members));
  if (!people) co_return std::unexpected(std::move(people.error()));
  co_return Conversation{.name = info.name(),
                         .topic = info.topic(),
                         .members = std::move(*people),
                         .kind = kind_or_zero(static_cast<std::uint32_t>(info.kind()), 4)};
}

// Both readings page forward from the highest seq seen in any view, skipped ones
// included, and stop at a page that does not move on: a server that keeps answering
// "more" with the same page cannot keep the agent reading for ever.
Task<std::vector<Said>> Place::thread(std::uint64_t since) {
  // since is exclusive: 0 reads from the start, and a caller that has seen up to seq 40 passes 40
  // to get what follows.
  std::vector<Said> out;
  std::uint64_t cursor = since;
  auto take = [&](const api::MessageView& view) {
    cursor = std::max(cursor, view.event().seq());
    if (auto said = said_of(view)) out.push_back(std::move(*said));
  };
  if (!thread_.empty()) {
    for (bool first = true;; first = false) {
      api::ThreadRequest request;
      request.set_channel(channel_);
      request.set_root(thread_);
      request.set_after_seq(cursor);
      request.set_limit(page_limit);
      auto page = co_await http_.call(op::thread, request);
      if (!page) co_return failed(std::move(page.error()));
      // The root comes beside the replies, not among them. Taking it from the first page alone
      // keeps it from appearing twice, and the seq check leaves it out for a caller that already
      // has it.
      if (first && page->has_root()) {
        if (auto root = said_of(page->root()); root && root->seq > since) out.push_back(std::move(*root));
      }
      // With the cursor at 10, a page of seqs 11 to 60 moves it to 60 and the next request asks
      // for what follows 60. If it is still 10 after the page, the loop ends.
      const auto before = cursor;
      for (const auto& view : page->replies()) take(view);
      if (!page->more() || page->replies().empty() || cursor == before) break;
    }
  } else {
    for (;;) {
      api::HistoryRequest request;
      request.set_channel(channel_);
      request.set_limit(page_limit);
      request.set_after_seq(cursor);
      auto page = co_await http_.history(request);
      if (!page) co_return failed(std::move(page.error()));
      const auto before = cursor;
      for (const auto& view : page->messages()) take(view);
      if (!page->more() || page->messages().empty() || cursor == before) break;
    }
  }
  co_return out;
}

Task<Said> Place::find(std::string short_id) {
  // Blanks and square brackets around the id are removed, so "[01ab23cd45ef]" works like the bare
  // digits. The whole short id must match, not just its beginning, and the first match in thread
  // order wins. Each call reads the entire thread.
  std::string_view cleaned = text::trim(short_id);
  while (cleaned.starts_with('[')) cleaned.remove_prefix(1);
  while (cleaned.ends_with(']')) cleaned.remove_suffix(1);
  auto messages = co_await thread(0);
  if (!messages) co_return std::unexpected(std::move(messages.error()));
  // An empty id must not match, or it could pick a message whose own short id is empty.
  if (!cleaned.empty()) {
    for (auto& said : *messages) {
      if (said.short_id() == cleaned) co_return std::move(said);
    }
  }
  co_return refused(fmt::format("no message {} in this thread", cleaned));
}

// Answers in the order of dids, from the cache where it can. A DID given twice appears twice, and
// one the server does not know is left out, so the result can be shorter than the input and must
// not be matched to it by position.
Task<std::vector<Someone>> Place::people(std::vector<std::string> dids) {
  std::vector<std::string> missing;
  for (const auto& did : dids) {
    if (!people_.contains(did)) missing.push_back(did);
  }
  // The call has to be skipped when no one is missing: an empty list asks the server for everyone,
  // as the method everyone does on purpose.
  if (!missing.empty()) {
    auto found = co_await http_.people(missing);
    if (!found) co_return failed(std::move(found.error()));
    for (const auto& person : *found) people_.insert_or_assign(person.did(), Someone::of(person));
  }
  std::vector<Someone> out;
  for (const auto& did : dids) {
    if (auto it = people_.find(did); it != people_.end()) out.push_back(it->second);
  }
  co_return out;
}

// Dropped entries are fetched again at the next lookup; until then the cache would go on giving
// the old name and role.
void Place::forget_people(std::span<const std::string> dids) {
  for (const auto& did : dids) {
    if (auto it = people_.find(did); it != people_.end()) people_.erase(it);
  }
}

// An unknown person gets a fixed name instead of an error; a failed request is still an error.
Task<std::string> Place::name(std::string did) {
  std::vector<std::string> one{std::move(did)};
  auto found = co_await people(std::move(one));
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (found->empty() || found->front().name.empty()) co_return std::string(unknown_name);
  co_return std::move(found->front().name);
}

Task<std::vector<Someone>> Place::everyone() {
  const std::vector<std::string> all;  // no names: everyone
  auto found = co_await http_.people(all);
  if (!found) co_return failed(std::move(found.error()));
  std::vector<Someone> out;
  out.reserve(found->size());
  for (const auto& person : *found) {
    out.push_back(Someone::of(person));
    // Fresh answers replace what the cache held, so later calls to people see the newer profile
    // without another request.
    people_.insert_or_assign(person.did(), out.back());
  }
  co_return out;
}

// --- the audience rule and hand-offs --------------------------------------------

Task<api::AgentFlowResponse> Place::flow(std::string also_read) {
  api::AgentFlowRequest request;
  request.set_also_read(std::move(also_read));
  auto answer = co_await http_.call(op::agent_flow, request);
  if (!answer) co_return failed(std::move(answer.error()));
  co_return std::move(*answer);
}

// Asks for the current state with nothing further to read, and hushes the place if the
// conversation marked as here is not writable. The full answer goes back to the caller either way.
Task<api::AgentFlowResponse> Place::check_flow() {
  const std::string nothing_read;
  auto answer = co_await flow(nothing_read);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  for (const auto& conversation : answer->conversations()) {
    if (conversation.here() && !conversation.writable()) {
      hush();
      break;
    }
  }
  co_return std::move(*answer);
}

void Place::hush() {
  // exchange sets the flag and returns the old value in one step, so two callers at the same
  // moment still produce one log line.
  if (hushed_.exchange(true)) return;
  zarnet_platform::log::info(log_target, "this thread no longer gets what the session does");
}

// The first thread root among the refs decides. An event in a thread is seen from that same thread
// and not from the channel's top; one without a root is seen from the top alone.
bool Place::sees(const zarnet_proto::event::EventHeader& header) const {
  for (const auto& r : header.refs()) {
    if (r.kind() == zarnet::event::v1::REF_KIND_THREAD_ROOT) return !thread_.empty() && r.id() == thread_;
  }
  return thread_.empty();
}

// Reads the whole thread from its start, since the run of hand-offs may reach back any distance.
Task<std::uint32_t> Place::handoffs() {
  auto messages = co_await thread(0);
  if (!messages) co_return std::unexpected(std::move(messages.error()));
  co_return count_handoffs(*messages, own());
}

Task<bool> Place::calls_me(std::string author, std::vector<std::string> mentions, bool mention_agents) {
  const std::string self = own();
  const auto community = community_of(self);
  const auto called = mentioned(mentions, mention_agents, self);
  // At the top of a channel only a mention calls the agent; in a thread or a direct
  // conversation every message may.
  if (thread_.empty() && !direct && !mentions_own(called, self)) co_return false;
  std::uint32_t hops = 0;
  // Counting reads the thread from the server, so it is done just for messages by agents. A
  // person's message resets the run, which is why 0 is right for it.
  if (zarnet_policy::is_agent(community, author)) {
    auto counted = co_await handoffs();
    if (!counted) co_return std::unexpected(std::move(counted.error()));
    hops = *counted;
  }
  co_return zarnet_policy::handoff::calls(community, self, author, called, hops);
}

// --- writing ------------------------------------------------------------------

std::vector<Ref> Place::message_refs() const {
  // A thread this place belongs to comes first; at the top of a channel, a thread opened in the
  // meantime takes its role. With neither, the message itself stands at the top.
  if (!thread_.empty()) return {ref(zarnet::event::v1::REF_KIND_THREAD_ROOT, thread_)};
  if (opened_thread) return {ref(zarnet::event::v1::REF_KIND_THREAD_ROOT, *opened_thread)};
  return {};
}

// All messages sent at once go through here; schedule has its own path. The result is the seq from
// the server's acknowledgement.
Task<std::uint64_t> Place::publish_message(std::string scope, std::vector<Ref> refs, zarnet::chat::v1::Message message) {
  // scope is copied, not moved, because the comparison with channel_ further down still needs it.
  auto event = identity_.sign(std::string(message_type), scope, std::move(refs), zarnet_proto::pb::encode(message));
  if (!event) co_return failed(std::move(event.error()));
  auto ack = co_await connection_.publish(std::move(*event));
  // Hushing and clearing the queue concern this place alone: a refusal in another channel says
  // nothing about writing here.
  const bool here = scope == channel_;
  if (!ack) {
    Error error{std::move(ack.error())};
    if (here && flow_blocked(error)) hush();
    co_return std::unexpected(std::move(error));
  }
  if (here) forget_sent(message.files());
  co_return ack->seq();
}

Task<std::uint64_t> Place::post(std::string text, std::vector<std::string> mentions) {
  chat::Message message;
  message.set_text(std::move(text));
  for (auto& did : mentions) message.add_mentions(std::move(did));
  // The queue is copied, not emptied. publish_message removes the files after the acknowledgement,
  // so a failed post leaves them for the next try.
  for (auto& file : pending_files()) *message.add_files() = std::move(file);
  return publish_message(channel_, message_refs(), std::move(message));
}

Task<std::uint64_t> Place::post_in(std::string channel, std::string text, std::vector<std::string> mentions) {
  chat::Message message;
  message.set_text(std::move(text));
  for (auto& did : mentions) message.add_mentions(std::move(did));
  // No refs and no queued files: the message goes to the top of the given channel, even if that is
  // this one and the place is a thread.
  return publish_message(std::move(channel), {}, std::move(message));
}

Task<std::uint64_t> Place::post_poll(std::string question, std::vector<std::string> options, bool anonymous,
                                     bool multiple) {
  // The question becomes the message text, so it shows where polls are not understood as well.
  // Queued files stay in the queue.
  chat::Message message;
  message.set_text(std::move(question));
  auto& poll = *message.mutable_poll();
  for (auto& option : options) poll.add_options(std::move(option));
  poll.set_anonymous(anonymous);
  poll.set_multiple(multiple);
  return publish_message(channel_, message_refs(), std::move(message));
}

// Tries to post, then falls back to a draft if the audience rule refuses. Posted, Drafted with its
// readers and Blocked are all normal results; Blocked means the rule refused the draft too. Any
// other failure is passed on as an error.
Task<Replied> Place::reply(std::string text) {
  const std::vector<std::string> no_mentions;
  // text is copied here because the draft below may still need it.
  auto posted = co_await post(text, no_mentions);
  if (posted) co_return replied::Posted{};
  if (!flow_blocked(posted.error())) co_return std::unexpected(std::move(posted.error()));
  // A draft carries no files: what was queued for this answer goes with it.
  clear_pending_files();
  auto drafted = co_await draft(std::move(text));
  if (drafted) co_return replied::Drafted{{drafted->readers().begin(), drafted->readers().end()}};
  if (flow_blocked(drafted.error())) co_return replied::Blocked{};
  co_return std::unexpected(std::move(drafted.error()));
}

Task<api::AgentDraft> Place::draft(std::string text) {
  api::CreateDraftRequest request;
  request.set_text(std::move(text));
  auto answer = co_await http_.call(op::create_draft, request);
  if (!answer) co_return failed(std::move(answer.error()));
  // An answer without a draft is treated as a failure, so that the caller never gets an empty one.
  if (!answer->has_draft()) co_return refused("the server made no draft");
  co_return std::move(*answer->mutable_draft());
}

Task<void> Place::schedule(std::string text, std::int64_t deliver_at_ms) {
  chat::Message message;
  message.set_text(std::move(text));
  // The delivery time goes into the signing and into the publish call, and the two must be the
  // same value. Queued files are not included, and a refusal under the audience rule does not hush
  // the place as it does in publish_message.
  auto event = identity_.sign_at(std::string(message_type), channel_, message_refs(), zarnet_proto::pb::encode(message),
                                 deliver_at_ms);
  if (!event) co_return failed(std::move(event.error()));
  auto ack = co_await connection_.publish_later(std::move(*event), deliver_at_ms);
  if (!ack) co_return failed(std::move(ack.error()));
  co_return std::expected<void, Error>{};
}

// The path for events that are not messages. It gives back no seq and touches neither the hushed
// flag nor the file queue.
Task<void> Place::sign_and_publish(std::string type, std::string scope, std::vector<Ref> refs, std::string body) {
  auto event = identity_.sign(std::move(type), std::move(scope), std::move(refs), std::move(body));
  if (!event) co_return failed(std::move(event.error()));
  auto ack = co_await connection_.publish(std::move(*event));
  if (!ack) co_return failed(std::move(ack.error()));
  co_return std::expected<void, Error>{};
}

Task<void> Place::write_on(std::string type, std::string target, std::string body) {
  return sign_and_publish(std::move(type), channel_, {zarnet_client::target(target)}, std::move(body));
}

Task<void> Place::react(std::string target, std::string emoji) {
  chat::Reaction body;
  body.set_emoji(std::move(emoji));
  return write_on(full_name<chat::Reaction>(), std::move(target), zarnet_proto::pb::encode(body));
}

Task<void> Place::edit(std::string target, std::string text) {
  chat::Edit body;
  body.set_text(std::move(text));
  return write_on(full_name<chat::Edit>(), std::move(target), zarnet_proto::pb::encode(body));
}

Task<void> Place::delete_message(std::string target) {
  // An empty body is enough: a protobuf message with no field set encodes to nothing, and the ref
  // names the message to redact.
  return write_on(full_name<zarnet::moderation::v1::Redact>(), std::move(target), {});
}

Task<void> Place::vote(std::string poll, std::vector<std::uint32_t> choices, bool anonymous) {
  if (!anonymous) {
    chat::Vote body;
    for (auto choice : choices) body.add_options(choice);
    return write_on(full_name<chat::Vote>(), std::move(poll), zarnet_proto::pb::encode(body));
  }
  // Who voted for what in an anonymous poll stays in the voter's personal scope.
  zarnet::personal::v1::AnonymousVote body;
  // The event is not in the channel's scope, so the body has to say which channel the poll is in.
  body.set_channel(channel_);
  for (auto choice : choices) body.add_options(choice);
  return sign_and_publish(full_name<zarnet::personal::v1::AnonymousVote>(), std::string(personal_scope),
                          {zarnet_client::target(poll)}, zarnet_proto::pb::encode(body));
}

Task<std::uint64_t> Place::forward(std::string destination, const Said& source, std::string text) {
  chat::Message message;
  message.set_text(std::move(text));
  auto& copy = *message.mutable_forward();
  // The copy carries the author, text, time and files itself, so it can be shown without looking
  // up the source. A source with an accepted edit is forwarded in its edited form, as said_of
  // already put that text in place.
  copy.set_channel(channel_);
  copy.set_author(source.author);
  copy.set_text(source.text);
  copy.set_received_at_ms(source.at);
  for (const auto& file : source.files) *copy.add_files() = file.file();
  // The thread belongs to this channel, so its root is named only when forwarding within it. The
  // quote ref is added in both cases.
  auto refs = destination == channel_ ? message_refs() : std::vector<Ref>{};
  refs.push_back(ref(zarnet::event::v1::REF_KIND_QUOTE, source.id));
  return publish_message(std::move(destination), std::move(refs), std::move(message));
}

Task<void> Place::remind(std::int64_t remind_at_ms, std::string text, std::optional<std::string> about) {
  zarnet::personal::v1::Reminder body;
  body.set_remind_at_ms(remind_at_ms);
  body.set_text(std::move(text));
  std::vector<Ref> refs;
  // Without a message to point at, the reminder names neither a channel nor a target and stands on
  // its own.
  if (about) {
    body.set_channel(channel_);
    refs.push_back(zarnet_client::target(*about));
  }
  return sign_and_publish(full_name<zarnet::personal::v1::Reminder>(), std::string(personal_scope), std::move(refs),
                          zarnet_proto::pb::encode(body));
}

// Sent as an ephemeral event, without signing here or waiting for an acknowledgement, so success
// means no more than that the connection took it.
std::expected<void, Error> Place::emote(std::string_view pose, std::string_view text) const {
  auto sent = connection_.send_ephemeral(channel_, std::string(emote_kind), emote_json(pose, text));
  if (!sent) return failed(std::move(sent.error()));
  return {};
}

// --- pending files ------------------------------------------------------------

void Place::attach(File file) {
  std::lock_guard lock{pending_lock_};
  pending_.push_back(std::move(file));
}

// Returns a copy made under the lock, so the caller can walk through it while others attach files.
std::vector<File> Place::pending_files() const {
  std::lock_guard lock{pending_lock_};
  return pending_;
}

void Place::clear_pending_files() {
  std::lock_guard lock{pending_lock_};
  pending_.clear();
}

// Only what the acknowledged message carried leaves the queue: files attached for the
// next answer stay when a tool posts something else in between.
void Place::forget_sent(const google::protobuf::RepeatedPtrField<File>& sent) {
  if (sent.empty()) return;
  std::lock_guard lock{pending_lock_};
  for (const auto& file : sent) {
    const auto bytes = zarnet_proto::pb::encode(file);
    // Protobuf messages have no equality operator, so files are compared by their encoded bytes.
    // One entry goes for each file sent: if the same file was queued twice and sent once, one copy
    // stays.
    auto it = std::ranges::find_if(pending_, [&](const File& f) { return zarnet_proto::pb::encode(f) == bytes; });
    if (it != pending_.end()) pending_.erase(it);
  }
}

// The file joins the queue after the upload succeeded, so a failed upload leaves nothing behind to
// be sent. It goes out with the next post, and the caller gets its own copy.
Task<File> Place::attach_generated(std::string name, std::string bytes) {
  if (hushed()) co_return refused("you may no longer write here: cannot attach files");
  auto file = co_await http_.upload(channel_, name, std::move(bytes));
  if (!file) co_return failed(std::move(file.error()));
  attach(*file);
  co_return std::move(*file);
}

}  // namespace zarnet_agent::place
