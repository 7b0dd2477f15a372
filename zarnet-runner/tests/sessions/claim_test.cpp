/*
 * Drives the loop that resets the runner, claims work and starts sessions, against a fake server's
 * runner routes and with a test's own function as the session. `take_until` joins the parts: it
 * prepares the runtime, starts a poller that sets the stop once the test's condition holds, and
 * returns when `take_sessions` has finished draining. Routes are scripted before that call;
 * counts, requests and log lines are read after it. Several tests set one limit to an hour, so
 * that merely returning proves the loop did not wait for it.
 */
#include "zarnet_runner/sessions/claim.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "config_support.hpp"
#include "runner_support.hpp"
#include "zarnet_platform/async.hpp"
#include "zarnet_testing/fake_chat_routes_runner.hpp"
#include "zarnet_testing/fake_chat_server.hpp"
#include "zarnet_testing/run.hpp"

namespace zarnet_runner {
namespace {

namespace asio = boost::asio;
namespace async = zarnet_platform::async;
namespace api = zarnet::api::v1;
namespace runner_api = zarnet_testing::runner_api;
using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::TempFolder;

// Short enough for tests, in the same proportions.
LoopTimes quick() {
  LoopTimes times;
  // Sent with each claim as `wait_ms`, here 100; `claim_limit` is the runner's own bound on the
  // whole request and has to be the longer.
  times.claim_wait = 100ms;
  times.claim_limit = 2s;
  times.reset_limit = 2s;
  times.least_pass = 200ms;
  times.failure_pause = 200ms;
  // After the stop, running sessions get this long to end by themselves before they are cancelled.
  times.drain = 300ms;
  times.cancelled = 2s;
  return times;
}

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa". An empty piece would match at every position, 3 times in "ab", so callers must
// not pass one.
std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// ADD_FAILURE marks the test as failed without returning, so it can be used in a coroutine; the
// session then ends normally and the loop can still drain.
SessionRun never_called() {
  return [](Claimed, std::shared_ptr<const Runtime>, Stop) -> asio::awaitable<std::expected<void, Error>> {
    ADD_FAILURE() << "no session was expected";
    co_return std::expected<void, Error>();
  };
}

// Sets the stop once the condition holds (polled), or after 10 s.
asio::awaitable<void> stop_when(std::shared_ptr<StopWriter> writer, std::function<bool()> condition) {
  // The deadline keeps a condition that never holds from hanging the test: the stop comes anyway,
  // and the expectations after the run report what is missing.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition() && std::chrono::steady_clock::now() < deadline) co_await async::sleep(10ms);
  writer->set(true);
}

// A runner state on the process engine whose server is the fake one.
struct Fixture {
  TempFolder data{"claim"};
  // The loop the runtime is made on: the runtime outlives the run, and must go before it.
  asio::io_context io;
  // Stands before `routes`, which is built on it and so is destroyed first.
  zarnet_testing::FakeChatServer server;
  // The server's runner routes: a reset that releases nothing and claims held
  // without work, unless a test scripts otherwise.
  zarnet_testing::RunnerRoutes routes{server, {.token = "runner-token"}};
  std::shared_ptr<const Runtime> runtime;

  void run(std::function<asio::awaitable<void>()> body) { zarnet_testing::run(io, std::move(body)); }

  asio::awaitable<void> prepare_runtime() {
    // The sessions are the tests' own functions, so no agent host is needed behind this path.
    auto config = testing::config_for(sandbox::Process{"/bin/true"}, data.path(), server.base_url());
    auto executor = co_await asio::this_coro::executor;
    auto made = co_await prepare(std::move(config), executor);
    EXPECT_TRUE(made.has_value());
    if (made) runtime = std::move(*made);
  }

  // Prepares the runtime, then takes sessions with `session` until `condition` holds.
  void take_until(std::function<bool()> condition, SessionRun session, LoopTimes times) {
    run([&]() -> asio::awaitable<void> {
      co_await prepare_runtime();
      auto [w, stop] = async::make_watch(false);
      // Shared with the detached poller, which may still be running when this coroutine ends and
      // must not be left with a dead writer.
      auto writer = std::make_shared<StopWriter>(std::move(w));
      auto executor = co_await asio::this_coro::executor;
      // Has to be started before the loop is awaited, since the loop goes on until the stop is
      // set.
      asio::co_spawn(executor, stop_when(writer, condition), asio::detached);
      co_await take_sessions(runtime, stop, session, times);
    });
  }
};

TEST(ClaimLoop, ResetCountsAndRefusals) {
  struct Case {
    std::optional<std::uint32_t> released;  // none: refused
    std::string line;
  };
  for (const auto& c : {Case{3, "INFO zarnet_runner: sessions of an earlier run released count=3\n"},
                        Case{0, ""},
                        Case{std::nullopt, "WARN zarnet_runner: releasing the sessions of an earlier run failed"}}) {
    Fixture f;
    api::ResetRunnerResponse reset;
    if (c.released) reset.set_released(*c.released);
    f.routes.always(runner_api::reset,
                    c.released ? zarnet_testing::reply(reset) : zarnet_testing::refuse(500, 0, "down"));
    CapturedLog log;
    // Waiting for a claim means the reset is already over, so its log line, if there is one, has
    // been written.
    f.take_until([&] { return f.routes.count(runner_api::claim) > 0; }, never_called(), quick());
    const auto text = log.text();
    // A count of zero is not worth a line, so the text is searched for the words both other cases
    // share.
    if (c.line.empty()) {
      EXPECT_EQ(text.find("earlier run"), std::string::npos) << text;
    } else {
      EXPECT_EQ(count_of(text, c.line), 1u) << text;
    }
    // Claiming goes on after the reset, whatever it answered.
    EXPECT_GE(f.routes.count(runner_api::claim), 1u);
    const auto requests = f.server.http().requests();
    ASSERT_FALSE(requests.empty());
    // The reset has to go out before any claim, or it could release a session that was just
    // assigned.
    EXPECT_EQ(requests[0].path(), runner_api::reset);
    EXPECT_EQ(requests[0].header("Authorization"), std::optional<std::string>("Bearer runner-token"));
    EXPECT_EQ(requests[0].body, "");  // the reset has no fields
  }
}

TEST(ClaimLoop, NoWorkIsClaimedAgainNoSoonerThanTheLeastPass) {
  Fixture f;
  f.routes.always(runner_api::claim, zarnet_testing::reply(api::ClaimSessionResponse()));
  // Taken before the runtime is prepared; that extra time can only lengthen the measure, so the
  // lower bound still holds.
  const auto began = std::chrono::steady_clock::now();
  f.take_until([&] { return f.routes.count(runner_api::claim) >= 4; }, never_called(), quick());
  // Four claims, three passes of at least 200 ms between them.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 600ms);
  for (const auto& sent : f.routes.received<api::ClaimSessionRequest>(runner_api::claim)) {
    EXPECT_EQ(sent.wait_ms(), 100u);
  }
}

TEST(ClaimLoop, AnAssignmentStartsOneSessionWithItsKeyAndGitList) {
  Fixture f;
  api::ClaimSessionResponse work;
  work.mutable_assignment()->set_session("s-1");
  work.mutable_assignment()->set_agent("did:z:a:bot");
  work.set_model_key("sk-claim");
  work.add_git()->set_name("origin");
  // Only the first claim brings work. Later ones fall back to the fixture's held claims, so one
  // session is seen.
  f.routes.once(runner_api::claim, zarnet_testing::reply(work));
  std::vector<Claimed> seen;
  std::atomic<bool> ran{false};
  SessionRun record = [&](Claimed claimed, std::shared_ptr<const Runtime> runtime,
                          Stop) -> asio::awaitable<std::expected<void, Error>> {
    EXPECT_NE(runtime, nullptr);
    seen.push_back(std::move(claimed));
    ran = true;
    // A failed session becomes a warning with its id and the error's text, which `Error::sandbox`
    // opens with "the sandbox failed: ".
    co_return std::unexpected(Error::sandbox("the agent host is gone"));
  };
  CapturedLog log;
  f.take_until([&] { return ran.load(); }, record, quick());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].assignment.session(), "s-1");
  EXPECT_EQ(seen[0].model_key.expose(), "sk-claim");
  ASSERT_EQ(seen[0].git.size(), 1u);
  EXPECT_EQ(seen[0].git[0].name(), "origin");
  EXPECT_TRUE(log.has("WARN zarnet_runner: session failed session=s-1 error=\"the sandbox failed: the agent host is gone\"\n"))
      << log.text();
  // The model key travels with the claim but must not show up in the log.
  EXPECT_EQ(log.text().find("sk-claim"), std::string::npos);
}

TEST(ClaimLoop, FailedClaimsPauseAndTryAgain) {
  struct Case {
    zarnet_testing::Answer first;
    std::string error;
  };
  const std::vector<Case> cases{
      {zarnet_testing::refuse(500, 0, "down"), "WARN zarnet_runner: claiming work failed; trying again error="},
      // Never answered: the claim's own limit fails it.
      {zarnet_testing::Hold{}, "WARN zarnet_runner: claiming work failed; trying again error="},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.routes.once(runner_api::claim, c.first);
    auto times = quick();
    // Bounds the held claim: it fails after 300ms, the pause takes 200ms, and the second claim
    // follows at about half a second.
    times.claim_limit = 300ms;
    CapturedLog log;
    f.take_until([&] { return f.routes.count(runner_api::claim) >= 2; }, never_called(), times);
    EXPECT_GE(count_of(log.text(), c.error), 1u) << log.text();
  }
}

// One round stops the loop in the pause after a refused claim, the other while a claim is held
// open. Both waits last an hour, so the stop has to interrupt them, and the count of 1 shows that
// no further claim was sent.
TEST(ClaimLoop, StopDuringThePauseOrTheClaimDrainsAtOnce) {
  for (const bool in_pause : {true, false}) {
    Fixture f;
    if (in_pause) f.routes.always(runner_api::claim, zarnet_testing::refuse(500, 0, "down"));
    auto times = quick();
    times.failure_pause = 1h;
    times.claim_limit = 1h;
    f.take_until([&] { return f.routes.count(runner_api::claim) >= 1; }, never_called(), times);
    EXPECT_EQ(f.routes.count(runner_api::claim), 1u);
    if (!in_pause) {
      // The abandoned claim's connection is closed.
      EXPECT_TRUE(f.server.http().wait_holds_closed(1, 5s));
    }
  }
}

TEST(ClaimLoop, StopDuringTheResetAwaitsItAndClaimsNothing) {
  Fixture f;
  f.routes.always(runner_api::reset, zarnet_testing::Hold{});
  auto times = quick();
  // The reset is held, so the stop arrives while it is pending. The loop still waits for it until
  // this limit fails it, which gives the warning, and then leaves without claiming.
  times.reset_limit = 500ms;
  CapturedLog log;
  f.take_until([&] { return f.routes.count(runner_api::reset) >= 1; }, never_called(), times);
  EXPECT_EQ(f.routes.count(runner_api::claim), 0u);
  EXPECT_TRUE(log.has("WARN zarnet_runner: releasing the sessions of an earlier run failed")) << log.text();
}

TEST(ClaimLoop, SessionsThatOutliveTheDrainAreCancelled) {
  Fixture f;
  api::ClaimSessionResponse work;
  work.mutable_assignment()->set_session("slow");
  // Two single answers with the same session id start two runs; the claim after them is held
  // without work.
  for (int i = 0; i < 2; ++i) f.routes.once(runner_api::claim, zarnet_testing::reply(work));
  std::atomic<int> started{0};
  std::atomic<int> released{0};
  // Counts in its destructor, so it also sees a coroutine that is cancelled in its sleep and never
  // gets to its `co_return`.
  struct Release {
    std::atomic<int>* count;
    ~Release() { ++*count; }
  };
  SessionRun slow = [&](Claimed, std::shared_ptr<const Runtime>, Stop) -> asio::awaitable<std::expected<void, Error>> {
    Release guard{&released};
    ++started;
    co_await async::sleep(1h);
    co_return std::expected<void, Error>();
  };
  CapturedLog log;
  // The stop is set with both sessions asleep for an hour. The drain of 300ms runs out, one
  // warning covers the two of them, and they are cancelled.
  f.take_until([&] { return started.load() == 2; }, slow, quick());
  EXPECT_EQ(count_of(log.text(), "WARN zarnet_runner: sessions did not suspend in time\n"), 1u) << log.text();
  // Read after the loop has returned, so it shows that the loop waited for both cancelled sessions
  // to unwind.
  EXPECT_EQ(released.load(), 2);
}

TEST(ClaimLoop, NothingRunningDrainsAtOnceWithoutALine) {
  Fixture f;
  auto times = quick();
  // With no session running there is nothing to wait for; a loop that sat out the drain would hold
  // the test for an hour.
  times.drain = 1h;
  CapturedLog log;
  f.take_until([&] { return f.routes.count(runner_api::claim) >= 1; }, never_called(), times);
  EXPECT_EQ(log.text().find("did not suspend"), std::string::npos);
}

}  // namespace
}  // namespace zarnet_runner
