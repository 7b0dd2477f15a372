// The git route end to end: real curl as the sandbox, the relay making bundles from
// its mirrors, a test git host behind TLS as the remote, real git checking the
// bundles.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "git/git_support.hpp"
#include "relay/relay_support.hpp"
#include "zarnet_platform/log.hpp"
#include "zarnet_runner/relay/relay.hpp"

namespace zarnet_runner::relay {
namespace {

using namespace std::chrono_literals;
using git::testing::Host;
using testing::curl;
using testing::CurlResult;
using testing::TempDir;

const git::Reach loopback_trusted{.trusted = {"127.0.0.1"}};

// Keeps the order given, which counts where two remotes share a name.
std::vector<zarnet::api::v1::GitAccess> remotes(std::initializer_list<zarnet::api::v1::GitAccess> list) {
  return std::vector<zarnet::api::v1::GitAccess>(list);
}

// Works on its own copy of the access. A remote from Host answers under origin unless renamed, so
// a second one in the same list needs a name of its own to be reached.
zarnet::api::v1::GitAccess named(zarnet::api::v1::GitAccess access, std::string name) {
  access.set_name(std::move(name));
  return access;
}

// The address goes last, behind the extra options, and curl() puts its own options ahead of both.
CurlResult fetch(const std::string& url, std::vector<std::string> extra = {}) {
  extra.push_back(url);
  return curl(extra);
}

// Real git's view of a bundle's bytes: verified, then cloned; the clone's HEAD.
std::string clone_head(const std::string& bytes, const std::filesystem::path& dir) {
  const auto file = dir / "got.bundle";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // git opens the file. A second call with the same folder overwrites the earlier bundle.
  std::ofstream(file, std::ios::binary) << bytes;
  // git verifies a bundle only inside a repository.
  if (!std::filesystem::exists(dir / "check")) zarnet_testing::run_git(dir, {"init", "--quiet", "check"});
  // The repository holds no commits, so a bundle that relied on commits it does not carry could
  // not verify here.
  zarnet_testing::run_git(dir / "check", {"bundle", "verify", "--quiet", file.string()});
  zarnet_testing::run_git(dir, {"clone", "--quiet", file.string(), "clone"});
  EXPECT_TRUE(std::filesystem::exists(dir / "clone" / "README"));
  auto head = zarnet_testing::run_git(dir / "clone", {"rev-parse", "HEAD"});
  // git will not clone into a folder that has files in it, so the name must be free again before
  // the next call with the same dir.
  std::filesystem::remove_all(dir / "clone");
  // Cuts the output at its first newline, leaving the bare commit id to compare with what the host
  // reports.
  return head.substr(0, head.find('\n'));
}

// One open route is fetched twice with a push between, so the second answer proves that the mirror
// is refreshed on a request and not just filled once.
TEST(GitRoute, ABundleOverBothProtocolsVerifiesClonesAndFollowsTheUpstream) {
  Host host;
  host.host.create("r.git");
  testing::RunningRelay running(1, loopback_trusted);
  // The base address ends in two slashes on purpose: the URL expected below has exactly one slash
  // before git.
  auto opened = running.relay().open_git("agent-1", remotes({host.access("r.git")}), running.base() + "//");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->url(), running.base() + "/git/" + opened->token());
  EXPECT_EQ(opened->token().size(), 43u);
  TempDir dir;

  const auto first = fetch(opened->url() + "/origin/bundle");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.content_type, "application/x-git-bundle");
  EXPECT_EQ(clone_head(first.body, dir.path()), host.host.rev("r.git", "refs/heads/main"));

  // Returns the id of the new commit, which the next bundle's clone must have as its HEAD.
  const auto pushed = host.host.commit("r.git", "b.txt", "two\n");
  // Makes curl speak HTTP/2 from the first byte, without an upgrade from HTTP/1.1, on the same
  // port as the first fetch.
  const auto second = fetch(opened->url() + "/origin/bundle", {"--http2-prior-knowledge"});
  ASSERT_EQ(second.status, 200u) << second.body;
  EXPECT_NE(second.headers.find("HTTP/2 200"), std::string::npos);
  EXPECT_EQ(second.content_type, "application/x-git-bundle");
  EXPECT_EQ(clone_head(second.body, dir.path()), pushed);

  // The mirror is a bare repository, with HEAD directly in its folder. It outlives the answers,
  // while the bundle file made for them must be gone.
  const auto folder = running.mirrors()->folder("agent-1", host.access("r.git"));
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "HEAD"));
  EXPECT_FALSE(std::filesystem::exists(folder / "zarnet-sandbox.bundle"));
}

// A HEAD request has to give the status, type and length of the bundle over both protocols while
// sending none of its bytes.
TEST(GitRoute, HeadAnswersWithoutABody) {
  Host host;
  host.host.create("r.git");
  testing::RunningRelay running(1, loopback_trusted);
  auto opened = running.relay().open_git("agent-1", remotes({host.access("r.git")}), running.base());
  ASSERT_TRUE(opened);
  for (const auto& extra : {std::vector<std::string>{"-I"},
                                               std::vector<std::string>{"-I", "--http2-prior-knowledge"}}) {
    const auto answer = fetch(opened->url() + "/origin/bundle", extra);
    EXPECT_EQ(answer.exit, 0);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.content_type, "application/x-git-bundle");
    // With -I curl writes the head where the body would go: nothing else came.
    EXPECT_EQ(answer.body, answer.headers);
    std::string head = answer.headers;
    // HTTP/2 sends field names in lower case and HTTP/1.1 may not, so one lowered copy serves both
    // searches. The lambda takes unsigned char because tolower is undefined for negative values.
    std::ranges::transform(head, head.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(head.find("content-length: "), std::string::npos) << head;
    // The length must be that of the bundle a GET would bring, not that of the missing body.
    EXPECT_EQ(head.find("content-length: 0"), std::string::npos) << head;
  }
}

TEST(GitRoute, RefusalsOfTokensRemotesAndMethods) {
  Host host;
  host.host.create("r.git");
  testing::RunningRelay running(1, loopback_trusted);
  auto broken = host.access("r.git");
  // This remote shares the name origin with a working one but points at a repository the host does
  // not have. If the later entry won, the origin fetch after the table would not be a 200.
  broken.set_url(host.host.url("missing.git"));
  auto opened = running.relay().open_git(
      "agent-1", remotes({host.access("r.git"), named(broken, "origin"), named(host.access("r.git"), "a/b")}),
      running.base());
  ASSERT_TRUE(opened);
  zarnet::api::v1::ModelEndpoint endpoint;
  // Names under .invalid never resolve. The model route is opened just for its token, and nothing
  // here calls the model.
  endpoint.set_base_url("https://models.invalid");
  auto model = running.relay().open(endpoint, "key", running.base(), "session-1");
  ASSERT_TRUE(model);
  // Were the two tokens equal, the case below that presents the model's token to the git route
  // would prove nothing.
  ASSERT_NE(model->token(), opened->token());

  struct Case {
    std::string name;
    std::string path;
    std::vector<std::string> extra;
    unsigned status;
    std::string body;
  };
  // The made-up token has the 43 characters of a real one, so its length alone cannot give it
  // away. Remote names are matched by exact case: Origin does not find origin.
  const std::vector<Case> cases{
      {"an unknown token", "/git/" + std::string(43, 'A') + "/origin/bundle", {}, 401, "no such session"},
      {"the model route's token", "/git/" + model->token() + "/origin/bundle", {}, 401, "no such session"},
      {"a remote in another case", "/git/" + opened->token() + "/Origin/bundle", {}, 404, "no such remote"},
      {"a remote not there", "/git/" + opened->token() + "/upstream/bundle", {}, 404, "no such remote"},
      {"POST", "/git/" + opened->token() + "/origin/bundle", {"-X", "POST"}, 405, "only GET and HEAD are served here"},
      {"h2 unknown token", "/git/" + std::string(43, 'A') + "/origin/bundle", {"--http2-prior-knowledge"}, 401,
       "no such session"},
  };
  for (const auto& c : cases) {
    // Built from the base and not from opened->url(), since the token is part of what varies
    // between cases.
    const auto answer = fetch(running.base() + c.path, c.extra);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8") << c.name;
  }
  // Two remotes of one name: the first one counts.
  EXPECT_EQ(fetch(opened->url() + "/origin/bundle").status, 200u);
  // The remote segment is decoded before it is compared.
  EXPECT_EQ(fetch(opened->url() + "/a%2Fb/bundle").status, 200u);
  const auto post = fetch(opened->url() + "/origin/bundle", {"-X", "POST"});
  EXPECT_NE(post.headers.find("Allow: GET, HEAD"), std::string::npos) << post.headers;
}

// The guard returned by open_git owns the route: moving it must neither close the route nor file
// it twice, and destroying the last owner closes it.
TEST(GitRoute, ADroppedGuardClosesTheRoute) {
  Host host;
  host.host.create("r.git");
  testing::RunningRelay running(1, loopback_trusted);
  auto opened = running.relay().open_git("agent-1", remotes({host.access("r.git")}), running.base());
  ASSERT_TRUE(opened);
  // Taken before the guard is moved from, because the address is needed again after the route has
  // closed.
  const auto url = opened->url() + "/origin/bundle";
  EXPECT_EQ(running.relay().shared().open_git_routes(), 1u);
  auto moved = std::move(*opened);
  EXPECT_EQ(running.relay().shared().open_git_routes(), 1u);
  { auto dropped = std::move(moved); }
  EXPECT_EQ(running.relay().shared().open_git_routes(), 0u);
  // A closed route answers just like a token that was never issued.
  const auto answer = fetch(url);
  EXPECT_EQ(answer.status, 401u);
  EXPECT_EQ(answer.body, "no such session");
}

// The relay's log lines, written to a file for the test's life.
class CapturedLog {
public:
  // The file from tmpfile goes away once it is closed. The info level lets the relay's warnings
  // through, and colour is off so that the lines can be searched as plain text.
  CapturedLog() : file_(std::tmpfile()) {
    zarnet_platform::log::install({.filter = zarnet_platform::log::Filter::info(), .colour = false, .stream = file_});
  }
  // The log is pointed back at stderr before the file is closed. The tests declare this object
  // after their relay, so it is destroyed first, while the relay's threads are still running and
  // may log.
  ~CapturedLog() {
    zarnet_platform::log::install({.filter = zarnet_platform::log::Filter::info(), .colour = false, .stream = stderr});
    std::fclose(file_);
  }
  // Reads from the start each time, so each call returns the whole log so far. The loop ends at
  // the end of the file, which leaves the position where later lines belong.
  std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buffer[4096];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, file_)) out.append(buffer, n);
    return out;
  }

private:
  std::FILE* file_;
};

// Three remotes fail for different reasons: one has no commits, one is given a wrong token, and
// one has an address that the relay will not use.
TEST(GitRoute, FailuresAre502WithTheErrorAndAWarning) {
  Host host;
  host.host.create("empty.git", true);
  host.host.create("r.git");
  testing::RunningRelay running(1, loopback_trusted);
  auto wrong = host.access("r.git");
  wrong.set_token("not-the-token");
  auto refused = host.access("r.git");
  // The address is a trusted one, so it is the http scheme that gets this remote refused.
  refused.set_url("http://127.0.0.1/r.git");
  auto opened = running.relay().open_git(
      "agent-1", remotes({named(host.access("empty.git"), "empty"), named(wrong, "wrong"), named(refused, "plain")}),
      running.base());
  ASSERT_TRUE(opened);
  CapturedLog log;

  const auto empty = fetch(opened->url() + "/empty/bundle");
  EXPECT_EQ(empty.status, 502u);
  EXPECT_EQ(empty.body, "git failed: the repository is empty");
  // text() does not wait, so the warning has to be written before curl has its answer.
  const auto lines = log.text();
  EXPECT_NE(lines.find("WARN zarnet_runner::relay: no bundle of this remote remote=empty error="), std::string::npos)
      << lines;

  const auto denied = fetch(opened->url() + "/wrong/bundle");
  EXPECT_EQ(denied.status, 502u);
  EXPECT_TRUE(denied.body.starts_with("git failed: fatal: ")) << denied.body;
  // git's own words are passed on to the sandbox, but the token used for the remote must not be
  // among them.
  EXPECT_EQ(denied.body.find("not-the-token"), std::string::npos);

  const auto plain = fetch(opened->url() + "/plain/bundle");
  EXPECT_EQ(plain.status, 502u);
  // Without the git failed prefix that the other two answers carry: this remote is turned down by
  // the rule on addresses.
  EXPECT_EQ(plain.body, "this remote is not reachable from the runner: only https:// remotes");
}

// git's words name the runner's folders; the sandbox sees neither its paths nor
// the names of mirrors.
TEST(GitRoute, A502NamesNoPathOfTheRunnerAndNoMirror) {
  Host host;
  host.host.create("r.git");
  testing::RunningRelay running(1, loopback_trusted);
  auto opened = running.relay().open_git("agent-1", remotes({host.access("r.git")}), running.base());
  ASSERT_TRUE(opened);
  // The first fetch creates the mirror, so that there is a refs/heads folder to put the lock in.
  ASSERT_EQ(fetch(opened->url() + "/origin/bundle").status, 200u);
  // A git of the runner holds the mirror's main (its lock is young), while the host moves on.
  const auto mirror = running.mirrors()->folder("agent-1", host.access("r.git"));
  // git updates a ref by first creating its .lock file and gives up if one exists, so this file
  // makes the next update of main fail.
  std::ofstream(mirror / "refs" / "heads" / "main.lock") << "";
  // Without a new commit there would be no ref to update, and the lock would not be met.
  host.host.commit("r.git", "b.txt", "two\n");
  CapturedLog log;
  const auto held = fetch(opened->url() + "/origin/bundle");
  EXPECT_EQ(held.status, 502u);
  EXPECT_TRUE(held.body.starts_with("git failed: ")) << held.body;
  // The placeholder shows that a path was in git's message and was replaced, so the two searches
  // below do not pass merely because git named none.
  EXPECT_NE(held.body.find("<path>"), std::string::npos) << held.body;
  const auto root = std::filesystem::absolute(running.data()).string();
  EXPECT_EQ(held.body.find(root), std::string::npos) << held.body;
  // Searched for separately from the root, since the mirror's name could remain after the folders
  // above it were removed.
  EXPECT_EQ(held.body.find(mirror.filename().string()), std::string::npos) << held.body;
  // The runner's own log keeps git's words whole.
  EXPECT_NE(log.text().find(mirror.filename().string()), std::string::npos) << log.text();
}

TEST(GitRoute, BundlesOfOneMirrorTakeTurnsAndTwoMirrorsRefreshTogether) {
  Host host;
  host.host.create("r.git");
  host.host.create("s.git");
  testing::RunningRelay running(2, loopback_trusted);
  auto opened = running.relay().open_git(
      "agent-1", remotes({host.access("r.git"), named(host.access("s.git"), "second")}), running.base());
  ASSERT_TRUE(opened);
  const auto url = opened->url();

  // From here on the host keeps requests waiting and counts them until release(), which makes the
  // overlap certain instead of a matter of timing.
  host.host.hold();
  auto first = std::async(std::launch::async, [&] { return fetch(url + "/origin/bundle"); });
  // The first request must be at the host before the others start, so that the second one for
  // origin finds its mirror busy.
  ASSERT_TRUE(host.host.wait_held(1, 10s));
  auto same = std::async(std::launch::async, [&] { return fetch(url + "/origin/bundle"); });
  auto other = std::async(std::launch::async, [&] { return fetch(url + "/second/bundle"); });
  // The other mirror reaches the host while the first is held; the same one waits.
  EXPECT_TRUE(host.host.wait_held(2, 10s));
  // Gives the second origin request time to turn up at the host if nothing held it back. The count
  // would then be 3 and not 2.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(host.host.held(), 2u);
  // Comes before the get() calls: the fetches cannot finish while the host holds them, and would
  // run into curl's limit of 20 seconds.
  host.host.release();
  EXPECT_EQ(first.get().status, 200u);
  EXPECT_EQ(same.get().status, 200u);
  EXPECT_EQ(other.get().status, 200u);
}

}  // namespace
}  // namespace zarnet_runner::relay
