#pragma once

// The program's update checks: the shared update state, one check routine and the
// ways of starting it (start-up, focus, every 6 hours, the user's request).
//
//   zarnet::updates::Updates updates("0.3.2", zarnet::updates::system_updater, emit);
//   auto state = updates.run_check(true);   // on a worker: checking … upToDate / ready / error
//   state.json();                           // {"currentVersion":"0.3.2","status":"upToDate",…}
//
// At most one check runs at a time: a check asked for while one is checking or
// downloading, or after an update is ready, answers the current state. Every change
// is sent to the page as "update-state" after the state's lock is released. When
// the program ends, stop() cancels the check under way, so no exit waits on a server.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zarnet::updates {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds check_interval{21600};
inline constexpr std::uint64_t report_step = 262144;

struct UpdateState {
  std::string current_version;
  std::string status = "idle";  // idle, checking, upToDate, downloading, ready, error
  std::optional<std::string> version;
  std::optional<std::uint64_t> downloaded;
  std::optional<std::uint64_t> total;
  std::optional<std::string> error;

  // The six keys, always all present, in their fixed order, compact.
  std::string json() const;
  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

struct Found {
  std::string version;
};

// What a check asks of the updater: whether there is a newer version, its package
// (each received piece reported with its length and the announced total, verified
// after the last one), and installing it.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual std::expected<std::optional<Found>, std::string> check() = 0;
  virtual std::expected<void, std::string> download(
      const Found& update, const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& chunk) = 0;
  virtual std::expected<void, std::string> install() = 0;
  // Ends what it waits for as soon as it can, from any thread; later calls fail.
  virtual void cancel() {}
};

using MakeUpdater = std::function<std::expected<std::unique_ptr<Updater>, std::string>()>;

// The updater of this build's settings.
std::expected<std::unique_ptr<Updater>, std::string> system_updater();

class Updates {
 public:
  Updates(std::string current_version, MakeUpdater make, std::function<void(const UpdateState&)> emit,
          std::function<Clock::time_point()> now = [] { return Clock::now(); })
      : make_(std::move(make)), emit_(std::move(emit)), now_(std::move(now)) {
    state_.current_version = std::move(current_version);
  }

  UpdateState snapshot();
  std::optional<Clock::time_point> last_check();
  // One check, to its end; blocks the calling worker.
  UpdateState run_check(bool manual);
  // The program is ending: the check under way is cancelled, and no other starts.
  void stop();

 private:
  UpdateState install(const Found& update, Updater& updater, std::string& failure, bool& failed);
  UpdateState fail(bool manual, const std::string& message);
  UpdateState change(const std::function<void(UpdateState&)>& edit);

  MakeUpdater make_;
  std::function<void(const UpdateState&)> emit_;
  std::function<Clock::time_point()> now_;
  std::mutex state_mutex_;
  UpdateState state_;
  std::mutex check_mutex_;
  std::optional<Clock::time_point> last_check_;
  std::mutex running_mutex_;
  Updater* running_ = nullptr;
  bool stopped_ = false;
};

}  // namespace zarnet::updates
