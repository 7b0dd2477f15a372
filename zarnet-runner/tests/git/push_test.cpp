// Approved pushes on a mirror against the test git host, and pull requests: their
// preparation, and their calls to fake APIs on port 443 inside a network namespace of
// the test's own.

#include <fstream>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "git/git_support.hpp"
#include "zarnet_runner/git/git.hpp"
#include "zarnet_testing/http_server.hpp"
#include "zarnet_testing/run.hpp"

namespace zarnet_runner::git {
namespace {

namespace asio = boost::asio;
using testing::Host;
using testing::Names;
using testing::private_network;
using testing::RecordingGit;
using testing::TempDir;

// The base, title, agent and remote are fixed because the expected JSON bodies, links and folder
// names below are written for them. Tests vary the id, the branch and the text.
AgentPush push_of(std::string id, std::string branch, std::string body = "Details.") {
  AgentPush p;
  p.set_id(std::move(id));
  p.set_agent("agent-1");
  p.set_remote("origin");
  p.set_branch(std::move(branch));
  p.set_base("main");
  p.set_title("Fix it");
  p.set_body(std::move(body));
  return p;
}

// Like access_with in the other tests but with a fixed token, which the fake APIs below expect in
// their headers.
GitAccess remote(std::string url, int host) {
  GitAccess a;
  a.set_name("origin");
  a.set_url(std::move(url));
  a.set_host(static_cast<zarnet::api::v1::GitHost>(host));
  a.set_token("tok-9");
  return a;
}

// ---- Preparing a pull request.

TEST(PullRequestCall, AddressesPerHost) {
  struct Case {
    std::string url;
    int host;
    std::string address;  // empty: no call
  };
  // For kind 1, github.com in any case leads to api.github.com, and another host to /api/v3 on
  // itself, without its port or user name. Slashes and each ".git" at the end go, so r.git.git
  // becomes r, and a/b/c keeps its first two parts. Kind 2 keeps the whole path as one escaped
  // part, g%2Fs%2Fr.
  const std::vector<Case> cases{
      {"https://github.com/o/r.git/", 1, "https://api.github.com/repos/o/r/pulls"},
      {"https://GitHub.com/o/r", 1, "https://api.github.com/repos/o/r/pulls"},
      {"https://ghe.example.com/o/r.git/", 1, "https://ghe.example.com/api/v3/repos/o/r/pulls"},
      {"https://ghe.example.com:8443/o/r.git.git", 1, "https://ghe.example.com/api/v3/repos/o/r/pulls"},
      {"https://me@ghe.example.com/a/b/c", 1, "https://ghe.example.com/api/v3/repos/a/b/pulls"},
      {"https://gitlab.example.com/g/s/r.git", 2, "https://gitlab.example.com/api/v4/projects/g%2Fs%2Fr/merge_requests"},
      {"https://bitbucket.org/team/repo", 3, "https://api.bitbucket.org/2.0/repositories/team/repo/pullrequests"},
      {"https://git.example.com/o/r", 0, ""},
      {"not a url at all", 0, ""},
      {"https://git.example.com/o/r", 9, ""},
  };
  for (const auto& c : cases) {
    // Three outcomes are possible: an error, success without a call, and success with a call.
    // Kinds without an API, 0 and 9, give the second, even for text that is no url, so a push to
    // such a host does not count as failed.
    const auto call = pull_request_call(push_of("p1", "fix"), remote(c.url, c.host), "Helper");
    ASSERT_TRUE(call) << c.url << ": " << call.error().text();
    if (c.address.empty()) {
      EXPECT_FALSE(*call) << c.url;
    } else {
      ASSERT_TRUE(*call) << c.url;
      EXPECT_EQ((*call)->url, c.address);
    }
  }
}

// The kind is 1 here, so a call is wanted and a remote that cannot supply owner and repository is
// an error. "solo.git/" loses its slash and ending first, which leaves one part where two are
// needed.
TEST(PullRequestCall, RemotesThatNameNoRepository) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"https://github.com/solo", "the pull request failed: the remote's URL names no repository"},
      {"https://github.com/solo.git/", "the pull request failed: the remote's URL names no repository"},
      {"/srv/r.git", "the pull request failed: the remote's URL is not a web address"},
  };
  for (const auto& [url, text] : cases) {
    const auto call = pull_request_call(push_of("p1", "fix"), remote(url, 1), "Helper");
    ASSERT_FALSE(call) << url;
    EXPECT_EQ(call.error().text(), text);
  }
}

// The body is compared as text, keys in alphabetical order. The line naming who asked is put after
// the push's own text with an empty line between; a text that is empty or just blanks is dropped,
// so that the body does not start with empty lines.
TEST(PullRequestCall, GoldenBodies) {
  struct Case {
    int host;
    std::string body;  // the push's
    std::string json;
  };
  const std::vector<Case> cases{
      {1, "Details.",
       R"({"base":"main","body":"Details.\n\n_Asked by Helper, approved in Zarnet._","head":"fix","title":"Fix it"})"},
      {2, "Details.",
       R"({"description":"Details.\n\n_Asked by Helper, approved in Zarnet._","source_branch":"fix",)"
       R"("target_branch":"main","title":"Fix it"})"},
      {3, "Details.",
       R"({"description":"Details.\n\n_Asked by Helper, approved in Zarnet._","destination":{"branch":{"name":"main"}},)"
       R"("source":{"branch":{"name":"fix"}},"title":"Fix it"})"},
      {1, "", R"({"base":"main","body":"_Asked by Helper, approved in Zarnet._","head":"fix","title":"Fix it"})"},
      {2, "  \n ", R"({"description":"_Asked by Helper, approved in Zarnet._","source_branch":"fix",)"
                   R"("target_branch":"main","title":"Fix it"})"},
  };
  for (const auto& c : cases) {
    const auto call = pull_request_call(push_of("p1", "fix", c.body), remote("https://h.example/o/r", c.host), "Helper");
    ASSERT_TRUE(call && *call);
    EXPECT_EQ((*call)->body.dump(), c.json) << c.host;
  }
}

// An id becomes part of a file name and of a ref name in the mirror, so it may hold no slash, no
// ".." and no leading dot or dash. The final newline in one case shows that the whole string is
// matched.
TEST(PushNames, PlainIdsAndBranches) {
  for (const auto* id : {"p1", "push-2.b_c", "A9"}) EXPECT_TRUE(plain_name(id)) << id;
  for (const auto* id : {"", ".p", "-p", "a..b", "a/b", "a b", "p\n"}) EXPECT_FALSE(plain_name(id)) << id;
  for (const auto* b : {"fix", "feature/login", "v1.2", "a-b_c"}) EXPECT_TRUE(branch_name(b)) << b;
  // Most of these break git's own rules for ref names. Others would change a command's meaning: a
  // leading dash reads as an option, and a colon separates source from target in a refspec, so
  // "a:b" would push to another branch. HEAD and "@" name the current commit, not a branch.
  for (const auto* b : {"", "-x", "a:b", "a*b", "a..b", "a//b", "/a", "a/", "a.lock", "a/.b", "a@{1", "a b", "a~1",
                        "a^", "a?", "a[b", "a\\b", "HEAD", "@", "a."}) {
    EXPECT_FALSE(branch_name(b)) << b;
  }
}

// ---- Pushes on a mirror.

struct Pushed {
  std::expected<void, Error> result;
  std::filesystem::path folder;
};

Pushed push_on(const std::filesystem::path& data, const AgentPush& push, const GitAccess& access,
               const std::string& bundle, Reach reach = {.trusted = {"127.0.0.1"}}) {
  std::optional<Pushed> out;
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto store = Mirrors::create(executor, data, reach);
    auto result = co_await (*store)->push(push, access, bundle);
    // The folder is worked out even after a refused push and may then not exist. It is handed back
    // because the store is gone when the caller looks inside.
    out = Pushed{std::move(result), (*store)->folder(push.agent(), access)};
  });
  return *out;
}

// A bundle made by real git of a work clone of the host's repository, with one new
// commit on `branch`; the bytes and that commit.
std::pair<std::string, std::string> agent_bundle(const Host& host, const std::filesystem::path& dir,
                                                 const std::string& branch, const std::string& from = "main") {
  // Each branch has its own work folder, so two calls can share one dir. The bundle file is
  // overwritten by the next call, which is why its bytes are read here and returned.
  const auto work = dir / ("work-" + branch);
  zarnet_testing::run_git(dir, {"clone", "--quiet", (host.host.root() / "r.git").string(), work.string()});
  // The clone already has main checked out. -B resets an existing branch where -b would fail, so a
  // bundle for main can be made as well.
  zarnet_testing::run_git(work, {"checkout", "--quiet", "-B", branch, "origin/" + from});
  std::ofstream(work / (branch + ".txt")) << "agent's change\n";
  zarnet_testing::run_git(work, {"add", "."});
  zarnet_testing::run_git(work, {"commit", "--quiet", "-m", "agent's change"});
  // Naming the branch alone packs its whole history, so the bundle can be read without any commit
  // being present beforehand.
  zarnet_testing::run_git(work, {"bundle", "create", "--quiet", (dir / "agent.bundle").string(), branch});
  std::ifstream in(dir / "agent.bundle", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto head = zarnet_testing::run_git(work, {"rev-parse", "HEAD"});
  // rev-parse ends its line with a newline, which is cut off so that the id can be compared with
  // the host's.
  return {bytes, head.substr(0, head.find('\n'))};
}

// What a push leaves in the mirror: its files and refs.
void expect_nothing_left(const std::filesystem::path& folder) {
  // A push refused before the clone makes no mirror, and then there is nothing to look through.
  if (!std::filesystem::exists(folder)) return;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("zarnet-push-")) << e.path();
  }
  // A push keeps the bundle's commits under refs/zarnet/ while it works. A ref left there would
  // hold those commits in the mirror and could clash with a later push of the same id.
  EXPECT_EQ(zarnet_testing::run_git(folder, {"for-each-ref", "refs/zarnet/"}), "");
}

TEST(MirrorPush, TheBundlesBranchLandsOnTheHost) {
  Host host;
  host.host.create("r.git");
  TempDir dir;
  const auto [bytes, commit] = agent_bundle(host, dir.path(), "feature");
  const auto pushed = push_on(dir.path() / "data", push_of("p1", "feature"), host.access("r.git"), bytes);
  ASSERT_TRUE(pushed.result) << pushed.result.error().text();
  EXPECT_EQ(host.host.rev("r.git", "refs/heads/feature"), commit);
  expect_nothing_left(pushed.folder);
}

TEST(MirrorPush, FailuresLeaveNothingBehind) {
  Host host;
  host.host.create("r.git");
  TempDir dir;
  const auto [bytes, commit] = agent_bundle(host, dir.path(), "feature");
  // Made before the host's next commit, and the order matters: the bundle's main and the host's
  // main then have the same parent and have parted, so the push is no fast-forward and the host
  // side rejects it.
  const auto [diverged, old] = agent_bundle(host, dir.path(), "main");
  host.host.commit("r.git", "moved.txt", "the host moved on\n");

  auto plain = host.access("r.git");
  // Only the url changes. The same credentials now belong to an http address, which the reach rule
  // turns down before any git runs.
  plain.set_url("http://127.0.0.1/r.git");
  struct Case {
    std::string name;
    AgentPush push;
    GitAccess access;
    std::string bundle;
    std::string starts;  // what the error's text begins with
    std::string holds;   // and holds
  };
  const std::vector<Case> cases{
      {"a bundle without the branch", push_of("p2", "other"), host.access("r.git"), bytes, "git failed: ",
       "refs/heads/other"},
      {"a host that moved on", push_of("p3", "main"), host.access("r.git"), diverged, "git failed: ", "[rejected]"},
      {"an unreachable remote", push_of("p4", "feature"), plain, bytes,
       "this remote is not reachable from the runner: only https:// remotes", ""},
      {"a bad id", push_of("../p5", "feature"), host.access("r.git"), bytes, "the push's id is not a plain name", ""},
      {"a bad branch", push_of("p6", "-f"), host.access("r.git"), bytes, "-f is not a branch name", ""},
      {"a branch with a colon", push_of("p7", "a:b"), host.access("r.git"), bytes, "a:b is not a branch name", ""},
  };
  // The cases share one data folder, so from the first clone on they meet the same mirror, and a
  // file or ref left by one case would show.
  for (const auto& c : cases) {
    const auto pushed = push_on(dir.path() / "data", c.push, c.access, c.bundle);
    ASSERT_FALSE(pushed.result) << c.name;
    const auto text = pushed.result.error().text();
    EXPECT_TRUE(text.starts_with(c.starts)) << c.name << ": " << text;
    // An empty string is found at position 0, so cases without a second expectation pass here.
    EXPECT_NE(text.find(c.holds), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(text.find("tok"), std::string::npos) << c.name;
    expect_nothing_left(pushed.folder);
  }
  EXPECT_EQ(host.host.rev("r.git", "refs/heads/other"), "");
}

// The id is checked before anything else, the remote's address included. Not even the data folder
// is made, so creating the store must not write either.
TEST(MirrorPush, ARefusalRunsNoGitAndWritesNothing) {
  RecordingGit recorder;
  TempDir dir;
  const auto pushed =
      push_on(dir.path() / "data", push_of("p..1", "fix"), remote("https://git.example.com/o/r", 1), "bytes");
  ASSERT_FALSE(pushed.result);
  EXPECT_EQ(pushed.result.error().text(), "the push's id is not a plain name");
  EXPECT_TRUE(recorder.calls().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));
}

// ---- Pull requests against fake APIs on 443.

struct Api {
  Api() : server({.tls = ca.leaf({"ghe.zarnet.test", "gitlab.zarnet.test", "api.bitbucket.org", "other.zarnet.test"}),
                  .port = 443}) {}
  // Members are initialised in the order of their declaration: the server's certificate comes from
  // ca, so ca has to stand first. In reverse, server and trust go before the authority they depend
  // on.
  zarnet_testing::TestCa ca;
  zarnet_testing::TrustCa trust{ca};
  zarnet_testing::HttpServer server;
};

// Returns the link from the host's answer. An empty link is still a success: the host has no API,
// or its answer names no usable link.
std::expected<std::string, Error> open_pull_request(const AgentPush& push, const GitAccess& access, Reach reach,
                                                    const Names& names) {
  std::optional<std::expected<std::string, Error>> out;
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Mirrors::Options options{.resolve = names.resolver()};
    auto store = Mirrors::create(executor, "data", reach, std::move(options));
    out = co_await (*store)->pull_request(push, access, "Helper");
  });
  return *out;
}

class PullRequests : public ::testing::Test {
protected:
  // The calls go to port 443 because a remote's own port is dropped from the API's address.
  // Binding that port without touching the machine's network takes a separate namespace, and a
  // failed assertion in SetUp keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(private_network()) << "no network namespace of the test's own (run as root)"; }
};

TEST_F(PullRequests, GitHubEnterpriseGetsTheExactCall) {
  Api api;
  api.server.route("POST", "/api/v3/repos/o/r/pulls", [](const zarnet_testing::Request&) {
    return zarnet_testing::Response{.status = 201, .body = R"({"html_url":"https://ghe.zarnet.test/o/r/pull/7"})"};
  });
  Names names;
  names.table = {{"ghe.zarnet.test", {"127.0.0.1"}}};
  // The fake API sits on loopback, so its name has to be trusted. The token goes out as a Bearer
  // header for this kind of host, unlike the Basic header that git gets.
  const auto link = open_pull_request(push_of("p1", "fix"), remote("https://ghe.zarnet.test/o/r.git", 1),
                                      {.trusted = {"ghe.zarnet.test"}}, names);
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_EQ(*link, "https://ghe.zarnet.test/o/r/pull/7");
  const auto request = api.server.last();
  EXPECT_EQ(request.body,
            R"({"base":"main","body":"Details.\n\n_Asked by Helper, approved in Zarnet._","head":"fix","title":"Fix it"})");
  EXPECT_EQ(request.header("Authorization"), "Bearer tok-9");
  EXPECT_EQ(request.header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("User-Agent"), "zarnet-runner/0.0.0");
}

TEST_F(PullRequests, AnswersAndRefusals) {
  Api api;
  // This kind wants its token in PRIVATE-TOKEN and no Authorization header at all. The handler
  // answers 401 otherwise, which would turn the expected link into an error.
  api.server.route("POST", "/api/v4/projects/g%2Fs%2Fr/merge_requests", [](const zarnet_testing::Request& r) {
    if (r.header("PRIVATE-TOKEN") != "tok-9" || r.header("Authorization")) return zarnet_testing::Response{.status = 401};
    return zarnet_testing::Response{.status = 201, .body = R"({"web_url":"https://gitlab.zarnet.test/mr/1"})"};
  });
  api.server.route("POST", "/api/v3/repos/o/unprocessable/pulls", [](const zarnet_testing::Request&) {
    return zarnet_testing::Response{.status = 422, .body = R"({"message":"Validation Failed","errors":[]})"};
  });
  // The status says created but the body cannot be read. That counts as a failure, although the
  // host may well have made the pull request.
  api.server.route("POST", "/api/v3/repos/o/plain/pulls", [](const zarnet_testing::Request&) {
    return zarnet_testing::Response{.status = 201, .body = "created, not JSON"};
  });
  // The link field for this kind holds a number and not a string. The result is success with an
  // empty link; the web_url beside it belongs to another kind of host and is not taken instead.
  api.server.route("POST", "/api/v3/repos/o/odd/pulls", [](const zarnet_testing::Request&) {
    return zarnet_testing::Response{.status = 201, .body = R"({"html_url":7,"web_url":"https://x"})"};
  });
  // Here the message lies one level deeper, under "error", while the 422 answer above has it at
  // the top. Both end up behind the status in the error's text.
  api.server.route("POST", "/2.0/repositories/team/repo/pullrequests", [](const zarnet_testing::Request&) {
    return zarnet_testing::Response{.status = 400, .body = R"({"type":"error","error":{"message":"bad branch"}})"};
  });
  Names names;
  names.table = {{"ghe.zarnet.test", {"127.0.0.1"}},
                 {"gitlab.zarnet.test", {"127.0.0.1"}},
                 {"api.bitbucket.org", {"127.0.0.1"}},
                 {"other.zarnet.test", {"127.0.0.1"}}};
  // The rule is applied to the API's address, not the remote's: api.bitbucket.org is trusted here,
  // while bitbucket.org is neither trusted nor in the table and its case still gets an answer.
  // other.zarnet.test resolves but is left out, so it is refused.
  const Reach reach{.trusted = {"ghe.zarnet.test", "gitlab.zarnet.test", "api.bitbucket.org"}};
  struct Case {
    std::string url;
    int host;
    std::expected<std::string, std::string> expected;  // the link, or the error's text
  };
  const std::vector<Case> cases{
      {"https://gitlab.zarnet.test/g/s/r.git", 2, "https://gitlab.zarnet.test/mr/1"},
      {"https://ghe.zarnet.test/o/unprocessable", 1,
       std::unexpected("the pull request failed: 422 Unprocessable Entity Validation Failed")},
      {"https://bitbucket.org/team/repo", 3, std::unexpected("the pull request failed: 400 Bad Request bad branch")},
      {"https://ghe.zarnet.test/o/plain", 1,
       std::unexpected("the pull request failed: 201 Created: not one JSON value")},
      {"https://ghe.zarnet.test/o/odd", 1, ""},
      {"https://other.zarnet.test/o/r", 1,
       std::unexpected("the pull request failed: other.zarnet.test is a private address")},
      {"https://ghe.zarnet.test/o/missing", 0, ""},
  };
  for (const auto& c : cases) {
    const auto before = api.server.request_count();
    const auto got = open_pull_request(push_of("p1", "fix"), remote(c.url, c.host), reach, names);
    if (c.expected) {
      ASSERT_TRUE(got) << c.url << ": " << got.error().text();
      EXPECT_EQ(*got, *c.expected) << c.url;
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().text(), c.expected.error()) << c.url;
    }
    // For these two the outcome alone would not show whether a request went out. The unchanged
    // count does: kind 0 has no API to call, and the untrusted name is stopped before a
    // connection.
    if (c.host == 0 || c.url.starts_with("https://other")) {
      EXPECT_EQ(api.server.request_count(), before) << c.url;
    }
  }
}

}  // namespace
}  // namespace zarnet_runner::git
