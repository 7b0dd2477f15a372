/*
 * Runs one session from start to stop against a fake chat server, mostly with a small Perl script
 * as the sandbox host, and checks what the server, the host and the log each got. The fixture
 * scripts the start and stop answers; a test adds the watch answers and then calls `run_one`,
 * which returns only when the session has ended. So answers are set before that call, and the
 * script's files, the kept requests and the log are read after it.
 */
#include "zarnet_runner/session.hpp"

#include <gtest/gtest.h>

#include "runner_support.hpp"
#include "zarnet_platform/base64.hpp"
#include "zarnet_proto/keys.hpp"
#include "zarnet_testing/fake_chat_server.hpp"
#include "zarnet_testing/run.hpp"

namespace zarnet_runner {
namespace {

namespace asio = boost::asio;
namespace async = zarnet_platform::async;
namespace api = zarnet::api::v1;
using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::TempFolder;

struct Fixture {
  // Comes before `host`, which is built from its path; members go in reverse order, so the folder
  // also outlives the runtime.
  TempFolder data{"session"};
  // The loop the runtime is made on: the runtime outlives the run, and must go before it.
  asio::io_context io;
  zarnet_testing::FakeChatServer server;
  std::shared_ptr<const Runtime> runtime;
  // Only the path: the constructor writes the script there, and a test may write another over it
  // before the run.
  std::filesystem::path host = data / "host";

  // The script keeps the newline of both lines, so a control word reads back as "stop\n". If its
  // input closes before a second line, `word` holds "EOF" instead.
  Fixture() {
    // Records its launch line and its control word, then ends.
    testing::write_file(host,
                        "#!/usr/bin/perl\n$| = 1;\nmy $launch = <STDIN>;\n"
                        "open(my $l, '>', '" + (data / "launch").string() + "') or die; print $l $launch; close($l);\n"
                        "my $word = <STDIN>;\n"
                        "open(my $w, '>', '" + (data / "word").string() + "') or die; print $w ($word // 'EOF'); close($w);\n",
                        true);
    api::StartSessionResponse started;
    started.set_session_token("session-token");
    // A later `answer` for the same path takes over from this one, which the refused-start test
    // relies on.
    server.http().answer("/v1/runner/sessions/start", zarnet_testing::reply(started));
    server.http().answer("/v1/runner/sessions/stop", zarnet_testing::reply(api::StopSessionResponse()));
  }

  void run(std::function<asio::awaitable<void>()> body) { zarnet_testing::run(io, std::move(body)); }

  // Runs inside `run`, so that the runtime is made on `io`. A failure is noted with EXPECT and
  // leaves `runtime` null, since ASSERT would need a plain return, which a coroutine cannot have;
  // `run_one` looks for the null.
  asio::awaitable<void> prepare_runtime() {
    Config config;
    config.server = server.base_url();
    config.runner_token = zarnet_platform::Secret("runner-token");
    config.sandbox.backend = sandbox::Process{host};
    config.sandbox.data_folder = data / "runner-data";
    config.sandbox.sandbox_host = "127.0.0.1";
    // Port 0 lets the system choose a free port, so runs side by side do not collide.
    config.sandbox.relay_listen = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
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

  // Holds a value only when exactly one stop request came and could be parsed. A comparison with
  // `false` therefore also proves that the stop was sent, and sent once.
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

// Short waits keep a run quick, while the limits in seconds leave room for a slow machine.
// `watch.wait` goes out in the watch request: 50ms is sent as `wait_ms` 50.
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

std::expected<void, Error> run_one(Fixture& f, bool stop_runner = false) {
  // Filled from inside the coroutine, whose body returns nothing; it stays empty when the runtime
  // could not be made.
  std::optional<std::expected<void, Error>> result;
  f.run([&]() -> asio::awaitable<void> {
    co_await f.prepare_runtime();
    if (!f.runtime) co_return;
    auto [writer, stop] = async::make_watch(false);
    // Set before the session begins, so `run_session` gets a stop that is already true. The writer
    // stays in this frame until the session has ended.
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
  // The single answer is used up first and the standing one serves each watch after it: the first
  // watch brings nothing, the second brings the stop.
  f.server.http().once("/v1/runner/sessions/watch", zarnet_testing::reply(nothing));
  f.server.http().answer("/v1/runner/sessions/watch", zarnet_testing::reply(stop));
  CapturedLog log;
  auto ran = run_one(f);
  EXPECT_TRUE(ran.has_value()) << (ran ? "" : ran.error().text());
  EXPECT_EQ(testing::read_file(f.data / "word"), "stop\n");
  // A stop asked for by the server ends the session for good, so it is not reported as suspended.
  EXPECT_EQ(f.suspended(), std::optional<bool>(false));
  EXPECT_TRUE(log.has("INFO zarnet_runner: session started session=s-1 agent=did:z:a:bot\n")) << log.text();
  EXPECT_TRUE(log.has("INFO zarnet_runner: session stopped session=s-1\n"));

  auto starts = f.requests_to("/v1/runner/sessions/start");
  ASSERT_EQ(starts.size(), 1u);
  api::StartSessionRequest start;
  ASSERT_TRUE(start.ParseFromString(starts[0].body));
  EXPECT_EQ(start.session(), "s-1");
  EXPECT_EQ(static_cast<int>(start.algorithm()), 1);
  // An Ed25519 public key is 32 raw bytes.
  ASSERT_EQ(start.public_key().size(), 32u);
  // The launch's secret is the key whose public half the server was given.
  auto line = testing::read_file(f.data / "launch");
  // Drops the newline that ended the launch line, leaving only the base64 text to decode.
  line.pop_back();
  auto bytes = zarnet_platform::base64::decode(line);
  ASSERT_TRUE(bytes.has_value());
  api::SessionLaunch launch;
  ASSERT_TRUE(launch.ParseFromArray(bytes->data(), static_cast<int>(bytes->size())));
  EXPECT_EQ(launch.started().session_token(), "session-token");
  const auto& secret = launch.key_secret();
  // The public half is worked out again from the secret the host was given, then compared byte for
  // byte with the one sent in the start request.
  auto key = zarnet_proto::keys::SigningKey::from_secret_bytes(
      zarnet_proto::keys::Algorithm::Ed25519,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
  ASSERT_TRUE(key.has_value());
  const auto public_key = key->public_key().to_bytes();
  EXPECT_EQ(std::string(public_key.begin(), public_key.end()), start.public_key());
}

TEST(RunSession, EgressLockedTwiceLocksOnceAndLaterWatchesSayLocked) {
  Fixture f;
  api::WatchSessionResponse lock;
  lock.set_egress_locked(true);
  api::WatchSessionResponse lock_and_stop;
  lock_and_stop.set_egress_locked(true);
  lock_and_stop.set_stop(true);
  // Watch 0 is answered with a lock, watch 1 with the same lock again, and watch 2 with the lock
  // and a stop, so at least three watches must be seen.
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
    // The first request goes out before any lock is known and says false; from index 1 on, the
    // lock from the answer before has to be reported back.
    EXPECT_EQ(request.egress_locked(), i > 0) << i;
    EXPECT_EQ(request.wait_ms(), 50u);
  }
  // The fixture still shares the runtime after the run, so its proxy can be asked: two or more
  // locks in the answers, one signal.
  EXPECT_EQ(f.runtime->proxy.shared()->locks_signalled(), 1u);
  EXPECT_EQ(testing::read_file(f.data / "word"), "stop\n");
}

// Both ways must give the host the word "suspend" and tell the server the session is suspended;
// only the 404 also logs that another runner has it.
TEST(RunSession, SuspendedByTheRunnersStopOrANotFound) {
  for (const bool not_found : {false, true}) {
    Fixture f;
    if (not_found) {
      f.server.http().answer("/v1/runner/sessions/watch", zarnet_testing::refuse(404, 9, "gone"));
    } else {
      f.server.http().answer("/v1/runner/sessions/watch", zarnet_testing::Hold{});
    }
    CapturedLog log;
    // With the watch held unanswered, the runner's own stop is what ends the session; with the 404
    // that stop stays false.
    auto ran = run_one(f, !not_found);
    EXPECT_TRUE(ran.has_value()) << (ran ? "" : ran.error().text());
    EXPECT_EQ(testing::read_file(f.data / "word"), "suspend\n");
    EXPECT_EQ(f.suspended(), std::optional<bool>(true));
    EXPECT_EQ(log.has("WARN zarnet_runner: the session went to another runner session=s-1\n"), not_found)
        << log.text();
  }
}

TEST(RunSession, ARefusedStartRunsNothing) {
  Fixture f;
  // Replaces the fixture's good answer, so the session fails at its first request.
  f.server.http().answer("/v1/runner/sessions/start", zarnet_testing::refuse(403, 2, "not yours"));
  CapturedLog log;
  auto ran = run_one(f);
  EXPECT_FALSE(ran.has_value());
  EXPECT_EQ(f.requests_to("/v1/runner/sessions/watch").size(), 0u);
  EXPECT_EQ(f.requests_to("/v1/runner/sessions/stop").size(), 0u);
  EXPECT_EQ(log.text().find("session started"), std::string::npos);
  // The script makes this file once its first read returns, so its absence shows that no launch
  // line got to a host.
  EXPECT_FALSE(std::filesystem::exists(f.data / "launch"));
}

TEST(RunSession, AnAgentThatEndsByItselfIsNotSuspended) {
  Fixture f;
  // Takes the Perl script's place with a host that exits at once, reading nothing.
  testing::write_file(f.host, "#!/bin/sh\nexit 0\n", true);
  // The watch is never answered and the runner's stop is not set, so only the host's exit can end
  // the session.
  f.server.http().answer("/v1/runner/sessions/watch", zarnet_testing::Hold{});
  auto ran = run_one(f);
  // Ending before its launch line was read may break the pipe; either way it is reported.
  EXPECT_EQ(f.suspended(), std::optional<bool>(false));
  (void)ran;
}

}  // namespace
}  // namespace zarnet_runner
