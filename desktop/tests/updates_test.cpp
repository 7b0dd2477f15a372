/*
 * Tests the state machine of Updates with no network or disk: a scripted updater supplies the
 * find, the pieces and the errors, and the tests compare the states that come out. The fixture's
 * factory makes a new forwarder for each check, all leading to the one fake that the test
 * configures beforehand. State changes are recorded as JSON in order, so the tests can tell which
 * were reported as well as how a check ended. The hooks in the fake hold a check at a known point
 * for the tests with several threads.
 */
#include "zarnet/updates.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

namespace zarnet::updates {
namespace {

using namespace std::chrono_literals;

// An updater that answers as told and reports its package in the given pieces.
struct FakeUpdater final : Updater {
  // Three outcomes: an error, a successful check with an empty optional (nothing newer, the
  // default), or a Found with its version.
  std::expected<std::optional<Found>, std::string> found = std::optional<Found>();
  std::vector<std::uint64_t> pieces;
  // Passed along with each piece; empty stands for a server that sent no Content-Length.
  std::optional<std::uint64_t> total;
  std::optional<std::string> download_error;
  std::optional<std::string> install_error;
  // Runs before the first piece, so a test that blocks here holds the state at "downloading" with
  // no progress reports yet.
  std::function<void()> during_download = [] {};
  std::function<void()> during_check = [] {};
  int downloads = 0;

  std::expected<std::optional<Found>, std::string> check() override {
    during_check();
    return found;
  }
  std::expected<void, std::string> download(
      const Found&, const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& chunk) override {
    ++downloads;
    during_download();
    for (auto piece : pieces) chunk(piece, total);
    // The error comes after the pieces, as in a transfer that breaks off after some progress.
    if (download_error) return std::unexpected(*download_error);
    return {};
  }
  std::expected<void, std::string> install() override {
    if (install_error) return std::unexpected(*install_error);
    return {};
  }
};

struct UpdatesTest : ::testing::Test {
  // Shared, because Updates takes sole ownership of what its factory returns while the test still
  // needs the fake to configure it and read its counters.
  std::shared_ptr<FakeUpdater> fake = std::make_shared<FakeUpdater>();
  std::optional<std::string> make_error;
  std::mutex mutex;
  std::vector<std::string> events;
  // Declared last: its callbacks use the members above through this, so those must be built before
  // it and destroyed after it.
  Updates updates{"0.3.2",
                  [this]() -> std::expected<std::unique_ptr<Updater>, std::string> {
                    if (make_error) return std::unexpected(*make_error);
                    // A thin owner for each request of the factory; dropping it leaves the fake
                    // alive.
                    struct Forward final : Updater {
                      std::shared_ptr<FakeUpdater> to;
                      std::expected<std::optional<Found>, std::string> check() override { return to->check(); }
                      std::expected<void, std::string> download(
                          const Found& f, const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& c) override {
                        return to->download(f, c);
                      }
                      std::expected<void, std::string> install() override { return to->install(); }
                    };
                    auto forward = std::make_unique<Forward>();
                    forward->to = fake;
                    return forward;
                  },
                  [this](const UpdateState& s) {
                    // The callback runs on whichever thread called run_check, and some tests call
                    // it from several.
                    std::lock_guard lock(mutex);
                    events.push_back(s.json());
                  }};
};

constexpr const char* fresh = R"({"currentVersion":"0.3.2","status":"idle","version":null,"downloaded":null,"total":null,"error":null})";
constexpr const char* checking = R"({"currentVersion":"0.3.2","status":"checking","version":null,"downloaded":null,"total":null,"error":null})";

TEST_F(UpdatesTest, AFreshStateAndNoUpdate) {
  EXPECT_EQ(updates.snapshot().json(), fresh);
  // Empty until a check has run, which tells "never checked" from "checked and found nothing".
  EXPECT_EQ(updates.last_check(), std::nullopt);
  EXPECT_EQ(updates.run_check(true).status, "upToDate");
  EXPECT_NE(updates.last_check(), std::nullopt);
  EXPECT_EQ(events, (std::vector<std::string>{checking, R"({"currentVersion":"0.3.2","status":"upToDate","version":null,"downloaded":null,"total":null,"error":null})"}));
}

TEST_F(UpdatesTest, FailuresBeforeAFindAreQuietInTheBackground) {
  make_error = "Updater does not have any endpoints set.";
  // With false the failure leaves no trace in the state, as if no check had been made; with true
  // the same failure becomes an "error" state with its text.
  EXPECT_EQ(updates.run_check(false).json(), fresh);
  EXPECT_EQ(updates.run_check(true).json(),
            R"({"currentVersion":"0.3.2","status":"error","version":null,"downloaded":null,"total":null,"error":"Updater does not have any endpoints set."})");
  make_error.reset();
  fake->found = std::unexpected(std::string("Could not fetch a valid release JSON from the remote"));
  EXPECT_EQ(updates.run_check(true).error, "Could not fetch a valid release JSON from the remote");
}

TEST_F(UpdatesTest, AFoundUpdateIsDownloadedWithLimitedReportsAndIsReady) {
  fake->found = std::optional(Found{"0.4.0"});
  fake->total = 600000;
  fake->pieces = {100000, 100000, 100000, 100000, 100000, 100000};
  // The argument false silences early failures but does not hold back an update: the background
  // check downloads and installs too.
  const auto done = updates.run_check(false);
  EXPECT_EQ(done.json(), R"({"currentVersion":"0.3.2","status":"ready","version":"0.4.0","downloaded":600000,"total":600000,"error":null})");
  // checking, downloading at 0, the first piece (the total became known), 300000
  // (262,144 more), 600000 (the total), ready.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_NE(events[1].find(R"("status":"downloading","version":"0.4.0","downloaded":0,"total":null)"), std::string::npos);
  EXPECT_NE(events[2].find(R"("downloaded":100000,"total":600000)"), std::string::npos);
  // After the report at 100,000 the totals 200,000 and 300,000 are 100,000 and 200,000 further,
  // below the step of 262,144. 400,000 is 300,000 further and is reported; 500,000 is again too
  // close.
  EXPECT_NE(events[3].find(R"("downloaded":400000,"total":600000)"), std::string::npos);
  EXPECT_NE(events[4].find(R"("downloaded":600000,"total":600000)"), std::string::npos);
  // After ready: nothing more is checked or downloaded.
  EXPECT_EQ(updates.run_check(true), done);
  // "ready" is final for this object: a further check returns the same state without asking the
  // updater or sending an event.
  EXPECT_EQ(fake->downloads, 1);
  EXPECT_EQ(events.size(), 6u);
}

TEST_F(UpdatesTest, WithoutAContentLengthTheFirstReportComesAt262144Bytes) {
  fake->found = std::optional(Found{"0.4.0"});
  // 200,000 is below the step, and 62,144 more makes exactly 262,144, so reaching the step is
  // enough. The last 1,000 bytes get no report of their own and show up first in the "ready"
  // state, as 263,144.
  fake->pieces = {200000, 62144, 1000};
  updates.run_check(false);
  ASSERT_EQ(events.size(), 4u);  // checking, downloading, 262144, ready
  EXPECT_NE(events[2].find(R"("downloaded":262144,"total":null)"), std::string::npos);
  EXPECT_NE(events[3].find(R"("status":"ready","version":"0.4.0","downloaded":263144,"total":null)"), std::string::npos);
}

TEST_F(UpdatesTest, AFailedDownloadKeepsTheVersion) {
  fake->found = std::optional(Found{"0.4.0"});
  fake->pieces = {10};
  fake->download_error = "`Download request failed with status: 404 Not Found`";
  // An error after the find is shown even in a background check. The version is kept, while the
  // byte counts are cleared although one piece had arrived.
  EXPECT_EQ(updates.run_check(false).json(),
            R"({"currentVersion":"0.3.2","status":"error","version":"0.4.0","downloaded":null,"total":null,"error":"`Download request failed with status: 404 Not Found`"})");
  // A new check clears it all again.
  fake->found = std::optional<Found>();
  // Unlike "ready", an error does not block the next check.
  EXPECT_EQ(updates.run_check(false).status, "upToDate");
}

TEST_F(UpdatesTest, ACheckDuringADownloadAnswersTheCurrentState) {
  fake->found = std::optional(Found{"0.4.0"});
  std::promise<void> entered;
  std::promise<void> leave;
  fake->during_download = [&] {
    // A promise can be set once, so a second download entering this hook would throw.
    entered.set_value();
    leave.get_future().wait();
  };
  auto first = std::async(std::launch::async, [&] { return updates.run_check(false); });
  entered.get_future().wait();
  const auto last = updates.last_check();
  // Read without the mutex, which works because the other thread is parked in the hook and sends
  // nothing until leave is set.
  const auto events_before = events.size();
  // This call must return while the download is still held. If it waited for the running check,
  // the test would never reach the line that releases it.
  EXPECT_EQ(updates.run_check(true).status, "downloading");
  EXPECT_EQ(events.size(), events_before);
  // An answer from the current state is not a check, so the time stays as it was.
  EXPECT_EQ(updates.last_check(), last);
  leave.set_value();
  EXPECT_EQ(first.get().status, "ready");
  EXPECT_EQ(std::count(events.begin(), events.end(), std::string(checking)), 1);
}

TEST_F(UpdatesTest, ChecksStartedTogetherMakeOneCheck) {
  constexpr int askers = 8;
  // Lets all eight threads reach run_check at about the same moment.
  std::latch go(askers);
  std::promise<void> others_answered;
  auto answered = others_answered.get_future().share();
  std::atomic<int> checks = 0;
  fake->during_check = [&] {
    ++checks;
    // Keeps the one real check open until the others have their answers, so none can arrive late
    // and start a second check. The time limit lets the test fail instead of hang.
    answered.wait_for(10s);
  };
  std::vector<std::future<UpdateState>> states;
  for (int i = 0; i < askers; ++i) {
    states.push_back(std::async(std::launch::async, [&, i] {
      go.arrive_and_wait();
      // Foreground and background callers alternate; the rule of one check at a time covers both.
      return updates.run_check(i % 2 == 0);
    }));
  }
  std::vector<std::string> got;
  // The seven that did not check answer at once, with the state they found.
  for (int i = 0; i < askers - 1; ++i) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Pass i ends once got has grown from i to i + 1 entries, or after ten seconds. get() makes a
    // future invalid, so no answer is collected twice.
    while (std::chrono::steady_clock::now() < deadline && got.size() == static_cast<std::size_t>(i)) {
      for (auto& s : states) {
        if (s.valid() && s.wait_for(0s) == std::future_status::ready) {
          got.push_back(s.get().status);
          break;
        }
      }
    }
  }
  others_answered.set_value();
  for (auto& s : states) {
    // What is left is the thread that did the check, so its result goes in last and back() below
    // is the real outcome.
    if (s.valid()) got.push_back(s.get().status);
  }
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "checking"), askers - 1);
  EXPECT_EQ(got.back(), "upToDate");
  EXPECT_EQ(std::count(events.begin(), events.end(), std::string(checking)), 1);
  // Just "checking" and "upToDate": the seven callers that were turned away caused no event.
  EXPECT_EQ(events.size(), 2u);
}

TEST(SystemUpdater, WithoutAnEndpointItSaysSo) {
  EXPECT_EQ(system_updater().error(), "Updater does not have any endpoints set.");
  // system_updater itself serves as the factory, so its failure to make an updater becomes the
  // error state of a foreground check.
  Updates updates("0.3.2", system_updater, [](const UpdateState&) {});
  EXPECT_EQ(updates.run_check(true).json(),
            R"({"currentVersion":"0.3.2","status":"error","version":null,"downloaded":null,"total":null,)"
            R"("error":"Updater does not have any endpoints set."})");
}

}  // namespace
}  // namespace zarnet::updates
