/*
 * Takes sessions from claim to stop against a fake chat server and a recorder host, and checks the
 * requests the server received beside the word the host was sent. The server's answers steer a
 * run: a watch may stop the session or lock its egress, and a held watch leaves the ending to the
 * runner or the host. Answers have to be in place before run_session starts; requests and records
 * are read afterwards through the Fixture.
 */
#include "zarnet_runner/sessions/session.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "config_support.hpp"
#include "runner_support.hpp"
#include "zarnet_platform/base64.hpp"
#include "zarnet_proto/keys.hpp"
#include "zarnet_testing/fake_chat_server.hpp"
#include "zarnet_testing/recorder_host.hpp"
#include "zarnet_testing/run.hpp"

namespace zarnet_runner {
namespace {

namespace asio = boost::asio;
namespace async = zarnet_platform::async;
namespace api = zarnet::api::v1;
using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::TempFolder;
namespace recorder = zarnet_testing::recorder;

struct Fixture {
  TempFolder data{"session"};
  // The loop the runtime is made on: the runtime outlives the run, and must go before it.
  asio::io_context io;
  zarnet_testing::FakeChatServer server;
  std::shared_ptr<const Runtime> runtime;
  // The recorder host's folder: the session's workspace.
  std::filesystem::path records =
      data / "runner-data" / "workspaces" / sandbox::workspace_name("did:z:a:bot", "channel:C1");

  explicit Fixture(std::string_view plan = "") {
    recorder::plan(records, plan);
    api::StartSessionResponse started;
    started.set_session_token("session-token");
    // These are only defaults: a later answer for the same path takes over, which is how the
    // refused start is set up.
    server.http().answer("/v1/runner/sessions/start", zarnet_testing::reply(started));
    server.http().answer("/v1/runner/sessions/stop", zarnet_testing::reply(api::StopSessionResponse()));
  }

  void run(std::function<asio::awaitable<void>()> body) { zarnet_testing::run(io, std::move(body)); }

  asio::awaitable<void> prepare_runtime() {
    auto config = testing::config_for(sandbox::Process{recorder::program()}, data / "runner-data", server.base_url());
    auto executor = co_await asio::this_coro::executor;
    auto made = co_await prepare(std::move(config), executor);
    EXPECT_TRUE(made.has_value());
    if (made) runtime = std::move(*made);
  }

  std::vector<zarnet_testing::Request> requests_to(const std::string& path) {
    std::vector<zarnet_testing::Request> out;
    for (auto& r : server.http().requests()) {
      if (r.path() == path) out.push_back(std::move(r));
    }
    return out;
  }

  std::string word() const { return recorder::word(records).value_or("none"); }

  // Empty unless exactly one stop request came and could be read, so comparing with a definite
  // true or false also proves that the end was reported once.
  std::optional<bool> suspended() {
    auto stops = requests_to("/v1/runner/sessions/stop");
    if (stops.size() != 1) return std::nullopt;
    api::StopSessionRequest request;
    if (!request.ParseFromString(stops[0].body)) return std::nullopt;
    EXPECT_EQ(request.session(), "s-1");
    return request.suspended();
  }
};

Claimed a_claim() {
  Claimed claimed;
  claimed.assignment.set_session("s-1");
  claimed.assignment.set_agent("did:z:a:bot");
  claimed.assignment.set_channel("C1");
  return claimed;
}

// The watch's wait is sent to the server, where the lock test finds it as wait_ms 50. The wall
// clock of 10 s bounds a run that hangs; the tests expect other endings.
SessionTimes quick() {
  SessionTimes times;
  times.watch.wait = 50ms;
  times.watch.limit = 2s;
  times.watch.least_pass = 50ms;
  times.watch.failure_pause = 50ms;
  times.run.grace = 2s;
  times.run.wall = 10s;
  return times;
}

// The result starts out empty because a default expected<void, Error> would count as success; if
// the runtime was not made, the caller gets an error instead.
std::expected<void, Error> run_one(Fixture& f, bool stop_runner = false) {
  std::optional<std::expected<void, Error>> result;
  f.run([&]() -> asio::awaitable<void> {
    co_await f.prepare_runtime();
    if (!f.runtime) co_return;
    auto [writer, stop] = async::make_watch(false);
    if (stop_runner) writer.set(true);
    result.emplace(co_await run_session(a_claim(), f.runtime, stop, quick()));
  });
  if (!result) return std::unexpected(Error::sandbox("not run"));
  return std::move(*result);
}

TEST(RunSession, TheServerStopsItAndTheKeyIsTheOneRegistered) {
  Fixture f;
  api::WatchSessionResponse nothing;
  api::WatchSessionResponse stop;
  stop.set_stop(true);
  // `once` serves the first watch and `answer` those after it, so the session first gets an answer
  // that asks for nothing and has to keep watching until the stop arrives.
  f.server.http().once("/v1/runner/sessions/watch", zarnet_testing::reply(nothing));
  f.server.http().answer("/v1/runner/sessions/watch", zarnet_testing::reply(stop));
  CapturedLog log;
  auto ran = run_one(f);
  EXPECT_TRUE(ran.has_value()) << (ran ? "" : ran.error().text());
  EXPECT_EQ(f.word(), "stop\n");
  EXPECT_EQ(f.suspended(), std::optional<bool>(false));
  EXPECT_TRUE(log.has("INFO zarnet_runner: session started session=s-1 agent=did:z:a:bot\n")) << log.text();
  EXPECT_TRUE(log.has("INFO zarnet_runner: session stopped session=s-1\n"));

  auto starts = f.requests_to("/v1/runner/sessions/start");
  ASSERT_EQ(starts.size(), 1u);
  api::StartSessionRequest start;
  ASSERT_TRUE(start.ParseFromString(starts[0].body));
  EXPECT_EQ(start.session(), "s-1");
  EXPECT_EQ(static_cast<int>(start.algorithm()), 1);
  ASSERT_EQ(start.public_key().size(), 32u);
  // The launch's secret is the key whose public half the server was given.
  auto recorded = recorder::launch(f.records);
  ASSERT_TRUE(recorded.has_value());
  const auto& launch = *recorded;
  EXPECT_EQ(launch.started().session_token(), "session-token");
  const auto& secret = launch.key_secret();
  auto key = zarnet_proto::keys::SigningKey::from_secret_bytes(
      zarnet_proto::keys::Algorithm::Ed25519,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
  ASSERT_TRUE(key.has_value());
  const auto public_key = key->public_key().to_bytes();
  EXPECT_EQ(std::string(public_key.begin(), public_key.end()), start.public_key());
}

// The lock comes in every watch answer, from the third on together with the stop, so a repeated
// lock and the order of lock and stop are tested in one run.
TEST(RunSession, EgressLockedTwiceLocksOnceAndLaterWatchesSayLocked) {
  // After its word the host asks the proxy for a host the runner does not trust.
  Fixture f("proxy 127.0.0.1:443\n");
  api::WatchSessionResponse lock;
  lock.set_egress_locked(true);
  api::WatchSessionResponse lock_and_stop;
  lock_and_stop.set_egress_locked(true);
  lock_and_stop.set_stop(true);
  f.server.http().once("/v1/runner/sessions/watch", zarnet_testing::reply(lock));
  f.server.http().once("/v1/runner/sessions/watch", zarnet_testing::reply(lock));
  f.server.http().answer("/v1/runner/sessions/watch", zarnet_testing::reply(lock_and_stop));
  auto ran = run_one(f);
  EXPECT_TRUE(ran.has_value());
  const auto watches = f.requests_to("/v1/runner/sessions/watch");
  ASSERT_GE(watches.size(), 3u);
  for (std::size_t i = 0; i < watches.size(); ++i) {
    api::WatchSessionRequest request;
    ASSERT_TRUE(request.ParseFromString(watches[i].body));
    // The first request goes out before the runner has heard of a lock, so only index 0 says
    // unlocked; from then on the runner must repeat what it was told.
    EXPECT_EQ(request.egress_locked(), i > 0) << i;
    EXPECT_EQ(request.wait_ms(), 50u);
  }
  EXPECT_EQ(f.runtime->proxy.shared()->locks_signalled(), 1u);
  EXPECT_EQ(f.word(), "stop\n");
  // Locked before the stop reached the host: refused before any lookup.
  const auto answer = recorder::proxy_answer(f.records);
  EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("reaches only the hosts the runner trusts now"), std::string::npos) << answer;
  // The proxy belongs to the runtime and outlives the session, so the lock has to be cleared when
  // the session ends.
  EXPECT_FALSE(f.runtime->proxy.shared()->is_locked("s-1"));
}

// Both endings send the host "suspend" and report the session as suspended: one is the runner's
// own stop, the other a server that answers the watch with 404.
TEST(RunSession, SuspendedByTheRunnersStopMidWatchOrANotFound) {
  for (const bool not_found : {false, true}) {
    Fixture f;
    if (not_found) {
      f.server.http().answer("/v1/runner/sessions/watch", zarnet_testing::refuse(404, 9, "gone"));
    } else {
      // A held request gets no answer, so the run can end as suspended only if the runner's stop
      // breaks off the waiting watch.
      f.server.http().answer("/v1/runner/sessions/watch", zarnet_testing::Hold{});
    }
    CapturedLog log;
    std::optional<std::expected<void, Error>> ran;
    f.run([&]() -> asio::awaitable<void> {
      co_await f.prepare_runtime();
      if (!f.runtime) co_return;
      auto executor = co_await asio::this_coro::executor;
      auto [writer, stop] = async::make_watch(false);
      if (!not_found) {
        // The runner stops while the watch is held at the server.
        auto stop_later = [](async::WatchWriter<bool>* set, zarnet_testing::HttpServer* http)
            -> asio::awaitable<void> {
          const auto deadline = std::chrono::steady_clock::now() + 10s;
          // Waits until the server really holds the watch, so the stop is sure to come in the
          // middle of it; after 10 s it goes on and the check below fails.
          while (http->holds_open() == 0 && std::chrono::steady_clock::now() < deadline) {
            co_await async::sleep(10ms);
          }
          EXPECT_EQ(http->holds_open(), 1u);
          set->set(true);
        };
        asio::co_spawn(executor, stop_later(&writer, &f.server.http()), asio::detached);
      }
      ran.emplace(co_await run_session(a_claim(), f.runtime, stop, quick()));
    });
    ASSERT_TRUE(ran.has_value());
    EXPECT_TRUE(ran->has_value()) << (*ran ? "" : ran->error().text());
    EXPECT_EQ(f.word(), "suspend\n");
    EXPECT_EQ(f.suspended(), std::optional<bool>(true));
    EXPECT_EQ(log.has("WARN zarnet_runner: the session went to another runner session=s-1\n"), not_found)
        << log.text();
    // Not retried.
    if (not_found) {
      // A 404 is final, unlike the 500 in the next test, which is tried again.
      EXPECT_EQ(f.requests_to("/v1/runner/sessions/watch").size(), 1u);
    }
  }
}

TEST(RunSession, AFailedWatchIsTriedAgainAfterThePause) {
  Fixture f;
  api::WatchSessionResponse stop;
  stop.set_stop(true);
  f.server.http().once("/v1/runner/sessions/watch", zarnet_testing::refuse(500, 13, "oops"));
  f.server.http().answer("/v1/runner/sessions/watch", zarnet_testing::reply(stop));
  auto times = quick();
  times.watch.failure_pause = 400ms;
  std::optional<std::expected<void, Error>> ran;
  f.run([&]() -> asio::awaitable<void> {
    co_await f.prepare_runtime();
    if (!f.runtime) co_return;
    auto [writer, stop_signal] = async::make_watch(false);
    ran.emplace(co_await run_session(a_claim(), f.runtime, stop_signal, times));
  });
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(ran->has_value());
  EXPECT_EQ(f.word(), "stop\n");
  EXPECT_EQ(f.suspended(), std::optional<bool>(false));
  // One watch that failed and one that brought the stop: the error neither ended the session nor
  // marked it as suspended.
  EXPECT_EQ(f.requests_to("/v1/runner/sessions/watch").size(), 2u);
}

TEST(RunSession, ALockAfterThePassWasDroppedIsForgotten) {
  // The host ends at once; the clean-up's usage report is held at the server, and the
  // watch locks the session meanwhile, when its pass is already gone.
  Fixture f("quit 0\n");
  // The handlers live in f, which is destroyed after this local, so they share ownership of the
  // flag; a captured reference would dangle. The flag goes up when the held usage report arrives.
  auto usage_held = std::make_shared<std::atomic<bool>>(false);
  // Serves the report made by hand before the session; the route below then gets the one from the
  // clean-up.
  f.server.http().once("/v1/runner/sessions/usage", zarnet_testing::refuse(503, 14, "later"));
  f.server.http().route("/v1/runner/sessions/usage", [usage_held](const zarnet_testing::Request&) {
    usage_held->store(true);
    return zarnet_testing::Answer(zarnet_testing::Hold{});
  });
  f.server.http().route("/v1/runner/sessions/watch", [usage_held](const zarnet_testing::Request&) {
    api::WatchSessionResponse answer;
    // Says locked only once the clean-up's report is waiting, so the lock arrives when the
    // session's pass has been dropped.
    answer.set_egress_locked(usage_held->load());
    return zarnet_testing::Answer(zarnet_testing::reply(answer));
  });
  auto times = quick();
  times.run.engine_limit = 1500ms;
  std::optional<std::expected<void, Error>> ran;
  std::uint64_t locks = 0;
  f.run([&]() -> asio::awaitable<void> {
    co_await f.prepare_runtime();
    if (!f.runtime) co_return;
    // A report that failed: its counts are kept for the session's end.
    relay::Usage usage;
    usage.session = "s-1";
    usage.input = 10;
    auto meter = f.runtime->usage->meter();
    co_await meter(usage);
    // The clean-up has something to report only if these counts were kept, so without them the
    // late lock below would not come about.
    EXPECT_TRUE(f.runtime->usage->kept("s-1").has_value());
    auto [writer, stop] = async::make_watch(false);
    ran.emplace(co_await run_session(a_claim(), f.runtime, stop, times));
    locks = f.runtime->proxy.shared()->locks_signalled();
  });
  ASSERT_TRUE(ran.has_value());
  // Shows that the late lock did arrive; without it the next check would also pass if no lock had
  // ever come.
  EXPECT_EQ(locks, 1u);
  EXPECT_FALSE(f.runtime->proxy.shared()->is_locked("s-1"));
}

// A session that was refused is neither watched nor stopped, and the empty launch text means that
// no host received a launch.
TEST(RunSession, ARefusedStartRunsNothing) {
  Fixture f;
  f.server.http().answer("/v1/runner/sessions/start", zarnet_testing::refuse(403, 2, "not yours"));
  CapturedLog log;
  auto ran = run_one(f);
  EXPECT_FALSE(ran.has_value());
  EXPECT_EQ(f.requests_to("/v1/runner/sessions/watch").size(), 0u);
  EXPECT_EQ(f.requests_to("/v1/runner/sessions/stop").size(), 0u);
  EXPECT_EQ(log.text().find("session started"), std::string::npos);
  EXPECT_EQ(recorder::launch_text(f.records), "");
}

// The held watch brings no news, so the host's own exit ends the run; it is reported as not
// suspended, and the host gets no word.
TEST(RunSession, AnAgentThatEndsByItselfIsNotSuspended) {
  Fixture f("quit 0\n");
  f.server.http().answer("/v1/runner/sessions/watch", zarnet_testing::Hold{});
  auto ran = run_one(f);
  EXPECT_TRUE(ran.has_value()) << (ran ? "" : ran.error().text());
  EXPECT_EQ(f.suspended(), std::optional<bool>(false));
  EXPECT_EQ(f.word(), "none");
}

}  // namespace
}  // namespace zarnet_runner
