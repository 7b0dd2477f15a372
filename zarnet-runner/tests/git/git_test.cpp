/*
 * Drives the runner's git layer with the real git program, from a single command with a time limit
 * up to the store of mirror folders on disk. Coroutines run to their end inside
 * zarnet_testing::run, and small helpers carry the result out through an optional, so that the
 * tests read as plain calls. RecordingGit has to exist before the git call it observes; its
 * records then show the arguments and environment that git received, while Host plays the remote.
 * Addresses are checked as text and by the reach rule, and the mirror tests then look at what a
 * refresh leaves on disk. Set-up works by scope: variables, folders and hosts last as long as
 * their local objects.
 */
#include "zarnet_runner/git/git.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "git/git_support.hpp"
#include "zarnet_platform/utf8.hpp"
#include "zarnet_testing/run.hpp"

namespace zarnet_runner::git {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Host;
using testing::Names;
using testing::RecordingGit;
using testing::TempDir;
using zarnet_testing::ScopedEnv;

// Runs git and hands its result back to the test's thread.
std::expected<void, Error> run_git(std::filesystem::path folder, const GitAccess& access,
                                   std::vector<std::string> args, Run run = {}) {
  // The optional keeps "nothing assigned yet" apart from a result, since a default
  // std::expected<void, Error> already counts as success. The coroutine writes through a
  // reference, so this depends on run returning after the coroutine has ended.
  std::optional<std::expected<void, Error>> result;
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    result = co_await git(folder, access, std::move(args), std::move(run));
  });
  return *result;
}

// The host kind comes as a plain int so that a table can also carry numbers such as 7. The
// defaults describe a remote without credentials; tests whose git arguments name the target
// themselves pass a dummy url such as "x".
GitAccess access_with(std::string url, int host = 0, std::string user = "", std::string token = "") {
  GitAccess a;
  a.set_name("origin");
  a.set_url(std::move(url));
  a.set_host(static_cast<zarnet::api::v1::GitHost>(host));
  a.set_username(std::move(user));
  a.set_token(std::move(token));
  return a;
}

// Processes of the group that are not zombies.
int live_in_group(pid_t group) {
  // Counts by reading /proc afresh on each call, so the result is a snapshot: processes can start
  // or end while the loop runs, and callers that wait for zero have to poll.
  int live = 0;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = ::readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string text;
    // Entries without a readable stat file are skipped. That covers plain files such as
    // /proc/meminfo as well as a process that ended between readdir and the open.
    if (!std::getline(stat, text)) continue;
    // The second field is the program's name in parentheses, and the name may itself hold blanks
    // or a ")". With "42 (a) b) S 1 42" the last ")" is the right one; splitting at blanks from
    // the left would read the wrong fields. The entry "." leads to /proc/stat, whose first line
    // has no ")" and is dropped below.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    // Two characters on, past the ")" and the blank, the fields are state, parent and process
    // group; the example above gives S, 1 and 42.
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    long parent = 0;
    long pgrp = 0;
    rest >> state >> parent >> pgrp;
    // A killed child stays listed as a zombie until its parent reaps it. It runs no more code, so
    // it does not count as left behind.
    if (pgrp == group && state != 'Z') ++live;
  }
  ::closedir(proc);
  return live;
}

// The table must follow the order of error::kinds, because both are walked with one index. The
// size is asserted first: a kind added there without a text here fails the test, and the loop
// cannot run past the shorter list.
TEST(GitError, EveryKindHasItsText) {
  const std::vector<std::pair<error::Kind, std::string>> expected{
      {error::Kind::Unreachable, "this remote is not reachable from the runner: why"},
      {error::Kind::Git, "git failed: why"},
      {error::Kind::PullRequest, "the pull request failed: why"},
      {error::Kind::Io, "why"},
      {error::Kind::Refused, "why"},
  };
  ASSERT_EQ(expected.size(), error::kinds.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(error::kinds[i].kind, expected[i].first);
    EXPECT_EQ((Error{expected[i].first, "why"}.text()), expected[i].second);
  }
}

// The host wants credentials and none are given, so ls-remote has to fail. With prompts disabled
// git gives up at once with its own words, which become the error's detail without a prefix; the
// prefix "git failed: " belongs to text().
TEST(Git, AnEmptyTokenSetsNoHeaderAndGitsWordsPassUnchanged) {
  RecordingGit recorder;
  Host host;
  host.host.create("r.git");
  TempDir work;
  const auto result = run_git(work.path(), access_with(host.host.url("r.git")), {"ls-remote", host.host.url("r.git")});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, error::Kind::Git);
  EXPECT_EQ(result.error().detail,
            fmt::format("fatal: could not read Username for 'https://127.0.0.1:{}': terminal prompts disabled",
                        host.host.port()));
  const auto calls = recorder.calls();
  ASSERT_EQ(calls.size(), 1u);
  // A token travels as one setting in GIT_CONFIG_COUNT, GIT_CONFIG_KEY_0 and GIT_CONFIG_VALUE_0.
  // Without a token the three have to be absent altogether, since an empty header setting would
  // still be a setting.
  EXPECT_FALSE(calls[0].env("GIT_CONFIG_COUNT"));
  EXPECT_FALSE(calls[0].env("GIT_CONFIG_KEY_0"));
  EXPECT_FALSE(calls[0].env("GIT_CONFIG_VALUE_0"));
  EXPECT_EQ(calls[0].env("GIT_TERMINAL_PROMPT"), "0");
  // These two shut out the machine's and the user's configuration files, so that git behaves the
  // same on each machine. The variable after them makes git ignore replacement refs, which could
  // otherwise show other content under a commit's id.
  EXPECT_EQ(calls[0].env("GIT_CONFIG_NOSYSTEM"), "1");
  EXPECT_EQ(calls[0].env("GIT_CONFIG_GLOBAL"), "/dev/null");
  EXPECT_EQ(calls[0].env("GIT_NO_REPLACE_OBJECTS"), "1");
  // HOME is a folder of this run alone, gone when it ended.
  const auto home = calls[0].env("HOME");
  ASSERT_TRUE(home);
  // The graft file and the XDG folder both lie in the run's own HOME, so neither the user's files
  // nor those of another run can supply them.
  EXPECT_EQ(calls[0].env("GIT_GRAFT_FILE"), *home + "/grafts");
  EXPECT_EQ(calls[0].env("XDG_CONFIG_HOME"), home);
  // A test process may itself have no HOME; the comparison is then with nullopt, which differs
  // from the value found above.
  EXPECT_NE(home, std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(*home));
  // The fixed options stand before the subcommand, where git takes them as settings for this one
  // run. An empty credential.helper clears the list of helpers, /dev/null as hooks folder means
  // that no hook is found, and redirects are not followed. The caller's arguments come last,
  // unchanged.
  const std::vector<std::string> fixed{"-c", "credential.helper=", "-c", "core.hooksPath=/dev/null", "-c",
                                       "protocol.file.allow=always", "-c", "http.followRedirects=false",
                                       "ls-remote", host.host.url("r.git")};
  EXPECT_EQ(calls[0].args, fixed);
  ASSERT_FALSE(host.host.requests().empty());
  EXPECT_FALSE(host.host.requests()[0].header("Authorization"));
}

// An explicit user name wins over the host kind: kind 2 gives one header with an empty user and
// another one with "alice". A kind without an entry of its own, here 7, gets the same header as
// kind 0.
TEST(Git, TheHostKindOrTheUserNamesTheBasicUser) {
  struct Case {
    int host;
    std::string user;
    std::string header;  // base64 of "USER:tok-123", worked out apart
  };
  const std::vector<Case> cases{
      {0, "", "Basic Z2l0OnRvay0xMjM="},
      {1, "", "Basic eC1hY2Nlc3MtdG9rZW46dG9rLTEyMw=="},
      {2, "", "Basic b2F1dGgyOnRvay0xMjM="},
      {3, "", "Basic eC10b2tlbi1hdXRoOnRvay0xMjM="},
      {7, "", "Basic Z2l0OnRvay0xMjM="},
      {2, "alice", "Basic YWxpY2U6dG9rLTEyMw=="},
  };
  RecordingGit recorder;
  Host host;
  host.host.create("r.git");
  TempDir work;
  for (const auto& c : cases) {
    // The host keeps the requests of all cases in one list, so the count before the run is the
    // index of this run's first request. The assertion below makes sure that such an entry exists
    // before it is read.
    const auto before = host.host.request_count();
    const auto access = access_with(host.host.url("r.git"), c.host, c.user, "tok-123");
    // This host does not accept tok-123, so each run fails. The case is about the header that was
    // sent, not about the outcome.
    EXPECT_FALSE(run_git(work.path(), access, {"ls-remote", host.host.url("r.git")}));
    const auto requests = host.host.requests();
    ASSERT_GT(requests.size(), before);
    EXPECT_EQ(requests[before].header("Authorization"), c.header) << c.host << " " << c.user;
    const auto calls = recorder.calls();
    EXPECT_EQ(calls.back().env("GIT_CONFIG_COUNT"), "1");
    EXPECT_EQ(calls.back().env("GIT_CONFIG_KEY_0"), "http.extraHeader");
    EXPECT_EQ(calls.back().env("GIT_CONFIG_VALUE_0"), "Authorization: " + c.header);
    // Arguments can be read by other processes through the process list, so the token may appear
    // in the environment but in no argument.
    for (const auto& arg : calls.back().args) EXPECT_EQ(arg.find("tok-123"), std::string::npos);
  }
}

// The counterpart to the failing runs above: with the host's own credentials the same command
// succeeds, so those failures come from the login and not from the set-up.
TEST(Git, TheRightCredentialsList) {
  Host host;
  host.host.create("r.git");
  TempDir work;
  EXPECT_TRUE(run_git(work.path(), host.access("r.git"), {"ls-remote", host.host.url("r.git")}));
}

// The token is put into a path that git repeats in its complaint. The path is taken from the
// arguments, so the url "x" plays no part, and the token is known to the filter through the access
// alone.
TEST(Git, ATokenInGitsWordsIsHidden) {
  TempDir work;
  const std::string token = "secret-tok-42";
  const auto result = run_git(work.path(), access_with("x", 1, "", token), {"ls-remote", "/nonexistent/" + token});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().detail.find(token), std::string::npos);
  EXPECT_TRUE(result.error().detail.starts_with("fatal: '/nonexistent/***' does not appear to be a git repository"))
      << result.error().detail;
}

// The path holds 1500 two-byte characters, 3000 bytes. A cut counted in bytes would leave about
// 500 of them and could split one in half; counting characters leaves exactly 1000 whole ones,
// git's leading words included.
TEST(Git, LongWordsAreCutToAThousandCharacters) {
  TempDir work;
  std::string long_path = "/nonexistent/";
  for (int i = 0; i < 1500; ++i) long_path += "\xc3\xa9";  // é, two bytes
  const auto result = run_git(work.path(), access_with("x"), {"ls-remote", long_path});
  ASSERT_FALSE(result);
  const auto& detail = result.error().detail;
  EXPECT_EQ(zarnet_platform::utf8::chars(detail), 1000u);
  EXPECT_TRUE(detail.starts_with("fatal: '/nonexistent/\xc3\xa9\xc3\xa9"));
}

TEST(GitMessage, IsLossyTrimmedAndCut) {
  // The steps show together in one line: the blanks and newlines at both ends go, the invalid byte
  // 0xff becomes the three-byte replacement character, and the token turns into "***".
  EXPECT_EQ(git_message("  \n fatal: no \xff way tok \n\n", "tok"), "fatal: no \xef\xbf\xbd way ***");
  // An empty token must hide nothing. An empty search string matches at each position, so it needs
  // to be treated as a case of its own.
  EXPECT_EQ(git_message("tok", ""), "tok");
  EXPECT_EQ(git_message(std::string(1500, 'a'), "").size(), 1000u);
}

// The variables are set in the test's process, which git would inherit by default. Each ScopedEnv
// is a named local, so the variable is still set when run_git builds git's environment.
TEST(Git, TheRunnersSettingsAndGitsVariablesDoNotReachGit) {
  RecordingGit recorder;
  TempDir work;
  const ScopedEnv runner_token("ZARNET_RUNNER_TOKEN", "runner-secret");
  const ScopedEnv model_key("ZARNET_MODEL_KEY_ACME", "model-secret");
  const ScopedEnv other_key("ACME_API_KEY", "model-secret-2");
  const ScopedEnv ssh("GIT_SSH_COMMAND", "touch /nonexistent/ssh");
  // Git itself uses this variable to hand -c settings on to the processes it starts. Passed
  // through, it would add a second core.hooksPath beside the fixed one.
  const ScopedEnv parameters("GIT_CONFIG_PARAMETERS", "'core.hooksPath'='/tmp'");
  // With GIT_DIR passed through, init would work on /nonexistent instead of creating "repo", and
  // the assertion on its success would fail as well.
  const ScopedEnv dir("GIT_DIR", "/nonexistent");
  const ScopedEnv cainfo("GIT_SSL_CAINFO", "/etc/ca.pem");
  const ScopedEnv capath("GIT_SSL_CAPATH", "/etc/ca");
  const ScopedEnv kept("KEPT_VARIABLE", "yes");
  ASSERT_TRUE(run_git(work.path(), access_with("x"), {"init", "--quiet", "repo"}));
  const auto calls = recorder.calls();
  ASSERT_EQ(calls.size(), 1u);
  for (const auto* name : {"ZARNET_RUNNER_TOKEN", "ZARNET_MODEL_KEY_ACME", "ACME_API_KEY", "GIT_SSH_COMMAND",
                           "GIT_CONFIG_PARAMETERS", "GIT_DIR"}) {
    EXPECT_FALSE(calls[0].env(name)) << name;
  }
  // The two certificate variables are exceptions among git's own: they say which authorities git
  // trusts for https, so a machine with a private authority could not reach its host without them.
  EXPECT_EQ(calls[0].env("GIT_SSL_CAINFO"), "/etc/ca.pem");
  EXPECT_EQ(calls[0].env("GIT_SSL_CAPATH"), "/etc/ca");
  // An unrelated variable goes through, so the filter takes names out of the inherited environment
  // and does not start from an empty one.
  EXPECT_EQ(calls[0].env("KEPT_VARIABLE"), "yes");
}

// Two separate proofs: a user setting that would show in the name of the first branch, and a hook
// that would leave a file. Each is laid where git would normally find it.
TEST(Git, NoHookAndNoGlobalOrUserSettingTakesEffect) {
  TempDir work;
  TempDir home;
  const auto marker = home.path() / "hook-ran";
  {
    // The inner block closes the stream, so the setting is on disk before git could read it.
    std::ofstream out(home.path() / ".gitconfig");
    out << "[init]\n\tdefaultBranch = from-global\n";
  }
  // HOME, the XDG folder and GIT_CONFIG_GLOBAL are three ways by which git finds a user's
  // settings. All of them point at the prepared folder, so missing any one of them would let
  // "from-global" through.
  const ScopedEnv home_env("HOME", home.path().string());
  const ScopedEnv xdg("XDG_CONFIG_HOME", home.path().string());
  const ScopedEnv global("GIT_CONFIG_GLOBAL", (home.path() / ".gitconfig").string());
  const auto plain = access_with("x");
  ASSERT_TRUE(run_git(work.path(), plain, {"init", "--quiet", "--bare", "repo.git"}));
  const auto repo = work.path() / "repo.git";
  // "master" is the name that git chooses without any setting; a setting that was read would give
  // refs/heads/from-global.
  EXPECT_EQ(zarnet_testing::run_git(repo, {"symbolic-ref", "HEAD"}), "refs/heads/master\n");

  zarnet_testing::run_git(work.path(), {"init", "--quiet", "-b", "main", "seed"});
  zarnet_testing::run_git(work.path() / "seed", {"commit", "--quiet", "--allow-empty", "-m", "one"});
  {
    // Git runs this hook whenever refs change, so the fetch below, which creates main, would set
    // it off. As before, the block closes the file before it is used.
    std::ofstream hook(repo / "hooks" / "reference-transaction");
    hook << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
  }
  // Git skips a hook that is not executable. Without this line the marker would be missing for the
  // wrong reason.
  std::filesystem::permissions(repo / "hooks" / "reference-transaction", std::filesystem::perms::owner_all);
  ASSERT_TRUE(run_git(repo, plain, {"fetch", "--quiet", (work.path() / "seed").string(), "main:main"}));
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The hook itself works: real git outside the runner's function runs it.
  zarnet_testing::run_git(repo, {"update-ref", "refs/heads/other", "main"});
  EXPECT_TRUE(std::filesystem::exists(marker));
}

// The host holds its answer back, so the time limit alone can end the run. What follows is that
// the limit becomes a git error, the connection is dropped, and no process of git's group is left
// alive.
TEST(Git, AHeldAnswerTakesTooLongAndLeavesNoGitBehind) {
  RecordingGit recorder;
  Host host;
  host.host.create("r.git");
  host.host.hold();
  TempDir work;
  const auto started = std::chrono::steady_clock::now();
  const auto result =
      run_git(work.path(), host.access("r.git"), {"ls-remote", host.host.url("r.git")}, git::Run{.limit = 1500ms});
  // The limit is 1.5 s; the bound of 10 s leaves room for a slow machine and still catches a run
  // that waits for the host.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "git failed: it took too long");
  const auto calls = recorder.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(host.host.wait_abandoned(1, 5s));
  // Killed processes take a moment to go, so this polls up to 100 times at 20 ms, 2 s in all. The
  // recorded pid serves as the group's id, so that helpers git has started, such as the one for
  // https, are counted too.
  for (int i = 0; i < 100 && live_in_group(calls[0].pid) > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(live_in_group(calls[0].pid), 0);
}

// The failure lies in starting git, not in git's answer, so the kind is Io and the text is the
// system's bare message without "git failed: ".
TEST(Git, AFolderThatIsNotThereIsTheIoError) {
  const auto result = run_git("/nonexistent/folder", access_with("x"), {"status"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, error::Kind::Io);
  EXPECT_EQ(result.error().text(), "No such file or directory");
}

// ---- The reach rule.

struct ReachCase {
  std::string name;
  std::string url;
  Reach reach;
  std::optional<std::string> refused;  // the reason, or nothing when it passes
  // Each pin reads host:port:address, the form that curl takes for fixed name resolution. A pin
  // ties the later connection to the address that was checked, so that a second lookup cannot give
  // a different one.
  std::vector<std::string> pins;
};

// The table also fixes the order of the rules. Credentials in the address are refused even with
// the local setting, which otherwise lets paths, http and unknown hosts pass without a lookup.
// Without it the scheme must be https and the addresses must be public or the host trusted.
TEST(CheckReach, Table) {
  Names names;
  // A name that is not in this table has no address, which the cases with nowhere.test use. The
  // name with one public and one private address is refused as a whole, since the connection could
  // go to either.
  names.table = {
      {"public.example", {"93.184.216.34"}},
      {"mixed.example", {"93.184.216.34", "10.0.0.1"}},
      {"git.trusted.test", {"127.0.0.1"}},
      {"v6.example", {"2606:4700::1"}},
  };
  const std::vector<ReachCase> cases{
      {"http without the local setting", "http://public.example/r.git", {}, "only https:// remotes", {}},
      {"a path without it", "/srv/r.git", {}, "only https:// remotes", {}},
      {"a path with it", "/srv/r.git", {.local = true}, std::nullopt, {}},
      {"http with it", "http://10.0.0.1/r.git", {.local = true}, std::nullopt, {}},
      {"https with it, unchecked", "https://nowhere.test/r", {.local = true}, std::nullopt, {}},
      {"IPv6 loopback", "https://[::1]/r", {}, "::1 is a private address", {}},
      {"IPv4 loopback", "https://127.0.0.1/r", {}, "127.0.0.1 is a private address", {}},
      {"public on 443", "https://public.example/r", {}, std::nullopt, {"public.example:443:93.184.216.34"}},
      {"public, upper case", "https://PUBLIC.example/r", {}, std::nullopt, {"public.example:443:93.184.216.34"}},
      {"public on 80", "https://public.example:80/r", {}, std::nullopt, {"public.example:80:93.184.216.34"}},
      {"public IPv6", "https://v6.example/r", {}, std::nullopt, {"v6.example:443:[2606:4700::1]"}},
      {"public on 8443", "https://public.example:8443/r", {}, "public.example is a private address", {}},
      {"one private address of two", "https://mixed.example/r", {}, "mixed.example is a private address", {}},
      {"a trusted host at loopback",
       "https://git.trusted.test:9999/r",
       {.trusted = {"git.trusted.test"}},
       std::nullopt,
       {"git.trusted.test:9999:127.0.0.1"}},
      {"a trusted address literal", "https://127.0.0.1:8443/r", {.trusted = {"127.0.0.1"}}, std::nullopt, {}},
      {"no answer", "https://nowhere.test/r", {}, "nowhere.test has no address", {}},
      {"user and password", "https://u:p@public.example/r", {}, "the remote's address carries credentials", {}},
      {"a user name", "https://u@public.example/r", {}, "the remote's address carries credentials", {}},
      {"credentials with the local setting",
       "https://u:p@public.example/r",
       {.local = true},
       "the remote's address carries credentials",
       {}},
      {"credentials in an http address", "http://tok@127.0.0.1/r", {.local = true},
       "the remote's address carries credentials", {}},
  };
  for (const auto& c : cases) {
    std::optional<std::expected<Reached, Error>> result;
    zarnet_testing::run([&]() -> asio::awaitable<void> {
      result = co_await check_reach(c.url, c.reach, names.resolver());
    });
    if (c.refused) {
      ASSERT_FALSE(*result) << c.name;
      EXPECT_EQ(result->error().kind, error::Kind::Unreachable) << c.name;
      EXPECT_EQ(result->error().detail, *c.refused) << c.name;
      // The reason may speak of credentials but must not repeat them, since error texts are shown
      // and logged further on.
      EXPECT_EQ(result->error().text().find("u:p"), std::string::npos) << c.name;
    } else {
      ASSERT_TRUE(*result) << c.name << ": " << result->error().text();
      EXPECT_EQ((*result)->pins, c.pins) << c.name;
    }
  }
}

TEST(CheckReach, TheSystemResolverFindsATrustedLocalhost) {
  std::optional<std::expected<Reached, Error>> result;
  const Reach reach{.trusted = {"localhost"}};
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    result = co_await check_reach("https://localhost:8443/r", reach, proxy::system_resolver());
  });
  ASSERT_TRUE(*result) << result->error().text();
  ASSERT_EQ((*result)->pins.size(), 1u);
  EXPECT_TRUE((*result)->pins[0].starts_with("localhost:8443:")) << (*result)->pins[0];
}

// ---- The mirror store.

struct Store {
  explicit Store(asio::any_io_executor executor, std::filesystem::path data, Reach reach = {},
                 Mirrors::Options options = {}) {
    auto made = Mirrors::create(std::move(executor), std::move(data), std::move(reach), std::move(options));
    // A gtest ASSERT returns from the enclosing function with a value and cannot stand in a
    // constructor, so a store that cannot be made ends the test program.
    if (!made) std::abort();
    mirrors = *made;
  }
  std::shared_ptr<Mirrors> mirrors;
};

// Builds a new store for each call. A second refresh therefore knows nothing from the first except
// what lies in the data folder, just as after a restart of the runner.
std::expected<Fresh, Error> refresh(const std::filesystem::path& data, const GitAccess& access, Reach reach,
                                    Mirrors::Options options = {}) {
  std::optional<std::expected<Fresh, Error>> result;
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    // The store gets the executor of the running coroutine, so its work is done on the same loop
    // that waits for it.
    const auto executor = co_await asio::this_coro::executor;
    Store store(executor, data, reach, options);
    result = co_await store.mirrors->fresh("agent-1", access);
  });
  return *result;
}

// The name is the first 32 hex digits, 128 bits, of a SHA-256 over agent, a zero byte and url. The
// zero byte keeps the pairs ("ab", "c") and ("a", "bc") apart. The expected value is fixed because
// mirrors already on disk would be cloned again if the name changed.
TEST(Mirrors, FolderNamesAreTheDigestOfAgentAndUrl) {
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Store store(executor, "data");
    const auto& m = *store.mirrors;
    const auto url = access_with("https://git.example.com/team/repo");
    // printf 'agent-1\0https://git.example.com/team/repo' | sha256sum | cut -c1-32
    EXPECT_EQ(m.folder("agent-1", url), std::filesystem::path("data/git/20db21fc7d703469a2aae4502edda0da.git"));
    EXPECT_EQ(m.folder("agent-1", url), m.folder("agent-1", url));
    // The url enters the digest as written: a ".git" at the end or a capital letter leads to
    // another mirror, even where a host would treat both as one repository.
    for (const auto* other : {"https://git.example.com/team/repo.git", "https://git.example.com/Team/repo"}) {
      EXPECT_NE(m.folder("agent-1", access_with(other)), m.folder("agent-1", url)) << other;
    }
    EXPECT_NE(m.folder("agent-2", url), m.folder("agent-1", url));
    co_return;
  });
}

// Paths are compared by their parts, so the doubled slash makes no difference. Compared as strings
// the two would get separate locks, and two gits could work in one folder at a time.
TEST(Mirrors, EqualFoldersShareOneLock) {
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Store store(executor, "data");
    auto& m = *store.mirrors;
    EXPECT_EQ(m.lock("data/git/a.git"), m.lock("data//git/a.git"));
    EXPECT_NE(m.lock("data/git/a.git"), m.lock("data/git/b.git"));
    co_return;
  });
}

// The check comes before the first write, so a refusal leaves neither a git call nor the "git"
// folder. Creating the store does not make that folder either.
TEST(Mirrors, ARefusedRemoteRunsNoGit) {
  RecordingGit recorder;
  TempDir data;
  const auto result = refresh(data.path(), access_with("http://127.0.0.1/r.git"), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "this remote is not reachable from the runner: only https:// remotes");
  EXPECT_TRUE(recorder.calls().empty());
  EXPECT_FALSE(std::filesystem::exists(data.path() / "git"));
}

// Nothing injected: the store's own resolver (the system's, which the hosts file
// answers for localhost) and the reach rule refuse the name, and no git runs.
TEST(Mirrors, TheSystemResolverBehindTheDefaultOptionsFindsLocalhostPrivate) {
  RecordingGit recorder;
  TempDir data;
  // The scheme is https and the port the default one, so the address of localhost is the one
  // reason left to refuse.
  const auto result = refresh(data.path(), access_with("https://localhost/r.git"), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "this remote is not reachable from the runner: localhost is a private address");
  EXPECT_TRUE(recorder.calls().empty());
}

// With the local setting a plain path is cloned as it is. The resolver given here counts its
// lookups, and zero shows that the name check was skipped and not merely passed.
TEST(Mirrors, ALocalRemoteIsClonedWithoutACheck) {
  Host host;
  host.host.create("r.git");
  TempDir data;
  Names none;
  const auto result = refresh(data.path(), access_with((host.host.root() / "r.git").string()), {.local = true},
                              {.resolve = none.resolver()});
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*none.lookups, 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(result->folder / "HEAD"));
  // Masked to the permission bits, both the common folder and the mirror itself must be 0700:
  // mirrors hold private code, and other users of the machine may not even list them.
  const auto mode = std::filesystem::status(data.path() / "git").permissions();
  EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(result->folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

// Names under .test are reserved and do not resolve publicly, so git could not find this host by
// itself. The clone succeeds only if the pin from the check, port and address included, reaches
// git.
TEST(Mirrors, ATrustedNameThatOnlyTheCheckKnowsIsDialledAtItsCheckedAddress) {
  Host host("git.pinned.test");
  host.host.create("r.git");
  TempDir data;
  Names names;
  names.table = {{"git.pinned.test", {"127.0.0.1"}}};
  const auto result = refresh(data.path(), host.access("r.git", "git.pinned.test"),
                              {.trusted = {"git.pinned.test"}}, {.resolve = names.resolver()});
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(zarnet_testing::run_git(result->folder, {"rev-parse", "main"}),
            host.host.rev("r.git", "refs/heads/main") + "\n");
}

// A redirect target has not been through the reach rule, so following one would step around it.
// The refresh must fail with git's error instead.
TEST(Mirrors, ARedirectFailsTheRefreshAndItsTargetSeesNothing) {
  Host host;
  host.host.create("r.git");
  // The second host has a certificate from the same authority. A followed redirect would thus get
  // through TLS and be counted, so the zero below does mean that nobody called.
  zarnet_testing::GitHost other(host.ca.leaf());
  other.create("r.git");
  host.host.redirect_to(fmt::format("https://127.0.0.1:{}", other.port()));
  TempDir data;
  const auto result = refresh(data.path(), host.access("r.git"), {.trusted = {"127.0.0.1"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, error::Kind::Git);
  EXPECT_GE(host.host.request_count(), 1u);
  EXPECT_EQ(other.request_count(), 0u);
}

// Git runs in another folder than the runner, so a relative data path could be resolved against
// the wrong place. The test changes the working folder of the whole process, which is why the old
// one is kept and restored.
TEST(Mirrors, ARelativeDataFolderIsClonedOnceThenUpdated) {
  RecordingGit recorder;
  Host host;
  host.host.create("r.git");
  TempDir work;
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(work.path());
  const auto access = host.access("r.git");
  const Reach reach{.trusted = {"127.0.0.1"}};
  const auto first = refresh("runner-data", access, reach);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->folder.is_relative());
  EXPECT_TRUE(std::filesystem::is_regular_file(work.path() / first->folder / "HEAD"));
  // The commit is made between the two refreshes, so the mirror's main can match it only if the
  // second refresh really fetched.
  const auto pushed = host.host.commit("r.git", "b.txt", "two\n");
  const auto second = refresh("runner-data", access, reach);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(zarnet_testing::run_git(work.path() / second->folder, {"rev-parse", "main"}), pushed + "\n");
  std::filesystem::current_path(before);

  const auto calls = recorder.calls();
  // Two calls in all: one clone and one update. The git commands that the test's own helpers run
  // are not recorded here.
  ASSERT_EQ(calls.size(), 2u);
  // The range leaves out the last argument, the clone's target, because that is a temporary folder
  // with a changing name. The "--" ends the options, so a url that starts with a dash could not be
  // read as one.
  EXPECT_EQ(std::vector<std::string>(calls[0].args.end() - 6, calls[0].args.end() - 1),
            (std::vector<std::string>{"clone", "--mirror", "--quiet", "--", access.url()}));
  EXPECT_EQ(std::vector<std::string>(calls[1].args.end() - 3, calls[1].args.end()),
            (std::vector<std::string>{"remote", "update", "--prune"}));
}

// A mirror counts as present when its HEAD is a file. A folder without one is taken for a broken
// clone and replaced as a whole, not updated.
TEST(Mirrors, AFolderWithoutHeadIsClonedAgain) {
  Host host;
  host.host.create("r.git");
  TempDir data;
  const Reach reach{.trusted = {"127.0.0.1"}};
  std::filesystem::path folder;
  // This first store merely works out where the mirror belongs, so that the broken folder can be
  // laid at exactly that place.
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Store store(executor, data.path(), reach);
    folder = store.mirrors->folder("agent-1", host.access("r.git"));
    co_return;
  });
  std::filesystem::create_directories(folder / "objects");
  std::ofstream(folder / "left-over") << "killed clone";
  const auto result = refresh(data.path(), host.access("r.git"), reach);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "HEAD"));
  EXPECT_FALSE(std::filesystem::exists(folder / "left-over"));
  // Nothing of the clone's temporary folder is left.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(data.path() / "git")) ++entries;
  EXPECT_EQ(entries, 1u);
}

// The leftover's name is a dot, a mirror's folder name, "-clone-" and a suffix. Cleaning goes by
// this form: another hidden folder beside it has to stay.
TEST(Mirrors, TheFoldersOfClonesThatAKilledRunnerLeftGoAtStart) {
  Host host;
  host.host.create("r.git");
  TempDir data;
  const auto root = data.path() / "git";
  const auto left = root / ".0123456789abcdef0123456789abcdef.git-clone-0123456789ab";
  const auto other = root / ".not-a-clone";
  std::filesystem::create_directories(left / "objects");
  std::filesystem::create_directories(other);
  const Reach reach{.trusted = {"127.0.0.1"}};
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    // Making the store is the whole step under test; the cleaning happens then and not at the
    // first refresh.
    Store store(executor, data.path(), reach);
    co_return;
  });
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(other));
  const auto result = refresh(data.path(), host.access("r.git"), reach);
  ASSERT_TRUE(result) << result.error().text();
}

// The clone goes to a temporary folder first, and a failure has to remove that too. The "git"
// folder itself remains, and the iterator below relies on it, since it throws for a folder that
// does not exist.
TEST(Mirrors, AFailedCloneLeavesNoFolder) {
  Host host;
  TempDir data;
  const auto result = refresh(data.path(), host.access("missing.git"), {.trusted = {"127.0.0.1"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, error::Kind::Git);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(data.path() / "git")) ++entries;
  EXPECT_EQ(entries, 0u);
}

TEST(PlainAddress, RefusesWhatReadersCouldTakeTwoWays) {
  const std::string odd = "the address of origin holds a blank, a backslash or a control byte";
  const std::string uncanonical = "the address of origin is not in its canonical form";
  // Canonical means the form a url parser writes back: no default port, at least "/" as path, a
  // lower-case scheme, no dot segments and the shortest IPv6 form. Thus :443 is refused and :8443
  // is not.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"https://git.example.com/o/r.git", std::nullopt},
      {"https://git.example.com:8443/o/r.git", std::nullopt},
      {"https://[::1]/r", std::nullopt},
      {"/srv/r.git", std::nullopt},  // no URL: the reach rule decides
      {"https://public.example\\@127.0.0.1:9/r.git", odd},
      {"https://git.example.com/o/r.git ", odd},
      {"https://git.example.com/o/\x7fr.git", odd},
      {"/srv/my repo.git", odd},
      {"https://git.example.com:443/o/r.git", uncanonical},
      {"https://git.example.com", uncanonical},
      {"HTTPS://git.example.com/r", uncanonical},
      {"https://git.example.com/a/../r", uncanonical},
      {"https://[0:0::1]/r", uncanonical},
      {"https://tok%40en@git.example.com/r", std::nullopt},  // canonical; the reach rule refuses credentials
  };
  for (const auto& [url, refused] : cases) {
    auto access = access_with(url, 1, "", "tok-1");
    const auto checked = plain_address(access);
    if (refused) {
      ASSERT_FALSE(checked) << url;
      EXPECT_EQ(checked.error().kind, error::Kind::Unreachable);
      EXPECT_EQ(checked.error().detail, *refused) << url;
    } else {
      EXPECT_TRUE(checked) << url << ": " << checked.error().text();
    }
  }
}

// Quoted absolute paths become <path> and a mirror's bare folder name becomes <mirror>. Urls, ref
// names and the runner's own sentences have to stay as they are, though they contain slashes too.
TEST(Mirrors, TextsForTheSandboxNameNoPathOrMirror) {
  TempDir data;
  zarnet_testing::run([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Store store(executor, data.path());
    const auto& m = *store.mirrors;
    // Nothing was cloned here; folder just computes the name, so shown has to know a mirror by the
    // form of its name.
    const auto mirror = m.folder("agent-2", access_with("https://git.example.com/o/r"));
    const std::vector<std::pair<std::string, std::string>> cases{
        {"git failed: fatal: Unable to create '" + (mirror / "refs/heads/main.lock").string() + "': File exists.",
         "git failed: fatal: Unable to create '<path>': File exists."},
        {"fatal: '/srv/x.git' does not appear to be a git repository",
         "fatal: '<path>' does not appear to be a git repository"},
        {"error: could not read " + mirror.filename().string() + "/packed-refs",
         "error: could not read <mirror>/packed-refs"},
        {"fatal: unable to access 'https://git.example.com/o/r.git/': The requested URL returned error: 403",
         "fatal: unable to access 'https://git.example.com/o/r.git/': The requested URL returned error: 403"},
        {"To https://[::1]:8443/o/r.git\n ! [rejected] refs/zarnet/push/p2 -> main (non-fast-forward)",
         "To https://[::1]:8443/o/r.git\n ! [rejected] refs/zarnet/push/p2 -> main (non-fast-forward)"},
        {"this remote is not reachable from the runner: only https:// remotes",
         "this remote is not reachable from the runner: only https:// remotes"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(m.shown(text), shown) << text;
    co_return;
  });
}

// A run of git ends at the limit at the latest, so a lock older than that limit has no living
// owner. With a limit of 5 minutes, the lock aged 10 minutes goes and the fresh one stays, since a
// running git might still hold it.
TEST(Mirrors, ALockThatNoGitCanHoldIsRemovedBeforeARefresh) {
  Host host;
  host.host.create("r.git");
  TempDir data;
  const Reach reach{.trusted = {"127.0.0.1"}};
  const auto first = refresh(data.path(), host.access("r.git"), reach);
  ASSERT_TRUE(first) << first.error().text();
  const auto stale = first->folder / "packed-refs.lock";
  // This lock stands in the way of updates to refs/heads/other alone, so the refresh can move main
  // while it is there.
  const auto young = first->folder / "refs" / "heads" / "other.lock";
  const auto loose = first->folder / "objects" / "ab" / "cd.lock";
  for (const auto& file : {stale, young, loose}) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "";
  }
  // Taken from the clock of file times, which need not share its epoch with system_clock.
  const auto long_ago = std::filesystem::file_time_type::clock::now() - 10min;
  std::filesystem::last_write_time(stale, long_ago);
  std::filesystem::last_write_time(loose, long_ago);
  host.host.commit("r.git", "b.txt", "two\n");
  const auto second = refresh(data.path(), host.access("r.git"), reach, {.git_limit = 5min});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(young));
  EXPECT_TRUE(std::filesystem::exists(loose));  // git takes no lock among loose objects
}

}  // namespace
}  // namespace zarnet_runner::git
