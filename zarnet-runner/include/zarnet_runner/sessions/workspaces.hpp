#pragma once
// The workspace index: when each workspace (a named engine volume, or a folder of the
// process engine) was last used, in `workspaces.json` of the runner's data folder, and
// the sweep that removes the workspaces nobody has used for 30 days.
//
//   sandbox::Workspaces workspaces(data_folder);
//   auto in_use = workspaces.hold(name);       // the sweep leaves it alone meanwhile
//   if (auto ec = co_await workspaces.touch(name)) ...;
//
// Copies are cheap and share everything; an operation under way keeps what it needs
// alive by itself. Every operation reads the file anew and keeps no copy of it. One lock, shared by all
// copies of a Workspaces, is held across each read, change and write (a whole sweep
// included), so concurrent touches never lose an entry. The file is replaced by a
// rename, so a reader never sees half of it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zarnet_platform/async.hpp"
#include "zarnet_runner/error.hpp"
#include "zarnet_runner/sessions/sandbox.hpp"

namespace zarnet_runner::sandbox {

// Workspace name to its last use in whole seconds since 1970-01-01 UTC.
using Index = std::map<std::string, std::uint64_t>;

// Seconds since 1970-01-01 UTC, 0 before it.
using Clock = std::function<std::uint64_t()>;
std::uint64_t system_seconds();

// A workspace unused for longer than this goes at the next sweep.
inline constexpr std::uint64_t unused_limit_secs = 30ull * 24 * 3600;

// The file's bytes: "{}" when empty, else one entry per line in name order.
std::string encode(const Index& index);
// The index of a file's bytes; nothing unless they are one JSON object of whole
// numbers from 0 to 2^64-1 and nothing else. A name given twice keeps its last value.
std::optional<Index> decode(std::string_view bytes);

class Workspaces {
 public:
  // The index `workspaces.json` and the process engine's folder `workspaces`, both in
  // the data folder.
  explicit Workspaces(const std::filesystem::path& data_folder, Clock clock = system_seconds);

  const std::filesystem::path& file() const;
  const std::filesystem::path& folder() const;

  // The index; empty when the file is missing, unreadable or invalid.
  Index read() const;
  // Sets the workspace's last use to now. This and the sweep set an index file that
  // cannot be read aside as `workspaces.json.unreadable`, with a warning.
  boost::asio::awaitable<std::error_code> touch(std::string name) const;
  // Replaces the whole index.
  boost::asio::awaitable<std::error_code> write(Index index) const;
  // Removes the workspaces unused for 30 days that nobody holds, with their entries,
  // and gives the names it removed. A workspace the index does not name (its file was
  // unreadable, say) is entered first: a process folder named "zarnet-ws-…" with its
  // modification time, an engine volume of that name with now. A volume the engine cannot remove keeps its entry
  // (a warning names it) and is tried again next time.
  boost::asio::awaitable<std::expected<std::vector<std::string>, Error>> sweep(const Backend& backend) const;

  // Marks a workspace as in use until the mark is released.
  class Hold {
   public:
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

    struct State;  // the counts of holds per name, shared by every copy of a Workspaces

   private:
    friend class Workspaces;
    Hold(std::shared_ptr<State> state, std::string name);
    void release();
    std::shared_ptr<State> state_;
    std::string name_;
  };
  Hold hold(std::string name) const;
  bool held(const std::string& name) const;

 private:
  struct State;
  // The awaitables own the state: a task may outlive the Workspaces it was asked of.
  static boost::asio::awaitable<std::error_code> touch_in(std::shared_ptr<const State> state, std::string name);
  static boost::asio::awaitable<std::error_code> write_in(std::shared_ptr<const State> state, Index index);
  static boost::asio::awaitable<std::expected<std::vector<std::string>, Error>> sweep_in(
      std::shared_ptr<const State> state, Backend backend);
  std::shared_ptr<const State> state_;
};

}  // namespace zarnet_runner::sandbox

namespace zarnet_runner {

// Sweeps once at start, then hourly, until the stop signal is set or its writer gone.
// Logs "unused workspaces removed" with the count when it removed any, and "removing
// unused workspaces failed" when a sweep failed.
boost::asio::awaitable<void> sweep(sandbox::Workspaces workspaces, sandbox::Backend backend,
                                   zarnet_platform::async::Watch<bool> stop,
                                   std::chrono::steady_clock::duration every = std::chrono::hours(1));

}  // namespace zarnet_runner
