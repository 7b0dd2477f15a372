// The real `zarnet-runner` with the process engine, claiming from the fake chat server:
// first with the recorder host, which shows the launch each claim became, then with the
// real agent host and its built-in agent, answering through the relay against the fake
// model server, reading a loopback page through the egress proxy, and suspended when
// the runner is stopped.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "conversation_support.hpp"
#include "runner_support.hpp"
#include "zarnet/agent/v1/agent.pb.h"
#include "zarnet/channel/v1/channel.pb.h"
#include "zarnet/chat/v1/chat.pb.h"
#include "zarnet_client/identity.hpp"
#include "zarnet_platform/async.hpp"
#include "zarnet_platform/process.hpp"
#include "zarnet_proto/event.hpp"
#include "zarnet_proto/keys.hpp"
#include "zarnet_proto/pb.hpp"
#include "zarnet_runner/sessions/sandbox.hpp"
#include "zarnet_testing/fake_chat_routes_place.hpp"
#include "zarnet_testing/fake_chat_routes_runner.hpp"
#include "zarnet_testing/fake_chat_server.hpp"
#include "zarnet_testing/fake_model_server.hpp"
#include "zarnet_testing/http_server.hpp"
#include "zarnet_testing/keys.hpp"
#include "zarnet_testing/recorder_host.hpp"
#include "zarnet_testing/run.hpp"

namespace zarnet_runner {
namespace {

namespace asio = boost::asio;
namespace async = zarnet_platform::async;
namespace process = zarnet_platform::process;
namespace api = zarnet::api::v1;
namespace recorder = zarnet_testing::recorder;
namespace runner_api = zarnet_testing::runner_api;
using namespace std::chrono_literals;
using testing::TempFolder;
using zarnet_testing::ModelApi;
namespace answer = zarnet_testing::model_answer;

using Entries = std::vector<std::pair<std::string, std::string>>;

using testing::Conversation;
using testing::Server;
using testing::conversation::ada_did;
using testing::conversation::agent_did;
using testing::conversation::assignment;
using testing::conversation::community;

std::string field(const std::string& log, const std::string& line_start, const std::string& name) {
  const auto at = log.find(line_start);
  if (at == std::string::npos) return {};
  const auto end = log.find('\n', at);
  const auto line = log.substr(at, end - at);
  // The leading space keeps a name from matching the tail of a longer one: `address` is not found
  // inside `base_address=`.
  const auto key = line.find(" " + name + "=");
  if (key == std::string::npos) return {};
  // Skips the space, the name and the equals sign, hence name length plus 2. When the value is the
  // last on its line, the search below finds no space and `substr` clamps the huge length to the
  // end of the line.
  const auto value = key + name.size() + 2;
  return line.substr(value, line.find(' ', value) - value);
}

// Counts occurrences that do not overlap, since each search resumes after the piece just found.
// The piece must not be empty: the search would then stay at one position and the loop would not
// end.
std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

// The runner program in a process of its own, its log read as it comes.
class Runner {
 public:
  // Only prepares the command; nothing runs before `start`. The entries in `more` are what differs
  // between the tests, such as the idle time and the model keys.
  Runner(const Server& server, const TempFolder& data, std::string host, Entries more) {
    process::Command command(ZARNET_RUNNER_PROGRAM);
    // The runner gets just the variables listed here and in `more`, so a setting in the shell that
    // runs the tests cannot change a result.
    command.clear_env = true;
    // `NO_COLOR` matters because the tests search the log for plain text, which colour codes would
    // break up. Port 0 in the relay's address lets the system pick a free port, so the real
    // address has to be read back from the log.
    command.env = {{"PATH", "/usr/bin:/bin"},
                   {"NO_COLOR", "1"},
                   {"ZARNET_SERVER", server.chat.base_url()},
                   {"ZARNET_RUNNER_TOKEN", "runner-token"},
                   {"ZARNET_SANDBOX", "process"},
                   {"ZARNET_HOST_BIN", std::move(host)},
                   {"ZARNET_RELAY_LISTEN", "127.0.0.1:0"},
                   {"ZARNET_RUNNER_DATA", data.path().string()}};
    command.env.insert(command.env.end(), more.begin(), more.end());
    command.in = process::Stdio::Null;
    // `log` holds standard output alone; standard error goes straight to the test's own.
    command.out = process::Stdio::Pipe;
    command.err = process::Stdio::Inherit;
    command_ = std::move(command);
  }

  // Must succeed before `terminate` is called, because that uses `child_` unchecked. A failed
  // spawn is recorded as a test failure and returns false; callers then leave their coroutine with
  // `status` still empty.
  asio::awaitable<bool> start() {
    auto executor = co_await asio::this_coro::executor;
    auto child = process::spawn(executor, *command_);
    EXPECT_TRUE(child.has_value());
    if (!child) co_return false;
    child_.emplace(std::move(*child));
    // State and pipe are passed as parameters and not captured: a coroutine's parameters live in
    // its own frame, while this lambda object is gone once `start` returns. The shared pointer
    // lets the reader go on safely even after the `Runner` itself is destroyed.
    auto reader = [](std::shared_ptr<State> state, asio::posix::stream_descriptor out) -> asio::awaitable<void> {
      std::array<char, 4096> buffer;
      for (;;) {
        boost::system::error_code ec;
        // The end of the pipe arrives as an error code instead of an exception. Whatever was read
        // is appended before the code is looked at, so the last bytes are not dropped.
        const auto n = co_await out.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        {
          // The inner block releases the lock before the next read suspends the coroutine, so
          // `log` does not wait on a runner that is silent.
          const std::lock_guard lock(state->mutex);
          state->log.append(buffer.data(), n);
        }
        if (ec) break;
      }
    };
    // The pipe is moved out of the child, so the reader is its sole owner from here on.
    asio::co_spawn(executor, reader(state_, std::move(*child_->output())), asio::detached);
    co_return true;
  }

  // Returns a copy made under the lock, since the reader may append at any moment. Two calls can
  // therefore see different logs.
  std::string log() const {
    const std::lock_guard lock(state_->mutex);
    return state_->log;
  }

  // Until the condition holds; false after the limit.
  asio::awaitable<bool> until(std::function<bool()> condition, std::chrono::milliseconds limit = 20s) {
    // The condition is tested before the deadline, so it runs at least once and a condition that
    // has come true wins even when the limit has just passed. The sleep between tests suspends
    // this coroutine, which gives the log reader its chance to run.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      co_await async::sleep(20ms);
    }
    co_return true;
  }

  // SIGTERM, then its exit status.
  asio::awaitable<std::optional<process::Status>> terminate() {
    ::kill(child_->pid(), SIGTERM);
    // Bounded, so a runner that hangs while stopping fails the test instead of blocking it. The
    // result is doubly wrapped; if either layer is empty the caller gets `nullopt`, which its
    // `ASSERT_TRUE(status.has_value())` reports.
    auto status = co_await async::timeout(45s, child_->wait());
    if (!status || !*status) co_return std::nullopt;
    co_return **status;
  }

 private:
  // What the runner and its detached reader share. The mutex guards `log`, and the last of the two
  // to go frees both.
  struct State {
    std::mutex mutex;
    std::string log;
  };
  std::optional<process::Command> command_;
  // Empty until `start` has spawned the program.
  std::optional<process::Child> child_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The folder in which an assignment's host runs, keyed by agent and thread root, or by
// `channel:C1` for an assignment in channel C1 without a thread. The test writes plans there
// before the runner starts and reads launches from there afterwards, so this must give the same
// path as the runner's own choice.
std::filesystem::path workspace(const TempFolder& data, const api::SessionAssignment& a) {
  const auto key = a.thread_root().empty() ? "channel:" + a.channel() : a.thread_root();
  return data / "workspaces" / sandbox::workspace_name(a.agent(), key);
}

// Seven claims are queued before the runner starts: six sessions that run and end, and one whose
// start the server refuses. The recorder host keeps the launch it was given in the workspace, and
// the checks after the run compare those launches with the claims.
TEST(RunnerEndToEnd, TheRecorderSeesTheLaunchOfEachClaim) {
  TempFolder data("e2e-recorder");
  Server server;
  server.refused_starts.insert("s-refused");

  // With the runner's own key for provider p, to an HTTPS model: a route.
  auto routed = assignment("s-routed", "did:z:a:one", "C1");
  // This and the following fields get values that differ from their defaults, so that one lost
  // between claim and launch shows up in the byte comparison further down.
  routed.mutable_model()->set_provider("p");
  routed.mutable_model()->set_base_url("https://models.example/v1");
  routed.mutable_model()->set_model("m");
  routed.set_instructions("Help.");
  routed.set_git(true);  // but no access: no git route
  routed.mutable_checkpoint()->set_seen(41);
  routed.mutable_limits()->set_cpu_millis(500);
  // With a field of a newer server.
  {
    api::SessionAssignment newer = routed;
    // Added to a copy, so `routed` stays free of the field and can serve as the expected launch
    // later. The launch is then searched for the field's number, 99.
    newer.GetReflection()->MutableUnknownFields(&newer)->AddLengthDelimited(99, "from a newer server");
    api::ClaimSessionResponse claim;
    *claim.mutable_assignment() = newer;
    server.claim(claim);
  }
  // No key for provider q.
  auto keyless = assignment("s-keyless", "did:z:a:one", "C2");
  keyless.mutable_model()->set_provider("q");
  keyless.mutable_model()->set_base_url("https://models.example/v1");
  // The runner's key to a plain-HTTP address elsewhere.
  auto plain = assignment("s-plain", "did:z:a:one", "C3");
  plain.mutable_model()->set_provider("p");
  plain.mutable_model()->set_base_url("http://models.example/v1");
  // One agent twice in one thread, another agent in that thread.
  auto thread1 = assignment("s-thread-1", "did:z:a:one", "C4", std::string("\x01\x02\x03", 3));
  auto thread2 = assignment("s-thread-2", "did:z:a:one", "C4", std::string("\x01\x02\x03", 3));
  auto other = assignment("s-other", "did:z:a:two", "C4", std::string("\x01\x02\x03", 3));
  auto refused = assignment("s-refused", "did:z:a:one", "C5");
  for (const auto* a : {&keyless, &plain, &thread1, &thread2, &other, &refused}) {
    api::ClaimSessionResponse claim;
    *claim.mutable_assignment() = *a;
    server.claim(claim);
  }
  // Each host ends at once, so each session ends by itself.
  for (const auto* a : {&routed, &keyless, &plain, &thread1, &other, &refused}) {
    // Six plans serve seven claims: `s-thread-2` has the same agent and thread root as
    // `s-thread-1`, so it finds the plan in the folder they share.
    recorder::plan(workspace(data, *a), "quit 0\n");
  }

  // Kept outside the coroutine because the checks come after it. GoogleTest's `ASSERT_` macros use
  // a plain `return`, which a coroutine does not allow, so inside it the tests use `EXPECT_` and
  // `co_return`, and an empty `status` ends the test here.
  std::optional<process::Status> status;
  std::string log;
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    // The end of a key variable's name selects the provider: `ZARNET_MODEL_KEY_P` is the key for
    // provider `p`, so provider `q` has none.
    Runner runner(server, data, recorder::program().string(),
                  {{"ZARNET_IDLE_SECS", "5000000000"}, {"ZARNET_MODEL_KEY_P", "sk-runner"}});
    if (!co_await runner.start()) co_return;
    // Six stops are the routed, keyless, plain, two thread and other-agent sessions; the refused
    // one shows as a failure. Terminating before all of them are through could suspend a session
    // still running, and the checks below want none suspended.
    auto all_stopped = [&] {
      return count(runner.log(), "INFO zarnet_runner: session stopped") == 6 &&
             runner.log().find("session failed session=s-refused") != std::string::npos;
    };
    EXPECT_TRUE(co_await runner.until(all_stopped)) << runner.log();
    status = co_await runner.terminate();
    log = runner.log();
  });
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (process::Status{0, 0})) << log;

  const std::string relay = "http://" + field(log, "INFO zarnet_runner::relay: model relay listening", "address") + "/";
  const std::string proxy = field(log, "INFO zarnet_runner::proxy: egress proxy listening", "address");
  ASSERT_NE(relay, "http:///") << log;

  // The routed session: the route as base_url, everything else as claimed.
  const auto text = recorder::launch_text(workspace(data, routed));
  EXPECT_EQ(text.find("99:"), std::string::npos) << text;
  // The runner's own key stays with the runner; the host is given a route token in its place.
  EXPECT_EQ(text.find("sk-runner"), std::string::npos) << text;
  auto launch = recorder::launch(workspace(data, routed));
  ASSERT_TRUE(launch.has_value()) << text;
  const auto& base_url = launch->assignment().model().base_url();
  EXPECT_EQ(base_url.substr(0, relay.size()), relay);
  EXPECT_EQ(base_url.size(), relay.size() + 43);
  EXPECT_EQ(launch->model_token(), base_url.substr(relay.size()));
  // The route's address is new in each run, so it is copied from the launch into the expected
  // assignment. All else must then match byte for byte, which also rules out the unknown field.
  auto expected = routed;
  expected.mutable_model()->set_base_url(base_url);
  EXPECT_EQ(launch->assignment().SerializeAsString(), expected.SerializeAsString()) << launch->assignment().DebugString();
  EXPECT_EQ(launch->server(), server.chat.base_url());
  EXPECT_EQ(launch->started().session_token(), "session-token-s-routed");
  // The 5000000000 set above does not fit 32 bits. It has to be held at the maximum, 4294967295;
  // plain truncation would give 705032704.
  EXPECT_EQ(launch->idle_secs(), 4294967295u);
  EXPECT_EQ(launch->git_relay(), "");
  const std::string pass_prefix = "http://session:";
  const auto& web_proxy = launch->web_proxy();
  EXPECT_EQ(web_proxy.substr(0, pass_prefix.size()), pass_prefix);
  // The user name `session`, a password of 43 characters, `@` and the proxy's address. With a
  // proxy address of 14 characters that makes 15 + 43 + 1 + 14 = 73.
  EXPECT_EQ(web_proxy.size(), pass_prefix.size() + 43 + 1 + proxy.size()) << web_proxy;
  EXPECT_EQ(web_proxy.substr(web_proxy.size() - proxy.size() - 1), "@" + proxy);
  // The launch's secret is the key the start registered, as Ed25519.
  std::optional<api::StartSessionRequest> start;
  // Every session that was tried has sent a start, so the routed one is picked out by its id.
  for (auto& s : server.received<api::StartSessionRequest>(runner_api::session_start)) {
    if (s.session() == "s-routed") start = s;
  }
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(static_cast<int>(start->algorithm()), 1);
  const auto& secret = launch->key_secret();
  // The public key is derived afresh from the secret the host received. If it equals the
  // registered one, what the host signs can be verified with the key the server knows.
  auto key = zarnet_proto::keys::SigningKey::from_secret_bytes(
      zarnet_proto::keys::Algorithm::Ed25519,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
  ASSERT_TRUE(key.has_value());
  const auto public_key = key->public_key().to_bytes();
  EXPECT_EQ(std::string(public_key.begin(), public_key.end()), start->public_key());

  // Without a key, or with the runner's key to plain HTTP elsewhere: no route.
  for (const auto* a : {&keyless, &plain}) {
    auto seen = recorder::launch(workspace(data, *a));
    ASSERT_TRUE(seen.has_value()) << a->session();
    // The model is taken out of the assignment altogether, so the host is not left with an address
    // it has no route to.
    EXPECT_FALSE(seen->assignment().has_model()) << a->session();
    EXPECT_EQ(seen->model_token(), "") << a->session();
  }
  // One warning is expected, from `s-plain`: `s-routed` goes to HTTPS and `s-keyless` has no key
  // to protect. The line break at the end makes sure nothing follows the provider's name.
  EXPECT_EQ(count(log, "WARN zarnet_runner: the runner's own key goes only to HTTPS or loopback model addresses "
                       "provider=p\n"),
            1u)
      << log;

  // Workspaces: one per agent and thread or channel.
  const auto index = testing::read_file(data / "workspaces.json");
  for (const auto* a : {&routed, &keyless, &plain, &thread1, &other}) {
    EXPECT_NE(index.find(workspace(data, *a).filename().string()), std::string::npos) << a->session();
  }
  EXPECT_EQ(workspace(data, thread1), workspace(data, thread2));
  EXPECT_NE(workspace(data, thread1), workspace(data, other));

  // A refused start: one failure, never started, never stopped.
  EXPECT_EQ(count(log, "session failed session=s-refused"), 1u) << log;
  EXPECT_EQ(log.find("session started session=s-refused"), std::string::npos);
  EXPECT_EQ(log.find("session stopped session=s-refused"), std::string::npos);
  for (const auto& stop : server.received<api::StopSessionRequest>(runner_api::session_stop)) {
    // These sessions ended by themselves before the SIGTERM, so none of the stops may be marked as
    // a suspension.
    EXPECT_FALSE(stop.suspended()) << stop.session();
    EXPECT_NE(stop.session(), "s-refused");
  }
  // No secret in the runner's log.
  EXPECT_EQ(log.find("sk-runner"), std::string::npos);
  EXPECT_EQ(log.find(launch->model_token()), std::string::npos);
}

// With an idle time of 0 the host ends the session itself once it has answered. The test waits for
// that stop before it sends SIGTERM, which is why the last event is an idle stop and the stop
// request is not a suspension.
TEST(RunnerEndToEnd, TheBuiltInAgentAnswersThroughTheRelay) {
  TempFolder data("e2e-answer");
  Conversation c;
  std::optional<process::Status> status;
  std::string log;
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    Runner runner(c.server, data, ZARNET_AGENT_HOST, {{"ZARNET_IDLE_SECS", "0"}, {"ZARNET_MODEL_KEY_ANTHROPIC", "sk-runner-key"}});
    if (!co_await runner.start()) co_return;
    auto stopped = [&] { return runner.log().find("session stopped session=s-e2e") != std::string::npos; };
    EXPECT_TRUE(co_await runner.until(stopped, 30s)) << runner.log();
    status = co_await runner.terminate();
    log = runner.log();
  });
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (process::Status{0, 0})) << log;
  const auto record = c.record();
  EXPECT_TRUE(c.recorded("message \"It is 42.\\n\\n— Planner\"")) << ::testing::PrintToString(record);
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(record.front(), "started");
  EXPECT_EQ(record.back(), "stopped SESSION_STOP_REASON_IDLE");
  // The model server saw the runner's key on the API's own path: no route token.
  ASSERT_EQ(c.models.call_count(), 1u);
  const auto call = c.models.calls()[0];
  EXPECT_EQ(call.header("x-api-key"), "sk-runner-key");
  EXPECT_EQ(call.header("authorization"), std::nullopt);
  EXPECT_EQ(call.target, "/v1/messages");
  // Nothing shaped like a route token (43 URL-safe characters) in any header.
  for (const auto& header : call.headers) {
    // Spaces are among the accepted characters so that a token behind a scheme is caught too:
    // `Bearer ` and 43 characters make 50, all accepted. A value such as `application/json` fails
    // on both its length and its slash. A value with the runner's own key is exempt, as that key
    // is meant to arrive.
    const bool token_like =
        header.value.size() >= 43 &&
        header.value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_ ") ==
            std::string::npos &&
        header.value.find("sk-runner-key") == std::string::npos;
    EXPECT_FALSE(token_like) << header.name << ": " << header.value;
  }
  const auto stops = c.server.received<api::StopSessionRequest>(runner_api::session_stop);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].session(), "s-e2e");
  EXPECT_FALSE(stops[0].suspended());
  EXPECT_EQ(log.find("sk-runner-key"), std::string::npos);
}

// The opposite of an idle end: with an idle time of 3600 seconds the session is still waiting when
// SIGTERM comes, so the runner has to save and suspend it.
TEST(RunnerEndToEnd, TheRunnersStopSuspendsASessionThatWaits) {
  TempFolder data("e2e-suspend");
  Conversation c;
  std::optional<process::Status> status;
  std::string log;
  std::size_t saves_before = 0;
  const std::string waiting = "card Waiting for news in the thread.";
  // Counts the checkpoint requests the server has seen so far; each comparison adds 0 or 1. It is
  // called once before the stop and once after.
  auto saves = [&] {
    std::size_t n = 0;
    for (const auto& r : c.server.chat.http().requests()) n += r.path() == "/v1/agents/sessions/checkpoint";
    return n;
  };
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    Runner runner(c.server, data, ZARNET_AGENT_HOST,
                  {{"ZARNET_IDLE_SECS", "3600"}, {"ZARNET_MODEL_KEY_ANTHROPIC", "sk-runner-key"}});
    if (!co_await runner.start()) co_return;
    auto is_waiting = [&] { return c.recorded(waiting); };
    EXPECT_TRUE(co_await runner.until(is_waiting, 30s)) << runner.log();
    // Taken while the session waits and before the signal, so that a higher count afterwards shows
    // a checkpoint saved on the way down.
    saves_before = saves();
    status = co_await runner.terminate();
    log = runner.log();
  });
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (process::Status{0, 0})) << log;
  EXPECT_TRUE(c.recorded("message \"It is 42.\\n\\n— Planner\""));
  EXPECT_GT(saves(), saves_before);
  // A suspended session is not over, so the conversation must show no `stopped` event for any
  // reason.
  for (const auto& line : c.record()) EXPECT_FALSE(line.starts_with("stopped")) << line;
  const auto stops = c.server.received<api::StopSessionRequest>(runner_api::session_stop);
  ASSERT_EQ(stops.size(), 1u) << log;
  EXPECT_TRUE(stops[0].suspended());
  // The line break fixes the end of the id, so an id that merely begins with `s-e2e` would not
  // match.
  EXPECT_NE(log.find("INFO zarnet_runner: session stopped session=s-e2e\n"), std::string::npos) << log;
}

// Two sessions at once through one runner: Ada asks Planner in two threads, each claim
// starts its own host with its own key, both answer in their own threads through the
// relay and then wait side by side, and the runner's stop suspends both.
TEST(RunnerEndToEnd, TwoHostsAnswerAtOnceThroughOneRunner) {
  TempFolder data("e2e-two");
  // One answer for each session, with the same text, because it is not settled which of the two
  // hosts asks the model first.
  const std::vector<zarnet_testing::Response> answers{answer::text(ModelApi::messages, "It is 42."),
                                                      answer::text(ModelApi::messages, "It is 42.")};
  Conversation c("@Planner what is 6×7?", answers);
  // Ada's second question is signed with her own key and stored like a real message, so that its
  // id can serve as the root of the second thread.
  zarnet_client::Identity ada(zarnet_testing::test_key(2), std::string(community), std::string(ada_did), "ada-key");
  zarnet::chat::v1::Message again;
  again.set_text("@Planner and 7×6?");
  again.add_mentions(std::string(agent_did));
  auto event = ada.sign("zarnet.chat.v1.Message", "general", {}, zarnet_proto::pb::encode(again));
  ASSERT_TRUE(event.has_value());
  // The id is computed from the header, so it has to be taken before the event is moved into the
  // server below.
  const auto second = zarnet_proto::event::EventId::of_header(event->header()).to_string();
  c.server.chat.store(std::move(*event));
  auto a = assignment("s-e2e-2", std::string(agent_did), "general", second);
  a.set_requested_by(std::string(ada_did));
  // The answer is expected to end with this signature: `It is 42.`, an empty line, then `—
  // Planner`.
  a.mutable_persona()->set_signature("— Planner");
  auto* model = a.mutable_model();
  // This provider name makes the runner use `ZARNET_MODEL_KEY_ANTHROPIC`. The fake model server
  // speaks plain HTTP, but on a loopback address, to which the runner's key may go.
  model->set_provider("anthropic");
  model->set_api(api::MODEL_API_ANTHROPIC);
  model->set_base_url(c.models.base_url());
  model->set_model("model-x");
  api::ClaimSessionResponse claim;
  *claim.mutable_assignment() = a;
  c.server.claim(claim);

  // The thread root of each of the agent's messages.
  auto answered_threads = [&] {
    std::set<std::string> roots;
    for (const auto& published : c.server.chat.publishes()) {
      auto header = zarnet_proto::event::decode_header(published.publish.event().header());
      // Leaves only the agent's chat messages: events that do not decode, those of other authors
      // and other types such as cards are passed over.
      if (!header || header->author() != agent_did || header->type() != "zarnet.chat.v1.Message") continue;
      for (const auto& ref : header->refs()) {
        if (ref.kind() == zarnet::event::v1::REF_KIND_THREAD_ROOT) roots.insert(ref.id());
      }
    }
    return roots;
  };
  const std::string waiting = "card Waiting for news in the thread.";
  auto both_waiting = [&] {
    const auto lines = c.record();
    return std::count(lines.begin(), lines.end(), waiting) == 2;
  };
  std::optional<process::Status> status;
  std::string log;
  std::size_t open_together = 0;
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    Runner runner(c.server, data, ZARNET_AGENT_HOST,
                  {{"ZARNET_IDLE_SECS", "3600"}, {"ZARNET_MODEL_KEY_ANTHROPIC", "sk-runner-key"}});
    if (!co_await runner.start()) co_return;
    EXPECT_TRUE(co_await runner.until(both_waiting, 40s)) << runner.log() << ::testing::PrintToString(c.record());
    // Read while both sessions wait and before the stop ends their hosts; two open connections
    // show that they overlap instead of running one after the other.
    open_together = c.server.chat.connections_open();
    status = co_await runner.terminate();
    log = runner.log();
  });
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (process::Status{0, 0})) << log;
  EXPECT_EQ(open_together, 2u);
  const auto lines = c.record();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "message \"It is 42.\\n\\n— Planner\""), 2)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "started"), 2);
  // Both answers were taken into the log: each verified against its own session's key.
  std::size_t stored = 0;
  for (const auto& e : c.server.chat.events()) stored += e.header.author() == agent_did && e.header.type() == "zarnet.chat.v1.Message";
  EXPECT_EQ(stored, 2u);
  // A set would hide two answers in the same thread, but with exactly two stored messages and two
  // different roots each thread has one answer.
  EXPECT_EQ(answered_threads(), (std::set<std::string>{c.question, second}));
  EXPECT_EQ(c.models.call_count(), 2u);
  const auto starts = c.server.received<api::StartSessionRequest>(runner_api::session_start);
  ASSERT_EQ(starts.size(), 2u);
  // Each session registers a key of its own, even though both belong to the same agent.
  EXPECT_NE(starts[0].public_key(), starts[1].public_key());
  const auto stops = c.server.received<api::StopSessionRequest>(runner_api::session_stop);
  ASSERT_EQ(stops.size(), 2u) << log;
  std::set<std::string> stopped;
  for (const auto& stop : stops) {
    EXPECT_TRUE(stop.suspended()) << stop.session();
    stopped.insert(stop.session());
  }
  // Compared as a set because the two sessions may stop in either order.
  EXPECT_EQ(stopped, (std::set<std::string>{"s-e2e", "s-e2e-2"}));
}

// The built-in agent's web_fetch of a loopback page goes through the session's egress
// proxy, whatever the host could reach by itself: with 127.0.0.1 a trusted host of the
// runner, the proxy carries the request and the page's text comes back to the model;
// without it, the proxy refuses the private address, the page is never asked for, and
// the model reads a failure instead.
TEST(RunnerEndToEnd, AWebFetchPassesTheEgressProxyOnlyToATrustedHost) {
  struct Case {
    std::string_view name;
    bool trusted;
  };
  // Each round builds its own page server, conversation, data folder and runner, so the request
  // counts start from zero and nothing carries over from the trusted round.
  for (const auto& [name, trusted] : {Case{"trusted", true}, Case{"untrusted", false}}) {
    SCOPED_TRACE(name);
    TempFolder data("e2e-web");
    zarnet_testing::HttpServer page;
    page.answer("/ferry", zarnet_testing::Response{
                              .headers = {{"Content-Type", "text/html; charset=utf-8"}},
                              .body = "<html><body><p>The ferry leaves at 7:40.</p></body></html>"});
    // The model's first scripted reply asks for the page; the id `toolu_1` must come back with the
    // tool's result in the second request.
    const std::vector<zarnet_testing::ModelToolCall> calls{
        {.id = "toolu_1", .name = "web_fetch", .arguments = {{"url", page.url("/ferry")}}},
    };
    Conversation c("@Planner when does the ferry leave?", {answer::tool_calls(ModelApi::messages, calls),
                                                           answer::text(ModelApi::messages, "At 7:40.")});
    Entries env{{"ZARNET_IDLE_SECS", "0"}, {"ZARNET_MODEL_KEY_ANTHROPIC", "sk-runner-key"}};
    // The only difference between the two rounds.
    if (trusted) env.emplace_back("ZARNET_EGRESS_TRUSTED_HOSTS", "127.0.0.1");

    std::optional<process::Status> status;
    std::string log;
    zarnet_testing::run([&]() -> asio::awaitable<void> {
      Runner runner(c.server, data, ZARNET_AGENT_HOST, env);
      if (!co_await runner.start()) co_return;
      auto stopped = [&] { return runner.log().find("session stopped session=s-e2e") != std::string::npos; };
      EXPECT_TRUE(co_await runner.until(stopped, 30s)) << runner.log();
      status = co_await runner.terminate();
      log = runner.log();
    });
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (process::Status{0, 0})) << log;
    // The closing text is scripted and the same in both rounds, so it says nothing about the
    // fetch; the tool result below does.
    EXPECT_TRUE(c.recorded("message \"At 7:40.\\n\\n— Planner\"")) << ::testing::PrintToString(c.record());

    // The tool's result is in the model's next request.
    ASSERT_EQ(c.models.call_count(), 2u) << log;
    const auto offered = c.models.body(0)["tools"].dump();
    EXPECT_NE(offered.find("\"web_fetch\""), std::string::npos);
    // The newest message of the second request carries the result as its first content block.
    const auto result = c.models.body(1)["messages"].back()["content"][0];
    EXPECT_EQ(result.value("tool_use_id", ""), "toolu_1") << result;
    const auto text = result.value("content", "");
    // Where the refusal was logged, or `npos` if there was none; both branches use it.
    const auto refused = log.find("INFO zarnet_runner::proxy: egress refused session=s-e2e ");
    if (trusted) {
      EXPECT_EQ(text, "The ferry leaves at 7:40.") << result;
      // The default is the failing value, here and in the other branch: a result without
      // `is_error` fails the check in either round instead of passing unnoticed.
      EXPECT_FALSE(result.value("is_error", true)) << result;
      // The page saw the proxy's request: the path alone, the proxy's credentials
      // taken out, and the proxy's own one-request connection.
      ASSERT_EQ(page.request_count(), 1u);
      const auto seen = page.last();
      EXPECT_EQ(seen.target, "/ferry");
      EXPECT_EQ(seen.header("Proxy-Authorization"), std::nullopt);
      EXPECT_EQ(seen.header("Connection"), "close");
      EXPECT_EQ(refused, std::string::npos) << log;
    } else {
      // The host reports the proxy's 403 as if the page had given it, with the proxy's reason as
      // the text. The count of 0 below shows that the page itself was not asked.
      EXPECT_EQ(text, "the page answered 403 Forbidden zarnet egress: private addresses are not reached") << result;
      EXPECT_TRUE(result.value("is_error", false)) << result;
      EXPECT_EQ(page.request_count(), 0u);
      ASSERT_NE(refused, std::string::npos) << log;
      // Searched from the refusal onwards, so an earlier line cannot satisfy it.
      EXPECT_NE(log.find("refusal=Egress(Address)", refused), std::string::npos) << log;
    }
  }
}

// The whole road of a session that an external agent carries, from a claim: the
// runner starts the agent host, which starts the scripted ACP agent (the runner's
// ACP command); Ada's message in the thread asks it for a permission that Ada
// approves through the server, a session tool through the mcp proxy, the check of its
// environment and a closing text.
TEST(RunnerEndToEnd, TheScriptedAcpAgentsWholeRoad) {
  TempFolder data("e2e-acp");
  // No model answers are supplied, because the harness set here has the external agent do the work
  // and the model server is expected to see no call.
  Conversation c("@Planner what is 6×7?", {},
                 [](api::SessionAssignment& a) { a.set_harness(zarnet::identity::v1::HARNESS_CLAUDE_CODE); });
  auto& http = c.server.chat.http();
  api::CreateApprovalResponse created;
  created.mutable_approval()->set_id("ap-1");
  http.answer("/v1/agents/approvals/create", zarnet_testing::reply(created));
  // Approves whatever ids are asked about, in Ada's name, so `ap-1` from the reply above comes
  // back approved. A request that does not parse or names no approval gets a `Hold` instead of an
  // empty decision.
  http.route("/v1/agents/decisions/wait", [](const zarnet_testing::Request& request) -> zarnet_testing::Answer {
    api::WaitDecisionsRequest asked;
    if (!asked.ParseFromString(request.body) || asked.approvals().empty()) return zarnet_testing::Hold{};
    api::WaitDecisionsResponse decided;
    for (const auto& id : asked.approvals()) {
      auto* approval = decided.add_approvals();
      approval->set_id(id);
      approval->set_state(api::APPROVAL_STATE_APPROVED);
      approval->set_decided_by(std::string(ada_did));
    }
    return zarnet_testing::reply(decided);
  });
  zarnet_client::Identity ada(zarnet_testing::test_key(2), std::string(community), std::string(ada_did), "ada-key");
  zarnet::chat::v1::Message asked;
  // The JSON after `ACP-DIRECTIVE:` tells the scripted agent what to do. The leading space in
  // `say` joins the texts: `The command was allowed.` and ` All checked.` become one line in the
  // final message.
  asked.set_text(
      R"(@Planner run the tests ACP-DIRECTIVE: {"permission":{"title":"make test","kind":"execute"},)"
      R"("calls":[{"name":"list_members","arguments":{}}],"checkEnv":true,"say":" All checked."})");
  asked.add_mentions(std::string(agent_did));
  // Names the first question as thread root, which puts this message in the thread the session was
  // claimed for.
  std::vector<zarnet_proto::event::Ref> refs(1);
  refs[0].set_kind(zarnet::event::v1::REF_KIND_THREAD_ROOT);
  refs[0].set_id(c.question);
  auto event = ada.sign("zarnet.chat.v1.Message", "general", std::move(refs), zarnet_proto::pb::encode(asked));
  ASSERT_TRUE(event.has_value());
  c.server.chat.store(std::move(*event));
  std::optional<process::Status> status;
  std::string log;
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    Runner runner(c.server, data, ZARNET_AGENT_HOST,
                  {{"ZARNET_IDLE_SECS", "0"},
                   {"ZARNET_MODEL_KEY_ANTHROPIC", "sk-runner-key"},
                   {"ZARNET_ACP_COMMAND", ZARNET_SCRIPTED_ACP}});
    if (!co_await runner.start()) co_return;
    auto stopped = [&] { return runner.log().find("session stopped session=s-e2e") != std::string::npos; };
    EXPECT_TRUE(co_await runner.until(stopped, 30s)) << runner.log();
    status = co_await runner.terminate();
    log = runner.log();
  });
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (process::Status{0, 0})) << log;
  const auto record = c.record();
  EXPECT_TRUE(c.recorded("message \"The command was allowed. All checked.\\n\\n— Planner\"")) << ::testing::PrintToString(record);
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(record.front(), "started");
  EXPECT_EQ(record.back(), "stopped SESSION_STOP_REASON_IDLE");
  // Although a model key is configured, the scripted agent works without the model.
  EXPECT_EQ(c.models.call_count(), 0u);
  std::size_t approvals = 0;
  // The permission must reach the server as one approval request, neither skipped nor repeated.
  for (const auto& request : http.requests()) approvals += request.path() == "/v1/agents/approvals/create";
  EXPECT_EQ(approvals, 1u);
  const auto stops = c.server.received<api::StopSessionRequest>(runner_api::session_stop);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].session(), "s-e2e");
  EXPECT_FALSE(stops[0].suspended());
}

}  // namespace
}  // namespace zarnet_runner
