// The push loop at the fake chat server's runner routes, with the test git host and
// fake pull-request APIs on port 443, all inside a network namespace of the test's own.

#include "zarnet_runner/git/pushes.hpp"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "git/git_support.hpp"
#include "runner_support.hpp"
#include "zarnet_testing/fake_chat_routes_runner.hpp"
#include "zarnet_testing/fake_chat_server.hpp"
#include "zarnet_testing/git_host.hpp"
#include "zarnet_testing/http_server.hpp"
#include "zarnet_platform/json.hpp"

namespace zarnet_runner {
namespace {

namespace asio = boost::asio;
namespace api = zarnet::api::v1;
namespace runner_api = zarnet_testing::runner_api;
using namespace std::chrono_literals;
using git::testing::private_network;
using git::testing::TempDir;
using testing::CapturedLog;

constexpr std::string_view git_name = "git.zarnet.test";
// A second name of the git host, whose API on 443 has no address.
constexpr std::string_view lost_name = "lost.zarnet.test";
constexpr std::string_view bitbucket_name = "api.bitbucket.org";

// Every name at 127.0.0.1, except the lost one's port 443.
proxy::Resolve resolver() {
  // The lambda captures nothing and takes the host by value, so the coroutine's frame owns all it
  // reads after the call has returned.
  return [](std::string host, std::uint16_t port)
             -> asio::awaitable<std::expected<std::vector<asio::ip::address>, std::error_code>> {
    // Only port 443 is lost. Git reaches this name on the git host's own port, so a push lands and
    // just the pull request after it fails, as in case p8 below.
    if (host == lost_name && port == 443) co_return std::unexpected(std::make_error_code(std::errc::host_unreachable));
    co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
  };
}

// The bytes of a bundle file and the full hash of its branch's tip, kept so that a test can
// compare it with what the host holds later.
struct Bundle {
  std::string bytes;
  std::string commit;
};

// Everything the loop talks to, and the loop itself on a thread of its own.
class Loop {
  // First, so that everything made on it goes before it.
  asio::io_context io_;
  // Keeps `io_.run()` from returning while no coroutine is pending, for example after the loop has
  // ended but before `stop()`. It is made on `io_`, so it has to be declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work_;

public:
  // Builds everything but starts nothing: work put on `io_` stays queued until `start()` gives it
  // a thread. Every test thus begins with the repository o/r.git and an API route that answers its
  // pull request with 201 and a link; other repositories need a route of their own.
  explicit Loop(PushTimes times = quick()) : work_(io_.get_executor()), times_(times) {
    host.create("o/r.git");
    git::Mirrors::Options options{.resolve = resolver()};
    const git::Reach reach{.trusted = {std::string(git_name), std::string(lost_name), std::string(bitbucket_name)}};
    mirrors = *git::Mirrors::create(io_.get_executor(), data_.path(), reach, std::move(options));
    api.route("POST", "/api/v3/repos/o/r/pulls", [](const zarnet_testing::Request&) {
      return zarnet_testing::Response{.status = 201, .body = R"({"html_url":"https://git.zarnet.test/o/r/pull/1"})"};
    });
  }
  // The thread runs on `io_` and its coroutines use the members, so it is joined here, while all
  // of them still exist. A `std::thread` destroyed while joinable would end the process.
  ~Loop() { stop(); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // The loop's times with the 25 s hold kept, and short pauses.
  static PushTimes quick() { return {.claim_wait = 25'000ms, .claim_limit = 35'000ms, .failure_pause = 300ms}; }
  // Claims given up soon, for a test that scripts its next claim after the loop began.
  static PushTimes impatient() { return {.claim_wait = 25'000ms, .claim_limit = 500ms, .failure_pause = 50ms}; }

  // To be called once per Loop: assigning to `thread_` while it is joinable would end the process.
  // Answers that the first claim must meet have to be scripted before this call. The local `stop`
  // is the reading end of the watch and hides the method of that name.
  void start() {
    auto [writer, stop] = zarnet_platform::async::make_watch(false);
    writer_.emplace(std::move(writer));
    auto loop = pushes(chat.base_url(), zarnet_platform::Secret("runner-token"), mirrors, std::move(stop), times_);
    // The handler runs when the coroutine finishes, by return or by exception, and drops the
    // exception. `ended_` therefore says only that the loop is over, not how it ended.
    asio::co_spawn(asio::make_strand(io_), std::move(loop), [this](const std::exception_ptr&) { ended_ = true; });
    thread_ = std::thread([this] { io_.run(); });
  }
  // Raises the signal and returns at once, so that a test can time how long the loop takes to end.
  // `start()` must have run, since it makes the writer.
  void signal_stop() { writer_->set(true); }
  // Polls in steps of 10 ms and returns early once the loop has ended; 2 s means at most 200
  // steps. False means that it was still running when the time was up.
  bool wait_ended(std::chrono::milliseconds within) const {
    for (auto waited = 0ms; waited < within && !ended_; waited += 10ms) std::this_thread::sleep_for(10ms);
    return ended_;
  }
  // The order matters: the signal lets the loop finish by itself, and the wait gives it up to 5 s.
  // Only then is the guard dropped and the context stopped, which abandons handlers still pending,
  // so that `run()` returns and the join cannot hang on them. A second signal after
  // `signal_stop()` does no harm.
  void stop() {
    if (writer_) writer_->set(true);
    wait_ended(5s);
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // A mirror's bundle for a sandbox, made on the loop's io_context beside the loop.
  std::shared_ptr<std::atomic<bool>> bundle_for(std::string agent, git::GitAccess access,
                                                std::shared_ptr<std::string> out) {
    // Shared between the coroutine and the polling test, so it outlives whichever of them goes
    // first. The bytes are written before the flag is set, so a test that has seen true may read
    // `out` from its own thread.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // What the coroutine needs comes in as parameters, which are copied into its frame. Captures
    // would live in the lambda object, and that is gone when this method returns, before the
    // coroutine has got far.
    auto task = [](std::shared_ptr<git::Mirrors> m, std::string a, git::GitAccess r, std::shared_ptr<std::string> o,
                   std::shared_ptr<std::atomic<bool>> d) -> asio::awaitable<void> {
      auto bytes = co_await m->bundle(std::move(a), std::move(r));
      // A failed bundle leaves `out` as it was and still sets the flag, so a caller that needs the
      // bytes has to check them as well as the flag.
      if (bytes) *o = std::move(*bytes);
      *d = true;
    };
    // On a strand of its own, not the loop's, so that nothing here puts the bundle behind a push.
    // Any waiting between the two has to come from the mirrors themselves, which is what the test
    // with the held host looks at.
    asio::co_spawn(asio::make_strand(io_), task(mirrors, std::move(agent), std::move(access), std::move(out), done),
                   [](const std::exception_ptr&) {});
    return done;
  }

  // Kind 1 leads to a pull request under /api/v3, kind 3 to one at Bitbucket, and kind 0 to no API
  // call at all, for tests that care only about the push. The name changes only the URL: either of
  // the host's names ends at the same server, with the same user and token.
  git::GitAccess access(std::string_view repo, int kind = 1, std::string_view name = git_name) const {
    git::GitAccess a;
    a.set_name("origin");
    a.set_url(host.url(repo, name));
    a.set_host(static_cast<api::GitHost>(kind));
    a.set_username(host.options().user);
    a.set_token(host.options().token);
    return a;
  }

  // A bundle made by real git: `branch` from the host's `from` with one new commit.
  Bundle bundle(std::string_view repo, const std::string& branch, const std::string& from = "main") {
    // Each call gets a number and a clone of its own, so one test can make several bundles.
    // `tagged_bundle()` finds the clone again by this number.
    const auto work = scratch_.path() / ("work-" + std::to_string(++made_));
    // Cloned from the path on disk and not over HTTPS, so making a bundle adds nothing to the
    // host's request count, which some tests expect to be 0 or 1.
    zarnet_testing::run_git(scratch_.path(), {"clone", "--quiet", (host.root() / repo).string(), work.string()});
    // `-B` also works when the branch is already in the clone, as `main` is: it is then reset to
    // the starting point instead of being refused.
    zarnet_testing::run_git(work, {"checkout", "--quiet", "-B", branch, "origin/" + from});
    std::ofstream(work / (branch + "-" + std::to_string(made_) + ".txt")) << "the agent's change\n";
    zarnet_testing::run_git(work, {"add", "."});
    zarnet_testing::run_git(work, {"commit", "--quiet", "-m", "the agent's change"});
    const auto file = scratch_.path() / ("agent-" + std::to_string(made_) + ".bundle");
    // No commit is excluded, so the bundle carries the branch's whole history and can be read
    // without any other repository at hand.
    zarnet_testing::run_git(work, {"bundle", "create", "--quiet", file.string(), branch});
    const auto head = zarnet_testing::run_git(work, {"rev-parse", "HEAD"});
    // `rev-parse` ends its output with a newline; the cut leaves the bare hash.
    return {testing::read_file(file), head.substr(0, head.find('\n'))};
  }

  // The same with a tag of the new commit in the bundle beside the branch.
  Bundle tagged_bundle(std::string_view repo, const std::string& branch, const std::string& tag) {
    // The first bundle is made only for its clone and commit. The tag is then put on that same
    // commit and a second file is written with both refs, so the hash stays the same.
    const auto made = bundle(repo, branch);
    const auto work = scratch_.path() / ("work-" + std::to_string(made_));
    zarnet_testing::run_git(work, {"tag", tag});
    const auto file = scratch_.path() / ("agent-" + std::to_string(made_) + "-tagged.bundle");
    zarnet_testing::run_git(work, {"bundle", "create", "--quiet", file.string(), branch, tag});
    return {testing::read_file(file), made.commit};
  }

  const std::filesystem::path& data() const { return data_.path(); }

  // A complete claim with fixed texts; tests clear or replace what they want missing. The bundle
  // is taken as plain bytes and not checked, so a test can pass something that is no bundle. Base,
  // title, body and agent name come back in the pull request that the first test compares word for
  // word.
  static api::ClaimPushResponse claim(std::string id, std::string branch, git::GitAccess access, std::string bundle,
                                      std::string agent = "did:z:a:agent-1") {
    api::ClaimPushResponse answer;
    auto& push = *answer.mutable_push();
    push.set_id(std::move(id));
    push.set_agent(std::move(agent));
    push.set_remote("origin");
    push.set_branch(std::move(branch));
    push.set_base("main");
    push.set_title("Fix it");
    push.set_body("Details.");
    answer.set_bundle(std::move(bundle));
    *answer.mutable_access() = std::move(access);
    answer.set_agent_name("Helper");
    return answer;
  }

  // The reports as the fake server received them, in order of arrival. One that the server refused
  // is among them too.
  std::vector<api::FinishPushRequest> finished() const {
    return routes.received<api::FinishPushRequest>(runner_api::push_finish);
  }
  // Counts claims as they reach the server, so one that is still being held is included.
  std::size_t claims() const { return routes.count(runner_api::push_claim); }

  // The CA is declared first because the trust settings and the certificates of both servers are
  // made from it. The environment variable makes git accept the git host's certificate.
  zarnet_testing::TestCa ca;
  zarnet_testing::TrustCa trust{ca};
  zarnet_testing::ScopedEnv trust_git{"GIT_SSL_CAINFO", ca.ca_file().string()};
  // The runner calls the pull-request API on the default HTTPS port, so this server must have 443,
  // which is why each test needs a network of its own. The lost name is not in its certificate, as
  // no call to it is expected to arrive.
  zarnet_testing::HttpServer api{
      {.tls = ca.leaf({std::string(git_name), std::string(bitbucket_name)}), .port = 443}};
  // Carries the lost name as well, so that git's TLS handshake succeeds under it and the push
  // itself lands.
  zarnet_testing::GitHost host{ca.leaf({std::string(git_name), std::string(lost_name)})};
  zarnet_testing::FakeChatServer chat;
  // The token has to be the one that `start()` hands to the loop.
  zarnet_testing::RunnerRoutes routes{chat, {.token = "runner-token"}};
  std::shared_ptr<git::Mirrors> mirrors;

private:
  PushTimes times_;
  TempDir data_;
  TempDir scratch_;
  int made_ = 0;
  std::optional<zarnet_platform::async::WatchWriter<bool>> writer_;
  std::thread thread_;
  // Written on the loop's thread and read on the test's, hence atomic.
  std::atomic<bool> ended_{false};
};

// What pushes leave in a mirror: bundle files and refs of their own.
void expect_nothing_left(const std::filesystem::path& folder) {
  // No folder counts as nothing left: a push refused early may never have had a mirror made for
  // it.
  if (!std::filesystem::exists(folder)) return;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("zarnet-push-")) << e.path();
  }
  // While a push is under way its commit sits under a private ref, such as refs/zarnet/push/p2 for
  // the id p2. Empty output means that no such ref outlived its push.
  EXPECT_EQ(zarnet_testing::run_git(folder, {"for-each-ref", "refs/zarnet/"}), "");
}

class Pushes : public ::testing::Test {
protected:
  // A fatal failure in `SetUp` keeps the test body from running, so no Loop is built, and port 443
  // not bound, outside a private network.
  void SetUp() override { ASSERT_TRUE(private_network()) << "no network namespace of the test's own (run as root)"; }
};

TEST_F(Pushes, AnApprovedPushLandsOpensItsPullRequestAndIsReported) {
  CapturedLog log;
  Loop loop;
  const auto made = loop.bundle("o/r.git", "feature");
  loop.routes.once(runner_api::push_claim, zarnet_testing::reply(Loop::claim("p1", "feature", loop.access("o/r.git"),
                                                                             made.bytes)));
  loop.start();
  ASSERT_TRUE(loop.routes.wait(runner_api::push_finish, 1, 30s));
  // Only one claim was scripted, so this second one is held by the server. Its arrival shows that
  // the loop finished with the push.
  ASSERT_TRUE(loop.routes.wait(runner_api::push_claim, 2, 5s));  // and the loop claims again

  // Asks the repository on disk directly, so neither the runner nor the HTTPS server has a part in
  // the answer. The output is the hash, a tab and the ref.
  const auto listed = zarnet_testing::run_git(loop.host.root(), {"ls-remote", "o/r.git", "refs/heads/feature"});
  EXPECT_EQ(listed, made.commit + "\trefs/heads/feature\n");
  const auto pull = loop.api.last();
  EXPECT_EQ(pull.target, "/api/v3/repos/o/r/pulls");
  // Compared as one string, so the order of the keys counts too. The line that names the agent
  // follows the claim's own body after a blank line.
  EXPECT_EQ(pull.body,
            R"({"base":"main","body":"Details.\n\n_Asked by Helper, approved in Zarnet._","head":"feature","title":"Fix it"})");
  // The token that git pushes with is also the one shown to the API, whereas the calls to the chat
  // server below carry the runner's.
  EXPECT_EQ(pull.header("Authorization"), "Bearer " + loop.host.options().token);
  EXPECT_EQ(pull.header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(pull.header("Content-Type"), "application/json");
  EXPECT_EQ(pull.header("User-Agent"), "zarnet-runner/0.0.0");

  const auto finished = loop.finished();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].id(), "p1");
  EXPECT_EQ(finished[0].link(), "https://git.zarnet.test/o/r/pull/1");
  EXPECT_EQ(finished[0].error(), "");

  const auto claims = loop.routes.requests(runner_api::push_claim);
  EXPECT_EQ(claims[0].header("Authorization"), "Bearer runner-token");
  EXPECT_EQ(claims[0].header("Content-Type"), "application/x-protobuf");
  const auto asked = loop.routes.received<api::ClaimPushRequest>(runner_api::push_claim);
  EXPECT_EQ(asked[0].wait_ms(), 25'000u);
  EXPECT_EQ(loop.routes.requests(runner_api::push_finish)[0].header("Authorization"), "Bearer runner-token");
  EXPECT_TRUE(log.has("INFO zarnet_runner: pushed push=p1 remote=origin\n")) << log.text();
  expect_nothing_left(loop.mirrors->folder("did:z:a:agent-1", loop.access("o/r.git")));
}

TEST_F(Pushes, EveryOutcomeIsReportedInClaimOrderAndLeavesNothingInTheMirror) {
  CapturedLog log;
  Loop loop;
  loop.host.create("o/taken.git");
  loop.host.create("o/plain.git");
  loop.api.route("POST", "/api/v3/repos/o/taken/pulls", [](const zarnet_testing::Request&) {
    return zarnet_testing::Response{.status = 422, .body = R"({"message":"A pull request already exists"})"};
  });
  loop.api.route("POST", "/api/v3/repos/o/plain/pulls", [](const zarnet_testing::Request&) {
    return zarnet_testing::Response{.status = 201, .body = "created, not JSON"};
  });
  loop.api.route("POST", "/2.0/repositories/o/r/pullrequests", [](const zarnet_testing::Request&) {
    return zarnet_testing::Response{.status = 400, .body = R"({"type":"error","error":{"message":"bad branch"}})"};
  });

  const auto feature = loop.bundle("o/r.git", "feature");
  // Made before the host's `main` moves on in the next line. Its new commit sits on the old tip,
  // so pushing it is not a fast-forward; made after that commit, it would simply land.
  const auto stale = loop.bundle("o/r.git", "main");
  loop.host.commit("o/r.git", "moved.txt", "the host moved on\n");
  auto plain_http = loop.access("o/r.git");
  plain_http.set_url("http://git.zarnet.test/o/r.git");

  // One claim and what must come of it. The agent comes last with a default, so that only p3 has
  // to name one.
  struct Case {
    std::string id;
    std::string branch;
    git::GitAccess access;
    std::string bundle;
    std::string error;  // exact; a git refusal only begins with it
    bool pushed;        // the branch is on the host afterwards
    std::string agent = "did:z:a:agent-1";
  };
  // Runs while the table below is being built, after the host's `main` has moved, so these
  // branches start from the new tip.
  const auto one = [&](std::string_view repo, std::string branch) { return loop.bundle(repo, branch).bytes; };
  // The cases stop at different stages. p1 names a branch that its bundle lacks, and p2 is refused
  // by the host. p3, p4 and p5 fail on the claim's own fields: the URL, the id and the branch. p6
  // to p9 reach the host and fail at the pull request, so their branch stays there despite the
  // error. p10 is of a kind without an API and succeeds with no link.
  const std::vector<Case> cases{
      {"p1", "absent", loop.access("o/r.git"), feature.bytes,
       "git failed: fatal: couldn't find remote ref refs/heads/absent", false},
      {"p2", "main", loop.access("o/r.git"), stale.bytes, "git failed: To (below)", false},
      // An agent of its own: its mirror would be made by the first git run.
      {"p3", "feature", plain_http, feature.bytes, "this remote is not reachable from the runner: only https:// remotes",
       false, "did:z:a:agent-3"},
      {"..p4", "feature", loop.access("o/r.git"), feature.bytes, "the push's id is not a plain name", false},
      {"p5", "-f", loop.access("o/r.git"), feature.bytes, "-f is not a branch name", false},
      {"p6", "taken", loop.access("o/taken.git"), one("o/taken.git", "taken"),
       "the pull request failed: 422 Unprocessable Entity A pull request already exists", true},
      {"p7", "bitbucket", loop.access("o/r.git", 3), one("o/r.git", "bitbucket"),
       "the pull request failed: 400 Bad Request bad branch", true},
      {"p8", "lost", loop.access("o/r.git", 1, lost_name), one("o/r.git", "lost"),
       "the pull request failed: lost.zarnet.test has no address", true},
      {"p9", "plain", loop.access("o/plain.git"), one("o/plain.git", "plain"),
       "the pull request failed: 201 Created: not one JSON value", true},
      {"p10", "unknown", loop.access("o/r.git", 0), one("o/r.git", "unknown"), "", true},
  };
  // Each scripted answer serves one claim, in the order given here. All are queued before the loop
  // starts, so report i belongs to case i.
  for (const auto& c : cases) {
    auto answer = Loop::claim(c.id, c.branch, c.access, c.bundle, c.agent);
    loop.routes.once(runner_api::push_claim, zarnet_testing::reply(answer));
  }
  loop.start();
  ASSERT_TRUE(loop.routes.wait(runner_api::push_finish, cases.size(), 60s));

  const auto finished = loop.finished();
  ASSERT_EQ(finished.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(finished[i].id(), c.id);
    // Empty in p10 too, where the push succeeds: without an API call there is no link to report.
    EXPECT_EQ(finished[i].link(), "") << c.id;
    if (c.id == "p2") {
      // git's refusal, word for word; the hints after it change between git versions.
      const auto url = c.access.url();
      // The left side of the arrow is the mirror's private ref for the push, built from the
      // claim's id, and the right side is the claim's branch on the host.
      const auto refusal = "git failed: To " + url + "\n ! [rejected]        refs/zarnet/push/p2 -> main " +
                           "(non-fast-forward)\nerror: failed to push some refs to '" + url + "'\nhint: ";
      EXPECT_TRUE(finished[i].error().starts_with(refusal)) << finished[i].error();
    } else {
      EXPECT_EQ(finished[i].error(), c.error) << c.id;
    }
    // Whatever went wrong, the text sent to the chat server must not repeat the host's token.
    EXPECT_EQ(finished[i].error().find(loop.host.options().token), std::string::npos) << c.id;
    if (!c.error.empty()) {
      EXPECT_TRUE(log.has("WARN zarnet_runner: the push failed push=" + c.id + " error=")) << c.id;
    } else {
      EXPECT_TRUE(log.has("INFO zarnet_runner: pushed push=" + c.id + " remote=origin\n")) << c.id;
    }
    // Takes the repository's path on the host out of the URL: one that ends in /o/taken.git gives
    // o/taken.git.
    const auto repo = c.access.url().substr(c.access.url().find("/o/") + 1);
    // `main` is on the host whether the push lands or not, so its presence would prove nothing.
    // Its hash is compared after the loop instead.
    if (c.branch != "main") {
      EXPECT_EQ(!loop.host.rev(repo, "refs/heads/" + c.branch).empty(), c.pushed) << c.id;
    }
    // For the last case this runs as soon as its report is in, so a push has to clean up before it
    // is reported, not after.
    expect_nothing_left(loop.mirrors->folder(c.agent, c.access));
  }
  // The refusal of p3 comes before a mirror is made. That can be seen only because no other case
  // uses this agent.
  EXPECT_FALSE(std::filesystem::exists(loop.mirrors->folder("did:z:a:agent-3", plain_http)));
  // The host's main stayed where it moved to.
  EXPECT_NE(loop.host.rev("o/r.git", "refs/heads/main"), stale.commit);
  // Calls only for the pushes that reached the host, on a host kind with an API.
  std::vector<std::string> targets;
  // Three calls, in claim order. p8 pushed as well but found no address for its API, and p10 has
  // none to call.
  for (const auto& r : loop.api.requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/v3/repos/o/taken/pulls", "/2.0/repositories/o/r/pullrequests",
                                               "/api/v3/repos/o/plain/pulls"}));
}

TEST_F(Pushes, EmptyAndAccessLessClaimsAreFollowedAtOnceAndNeverReported) {
  Loop loop;
  // Three answers without a push to carry out: one without access, one without the push itself
  // and, scripted first, one with neither.
  auto without_access = Loop::claim("p1", "feature", loop.access("o/r.git"), "bytes");
  without_access.clear_access();
  auto without_push = Loop::claim("p2", "feature", loop.access("o/r.git"), "bytes");
  without_push.clear_push();
  loop.routes.once(runner_api::push_claim, zarnet_testing::reply(api::ClaimPushResponse()));
  loop.routes.once(runner_api::push_claim, zarnet_testing::reply(without_access));
  loop.routes.once(runner_api::push_claim, zarnet_testing::reply(without_push));
  const auto started = std::chrono::steady_clock::now();
  loop.start();
  // The fourth claim is the first without a scripted answer. Once it arrives, all three answers
  // before it have been dealt with.
  ASSERT_TRUE(loop.routes.wait(runner_api::push_claim, 4, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  // Gives a report sent by mistake the time to arrive before the count is read.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(loop.routes.count(runner_api::push_finish), 0u);
  EXPECT_EQ(loop.host.request_count(), 0u);
}

TEST_F(Pushes, AFailedClaimIsLoggedAndTriedAgainAfterThePause) {
  CapturedLog log;
  Loop loop;
  // Two kinds of failure: a refusal with a status and a text, then a 200 whose body is not a valid
  // message, since both bytes announce a further byte that never comes. Each must lead to the
  // pause.
  loop.routes.once(runner_api::push_claim, zarnet_testing::refuse(503, 0, "busy"));
  loop.routes.once(runner_api::push_claim, zarnet_testing::Response{.status = 200, .body = "\xff\xff"});
  const auto started = std::chrono::steady_clock::now();
  loop.start();
  ASSERT_TRUE(loop.routes.wait(runner_api::push_claim, 3, 10s));
  // Two pauses of 300 ms before the third claim.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
  const auto text = log.text();
  EXPECT_NE(text.find("WARN zarnet_runner: claiming pushes failed; trying again error="), std::string::npos) << text;
  EXPECT_NE(text.find("busy"), std::string::npos) << text;
}

TEST_F(Pushes, AClaimNeverAnsweredTimesOutAsAFailure) {
  CapturedLog log;
  // The server holds the claim past the 100 ms that it was asked to wait, so the runner's own
  // limit ends it at 300 ms. After the pause the second claim goes out at about 400 ms.
  Loop loop({.claim_wait = 100ms, .claim_limit = 300ms, .failure_pause = 100ms});
  loop.start();
  ASSERT_TRUE(loop.routes.wait(runner_api::push_claim, 2, 10s));
  // The first claim's connection must be closed by the runner, not left open beside the second.
  EXPECT_TRUE(loop.chat.http().wait_holds_closed(1, 2s));
  EXPECT_TRUE(log.has("WARN zarnet_runner: claiming pushes failed; trying again error=")) << log.text();
  // The server is told the wait, not the longer limit that the runner keeps for itself.
  EXPECT_EQ(loop.routes.received<api::ClaimPushRequest>(runner_api::push_claim)[0].wait_ms(), 100u);
}

TEST_F(Pushes, TheStopSignalEndsTheFiveSecondPauseAtOnce) {
  CapturedLog log;
  Loop loop(PushTimes{});  // the loop's own times
  loop.routes.once(runner_api::push_claim, zarnet_testing::refuse(500, 0, "down"));
  loop.start();
  ASSERT_TRUE(loop.routes.wait(runner_api::push_claim, 1, 10s));
  // Waits up to 2 s for the log line, which shows that the refusal has reached the loop. Without
  // this the signal could come while the claim is still being answered, and the pause would go
  // untested.
  for (int i = 0; i < 200 && !log.has("claiming pushes failed"); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(loop.claims(), 1u);  // pausing, not claiming
  const auto stopping = std::chrono::steady_clock::now();
  loop.signal_stop();
  EXPECT_TRUE(loop.wait_ended(2s));
  // The bound is well under the five seconds of the pause, so a loop that slept to the end would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
  EXPECT_EQ(loop.claims(), 1u);
}

TEST_F(Pushes, TheStopSignalEndsAHeldClaimAtOnce) {
  Loop loop(PushTimes{});
  loop.start();
  // With nothing scripted the server holds this claim, so the signal finds the loop waiting for an
  // answer.
  ASSERT_TRUE(loop.routes.wait(runner_api::push_claim, 1, 10s));
  const auto stopping = std::chrono::steady_clock::now();
  loop.signal_stop();
  EXPECT_TRUE(loop.wait_ended(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
  // Ending the loop has to close the connection as well, and the server sees that from its side.
  EXPECT_TRUE(loop.chat.http().wait_holds_closed(1, 2s));
}

TEST_F(Pushes, AFailedReportIsLoggedAndTheLoopGoesOn) {
  CapturedLog log;
  Loop loop;
  const auto first = loop.bundle("o/r.git", "one");
  const auto second = loop.bundle("o/r.git", "two");
  // Only the first report is refused; the second gets the server's usual answer.
  loop.routes.once(runner_api::push_finish, zarnet_testing::refuse(500, 0, "down"));
  loop.routes.once(runner_api::push_claim,
                   zarnet_testing::reply(Loop::claim("p1", "one", loop.access("o/r.git", 0), first.bytes)));
  loop.routes.once(runner_api::push_claim,
                   zarnet_testing::reply(Loop::claim("p2", "two", loop.access("o/r.git", 0), second.bytes)));
  loop.start();
  ASSERT_TRUE(loop.routes.wait(runner_api::push_finish, 2, 30s));
  // The third claim comes after the second report was dealt with, so a warning about p2 would be
  // in the log by now.
  ASSERT_TRUE(loop.routes.wait(runner_api::push_claim, 3, 5s));
  EXPECT_TRUE(log.has("WARN zarnet_runner: cannot say how the push went push=p1 error=")) << log.text();
  EXPECT_FALSE(log.has("push went push=p2")) << log.text();
  const auto finished = loop.finished();
  ASSERT_EQ(finished.size(), 2u);  // the failed report is not sent again
  EXPECT_EQ(finished[0].id(), "p1");
  EXPECT_EQ(finished[1].id(), "p2");
  // The push after the failed report is carried out in full, not just claimed.
  EXPECT_EQ(loop.host.rev("o/r.git", "refs/heads/two"), second.commit);
}

TEST_F(Pushes, PushesOfOneMirrorGoInClaimOrderAndABundleWaitsForThePushUnderWay) {
  Loop loop;
  const auto first = loop.bundle("o/r.git", "one");
  const auto second = loop.bundle("o/r.git", "two");
  loop.routes.once(runner_api::push_claim,
                   zarnet_testing::reply(Loop::claim("p1", "one", loop.access("o/r.git", 0), first.bytes)));
  loop.routes.once(runner_api::push_claim,
                   zarnet_testing::reply(Loop::claim("p2", "two", loop.access("o/r.git", 0), second.bytes)));
  // The first push's refresh of the mirror is held at the host.
  loop.host.hold();
  loop.start();
  // From here the first push is stuck in its request to the host and has the mirror to itself.
  ASSERT_TRUE(loop.host.wait_held(1, 10s));

  auto bytes = std::make_shared<std::string>();
  // The same agent and the same remote as both pushes, hence the same mirror.
  auto done = loop.bundle_for("did:z:a:agent-1", loop.access("o/r.git", 0), bytes);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(*done);                    // waiting for the mirror's lock
  EXPECT_EQ(loop.host.request_count(), 1u);  // and asking the host nothing meanwhile
  // p2 is scripted already but not claimed: the loop finishes one push before it asks for the
  // next.
  EXPECT_EQ(loop.claims(), 1u);
  loop.host.release();

  ASSERT_TRUE(loop.routes.wait(runner_api::push_finish, 2, 30s));
  // The flag is polled for up to 10 s, since the bundle can start only after a push has let go of
  // the mirror.
  for (int i = 0; i < 1000 && !*done; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(*done);
  const auto finished = loop.finished();
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0].id(), "p1");
  EXPECT_EQ(finished[0].error(), "");
  EXPECT_EQ(finished[1].id(), "p2");
  EXPECT_EQ(finished[1].error(), "");
  // The bundle was made after the first push: its refresh fetched that branch.
  TempDir dir;
  // git reads a bundle from a file, so the bytes are written out before their refs are listed.
  testing::write_file(dir.path() / "sandbox.bundle", *bytes);
  const auto heads = zarnet_testing::run_git(dir.path(), {"bundle", "list-heads", "sandbox.bundle"});
  EXPECT_NE(heads.find(first.commit + " refs/heads/one"), std::string::npos) << heads;
}

// A file of the sandbox's making that is no bundle: git would read a "gitdir:" line
// as the way to a repository, here another agent's mirror.
TEST_F(Pushes, AGitfileInPlaceOfABundleFailsThePushAndReachesNoRemote) {
  // The loop has to run early to make the other agent's bundle, long before the claims below are
  // scripted. With the short limit, a claim already held by then is soon replaced.
  Loop loop(Loop::impatient());
  loop.host.create("o/private.git");
  const auto secret = loop.host.commit("o/private.git", "private.txt", "another agent's secret\n");
  zarnet_testing::run_git(loop.host.root() / "o/private.git", {"branch", "secret", "main"});
  // Another agent's mirror holds the secret branch.
  auto other = std::make_shared<std::string>();
  auto done = loop.bundle_for("did:z:a:agent-2", loop.access("o/private.git"), other);
  loop.start();
  for (int i = 0; i < 1000 && !*done; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(*done);
  // The flag is set even when the bundle failed, so this makes sure that the other mirror really
  // has content to reach for.
  ASSERT_FALSE(other->empty());
  const auto theirs = loop.mirrors->folder("did:z:a:agent-2", loop.access("o/private.git"));
  const auto good = loop.bundle("o/r.git", "after");

  // Relative to this agent's own mirror: both mirrors lie side by side in one folder, so one step
  // up and the other's name leads there. The absolute form below does not depend on that layout.
  const auto relative = "gitdir: ../" + theirs.filename().string() + "\n";
  const auto absolute = "gitdir: " + std::filesystem::absolute(theirs).string() + "\n";
  loop.routes.once(runner_api::push_claim, zarnet_testing::reply(Loop::claim("p1", "secret", loop.access("o/r.git"),
                                                                             relative)));
  loop.routes.once(runner_api::push_claim, zarnet_testing::reply(Loop::claim("p2", "secret", loop.access("o/r.git"),
                                                                             absolute)));
  // Begins like a real bundle, but the line break that ends the signature is missing, so looking
  // at these characters alone would not be enough.
  loop.routes.once(runner_api::push_claim, zarnet_testing::reply(Loop::claim("p3", "secret", loop.access("o/r.git"),
                                                                             "# v2 git bundle")));
  loop.routes.once(runner_api::push_claim,
                   zarnet_testing::reply(Loop::claim("p4", "after", loop.access("o/r.git", 0), good.bytes)));
  ASSERT_TRUE(loop.routes.wait(runner_api::push_finish, 4, 30s));

  const auto finished = loop.finished();
  ASSERT_EQ(finished.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(finished[i].error(), "the push's bundle is not a git bundle") << finished[i].id();
  }
  EXPECT_EQ(finished[3].error(), "");  // and the loop goes on
  EXPECT_EQ(loop.host.rev("o/r.git", "refs/heads/secret"), "");
  EXPECT_EQ(loop.host.rev("o/r.git", "refs/heads/after"), good.commit);
  const auto mine = loop.mirrors->folder("did:z:a:agent-1", loop.access("o/r.git"));
  // Lists all objects that any ref of this agent's mirror reaches, so the commit would show up
  // even if it had come in under another name.
  const auto objects = zarnet_testing::run_git(mine, {"rev-list", "--all", "--objects"});
  EXPECT_EQ(objects.find(secret), std::string::npos);
  expect_nothing_left(mine);
}

TEST_F(Pushes, OnlyThePushsBranchComesOutOfItsBundle) {
  Loop loop;
  // The tag sits on the branch's own tip, the case in which git's fetch would by default bring it
  // along without being asked.
  const auto made = loop.tagged_bundle("o/r.git", "feature", "planted");
  loop.routes.once(runner_api::push_claim,
                   zarnet_testing::reply(Loop::claim("p1", "feature", loop.access("o/r.git", 0), made.bytes)));
  loop.start();
  ASSERT_TRUE(loop.routes.wait(runner_api::push_finish, 1, 30s));
  EXPECT_EQ(loop.finished()[0].error(), "");
  EXPECT_EQ(loop.host.rev("o/r.git", "refs/heads/feature"), made.commit);
  const auto mirror = loop.mirrors->folder("did:z:a:agent-1", loop.access("o/r.git", 0));
  // Looked for in both places: a tag that stayed in the mirror could still go out with a later
  // push or bundle.
  EXPECT_EQ(zarnet_testing::run_git(mirror, {"for-each-ref", "refs/tags/"}), "");
  EXPECT_EQ(loop.host.rev("o/r.git", "refs/tags/planted"), "");
}

// git and curl would dial the host after the backslash or read the address another
// way than the reach rule did.
TEST_F(Pushes, ARemoteNotInItsCanonicalFormIsRefusedBeforeAnyGitRuns) {
  Loop loop;
  const auto made = loop.bundle("o/r.git", "feature");
  const auto port = std::to_string(loop.host.port());
  // Changes the URL and keeps the rest of a working access, so the address is the only reason for
  // a refusal.
  const auto with_url = [&](std::string url) {
    auto access = loop.access("o/r.git");
    access.set_url(std::move(url));
    return access;
  };
  const std::string odd = "this remote is not reachable from the runner: the address of origin holds a blank, a "
                          "backslash or a control byte";
  const std::string uncanonical =
      "this remote is not reachable from the runner: the address of origin is not in its canonical form";
  // The first five hold a backslash, a blank, a line break or a tab. The others have only ordinary
  // characters but would be written differently in canonical form: an upper-case host, a dot
  // segment, missing slashes, a dot segment written as %2e, and 0x7f for the 127 of an IPv4
  // address.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"https://public.example\\@127.0.0.1:" + port + "/o/r.git", odd},
      {"https://git.zarnet.test:" + port + "/o/r.git ", odd},
      {"https://git.zarnet.test:" + port + "/o/my repo.git", odd},
      {"https://git.zarnet.test:" + port + "/o/r.git\n", odd},
      {"https://git.zarnet.test:" + port + "/o/r.git\t", odd},
      {"https://GIT.zarnet.test:" + port + "/o/r.git", uncanonical},
      {"https://git.zarnet.test:" + port + "/o/./r.git", uncanonical},
      {"https:git.zarnet.test:" + port + "/o/r.git", uncanonical},
      {"https://git.zarnet.test:" + port + "/o/%2e/r.git", uncanonical},
      {"https://0x7f.0.0.1:" + port + "/o/r.git", uncanonical},
  };
  int id = 0;
  for (const auto& [url, text] : cases) {
    loop.routes.once(runner_api::push_claim, zarnet_testing::reply(Loop::claim("p" + std::to_string(++id), "feature",
                                                                               with_url(url), made.bytes)));
  }
  loop.start();
  ASSERT_TRUE(loop.routes.wait(runner_api::push_finish, cases.size(), 30s));
  const auto finished = loop.finished();
  ASSERT_EQ(finished.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(finished[i].error(), cases[i].second) << cases[i].first;
    // No mirror may exist for any of these URLs, which shows that the refusal comes before the
    // mirror is set up.
    EXPECT_FALSE(std::filesystem::exists(loop.mirrors->folder("did:z:a:agent-1", with_url(cases[i].first))));
  }
  // Holds only because `bundle()` clones from disk; the bundle made above has not touched the
  // server.
  EXPECT_EQ(loop.host.request_count(), 0u);
  EXPECT_EQ(loop.host.rev("o/r.git", "refs/heads/feature"), "");
}

// The runner's user keeps credentials and settings of its own: none of them reaches
// the runner's git, so a remote without a token is served without credentials.
TEST_F(Pushes, TheUsersNetrcAndGitSettingsAreNeverRead) {
  // The second claim is scripted after the loop has begun, so claims must be given up soon.
  Loop loop(Loop::impatient());
  TempDir home;
  // Both the hook and the credential helper create this file, so its absence at the end shows that
  // neither has run.
  const auto marker = home.path() / "ran";
  testing::write_file(home.path() / ".netrc", "machine git.zarnet.test login zarnet-user password host-token-0123\n"
                                              "default login zarnet-user password host-token-0123\n");
  ::chmod((home.path() / ".netrc").c_str(), 0600);
  std::filesystem::create_directories(home.path() / "hooks");
  std::filesystem::create_directories(home.path() / "git");
  // git runs this hook when it updates refs, so a mere refresh of the mirror would set it off if
  // the user's settings were read.
  testing::write_file(home.path() / "hooks" / "reference-transaction", "#!/bin/sh\ntouch '" + marker.string() + "'\n",
                      true);
  const auto settings = "[credential]\n\thelper = \"!f() { echo username=zarnet-user; echo password=host-token-0123; "
                        "touch '" + marker.string() + "'; }; f\"\n[core]\n\thooksPath = " +
                        (home.path() / "hooks").string() + "\n";
  // The same settings go to both places where git looks for a user's own: .gitconfig under HOME,
  // and git/config under XDG_CONFIG_HOME.
  testing::write_file(home.path() / ".gitconfig", settings);
  testing::write_file(home.path() / "git" / "config", settings);
  const zarnet_testing::ScopedEnv home_env("HOME", home.path().string());
  const zarnet_testing::ScopedEnv xdg("XDG_CONFIG_HOME", home.path().string());

  const auto made = loop.bundle("o/r.git", "feature");
  auto bare = loop.access("o/r.git", 0);
  // With the token gone, the files above are the only place left to find a password that the host
  // accepts.
  bare.set_token("");
  loop.routes.once(runner_api::push_claim, zarnet_testing::reply(Loop::claim("p1", "feature", bare, made.bytes)));
  loop.start();
  ASSERT_TRUE(loop.routes.wait(runner_api::push_finish, 1, 30s));
  EXPECT_TRUE(loop.finished()[0].error().starts_with("git failed: ")) << loop.finished()[0].error();
  const auto asked = loop.host.requests();
  // Without any request the loop below would pass without having checked anything.
  ASSERT_FALSE(asked.empty());
  for (const auto& r : asked) EXPECT_FALSE(r.header("Authorization")) << *r.header("Authorization");

  // With the token the push lands, and no hook of the user's runs on the way.
  loop.routes.once(runner_api::push_claim,
                   zarnet_testing::reply(Loop::claim("p2", "feature", loop.access("o/r.git", 0), made.bytes)));
  ASSERT_TRUE(loop.routes.wait(runner_api::push_finish, 2, 30s));
  EXPECT_EQ(loop.finished()[1].error(), "");
  EXPECT_EQ(loop.host.rev("o/r.git", "refs/heads/feature"), made.commit);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A git killed in the middle of a refresh leaves its lock; git's time limit for the
// mirror has long passed, so the next refresh takes it away.
TEST_F(Pushes, AStaleLockInTheMirrorIsTakenAwayBeforeTheNextRefresh) {
  Loop loop(Loop::impatient());
  const auto first = loop.bundle("o/r.git", "one");
  loop.routes.once(runner_api::push_claim,
                   zarnet_testing::reply(Loop::claim("p1", "one", loop.access("o/r.git", 0), first.bytes)));
  loop.start();
  ASSERT_TRUE(loop.routes.wait(runner_api::push_finish, 1, 30s));
  // The first push has made the mirror, so the lock files below have a place to go.
  ASSERT_EQ(loop.finished()[0].error(), "");

  const auto mirror = loop.mirrors->folder("did:z:a:agent-1", loop.access("o/r.git", 0));
  // git creates this very file to update `main` in the mirror and gives up if it already exists.
  // The other lock belongs to a branch that nobody updates, so it can stay without blocking the
  // push.
  const auto stale = mirror / "refs" / "heads" / "main.lock";
  const auto young = mirror / "refs" / "heads" / "elsewhere.lock";
  testing::write_file(stale, "");
  testing::write_file(young, "");
  // One minute older than the longest that a git run may take, so no running git can still own the
  // lock. The young file keeps the present time.
  const auto long_ago = std::filesystem::file_time_type::clock::now() - git::git_time_limit - 60s;
  std::filesystem::last_write_time(stale, long_ago);
  // `main` has to move on the host, or the refresh would have no reason to write that ref and
  // would not meet the lock.
  loop.host.commit("o/r.git", "moved.txt", "the host moved on\n");
  const auto second = loop.bundle("o/r.git", "two");
  loop.routes.once(runner_api::push_claim,
                   zarnet_testing::reply(Loop::claim("p2", "two", loop.access("o/r.git", 0), second.bytes)));
  ASSERT_TRUE(loop.routes.wait(runner_api::push_finish, 2, 30s));
  EXPECT_EQ(loop.finished()[1].error(), "");
  // Equal hashes show that the refresh did update `main`, not merely that the push got through.
  EXPECT_EQ(zarnet_testing::run_git(mirror, {"rev-parse", "main"}), loop.host.rev("o/r.git", "refs/heads/main") + "\n");
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(young));  // a git that still runs may hold it
}

// The host's answer is read with a bound on its size and its nesting; whatever it
// holds, the push is reported and the loop claims the next.
TEST_F(Pushes, PullRequestAnswersAreReadWithinTheirBounds) {
  CapturedLog log;
  Loop loop;
  const auto token = loop.host.options().token;
  // Left without its closing brace, so that cases can add more members or close it themselves.
  const auto link = std::string(R"({"html_url":"https://git.zarnet.test/o/r/pull/9")");
  // Spaces after a JSON value do not change it, so only the size grows. The wanted size must not
  // be smaller than the text, or the subtraction would wrap around.
  const auto padded = [](std::string json, std::size_t size) {
    json.append(size - json.size(), ' ');
    return json;
  };
  // The object itself is one level and the arrays add one less than the bound: 1 + 127 gives the
  // 128 levels that are still accepted.
  std::string deep_at_bound = link + R"(,"deep":)";
  deep_at_bound += std::string(zarnet_platform::json::max_depth - 1, '[') +
                   std::string(zarnet_platform::json::max_depth - 1, ']') + "}";
  struct Case {
    std::string repo;
    unsigned status;
    std::string body;
    std::string error;  // empty: the link
  };
  const std::string very_long(2000, 'x');
  // Pairs around each bound: nesting far beyond it and exactly at it, size exactly at it and one
  // byte over. When the status is already a refusal, a body that cannot be read costs only the
  // message, and the status alone is reported. The error of `echo` is left empty because it has
  // checks of its own below.
  const std::vector<Case> cases{
      {"deep", 201, std::string(100'000, '[') + std::string(100'000, ']'),
       "the pull request failed: 201 Created: the JSON nests too deeply: more than 128 levels"},
      {"refused-deep", 422, std::string(100'000, '['), "the pull request failed: 422 Unprocessable Entity"},
      {"at-depth", 201, deep_at_bound, ""},
      {"at-size", 201, padded(link + "}", git::pull_request_answer_bytes), ""},
      {"over-size", 201, padded(link + "}", git::pull_request_answer_bytes + 1),
       "the pull request failed: 201 Created: the answer is larger than 1048576 bytes"},
      {"not-json", 201, "created, not JSON", "the pull request failed: 201 Created: not one JSON value"},
      {"echo", 422, R"({"message":"bad credentials )" + token + " " + very_long + R"("})", ""},
  };
  int id = 0;
  for (const auto& c : cases) {
    loop.host.create("o/" + c.repo + ".git");
    loop.api.route("POST", "/api/v3/repos/o/" + c.repo + "/pulls", [c](const zarnet_testing::Request&) {
      return zarnet_testing::Response{.status = c.status, .body = c.body};
    });
    const auto made = loop.bundle("o/" + c.repo + ".git", "feature");
    loop.routes.once(runner_api::push_claim,
                     zarnet_testing::reply(Loop::claim("p" + std::to_string(++id), "feature",
                                                       loop.access("o/" + c.repo + ".git"), made.bytes)));
  }
  loop.start();
  ASSERT_TRUE(loop.routes.wait(runner_api::push_finish, cases.size(), 60s));
  // One claim more than there are pushes: the eighth shows that the loop survived all seven
  // answers.
  ASSERT_TRUE(loop.routes.wait(runner_api::push_claim, cases.size() + 1, 5s));
  const auto finished = loop.finished();
  ASSERT_EQ(finished.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(finished[i].id(), "p" + std::to_string(i + 1));
    if (c.repo == "echo") {
      const auto& text = finished[i].error();
      // The host's message repeats the token, which must come out as three asterisks with the rest
      // of the text kept.
      EXPECT_TRUE(text.starts_with("the pull request failed: 422 Unprocessable Entity bad credentials *** xxx")) << text;
      EXPECT_EQ(text.find(token), std::string::npos);
      // The limit covers the status and the message together but not the fixed words before them,
      // so the 2000 letters are cut and the length comes out exactly.
      EXPECT_EQ(text.size(), std::string("the pull request failed: ").size() + git::pull_request_error_characters);
      // The error goes to the log as well as into the report, so the token must be masked there
      // too.
      EXPECT_FALSE(log.has(token));
    } else if (c.error.empty()) {
      EXPECT_EQ(finished[i].error(), "") << c.repo;
      EXPECT_EQ(finished[i].link(), "https://git.zarnet.test/o/r/pull/9") << c.repo;
    } else {
      EXPECT_EQ(finished[i].error(), c.error) << c.repo;
      EXPECT_EQ(finished[i].link(), "") << c.repo;
    }
  }
}

}  // namespace
}  // namespace zarnet_runner
