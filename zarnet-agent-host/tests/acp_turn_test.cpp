/*
 * Builds prompts and plays single ACP turns against fake servers, then compares what each turn
 * returns, what reaches the chat and what is left in the shared session state. The prompt test
 * checks the built text against golden files. The table test plays its cases in order on one
 * session and one scripted peer, so the case list, the peer's script and the running counts have
 * to stay in step. The raw-agent tests choose when updates arrive in relation to the answer,
 * because pump() fills the reply while task() runs. The last test ends a turn without any harness
 * behind the client.
 */
#include "zarnet_agent_host/acp_turn.hpp"

#include "zarnet_agent_host/acp_updates.hpp"
#include "zarnet_agent_host/mcp.hpp"

#include "peer.hpp"
#include "servers.hpp"
#include "shared.hpp"

#include "zarnet_testing/co_assert.hpp"
#include "zarnet_testing/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace zarnet_agent_host::session {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace api = zarnet::api::v1;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::Servers;

// Reads in binary mode, as the fixtures are also written, so line endings compare byte for byte. A
// file that can't be opened gives an empty string, which then shows up as a failed comparison with
// the built prompt.
std::string fixture(const std::string& name) {
  std::ifstream in(fs::path(ZARNET_FIXTURES) / "prompts" / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Message times and ids come from the fake server's clock: the fixtures show them as
// TIME and ID.
std::string without_times(const std::string& prompt) {
  // Both patterns are static so they are compiled once. An id is masked only when it is exactly
  // twelve lowercase hex digits in square brackets: "[0123456789ab]" becomes "[ID]", while "[app]"
  // stays as it is.
  static const std::regex time(R"(\d{4}-\d\d-\d\d \d\d:\d\d UTC)");
  static const std::regex id(R"(\[[0-9a-f]{12}\])");
  return std::regex_replace(std::regex_replace(prompt, time, "TIME"), id, "[ID]");
}

// The table fills this by position, so the order of the fields matters: a flag inserted in the
// middle would shift the meaning of the existing rows.
struct PromptCase {
  std::string name;
  std::string fixture;
  // Chooses both the root that the session is opened on and the closing text the prompt must end
  // with.
  bool thread = false;
  bool hushed = false;
  bool workspace = false;
  bool instructions_first = false;
};

asio::awaitable<void> prompts(Servers* s) {
  auto ex = co_await asio::this_coro::executor;
  // The hushed case stays last. Its flow is set on the Servers object that the cases share and is
  // not taken back, so a case placed after it would get that flow as well.
  const PromptCase cases[] = {
      {"a thread", "thread.txt", true},
      {"a channel", "channel.txt"},
      {"hushed, with a workspace and the instructions first", "hushed.txt", true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = c.thread ? s->question() : std::string();
    auto shared = co_await testing::shared_on(*s, root);
    // The ASSERT macros of gtest expand to a plain return, which a coroutine may not contain, so
    // the coroutines here use CO_ASSERT for checks that must end the test.
    CO_ASSERT(shared != nullptr);
    // Written without the lock, unlike in turns(): no pump is started here, so nothing in this
    // function runs alongside the write.
    shared->state.work = {"read the thread", "people decided: permission to x was approved by Ada"};
    if (c.workspace) {
      auto code = zarnet_agent::code::Code::make(ex, "/workspace", std::nullopt,
                                                 zarnet_agent::code::Git{.relay = "http://relay/git/t", .remotes = {"app", "docs"}},
                                                 std::string(testing::agent_did), "Planner");
      CO_ASSERT(code.has_value());
      shared->state.place.code.emplace(std::move(*code));
    }
    if (c.hushed) {
      // The flow is set when the session already exists, so the hushed() check below can hold only
      // if the flow is picked up after that point. The current conversation is present but not
      // writable, and a second channel is listed as readable.
      api::AgentFlowResponse flow;
      auto* here = flow.add_conversations();
      here->set_channel("general");
      here->set_name("general");
      here->set_here(true);
      here->set_writable(false);
      auto* read = flow.add_read();
      read->set_channel("secret");
      read->set_name("secret-plans");
      s->routes().set_flow(flow);
    }
    const std::string instructions = "You are Planner, an agent of Ada.";
    auto built = co_await build_prompt(*shared, instructions, c.instructions_first);
    CO_ASSERT(built.has_value());
    // Setting the variable to any value, even an empty one, rewrites the golden file with the
    // masked prompt. The temporary stream is closed at the end of the statement, so the comparison
    // below already reads the new text and passes; look at the changed fixtures by hand after such
    // a run.
    if (std::getenv("ZARNET_WRITE_FIXTURES") != nullptr) {
      std::ofstream(fs::path(ZARNET_FIXTURES) / "prompts" / c.fixture, std::ios::binary) << without_times(*built);
    }
    EXPECT_EQ(without_times(*built), fixture(c.fixture));
    // These checks don't depend on the fixtures, so they still catch a wrong ending or a misplaced
    // instruction block in a run that has just rewritten the golden files.
    EXPECT_TRUE(built->ends_with(c.thread ? thread_tail : top_tail));
    // Comparing with the flag tests both directions: the two cases without it fail if the prompt
    // does open with the instructions.
    EXPECT_EQ(built->starts_with(instructions + "\n\n"), c.instructions_first);
    EXPECT_EQ(shared->state.place.hushed(), c.hushed);
    // Building the prompt also moves the session's read position to the newest event in the chat.
    // The cast is needed because seen is signed while the sequence numbers are not.
    EXPECT_EQ(shared->state.seen, static_cast<std::int64_t>(s->chat().head()));
  }
  // The ends_with check uses the same constants as the code under test and would follow an edit to
  // them. The fixed lengths make such an edit fail here, even after the fixtures are rewritten.
  EXPECT_EQ(thread_tail.size(), 104u);
  EXPECT_EQ(top_tail.size(), 204u);
}

TEST(AcpPrompt, GoldenTexts) {
  Servers s;
  zarnet_testing::run([&] { return prompts(&s); });
}

// One turn of the peer's script, what the turn is to end with, and what it leaves.
struct TurnCase {
  std::string name;
  // One JSON object for the peer, or empty for a case that must not reach it. An empty script
  // belongs with has_model = false: otherwise the turn would use up the entry meant for the next
  // case.
  std::string script;  // the peer's turn
  std::string end;     // "done", "halted", "waiting: TEXT" or "error: TEXT"
  std::vector<std::string> posted;  // the messages it posted
  // Just the lines this turn adds; the session's list keeps growing from case to case.
  std::vector<std::string> work;    // the work lines it added
  bool halt = false;                // the halt is set once the peer waits
  bool hushed = false;              // the server refuses the agent's messages
  bool has_model = true;
  // Counted for this case alone; the loop in turns() adds it to a running total before comparing
  // it with the log.
  std::size_t cancels = 0;          // session/cancel the peer received
};

// One word more than a work line keeps: the line after "replied: " stops at twelve words and an
// ellipsis, while the posted message carries all thirteen.
const std::string thirteen = "one two three four five six seven eight nine ten eleven twelve thirteen";

// Called twice by turns(), once to build the peer's script and once to play the cases, so it must
// give the same rows in the same order each time. The rows also fix how a stop reason is read: a
// refusal with text counts as a reply, a refusal without text leaves only a work line, and a
// cancelled turn drops the text it had. A signature goes into the message but not into the work
// line.
std::vector<TurnCase> turn_cases() {
  return {
      {"chunks posted as one signed reply", R"({"chunks":["It is ","42."]})", "done",
       {"It is 42.\n\n\u2014 Planner"}, {"replied: It is 42."}},
      {"a long reply's line ends in an ellipsis", R"({"chunks":[")" + thirteen + R"("]})", "done",
       {thirteen + "\n\n\u2014 Planner"}, {"replied: one two three four five six seven eight nine ten eleven twelve\u2026"}},
      {"end_turn without text", R"({"chunks":["  \n"]})", "done"},
      {"refusal without text", R"({"stopReason":"refusal"})", "done", {}, {"the harness refused"}},
      {"refusal with text is a reply", R"({"chunks":["I will not."],"stopReason":"refusal"})", "done",
       {"I will not.\n\n\u2014 Planner"}, {"replied: I will not."}},
      {"cancelled, even with text", R"({"chunks":["Half"],"stopReason":"cancelled"})", "done"},
      {"no stop reason reads as end_turn", R"({"chunks":["Fine."],"stopReason":null})", "done",
       {"Fine.\n\n\u2014 Planner"}, {"replied: Fine."}},
      {"another tool call leaves the turn alone",
       R"({"chunks":["Done. "],"tool":{"name":"convert_time","arguments":{"timestamp_ms":0}}})", "done",
       {"Done. tool: 0 ms = 1970-01-01T00:00:00+00:00[UTC].\n\n\u2014 Planner"},
       {"convert_time: 1970-01-01T00:00:00+00:00[UTC]", "replied: Done. tool: 0 ms = 1970-01-01T00:00:00+00:00[UTC]."}},
      {"a tool call that leaves the session waiting",
       R"({"chunks":["Asking."],"tool":{"name":"request_approval","arguments":{"action":"push"}},"hang":true})",
       "waiting: Waiting for approval.", {}, {"request_approval: asked for approval"}, false, false, true, 1},
      {"a halt", R"({"chunks":["Working"],"hang":true})", "halted", {}, {}, true, false, true, 1},
      {"hushed: a draft", R"({"chunks":["Secret answer."]})", "done", {}, {"drafted: Secret answer."}, false, true},
      {"an error answer", R"({"fail":"out of credits"})", "error: the ACP harness answered with code -32000: out of credits"},
      {"no model: the owner is told, the harness is not asked", "", "done",
       {"I have no model to think with yet. Ada can choose one in my profile."}, {}, false, false, false},
  };
}

// The agent's messages the server kept after the given seq.
std::vector<std::string> posted(Servers& s, std::uint64_t after) {
  // The comparison is strict, so a mark taken from head() before a turn leaves out everything up
  // to and including that event, and 0 takes the whole chat. Events by other authors, of other
  // types or with a body that doesn't decode are passed over.
  std::vector<std::string> out;
  for (const auto& stored : s.chat().events()) {
    if (stored.seq <= after || stored.header.type() != "zarnet.chat.v1.Message") continue;
    if (stored.header.author() != testing::agent_did) continue;
    auto message = zarnet_proto::pb::decode<zarnet::chat::v1::Message>(stored.event.body());
    if (message) out.push_back(message->text());
  }
  return out;
}

// Each line is one JSON value. A missing file gives an empty list, so the log can be read before
// the peer has written anything.
std::vector<Json> peer_log(const fs::path& path) {
  std::vector<Json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}

// Turns the result into one string so that a table row can state the expected end as plain text.
// The last line takes whatever is neither Done nor Halted to be Waiting; another alternative would
// make std::get throw rather than pass for a wait.
std::string end_text(const std::expected<TurnEnd, Error>& end) {
  if (!end) return "error: " + end.error().message();
  if (std::holds_alternative<turn_end::Done>(*end)) return "done";
  if (std::holds_alternative<turn_end::Halted>(*end)) return "halted";
  return "waiting: " + std::get<turn_end::Waiting>(*end).text;
}

// The session, the tool server and the peer are opened once and serve all the cases, so state
// carries over between them. That is why each case takes marks before its turn and compares only
// what came after. The tool server has to be up before the peer, which is opened with it.
asio::awaitable<void> turns(Servers* s, fs::path log) {
  auto ex = co_await asio::this_coro::executor;
  auto shared = co_await testing::shared_on(*s, s->question());
  CO_ASSERT(shared != nullptr);
  auto server = co_await mcp::start(shared);
  CO_ASSERT(server.has_value());
  Json script = Json::array();
  for (const auto& c : turn_cases()) {
    // Cases with an empty script add no entry, so the nth entry answers the nth prompt that
    // reaches the peer, not the nth case.
    if (!c.script.empty()) script.push_back(Json::parse(c.script));
  }
  std::vector<std::pair<std::string, std::string>> env = {{"ZARNET_PEER_TURNS", script.dump()},
                                                          {"ZARNET_PEER_LOG", log.string()}};
  auto peer = co_await testing::open_peer(std::move(env), *server);
  CO_ASSERT(peer.has_value());
  // Started once, before the first turn, and runs beside all of them: it moves the peer's updates
  // into the shared state that the turns read their reply from.
  asio::co_spawn(ex, pump(peer->agent.updates, shared), asio::detached);
  Persona persona;
  persona.set_signature("\u2014 Planner");

  // Prompts the peer has been sent so far. It is zero only for the first turn, which is the one
  // that carries the instructions.
  std::size_t prompts = 0;
  for (const auto& c : turn_cases()) {
    SCOPED_TRACE(c.name);
    const std::uint64_t mark = s->chat().head();
    std::vector<std::string> work_before;
    {
      // The pump may add work lines at the same time, so the snapshot is taken under the lock. The
      // block gives the lock back before the turn starts.
      auto held = co_await shared->lock.lock();
      work_before = shared->state.work;
    }
    if (c.hushed) {
      // Refuses chat messages only. Activity events and events whose header doesn't decode are
      // still accepted, so the turn meets the refusal just where it posts its answer, and has to
      // end as done with a draft.
      s->chat().on_publish([](const zarnet_testing::Published& p) {
        auto header = zarnet_proto::event::decode_header(p.publish.event().header());
        if (header && header->type() == "zarnet.chat.v1.Message") {
          return zarnet_testing::Verdict{zarnet_testing::verdict::Reject{.code = api::ERROR_CODE_FLOW_BLOCKED, .message = "no"}};
        }
        return zarnet_testing::Verdict{zarnet_testing::verdict::Accept{}};
      });
    }
    // A new watch for each case, so a halt set in one case is not seen by the next.
    auto [halt_writer, halt] = zarnet_platform::async::make_watch(Halt::none);
    if (c.halt) {
      // Once the peer has the prompt and waits.
      auto stop = [&, expected = prompts + 1]() -> asio::awaitable<void> {
        while (peer_log(log).size() < expected) co_await zarnet_platform::async::sleep(5ms);
        co_await zarnet_platform::async::sleep(50ms);
        halt_writer.set(Halt::stop);
      };
      asio::co_spawn(ex, stop(), asio::detached);
    }
    Turn turn{.acp_session = peer->session,
              .client = peer->agent.client,
              .shared = shared,
              .has_model = c.has_model,
              .instructions = "You are Planner.",
              .instructions_first = prompts == 0,
              .persona = persona,
              .halt = halt};
    auto end = co_await task(std::move(turn));
    EXPECT_EQ(end_text(end), c.end);
    // The pump may still be on the peer's last updates of a cancelled turn.
    co_await zarnet_platform::async::sleep(c.cancels > 0 ? 200ms : 0ms);
    EXPECT_EQ(posted(*s, mark), c.posted);
    {
      auto held = co_await shared->lock.lock();
      // Relies on the work list only growing during a turn: the first lines up to the old size are
      // taken to be the old ones, and the rest is what this turn added.
      std::vector<std::string> added(shared->state.work.begin() + static_cast<std::ptrdiff_t>(work_before.size()),
                                     shared->state.work.end());
      EXPECT_EQ(added, c.work);
      shared->state.waiting.reset();  // the live loop's to clear
    }
    // The case without a model leaves the count alone, so the check below also proves that no
    // prompt went to the harness for it.
    if (c.has_model) ++prompts;
    const auto lines = peer_log(log);
    // The log covers the whole run, so both counts are totals. Cancels reach 1 at the approval
    // case and 2 at the halt, then stay at 2; a stray cancel in a later turn would break the
    // match. Each contains() adds 0 or 1.
    std::size_t cancels = 0, seen_prompts = 0;
    for (const auto& line : lines) {
      cancels += line.contains("cancel");
      seen_prompts += line.contains("prompt");
    }
    EXPECT_EQ(seen_prompts, prompts);
    static std::size_t all_cancels = 0;
    all_cancels += c.cancels;
    EXPECT_EQ(cancels, all_cancels);
    if (c.hushed) {
      // Accepts messages again, or the cases after this one could not post either.
      s->chat().on_publish([](const zarnet_testing::Published&) { return zarnet_testing::Verdict{zarnet_testing::verdict::Accept{}}; });
      // The draft holds the signed text, as a posted message would, although the work line shows
      // the answer without its signature.
      EXPECT_EQ(s->routes().drafts().back().text(), "Secret answer.\n\n\u2014 Planner");
    }
  }
  // Only the first prompt starts with the instructions.
  const auto lines = peer_log(log);
  // The first two cases cancel nothing, so the first two log entries are both prompts and can be
  // compared directly.
  CO_ASSERT(lines.size() >= 2u);
  EXPECT_TRUE(lines[0]["prompt"].get<std::string>().starts_with("You are Planner.\n\n# The conversation"));
  EXPECT_TRUE(lines[1]["prompt"].get<std::string>().starts_with("# The conversation"));
  co_await testing::close_peer(peer);
}

TEST(AcpTurn, TurnsAgainstTheSdkAgent) {
  if (!testing::peers_ready()) GTEST_SKIP() << "node or the peers' packages are missing";
  Servers s;
  // The answer for the case that calls request_approval. It has to be in place before the run,
  // since the tool call comes from the peer in the middle of a turn.
  api::CreateApprovalResponse approval;
  approval.mutable_approval()->set_id("ap-1");
  approval.mutable_approval()->add_approvers(std::string(testing::ada_did));
  s.chat().http().answer("/v1/agents/approvals/create", zarnet_testing::reply(approval));
  // The process id keeps test processes that run at the same time apart. The file is removed
  // before the run as well as after it, because peer_log() reads everything in it and old lines
  // could be counted as prompts or cancels.
  const fs::path log = fs::temp_directory_path() / ("zarnet-turn-" + std::to_string(::getpid()) + ".log");
  fs::remove(log);
  zarnet_testing::run([&] { return turns(&s, log); });
  fs::remove(log);
}

// The raw agent of peers/ in the mode, past initialize, its updates pumped into the
// session; its session id is 7.
asio::awaitable<std::optional<acp::Spawned>> raw_agent(std::string mode, fs::path record,
                                                       std::shared_ptr<Shared> shared) {
  // A failure is recorded here with its message and returned as nullopt, so the callers only have
  // to stop. The initialize request is answered before the pump starts and before a turn can use
  // the client.
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::string> args = {(fs::path(ZARNET_PEERS_DIR) / "raw_acp_agent.mjs").string(), record.string(),
                                   std::move(mode)};
  auto spawned = acp::spawn(ex, ZARNET_NODE, std::move(args), {});
  if (!spawned) {
    ADD_FAILURE() << spawned.error().message();
    co_return std::nullopt;
  }
  std::string method = "initialize";
  Json params = {{"protocolVersion", 1}};
  auto initialized = co_await spawned->client.request(std::move(method), std::move(params));
  if (!initialized) {
    ADD_FAILURE() << initialized.error().message();
    co_return std::nullopt;
  }
  asio::co_spawn(ex, pump(spawned->updates, std::move(shared)), asio::detached);
  co_return std::move(*spawned);
}

// Runs the body with fresh servers and a record file for the raw agent.
void run_raw(const std::string& name, asio::awaitable<void> (*body)(Servers*, fs::path)) {
  // The servers live in this frame and the body gets a plain pointer to them, so they must outlast
  // the run. The record is removed only when the run is over.
  Servers s;
  const fs::path record = fs::temp_directory_path() / ("zarnet-" + name + "-" + std::to_string(::getpid()) + ".log");
  zarnet_testing::run([&] { return body(&s, record); });
  fs::remove(record);
}

// Sets no instructions and no persona, so the replies of the raw agent are posted without a
// signature and the tests compare the bare text.
Turn raw_turn(const acp::Spawned& agent, std::shared_ptr<Shared> shared, HaltSignal halt) {
  return Turn{.acp_session = "7", .client = agent.client, .shared = std::move(shared), .has_model = true, .halt = halt};
}

// The agent sends a tool call, a plan, the call's update, 40 chunks and the answer in
// one write: the reply is read only once the pump has taken them all in.
asio::awaitable<void> bursts(Servers* s, fs::path record) {
  auto shared = co_await testing::shared_on(*s, s->question());
  CO_ASSERT(shared != nullptr);
  auto agent = co_await raw_agent("burst", record, shared);
  CO_ASSERT(agent.has_value());
  std::string whole;
  // Gives "0 1 2" and so on up to "39", with single spaces and none at the end. A chunk that is
  // lost, doubled or out of order changes the text.
  for (int i = 0; i < 40; ++i) whole += std::to_string(i) + (i < 39 ? " " : "");
  const std::vector<std::string> expected = {whole};
  // The order of pump and turn depends on timing, so one good run would prove little. The runs
  // share one agent and one session, so text left over from a run would also show up in front of
  // the next reply.
  for (int run = 0; run < 50; ++run) {
    const std::uint64_t mark = s->chat().head();
    auto [halt_writer, halt] = zarnet_platform::async::make_watch(Halt::none);
    auto turn = raw_turn(*agent, shared, halt);
    auto end = co_await task(std::move(turn));
    EXPECT_EQ(end_text(end), "done") << "run " << run;
    EXPECT_EQ(posted(*s, mark), expected) << "run " << run;
  }
  // Lets go of the agent first, then leaves the detached pump some time to wind down before the
  // test ends.
  agent.reset();
  co_await zarnet_platform::async::sleep(200ms);
}

TEST(AcpTurn, ToolCallsPlanAndChunksInOneWriteAreAllInTheReply) {
  if (!testing::peers_ready()) GTEST_SKIP() << "node or the peers' packages are missing";
  run_raw("burst", bursts);
}

// The first turn is cancelled by a tool call that leaves the session waiting; the
// agent streams more text for it after the cancel, then answers it; none of that
// reaches the next turn's reply.
asio::awaitable<void> late_text(Servers* s, fs::path record) {
  auto ex = co_await asio::this_coro::executor;
  auto shared = co_await testing::shared_on(*s, s->question());
  CO_ASSERT(shared != nullptr);
  auto agent = co_await raw_agent("late-cancel", record, shared);
  CO_ASSERT(agent.has_value());

  // As a tool call does it: the waiting line under the lock, the wake-up after it.
  auto ask = [shared]() -> asio::awaitable<void> {
    for (bool asked = false; !asked;) {
      {
        // The block frees the lock before the sleep; holding it meanwhile would keep the pump from
        // storing the very text this loop waits for.
        auto held = co_await shared->lock.lock();
        asked = shared->state.reply == "Early. ";
        if (asked) shared->state.waiting = "Waiting for approval.";
      }
      if (!asked) co_await zarnet_platform::async::sleep(5ms);
    }
    shared->notify.notify();
  };
  asio::co_spawn(ex, ask(), asio::detached);
  auto [halt_writer, halt] = zarnet_platform::async::make_watch(Halt::none);
  auto turn = raw_turn(*agent, shared, halt);
  auto first = co_await task(std::move(turn));
  EXPECT_EQ(end_text(first), "waiting: Waiting for approval.");
  {
    auto held = co_await shared->lock.lock();
    shared->state.waiting.reset();  // the live loop's to clear
  }

  const std::uint64_t mark = s->chat().head();
  // The same watch serves again because no halt was set. The variable was moved from and is filled
  // anew.
  turn = raw_turn(*agent, shared, halt);
  auto second = co_await task(std::move(turn));
  EXPECT_EQ(end_text(second), "done");
  const std::vector<std::string> fresh = {"Fresh."};
  // An exact match: "Early. " from the first turn and the text streamed after its cancel would
  // both show up in front of "Fresh.".
  EXPECT_EQ(posted(*s, mark), fresh);
  agent.reset();
  co_await zarnet_platform::async::sleep(200ms);
}

TEST(AcpTurn, TextStreamedAfterTheCancelNeverReachesTheNextTurn) {
  if (!testing::peers_ready()) GTEST_SKIP() << "node or the peers' packages are missing";
  run_raw("late", late_text);
}

// Without a model and without an owner in the profile, "Its owner" is the text itself.
asio::awaitable<void> no_owner(Servers* s) {
  auto shared = co_await testing::shared_on(*s);
  CO_ASSERT(shared != nullptr);
  auto [halt_writer, halt] = zarnet_platform::async::make_watch(Halt::none);
  // The turn never speaks to the harness: a client without one will do.
  Turn turn{.acp_session = "unused", .client = acp::Client(nullptr), .shared = shared, .has_model = false, .halt = halt};
  auto end = co_await task(std::move(turn));
  EXPECT_EQ(end_text(end), "done");
  // The mark 0 takes the whole chat, so this also proves that the notice is the only message the
  // agent posted.
  EXPECT_EQ(posted(*s, 0), std::vector<std::string>{"I have no model to think with yet. Its owner can choose one in my profile."});
  auto held = co_await shared->lock.lock();
  // The head now includes the notice itself, so the turn has to count its own message as seen. The
  // notice leaves no work line.
  EXPECT_EQ(shared->state.seen, static_cast<std::int64_t>(s->chat().head()));
  EXPECT_TRUE(shared->state.work.empty());
}

TEST(AcpTurn, NoModelAndNoOwner) {
  Servers s;
  // The agent's entry is made from an id and a name alone and names no owner, which is what leads
  // to the wording without a name. It is set before the session is opened.
  s.chat().set_people({testing::person(testing::ada_did, "Ada"), testing::person(testing::agent_did, "Planner")});
  zarnet_testing::run([&] { return no_owner(&s); });
}

}  // namespace
}  // namespace zarnet_agent_host::session
