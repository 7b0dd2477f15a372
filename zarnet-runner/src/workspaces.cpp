/*
 * Keeps an index of when each workspace was last used and removes those unused for too long. The
 * index is a JSON file of names and Unix seconds; touch stamps a name, and sweep deletes old
 * folders or container volumes and then rewrites the file. Changes to the file run under one async
 * lock, which copies of Workspaces share along with the table of holds. A hold makes sweep pass
 * over a name when it picks what to remove. The free sweep function at the end repeats the pass
 * until it is told to stop.
 */
#include "zarnet_runner/workspaces.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zarnet_platform/log.hpp"

namespace zarnet_runner::sandbox {

namespace log = zarnet_platform::log;

// Live holds by workspace name. A name is present only while its count is above zero: two holds on
// "a" give 2, the first release leaves 1, and the second erases the entry. The mutex is a plain
// one because releases run in destructors, which cannot co_await.
struct Workspaces::Hold::State {
  std::mutex mutex;
  std::unordered_map<std::string, std::size_t> counts;
};

std::uint64_t system_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which would become a huge unsigned time, so it
  // reads as 0.
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::string encode(const Index& index) {
  if (index.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [name, last] : index) {
    if (!first) out += ",";
    first = false;
    // Dumping the name as JSON quotes and escapes it. The index {a: 1, b: 2} gives one indented
    // line for each entry, with a comma after the first only.
    out += fmt::format("\n  {}: {}", nlohmann::json(name).dump(), last);
  }
  out += "\n}";
  return out;
}

std::optional<Index> decode(std::string_view bytes) {
  // With exceptions turned off, malformed text comes back as a discarded value instead of a throw.
  auto json = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  Index index;
  for (const auto& [name, value] : json.items()) {
    // One negative, fractional or non-numeric value rejects the whole index, not just its own
    // entry.
    if (!value.is_number_unsigned()) return std::nullopt;
    index[name] = value.get<std::uint64_t>();
  }
  return index;
}

Workspaces::Workspaces(const std::filesystem::path& data_folder, Clock clock)
    : file_(data_folder / "workspaces.json"),
      folder_(data_folder / "workspaces"),
      clock_(std::move(clock)),
      lock_(std::make_shared<zarnet_platform::async::Mutex>()),
      holds_(std::make_shared<Hold::State>()) {}

// A missing, unreadable or malformed file reads as an empty index, so callers have no error to
// handle.
Index Workspaces::read() const {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return decode(bytes).value_or(Index{});
}

// The caller must hold lock_, since every write uses the same partial file. The text goes to
// workspaces.json.partial beside the target and is then renamed over it, so a write that fails
// midway leaves the old index in place.
std::error_code Workspaces::write_locked(const Index& index) const {
  if (file_.has_parent_path()) {
    if (auto ec = make_private_folders(file_.parent_path())) return ec;
  }
  auto partial = file_;
  partial.replace_extension(".json.partial");
  const auto bytes = encode(index);
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) return {errno != 0 ? errno : EIO, std::system_category()};
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a full disk shows up in the check below and not after the
    // rename. EIO stands in when errno is 0, because an error code of 0 would mean success.
    out.close();
    if (!out) return {errno != 0 ? errno : EIO, std::system_category()};
  }
  std::error_code ec;
  std::filesystem::rename(partial, file_, ec);
  return ec;
}

boost::asio::awaitable<std::error_code> Workspaces::write(Index index) const {
  auto lock = co_await lock_->lock();
  co_return write_locked(index);
}

boost::asio::awaitable<std::error_code> Workspaces::touch(std::string name) const {
  // Held over both the read and the write; otherwise two touches could read the same index and the
  // later write would drop the other's stamp.
  auto lock = co_await lock_->lock();
  auto index = read();
  index[std::move(name)] = clock_();
  co_return write_locked(index);
}

boost::asio::awaitable<std::expected<std::vector<std::string>, Error>> Workspaces::sweep(
    const Backend& backend) const {
  auto lock = co_await lock_->lock();
  auto index = read();
  const auto now = clock_();
  // Avoids unsigned wrap-around when the clock is below the limit. The cut-off is then 0, no stamp
  // is less than 0, and nothing is removed. A stamp exactly at the cut-off is kept.
  const auto cut_off = now > unused_limit_secs ? now - unused_limit_secs : 0;

  std::vector<std::string> removed;
  // Names are gathered first because erasing from the index while looping over it would invalidate
  // the iterator.
  std::vector<std::string> unused;
  for (const auto& [name, last] : index) {
    if (last < cut_off && !held(name)) unused.push_back(name);
  }
  for (const auto& name : unused) {
    if (const auto* container = std::get_if<Container>(&backend)) {
      std::vector<std::string> args{"volume", "rm", "--force", name};
      auto gone = co_await output(container->engine, std::move(args));
      if (!gone) {
        log::warn("zarnet_runner::sandbox", "cannot remove this workspace", {{"workspace", name}});
        // The entry stays in the index, so a later sweep tries this volume again while this one
        // goes on with the rest.
        continue;
      }
    } else {
      const auto place = folder_ / name;
      std::error_code ec;
      // Looks at the entry itself without following a symbolic link, so a dangling link still
      // counts as present and is removed.
      const auto status = std::filesystem::symlink_status(place, ec);
      if (!ec && status.type() != std::filesystem::file_type::not_found) {
        std::filesystem::remove_all(place, ec);
        // Ends the sweep before the index is written. Folders already deleted in this pass stay
        // listed, and a later sweep finds them missing and just drops their entries.
        if (ec) co_return std::unexpected(Error::sandbox(ec.message()));
      }
    }
    index.erase(name);
    removed.push_back(name);
  }
  if (auto ec = write_locked(index)) co_return std::unexpected(Error::sandbox(ec.message()));
  co_return removed;
}

Workspaces::Hold::Hold(std::shared_ptr<State> state, std::string name)
    : state_(std::move(state)), name_(std::move(name)) {
  const std::lock_guard lock(state_->mutex);
  ++state_->counts[name_];
}

Workspaces::Hold::Hold(Hold&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), name_(std::move(other.name_)) {}

Workspaces::Hold& Workspaces::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // The name held until now must be let go before it is overwritten, or its count would never
    // fall.
    release();
    state_ = std::exchange(other.state_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

Workspaces::Hold::~Hold() { release(); }

void Workspaces::Hold::release() {
  if (!state_) return;
  const std::lock_guard lock(state_->mutex);
  if (auto it = state_->counts.find(name_); it != state_->counts.end() && --it->second == 0) {
    state_->counts.erase(it);
  }
  state_.reset();
}

Workspaces::Hold Workspaces::hold(std::string name) const { return Hold(holds_, std::move(name)); }

bool Workspaces::held(const std::string& name) const {
  const std::lock_guard lock(holds_->mutex);
  return holds_->counts.contains(name);
}

}  // namespace zarnet_runner::sandbox

namespace zarnet_runner {

namespace log = zarnet_platform::log;

// The arguments are taken by value so that they live as long as the coroutine. The first sweep
// runs at once, and a failed one is logged and tried again after the next wait.
boost::asio::awaitable<void> sweep(sandbox::Workspaces workspaces, sandbox::Backend backend,
                                   zarnet_platform::async::Watch<bool> stop,
                                   std::chrono::steady_clock::duration every) {
  for (;;) {
    auto swept = co_await workspaces.sweep(backend);
    if (!swept) {
      log::warn("zarnet_runner", "removing unused workspaces failed", {{"error", swept.error().text()}});
    } else if (!swept->empty()) {
      log::info("zarnet_runner", "unused workspaces removed", {{"count", swept->size()}});
    }
    auto stopped = co_await zarnet_platform::async::race(
        zarnet_platform::async::sleep(every), stop.wait_for([](bool set) { return set; }));
    // Index 1 is the stop signal and index 0 the elapsed sleep. Stop is looked at only between
    // sweeps, so a sweep under way runs to its end.
    if (stopped.index() == 1) co_return;
  }
}

}  // namespace zarnet_runner
