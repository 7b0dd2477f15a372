/*
 * Starts and stops personal runners as real child processes, with small shell scripts in place of
 * the runner program. start saves a record in the vault and runs the child in a folder named by
 * the record's id; stop writes a stop line to the child's input, kills it if it outlives the
 * grace, and removes the record. The scripts leave files such as env, pids and lines in that
 * folder, and the tests learn from them what the child was given and did. The vault is shared
 * between the fixture and the PersonalRunners under test. The last test, built when
 * ZARNET_RUNNER_PROGRAM is defined, runs that program against a fake chat server.
 */
#include "zarnet/runners.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "desktop_support.hpp"

namespace zarnet::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using keys::Bytes;
using keys::KeyError;

// The lock is needed because one test calls start from two threads at once. fail_set makes just
// set fail, so reading and removing go on working while a save is refused.
struct MemoryVault final : keys::Vault {
  std::mutex mutex;
  std::map<std::string, Bytes> items;
  bool fail_set = false;
  std::expected<std::optional<Bytes>, KeyError> get(std::string_view account) override {
    std::lock_guard lock(mutex);
    const auto it = items.find(std::string(account));
    if (it == items.end()) return std::optional<Bytes>();
    return std::optional(it->second);
  }
  std::expected<void, KeyError> set(std::string_view account, std::span<const std::uint8_t> value) override {
    std::lock_guard lock(mutex);
    if (fail_set) return std::unexpected(KeyError{keys::KeyErrorKind::Store, "refused"});
    items[std::string(account)] = Bytes(value.begin(), value.end());
    return {};
  }
  std::expected<void, KeyError> remove(std::string_view account) override {
    std::lock_guard lock(mutex);
    items.erase(std::string(account));
    return {};
  }
};

using zarnet_test::read;

// Polls every 20 ms, because what a child does shows up at no fixed moment. done is asked at least
// once, even with a limit of zero, and false means it was still not true after the limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A folder with the stand-in runners and the desktop's data folder.
struct PersonalRunnersTest : ::testing::Test {
  fs::path root;
  fs::path data;
  // SetUp hands the ownership to runners; this pointer stays for looking inside and is valid as
  // long as runners lives.
  MemoryVault* vault = new MemoryVault;
  std::unique_ptr<PersonalRunners> runners;

  // The tests change variables of this very process, which its children inherit, and mostly leave
  // them changed. Setting the program and clearing the sandbox here gives each test the same
  // beginning.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zarnet-runners-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    // Just a name so far: the folder is not made here, and start has to cope with its absence.
    data = root / "data";
    // Records its variables and pid, writes to both streams, stops on its stop line.
    script("obeys", "env | grep -E '^ZARNET_(SERVER|RUNNER_TOKEN|RUNNER_DATA|SANDBOX|RUNNER_STDIN_STOP)=' | sort > env\necho \"out $$\"\necho \"err $$\" >&2\n"
                    "echo $$ >> pids\nread line\necho \"got $line\" >> lines\n"
                    // Still alive a while after its stop line: it was not killed.
                    "sleep 0.2\necho ended >> ended\n");
    // Never reads its input and never ends by itself.
    script("ignores", "echo $$ >> pids\nexec sleep 60\n");
    ::setenv("ZARNET_RUNNER_BIN", (root / "obeys").c_str(), 1);
    ::unsetenv("ZARNET_SANDBOX");
    // The 2 s are the grace between the stop line and the kill; the time limits in the tests below
    // are measured against it.
    runners = std::make_unique<PersonalRunners>(data, std::unique_ptr<keys::Vault>(vault), 2s);
  }
  void TearDown() override {
    // The children go first, so that none still writes into the folder while it is being deleted.
    runners->stop_all();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The stream is a temporary that closes at the end of its statement, so the script is complete
  // and no longer open for writing by the time it is run.
  void script(const std::string& name, const std::string& body) {
    std::ofstream(root / name) << "#!/bin/sh\n" << body;
    fs::permissions(root / name, fs::perms::owner_all);
  }
  // Dereferences without a check, so the vault must hold a readable set or nothing at all.
  SavedSet saved() { return *load(*vault); }
  // The id comes from the saved record, and at throws without one. Take the folder while the
  // runner is saved, before stop removes the record.
  fs::path folder_of(const std::string& server, const std::string& account) {
    return data / "personal-runners" / saved().at(key_of(server, account).first).id;
  }
};

TEST_F(PersonalRunnersTest, TheRunnerGetsItsFiveVariablesFolderAndLog) {
  // An unset sandbox becomes "process", but an empty one is passed on as empty and not replaced by
  // the default.
  for (const auto& [sandbox, expected] : {std::pair<std::optional<std::string>, std::string>{std::nullopt, "process"},
                                          {"docker", "docker"},
                                          {"", ""}}) {
    if (sandbox) {
      ::setenv("ZARNET_SANDBOX", sandbox->c_str(), 1);
    } else {
      ::unsetenv("ZARNET_SANDBOX");
    }
    // Started with two slashes at the end, asked for with none and stopped with one: all three
    // name the same key.
    ASSERT_TRUE(runners->start("https://chat.example//", "alice", "tok"));
    const auto folder = folder_of("https://chat.example", "alice");
    // The script writes env before pids, so once pids exists env is complete.
    ASSERT_TRUE(eventually([&] { return fs::exists(folder / "pids") && !read(folder / "env").empty(); }));
    // The lines stand in the order that sort gives them, not in the order in which the variables
    // were set.
    EXPECT_EQ(read(folder / "env"), "ZARNET_RUNNER_DATA=" + (folder / "data").string() +
                                        "\nZARNET_RUNNER_STDIN_STOP=1\nZARNET_RUNNER_TOKEN=tok\nZARNET_SANDBOX=" +
                                        expected + "\nZARNET_SERVER=https://chat.example\n");
    EXPECT_TRUE(runners->status("https://chat.example", "alice"));
    ASSERT_TRUE(runners->stop("https://chat.example/", "alice"));
    EXPECT_FALSE(runners->status("https://chat.example", "alice"));
    EXPECT_TRUE(saved().empty());
    // stop drops the record but leaves the folder, so the child's files can still be read.
    EXPECT_EQ(read(folder / "lines"), "got stop\n");
    EXPECT_EQ(read(folder / "ended"), "ended\n");  // it ended by itself, unsignalled
    struct stat st {};
    ::stat(folder.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::stat((folder / "runner.log").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The next round begins without any folder again; lines and ended are appended to, so old
    // content would spoil the comparison.
    fs::remove_all(data);
  }
}

TEST_F(PersonalRunnersTest, AnEmptyProgramSettingIsUnsetAndTheSearchPathIsTheLastResort) {
  // This test program has no zarnet-runner beside it, so the search path decides.
  const auto self = fs::read_symlink("/proc/self/exe").parent_path();
  ASSERT_FALSE(fs::exists(self / "zarnet-runner"));
  const std::string path = std::getenv("PATH");
  fs::create_directories(root / "path");
  fs::copy_file(root / "obeys", root / "path" / "zarnet-runner");
  // Both rounds must behave alike: an empty setting counts as no setting.
  for (const char* setting : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    if (setting != nullptr) {
      ::setenv("ZARNET_RUNNER_BIN", setting, 1);
    } else {
      ::unsetenv("ZARNET_RUNNER_BIN");
    }
    ::setenv("PATH", ((root / "path").string() + ":" + path).c_str(), 1);
    // The result is kept and checked after PATH is restored. An ASSERT here would leave the test
    // at once and the changed PATH would reach the tests that follow.
    const auto started = runners->start("https://chat.example", "alice", "tok");
    ::setenv("PATH", ("/nowhere:" + path).c_str(), 1);
    // Nothing along this PATH is called zarnet-runner. The error gives the bare name, as no full
    // path was found for it.
    EXPECT_EQ(runners->start("https://chat.example", "bob", "tok").error(),
              "cannot start zarnet-runner: No such file or directory");
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(started);
    const auto folder = folder_of("https://chat.example", "alice");
    EXPECT_TRUE(eventually([&] { return read(folder / "env").find("ZARNET_RUNNER_TOKEN=tok\n") != std::string::npos; }));
    ASSERT_TRUE(runners->stop("https://chat.example", "alice"));
    EXPECT_EQ(read(folder / "lines"), "got stop\n");
    fs::remove_all(folder);
  }
}

// Starting a key that already runs is a restart: the old child is stopped, the id and with it the
// folder stay, and the new token takes the place of the old one.
TEST_F(PersonalRunnersTest, RestartingARunningKeyHaltsItAndKeepsItsFolderAndLog) {
  ASSERT_TRUE(runners->start("https://chat.example", "alice", "one"));
  const auto folder = folder_of("https://chat.example", "alice");
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "pids"); }));
  ASSERT_TRUE(runners->start("https://chat.example", "alice", "two"));
  EXPECT_EQ(folder_of("https://chat.example", "alice"), folder);
  // pids already has a line from the first child, so the wait is really for env, which the second
  // child overwrites with its own token.
  ASSERT_TRUE(eventually([&] { return read(folder / "pids").size() > 0 && read(folder / "env").find("=two") != std::string::npos; }));
  // One line and not two: the second child is still waiting for its input.
  EXPECT_EQ(read(folder / "lines"), "got stop\n");  // the first child was told to stop
  const std::string log = read(folder / "runner.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;  // both streams, both runs
  EXPECT_EQ(saved().at(key_of("https://chat.example", "alice").first).token, "two");
}

TEST_F(PersonalRunnersTest, AChildThatIgnoresTheStopLineIsKilledAtTheGrace) {
  ::setenv("ZARNET_RUNNER_BIN", (root / "ignores").c_str(), 1);
  ASSERT_TRUE(runners->start("https://chat.example", "alice", "tok"));
  const auto folder = folder_of("https://chat.example", "alice");
  ASSERT_TRUE(eventually([&] { return fs::exists(folder / "pids"); }));
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(runners->stop("https://chat.example", "alice"));
  const auto took = std::chrono::steady_clock::now() - begun;
  // The stop line has no effect on this script, so stop has to wait out the whole grace of 2 s
  // before the kill.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 5s);
  // The script replaces itself with sleep by exec, so the pid it wrote is the pid of the child
  // itself. Signal 0 sends nothing and just asks whether the process exists. An ended child that
  // nobody waited for would still count as existing, so this also shows that stop collected it.
  const pid_t pid = std::atoi(read(folder / "pids").c_str());
  EXPECT_NE(::kill(pid, 0), 0);  // gone
}

TEST_F(PersonalRunnersTest, FailuresLeaveThingsAsTheyWere) {
  ::setenv("ZARNET_RUNNER_BIN", (root / "missing").c_str(), 1);
  // The program cannot be run, so no record may be left behind for it.
  EXPECT_EQ(runners->start("https://chat.example", "alice", "tok").error(),
            "cannot start " + (root / "missing").string() + ": No such file or directory");
  EXPECT_TRUE(saved().empty());

  // A save that fails: the new child is killed at once (it ignores its stop line),
  // the vault keeps what it had.
  ::setenv("ZARNET_RUNNER_BIN", (root / "ignores").c_str(), 1);
  // From here set fails, while load still finds an empty vault.
  vault->fail_set = true;
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(runners->start("https://chat.example", "alice", "tok").error(), "the credential store of the system: refused");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);  // not given the 2 s of grace
  EXPECT_FALSE(runners->status("https://chat.example", "alice"));
  EXPECT_FALSE(vault->items.contains("personal-runners"));
  vault->fail_set = false;
  ::setenv("ZARNET_RUNNER_BIN", (root / "obeys").c_str(), 1);

  // An unreadable set: start and stop fail, the running child runs on.
  ASSERT_TRUE(runners->start("https://chat.example", "alice", "tok"));
  // The text is planted while the child runs. start on a running key would be a restart, so had
  // either call halted the child before reading the set, the status below would be false.
  const std::string junk = "not json";
  vault->items["personal-runners"] = Bytes(junk.begin(), junk.end());
  EXPECT_TRUE(runners->start("https://chat.example", "alice", "tok").error().starts_with("the saved runners are unreadable: "));
  EXPECT_TRUE(runners->stop("https://chat.example", "alice").error().starts_with("the saved runners are unreadable: "));
  EXPECT_TRUE(runners->status("https://chat.example", "alice"));

  // Stopping what is neither saved nor running writes nothing.
  vault->items.clear();
  // There is neither a record nor a child, and that is a success, not an error.
  EXPECT_TRUE(runners->stop("https://other.example", "bob"));
  EXPECT_TRUE(vault->items.empty());
}

TEST_F(PersonalRunnersTest, StatusForgetsAChildThatEnded) {
  script("quits", "exit 0\n");
  ::setenv("ZARNET_RUNNER_BIN", (root / "quits").c_str(), 1);
  ASSERT_TRUE(runners->start("https://chat.example", "alice", "tok"));
  // status itself notices that the child has ended, so it is asked again and again until it says
  // no.
  EXPECT_TRUE(eventually([&] { return !runners->status("https://chat.example", "alice"); }));
  EXPECT_FALSE(runners->status("https://chat.example", "alice"));
  // A child that ends by itself is not the same as a stop: its record stays.
  EXPECT_EQ(saved().size(), 1u);  // still saved
}

// Whichever call comes second must find the child and the record of the first and treat them as a
// restart. Without one order for both calls, two children or two ids could be left.
TEST_F(PersonalRunnersTest, TwoStartsOfOneKeyAtOnceLeaveOneChildAndOneRecord) {
  auto a = std::async(std::launch::async, [&] { return runners->start("https://chat.example", "alice", "a"); });
  auto b = std::async(std::launch::async, [&] { return runners->start("https://chat.example", "alice", "b"); });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(saved().size(), 1u);
  const auto folder = folder_of("https://chat.example", "alice");
  ASSERT_TRUE(eventually([&] { return read(folder / "pids").size() > 0; }));
  // Gives a second child, if there were one, time to write its pid.
  std::this_thread::sleep_for(300ms);
  int alive = 0;
  std::ifstream pids(folder / "pids");
  // Counts the pids that still exist and are not zombies. A zombie still answers signal 0, so the
  // state in /proc/<pid>/stat is looked at too, where it shows as " Z ".
  for (pid_t pid; pids >> pid;) alive += ::kill(pid, 0) == 0 && read(fs::path("/proc") / std::to_string(pid) / "stat").find(" Z ") == std::string::npos;
  EXPECT_EQ(alive, 1);
}

TEST_F(PersonalRunnersTest, TheStartUpPassStartsTheSavedOnesThatCan) {
  SavedSet set;
  // The ids are fixed here so that the folder names are known before any start.
  set[key_of("https://a.example", "x").first] = {"https://a.example", "x", "t", "00000000000000000000000000000001"};
  set[key_of("https://b.example", "y").first] = {"https://b.example", "y", "t", "00000000000000000000000000000002"};
  ASSERT_TRUE(save(*vault, set));
  // The first one's folder is a file in the way: it cannot start; the second can.
  fs::create_directories(data / "personal-runners");
  std::ofstream(data / "personal-runners" / "00000000000000000000000000000001") << "x";
  // The failure of one runner must not keep the pass from going on to the next.
  runners->start_saved();
  EXPECT_FALSE(runners->status("https://a.example", "x"));
  EXPECT_TRUE(runners->status("https://b.example", "y"));
  runners->stop_all();
  EXPECT_FALSE(runners->status("https://b.example", "y"));
  EXPECT_EQ(saved(), set);  // stop_all keeps the saved set
}

TEST_F(PersonalRunnersTest, ALogThatCannotBeOpenedIsDiscarded) {
  SavedSet set;
  const auto key = key_of("https://chat.example", "alice").first;
  // start takes over the id of a saved record, so saving one first tells the test which folder to
  // prepare.
  set[key] = {"https://chat.example", "alice", "t", "0000000000000000000000000000000a"};
  ASSERT_TRUE(save(*vault, set));
  const auto folder = data / "personal-runners" / "0000000000000000000000000000000a";
  // A folder with the log's name is in the way, so the log cannot be opened for writing. The
  // runner has to start all the same.
  fs::create_directories(folder / "runner.log");
  ASSERT_TRUE(runners->start("https://chat.example", "alice", "t"));
  EXPECT_TRUE(eventually([&] { return fs::exists(folder / "pids"); }));
  EXPECT_TRUE(runners->status("https://chat.example", "alice"));
}

}  // namespace
}  // namespace zarnet::runner

#ifdef ZARNET_RUNNER_PROGRAM
#include "zarnet_testing/fake_chat_server.hpp"

namespace zarnet::runner {
namespace {

TEST_F(PersonalRunnersTest, TheRealRunnerServesItsServerStopsOnItsStopLineAndLogsToItsFile) {
  zarnet_testing::FakeChatServer server;
  server.http().answer("/v1/runner/reset", zarnet_testing::reply(zarnet::api::v1::ResetRunnerResponse()));
  // A held request stays open without an answer. Two open ones therefore mean that the runner has
  // got past its reset and waits for both work and pushes.
  server.http().answer("/v1/runner/claim", zarnet_testing::Hold{});
  server.http().answer("/v1/runner/pushes/claim", zarnet_testing::Hold{});
  ::setenv("ZARNET_RUNNER_BIN", ZARNET_RUNNER_PROGRAM, 1);
  ::setenv("NO_COLOR", "1", 1);  // the rest of the desktop's environment goes on to it
  // The slash at the end must not reach the key: the folder is looked up without it.
  ASSERT_TRUE(runners->start(server.base_url() + "/", "alice", "runner-token"));
  ::unsetenv("NO_COLOR");
  const auto folder = folder_of(server.base_url(), "alice");
  // It claims work and pushes from its server with the token it was given.
  ASSERT_TRUE(eventually([&] { return server.http().holds_open() == 2; }, 20s)) << read(folder / "runner.log");
  for (const auto* path : {"/v1/runner/claim", "/v1/runner/pushes/claim"}) {
    const auto claims = server.http().requests(path);
    // Exactly one, since the first claim is still waiting for its answer.
    ASSERT_EQ(claims.size(), 1u) << path;
    EXPECT_EQ(claims[0].header("Authorization"), "Bearer runner-token") << path;
  }
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(runners->stop(server.base_url(), "alice"));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);  // it ended by itself, well within the grace
  // The two held requests must be closed as well once the runner has gone.
  EXPECT_TRUE(server.http().wait_holds_closed(2, 5s));
  const auto log = read(folder / "runner.log");
  EXPECT_NE(log.find("INFO zarnet_runner: runner started server=" + server.base_url()), std::string::npos) << log;
  // SetUp cleared ZARNET_SANDBOX, so the runner got the default "process", and that is what it
  // warns about.
  EXPECT_NE(log.find("WARN zarnet_runner: sessions run as plain processes, without isolation"), std::string::npos) << log;
}

}  // namespace
}  // namespace zarnet::runner
#endif
