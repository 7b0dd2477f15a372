/*
 * Checks how an agent's place in a chat reads, judges and writes messages, from plain conversions
 * up to whole exchanges with the fake server. The first tests need no server: they feed hand-built
 * views, people and threads to the conversion and counting functions. The others run through
 * with_place and look at both ends, at what the Place returned and at the requests, events or
 * frames that the server got. Answers queued with once are used up in order, while a publish
 * handler stays until it is replaced, so the sequence of calls inside a test matters.
 */
#include "zarnet_agent/place.hpp"

#include "place_support.hpp"

#include "zarnet/moderation/v1/moderation.pb.h"
#include "zarnet/personal/v1/personal.pb.h"
#include "zarnet_platform/log.hpp"

#include <gmock/gmock.h>

#include <cstdio>
#include <optional>

namespace {

using namespace place_support;
using zarnet_agent::place::count_handoffs;
using zarnet_agent::place::emote_json;
using zarnet_agent::place::FileRef;
using zarnet_agent::place::Replied;
using zarnet_agent::place::Said;
using zarnet_agent::place::said_of;
using zarnet_agent::place::Someone;
namespace replied = zarnet_agent::place::replied;
using testing::ElementsAre;

// The fill character makes up the whole 32-byte hash, so files that must differ by hash need
// different fills. Size, width and height are the same for each file.
zarnet::file::v1::File file_named(std::string name, char fill = 'h') {
  zarnet::file::v1::File f;
  f.set_name(std::move(name));
  f.set_hash(std::string(32, fill));
  f.set_media_type("text/plain");
  f.set_size(12);
  f.set_width(3);
  f.set_height(4);
  return f;
}

zarnet::event::v1::SignedEvent edit_event(const Identity& who, std::string target, std::string words,
                                          std::string type = "zarnet.chat.v1.Edit") {
  // The body mentions bob whatever the target says, so a test notices if the mentions of an edit
  // ever replace those of the original. Passing another type puts the same Edit body under a label
  // that is not an edit.
  chat::Edit e;
  e.set_text(std::move(words));
  e.add_mentions(std::string(bob));
  return *who.sign(std::move(type), std::string(channel), {zarnet_client::target(target)}, zarnet_proto::pb::encode(e));
}

// Lists for arguments inside co_await: g++ 12 cannot keep a braced list's array there.
template <class... S>
std::vector<std::string> strings(const S&... each) {
  // The fold below appends from left to right, so order and duplicates survive. With no arguments
  // the list stays empty, which the people test uses.
  std::vector<std::string> out;
  (out.emplace_back(each), ...);
  return out;
}

// Arguments named once: g++ 12 mishandles braced temporaries next to a co_await.
const std::vector<std::string> no_mentions;
const std::vector<zarnet_agent::place::Ref> no_refs;
const std::string no_body;

const zarnet_client::error::Error* client_error(const zarnet_agent::Error& error) { return error.client(); }

// Gives the server's error code, or -1 if the error is not a client error or is a client error
// without an API answer. A test that expects a code then fails on the number instead of following
// a null pointer.
std::int32_t api_code(const zarnet_agent::Error& error) {
  const auto* client = client_error(error);
  if (client == nullptr) return -1;
  const auto* api = client->get<zarnet_client::error::Error::Api>();
  return api == nullptr ? -1 : api->code;
}

// --- said_of ------------------------------------------------------------------

TEST(SaidOf, KeepsTheMessageFieldsOfTheView) {
  // The record draws on two sources: text, files, mentions and poll options come from the signed
  // body, while seq, time, reactions and poll results come from the view around it.
  const auto alice_id = identity_of(alice, 21);
  auto body = text("Lunch?", {std::string(bob)}, true);
  *body.add_files() = file_named("menu.pdf");
  body.set_mention_channel(true);
  auto& poll = *body.mutable_poll();
  poll.add_options("yes");
  poll.add_options("no");
  poll.set_multiple(true);
  const auto event = message(alice_id, body);
  auto view = view_of(event, 41, 1'700'000'000'123);
  auto& reaction = *view.add_reactions();
  reaction.set_emoji("👍");
  reaction.add_authors(std::string(bob));
  reaction.add_authors(std::string(agent_did));
  // Counts go by option index: two votes for yes and none for no. The entry 0 in mine is an option
  // index too, not a number of votes.
  view.mutable_poll()->add_counts(2);
  view.mutable_poll()->add_counts(0);
  view.mutable_poll()->set_voters(2);
  view.mutable_poll()->add_mine(0);

  const auto said = said_of(view);
  ASSERT_TRUE(said);
  EXPECT_EQ(said->id, id_of(event));
  EXPECT_EQ(said->author, alice);
  EXPECT_EQ(said->text, "Lunch?");
  EXPECT_THAT(said->files, ElementsAre(FileRef::of(file_named("menu.pdf"))));
  // A reaction keeps the number of its authors and not their names: bob and the agent make 2.
  EXPECT_THAT(said->reactions, ElementsAre(std::pair<std::string, std::uint64_t>{"👍", 2}));
  EXPECT_THAT(said->mentions, ElementsAre(std::string(bob)));
  EXPECT_TRUE(said->mention_agents);
  EXPECT_EQ(said->seq, 41u);
  EXPECT_EQ(said->at, 1'700'000'000'123);
  EXPECT_FALSE(said->deleted);
  EXPECT_FALSE(said->edited);
  ASSERT_TRUE(said->poll);
  EXPECT_EQ(*said->poll, (zarnet_agent::place::PollView{.options = {"yes", "no"},
                                                        .anonymous = false,
                                                        .multiple = true,
                                                        .counts = {2, 0},
                                                        .voters = 2,
                                                        .mine = {0},
                                                        .closed = false}));
}

// The body has a poll but the view brings no results. The record must still hold the poll, with
// counts left empty and not filled with zeros, so code that pairs counts with options has to allow
// fewer counts than options.
TEST(SaidOf, APollWithoutResultsHasEmptyCounts) {
  auto body = text("Which?");
  body.mutable_poll()->add_options("a");
  body.mutable_poll()->set_anonymous(true);
  const auto said = said_of(view_of(message(identity_of(alice, 21), body), 1));
  ASSERT_TRUE(said && said->poll);
  EXPECT_TRUE(said->poll->anonymous);
  EXPECT_TRUE(said->poll->counts.empty());
  EXPECT_TRUE(said->poll->mine.empty());
  EXPECT_EQ(said->poll->voters, 0u);
  EXPECT_FALSE(said->poll->closed);
}

// Each view fails for a different reason: no frame, a frame without an event, an event of another
// type, or a header that cannot be read. In each case said_of gives no value, which is how a read
// skips what is not a message.
TEST(SaidOf, TurnsAwayViewsThatHoldNoChatMessage) {
  const auto alice_id = identity_of(alice, 21);
  chat::Reaction reaction;
  reaction.set_emoji("🎉");
  zarnet::agent::v1::Activity activity;
  activity.set_session("s1");
  const auto cases = std::vector<std::pair<std::string, api::MessageView>>{
      {"no event", api::MessageView{}},
      {"an empty event frame", [] {
         // Setting seq creates the frame, while the signed event inside it stays missing.
         api::MessageView v;
         v.mutable_event()->set_seq(3);
         return v;
       }()},
      {"a reaction", view_of(*alice_id.sign("zarnet.chat.v1.Reaction", std::string(channel), {},
                                            zarnet_proto::pb::encode(reaction)),
                             4)},
      {"an activity card", view_of(*alice_id.sign("zarnet.agent.v1.Activity", std::string(channel), {},
                                                  zarnet_proto::pb::encode(activity)),
                                   5)},
      {"a header that does not decode", [&] {
         auto event = message(alice_id, text("hi"));
         event.set_header("\xff\xff\xff");
         return view_of(event, 6);
       }()},
  };
  // EXPECT lets the loop go on after a failure, so one run names each case that breaks.
  for (const auto& [name, view] : cases) EXPECT_FALSE(said_of(view)) << name;
}

// The header is left alone, so id and author are still known when the body is lost. The message
// keeps its place in the conversation with empty text, unlike a broken header, which makes said_of
// give nothing.
TEST(SaidOf, ACorruptBodyReadsAsAnEmptyMessage) {
  auto event = message(identity_of(alice, 21), text("hello"));
  event.set_body("\x0a\x7f");  // a text field running past the end
  const auto said = said_of(view_of(event, 9, 1234));
  ASSERT_TRUE(said);
  EXPECT_EQ(said->id, id_of(event));
  EXPECT_EQ(said->author, alice);
  EXPECT_EQ(said->text, "");
  EXPECT_TRUE(said->mentions.empty());
  EXPECT_FALSE(said->poll);
  EXPECT_EQ(said->seq, 9u);
  EXPECT_EQ(said->at, 1234);
}

// An edit replaces the text only if it has the Edit type, decodes and comes from the author of the
// original. Otherwise the text stays "first". The edited mark does not need a usable edit: a count
// of 1 with no edit event at all still sets it.
TEST(SaidOf, AppliesOnlyAnEditByTheAuthor) {
  const auto alice_id = identity_of(alice, 21);
  const auto bob_id = identity_of(bob, 22);
  const auto original = message(alice_id, text("first", {std::string(agent_did)}));
  const auto target = id_of(original);
  struct Case {
    std::string name;
    std::optional<zarnet::event::v1::SignedEvent> edit;
    std::uint32_t edit_count;
    std::string text;
    bool edited;
  };
  auto corrupt = edit_event(alice_id, target, "x");
  // Type, target and author stay in order, so the unreadable body is the one thing that can make
  // this edit fail.
  corrupt.set_body("\x0a\x7f");
  const std::vector<Case> cases{
      {"the author's edit", edit_event(alice_id, target, "second"), 2, "second", true},
      {"an edit by someone else", edit_event(bob_id, target, "pwned"), 1, "first", true},
      {"an event that is not an edit", edit_event(alice_id, target, "other", "zarnet.chat.v1.Message"), 1, "first",
       true},
      {"an edit body that does not decode", corrupt, 1, "first", true},
      {"a count without an edit", std::nullopt, 1, "first", true},
      {"no edit", std::nullopt, 0, "first", false},
  };
  for (const auto& c : cases) {
    auto view = view_of(original, 7);
    // Calling mutable_latest_edit creates the field, so it must not be touched in the cases that
    // have no edit.
    if (c.edit) *view.mutable_latest_edit()->mutable_event() = *c.edit;
    view.set_edit_count(c.edit_count);
    const auto said = said_of(view);
    ASSERT_TRUE(said) << c.name;
    EXPECT_EQ(said->text, c.text) << c.name;
    EXPECT_EQ(said->edited, c.edited) << c.name;
    EXPECT_THAT(said->mentions, ElementsAre(std::string(agent_did))) << c.name;  // edits keep the mentions
  }
}

// A deleted message still gives a record and is not skipped. An unreadable body also leaves the
// text empty, so a caller has to look at deleted to tell the two apart.
TEST(SaidOf, ADeletedMessageIsMarkedAndEmpty) {
  auto event = message(identity_of(alice, 21), text("secret"));
  event.clear_body();  // the server empties what was deleted
  auto view = view_of(event, 3);
  view.set_deleted(true);
  const auto said = said_of(view);
  ASSERT_TRUE(said);
  EXPECT_TRUE(said->deleted);
  EXPECT_EQ(said->text, "");
}

// Converts in both directions. Comparing the encoded bytes shows any field set by file_named that
// FileRef would lose. The sizes 1, 2 and 3 differ, so a field mixed up in just one of the two
// conversions would show as well.
TEST(Records, FileRefAndFileAreInverses) {
  const auto file = file_named("plot.png", 'p');
  EXPECT_EQ(zarnet_proto::pb::encode(FileRef::of(file).file()), zarnet_proto::pb::encode(file));
  const FileRef ref{.name = "a", .hash = "b", .media_type = "c", .size = 1, .width = 2, .height = 3};
  EXPECT_EQ(FileRef::of(ref.file()), ref);
}

// A short id is the first six bytes in lower-case hex, so the eight bytes in the first case give
// twelve digits and the last two bytes drop out. A shorter id is written whole, with the leading
// zero of each byte kept.
TEST(Records, ShortIds) {
  EXPECT_EQ(zarnet_agent::place::short_id(std::string("\xa1\xb2\xc3\xd4\xe5\xf6\x07\x08", 8)), "a1b2c3d4e5f6");
  // The length is given because a string built from the literal alone would end at the zero byte.
  EXPECT_EQ(zarnet_agent::place::short_id(std::string("\x00\x0f", 2)), "000f");
  EXPECT_EQ(zarnet_agent::place::short_id(""), "");
  EXPECT_EQ((Said{.id = std::string(32, '\xab')}.short_id()), "abababababab");
}

// Blanks around a name stay, so "  Alice  " is not trimmed, while a name made of nothing but
// blanks is replaced by a fixed phrase. The full name is set on the input and leaves no trace in
// the expected record.
TEST(Records, SomeoneOfAPerson) {
  auto full = person(std::string(alice), "  Alice  ");
  full.mutable_profile()->set_title("Chef");
  full.mutable_profile()->set_pronouns("she/her");
  full.mutable_profile()->set_time_zone("Europe/Paris");
  full.mutable_profile()->set_full_name("Alice A.");
  full.set_agent_owner("did:zarnet:test:u:owner");
  full.set_role(api::MEMBER_ROLE_ADMIN);
  full.set_presence(api::PRESENCE_STATE_AWAY);
  EXPECT_EQ(Someone::of(full), (Someone{.did = std::string(alice),
                                        .name = "  Alice  ",
                                        .title = "Chef",
                                        .agent_owner = "did:zarnet:test:u:owner",
                                        .pronouns = "she/her",
                                        .time_zone = "Europe/Paris",
                                        .presence = 2,
                                        .role = 2}));

  auto blank = person(std::string(bob), " \t ");
  // The casts make role and presence numbers that the conversion does not map. Both must come out
  // as 0 and not pass through as 7 and 9, with the rest of the person unharmed.
  blank.set_role(static_cast<api::MemberRole>(7));
  blank.set_presence(static_cast<api::PresenceState>(9));
  const auto odd = Someone::of(blank);
  EXPECT_EQ(odd.name, "someone without a name");
  EXPECT_EQ(odd.role, 0u);
  EXPECT_EQ(odd.presence, 0u);

  // A person without any profile reads the same as one with a blank name.
  api::PersonInfo bare;
  bare.set_did("did:x");
  EXPECT_EQ(Someone::of(bare), (Someone{.did = "did:x", .name = "someone without a name"}));
}

// --- hand-offs ----------------------------------------------------------------

TEST(Handoffs, CountsAgentToAgentCallsSinceAPersonWrote) {
  // The count rises by one for each message in which an agent calls another agent of the same
  // community, and drops to zero when a person writes. An agent that calls nobody leaves it as it
  // is. In the reset case the helper's call makes 1, the answer makes 2, the person's message
  // makes 0 and the last call makes 1.
  const std::string me{agent_did}, helper{other_agent}, scribe{third_agent}, person{alice};
  // Id and text stay empty, since the cases differ in nothing but author, mentions and the call to
  // all agents.
  auto said = [](std::string author, std::vector<std::string> mentions, bool all = false) {
    return Said{.author = std::move(author), .mentions = std::move(mentions), .mention_agents = all};
  };
  struct Case {
    std::string name;
    std::vector<Said> thread;
    std::uint32_t count;
  };
  const std::vector<Case> cases{
      {"nobody wrote", {}, 0},
      {"a person's mention of an agent is no hand-off", {said(person, {helper})}, 0},
      {"an agent calls another", {said(person, {}), said(helper, {me})}, 1},
      {"two calls count twice", {said(helper, {me}), said(me, {helper})}, 2},
      {"several agents in one message count once", {said(helper, {me, scribe})}, 1},
      {"an agent naming only itself", {said(helper, {helper})}, 0},
      {"an agent naming a person", {said(helper, {person})}, 0},
      {"an agent of another community", {said(helper, {"did:zarnet:other:a:bot"})}, 0},
      {"a person resets the count", {said(helper, {me}), said(me, {helper}), said(person, {}), said(helper, {me})}, 1},
      {"calling on all agents mentions this one", {said(helper, {}, true)}, 1},
      {"calling on all agents from this agent alone", {said(me, {}, true)}, 0},
      {"an agent without mentions keeps the count", {said(helper, {me}), said(me, {})}, 1},
  };
  // The second argument is the agent for whom the count is made. A call to all agents is taken as
  // a call to this one, so it counts when it comes from the helper and not when it comes from the
  // agent itself.
  for (const auto& c : cases) EXPECT_EQ(count_handoffs(c.thread, me), c.count) << c.name;
}

// The id is cut at the first ":a:", so an agent name that holds the same marker again still gives
// the right community. An id without the marker comes back whole.
TEST(Handoffs, CommunityOfTheAgent) {
  EXPECT_EQ(zarnet_agent::place::community_of("did:zarnet:test:a:bot"), "did:zarnet:test");
  EXPECT_EQ(zarnet_agent::place::community_of("did:zarnet:test:a:x:a:y"), "did:zarnet:test");
  EXPECT_EQ(zarnet_agent::place::community_of("did:plain"), "did:plain");
}

// --- emotes -------------------------------------------------------------------

TEST(Emote, JsonIsExact) {
  // Whole strings are compared, so key order, the lack of spaces and each escape are fixed here.
  // Quotes, backslashes, newlines and tabs get their short escapes, the other control character
  // gets a hex escape, and letters beyond ASCII pass through unchanged.
  EXPECT_EQ(emote_json("wave", "hi"), R"({"pose":"wave","text":"hi"})");
  EXPECT_EQ(emote_json("say \"x\"", "a\nb\\c\t"), R"({"pose":"say \"x\"","text":"a\nb\\c\t"})");
  EXPECT_EQ(emote_json("", "é✓"), "{\"pose\":\"\",\"text\":\"é✓\"}");
  EXPECT_EQ(emote_json("\x01", "z"), R"({"pose":"\u0001","text":"z"})");
}

// --- reading against the fake server -------------------------------------------

using PlaceReading = PlaceTest;

// Reads a thread of 451 messages twice, from 0 and from the root's own seq. The cursor excludes
// the seq it names, so the second read starts at reply 0 and leaves out the root.
TEST_F(PlaceReading, ReadsALongThreadPageByPageWithTheRootOnce) {
  const auto root = message(alice_id, text("root"));
  server.store(root);
  const auto root_id = id_of(root);
  constexpr int replies = 450;
  for (int i = 0; i < replies; ++i) {
    server.store(message(i % 2 ? bob_id : helper_id, text("reply " + std::to_string(i)), root_id));
  }
  with_place(root_id, [&](Place& place) -> asio::awaitable<void> {
    auto all = co_await place.thread(0);
    CO_ASSERT(all.has_value());
    // The root must be there once, although this read takes three pages.
    CO_ASSERT(all->size() == replies + 1);
    EXPECT_EQ(all->front().text, "root");
    EXPECT_EQ(all->back().text, "reply 449");
    for (int i = 0; i < replies; ++i) EXPECT_EQ((*all)[i + 1].text, "reply " + std::to_string(i));

    auto later = co_await place.thread(all->front().seq);  // from the root's seq: no root
    CO_ASSERT(later.has_value());
    EXPECT_EQ(later->size(), std::size_t{replies});
    EXPECT_EQ(later->front().text, "reply 0");
  });
  // The messages alone would look the same with other page sizes or with a needless extra request,
  // so the test also looks at what was asked. Both reads get pages of 200, 200 and 50 replies,
  // which is why their cursors differ in the first request and nowhere else.
  std::vector<std::uint64_t> cursors;
  for (const auto& r : server.http().requests()) {
    if (r.path() != "/v1/threads/get") continue;
    api::ThreadRequest asked;
    ASSERT_TRUE(zarnet_proto::pb::decode(r.body, asked));
    EXPECT_EQ(asked.channel(), channel);
    EXPECT_EQ(asked.root(), root_id);
    EXPECT_EQ(asked.limit(), 200u);
    cursors.push_back(asked.after_seq());
  }
  // Root at seq 1, replies at 2 to 451: pages end at 201 and 401.
  EXPECT_THAT(cursors, ElementsAre(0, 201, 401, 1, 201, 401));
}

// Without a root the place reads the channel history and not a thread. Seqs start at 1, so m0 has
// seq 1 and a read after 10 begins with m10 at seq 11. The 250 messages left come as a page of
// 200, ending at 210, and a page of 50.
TEST_F(PlaceReading, ReadsTheHistoryForwardFromSince) {
  for (int i = 0; i < 260; ++i) server.store(message(alice_id, text("m" + std::to_string(i))));
  with_place([&](Place& place) -> asio::awaitable<void> {
    auto after = co_await place.thread(10);
    CO_ASSERT(after.has_value());
    CO_ASSERT(after->size() == 250);
    EXPECT_EQ(after->front().text, "m10");
    EXPECT_EQ(after->back().text, "m259");
  });
  std::vector<std::uint64_t> cursors;
  for (const auto& r : server.http().requests()) {
    if (r.path() != "/v1/channels/history") continue;
    api::HistoryRequest asked;
    ASSERT_TRUE(zarnet_proto::pb::decode(r.body, asked));
    EXPECT_EQ(asked.limit(), 200u);
    // The other two positions stay at zero, so after_seq alone decides where a page begins.
    EXPECT_EQ(asked.before_seq(), 0u);
    EXPECT_EQ(asked.at_ms(), 0);
    cursors.push_back(asked.after_seq());
  }
  EXPECT_THAT(cursors, ElementsAre(10, 210));
}

// Answers scripted page by page, for the ends of paging that a real log cannot show.
TEST_F(PlaceReading, StopsAtPagesThatDoNotMoveOn) {
  const auto root = message(alice_id, text("root"));
  const auto root_id = id_of(root);
  chat::Reaction reaction;
  // A signed event that said_of turns away. Its seq of 5 must still move the cursor, or the next
  // request would ask for the same page again.
  const auto skipped = view_of(*alice_id.sign("zarnet.chat.v1.Reaction", std::string(channel), {},
                                              zarnet_proto::pb::encode(reaction)),
                               5);
  // First page: only a view that is no message, and "more"; the cursor still moves to
  // it. Second page: a message, "more" again. Third: "more", but nothing past the
  // cursor.
  api::ThreadResponse first;
  *first.mutable_root() = view_of(root, 1);
  *first.add_replies() = skipped;
  first.set_more(true);
  api::ThreadResponse second;
  *second.mutable_root() = view_of(root, 1);
  *second.add_replies() = view_of(message(bob_id, text("six"), root_id), 6);
  second.set_more(true);
  // Queued answers are served one per request, in this order. One request too many would show up
  // in the cursors or in the final count.
  server.http().once("/v1/threads/get", zarnet_testing::reply(first));
  api::ThreadResponse stuck;
  *stuck.mutable_root() = view_of(root, 1);
  *stuck.add_replies() = skipped;
  // The second page ended at 6 as well, so this page says "more" without getting past the cursor.
  // The read has to end here, or it would ask for the same page forever.
  stuck.mutable_replies(0)->mutable_event()->set_seq(6);
  stuck.set_more(true);
  server.http().once("/v1/threads/get", zarnet_testing::reply(second));
  server.http().once("/v1/threads/get", zarnet_testing::reply(stuck));
  // An empty page has no last seq to go on from, so a read that trusted "more" alone would loop.
  api::HistoryResponse empty_more;
  empty_more.set_more(true);
  server.http().once("/v1/channels/history", zarnet_testing::reply(empty_more));

  with_place(root_id, [&](Place& place) -> asio::awaitable<void> {
    auto read = co_await place.thread(0);
    CO_ASSERT(read.has_value());
    // The three pages held three roots and three replies. The root counts once and the two
    // reactions drop out, which leaves two messages.
    CO_ASSERT(read->size() == 2);
    EXPECT_EQ((*read)[0].text, "root");
    EXPECT_EQ((*read)[1].text, "six");
  });
  std::vector<std::uint64_t> cursors;
  // No path filter is needed, because the thread read is the sole source of requests up to here;
  // the channel read comes further down.
  for (const auto& r : server.http().requests()) {
    api::ThreadRequest asked;
    ASSERT_TRUE(zarnet_proto::pb::decode(r.body, asked));
    cursors.push_back(asked.after_seq());
  }
  EXPECT_THAT(cursors, ElementsAre(0, 5, 6));

  with_place([&](Place& place) -> asio::awaitable<void> {
    auto read = co_await place.thread(0);
    CO_ASSERT(read.has_value());
    EXPECT_TRUE(read->empty());
  });
  // Three thread pages and one history page.
  EXPECT_EQ(server.http().request_count(), 4u);
}

// An error on a later page throws away what was already read. The first page arrives and the
// second is refused, and the caller gets the error and no messages, since a part of the log would
// look like the whole of it.
TEST_F(PlaceReading, AFailedPageFailsTheWholeRead) {
  for (int i = 0; i < 3; ++i) server.store(message(alice_id, text("m")));
  api::HistoryResponse page;
  *page.add_messages() = view_of(message(alice_id, text("m")), 1);
  // Without "more" the read would end after this page and not meet the refusal queued behind it.
  page.set_more(true);
  server.http().once("/v1/channels/history", zarnet_testing::reply(page));
  server.http().once("/v1/channels/history", zarnet_testing::refuse(429, api::ERROR_CODE_RATE_LIMITED, "slow", 500));
  with_place([&](Place& place) -> asio::awaitable<void> {
    auto read = co_await place.thread(0);
    CO_ASSERT(!read.has_value());
    EXPECT_EQ(api_code(read.error()), api::ERROR_CODE_RATE_LIMITED);
  });
}

// Takes the rules of said_of through a full read. Neither the deleted message nor the unreadable
// one drops out, so four views give four records in the same order.
TEST_F(PlaceReading, ShowsTheAuthorsEditsOnlyAndDeletedMessages) {
  const auto mine = message(alice_id, text("typo"));
  const auto theirs = message(bob_id, text("mine"));
  const auto gone = message(alice_id, text("oops"));
  api::HistoryResponse page;
  auto edited = view_of(mine, 1);
  *edited.mutable_latest_edit()->mutable_event() = edit_event(alice_id, id_of(mine), "fixed");
  edited.set_edit_count(2);
  *page.add_messages() = edited;
  // The edit names the right target and is properly signed, but by alice, while bob wrote the
  // message. His text has to stay.
  auto forged = view_of(theirs, 2);
  *forged.mutable_latest_edit()->mutable_event() = edit_event(alice_id, id_of(theirs), "forged");
  forged.set_edit_count(1);
  *page.add_messages() = forged;
  auto deleted = view_of(gone, 3);
  deleted.mutable_event()->mutable_event()->clear_body();
  deleted.set_deleted(true);
  *page.add_messages() = deleted;
  auto corrupt = view_of(message(bob_id, text("x")), 4);
  corrupt.mutable_event()->mutable_event()->set_body("\xff");
  *page.add_messages() = corrupt;
  server.http().once("/v1/channels/history", zarnet_testing::reply(page));

  with_place([&](Place& place) -> asio::awaitable<void> {
    auto read = co_await place.thread(0);
    CO_ASSERT(read.has_value());
    CO_ASSERT(read->size() == 4);
    EXPECT_EQ((*read)[0].text, "fixed");
    EXPECT_TRUE((*read)[0].edited);
    EXPECT_EQ((*read)[1].text, "mine");
    EXPECT_TRUE((*read)[2].deleted);
    EXPECT_EQ((*read)[2].text, "");
    EXPECT_EQ((*read)[3].text, "");
    EXPECT_EQ((*read)[3].author, bob);
  });
}

// Blanks and square brackets around the id are dropped, even when doubled, but upper-case letters
// are not turned into lower case. A miss is a tool error that repeats the id with the blanks and
// brackets already gone.
TEST_F(PlaceReading, FindsByShortIdInBracketsAndLowerCaseOnly) {
  const auto root = message(alice_id, text("root"));
  server.store(root);
  const auto wanted = message(bob_id, text("this one"), id_of(root));
  server.store(wanted);
  const auto short_id = zarnet_agent::place::short_id(id_of(wanted));
  std::string upper = short_id;
  // The cast to unsigned char is needed because toupper has no defined result for a negative char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  with_place(id_of(root), [&](Place& place) -> asio::awaitable<void> {
    for (const auto& written : {short_id, " " + short_id + " ", "[" + short_id + "]", " [[" + short_id + "]] "}) {
      auto found = co_await place.find(written);
      EXPECT_TRUE(found.has_value()) << written;
      if (found) {
        EXPECT_EQ(found->text, "this one");
      }
    }
    // An id made of digits alone looks the same in upper case and would be found, so the miss is
    // tested only when the two differ.
    if (upper != short_id) {
      auto missed = co_await place.find(upper);
      CO_ASSERT(!missed.has_value());
      EXPECT_EQ(missed.error().message(), "no message " + upper + " in this thread");
      EXPECT_TRUE(missed.error().is_tool());
    }
    // Nothing is left of this input once blanks and brackets are gone. An empty id must match no
    // message, and not each one as an empty prefix would. The two blanks in the error text stand
    // on either side of the empty id.
    auto none = co_await place.find(" [] ");
    CO_ASSERT(!none.has_value());
    EXPECT_EQ(none.error().message(), "no message  in this thread");
  });
}

// A person the server has answered for comes from the cache afterwards, while an unknown one is
// asked for again each time, as a miss is not remembered. Results keep duplicates and leave out
// the unknown, so they do not line up by index with the list that was asked for.
TEST_F(PlaceReading, CachesPeopleAndAsksAgainOnlyForTheUnknown) {
  auto blank = person(std::string(bob), "   ");
  server.set_people({person(std::string(alice), "Alice"), blank});
  const std::string stranger = "did:zarnet:test:u:nobody";
  // One inner list per request shows how the ids were grouped and which calls caused no request.
  auto asked = [&] {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : server.http().requests()) {
      if (r.path() != "/v1/people/list") continue;
      api::ListPeopleRequest request;
      // ASSERT would not compile here, since it returns nothing and this lambda returns a value.
      EXPECT_TRUE(zarnet_proto::pb::decode(r.body, request));
      out.emplace_back(request.people().begin(), request.people().end());
    }
    return out;
  };
  with_place([&](Place& place) -> asio::awaitable<void> {
    auto first = co_await place.people(strings(alice, stranger, alice));
    CO_ASSERT(first.has_value());
    CO_ASSERT(first->size() == 2);
    EXPECT_EQ((*first)[0].name, "Alice");
    EXPECT_EQ((*first)[1].name, "Alice");
    auto again = co_await place.people(strings(alice, stranger));
    CO_ASSERT(again.has_value());
    EXPECT_EQ(again->size(), 1u);
    EXPECT_EQ(*co_await place.name(std::string(alice)), std::string("Alice"));
    // A person without a record is "someone"; a person whose record has a blank name is "someone
    // without a name".
    EXPECT_EQ(*co_await place.name(stranger), std::string("someone"));
    EXPECT_EQ(*co_await place.name(std::string(bob)), std::string("someone without a name"));
    auto none = co_await place.people(strings());
    CO_ASSERT(none.has_value());
    EXPECT_TRUE(none->empty());
  });
  // The first list goes out as given, with alice twice. After that she is cached, so the stranger
  // is asked for alone, once for the second list and once for the name, and then bob. The empty
  // list asks for nothing.
  EXPECT_EQ(asked(), (std::vector<std::vector<std::string>>{{std::string(alice), stranger, std::string(alice)},
                                                           {stranger},
                                                           {stranger},
                                                           {std::string(bob)}}));
}

// The call to everyone goes to the server even for people already cached, and stores the answer
// over the old entries. Later name calls use the new names without a request.
TEST_F(PlaceReading, EveryoneRefreshesTheCache) {
  server.set_people({person(std::string(alice), "Alice")});
  with_place([&](Place& place) -> asio::awaitable<void> {
    EXPECT_EQ(*co_await place.name(std::string(alice)), std::string("Alice"));
    // Alice is cached by now, so the server and the cache disagree about her name until everyone
    // is called.
    server.set_people({person(std::string(alice), "Alice B."), person(std::string(bob), "Bob")});
    auto all = co_await place.everyone();
    CO_ASSERT(all.has_value());
    CO_ASSERT(all->size() == 2);
    EXPECT_EQ((*all)[0].name, "Alice B.");
    // Taken after everyone, so that the two name calls are the one thing that could still change
    // it.
    const auto before = server.http().request_count();
    EXPECT_EQ(*co_await place.name(std::string(alice)), std::string("Alice B."));
    EXPECT_EQ(*co_await place.name(std::string(bob)), std::string("Bob"));
    EXPECT_EQ(server.http().request_count(), before);
  });
}

// The description joins two answers: the channel list gives name, topic and kind, and the member
// ids are turned into people. A member without a record is left out. A channel missing from the
// list gives empty texts and kind 0, not an error.
TEST_F(PlaceReading, DescribesTheConversation) {
  api::ChannelInfo other;
  other.set_id("elsewhere");
  other.set_name("elsewhere");
  api::ChannelInfo here;
  here.set_id(std::string(channel));
  here.set_name("general");
  here.set_topic("all things");
  here.set_kind(zarnet::channel::v1::CHANNEL_KIND_DIRECT);
  server.set_people({person(std::string(alice), "Alice"), person(std::string(agent_did), "Bot")});
  server.set_members(std::string(channel), {std::string(agent_did), std::string(alice), std::string(bob)});
  // The other channel stands first, so taking the first entry without comparing ids would fail.
  server.set_channels({other, here});
  with_place([&](Place& place) -> asio::awaitable<void> {
    auto described = co_await place.conversation();
    CO_ASSERT(described.has_value());
    EXPECT_EQ(described->name, "general");
    EXPECT_EQ(described->topic, "all things");
    EXPECT_EQ(described->kind, 3u);
    CO_ASSERT(described->members.size() == 2);  // bob has no record
    // The order follows the channel's member list, where the agent comes first, and not the order
    // in which the people were given to the server.
    EXPECT_EQ(described->members[0].name, "Bot");
    EXPECT_EQ(described->members[1].name, "Alice");
  });

  here.set_kind(static_cast<zarnet::channel::v1::ChannelKind>(7));
  // The channel itself is no longer listed but its members are still known, so they are found
  // although the name is not.
  server.set_channels({other});
  with_place([&](Place& place) -> asio::awaitable<void> {
    auto described = co_await place.conversation();
    CO_ASSERT(described.has_value());
    EXPECT_EQ(described->name, "");
    EXPECT_EQ(described->topic, "");
    EXPECT_EQ(described->kind, 0u);
    EXPECT_EQ(described->members.size(), 2u);
  });
}

// --- the audience rule ----------------------------------------------------------

api::FlowConversation conversation(std::string id, bool here, bool writable) {
  // The audience rule needs both flags: a place falls silent when the conversation marked as here
  // is not writable, and no other pair does that.
  api::FlowConversation c;
  c.set_channel(std::move(id));
  c.set_here(here);
  c.set_writable(writable);
  return c;
}

api::AgentFlowResponse flow_of(std::vector<api::FlowConversation> conversations) {
  api::AgentFlowResponse flow;
  for (auto& c : conversations) *flow.add_conversations() = std::move(c);
  return flow;
}

// The log lines written while the body runs.
std::string logged(const std::function<void()>& body) {
  // The log setup is shared by the whole program, so it points to a temporary file while the body
  // runs. Colour is off so that the lines can be compared as plain text.
  std::FILE* file = std::tmpfile();
  zarnet_platform::log::install({.filter = zarnet_platform::log::Filter::info(), .colour = false, .stream = file});
  body();
  // The normal setup must be back before the file is closed below, or later log lines would go to
  // a closed stream.
  zarnet_platform::log::install(zarnet_platform::log::from_environment());
  // C demands a flush or a change of position between writing to a stream and reading from it.
  std::fflush(file);
  std::rewind(file);
  std::string text;
  // A line longer than the buffer arrives in several pieces, which the loop joins again.
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, file) != nullptr) text += buffer;
  std::fclose(file);
  return text;
}

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  // Moves on by one character and not by the length of the match, so overlapping matches count
  // separately: "aa" is found twice in "aaa".
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

using Audience = PlaceTest;

TEST_F(Audience, CheckFlowHushesOnceWithOneLogLine) {
  with_place([&](Place&) -> asio::awaitable<void> { co_return; });  // the routes exist from here on
  routes->set_flow(flow_of({conversation(std::string(channel), true, false)}));
  const auto lines = logged([&] {
    // The first check finds the conversation here not writable, hushes the place and logs one
    // line. The second check and the direct call to hush find it hushed already and log nothing. A
    // check that hushes still succeeds, since an error stands for a request that failed.
    with_place([&](Place& place) -> asio::awaitable<void> {
      EXPECT_FALSE(place.hushed());
      auto first = co_await place.check_flow();
      CO_ASSERT(first.has_value());
      EXPECT_EQ(first->conversations_size(), 1);
      EXPECT_TRUE(place.hushed());
      EXPECT_TRUE((co_await place.check_flow()).has_value());
      place.hush();
      EXPECT_TRUE(place.hushed());
    });
  });
  EXPECT_EQ(count_of(lines, "this thread no longer gets what the session does"), 1u) << lines;
  // Counting line ends too shows that nothing else was logged at this level while the body ran.
  EXPECT_EQ(count_of(lines, "\n"), 1u) << lines;
  EXPECT_NE(lines.find("INFO zarnet_agent::place: "), std::string::npos) << lines;
}

// What matters is the mark for here and not the channel id: the second case names this very
// channel as not writable, but without the mark, and the place stays open.
TEST_F(Audience, OnlyTheConversationHereDecides) {
  with_place([&](Place&) -> asio::awaitable<void> { co_return; });
  struct Case {
    std::string name;
    api::AgentFlowResponse flow;
    bool hushed;
  };
  const std::vector<Case> cases{
      {"another conversation is not writable",
       flow_of({conversation("elsewhere", false, false), conversation(std::string(channel), true, true)}), false},
      {"no conversation is here", flow_of({conversation(std::string(channel), false, false)}), false},
      {"nothing at all", flow_of({}), false},
      {"here is not writable",
       flow_of({conversation("elsewhere", false, true), conversation(std::string(channel), true, false)}), true},
  };
  for (const auto& c : cases) {
    routes->set_flow(c.flow);
    // Each case gets a new place, so a hush from one case cannot carry over into the next.
    with_place([&](Place& place) -> asio::awaitable<void> {
      EXPECT_TRUE((co_await place.check_flow()).has_value());
      EXPECT_EQ(place.hushed(), c.hushed) << c.name;
    });
  }
}

// A failed request says nothing about who may write, so the place must stay as it was. The later
// call to flow does get an answer that would hush the place if check_flow had received it.
TEST_F(Audience, FlowAsksWithAlsoReadAndAFailureDoesNotHush) {
  with_place([&](Place&) -> asio::awaitable<void> { co_return; });
  routes->set_flow_if_read("secret", flow_of({conversation(std::string(channel), true, false)}));
  server.http().once("/v1/agents/flow", zarnet_testing::refuse(503, api::ERROR_CODE_UNAVAILABLE, "later"));
  with_place([&](Place& place) -> asio::awaitable<void> {
    auto failed = co_await place.check_flow();
    CO_ASSERT(!failed.has_value());
    EXPECT_EQ(api_code(failed.error()), api::ERROR_CODE_UNAVAILABLE);
    EXPECT_FALSE(place.hushed());
    auto if_read = co_await place.flow("secret");
    CO_ASSERT(if_read.has_value());
    EXPECT_FALSE(if_read->conversations(0).writable());
    EXPECT_FALSE(place.hushed());  // flow only asks
  });
  api::AgentFlowRequest asked;
  // The failed check came first, so the last request is the one made by flow.
  ASSERT_TRUE(zarnet_proto::pb::decode(server.http().last().body, asked));
  EXPECT_EQ(asked.also_read(), "secret");
}

// An event belongs to the thread of its first thread-root ref; without such a ref it belongs to
// the top of the channel, even if it targets the root message. A place sees the events that belong
// where it was opened.
TEST_F(Audience, SeesItsOwnThreadOnly) {
  const std::string root(32, 'r');
  auto header_with = [](std::vector<zarnet::event::v1::Ref> refs) {
    zarnet::event::v1::EventHeader header;
    for (auto& r : refs) *header.add_refs() = std::move(r);
    return header;
  };
  const auto none = header_with({});
  // The target ref stands before the thread ref, so judging by position instead of kind would
  // fail.
  const auto in_root = header_with({zarnet_client::target(std::string(32, 't')), thread_ref(root)});
  const auto in_other = header_with({thread_ref(std::string(32, 'o')), thread_ref(root)});
  const auto target_only = header_with({zarnet_client::target(root)});
  with_place([&](Place& top) -> asio::awaitable<void> {
    EXPECT_TRUE(top.sees(none));
    EXPECT_TRUE(top.sees(target_only));
    EXPECT_FALSE(top.sees(in_root));
    top.opened_thread = root;  // answering in a thread does not move what the place sees
    EXPECT_FALSE(top.sees(in_root));
    // There is no co_await in this body, and co_return is what makes the lambda a coroutine.
    co_return;
  });
  with_place(root, [&](Place& thread) -> asio::awaitable<void> {
    EXPECT_FALSE(thread.sees(none));
    EXPECT_FALSE(thread.sees(target_only));
    EXPECT_TRUE(thread.sees(in_root));
    EXPECT_FALSE(thread.sees(in_other));  // the first thread-root ref decides
    co_return;
  });
}

// Whether a new message calls the agent, in each kind of place.
TEST_F(Audience, CallsMe) {
  const auto root = message(alice_id, text("root"));
  server.store(root);
  const auto root_id = id_of(root);
  // Six hand-offs between agents in the thread since alice wrote.
  for (int i = 0; i < 6; ++i) {
    // The helper and the scribe call each other in turn. This agent takes no part, and yet the six
    // calls count when someone calls on it.
    const bool even = i % 2 == 0;
    server.store(message(even ? helper_id : scribe_id, text("over to you", {std::string(even ? third_agent : other_agent)}),
                         root_id));
  }
  const std::string me{agent_did}, helper{other_agent}, person{alice};
  enum class Seat { channel, direct, thread };
  struct Case {
    std::string name;
    Seat seat;
    std::string author;
    std::vector<std::string> mentions;
    bool all;
    bool calls;
  };
  // A person calls the agent by a mention or by calling on all agents. In a direct conversation or
  // a thread writing is enough, unless the message names another agent. An agent has to mention
  // this one or call on all, and after six hand-offs in the thread that no longer works either.
  // The agent's own message does not call it.
  const std::vector<Case> cases{
      {"a mention in the channel", Seat::channel, person, {me}, false, true},
      {"no mention in the channel", Seat::channel, person, {}, false, false},
      {"a mention of another agent in the channel", Seat::channel, person, {helper}, false, false},
      {"calling on all agents in the channel", Seat::channel, person, {}, true, true},
      {"the agent's own message", Seat::channel, me, {me}, false, false},
      {"an agent's mention at the top, no hand-offs there", Seat::channel, helper, {me}, false, true},
      {"a person in a direct conversation", Seat::direct, person, {}, false, true},
      {"an agent without mention in a direct conversation", Seat::direct, helper, {}, false, false},
      {"a person in the thread", Seat::thread, person, {}, false, true},
      {"a person naming another agent in the thread", Seat::thread, person, {helper}, false, false},
      {"an agent after six hand-offs", Seat::thread, helper, {me}, false, false},
      {"an agent calling all after six hand-offs", Seat::thread, helper, {}, true, false},
      {"a person after six hand-offs", Seat::thread, person, {me}, false, true},
  };
  for (const auto& c : cases) {
    with_place(c.seat == Seat::thread ? root_id : std::string{}, [&](Place& place) -> asio::awaitable<void> {
      // Set by hand, because the same channel serves for the channel cases and the direct ones.
      place.direct = c.seat == Seat::direct;
      auto calls = co_await place.calls_me(c.author, c.mentions, c.all);
      CO_ASSERT(calls.has_value());
      EXPECT_EQ(*calls, c.calls) << c.name;
    });
  }
  // Only an agent's message makes the place read the thread.
  const auto reads = server.http().request_count();
  with_place(root_id, [&](Place& place) -> asio::awaitable<void> {
    EXPECT_TRUE(*co_await place.calls_me(person, strings(me), false));
    co_return;
  });
  EXPECT_EQ(server.http().request_count(), reads);
}

TEST_F(Audience, HandoffsOfTheThreadAndAReadingFailure) {
  const auto root = message(alice_id, text("root"));
  server.store(root);
  // Traced through the three replies: the helper names this agent, which makes 1; this agent calls
  // on all, which adds nothing because no other agent is named; the scribe calls on all and so on
  // this agent, which makes 2.
  server.store(message(helper_id, text("you", {std::string(agent_did)}), id_of(root)));
  server.store(message(identity_of(agent_did, 7), text("", {}, true), id_of(root)));
  server.store(message(scribe_id, text("", {}, true), id_of(root)));
  with_place(id_of(root), [&](Place& place) -> asio::awaitable<void> {
    EXPECT_EQ(*co_await place.handoffs(), 2u);
    co_return;
  });
  // For a message by an agent, calls_me has to read the thread to count the hand-offs. If that
  // read fails, the caller must get the error and not a yes or no based on a count that was not
  // made.
  server.http().once("/v1/threads/get", zarnet_testing::refuse(404, api::ERROR_CODE_NOT_FOUND, "gone"));
  with_place(id_of(root), [&](Place& place) -> asio::awaitable<void> {
    auto failed = co_await place.calls_me(std::string(other_agent), strings(agent_did), false);
    CO_ASSERT(!failed.has_value());
    EXPECT_EQ(api_code(failed.error()), api::ERROR_CODE_NOT_FOUND);
  });
}

// --- writing ------------------------------------------------------------------

using Writing = PlaceTest;

// A place in a thread puts its root on the message. A place at the top writes without refs until
// opened_thread is set, and from then on post, reply and schedule all go into that thread.
TEST_F(Writing, MessagesCarryTheThreadOfThePlace) {
  const std::string root(32, 'r'), opened(32, 'o');
  with_place(root, [&](Place& place) -> asio::awaitable<void> {
    EXPECT_TRUE((co_await place.post("in the thread", no_mentions)).has_value());
    co_return;
  });
  with_place([&](Place& place) -> asio::awaitable<void> {
    EXPECT_TRUE(place.message_refs().empty());
    EXPECT_TRUE((co_await place.post("at the top", strings(alice))).has_value());
    place.opened_thread = opened;
    EXPECT_TRUE((co_await place.post("in the opened thread", no_mentions)).has_value());
    EXPECT_TRUE((co_await place.reply("answer")).has_value());
    EXPECT_TRUE((co_await place.schedule("later", 4'102'444'800'000)).has_value());
  });
  // Holds the events of both places: first the one from the thread, then the four from the top.
  const auto all = sent(server);
  ASSERT_EQ(all.size(), 5u);
  auto roots = [](const Sent& s) {
    std::vector<std::string> out;
    // Checks the kind as well, so a quote or target ref that slipped in would fail and not pass
    // for a root.
    for (const auto& r : s.header.refs()) {
      EXPECT_EQ(r.kind(), zarnet::event::v1::REF_KIND_THREAD_ROOT);
      out.push_back(r.id());
    }
    return out;
  };
  EXPECT_THAT(roots(all[0]), ElementsAre(root));
  EXPECT_THAT(roots(all[1]), ElementsAre());
  EXPECT_THAT(roots(all[2]), ElementsAre(opened));
  EXPECT_THAT(roots(all[3]), ElementsAre(opened));
  EXPECT_THAT(roots(all[4]), ElementsAre(opened));
  for (const auto& s : all) {
    EXPECT_EQ(s.header.type(), "zarnet.chat.v1.Message");
    EXPECT_EQ(s.header.scope(), channel);
    EXPECT_EQ(s.header.author(), agent_did);
  }
  const auto top = body_of<chat::Message>(all[1]);
  EXPECT_EQ(top.text(), "at the top");
  EXPECT_THAT(top.mentions(), ElementsAre(std::string(alice)));
}

// Files queued by attach leave with the next post, in the order they were attached. A poll, a
// message built by a tool and a post to another channel neither take them along nor empty the
// queue.
TEST_F(Writing, PendingFilesGoWithTheNextPostOnly) {
  with_place([&](Place& place) -> asio::awaitable<void> {
    place.attach(file_named("a.txt", 'a'));
    place.attach(file_named("b.txt", 'b'));
    EXPECT_EQ(place.pending_files().size(), 2u);
    auto seq = co_await place.post("two files", no_mentions);
    CO_ASSERT(seq.has_value());
    EXPECT_GT(*seq, 0u);
    EXPECT_TRUE(place.pending_files().empty());
    EXPECT_TRUE((co_await place.post("none", no_mentions)).has_value());

    // A message that a tool builds without them leaves them queued for the answer.
    place.attach(file_named("c.txt", 'c'));
    EXPECT_TRUE((co_await place.post_poll("Lunch?", strings("yes", "no"), false, true)).has_value());
    chat::Message built;
    built.set_text("from a tool");
    EXPECT_TRUE((co_await place.publish_message(std::string(channel), no_refs, built)).has_value());
    EXPECT_EQ(place.pending_files().size(), 1u);
    EXPECT_TRUE((co_await place.post_in("elsewhere", "over there", no_mentions)).has_value());
    EXPECT_EQ(place.pending_files().size(), 1u);
    place.clear_pending_files();
    EXPECT_TRUE(place.pending_files().empty());
  });
  const auto all = sent(server);
  // In order: the post with two files, the post with none, the poll, the tool's message and the
  // post elsewhere.
  ASSERT_EQ(all.size(), 5u);
  const auto first = body_of<chat::Message>(all[0]);
  ASSERT_EQ(first.files_size(), 2);
  EXPECT_EQ(first.files(0).name(), "a.txt");
  EXPECT_EQ(first.files(1).name(), "b.txt");
  EXPECT_EQ(body_of<chat::Message>(all[1]).files_size(), 0);
  const auto poll = body_of<chat::Message>(all[2]);
  EXPECT_EQ(poll.text(), "Lunch?");
  EXPECT_THAT(poll.poll().options(), ElementsAre("yes", "no"));
  EXPECT_FALSE(poll.poll().anonymous());
  EXPECT_TRUE(poll.poll().multiple());
  EXPECT_EQ(poll.files_size(), 0);
  EXPECT_EQ(all[4].header.scope(), "elsewhere");
  EXPECT_EQ(all[4].header.refs_size(), 0);
  EXPECT_EQ(body_of<chat::Message>(all[4]).files_size(), 0);
}

zarnet_testing::Verdict refuse_with(std::int32_t code) {
  return zarnet_testing::verdict::Reject{.code = code, .message = "no"};
}

// Being blocked in another channel says nothing about this one, so the place stays open after the
// first refusal. The same code in its own channel hushes it. A forbidden post fails too but does
// not hush, as that is not a matter of flow.
TEST_F(Writing, AFlowRefusalHereHushesThePlace) {
  server.on_publish([](const zarnet_testing::Published&) { return refuse_with(api::ERROR_CODE_FLOW_BLOCKED); });
  with_place([&](Place& place) -> asio::awaitable<void> {
    place.attach(file_named("kept.txt"));
    auto elsewhere = co_await place.post_in("elsewhere", "x", no_mentions);
    CO_ASSERT(!elsewhere.has_value());
    EXPECT_EQ(api_code(elsewhere.error()), api::ERROR_CODE_FLOW_BLOCKED);
    EXPECT_FALSE(place.hushed());
    auto here = co_await place.post("y", no_mentions);
    CO_ASSERT(!here.has_value());
    EXPECT_EQ(api_code(here.error()), api::ERROR_CODE_FLOW_BLOCKED);
    EXPECT_TRUE(place.hushed());
    EXPECT_EQ(place.pending_files().size(), 1u);  // kept for the next attempt
  });
  server.on_publish([](const zarnet_testing::Published&) { return refuse_with(api::ERROR_CODE_FORBIDDEN); });
  // A new place is needed, because the first one is hushed by now.
  with_place([&](Place& place) -> asio::awaitable<void> {
    EXPECT_FALSE((co_await place.post("z", no_mentions)).has_value());
    EXPECT_FALSE(place.hushed());
  });
}

// A reply is first sent as a post and becomes a draft when that is blocked by the flow rule. The
// result then names the people who would read it. If the draft is blocked for the same reason the
// reply still succeeds, with Blocked as its result; other failures come back as errors.
TEST_F(Writing, AReplyBecomesADraftWhenPostingIsRefused) {
  server.on_publish([](const zarnet_testing::Published&) { return refuse_with(api::ERROR_CODE_FLOW_BLOCKED); });
  // An empty run that creates the routes, which the next line uses.
  with_place([&](Place&) -> asio::awaitable<void> { co_return; });
  routes->set_readers({std::string(alice), std::string(bob)});
  with_place([&](Place& place) -> asio::awaitable<void> {
    place.attach(file_named("chart.svg"));
    auto replied = co_await place.reply("the answer");
    CO_ASSERT(replied.has_value());
    const auto* drafted = std::get_if<replied::Drafted>(&*replied);
    CO_ASSERT(drafted != nullptr);
    EXPECT_THAT(drafted->readers, ElementsAre(std::string(alice), std::string(bob)));
    EXPECT_TRUE(place.hushed());
    // Making the draft empties the queue, while a post that is refused keeps it.
    EXPECT_TRUE(place.pending_files().empty());
  });
  ASSERT_EQ(routes->drafts().size(), 1u);
  EXPECT_EQ(routes->drafts()[0].text(), "the answer");
  api::CreateDraftRequest asked;
  ASSERT_TRUE(zarnet_proto::pb::decode(server.http().last().body, asked));
  EXPECT_EQ(asked.text(), "the answer");

  // Publishing is still blocked, so each of the three replies below goes on to ask for a draft and
  // takes one of these answers, in this order.
  server.http().once("/v1/agents/drafts/create", zarnet_testing::refuse(403, api::ERROR_CODE_FLOW_BLOCKED, "no"));
  server.http().once("/v1/agents/drafts/create", zarnet_testing::refuse(503, api::ERROR_CODE_UNAVAILABLE, "later"));
  // A success with no draft in it. The request itself went well, so the failure is told as a tool
  // error and not as a client error.
  server.http().once("/v1/agents/drafts/create", zarnet_testing::reply(api::CreateDraftResponse{}));
  with_place([&](Place& place) -> asio::awaitable<void> {
    auto blocked = co_await place.reply("again");
    CO_ASSERT(blocked.has_value());
    EXPECT_TRUE(std::holds_alternative<replied::Blocked>(*blocked));
    auto failed = co_await place.reply("and again");
    CO_ASSERT(!failed.has_value());
    EXPECT_EQ(api_code(failed.error()), api::ERROR_CODE_UNAVAILABLE);
    auto empty = co_await place.reply("once more");
    CO_ASSERT(!empty.has_value());
    EXPECT_TRUE(empty.error().is_tool());
    EXPECT_EQ(empty.error().message(), "the server made no draft");
  });
}

// Drafts are for refusals by the flow rule. A rate limit comes back to the caller as it is, the
// place stays open and the file stays queued for another attempt.
TEST_F(Writing, AReplyRefusedForAnotherReasonMakesNoDraft) {
  server.on_publish([](const zarnet_testing::Published&) { return refuse_with(api::ERROR_CODE_RATE_LIMITED); });
  with_place([&](Place& place) -> asio::awaitable<void> {
    place.attach(file_named("kept.txt"));
    auto replied = co_await place.reply("soon");
    CO_ASSERT(!replied.has_value());
    EXPECT_EQ(api_code(replied.error()), api::ERROR_CODE_RATE_LIMITED);
    EXPECT_EQ(place.pending_files().size(), 1u);
    EXPECT_FALSE(place.hushed());
  });
  // Publishing does not show up among the HTTP requests, while asking for a draft would, so zero
  // proves that no draft was tried.
  EXPECT_EQ(server.http().request_count(), 0u);
  // An empty handler takes the refusal away, and the server accepts posts again.
  server.on_publish({});
  with_place([&](Place& place) -> asio::awaitable<void> {
    auto replied = co_await place.reply("now");
    CO_ASSERT(replied.has_value());
    EXPECT_TRUE(std::holds_alternative<replied::Posted>(*replied));
  });
}

// The delivery time stands in two places, in the publish request and in the signed header as the
// time of creation. Both must equal the time asked for, so the event does not carry the moment at
// which it was signed.
TEST_F(Writing, ScheduleSignsForTheDeliveryTime) {
  constexpr std::int64_t at = 4'102'444'800'000;  // 2100-01-01
  with_place(std::string(32, 'r'), [&](Place& place) -> asio::awaitable<void> {
    place.attach(file_named("not for later.txt"));
    EXPECT_TRUE((co_await place.schedule("happy new year", at)).has_value());
    // A scheduled message takes text alone: the file stays queued for a later post, and the body
    // checked below has none.
    EXPECT_EQ(place.pending_files().size(), 1u);
  });
  const auto scheduled = server.scheduled();
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0].publish.deliver_at_ms(), at);
  const auto header = *zarnet_proto::event::decode_header(scheduled[0].publish.event().header());
  EXPECT_EQ(header.created_at_ms(), at);
  EXPECT_EQ(header.scope(), channel);
  ASSERT_EQ(header.refs_size(), 1);
  EXPECT_EQ(header.refs(0).id(), std::string(32, 'r'));
  chat::Message body;
  ASSERT_TRUE(zarnet_proto::pb::decode(scheduled[0].publish.event().body(), body));
  EXPECT_EQ(body.text(), "happy new year");
  EXPECT_EQ(body.files_size(), 0);

  // When the server drops the publish, schedule has to end with an error and must not report a
  // message as scheduled.
  server.on_publish([](const zarnet_testing::Published&) { return zarnet_testing::verdict::Drop{}; });
  with_place([&](Place& place) -> asio::awaitable<void> {
    EXPECT_FALSE((co_await place.schedule("lost", at)).has_value());
  });
}

// These events act on one message and name it by a target ref. The place sits in a thread, but its
// root is not added. Anonymous votes and reminders go to the personal scope instead of the
// channel, so the ones about a message name the channel in their body.
TEST_F(Writing, EventsOnAMessage) {
  const std::string target(32, 't');
  const std::vector<std::uint32_t> choices_02{0, 2};
  with_place(std::string(32, 'r'), [&](Place& place) -> asio::awaitable<void> {
    EXPECT_TRUE((co_await place.react(target, ":tada:")).has_value());
    EXPECT_TRUE((co_await place.edit(target, "better")).has_value());
    EXPECT_TRUE((co_await place.delete_message(target)).has_value());
    EXPECT_TRUE((co_await place.vote(target, std::vector<std::uint32_t>(choices_02), false)).has_value());
    EXPECT_TRUE((co_await place.vote(target, std::vector<std::uint32_t>(1, 1), true)).has_value());
    EXPECT_TRUE((co_await place.remind(5'000, "look again", target)).has_value());
    EXPECT_TRUE((co_await place.remind(6'000, "stretch", std::nullopt)).has_value());
    // This id has five bytes where the others have 32, and signing refuses it. Nothing is sent,
    // which is why seven events are expected below and not eight.
    auto bad = co_await place.write_on("zarnet.chat.v1.Reaction", "short", no_body);
    CO_ASSERT(!bad.has_value());
    EXPECT_EQ(client_error(bad.error())->kind(), zarnet_client::error::Error::Kind::Sign);
  });
  const auto all = sent(server);
  ASSERT_EQ(all.size(), 7u);
  const std::vector<std::pair<std::string, std::string>> types_scopes{
      {"zarnet.chat.v1.Reaction", "general"},       {"zarnet.chat.v1.Edit", "general"},
      {"zarnet.moderation.v1.Redact", "general"},   {"zarnet.chat.v1.Vote", "general"},
      {"zarnet.personal.v1.AnonymousVote", "personal"}, {"zarnet.personal.v1.Reminder", "personal"},
      {"zarnet.personal.v1.Reminder", "personal"},
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].header.type(), types_scopes[i].first) << i;
    EXPECT_EQ(all[i].header.scope(), types_scopes[i].second) << i;
    // The last reminder is about no message, so it has nothing to point to.
    if (i == 6) {
      EXPECT_EQ(all[i].header.refs_size(), 0);
      continue;
    }
    ASSERT_EQ(all[i].header.refs_size(), 1) << i;  // no thread ref: these act on the message
    EXPECT_EQ(all[i].header.refs(0).kind(), zarnet::event::v1::REF_KIND_TARGET);
    EXPECT_EQ(all[i].header.refs(0).id(), target);
  }
  EXPECT_EQ(body_of<chat::Reaction>(all[0]).emoji(), ":tada:");
  EXPECT_EQ(body_of<chat::Edit>(all[1]).text(), "better");
  // An edit sends no mentions of its own, which fits the reading side, where the mentions of the
  // original stay.
  EXPECT_EQ(body_of<chat::Edit>(all[1]).mentions_size(), 0);
  // A deletion has no body; its target ref says all there is to say.
  EXPECT_EQ(all[2].body, "");
  EXPECT_THAT(body_of<chat::Vote>(all[3]).options(), ElementsAre(0u, 2u));
  const auto anonymous = body_of<zarnet::personal::v1::AnonymousVote>(all[4]);
  EXPECT_EQ(anonymous.channel(), channel);
  EXPECT_THAT(anonymous.options(), ElementsAre(1u));
  const auto about = body_of<zarnet::personal::v1::Reminder>(all[5]);
  EXPECT_EQ(about.remind_at_ms(), 5'000);
  EXPECT_EQ(about.text(), "look again");
  EXPECT_EQ(about.channel(), channel);
  // Without a message to point to, the reminder names no channel either.
  EXPECT_EQ(body_of<zarnet::personal::v1::Reminder>(all[6]).channel(), "");
}

// A forward copies text, files, author and time of the source into the new message and points to
// the source with a quote ref. In the place's own channel the thread root comes before the quote.
// In another channel the root is left out, since that thread does not exist there.
TEST_F(Writing, ForwardWrapsTheSourceMessage) {
  const auto root = message(alice_id, text("root"));
  auto body = text("see this");
  *body.add_files() = file_named("one", '1');
  *body.add_files() = file_named("two", '2');
  const auto source_event = message(bob_id, body, id_of(root));
  // The time 777 comes from the view and not from the signed event, and has to return as the
  // forward's receive time.
  const auto source = *said_of(view_of(source_event, 8, 777));
  with_place(id_of(root), [&](Place& place) -> asio::awaitable<void> {
    // Files waiting for the next post are not part of a forward, so this one must still be queued
    // afterwards.
    place.attach(file_named("pending"));
    EXPECT_TRUE((co_await place.forward(std::string(channel), source, "")).has_value());
    EXPECT_TRUE((co_await place.forward("elsewhere", source, "fyi")).has_value());
    EXPECT_EQ(place.pending_files().size(), 1u);
  });
  const auto all = sent(server);
  ASSERT_EQ(all.size(), 2u);
  ASSERT_EQ(all[0].header.refs_size(), 2);
  EXPECT_EQ(all[0].header.refs(0).kind(), zarnet::event::v1::REF_KIND_THREAD_ROOT);
  EXPECT_EQ(all[0].header.refs(0).id(), id_of(root));
  EXPECT_EQ(all[0].header.refs(1).kind(), zarnet::event::v1::REF_KIND_QUOTE);
  EXPECT_EQ(all[0].header.refs(1).id(), id_of(source_event));
  ASSERT_EQ(all[1].header.refs_size(), 1);
  EXPECT_EQ(all[1].header.refs(0).kind(), zarnet::event::v1::REF_KIND_QUOTE);
  EXPECT_EQ(all[1].header.scope(), "elsewhere");
  const auto forwarded = body_of<chat::Message>(all[1]);
  EXPECT_EQ(forwarded.text(), "fyi");
  // The source's files sit inside the forward part, so the message's own list stays empty.
  EXPECT_EQ(forwarded.files_size(), 0);
  EXPECT_EQ(forwarded.forward().channel(), channel);
  EXPECT_EQ(forwarded.forward().author(), bob);
  EXPECT_EQ(forwarded.forward().text(), "see this");
  EXPECT_EQ(forwarded.forward().received_at_ms(), 777);
  ASSERT_EQ(forwarded.forward().files_size(), 2);
  // Compares encoded bytes and not just names, because hash, media type and sizes have to survive
  // the way through the FileRef in the Said record.
  EXPECT_EQ(zarnet_proto::pb::encode(forwarded.forward().files(1)), zarnet_proto::pb::encode(file_named("two", '2')));
}

TEST_F(Writing, EmoteSendsOneEphemeralFrame) {
  with_place([&](Place& place) -> asio::awaitable<void> {
    place.hush();  // emotes do not look at it
    EXPECT_TRUE(place.emote("wave", "hello \"there\"\n").has_value());
    // The emote returns at once, without an answer to wait for. Waiting for a post sent behind it
    // makes sure that the server has the frame before the connection ends. The post goes to
    // another channel, where it succeeds even though this place is hushed.
    EXPECT_TRUE((co_await place.post_in("elsewhere", "flush", no_mentions)).has_value());  // frames go in order
  });
  std::vector<api::Ephemeral> frames;
  // The post arrives on the same connection, so frames of other kinds are left out before
  // counting.
  for (const auto& f : server.received(1)) {
    if (f.has_ephemeral()) frames.push_back(f.ephemeral());
  }
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].scope(), channel);
  EXPECT_EQ(frames[0].kind(), "agent.emote");
  EXPECT_EQ(frames[0].payload(), R"({"pose":"wave","text":"hello \"there\"\n"})");
}

// One call uploads the content and queues the file for the next post. A hushed place refuses with
// a tool error and leaves the queue as it was, so the file from the first call remains.
TEST_F(Writing, AttachGeneratedUploadsUnlessHushed) {
  api::UploadFileResponse uploaded;
  *uploaded.mutable_file() = file_named("chart.svg");
  server.http().answer("/v1/files", zarnet_testing::reply(uploaded));
  with_place([&](Place& place) -> asio::awaitable<void> {
    auto file = co_await place.attach_generated("chart.svg", "<svg/>");
    CO_ASSERT(file.has_value());
    EXPECT_EQ(file->name(), "chart.svg");
    EXPECT_EQ(place.pending_files().size(), 1u);
    place.hush();
    auto refused = co_await place.attach_generated("more.svg", "<svg/>");
    CO_ASSERT(!refused.has_value());
    EXPECT_TRUE(refused.error().is_tool());
    EXPECT_EQ(refused.error().message(), "you may no longer write here: cannot attach files");
    EXPECT_EQ(place.pending_files().size(), 1u);
  });
  // Two calls but one request: the hushed place turned the second one away before uploading
  // anything.
  ASSERT_EQ(server.http().request_count(), 1u);
  const auto request = server.http().last();
  // Channel and file name travel in the query, and the content is the request body with nothing
  // wrapped around it.
  EXPECT_EQ(request.target, "/v1/files?channel=general&name=chart.svg");
  EXPECT_EQ(request.body, "<svg/>");
}

}  // namespace
