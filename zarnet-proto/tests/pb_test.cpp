/*
 * Tests the protobuf decoder and encoder with byte strings written by hand. examples() pairs
 * accepted bytes with the message they must decode to, and broken() pairs refused bytes with the
 * fault and the text they must report; each list drives one parameterised test that works through
 * the generic Message interface. Small helpers build keys, lengths and nested groups for inputs
 * too long to type. The closing tests cover the table of fault texts, what a decode leaves in its
 * target, and the names of error codes.
 */
#include "zarnet_proto/pb.hpp"

#include <cctype>
#include <climits>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "zarnet/agent/v1/agent.pb.h"
#include "zarnet/api/v1/api.pb.h"
#include "zarnet/chat/v1/chat.pb.h"
#include "zarnet/event/v1/event.pb.h"
#include "zarnet/file/v1/file.pb.h"
#include "zarnet/moderation/v1/moderation.pb.h"
#include "zarnet/personal/v1/personal.pb.h"

namespace zarnet_proto::pb {
namespace {

namespace gp = google::protobuf;
namespace api = zarnet::api::v1;
namespace chat = zarnet::chat::v1;
namespace agent = zarnet::agent::v1;

// "50 01" as bytes; blanks are for the reader.
std::string hex(std::string_view text) {
  // Digits are paired across blanks, so the text needs an even number of them; a single one left
  // over adds no byte. Nothing checks for characters that are not hex digits.
  std::string bytes;
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    const int nibble = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
    // -1 means that no first digit is waiting. For "5a" the 5 is kept, then 5 * 16 + 10 gives the
    // byte 5A.
    if (high < 0) {
      high = nibble;
    } else {
      bytes.push_back(static_cast<char>(high * 16 + nibble));
      high = -1;
    }
  }
  return bytes;
}

std::string varint(std::uint64_t value) {
  std::string bytes;
  // Writes seven bits at a time, lowest first. 1000 gives 68 with the high bit set, E8, and then
  // 1000 >> 7 = 7, so E8 07.
  for (;; value >>= 7) {
    // Zero ends here at once and still takes one byte, 00.
    if (value < 0x80) {
      bytes.push_back(static_cast<char>(value));
      return bytes;
    }
    bytes.push_back(static_cast<char>((value & 0x7F) | 0x80));
  }
}

// The low three bits hold the wire type. Field 11 as the start of a group is 11 * 8 + 3, or 5B,
// and its end is 5C.
std::string key(std::uint32_t number, std::uint32_t wire_type) { return varint((number << 3) | wire_type); }

// `levels` groups of field `number`, each inside the one before.
std::string nested_groups(int levels, std::uint32_t number = 11) {
  // Start keys come first and end keys after them, so two levels of field 11 are 5B 5B 5C 5C. One
  // number serves for all levels, since an end key must match the innermost open group.
  std::string bytes;
  for (int i = 0; i < levels; ++i) bytes += key(number, 3);
  for (int i = 0; i < levels; ++i) bytes += key(number, 4);
  return bytes;
}

std::string delimited(std::uint32_t number, const std::string& inside) {
  // The length counts the bytes of inside, without the key and without the length itself.
  return key(number, 2) + varint(inside.size()) + inside;
}

// Fills a concrete message and returns it through the base class, so one table can hold many
// message types. The fill function runs before make returns, so it may capture locals by
// reference.
template <typename M>
std::shared_ptr<const gp::Message> make(const std::function<void(M&)>& fill) {
  auto message = std::make_shared<M>();
  fill(*message);
  return message;
}

// One accepted input. Copies share the message, which is const and never changed after make. The
// name becomes part of a test name, so it must be unique and keep to letters, digits and
// underscores.
struct Example {
  std::string name;
  std::string bytes;
  std::shared_ptr<const gp::Message> message;  // what the bytes decode to
  bool canonical;                              // the message encodes to exactly these bytes
};

// Lists accepted inputs. A row is marked non-canonical when encoding its message gives other bytes
// than the ones read: unknown fields are dropped, fields are put in number order, repeated numbers
// are packed and doubled fields become one.
std::vector<Example> examples() {
  std::vector<Example> all;
  auto add = [&](std::string name, std::string bytes, std::shared_ptr<const gp::Message> message,
                 bool canonical) { all.push_back({std::move(name), std::move(bytes), std::move(message), canonical}); };

  // Event bodies.
  add("message_with_only_mention_agents", hex("50 01"),
      make<chat::Message>([](auto& m) { m.set_mention_agents(true); }), true);
  add("poll_close_is_empty", "", make<chat::PollClose>([](auto&) {}), true);
  add("redact_is_empty", "", make<zarnet::moderation::v1::Redact>([](auto&) {}), true);
  // One vote serves two rows. 0A 02 00 02 holds both options under one length, while 08 00 08 02
  // repeats the key for each. Both must be read, and the packed form is what gets written. Option
  // 0 survives, because zeros are left out of single fields but not out of lists.
  const auto vote = make<chat::Vote>([](auto& m) {
    m.add_options(0);
    m.add_options(2);
  });
  add("vote_packed", hex("0A 02 00 02"), vote, true);
  add("vote_unpacked", hex("08 00 08 02"), vote, false);
  add("anonymous_vote", hex("0A 01 63 12 01 01"), make<zarnet::personal::v1::AnonymousVote>([](auto& m) {
        m.set_channel("c");
        m.add_options(1);
      }),
      true);
  // Nested lengths have to be counted again after any change: 32 10 announces the 16 bytes of
  // forward, 3A 07 the 7 of the poll and 42 0F the 15 of the file.
  add("message_every_field_in_order",
      hex("0A 02 68 69  12 01 61  12 01 62  18 01  20 01  28 01"
          "32 10 0A 01 63 12 01 64 1A 01 65 20 01 2A 03 12 01 66"
          "3A 07 0A 01 78 10 01 18 01"
          "42 0F 0A 01 01 12 01 6E 18 02 22 01 6D 28 03 30 04"
          "4A 01 67  50 01"),
      make<chat::Message>([](auto& m) {
        m.set_text("hi");
        m.add_mentions("a");
        m.add_mentions("b");
        m.set_mention_channel(true);
        m.set_mention_here(true);
        m.set_also_send_to_channel(true);
        auto& forward = *m.mutable_forward();
        forward.set_channel("c");
        forward.set_author("d");
        forward.set_text("e");
        forward.set_received_at_ms(1);
        forward.add_files()->set_name("f");
        auto& poll = *m.mutable_poll();
        poll.add_options("x");
        poll.set_anonymous(true);
        poll.set_multiple(true);
        auto& file = *m.add_files();
        file.set_hash("\x01");
        file.set_name("n");
        file.set_size(2);
        file.set_media_type("m");
        file.set_width(3);
        file.set_height(4);
        m.add_mention_groups("g");
        m.set_mention_agents(true);
      }),
      true);
  // Text is a single value, so "y" replaces "x". The poll is a message, so its two parts merge:
  // options a and b are joined in order, and each part adds one flag.
  add("message_poll_twice_merges_and_last_text_wins",
      hex("0A 01 78  3A 05 0A 01 61 10 01  0A 01 79  3A 05 0A 01 62 18 01"),
      make<chat::Message>([](auto& m) {
        m.set_text("y");
        m.mutable_poll()->add_options("a");
        m.mutable_poll()->add_options("b");
        m.mutable_poll()->set_anonymous(true);
        m.mutable_poll()->set_multiple(true);
      }),
      false);
  // The keys 58, 59, 5A, 5B and 5D are field 11 as varint, 8 bytes, length-prefixed, group and 4
  // bytes. Each has its own way to find its end, so skipping it wrongly would break whatever comes
  // after.
  add("message_unknown_field_11_of_every_wire_type",
      hex("0A 01 74  58 96 01  59 01 02 03 04 05 06 07 08  5A 02 AB CD  5B 08 01 5C  5D 01 02 03 04"),
      make<chat::Message>([](auto& m) { m.set_text("t"); }), false);
  // The text ends in a zero byte, so the literal needs its explicit length: 2 + 1 + 2 + 3 + 4 + 1
  // = 13 bytes, the 0D in front.
  add("message_text_in_utf8", hex("0A 0D C3 BC 6E C3 AF E2 82 AC F0 9F 98 80 00"),
      make<chat::Message>([](auto& m) { m.set_text(std::string("\u00fcn\u00ef\u20ac\U0001F600\0", 13)); }), true);
  // The deepest nesting that still passes; broken() has the same input with 101 levels.
  add("message_100_nested_groups_pass", nested_groups(100), make<chat::Message>([](auto&) {}), false);
  // The poll itself counts as one level, so 99 groups inside it reach the limit of 100.
  add("message_poll_with_99_nested_groups_passes", delimited(7, nested_groups(99, 4)),
      make<chat::Message>([](auto& m) { m.mutable_poll(); }), false);
  // The varint is 5 + 2^32. A 32-bit field keeps the low half, which is 5, and accepts the rest
  // without an error.
  add("file_width_above_32_bits_keeps_low_bits", hex("28 85 80 80 80 10"),
      make<zarnet::file::v1::File>([](auto& m) { m.set_width(5); }), false);
  add("session_started", hex("0A 01 73 12 01 72"), make<agent::SessionStarted>([](auto& m) {
        m.set_session("s");
        m.set_requested_by("r");
      }),
      true);
  add("session_stopped", hex("0A 01 73 10 03"), make<agent::SessionStopped>([](auto& m) {
        m.set_session("s");
        m.set_reason(agent::SESSION_STOP_REASON_LIMIT);
      }),
      true);
  // A negative enum value is widened to 64 bits before it is written, so -1 takes ten bytes and
  // not five.
  add("session_stopped_negative_reason_is_sign_extended", hex("0A 01 73 10 FF FF FF FF FF FF FF FF FF 01"),
      make<agent::SessionStopped>([](auto& m) {
        m.set_session("s");
        m.set_reason(static_cast<agent::SessionStopReason>(-1));
      }),
      true);
  // Nested usage is 11 bytes long, the 0B after 32. Its five members are numbered 1 to 5 within
  // Usage, apart from the numbers of the activity.
  add("activity_lifecycle_with_usage", hex("0A 01 73 10 04 20 03 2A 02 6F 6B 32 0B 0A 01 6D 10 01 18 02 20 03 28 04"),
      make<agent::Activity>([](auto& m) {
        m.set_session("s");
        m.set_kind(agent::ACTIVITY_KIND_LIFECYCLE);
        m.set_status(agent::ACTIVITY_STATUS_DONE);
        m.set_summary("ok");
        auto& usage = *m.mutable_usage();
        usage.set_model("m");
        usage.set_input_tokens(1);
        usage.set_output_tokens(2);
        usage.set_cached_tokens(3);
        usage.set_cost_micros(4);
      }),
      true);
  // A nested message that is set but empty is still written, as key and length 0. That keeps
  // "usage with nothing in it" apart from "no usage".
  add("activity_with_empty_usage", hex("32 00"), make<agent::Activity>([](auto& m) { m.mutable_usage(); }), true);
  // The signed envelope's worked example: libprotobuf writes the header canonically.
  add("event_header_worked_example",
      hex("08 01 12 01 63 1a 01 74 22 20 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
          "2a 01 61 32 01 6b 3a 01 73 52 10 00000000000000000000000000000000 58 01"),
      make<zarnet::event::v1::EventHeader>([](auto& m) {
        m.set_envelope_version(1);
        m.set_community("c");
        m.set_type("t");
        m.set_body_hash(hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
        m.set_author("a");
        m.set_key_id("k");
        m.set_scope("s");
        m.set_nonce(std::string(16, '\0'));
        m.set_signature_algorithm(zarnet::event::v1::SIGNATURE_ALGORITHM_ED25519);
      }),
      true);

  // WebSocket frames.
  add("client_ping_with_nonce_0", hex("3A 00"), make<api::ClientFrame>([](auto& m) { m.mutable_ping(); }), true);
  // Not being away is the default and leaves the inner message empty. The frame still has to name
  // its member, hence 42 00.
  add("client_set_presence_not_away", hex("42 00"),
      make<api::ClientFrame>([](auto& m) { m.mutable_set_presence(); }), true);
  add("client_set_presence_away", hex("42 02 08 01"),
      make<api::ClientFrame>([](auto& m) { m.mutable_set_presence()->set_away(true); }), true);
  add("client_unsubscribe_1", hex("2A 02 08 01"),
      make<api::ClientFrame>([](auto& m) { m.mutable_unsubscribe()->set_sub_id(1); }), true);
  // Without a delivery time the publish holds the event alone: 11 bytes, of which 9 are the
  // event's three fields.
  add("client_publish_now_has_no_field_2", hex("1A 0B 0A 09 0A 01 68 12 01 73 1A 01 62"),
      make<api::ClientFrame>([](auto& m) {
        auto& event = *m.mutable_publish()->mutable_event();
        event.set_header("h");
        event.set_signature("s");
        event.set_body("b");
      }),
      true);
  // The event is empty but present, so 0A 00 comes before the time. E8 07 is 1000.
  add("client_publish_scheduled", hex("1A 05 0A 00 10 E8 07"), make<api::ClientFrame>([](auto& m) {
        m.mutable_publish()->mutable_event();
        m.mutable_publish()->set_deliver_at_ms(1000);
      }),
      true);
  add("client_subscribe", hex("22 0B 08 01 12 01 63 1A 01 74 20 E8 07"), make<api::ClientFrame>([](auto& m) {
        auto& subscribe = *m.mutable_subscribe();
        subscribe.set_sub_id(1);
        subscribe.add_scopes("c");
        subscribe.add_types("t");
        subscribe.set_from_seq(1000);
      }),
      true);
  // A frame holds one member at a time, so the later event replaces the ack. The ack is gone from
  // the re-encoding, which makes the row non-canonical.
  add("server_ack_then_event_is_the_event", hex("1A 02 10 01  2A 02 08 07"),
      make<api::ServerFrame>([](auto& m) { m.mutable_event()->set_sub_id(7); }), false);
  // The same member twice is merged, not replaced: sub_id 7 comes from the first part and seq 9
  // from the second.
  add("server_same_member_twice_merges", hex("2A 02 08 07  2A 02 10 09"), make<api::ServerFrame>([](auto& m) {
        m.mutable_event()->set_sub_id(7);
        m.mutable_event()->set_seq(9);
      }),
      false);
  // Field 14 is unknown here, so the bytes decode without error to a frame with no member set.
  // Code that handles frames must expect that.
  add("server_only_field_14_has_no_member", hex("72 00"), make<api::ServerFrame>([](auto&) {}), false);
  // Three bytes are accepted as an event id. Decoding checks the encoding and leaves the length of
  // an id to others.
  add("server_ack_with_short_event_id", hex("1A 07 0A 03 01 02 03 10 05"), make<api::ServerFrame>([](auto& m) {
        m.mutable_ack()->set_event_id(hex("01 02 03"));
        m.mutable_ack()->set_seq(5);
      }),
      true);
  add("server_welcome_without_community", hex("0A 05 0A 01 AA 10 02"), make<api::ServerFrame>([](auto& m) {
        m.mutable_welcome()->set_challenge(hex("AA"));
        m.mutable_welcome()->set_server_time_ms(2);
      }),
      true);
  // 48 01 is field 9 within the signed event, three messages deep. Dropping it shortens all the
  // enclosing lengths on re-encoding.
  add("server_notification_skips_unknown_field_in_signed_event",
      hex("62 0B 32 09 10 01 1A 05 0A 01 68 48 01"), make<api::ServerFrame>([](auto& m) {
        auto& event = *m.mutable_notification()->mutable_event();
        event.set_seq(1);
        event.mutable_event()->set_header("h");
      }),
      false);
  add("server_presence_complete_without_people", hex("6A 02 10 01"),
      make<api::ServerFrame>([](auto& m) { m.mutable_presence()->set_complete(true); }), true);
  // 12 is not a named error code, but decoding keeps the number as it came. Mapping it to a known
  // one is left to read_error_code.
  add("server_rejected_keeps_code_12", hex("22 0D 0A 01 01 10 0C 1A 01 6D 20 05 2A 01 73"),
      make<api::ServerFrame>([](auto& m) {
        auto& rejected = *m.mutable_rejected();
        rejected.set_event_id(hex("01"));
        rejected.set_code(static_cast<api::ErrorCode>(12));
        rejected.set_message("m");
        rejected.set_retry_after_ms(5);
        rejected.add_blocking_scopes("s");
      }),
      true);
  // 1500 is 11 * 128 + 92, so it is written as DC 0B.
  add("server_error", hex("5A 0D 08 06 12 04 73 6C 6F 77 18 DC 0B 20 02"), make<api::ServerFrame>([](auto& m) {
        auto& error = *m.mutable_error();
        error.set_code(api::ERROR_CODE_RATE_LIMITED);
        error.set_message("slow");
        error.set_retry_after_ms(1500);
        error.set_sub_id(2);
      }),
      true);

  // Conversation and agent answers.
  add("message_view_of_deleted_message", hex("0A 0A 10 04 1A 06 0A 01 68 12 01 73 18 01"),
      make<api::MessageView>([](auto& m) {
        m.mutable_event()->set_seq(4);
        m.mutable_event()->mutable_event()->set_header("h");
        m.mutable_event()->mutable_event()->set_signature("s");
        m.set_deleted(true);
      }),
      true);
  // Messages and agent events alternate on the wire. Order is kept within each list, but not
  // between the two: the encoder writes all messages before the agent events.
  add("history_interleaved_lists_keep_arrival_order", hex("0A 02 18 01  22 02 10 05  0A 02 20 02  22 02 10 06"),
      make<api::HistoryResponse>([](auto& m) {
        m.add_messages()->set_deleted(true);
        m.add_agent_events()->set_seq(5);
        m.add_messages()->set_edit_count(2);
        m.add_agent_events()->set_seq(6);
      }),
      false);
  add("person_without_profile", hex("0A 01 70 18 01"), make<api::PersonInfo>([](auto& m) {
        m.set_did("p");
        m.set_active(true);
      }),
      true);
  // The zero in the middle must stay in place, since a count belongs to an option by its position.
  const auto counts = make<api::PollResults>([](auto& m) {
    m.add_counts(1);
    m.add_counts(0);
    m.add_counts(3);
  });
  add("poll_results_counts_packed", hex("0A 03 01 00 03"), counts, true);
  add("poll_results_counts_unpacked", hex("08 01 08 00 08 03"), counts, false);
  // Default values are not written, so a request with nothing set has no bytes at all.
  add("find_notes_defaults_are_the_empty_body", "", make<api::FindNotesRequest>([](auto&) {}), true);
  add("note_withheld_without_text", hex("0A 01 6E 28 01"), make<api::AgentNote>([](auto& m) {
        m.set_id("n");
        m.set_withheld(true);
      }),
      true);
  // Field 2 arrives before field 1. A reader must take fields in any order, while the encoder
  // writes conversations first.
  add("flow_read_before_conversations", hex("12 03 0A 01 72  0A 03 0A 01 63"), make<api::AgentFlowResponse>([](auto& m) {
        m.add_conversations()->set_channel("c");
        m.add_read()->set_channel("r");
      }),
      false);
  add("flow_source_skips_field_4", hex("0A 01 63 20 01"),
      make<api::FlowSource>([](auto& m) { m.set_channel("c"); }), false);

  // Refusals.
  add("error_response_empty", "", make<api::ErrorResponse>([](auto&) {}), true);
  add("error_response_code_12_is_kept", hex("08 0C"),
      make<api::ErrorResponse>([](auto& m) { m.set_code(static_cast<api::ErrorCode>(12)); }), true);
  // Like the stop reason above, -1 is sign-extended to ten bytes, and it is kept although no code
  // has that value.
  add("error_response_negative_code_is_kept", hex("08 FF FF FF FF FF FF FF FF FF 01"),
      make<api::ErrorResponse>([](auto& m) { m.set_code(static_cast<api::ErrorCode>(-1)); }), true);
  // Code 0 is the default and is left out, so a wait can arrive without a code.
  add("error_response_wait_without_code", hex("18 E8 07"),
      make<api::ErrorResponse>([](auto& m) { m.set_retry_after_ms(1000); }), true);
  // The refusal that both rows below must give, whatever the order of the fields.
  const auto refusal = make<api::ErrorResponse>([](auto& m) {
    m.set_code(api::ERROR_CODE_FLOW_BLOCKED);
    m.set_message("y");
    m.set_retry_after_ms(5);
    m.add_blocking_scopes("a");
    m.add_blocking_scopes("b");
  });
  add("error_response_in_order", hex("08 03 12 01 79 18 05 22 01 61 22 01 62"), refusal, true);
  // Code 2 gives way to 3 and "x" to "y", while both scopes stay because they form a list. 38 09
  // is unknown field 7, placed between known ones to show that reading goes on after it.
  add("error_response_any_order_last_wins_unknown_between",
      hex("22 01 61  18 05  12 01 78  08 02  38 09  12 01 79  08 03  22 01 62"), refusal, false);

  // Files, calls, approvals, pushes and checkpoints.
  add("file_text_encrypted_without_segments", hex("08 03 2A 01 6E"), make<api::FileTextResponse>([](auto& m) {
        m.set_status(api::FILE_TEXT_STATUS_ENCRYPTED);
        m.set_note("n");
      }),
      true);
  add("call_still_going", hex("0A 01 63 12 01 70 18 01 20 01"), make<api::CallRecord>([](auto& m) {
        m.set_call_id("c");
        m.set_started_by("p");
        m.set_started_at_ms(1);
        m.set_audio(true);
      }),
      true);
  add("upload_answer_without_file", "", make<api::UploadFileResponse>([](auto&) {}), true);
  // The checkpoint is set but empty, which must come out as 0A 00 and not as an empty request.
  add("checkpoint_request_always_carries_the_checkpoint", hex("0A 00"),
      make<api::SaveCheckpointRequest>([](auto& m) { m.mutable_checkpoint(); }), true);
  // The checkpoint takes 27 bytes, the 1B in front. The closing 10 01 is outside it and belongs to
  // the request as pause, not to seen, which has the same number within.
  add("checkpoint_request_every_field_in_order",
      hex("0A 1B 0A 01 77 10 01 1A 01 61 22 01 70 2A 01 78 32 01 01 38 02 40 03 48 04 50 01 58 05  10 01"),
      make<api::SaveCheckpointRequest>([](auto& m) {
        auto& checkpoint = *m.mutable_checkpoint();
        checkpoint.add_work("w");
        checkpoint.set_seen(1);
        checkpoint.add_approvals("a");
        checkpoint.add_pushes("p");
        checkpoint.set_waiting("x");
        checkpoint.set_lifecycle("\x01");
        checkpoint.set_input_tokens(2);
        checkpoint.set_output_tokens(3);
        checkpoint.set_cached_tokens(4);
        checkpoint.set_working(true);
        checkpoint.set_cost_micros(5);
        m.set_pause(true);
      }),
      true);
  // The values are hex: 0A is 10 and 14 is 20. The unset cost leaves no trace.
  add("checkpoint_tokens_without_cost", hex("38 0A 40 14"), make<api::SessionCheckpoint>([](auto& m) {
        m.set_input_tokens(10);
        m.set_output_tokens(20);
      }),
      true);
  add("wait_decisions_nothing_decided", "", make<api::WaitDecisionsResponse>([](auto&) {}), true);
  add("push_keeps_unknown_state_6", hex("70 06"),
      make<api::AgentPush>([](auto& m) { m.set_state(static_cast<api::PushState>(6)); }), true);

  // The runner's messages and the launch.
  add("model_endpoint_writes_only_nonzero_prices", hex("10 01 22 01 6D 29 00 00 00 00 00 00 08 40 40 01"),
      make<api::ModelEndpoint>([](auto& m) {
        m.set_api(api::MODEL_API_ANTHROPIC);
        m.set_model("m");
        m.set_input_price(3.0);
        m.set_vision(true);
      }),
      true);
  add("claim_without_assignment", hex("12 01 6B 1A 03 0A 01 6F"), make<api::ClaimSessionResponse>([](auto& m) {
        m.set_model_key("k");
        m.add_git()->set_name("o");
      }),
      true);
  // From field 16 on a key needs two bytes: 16 * 8 = 128 is written as 80 01, and the value 02
  // follows.
  add("assignment_harness_2", hex("80 01 02"),
      make<api::SessionAssignment>([](auto& m) { m.set_harness(zarnet::identity::v1::HARNESS_CLAUDE_CODE); }), true);
  add("assignment_keeps_unknown_harness_7", hex("80 01 07"),
      make<api::SessionAssignment>([](auto& m) { m.set_harness(static_cast<zarnet::identity::v1::Harness>(7)); }),
      true);
  // 500 is 3 * 128 + 116, or F4 03. The other limits are zero and are not written.
  add("sandbox_limits_leave_zero_out", hex("08 F4 03"),
      make<api::SandboxLimits>([](auto& m) { m.set_cpu_millis(500); }), true);
  std::string public_key;
  // Bytes 00 to 1F, so the key starts with a zero byte. It would be lost if the value were ever
  // handled as a C string.
  for (int i = 0; i < 32; ++i) public_key.push_back(static_cast<char>(i));
  add("start_session_ed25519", hex("0A 01 73 10 01 1A 20") + public_key,
      make<api::StartSessionRequest>([&](auto& m) {
        m.set_session("s");
        m.set_algorithm(zarnet::event::v1::SIGNATURE_ALGORITHM_ED25519);
        m.set_public_key(public_key);
      }),
      true);
  add("launch_empty", "", make<api::SessionLaunch>([](auto&) {}), true);
  // 98 06 is the key of field 99 within the assignment and A0 06 that of field 100 in the launch,
  // so dropping is checked on both levels.
  add("launch_drops_unknown_fields_at_every_level", hex("0A 01 75  12 06 0A 01 73 98 06 01  A0 06 02"),
      make<api::SessionLaunch>([](auto& m) {
        m.set_server("u");
        m.mutable_assignment()->set_session("s");
      }),
      false);
  return all;
}

// GoogleTest finds this by its argument type and prints the name in place of the raw bytes of the
// struct.
void PrintTo(const Example& example, std::ostream* out) { *out << example.name; }

class ByteExample : public testing::TestWithParam<Example> {};

TEST_P(ByteExample, Holds) {
  const Example& example = GetParam();
  // New() makes an empty message of the same concrete type as the expected one, so the test needs
  // no list of types.
  std::unique_ptr<gp::Message> decoded(example.message->New());
  auto done = decode(example.bytes, *decoded);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_TRUE(gp::util::MessageDifferencer::Equals(*decoded, *example.message))
      << decoded->ShortDebugString() << "\nexpected " << example.message->ShortDebugString();
  // Nothing the schema does not know survives into a re-encoding.
  EXPECT_EQ(encode(*decoded), encode(*example.message));
  // The check in the other direction: the expected message, built through setters, must give the
  // bytes in the table.
  if (example.canonical) {
    EXPECT_EQ(encode(*example.message), example.bytes);
  }
}

// Rows are named in test output by their own name and not by index, so inserting a row doesn't
// rename the others.
INSTANTIATE_TEST_SUITE_P(Pb, ByteExample, testing::ValuesIn(examples()),
                         [](const auto& info) { return info.param.name; });

// One refused input. The type points to a default instance, which protobuf keeps for the life of
// the program, so nothing here owns it or frees it.
struct Broken {
  std::string name;
  const gp::Message* type;
  std::string bytes;
  Fault fault;
  std::string text;
};

std::vector<Broken> broken() {
  const gp::Message* message = &chat::Message::default_instance();
  // The poll is one level and the 100 groups within it make 101, one more than the limit. The
  // accepted counterpart has 99 groups.
  std::string deep_poll = delimited(7, nested_groups(100, 4));
  // The expected text names the place from the inside out, as in "Poll.options inside
  // Message.poll". Unknown fields go by number, and a broken key names the message alone. A length
  // that reaches too far is PastEnd, while 0A 02 00 80 is Truncated: its length fits, but the last
  // varint expects another byte.
  return {
      {"tag_0", message, hex("00"), Fault::ZeroTag, "Message: a key has field number 0"},
      {"wire_type_6", message, hex("0E"), Fault::UnusedWireType, "Message field 1: a key has wire type 6"},
      {"wire_type_7", message, hex("5F"), Fault::UnusedWireType, "Message field 11: a key has wire type 7"},
      {"key_of_2_pow_32", message, hex("80 80 80 80 10"), Fault::KeyTooLarge, "Message: a key is above 2^32-1"},
      // libprotobuf alone would cut this key to field 3.
      {"key_above_32_bits_that_libprotobuf_would_cut", message, hex("98 80 80 80 10 01"), Fault::KeyTooLarge,
       "Message: a key is above 2^32-1"},
      {"string_as_varint", message, hex("08 01"), Fault::WrongWireType,
       "Message.text: wire type 0 does not fit the field"},
      {"single_bool_in_packed_form", message, hex("1A 01 01"), Fault::WrongWireType,
       "Message.mention_channel: wire type 2 does not fit the field"},
      {"packable_field_as_fixed32", &chat::Vote::default_instance(), hex("0D 00 00 00 00"), Fault::WrongWireType,
       "Vote.options: wire type 5 does not fit the field"},
      {"text_length_past_end", message, hex("0A 05 61"), Fault::PastEnd, "Message.text: a length runs past the end"},
      {"option_length_past_end_of_poll", message, hex("3A 03 0A 09 61 61 61 61 61 61 61 61 61"), Fault::PastEnd,
       "Poll.options inside Message.poll: a length runs past the end"},
      {"varint_cut_at_end", message, hex("18"), Fault::Truncated,
       "Message.mention_channel: the bytes end inside a field"},
      {"unknown_fixed64_cut_at_end", message, hex("59 00 00"), Fault::Truncated,
       "Message field 11: the bytes end inside a field"},
      {"group_never_ends", message, hex("5B"), Fault::Truncated, "Message field 11: the bytes end inside a field"},
      {"packed_varint_cut_inside_its_length", &chat::Vote::default_instance(), hex("0A 02 00 80"), Fault::Truncated,
       "Vote.options: the bytes end inside a field"},
      {"varint_of_11_bytes", message, hex("18 80 80 80 80 80 80 80 80 80 80 00"), Fault::LongVarint,
       "Message.mention_channel: a varint is longer than 10 bytes"},
      {"key_of_11_bytes", message, hex("FF FF FF FF FF FF FF FF FF FF 01"), Fault::LongVarint,
       "Message: a varint is longer than 10 bytes"},
      {"poll_option_not_utf8", message, hex("3A 03 0A 01 FF"), Fault::NotUtf8,
       "Poll.options inside Message.poll: a string is not UTF-8"},
      {"text_with_surrogate", message, hex("0A 03 ED A0 80"), Fault::NotUtf8, "Message.text: a string is not UTF-8"},
      {"text_with_overlong_nul", message, hex("0A 02 C0 80"), Fault::NotUtf8, "Message.text: a string is not UTF-8"},
      {"forwarded_file_name_not_utf8", message, hex("32 05 2A 03 12 01 FF"), Fault::NotUtf8,
       "File.name inside Forward.files inside Message.forward: a string is not UTF-8"},
      {"error_message_not_utf8", &api::ErrorResponse::default_instance(), hex("12 01 C0"), Fault::NotUtf8,
       "ErrorResponse.message: a string is not UTF-8"},
      {"error_code_as_string", &api::ErrorResponse::default_instance(), hex("0A 00"), Fault::WrongWireType,
       "ErrorResponse.code: wire type 2 does not fit the field"},
      {"101_nested_groups", message, nested_groups(101), Fault::TooDeep,
       "Message field 11: nesting is deeper than 100 levels"},
      {"100_nested_groups_inside_poll", message, deep_poll, Fault::TooDeep,
       "Poll field 4 inside Message.poll: nesting is deeper than 100 levels"},
      {"end_group_without_start", message, hex("5C"), Fault::StrayEndGroup,
       "Message field 11: an end-group key closes no open group"},
      {"group_closed_by_another_number", message, hex("5B 64"), Fault::StrayEndGroup,
       "Message field 11: an end-group key closes no open group"},
      // A key written in 6 bytes keeps to the rules, but libprotobuf reads no key longer than 5.
      {"key_in_6_bytes", message, hex("8A 80 80 80 80 00 00"), Fault::Refused,
       "Message: the protobuf library refused the bytes"},
  };
}

void PrintTo(const Broken& broken, std::ostream* out) { *out << broken.name; }

class BrokenBytes : public testing::TestWithParam<Broken> {};

TEST_P(BrokenBytes, FailWithThePlaceAndTheReason) {
  const Broken& broken = GetParam();
  // Just the type of the row's message is used; the target starts out empty.
  std::unique_ptr<gp::Message> out(broken.type->New());
  auto done = decode(broken.bytes, *out);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().fault, broken.fault);
  // The text is compared in full, because two faults of the same kind differ in the place they
  // name.
  EXPECT_EQ(done.error().text(), broken.text);
}

INSTANTIATE_TEST_SUITE_P(Pb, BrokenBytes, testing::ValuesIn(broken()),
                         [](const auto& info) { return info.param.name; });

// Works through the library's own table, so a fault added there fails this test until broken() has
// a row for it.
TEST(Pb, EveryFaultHasAByteExample) {
  std::set<Fault> shown;
  for (const Broken& b : broken()) shown.insert(b.fault);
  for (const FaultText& entry : fault_texts) {
    EXPECT_TRUE(shown.contains(entry.fault)) << entry.text;
  }
}

TEST(Pb, FaultTextsAreLowerCaseSentencesWithoutFullStop) {
  std::set<std::string_view> seen;
  for (const FaultText& entry : fault_texts) {
    ASSERT_FALSE(entry.text.empty());
    // islower is undefined for negative values, which a plain char can hold, hence the cast.
    EXPECT_TRUE(std::islower(static_cast<unsigned char>(entry.text.front()))) << entry.text;
    EXPECT_NE(entry.text.back(), '.') << entry.text;
    // insert reports false when the text is already in the set, so two faults can't share one
    // text.
    EXPECT_TRUE(seen.insert(entry.text).second) << entry.text;
    // Ties the lookup function to the table: both must give the same text for a fault.
    EXPECT_EQ(fault_text(entry.fault), entry.text);
  }
}

TEST(Pb, DecodeStartsFromDefaults) {
  chat::Message message;
  message.set_text("old");
  message.add_mentions("old");
  // The old text and mention must be gone, since a decode replaces its target and does not merge
  // into it.
  ASSERT_TRUE(decode(hex("50 01"), message).has_value());
  EXPECT_EQ(encode(message), hex("50 01"));

  // A failed decode leaves nothing half read behind.
  message.set_text("old");
  // 50 01 is valid and comes first; the text after it announces 5 bytes and has one. Neither the
  // flag nor the "old" text may remain.
  ASSERT_FALSE(decode(hex("50 01 0A 05 61"), message).has_value());
  EXPECT_EQ(encode(message), "");
}

TEST(Pb, TemplateDecodeGivesTheMessage) {
  // 28 3C is field 5 with the value 60.
  auto launch = decode<zarnet::api::v1::SessionLaunch>(hex("0A 01 75 28 3C"));
  ASSERT_TRUE(launch.has_value());
  EXPECT_EQ(launch->server(), "u");
  EXPECT_EQ(launch->idle_secs(), 60u);

  // The assignment fits its two bytes, but the session within it announces 5 bytes with none left.
  // The error has to name both levels.
  auto broken = decode<zarnet::api::v1::SessionLaunch>(hex("12 02 0A 05"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text(), "SessionAssignment.session inside SessionLaunch.assignment: a length runs past the end");
}

// The short names follow the protocol names of the schema, one for each value.
TEST(Pb, ErrorCodeShortNames) {
  const gp::EnumDescriptor& codes = *api::ErrorCode_descriptor();
  // Fails as soon as a code is added to the schema, a reminder that other rows here use 12 as a
  // number without a name.
  ASSERT_EQ(codes.value_count(), 12);
  for (int i = 0; i < codes.value_count(); ++i) {
    const gp::EnumValueDescriptor& value = *codes.value(i);
    std::string camel;
    bool upper = true;
    // Removes the common prefix and rebuilds the expected short name: ERROR_CODE_RATE_LIMITED
    // becomes RateLimited. The short names therefore follow from the schema and are not listed a
    // second time.
    for (char c : std::string_view(value.name()).substr(std::string_view("ERROR_CODE_").size())) {
      if (c == '_') {
        upper = true;
        continue;
      }
      // The first letter after the prefix or an underscore stays upper case, and the others are
      // lowered.
      camel.push_back(upper ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      upper = false;
    }
    EXPECT_EQ(error_code_name(value.number()), camel);
    // A known code passes through unchanged; the next test covers the unknown ones.
    EXPECT_EQ(read_error_code(value.number()), value.number());
  }
}

TEST(Pb, ErrorCodesOutsideTheEnumerationReadAsUnspecified) {
  // 12 is the first number past the last code. The negative and extreme values would show a check
  // that looks at one end of the range only.
  for (std::int32_t code : {12, 13, 1000, INT_MAX, -1, INT_MIN}) {
    EXPECT_EQ(read_error_code(code), 0) << code;
    EXPECT_EQ(error_code_name(code), "Unspecified") << code;
  }
}

}  // namespace
}  // namespace zarnet_proto::pb
