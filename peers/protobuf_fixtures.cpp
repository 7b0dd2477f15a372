// The C++ side of the protobuf peer check.
//
//   protobuf_fixtures write   prints one JSON line per fixture that this program
//                             encodes: {"name", "type", "hex", "json"}, where json is
//                             what our decoder reads back from those bytes
//   protobuf_fixtures read    reads JSON lines {"type", "hex"} from standard input and
//                             answers each with {"json": ...} or {"error": "..."}
//
// The JSON is libprotobuf's mapping with the schema's field names and enumerations as
// numbers, which the Node side compares with what protobufjs makes of the same bytes.

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "zarnet/agent/v1/agent.pb.h"
#include "zarnet/api/v1/api.pb.h"
#include "zarnet/chat/v1/chat.pb.h"
#include "zarnet/community/v1/community.pb.h"
#include "zarnet/event/v1/event.pb.h"
#include "zarnet/file/v1/file.pb.h"
#include "zarnet/identity/v1/identity.pb.h"
#include "zarnet/moderation/v1/moderation.pb.h"
#include "zarnet/personal/v1/personal.pb.h"
#include "zarnet_proto/pb.hpp"

namespace {

namespace gp = google::protobuf;
namespace api = zarnet::api::v1;
namespace chat = zarnet::chat::v1;
namespace agent = zarnet::agent::v1;
namespace identity = zarnet::identity::v1;
namespace event = zarnet::event::v1;

// Gives two lowercase digits per byte, high half first: 0x5a becomes "5a". The loop variable is
// unsigned so that a byte above 0x7f can't turn into a negative index into digits; 0xff picks
// entry 15 twice.
std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

// The inverse of to_hex, used on the bytes that read() is handed. The text has to be hex digits in
// pairs, as the digits are converted without a check.
std::string from_hex(std::string_view text) {
  // Setting bit 0x20 folds capitals to lowercase, so 'A' (0x41) becomes 'a' (0x61) and gives 10,
  // as 'a' does. "5A" and "5a" both come out as 5 * 16 + 10 = 90.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<char>(nibble(text[i]) * 16 + nibble(text[i + 1])));
  }
  return bytes;
}

// Prints through libprotobuf and parses the text again, so that callers can nest the result as an
// object in their line instead of as a quoted string. In this mapping 64-bit integers are strings
// and bytes are base64, so large counters keep every digit. If printing fails the result is a JSON
// null.
nlohmann::json as_json(const gp::Message& message) {
  gp::util::JsonPrintOptions options;
  // Without this option the keys would be in lowerCamelCase, such as mediaType for media_type.
  options.preserve_proto_field_names = true;
  // Numbers keep named and unnamed enumeration values in one form; otherwise a known value would
  // print as its name.
  options.always_print_enums_as_ints = true;
  std::string text;
  if (!gp::util::MessageToJsonString(message, &text, options).ok()) return nullptr;
  return nlohmann::json::parse(text);
}

// Fills a file entry for the many fixtures that carry one; only the name differs between them. The
// size, 2^40, doesn't fit in 32 bits, and the width is above 2,147,483,647, the largest signed
// 32-bit value, so a reader that narrows either number or takes the width as signed gives
// different JSON.
void file(zarnet::file::v1::File& f, std::string_view name) {
  f.set_hash(std::string(32, '\x5a'));
  f.set_name(std::string(name));
  f.set_size(1ull << 40);
  f.set_media_type("image/png");
  f.set_width(4'000'000'000u);
  f.set_height(3);
}

// The header is set as ready-made bytes, not built from an EventHeader, and the signature is 64
// filler bytes. That is enough here, because the fixtures exercise encoding and nothing in this
// program verifies a signature.
void signed_event(event::SignedEvent& e) {
  e.set_header(std::string("\x08\x01\x12\x01\x63", 5));
  e.set_signature(std::string(64, '\x11'));
  e.set_body("body bytes");
}

void checkpoint(api::SessionCheckpoint& c) {
  c.add_work("read the thread");
  c.add_work("wrote a plan");
  c.set_seen(77);
  c.add_approvals("ap-1");
  c.add_pushes("pu-1");
  c.set_waiting("Waiting for approval.");
  c.set_lifecycle(std::string(32, '\x01'));
  c.set_input_tokens(1'000'000);
  c.set_output_tokens(2000);
  c.set_cached_tokens(300);
  c.set_working(true);
  // This is 2^64 - 1, the largest unsigned 64-bit value, which takes the full ten bytes as a
  // varint. A JavaScript number is exact only up to 2^53, so it can't carry this value without
  // loss.
  c.set_cost_micros(18'446'744'073'709'551'615ull);
}

// Builds the messages in the order in which write() prints them. Values are chosen for encoding
// edge cases and need not make sense together. Some messages are reused inside later ones
// (profile, settings, push, assignment and the git access of claim), so moving a block or changing
// one of these also affects the fixtures further down.
std::vector<std::pair<std::string, std::unique_ptr<gp::Message>>> fixtures() {
  std::vector<std::pair<std::string, std::unique_ptr<gp::Message>>> all;
  // Takes the message by value, so the caller's variable is copied and stays usable for later
  // fixtures. The copy also freezes the content: a field set after add is not in the fixture.
  // decltype(message) is the concrete type, which is needed to construct the object before it is
  // held as a plain gp::Message.
  auto add = [&](std::string name, auto message) {
    all.emplace_back(std::move(name), std::make_unique<decltype(message)>(std::move(message)));
  };

  chat::Message message;
  // Characters of two, three and four UTF-8 bytes make the encoded length, which counts bytes,
  // differ from the number of characters.
  message.set_text("Grüße, 世界 🎉 — *bold*");
  message.add_mentions("did:z:alice");
  message.add_mentions("did:z:c:a:helper");
  message.set_mention_channel(true);
  message.set_also_send_to_channel(true);
  message.mutable_forward()->set_channel("ch-1");
  message.mutable_forward()->set_author("did:z:bob");
  message.mutable_forward()->set_text("original");
  // A negative time shows whether the sign survives; the history and workflow fixtures do the same
  // with -1.
  message.mutable_forward()->set_received_at_ms(-5);
  file(*message.mutable_forward()->add_files(), "old.png");
  message.mutable_poll()->add_options("yes");
  message.mutable_poll()->add_options("no");
  message.mutable_poll()->set_multiple(true);
  file(*message.add_files(), "a.png");
  file(*message.add_files(), "b.png");
  message.add_mention_groups("g-1");
  message.set_mention_agents(true);
  add("chat_message", message);

  chat::Message empty_poll;
  // Calling mutable_poll() is enough to mark the submessage as present, even with nothing set in
  // it. It is encoded with length zero and has to come back as an empty object, not as a missing
  // key. The ping and the empty checkpoint below rely on the same effect.
  empty_poll.mutable_poll();
  add("chat_message_with_empty_poll", empty_poll);

  chat::Edit edit;
  edit.set_text("fixed");
  edit.add_mentions("did:z:alice");
  edit.set_mention_here(true);
  add("chat_edit", edit);

  chat::Vote vote;
  // Zero stays in a repeated field, whereas a plain proto3 number field would leave it out as its
  // default. 300 is above 127 and so needs two varint bytes, while the other two need one each.
  for (std::uint32_t option : {0u, 2u, 300u}) vote.add_options(option);
  add("chat_vote", vote);
  // With no field set there are no bytes to encode, yet the decoded message still has to print as
  // an object.
  add("chat_poll_close", chat::PollClose{});
  chat::Reaction reaction;
  reaction.set_emoji(":party:");
  add("chat_reaction", reaction);

  agent::Activity activity;
  activity.set_session("s-1");
  activity.set_kind(agent::ACTIVITY_KIND_LIFECYCLE);
  activity.set_status(agent::ACTIVITY_STATUS_RUNNING);
  activity.set_summary("working");
  activity.mutable_usage()->set_model("model-x");
  // This is 2^63 + 1. Read as signed it would turn negative, and as a double it would round to
  // 2^63, so either mistake is visible in the JSON.
  activity.mutable_usage()->set_input_tokens(9'223'372'036'854'775'809ull);
  activity.mutable_usage()->set_cost_micros(12);
  add("agent_activity", activity);

  agent::SessionStopped stopped;
  stopped.set_session("s-1");
  // The cast puts a bare number into the enumeration field. It should come through as 9, neither
  // dropped nor replaced by the default.
  stopped.set_reason(static_cast<agent::SessionStopReason>(9));
  add("agent_session_stopped_unknown_reason", stopped);

  agent::SessionStopped negative;
  // Protobuf writes a negative enumeration value sign-extended to 64 bits, so -3 takes ten bytes
  // on the wire. A decoder must cut it back to 32 bits to get -3 again.
  negative.set_reason(static_cast<agent::SessionStopReason>(-3));
  add("agent_session_stopped_negative_reason", negative);

  identity::AgentRegistration registration;
  registration.set_agent("did:z:c:a:helper");
  registration.set_owner("did:z:alice");
  registration.set_instructions("Help with the build.");
  registration.mutable_persona()->set_tone(identity::TONE_PLAYFUL);
  registration.mutable_persona()->set_chattiness(identity::CHATTINESS_BRIEF);
  registration.mutable_persona()->set_emoji(true);
  registration.mutable_persona()->set_signature("— h");
  registration.set_shell(true);
  registration.set_harness(identity::HARNESS_CLAUDE_CODE);
  add("identity_agent_registration", registration);

  identity::Profile profile;
  profile.set_display_name("Helper");
  profile.set_time_zone("Europe/Zurich");
  file(*profile.mutable_avatar(), "face.png");
  // add_fields() appends an entry, and mutable_fields(0) on the next line reaches that same entry.
  // A second add_fields() there would split the field and its value over two entries. The same
  // pairing of add and index 0 is used in the fixtures below.
  profile.add_fields()->set_field("team");
  profile.mutable_fields(0)->set_value("build");
  profile.mutable_creature()->set_body(identity::CREATURE_BODY_DROP);
  profile.mutable_creature()->set_color(identity::CREATURE_COLOR_SLATE);
  profile.mutable_creature()->set_accent(static_cast<identity::CreatureColor>(42));
  add("identity_profile", profile);

  zarnet::personal::v1::Reminder reminder;
  reminder.set_remind_at_ms(1'700'000'000'000);
  reminder.set_text("look again");
  add("personal_reminder", reminder);
  zarnet::personal::v1::AnonymousVote anonymous;
  anonymous.set_channel("ch-1");
  anonymous.add_options(1);
  add("personal_anonymous_vote", anonymous);
  add("moderation_redact", zarnet::moderation::v1::Redact{});

  zarnet::community::v1::Settings settings;
  settings.set_name("Acme");
  settings.set_accent_color("#112233");
  file(*settings.mutable_logo(), "logo.png");
  settings.set_approve_invitations(true);
  settings.add_join_domains("example.org");
  add("community_settings", settings);

  event::EventHeader header;
  header.set_envelope_version(1);
  header.set_community("did:z:c");
  header.set_type("zarnet.chat.v1.Message");
  header.set_body_hash(std::string(32, '\x07'));
  header.set_author("did:z:alice");
  header.set_key_id("did:z:alice#k1");
  header.set_scope("ch-1");
  auto& ref = *header.add_refs();
  ref.set_kind(event::REF_KIND_THREAD_ROOT);
  ref.set_id(std::string(32, '\x09'));
  header.set_created_at_ms(1'700'000'000'123);
  // The count constructor gives sixteen real zero bytes. Only an empty bytes field counts as
  // default, so this one is still encoded.
  header.set_nonce(std::string(16, '\x00'));
  header.set_signature_algorithm(event::SIGNATURE_ALGORITHM_ECDSA_P256_SHA256);
  add("event_header", header);

  api::ServerFrame notification;
  notification.mutable_notification()->set_item(4);
  notification.mutable_notification()->set_reason(api::NOTIFICATION_REASON_MISSED_CALL);
  notification.mutable_notification()->set_alert(true);
  notification.mutable_notification()->set_message(std::string(32, '\x03'));
  // Above 2^63 - 1, about 9.22 * 10^18, so the sequence number has to be read as unsigned.
  notification.mutable_notification()->mutable_event()->set_seq(18'000'000'000'000'000'000ull);
  // The two mutable_event() calls are different levels: the outer event carries seq, and the inner
  // one is the SignedEvent.
  signed_event(*notification.mutable_notification()->mutable_event()->mutable_event());
  add("server_frame_notification", notification);

  api::ServerFrame rejected;
  rejected.mutable_rejected()->set_event_id(std::string(32, '\x02'));
  rejected.mutable_rejected()->set_code(static_cast<api::ErrorCode>(12));
  rejected.mutable_rejected()->set_message("no");
  rejected.mutable_rejected()->set_retry_after_ms(250);
  rejected.mutable_rejected()->add_blocking_scopes("ch-2");
  add("server_frame_rejected_unknown_code", rejected);

  api::ServerFrame presence;
  presence.mutable_presence()->set_complete(true);
  presence.mutable_presence()->add_people()->set_did("did:z:alice");
  presence.mutable_presence()->mutable_people(0)->set_state(api::PRESENCE_STATE_AWAY);
  add("server_frame_presence", presence);

  api::ClientFrame hello;
  hello.mutable_hello()->set_session_token("token");
  hello.mutable_hello()->mutable_client_info()->set_name("zarnet-client");
  hello.mutable_hello()->mutable_client_info()->set_version("0.0.0");
  add("client_frame_hello", hello);

  api::ClientFrame publish;
  signed_event(*publish.mutable_publish()->mutable_event());
  publish.mutable_publish()->set_deliver_at_ms(1'700'000'000'000);
  add("client_frame_publish_scheduled", publish);

  api::ClientFrame ping;
  ping.mutable_ping();
  add("client_frame_ping", ping);

  api::HistoryResponse history;
  auto& view = *history.add_messages();
  signed_event(*view.mutable_event()->mutable_event());
  view.mutable_event()->set_seq(3);
  view.set_edit_count(1);
  view.add_reactions()->set_emoji("👍");
  view.mutable_reactions(0)->add_authors("did:z:bob");
  view.mutable_poll()->add_counts(2);
  view.mutable_poll()->add_counts(0);
  // The zero is an element of a repeated field, so it must show up as a list of one entry, not as
  // an empty list.
  view.mutable_poll()->add_mine(0);
  view.mutable_poll()->add_voters_by_option()->add_voters("did:z:bob");
  // Appends a second message with only this flag set, so the list mixes a full entry with a nearly
  // empty one.
  history.add_messages()->set_deleted(true);
  history.set_more(true);
  history.set_as_of_seq(99);
  history.add_agent_events()->set_received_at_ms(-1);
  add("api_history_response", history);

  api::ListPeopleResponse people;
  auto& person = *people.add_people();
  person.set_did("did:z:c:a:helper");
  person.set_role(api::MEMBER_ROLE_WRITER);
  person.set_active(true);
  *person.mutable_profile() = profile;
  person.mutable_status()->set_emoji("🚀");
  person.mutable_status()->set_until_ms(5);
  person.set_presence(api::PRESENCE_STATE_ACTIVE);
  person.set_agent_owner("did:z:alice");
  add("api_list_people_response", people);

  api::GetCommunityResponse community;
  community.set_did("did:z:c");
  *community.mutable_settings() = settings;
  community.add_profile_fields()->set_id("team");
  community.add_groups()->set_handle("builders");
  community.mutable_groups(0)->add_members("did:z:alice");
  community.add_emoji()->set_name("party");
  file(*community.mutable_emoji(0)->mutable_image(), "party.gif");
  community.set_seq(12);
  add("api_get_community_response", community);

  api::ListChannelsResponse channels;
  channels.add_channels()->set_id("ch-1");
  channels.mutable_channels(0)->set_kind(zarnet::channel::v1::CHANNEL_KIND_DIRECT);
  channels.mutable_channels(0)->set_posting(zarnet::channel::v1::POSTING_ADMINS);
  channels.mutable_channels(0)->add_members("did:z:alice");
  channels.mutable_channels(0)->set_member_count(2);
  add("api_list_channels_response", channels);

  api::AgentFlowResponse flow;
  flow.add_conversations()->set_channel("ch-1");
  flow.mutable_conversations(0)->set_here(true);
  flow.mutable_conversations(0)->add_blocking()->set_restricted(true);
  flow.add_read()->set_name("secret");
  flow.set_egress_locked(true);
  add("api_agent_flow_response", flow);

  api::WaitDecisionsResponse decisions;
  auto& approval = *decisions.add_approvals();
  approval.set_id("ap-1");
  approval.set_thread_root(std::string(32, '\x04'));
  approval.set_state(api::APPROVAL_STATE_APPROVED);
  approval.set_decided_by("did:z:alice");
  // A reference into decisions. It stays valid after add has copied that response, and the claim
  // push fixture below copies the finished push from it.
  auto& push = *decisions.add_pushes();
  push.set_id("pu-1");
  push.set_branch("fix");
  push.set_diff_cut(true);
  push.add_sources()->set_channel("ch-1");
  push.set_state(static_cast<api::PushState>(6));
  push.set_pull_request_url("https://git.example/pr/1");
  push.set_created_at_ms(1);
  add("api_wait_decisions_response", decisions);

  api::SaveCheckpointRequest save;
  checkpoint(*save.mutable_checkpoint());
  save.set_pause(true);
  add("api_save_checkpoint_request", save);
  api::SaveCheckpointRequest save_empty;
  save_empty.mutable_checkpoint();
  add("api_save_checkpoint_request_empty", save_empty);

  api::SessionLaunch launch;
  launch.set_server("http://host.internal:8080");
  // A reference into launch, so the lines below fill the launch message itself, and all of them
  // must run before add copies it. The claim fixture then copies the same assignment, including
  // its checkpoint.
  auto& assignment = *launch.mutable_assignment();
  assignment.set_session("s-1");
  assignment.set_agent("did:z:c:a:helper");
  assignment.set_channel("ch-1");
  assignment.set_thread_root(std::string(32, '\x05'));
  assignment.set_name("Helper");
  assignment.mutable_model()->set_provider("acme");
  assignment.mutable_model()->set_api(api::MODEL_API_OPENAI_COMPATIBLE);
  assignment.mutable_model()->set_base_url("http://relay/abc");
  assignment.mutable_model()->set_model("m-1");
  assignment.mutable_model()->set_input_price(0.25);
  assignment.mutable_model()->set_output_price(15.0);
  // 0.25 and 15.0 are exact in binary but 0.1 is not, so this price shows whether both sides
  // arrive at the same decimal from a rounded value.
  assignment.mutable_model()->set_cached_input_price(0.1);
  assignment.mutable_model()->set_vision(true);
  assignment.set_instructions("Be brief.");
  assignment.set_requested_by("did:z:alice");
  assignment.mutable_persona()->set_tone(identity::TONE_FORMAL);
  assignment.mutable_limits()->set_memory_mb(2048);
  assignment.mutable_limits()->set_wall_secs(60);
  assignment.set_shell(true);
  assignment.set_git(true);
  assignment.add_git_remotes("origin");
  assignment.set_over_budget("");
  checkpoint(*assignment.mutable_checkpoint());
  assignment.set_harness(identity::HARNESS_CLAUDE_CODE);
  launch.mutable_started()->set_session_token("st");
  launch.mutable_started()->set_key_id("did:z:c:a:helper#s-1");
  launch.mutable_started()->set_expires_at_ms(1'700'086'400'000);
  launch.set_key_secret(std::string(32, '\x7f'));
  launch.set_idle_secs(600);
  launch.set_model_token("mt");
  launch.set_web_proxy("http://session:pw@host:3128");
  launch.set_git_relay("http://host:8080/git/t");
  launch.set_acp_command("agent-acp");
  launch.add_acp_args("--verbose");
  launch.add_acp_args("");
  add("api_session_launch", launch);

  api::ClaimSessionResponse claim;
  *claim.mutable_assignment() = assignment;
  claim.set_model_key("sk-1");
  claim.add_git()->set_name("origin");
  claim.mutable_git(0)->set_url("https://gitlab.example/a/b.git");
  claim.mutable_git(0)->set_host(api::GIT_HOST_GITLAB);
  claim.mutable_git(0)->set_token("t");
  add("api_claim_session_response", claim);

  api::ClaimPushResponse claim_push;
  *claim_push.mutable_push() = push;
  // The explicit length is needed because the first byte is NUL, which would otherwise end the
  // string at length zero. 0xff never occurs in UTF-8, so these bytes fit a bytes field but not a
  // string field.
  claim_push.set_bundle(std::string("\x00\xff\x10", 3));
  *claim_push.mutable_access() = claim.git(0);
  claim_push.set_agent_name("Helper");
  add("api_claim_push_response", claim_push);

  api::FileTextResponse text;
  text.set_status(api::FILE_TEXT_STATUS_READY);
  text.add_segments()->set_locator("page 1");
  text.mutable_segments(0)->set_text("Hello");
  text.set_total_segments(4);
  text.set_more(true);
  add("api_file_text_response", text);

  api::CallHistoryResponse calls;
  calls.add_calls()->set_call_id("c-1");
  calls.mutable_calls(0)->set_video(true);
  calls.mutable_calls(0)->set_end_reason(zarnet::call::v1::CALL_END_REASON_MISSED);
  // 2^32 - 1, the largest unsigned 32-bit value; read as signed it would be -1.
  calls.mutable_calls(0)->set_duration_secs(4'294'967'295u);
  add("api_call_history_response", calls);

  api::RunWorkflowResponse run;
  run.mutable_run()->set_id("r-1");
  run.mutable_run()->set_status(api::WORKFLOW_RUN_STATUS_CANCELLED);
  run.mutable_run()->set_finished_at_ms(-1);
  add("api_run_workflow_response", run);

  api::ErrorResponse error;
  // Another negative enumeration value, this time beside ordinary fields, so a decoder that
  // misjudges its ten bytes would also misread what follows.
  error.set_code(static_cast<api::ErrorCode>(-7));
  error.set_message("not today");
  error.set_retry_after_ms(1);
  add("api_error_response_negative_code", error);
  return all;
}

// Takes the JSON from a decoded copy instead of from the fixture itself, so each line states what
// the bytes say. The first fixture that our decoder refuses ends the run with status 1 and a
// message on standard error; lines printed before it stay in the output.
int write() {
  for (const auto& [name, message] : fixtures()) {
    const std::string bytes = zarnet_proto::pb::encode(*message);
    // New() makes an empty message of the same concrete type as the fixture, and the caller owns
    // it. That lets one loop handle every type through the base class.
    std::unique_ptr<gp::Message> read(message->New());
    if (auto done = zarnet_proto::pb::decode(bytes, *read); !done) {
      std::cerr << name << ": " << done.error().text() << "\n";
      return 1;
    }
    nlohmann::json line{{"name", name},
                        {"type", message->GetDescriptor()->full_name()},
                        {"hex", to_hex(bytes)},
                        {"json", as_json(*read)}};
    // dump() without an indent writes no line breaks and escapes those inside strings, which keeps
    // each fixture on one line.
    std::cout << line.dump() << "\n";
  }
  return 0;
}

// Finds the type at run time by its full name, such as zarnet.chat.v1.Message, among the message
// types linked into this program. An unknown type or refused bytes yield an error answer and the
// loop goes on, so one bad message doesn't stop the rest. Each line itself must be a JSON object
// with the strings type and hex.
int read() {
  const gp::DescriptorPool& pool = *gp::DescriptorPool::generated_pool();
  gp::MessageFactory& factory = *gp::MessageFactory::generated_factory();
  for (std::string text; std::getline(std::cin, text);) {
    // A blank line gets no answer, so answers match the non-blank lines in order.
    if (text.empty()) continue;
    const nlohmann::json request = nlohmann::json::parse(text);
    const gp::Descriptor* type = pool.FindMessageTypeByName(request.at("type").get<std::string>());
    nlohmann::json answer;
    if (type == nullptr) {
      answer["error"] = "unknown message type";
    } else {
      // The prototype is a shared default instance owned by the factory. New() gives a separate
      // message to decode into, which the unique_ptr frees.
      std::unique_ptr<gp::Message> message(factory.GetPrototype(type)->New());
      // done is declared in the condition, so it is still in scope in the else branch, where it
      // holds the error.
      if (auto done = zarnet_proto::pb::decode(from_hex(request.at("hex").get<std::string>()), *message)) {
        answer["json"] = as_json(*message);
      } else {
        answer["error"] = done.error().text();
      }
    }
    std::cout << answer.dump() << "\n";
  }
  return 0;
}

}  // namespace

// With no argument the mode is empty and matches neither word, so it ends in the usage text like
// an unknown mode. Status 2 tells wrong usage apart from the 1 that write() returns for a fixture
// that can't be decoded.
int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "write") return write();
  if (mode == "read") return read();
  std::cerr << "usage: protobuf_fixtures write|read\n";
  return 2;
}
