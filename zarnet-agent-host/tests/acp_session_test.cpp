/*
 * Runs whole sessions through run_with with a scripted live phase and checks what the test servers
 * recorded. A session test builds a launch with launch_of, adjusts it where needed, and passes it
 * with a halt value and a Script to run, which drives its own io_context until the session ends.
 * The Script carries data both ways: the test sets what the live phase does, and the live phase
 * writes back what it was given. Afterwards the tests read cards, start and stop lines and saved
 * checkpoints from Servers. The last test covers the text helpers alone.
 */
#include "zarnet_agent_host/acp_session.hpp"

#include "servers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zarnet_agent_host::session {
namespace {

namespace asio = boost::asio;
namespace agent_pb = zarnet::agent::v1;
using namespace std::chrono_literals;
using testing::Servers;

// What the test's live phase does: change the state under the lock, publish a
// life-cycle line, and end as told.
struct Script {
  // May be left empty; otherwise it runs once per live phase with the state lock held, so it must
  // not take that lock itself.
  std::function<void(State&)> change;
  bool card_line = false;
  // Returned as it stands, so an error here plays a live phase that failed.
  std::expected<Ending, Error> result = Ending::done;
  // What the live phase was given.
  bool called = false;
  bool start_now = false;
  std::string instructions;
  std::vector<std::string> work;
};

// The function keeps only a reference to the script, so the script must outlive the session. The
// coroutine reaches that reference through the lambda object, which therefore has to live until
// the task is finished.
Live live_of(Script& script) {
  return [&script](LiveStart start) -> Task<Ending> {
    script.called = true;
    script.start_now = start.start_now;
    script.instructions = start.instructions;
    {
      // The work list is copied before the change runs, so the test sees what the session had
      // prepared and not its own edit. The block ends the lock before the life-cycle line is
      // published.
      auto held = co_await start.shared->lock.lock();
      script.work = start.shared->state.work;
      if (script.change) script.change(start.shared->state);
    }
    // A line that cannot be published ends the live phase with that error, and the scripted result
    // is then not used.
    if (script.card_line) {
      auto shown = co_await lifecycle(*start.shared, agent_pb::ACTIVITY_STATUS_RUNNING, "Working on it.");
      if (!shown) co_return std::unexpected(std::move(shown.error()));
    }
    co_return script.result;
  };
}

api::SessionLaunch launch_of(const Servers& s) {
  api::SessionLaunch launch;
  EXPECT_TRUE(launch.ParseFromString(testing::launch_bytes(s.launch_text(0, 2))));
  return launch;
}

// The halt value is in the watch before the session starts and is not changed later. The writer
// stays in scope until run returns, so the signal keeps its other end throughout.
std::expected<void, Error> run(api::SessionLaunch launch, Halt halt, Script& script) {
  asio::io_context ioc;
  auto [writer, signal] = zarnet_platform::async::make_watch(halt);
  // Stays empty until the session completes, which tells a session that never ended from one that
  // ended with an error.
  std::optional<std::expected<void, Error>> result;
  asio::co_spawn(ioc, run_with(std::move(launch), std::move(signal), live_of(script)),
                 [&](std::exception_ptr failure, std::expected<void, Error> done) {
                   // An exception leaves through ioc.run() and fails the test. On a normal end the
                   // context is stopped by hand, because the pending guard timer would otherwise
                   // keep run() busy for the rest of its ten seconds.
                   if (failure) std::rethrow_exception(failure);
                   result = std::move(done);
                   ioc.stop();
                 });
  asio::steady_timer guard(ioc, 10s);
  guard.async_wait([&](boost::system::error_code ec) {
    // Only a timer that really expired stops the context; a cancelled wait arrives with an error
    // code.
    if (!ec) ioc.stop();
  });
  ioc.run();
  EXPECT_TRUE(result.has_value()) << "the session did not end";
  // A session that hung becomes an ordinary error, so callers can test has_value() without a
  // special case.
  return result.value_or(std::unexpected(Error::tool("the session did not end")));
}

// Keeps the record's order and drops its other lines. Tests compare the whole list, so a missing,
// repeated or misplaced start or stop fails them.
std::vector<std::string> stopped_lines(const Servers& s) {
  std::vector<std::string> out;
  for (const auto& line : s.record()) {
    if (line.starts_with("started") || line.starts_with("stopped")) out.push_back(line);
  }
  return out;
}

TEST(AcpSession, ADidWithoutTheAgentMarkerFailsBeforeConnecting) {
  Servers s;
  auto launch = launch_of(s);
  launch.mutable_assignment()->set_agent("did:zarnet:test:planner");
  Script script;
  auto done = run(std::move(launch), Halt::none, script);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), "the agent's DID names no community: did:zarnet:test:planner");
  // No hello reached the chat server, which shows that the DID was refused before any connection
  // was made.
  EXPECT_EQ(s.chat().hellos().size(), 0u);
  EXPECT_FALSE(script.called);
}

TEST(AcpSession, AFreshSessionAnnouncesItselfAndStartsAtOnce) {
  Servers s;
  Script script;
  ASSERT_TRUE(run(launch_of(s), Halt::none, script).has_value());
  EXPECT_TRUE(script.called);
  EXPECT_TRUE(script.start_now);
  EXPECT_TRUE(script.instructions.starts_with("You are Planner")) << script.instructions;
  // The default script ends with Ending::done, which gives the idle reason and the "Done." card.
  EXPECT_EQ(stopped_lines(s), (std::vector<std::string>{"started", "stopped SESSION_STOP_REASON_IDLE"}));
  EXPECT_EQ(s.last_card()->summary(), "Done.");
}

TEST(AcpSession, AResumedSessionTakesUpItsCheckpoint) {
  struct Case {
    std::string name;
    bool working;
    bool news;  // a message calling the agent after the seen mark
    // True when the old run was cut off or a newer message calls the agent. With neither, the live
    // phase is still entered but told to wait.
    bool start_now;
  };
  const Case cases[] = {
      {"cut off during a turn", true, false, true},
      {"nothing new", false, false, false},
      {"called since", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Servers s;
    auto launch = launch_of(s);
    // Filling in the checkpoint is what makes this launch a resumed one.
    auto& checkpoint = *launch.mutable_assignment()->mutable_checkpoint();
    checkpoint.add_work("read the thread");
    checkpoint.set_seen(static_cast<std::int64_t>(s.chat().head()));
    checkpoint.add_approvals("ap-1");
    checkpoint.set_input_tokens(10);
    checkpoint.set_cost_micros(77);
    checkpoint.set_working(c.working);
    // No new message is posted. Moving the mark from the chat's head back to 0 puts a message
    // already there after it.
    if (c.news) {
      // Ada's question again, after the seen mark.
      checkpoint.set_seen(0);
    }
    std::optional<api::SessionCheckpoint> taken;
    // Takes a new checkpoint from the state inside the live phase, so the values checked below
    // have gone from checkpoint to state and back.
    Script script{.change = [&](State& state) { taken = checkpoint_of(state); }};
    ASSERT_TRUE(run(std::move(launch), Halt::none, script).has_value());
    EXPECT_EQ(script.start_now, c.start_now);
    std::vector<std::string> work = {"read the thread"};
    // The warning is added after the restored work, so a cut-off run hands over two entries and
    // the other cases one.
    if (c.working) work.emplace_back("your run was cut off: check what you had done before going on");
    EXPECT_EQ(script.work, work);
    // Also proves that the live phase ran in the case where start_now is false.
    ASSERT_TRUE(taken.has_value());
    EXPECT_FALSE(taken->working());  // never taken from the checkpoint
    EXPECT_EQ(taken->input_tokens(), 10);
    EXPECT_EQ(taken->cost_micros(), 77);
    EXPECT_EQ(std::vector<std::string>(taken->approvals().begin(), taken->approvals().end()),
              std::vector<std::string>{"ap-1"});
    EXPECT_EQ(taken->waiting(), "");
    // No second start.
    EXPECT_EQ(stopped_lines(s), std::vector<std::string>{"stopped SESSION_STOP_REASON_IDLE"});
  }
}

TEST(AcpSession, OverBudgetAnswersAndEndsWithoutTheAgent) {
  Servers s;
  auto launch = launch_of(s);
  launch.mutable_assignment()->set_over_budget("12.50 USD of 12.50 USD");
  Script script;
  // Reaching the budget is an orderly end: run succeeds, the session is still announced, and the
  // reason appears in the message, card and stop line.
  ASSERT_TRUE(run(std::move(launch), Halt::none, script).has_value());
  EXPECT_FALSE(script.called);
  EXPECT_TRUE(s.recorded("message \"I cannot work on this now: 12.50 USD of 12.50 USD.\""));
  EXPECT_EQ(s.last_card()->summary(), "I reached a limit and stopped.");
  EXPECT_EQ(stopped_lines(s), (std::vector<std::string>{"started", "stopped SESSION_STOP_REASON_LIMIT"}));
}

// How each ending meets each halt value at the end.
TEST(AcpSession, TheEndForEveryEndingAndHalt) {
  struct Case {
    std::string name;
    std::expected<Ending, Error> result;
    Halt halt;
    std::string card;         // the last life-cycle text; "Working on it." when unchanged
    // Empty for all paused rows and for done or halted under suspend, since those sessions are to
    // be resumed later.
    std::string stopped;      // the SessionStopped reason; empty for none
    // True for every paused row and every suspend row. A failure under suspend is the one case
    // with both a stop reason and a saved checkpoint.
    bool saved;               // a checkpoint was saved at the end
  };
  const auto failed = std::unexpected(Error::tool("the harness broke"));
  const std::string wrong = "Something went wrong; I stopped.";
  // The state's waiting text followed by the fixed ending: "Waiting for approval." and "Paused
  // until then."
  const std::string paused = "Waiting for approval. Paused until then.";
  const std::string unchanged = "Working on it.";
  const Case cases[] = {
      {"done", Ending::done, Halt::none, "Done.", "IDLE", false},
      {"done, stop", Ending::done, Halt::stop, "Done.", "IDLE", false},
      {"done, limit", Ending::done, Halt::limit, "Done.", "IDLE", false},
      {"done, suspend", Ending::done, Halt::suspend, unchanged, "", true},
      {"halted", Ending::halted, Halt::none, "Stopped.", "STOPPED", false},
      {"halted, stop", Ending::halted, Halt::stop, "Stopped.", "STOPPED", false},
      {"halted, limit", Ending::halted, Halt::limit, "I reached a limit and stopped.", "LIMIT", false},
      {"halted, suspend", Ending::halted, Halt::suspend, unchanged, "", true},
      {"paused", Ending::paused, Halt::none, paused, "", true},
      {"paused, stop", Ending::paused, Halt::stop, paused, "", true},
      {"paused, limit", Ending::paused, Halt::limit, paused, "", true},
      {"paused, suspend", Ending::paused, Halt::suspend, paused, "", true},
      {"failed", failed, Halt::none, wrong, "FAILED", false},
      {"failed, stop", failed, Halt::stop, wrong, "FAILED", false},
      {"failed, limit", failed, Halt::limit, wrong, "FAILED", false},
      {"failed, suspend", failed, Halt::suspend, wrong, "FAILED", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Servers s;
    // The token counts and the cost all differ, so a checkpoint or card that mixes up two fields
    // is caught.
    Script script{.change =
                      [](State& state) {
                        state.work = {"asked for approval"};
                        state.seen = 5;
                        state.place.awaiting.approvals = {"ap-1"};
                        state.place.awaiting.pushes = {"push-1"};
                        state.waiting = "Waiting for approval.";
                        state.input_tokens = 100;
                        state.output_tokens = 20;
                        state.cached_tokens = 30;
                        state.working = true;
                        state.cost_micros = 1234;
                      },
                  .card_line = true,
                  .result = c.result};
    // Holds for the failed rows too: a broken live phase is reported through the card and the stop
    // reason, not through run's result.
    ASSERT_TRUE(run(launch_of(s), c.halt, script).has_value());
    const auto card = s.last_card();
    ASSERT_TRUE(card.has_value());
    EXPECT_EQ(card->summary(), c.card);
    EXPECT_EQ(card->usage().cost_micros(), 1234u);
    EXPECT_EQ(card->usage().input_tokens(), 100u);
    std::vector<std::string> ends = {"started"};
    if (!c.stopped.empty()) ends.push_back("stopped SESSION_STOP_REASON_" + c.stopped);
    EXPECT_EQ(stopped_lines(s), ends);
    const auto saves = s.saves();
    // The exact count catches a second save, and the assertion guards saves[0] below.
    ASSERT_EQ(saves.size(), c.saved ? 1u : 0u);
    if (c.saved) {
      const auto& saved = saves[0].checkpoint();
      EXPECT_EQ(std::vector<std::string>(saved.work().begin(), saved.work().end()),
                std::vector<std::string>{"asked for approval"});
      EXPECT_EQ(saved.seen(), 5);
      EXPECT_EQ(saved.approvals(0), "ap-1");
      EXPECT_EQ(saved.pushes(0), "push-1");
      EXPECT_EQ(saved.waiting(), "Waiting for approval.");
      // The script does not set this field, so only its length is checked.
      EXPECT_EQ(saved.lifecycle().size(), 32u);
      EXPECT_EQ(saved.input_tokens(), 100);
      EXPECT_EQ(saved.output_tokens(), 20);
      EXPECT_EQ(saved.cached_tokens(), 30);
      EXPECT_TRUE(saved.working());
      EXPECT_EQ(saved.cost_micros(), 1234);
    }
  }
}

// With no waiting text the card holds the fixed ending alone, without a leading space.
TEST(AcpSession, PausedWithNothingAwaited) {
  Servers s;
  Script script{.result = Ending::paused};
  ASSERT_TRUE(run(launch_of(s), Halt::none, script).has_value());
  ASSERT_TRUE(s.last_card().has_value());
  EXPECT_EQ(s.last_card()->summary(), "Paused until then.");
  EXPECT_EQ(s.last_card()->status(), agent_pb::ACTIVITY_STATUS_PENDING);
}

TEST(AcpSession, WithoutAReportedCostTheCardComputesIt) {
  Servers s;
  auto launch = launch_of(s);
  launch.mutable_assignment()->mutable_model()->set_input_price(2.0);  // per million tokens
  Script script{.change = [](State& state) { state.input_tokens = 1000000; }, .card_line = true};
  ASSERT_TRUE(run(std::move(launch), Halt::none, script).has_value());
  // 1,000,000 tokens at 2.0 per million cost 2.0, which is 2,000,000 micros. The script leaves
  // cost_micros alone; a reported cost, as in the table test above, is shown unchanged.
  EXPECT_EQ(s.last_card()->usage().cost_micros(), 2000000u);
}

// Twelve words pass whole; a thirteenth is cut and an ellipsis joins the twelfth without a space.
// Signing trims the signature and the end of the text and puts a blank line between them, but a
// blank signature or a text already signed leaves the text exactly as it was.
TEST(AcpText, FirstWordsAndSignedText) {
  EXPECT_EQ(first_words("one two three four five six seven eight nine ten eleven twelve"),
            "one two three four five six seven eight nine ten eleven twelve");
  EXPECT_EQ(first_words("one two three four five six seven eight nine ten eleven twelve thirteen"),
            "one two three four five six seven eight nine ten eleven twelve\u2026");
  EXPECT_EQ(first_words("  a \n\n b\t c  "), "a b c");
  EXPECT_EQ(first_words(" \n "), "");

  struct Row {
    std::string signature;
    std::string text;
    // The trailing underscore is needed because signed is a C++ keyword.
    std::string signed_;
  };
  const Row rows[] = {
      {"", "It is 42.", "It is 42."},
      {"  \n", "It is 42.  ", "It is 42.  "},
      {" — Planner ", "It is 42.\n", "It is 42.\n\n— Planner"},
      {"— Planner", "It is 42.\n\n— Planner  \n", "It is 42.\n\n— Planner  \n"},
  };
  for (const auto& row : rows) {
    Persona persona;
    persona.set_signature(row.signature);
    EXPECT_EQ(signed_text(persona, row.text), row.signed_) << row.text;
  }
}

}  // namespace
}  // namespace zarnet_agent_host::session
