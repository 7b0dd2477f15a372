#pragma once
// The agent's seat in one conversation: a channel, a direct conversation, or one
// thread in either. Everything the session, its card and its tools read from or write
// to the conversation goes through the place, which owns the session's HTTP client,
// WebSocket connection and signing identity.
//
//   Place place{std::move(http), std::move(connection), std::move(identity), channel, root};
//   auto messages = co_await place.thread(0);        // the root first, then the replies
//   co_await place.check_flow();                      // may hush the place for good
//   auto replied = co_await place.reply("Done.");    // Posted, Drafted or Blocked
//
// The rule behind the hushed flag: everything the agent has read must be readable by
// everyone it writes to. Once the server says the place's conversation no longer is
// writable for it, the place is hushed until the session ends: replies become drafts
// and the activity card shows no text.
//
// All operations run on the session's one thread; only the pending files (behind a
// lock) and the hushed flag (atomic) may be touched from elsewhere.

#include "zarnet_agent/error.hpp"
#include "zarnet_agent/tools.hpp"

#include "zarnet_client/connection.hpp"
#include "zarnet_client/http.hpp"
#include "zarnet_client/identity.hpp"
#include "zarnet_proto/event.hpp"

#include "zarnet/api/v1/api.pb.h"
#include "zarnet/chat/v1/chat.pb.h"
#include "zarnet/file/v1/file.pb.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zarnet_agent::place {

namespace api = zarnet::api::v1;
using zarnet::file::v1::File;
using zarnet_proto::event::Ref;

template <class T>
using Task = boost::asio::awaitable<std::expected<T, Error>>;

inline constexpr std::string_view message_type = "zarnet.chat.v1.Message";
inline constexpr std::string_view edit_type = "zarnet.chat.v1.Edit";
// What the place asks for in one page of a thread or of the history.
inline constexpr std::uint32_t page_limit = 200;

// A file of a message, as the agent reads it.
struct FileRef {
  std::string name;
  std::string hash;
  std::string media_type;
  std::uint64_t size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  static FileRef of(const File& file);
  // The record back, for forwarding a message's files: the exact inverse of `of`.
  File file() const;
  bool operator==(const FileRef&) const = default;
};

struct PollView {
  std::vector<std::string> options;
  bool anonymous = false;
  bool multiple = false;
  std::vector<std::uint32_t> counts;  // votes per option, by position
  std::uint32_t voters = 0;
  std::vector<std::uint32_t> mine;    // the agent's own choices, from 0
  bool closed = false;
  bool operator==(const PollView&) const = default;
};

// One chat message as the agent reads it. A forwarded message reads as its own text
// (the sender's comment) only.
struct Said {
  std::string id;  // the event id, 32 bytes
  std::string author;
  std::string text;  // the latest edit's text when the author edited it
  std::vector<FileRef> files;
  std::vector<std::pair<std::string, std::uint64_t>> reactions;  // emoji, how many reacted so
  std::vector<std::string> mentions;  // unchanged by edits
  std::optional<PollView> poll;
  std::uint64_t seq = 0;
  std::int64_t at = 0;  // when the server received it, Unix milliseconds
  bool deleted = false;
  bool edited = false;
  bool mention_agents = false;  // the message calls on every agent

  // How the model names the message: its first 6 bytes in lower-case hexadecimal.
  std::string short_id() const;
  bool operator==(const Said&) const = default;
};

// The first min(6, length) bytes of an id as lower-case hexadecimal digits.
std::string short_id(std::string_view id);

// A person or agent as the agent sees them.
struct Someone {
  std::string did;
  std::string name;  // "someone without a name" when the profile has none
  std::string title;
  std::string agent_owner;  // the owner's DID for an agent; empty for a person
  std::string pronouns;
  std::string time_zone;
  std::uint32_t presence = 0;  // 0 to 3
  std::uint32_t role = 0;      // 0 to 5

  static Someone of(const api::PersonInfo& person);
  bool operator==(const Someone&) const = default;
};

inline constexpr std::string_view nameless = "someone without a name";
inline constexpr std::string_view unknown_name = "someone";

struct Conversation {
  std::string name;
  std::string topic;
  std::vector<Someone> members;
  std::uint32_t kind = 0;  // 3 is a direct conversation
};

inline constexpr std::uint32_t direct_kind = 3;

// What the asking and approval tools wait for.
struct Awaiting {
  std::vector<std::string> approvals;
  std::vector<std::string> pushes;
};

// A file the document tools found among the conversation's messages.
struct FoundFile {
  std::string channel;
  std::string hash;
  std::string name;
  std::string media_type;
  std::uint64_t size = 0;
};

// Where the call-transcript tool stopped reading.
struct TranscriptCursor {
  std::string call;
  std::uint64_t next_line = 0;
};

// How a task's answer left the agent.
namespace replied {
struct Posted {};
// The answer became a draft reply for these readers.
struct Drafted {
  std::vector<std::string> readers;
};
// The server refused both the post and the draft under the audience rule.
struct Blocked {};
}  // namespace replied
using Replied = std::variant<replied::Posted, replied::Drafted, replied::Blocked>;

// A server view of a message as the agent's record of it; nothing for views that hold
// no chat message or whose header does not decode. A body that does not decode reads
// as an empty message. An edit counts only when its event is an Edit signed by the
// message's own author.
std::optional<Said> said_of(const api::MessageView& view);

// The community part of an agent's DID: up to the first ":a:", else the whole DID.
std::string_view community_of(std::string_view own);

// The agent-to-agent hand-offs since a person last wrote (since the start when only
// agents wrote), counting at most once per message; `mention_agents` counts as
// mentioning `own`.
std::uint32_t count_handoffs(std::span<const Said> messages, std::string_view own);

// The payload of an emote: {"pose":...,"text":...}, members in that order, compact.
std::string emote_json(std::string_view pose, std::string_view text);

class Place {
public:
  Place(zarnet_client::http::Http http, zarnet_client::connection::Connection connection,
        zarnet_client::Identity identity, std::string channel, std::string thread);
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  const zarnet_client::Identity& identity() const { return identity_; }
  const zarnet_client::http::Http& http() const { return http_; }
  const zarnet_client::connection::Connection& connection() const { return connection_; }
  // The conversation id: the scope of everything the place publishes.
  const std::string& channel() const { return channel_; }
  // The 32-byte id of the thread's root message; empty for the whole conversation.
  const std::string& thread_root() const { return thread_; }
  // The agent's own DID.
  const std::string& own() const { return identity_.author(); }

  // --- reading --------------------------------------------------------------
  Task<Conversation> conversation();
  // The thread's root first (when its seq is above since), then the replies; or the
  // conversation's messages after since. Views that hold no chat message are skipped.
  Task<std::vector<Said>> thread(std::uint64_t since);
  // A short id as the model wrote it: blanks and square brackets around it are fine.
  Task<Said> find(std::string short_id);
  // The known people among the DIDs, in their order; profiles are cached.
  Task<std::vector<Someone>> people(std::vector<std::string> dids);
  // Drops these profiles from the cache, so that the next read asks the server again.
  void forget_people(std::span<const std::string> dids);
  // A display name, "someone" when the DID has no profile.
  Task<std::string> name(std::string did);
  Task<std::vector<Someone>> everyone();

  // --- the audience rule and hand-offs --------------------------------------
  // Where the session may still write, as if it had also read `also_read` (empty: none).
  Task<api::AgentFlowResponse> flow(std::string also_read);
  // The flow now; hushes the place when its own conversation is no longer writable.
  Task<api::AgentFlowResponse> check_flow();
  void hush();
  bool hushed() const { return hushed_.load(); }
  // Whether an arriving event belongs to this place (its thread, or outside threads).
  bool sees(const zarnet_proto::event::EventHeader& header) const;
  Task<bool> calls_me(std::string author, std::vector<std::string> mentions, bool mention_agents);
  Task<std::uint32_t> handoffs();

  // --- writing --------------------------------------------------------------
  // The references an own chat message carries: the thread's root, or the thread
  // the agent opened, or none.
  std::vector<Ref> message_refs() const;
  // Signs and publishes a chat message in any conversation; the ack's seq.
  Task<std::uint64_t> publish_message(std::string scope, std::vector<Ref> refs, zarnet::chat::v1::Message message);
  // A message here with the pending files.
  Task<std::uint64_t> post(std::string text, std::vector<std::string> mentions);
  // A message in another conversation: no files, no references.
  Task<std::uint64_t> post_in(std::string channel, std::string text, std::vector<std::string> mentions);
  Task<std::uint64_t> post_poll(std::string question, std::vector<std::string> options, bool anonymous, bool multiple);
  // A task's answer: posted, else (refused under the audience rule) a draft reply.
  Task<Replied> reply(std::string text);
  Task<api::AgentDraft> draft(std::string text);
  // Hands the server a message to post at deliver_at_ms, signed for that time.
  Task<void> schedule(std::string text, std::int64_t deliver_at_ms);
  // An event of type `type` acting on the message `target`, in this conversation.
  Task<void> write_on(std::string type, std::string target, std::string body);
  Task<void> react(std::string target, std::string emoji);
  Task<void> edit(std::string target, std::string text);
  Task<void> delete_message(std::string target);
  // Choices from 0; an empty list withdraws the vote. An anonymous poll's vote goes
  // to the agent's personal scope.
  Task<void> vote(std::string poll, std::vector<std::uint32_t> choices, bool anonymous);
  // Posts `text` wrapping a copy of `source` (a message of this place) into `destination`.
  Task<std::uint64_t> forward(std::string destination, const Said& source, std::string text);
  // A personal reminder at remind_at_ms, about the message `about` when given.
  Task<void> remind(std::int64_t remind_at_ms, std::string text, std::optional<std::string> about);
  // A transient signal; only queued, never awaited.
  std::expected<void, Error> emote(std::string_view pose, std::string_view text) const;

  // --- pending files: they go with the next own message here -----------------
  void attach(File file);
  std::vector<File> pending_files() const;
  void clear_pending_files();
  // Uploads generated bytes into this conversation and queues the file; refused in a
  // hushed place.
  Task<File> attach_generated(std::string name, std::string bytes);

  // --- the tools' state ------------------------------------------------------
  Awaiting awaiting;
  std::optional<std::string> opened_thread;  // set by the open-thread tool
  std::optional<code::Code> code;
  std::optional<std::string> wait_text;
  std::optional<TranscriptCursor> transcript;
  std::map<std::string, FoundFile, std::less<>> found_files;
  std::shared_ptr<web::Web> web;
  bool direct = false;  // set by the session once it knows the conversation's kind

private:
  Task<void> sign_and_publish(std::string type, std::string scope, std::vector<Ref> refs, std::string body);
  void forget_sent(const google::protobuf::RepeatedPtrField<File>& sent);

  zarnet_client::http::Http http_;
  zarnet_client::connection::Connection connection_;
  zarnet_client::Identity identity_;
  std::string channel_;
  std::string thread_;
  std::map<std::string, Someone, std::less<>> people_;
  mutable std::mutex pending_lock_;
  std::vector<File> pending_;
  std::atomic<bool> hushed_{false};
};

}  // namespace zarnet_agent::place
