/*
 * Checks, against real files in temporary folders, how workspace names and their last-use times
 * are kept in a JSON index, and how a sweep drops those unused for too long. Three helpers run the
 * index's coroutines to their end so that a test can call them like plain functions. A typical
 * test writes or touches entries, sweeps with a process or container backend, then compares the
 * returned names, the index read back, the folders and the captured log. Container sweeps talk to
 * a fake engine, which must be put on the path before the sweep starts. The last two tests run the
 * periodic task on its own io_context.
 */
#include "zarnet_runner/sessions/workspaces.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>

#include "runner_support.hpp"
#include "zarnet_testing/fake_engine.hpp"
#include "zarnet_testing/run.hpp"

namespace zarnet_runner::sandbox {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zarnet_runner::testing::CapturedLog;
using zarnet_runner::testing::TempFolder;
using zarnet_testing::Argv;
using zarnet_testing::FakeEngine;

constexpr std::uint64_t now = 1'800'000'000;
// With the time frozen, a touch stores exactly 1800000000 and ages can be compared to the second.
Clock fixed() {
  return [] { return now; };
}

// The coroutine writes to a local by reference, which is sound because the local is read only
// after the run has returned. A default error code means success, so EXPECT_FALSE around a call
// asserts that it worked.
std::error_code touch(const Workspaces& workspaces, std::string name) {
  std::error_code result;
  zarnet_testing::run([&]() -> asio::awaitable<void> { result = co_await workspaces.touch(std::move(name)); });
  return result;
}

std::error_code write(const Workspaces& workspaces, Index index) {
  std::error_code result;
  zarnet_testing::run([&]() -> asio::awaitable<void> { result = co_await workspaces.write(std::move(index)); });
  return result;
}

// The optional starts empty because a default-made expected would already look like a successful
// sweep with no names. It is dereferenced without a check, so the coroutine must have finished by
// then.
std::expected<std::vector<std::string>, Error> sweep(const Workspaces& workspaces, const Backend& backend) {
  std::optional<std::expected<std::vector<std::string>, Error>> result;
  zarnet_testing::run([&]() -> asio::awaitable<void> { result.emplace(co_await workspaces.sweep(backend)); });
  return std::move(*result);
}

TEST(WorkspaceIndex, FileBytes) {
  EXPECT_EQ(encode({}), "{}");
  // The names go in as b, a and come out sorted. The larger value is 2^64 - 1, which a detour
  // through a double would round up to 2^64.
  EXPECT_EQ(encode({{"zarnet-ws-b", 2}, {"zarnet-ws-a", 18446744073709551615ull}}),
            "{\n  \"zarnet-ws-a\": 18446744073709551615,\n  \"zarnet-ws-b\": 2\n}");
}

// A refused file gives nullopt, which is distinct from the empty index that "{}" gives. One bad
// value refuses the whole input, not just its entry.
TEST(WorkspaceIndex, StrictReads) {
  struct Case {
    std::string bytes;
    std::optional<Index> expected;
  };
  // Surrounding whitespace is accepted and the last of two equal keys wins, so "a" becomes 7. One
  // above the 64-bit maximum is refused instead of wrapping to 0, and 1e3 is refused although it
  // equals a whole number.
  const std::vector<Case> cases{
      {"{}", Index{}},
      {" \n{\"a\": 1, \"b\": 0}\n\t", Index{{"a", 1}, {"b", 0}}},
      {"{\"a\": 1, \"a\": 7}", Index{{"a", 7}}},
      {"{\"a\": 18446744073709551615}", Index{{"a", 18446744073709551615ull}}},
      {"{\"a\": 18446744073709551616}", std::nullopt},
      {"{\"a\": -1}", std::nullopt},
      {"{\"a\": 1.5}", std::nullopt},
      {"{\"a\": 1e3}", std::nullopt},
      {"{\"a\": \"1\"}", std::nullopt},
      {"{\"a\": null}", std::nullopt},
      {"[1, 2]", std::nullopt},
      {"{\"a\": 1} trailing", std::nullopt},
      {"{\"a\": 1}{}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.bytes), c.expected) << c.bytes;
}

TEST(WorkspaceIndex, FirstTouchMakesThePrivateDataFolderAndTheFile) {
  TempFolder root("first-touch");
  // Two missing levels, so the touch has to create the parent as well as the data folder.
  const auto data = root / "a" / "data";
  Workspaces workspaces(data, fixed());
  // Reading before anything exists gives an empty index and not an error.
  EXPECT_EQ(workspaces.read(), Index{});
  EXPECT_FALSE(touch(workspaces, "zarnet-ws-1"));
  EXPECT_EQ(testing::read_file(data / "workspaces.json"), "{\n  \"zarnet-ws-1\": 1800000000\n}");
  // A leftover partial file would mean that the final rename did not take place.
  EXPECT_FALSE(std::filesystem::exists(data / "workspaces.json.partial"));
  for (const auto& made : {root / "a", data}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so equality with
    // 0700 rules those out too.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
  }
}

// Nothing is salvaged from a refused file: the last input holds a well-formed entry before the
// stray "x", yet "old" is absent after the touch.
TEST(WorkspaceIndex, AnInvalidFileIsReplacedByTheNextTouch) {
  for (const std::string bytes : {"{\"old\": -5}", "{\"old\": 0.5}", "[]", "{\"old\": 1} x"}) {
    TempFolder data("invalid");
    testing::write_file(data / "workspaces.json", bytes);
    Workspaces workspaces(data.path(), fixed());
    EXPECT_EQ(workspaces.read(), Index{}) << bytes;
    EXPECT_FALSE(touch(workspaces, "w"));
    EXPECT_EQ(testing::read_file(data / "workspaces.json"), "{\n  \"w\": 1800000000\n}") << bytes;
  }
}

// A corrupt or oversized index is set aside, said so once, and its workspaces are
// still found by the next sweep: the process engine's folders by their modification
// times (an old one goes, a recent one stays), the engine's volumes with now.
TEST(WorkspaceIndex, AnUnreadableIndexIsSetAsideAndTheSweepStillFindsEveryWorkspace) {
  // Still valid JSON, since spaces may stand before a value: 17 MiB of them leave size as the sole
  // reason to refuse it.
  const std::string too_large = "{\"a\": " + std::string(17u << 20, ' ') + "1}";
  for (const std::string& bytes : {std::string("{\"zarnet-ws-old\": 1, tr"), std::string(200, '['),
                                   std::string("{\"zarnet-ws-old\": -1}"), too_large}) {
    // Shortened because one of the inputs is 17 MiB long.
    SCOPED_TRACE(bytes.substr(0, 20));
    TempFolder data("unreadable");
    Workspaces workspaces(data.path(), fixed());
    testing::write_file(workspaces.file(), bytes);
    for (const auto* name : {"zarnet-ws-old", "zarnet-ws-recent"}) {
      std::filesystem::create_directories(workspaces.folder() / name);
    }
    // A plain file whose name has the workspace prefix must not be entered in the index, and the
    // final read shows that it is not.
    testing::write_file(workspaces.folder() / "zarnet-ws-file", "not a workspace folder");
    // Ten seconds past the limit, so the entry made from this time is already due in the sweep
    // that finds it.
    const auto old_time = static_cast<std::time_t>(now - unused_limit_secs - 10);
    // utimes takes the access time first and the modification time second; the sweep goes by the
    // latter.
    const struct timeval times[2] = {{old_time, 0}, {old_time, 0}};
    ASSERT_EQ(::utimes((workspaces.folder() / "zarnet-ws-old").c_str(), times), 0);
    const auto recent = [&] {
      struct stat st {};
      ::stat((workspaces.folder() / "zarnet-ws-recent").c_str(), &st);
      return static_cast<std::uint64_t>(st.st_mtime);
    }();

    CapturedLog log;
    // The touch moves the unreadable file aside and starts afresh with its own name alone. The two
    // folders on disk stay unknown until the sweep.
    EXPECT_FALSE(touch(workspaces, "zarnet-ws-new"));
    const auto aside = workspaces.file().string() + ".unreadable";
    EXPECT_EQ(testing::read_file(aside), bytes);
    EXPECT_EQ(workspaces.read(), (Index{{"zarnet-ws-new", now}}));
    EXPECT_TRUE(log.has("WARN zarnet_runner::sandbox: the workspace index cannot be read; it is set aside file=" +
                        workspaces.file().string() + " aside=" + aside + "\n"))
        << log.text();

    auto swept = sweep(workspaces, Process{"/bin/true"});
    ASSERT_TRUE(swept.has_value());
    // The old folder is found and removed within one sweep. The touched name stays although it has
    // no folder, because its entry is fresh.
    EXPECT_EQ(*swept, (std::vector<std::string>{"zarnet-ws-old"}));
    EXPECT_FALSE(std::filesystem::exists(workspaces.folder() / "zarnet-ws-old"));
    EXPECT_EQ(workspaces.read(), (Index{{"zarnet-ws-new", now}, {"zarnet-ws-recent", recent}}));
  }

  // Volumes: listed by the engine, entered with now, other volumes left alone.
  TempFolder data("unreadable-volumes");
  FakeEngine engine;
  engine.answer("volume ls", 0, "zarnet-ws-a\nsomeone-elses\nzarnet-ws-b\n");
  engine.put_first_on_path();
  Workspaces workspaces(data.path(), fixed());
  // No touch comes first here, so the sweep itself has to set the file aside. The two volumes it
  // then enters have age zero, which is why nothing is removed.
  testing::write_file(workspaces.file(), "{\"zarnet-ws-a\": ");
  CapturedLog log;
  auto swept = sweep(workspaces, Container{Engine::Podman, "img", std::nullopt});
  ASSERT_TRUE(swept.has_value());
  EXPECT_TRUE(swept->empty());
  EXPECT_EQ(workspaces.read(), (Index{{"zarnet-ws-a", now}, {"zarnet-ws-b", now}}));
  EXPECT_TRUE(log.has("the workspace index cannot be read; it is set aside")) << log.text();
}

TEST(WorkspaceIndex, AFailedWriteLeavesTheFileAsItWas) {
  TempFolder data("failed-write");
  Workspaces workspaces(data.path(), fixed());
  EXPECT_FALSE(write(workspaces, {{"kept", 1}}));
  // A folder where the partial file goes makes the write fail before the rename.
  std::filesystem::create_directory(data / "workspaces.json.partial");
  // The failure is reported as a set error code, and the new name must not show up in the index
  // either.
  EXPECT_TRUE(touch(workspaces, "new"));
  EXPECT_EQ(workspaces.read(), (Index{{"kept", 1}}));
}

TEST(WorkspaceSweep, ThirtyDaysBoundaryAndProcessFolders) {
  TempFolder data("boundary");
  Workspaces workspaces(data.path(), fixed());
  // An entry goes only when its age exceeds the limit: at exactly unused_limit_secs it stays, one
  // second more and it is removed.
  EXPECT_FALSE(write(workspaces, {{"over", now - unused_limit_secs - 1},
                                  {"at", now - unused_limit_secs},
                                  {"gone", 0},
                                  {"fresh", now}}));
  // Nested content makes sure that the removal is recursive; removing a single directory would
  // fail here.
  std::filesystem::create_directories(workspaces.folder() / "over" / "deep");
  testing::write_file(workspaces.folder() / "over" / "deep" / "file", "x");
  std::filesystem::create_directories(workspaces.folder() / "at");
  // "gone" has no folder any more: its entry still goes.
  CapturedLog log;
  auto swept = sweep(workspaces, Process{"/bin/true"});
  ASSERT_TRUE(swept.has_value());
  // Names come back sorted, not in the order in which they were written above.
  EXPECT_EQ(*swept, (std::vector<std::string>{"gone", "over"}));
  EXPECT_FALSE(std::filesystem::exists(workspaces.folder() / "over"));
  EXPECT_TRUE(std::filesystem::exists(workspaces.folder() / "at"));
  EXPECT_EQ(workspaces.read(), (Index{{"at", now - unused_limit_secs}, {"fresh", now}}));
  // The missing folder of "gone" counts as a normal removal and earns no warning.
  EXPECT_EQ(log.text(), "");
}

TEST(WorkspaceSweep, AnEmptyIndexIsWrittenAndNothingLogged) {
  TempFolder data("empty");
  FakeEngine engine;
  engine.put_first_on_path();
  // The data folder does not exist yet, so the sweep has to create it before it can write "{}".
  Workspaces workspaces(data.path() / "new", fixed());
  CapturedLog log;
  auto swept = sweep(workspaces, Container{Engine::Podman, "img", std::nullopt});
  ASSERT_TRUE(swept.has_value());
  EXPECT_TRUE(swept->empty());
  EXPECT_EQ(testing::read_file(workspaces.file()), "{}");
  EXPECT_EQ(log.text(), "");
}

TEST(WorkspaceSweep, VolumesAreRemovedByTheEngineAndAFailureKeepsTheEntry) {
  TempFolder data("volumes");
  FakeEngine engine;
  engine.put_first_on_path();
  Workspaces workspaces(data.path(), fixed());
  // Times of 1 and 2 seconds lie far beyond the limit under the fixed clock, so both are due.
  EXPECT_FALSE(write(workspaces, {{"zarnet-ws-a", 1}, {"zarnet-ws-b", 2}}));
  {
    auto swept = sweep(workspaces, Container{Engine::Docker, "img", std::nullopt});
    ASSERT_TRUE(swept.has_value());
    EXPECT_EQ(*swept, (std::vector<std::string>{"zarnet-ws-a", "zarnet-ws-b"}));
    // The volumes are listed once, then removed one by one in name order.
    EXPECT_EQ(engine.calls(), (std::vector<Argv>{{"docker", "volume", "ls", "--quiet"},
                                                 {"docker", "volume", "rm", "--force", "zarnet-ws-a"},
                                                 {"docker", "volume", "rm", "--force", "zarnet-ws-b"}}));
    EXPECT_EQ(workspaces.read(), Index{});
  }
  EXPECT_FALSE(write(workspaces, {{"zarnet-ws-c", 3}}));
  // From here on a removal exits with 1. The sweep as a whole still succeeds: one stuck volume
  // becomes a warning, and its entry stays so that a later sweep can try again.
  engine.answer("volume rm", 1, "", "volume is in use");
  CapturedLog log;
  auto swept = sweep(workspaces, Container{Engine::Podman, "img", std::nullopt});
  ASSERT_TRUE(swept.has_value());
  // Only what was really removed counts.
  EXPECT_TRUE(swept->empty());
  EXPECT_EQ(workspaces.read(), (Index{{"zarnet-ws-c", 3}}));
  EXPECT_TRUE(log.has("WARN zarnet_runner::sandbox: cannot remove this workspace workspace=zarnet-ws-c\n"))
      << log.text();
}

TEST(WorkspaceSweep, AWorkspaceInUseIsKept) {
  TempFolder data("in-use");
  Workspaces workspaces(data.path(), fixed());
  EXPECT_FALSE(write(workspaces, {{"busy", 1}}));
  std::filesystem::create_directories(workspaces.folder() / "busy");
  {
    // Holds on one name add up: two are taken here, so releasing one must not free the workspace.
    auto first = workspaces.hold("busy");
    auto second = workspaces.hold("busy");
    // Moving passes the hold on without adding or releasing one.
    auto moved = std::move(first);
    {
      // The second hold ends with this inner block, leaving just the one in "moved".
      auto drop = std::move(second);
    }
    EXPECT_TRUE(workspaces.held("busy"));
    // The entry is long overdue, so the remaining hold is what keeps it.
    auto swept = sweep(workspaces, Process{"/bin/true"});
    ASSERT_TRUE(swept.has_value());
    EXPECT_TRUE(swept->empty());
    EXPECT_TRUE(std::filesystem::exists(workspaces.folder() / "busy"));
  }
  // The last hold has ended with the block, and the same entry can now be swept.
  EXPECT_FALSE(workspaces.held("busy"));
  auto swept = sweep(workspaces, Process{"/bin/true"});
  ASSERT_TRUE(swept.has_value());
  EXPECT_EQ(*swept, (std::vector<std::string>{"busy"}));
}

TEST(WorkspaceIndex, ConcurrentTouchesFromManyThreadsLoseNoEntry) {
  TempFolder data("concurrent");
  const Workspaces workspaces(data.path());
  asio::thread_pool pool(8);
  std::vector<std::future<std::error_code>> done;
  for (int i = 0; i < 200; ++i) {
    // Each copy shares the one lock, and is gone before its touch runs.
    Workspaces copy = workspaces;
    // A strand per touch lets the touches run in parallel on the eight threads. The coroutine
    // starts suspended, so touch must take what it needs from the copy at the call; reading
    // through the copy later would use a destroyed object.
    done.push_back(asio::co_spawn(asio::make_strand(pool), copy.touch("zarnet-ws-" + std::to_string(i)),
                                  asio::use_future));
  }
  for (auto& f : done) EXPECT_FALSE(f.get());
  pool.join();
  // Two touches that read the same index and then both wrote it would lose a name, and the count
  // would fall below 200.
  EXPECT_EQ(workspaces.read().size(), 200u);
  // Nothing was written anywhere but the data folder.
  std::size_t files = 0;
  // This also shows that no partial file is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(data.path())) {
    EXPECT_EQ(entry.path().filename(), "workspaces.json");
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST(SweepTask, SweepsAtOnceAndEndsOnStopWithoutAnotherSweep) {
  TempFolder data("task");
  Workspaces workspaces(data.path(), fixed());
  EXPECT_FALSE(write(workspaces, {{"old", 1}}));
  CapturedLog log;
  asio::io_context io;
  auto [writer, stop] = zarnet_platform::async::make_watch(false);
  // The namespace is spelled out because the two-argument helper above hides the outer name. With
  // an hour between sweeps, only the first one can fall within the test.
  auto task = asio::co_spawn(io, zarnet_runner::sweep(workspaces, Process{"/bin/true"}, stop, 1h), asio::use_future);
  io.run_for(300ms);
  EXPECT_EQ(workspaces.read(), Index{});
  EXPECT_TRUE(log.has("INFO zarnet_runner: unused workspaces removed count=1\n")) << log.text();
  // After its first sweep the task must still be waiting, not finished.
  EXPECT_NE(task.wait_for(0s), std::future_status::ready);
  // A workspace unused for long appears meanwhile; the stop must not sweep it.
  EXPECT_FALSE(write(workspaces, {{"later", 1}}));
  writer.set(true);
  // Clears a stopped state, in which a further run would return at once.
  io.restart();
  // Five seconds is an upper bound: the run returns as soon as the task ends and no work is left.
  io.run_for(5s);
  EXPECT_EQ(task.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(workspaces.read(), (Index{{"later", 1}}));
}

TEST(SweepTask, EndsWhenTheStopWriterIsGoneAndWarnsOnFailure) {
  TempFolder data("task-gone");
  // The index's folder cannot be made: a file is in its place.
  testing::write_file(data / "blocked", "x");
  Workspaces workspaces(data / "blocked", fixed());
  CapturedLog log;
  asio::io_context io;
  auto [w, stop] = zarnet_platform::async::make_watch(false);
  // On the heap: g++ 12 takes an optional's payload here for one read before it is set.
  auto writer = std::make_unique<zarnet_platform::async::WatchWriter<bool>>(std::move(w));
  auto task = asio::co_spawn(io, zarnet_runner::sweep(workspaces, Process{"/bin/true"}, stop, 1h), asio::use_future);
  io.run_for(200ms);
  // The text after the colon is the system's message for a path that leads through a regular file.
  EXPECT_TRUE(log.has("WARN zarnet_runner: removing unused workspaces failed error=\"the sandbox failed: Not a directory\"\n"))
      << log.text();
  // Destroying the writer without ever setting true must wake the task and end it; otherwise it
  // would wait out its hour and not be ready below.
  writer.reset();
  io.restart();
  io.run_for(5s);
  EXPECT_EQ(task.wait_for(0s), std::future_status::ready);
}

}  // namespace
}  // namespace zarnet_runner::sandbox
