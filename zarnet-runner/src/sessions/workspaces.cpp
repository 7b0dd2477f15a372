/*
 * Keeps a JSON index of when each workspace was last used and removes those unused for too long.
 * touch records a use; sweep adds workspaces the index does not know, then removes the old ones
 * that no session holds. An async mutex in the shared state covers each read, change and write of
 * the file, while a separate mutex guards the in-memory hold counts. The loop at the end repeats
 * the sweep until it is told to stop.
 */
#include "zarnet_runner/sessions/workspaces.hpp"

#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zarnet_platform/json.hpp"
#include "zarnet_platform/log.hpp"
#include "zarnet_platform/utf8.hpp"

namespace zarnet_runner::sandbox {

namespace log = zarnet_platform::log;

// A name is present only while its count is above zero, which is why is_held can simply ask
// whether it is there.
struct Workspaces::Hold::State {
  mutable std::mutex mutex;
  std::unordered_map<std::string, std::size_t> counts;
};

// Whole seconds since the epoch; a clock set before it gives 0 instead of wrapping to a huge
// number.
std::uint64_t system_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// One entry per line, with the comma written before every entry but the first, so none trails. The
// names go through the JSON library, which quotes and escapes them.
std::string encode(const Index& index) {
  if (index.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [name, last] : index) {
    if (!first) out += ",";
    first = false;
    out += fmt::format("\n  {}: {}", nlohmann::json(name).dump(), last);
  }
  out += "\n}";
  return out;
}

std::optional<Index> decode(std::string_view bytes) {
  // Another program may have written the file: it is read as any text from outside.
  auto json = zarnet_platform::json::parse(bytes);
  if (!json || !json->is_object()) return std::nullopt;
  Index index;
  for (const auto& [name, value] : json->items()) {
    // One bad value refuses the whole index: -1, 1.5 and "5" are not unsigned numbers.
    // read_or_set_aside then keeps the file aside instead of overwriting it.
    if (!value.is_number_unsigned()) return std::nullopt;
    index[name] = value.get<std::uint64_t>();
  }
  return index;
}

struct Workspaces::State {
  std::filesystem::path file;
  std::filesystem::path folder;
  Clock clock;
  // Held across every read, change and write of the file.
  mutable zarnet_platform::async::Mutex lock;
  // Shared with each Hold and guarded by its own mutex, so taking or dropping a hold does not wait
  // for a running sweep.
  std::shared_ptr<Hold::State> holds = std::make_shared<Hold::State>();
};

namespace {

// The index file's bound: about 200,000 workspaces, far more than one runner makes.
constexpr std::size_t index_limit = 16u << 20;

// The index; empty when there is no file, nothing when there is one that cannot be
// read as an index.
std::optional<Index> read_index(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // Tells a missing file from one that is there but cannot be opened. The status is that of a
    // link itself, so a dangling link does not count as missing.
    const auto status = std::filesystem::symlink_status(file, ec);
    if (ec || status.type() == std::filesystem::file_type::not_found) return Index{};
    return std::nullopt;
  }
  std::string bytes;
  std::array<char, 65536> chunk;
  // The last chunk is usually short: read fails but gcount is above zero. A file of 70000 bytes
  // comes as 65536 and 4464, and the next turn reads 0 and ends.
  while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
    bytes.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
    // Checked after each chunk, so an oversized file is given up at most one chunk past the limit.
    if (bytes.size() > index_limit) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return decode(bytes);
}

// The index, with a file that cannot be read set aside under `.unreadable` (the one
// set aside before goes), so that the next write does not lose it unseen; the sweep
// finds the workspaces it named again by their folders and volumes.
Index read_or_set_aside(const std::filesystem::path& file) {
  // A missing file arrives here as an empty index and is not set aside.
  if (auto index = read_index(file)) return std::move(*index);
  auto aside = file;
  aside += ".unreadable";
  std::error_code ec;
  std::filesystem::rename(file, aside, ec);
  log::warn("zarnet_runner::sandbox", "the workspace index cannot be read; it is set aside",
            {{"file", zarnet_platform::utf8::lossy(file.string())},
             {"aside", ec ? std::string("no: ") + ec.message() : zarnet_platform::utf8::lossy(aside.string())}});
  return {};
}

// Keeps the sweep to the runner's own folders and volumes; others beside them are left alone.
bool is_workspace_name(std::string_view name) { return name.starts_with("zarnet-ws-"); }

// Workspaces the index does not name: the process engine's folders with their
// modification times, or the engine's volumes, which tell no last use, with now.
boost::asio::awaitable<void> add_unindexed(Index& index, const std::filesystem::path& folder, const Backend& engine,
                                           std::uint64_t now) {
  if (const auto* container = std::get_if<Container>(&engine)) {
    std::vector<std::string> args{"volume", "ls", "--quiet"};
    auto listed = co_await output(container->engine, std::move(args));
    // A failed listing adds nothing, and the sweep goes on with the names it already has.
    if (!listed) co_return;
    std::string_view rest(*listed);
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const auto name = rest.substr(0, end);
      // try_emplace leaves a known name's time as it is. A new volume starts at now, so it gets
      // the full unused period from its first sighting.
      if (is_workspace_name(name)) index.try_emplace(std::string(name), now);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    co_return;
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // An error while listing ends the loop; the folders found before it stay in the index.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    struct stat st {};
    // lstat does not follow links, so a link with a workspace's name is not taken for a folder.
    if (!is_workspace_name(name) || ::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    index.try_emplace(name, st.st_mtime > 0 ? static_cast<std::uint64_t>(st.st_mtime) : 0);
  }
}

// Writes a partial file beside the index and renames it over the old one, so a reader finds either
// the old index or the new one, not half of one. A failed write leaves the old index in place.
std::error_code write_index(const std::filesystem::path& file, const Index& index) {
  if (file.has_parent_path()) {
    if (auto ec = make_private_folders(file.parent_path())) return ec;
  }
  auto partial = file;
  // Replaces ".json" as a whole: workspaces.json gives workspaces.json.partial.
  partial.replace_extension(".json.partial");
  const auto bytes = encode(index);
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    // Streams do not promise to set errno. An error code of 0 would read as success, hence the
    // fallback.
    if (!out) return {errno != 0 ? errno : EIO, std::system_category()};
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed by hand, since the last bytes may be written only now and a failure must show before
    // the rename.
    out.close();
    if (!out) return {errno != 0 ? errno : EIO, std::system_category()};
  }
  std::error_code ec;
  std::filesystem::rename(partial, file, ec);
  return ec;
}

bool is_held(const Workspaces::Hold::State& holds, const std::string& name);

}  // namespace

Workspaces::Workspaces(const std::filesystem::path& data_folder, Clock clock)
    : state_(std::make_shared<State>(data_folder / "workspaces.json", data_folder / "workspaces", std::move(clock))) {}

const std::filesystem::path& Workspaces::file() const { return state_->file; }
const std::filesystem::path& Workspaces::folder() const { return state_->folder; }

// Takes no lock and changes nothing: a file that cannot be read gives an empty index but stays
// where it is.
Index Workspaces::read() const { return read_index(state_->file).value_or(Index{}); }

// These are no coroutines themselves: they hand a copy of the state to the awaitable
// before it starts, so that it never reads this object, which may be gone by then.
boost::asio::awaitable<std::error_code> Workspaces::write(Index index) const {
  return write_in(state_, std::move(index));
}

boost::asio::awaitable<std::error_code> Workspaces::touch(std::string name) const {
  return touch_in(state_, std::move(name));
}

boost::asio::awaitable<std::expected<std::vector<std::string>, Error>> Workspaces::sweep(
    const Backend& backend) const {
  return sweep_in(state_, backend);
}

boost::asio::awaitable<std::error_code> Workspaces::write_in(std::shared_ptr<const State> state, Index index) {
  auto lock = co_await state->lock.lock();
  co_return write_index(state->file, index);
}

boost::asio::awaitable<std::error_code> Workspaces::touch_in(std::shared_ptr<const State> state, std::string name) {
  // Held from the read to the write; otherwise two sessions touching at once could each write an
  // index without the other's entry.
  auto lock = co_await state->lock.lock();
  auto index = read_or_set_aside(state->file);
  index[std::move(name)] = state->clock();
  co_return write_index(state->file, index);
}

// The whole sweep runs under the file's lock, so a touch waits until it is over. Returns the names
// that went.
boost::asio::awaitable<std::expected<std::vector<std::string>, Error>> Workspaces::sweep_in(
    std::shared_ptr<const State> state, Backend engine) {
  auto lock = co_await state->lock.lock();
  auto index = read_or_set_aside(state->file);
  const auto now = state->clock();
  co_await add_unindexed(index, state->folder, engine, now);
  // With now at 1000 and a limit of 600 the cut-off is 400: a last use at 399 is too old, one at
  // 400 is not. A clock below the limit gives 0, and then nothing is old enough.
  const auto cut_off = now > unused_limit_secs ? now - unused_limit_secs : 0;

  std::vector<std::string> removed;
  std::vector<std::string> unused;
  for (const auto& [name, last] : index) {
    // Collected first, because erasing from the index while looping over it would break the loop.
    if (last < cut_off && !is_held(*state->holds, name)) unused.push_back(name);
  }
  for (const auto& name : unused) {
    if (const auto* container = std::get_if<Container>(&engine)) {
      std::vector<std::string> args{"volume", "rm", "--force", name};
      auto gone = co_await output(container->engine, std::move(args));
      if (!gone) {
        log::warn("zarnet_runner::sandbox", "cannot remove this workspace", {{"workspace", name}});
        // The entry stays in the index, so the next sweep tries this volume again.
        continue;
      }
    } else {
      const auto place = state->folder / name;
      std::error_code ec;
      const auto status = std::filesystem::symlink_status(place, ec);
      // A folder that is already gone counts as removed, and its entry is dropped below.
      if (!ec && status.type() != std::filesystem::file_type::not_found) {
        std::filesystem::remove_all(place, ec);
        // Returns before the index is written. Folders removed earlier in this sweep keep their
        // entries until the next one finds them missing.
        if (ec) co_return std::unexpected(Error::sandbox(ec.message()));
      }
    }
    index.erase(name);
    removed.push_back(name);
  }
  // Written even when nothing was removed: it stores the time of newly found volumes, which would
  // otherwise start again at now with each sweep and never grow old.
  if (auto ec = write_index(state->file, index)) co_return std::unexpected(Error::sandbox(ec.message()));
  co_return removed;
}

// Several holds on one name add up, and the workspace is free once the last has gone.
Workspaces::Hold::Hold(std::shared_ptr<State> state, std::string name)
    : state_(std::move(state)), name_(std::move(name)) {
  const std::lock_guard lock(state_->mutex);
  ++state_->counts[name_];
}

// The source is left without a state, so its destructor does not lower the count a second time.
Workspaces::Hold::Hold(Hold&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), name_(std::move(other.name_)) {}

Workspaces::Hold& Workspaces::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // Gives up the old name before taking the new one; on a self-move this would drop the hold,
    // hence the test above.
    release();
    state_ = std::exchange(other.state_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

Workspaces::Hold::~Hold() { release(); }

void Workspaces::Hold::release() {
  // An empty state means moved from or already released.
  if (!state_) return;
  const std::lock_guard lock(state_->mutex);
  // Two holds on a name take the count from 2 to 1 to 0, and at 0 the entry goes.
  if (auto it = state_->counts.find(name_); it != state_->counts.end() && --it->second == 0) {
    state_->counts.erase(it);
  }
  state_.reset();
}

Workspaces::Hold Workspaces::hold(std::string name) const { return Hold(state_->holds, std::move(name)); }

bool Workspaces::held(const std::string& name) const { return is_held(*state_->holds, name); }

namespace {

bool is_held(const Workspaces::Hold::State& holds, const std::string& name) {
  const std::lock_guard lock(holds.mutex);
  return holds.counts.contains(name);
}

}  // namespace

}  // namespace zarnet_runner::sandbox

namespace zarnet_runner {

namespace log = zarnet_platform::log;

// Sweeps once at the start and then waits `every` after each sweep. A failure is only logged and
// tried again next time. The stop is looked at between sweeps, so one that is under way finishes
// first.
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
    auto is_set = [](bool set) { return set; };
    auto stopped = co_await zarnet_platform::async::race(zarnet_platform::async::sleep(every), stop.wait_for(is_set));
    if (stopped.index() == 1) co_return;
  }
}

}  // namespace zarnet_runner
