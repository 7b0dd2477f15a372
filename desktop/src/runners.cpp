/*
 * Runs personal runner programs as child processes, one per server and account. start loads the
 * saved set, halts the child in place, spawns the new one and saves its record; stop forgets the
 * record and then halts. The children live in a map under mutex_, while commands_ keeps start and
 * stop from overlapping. Halting writes a line to the child's input and waits for a grace time
 * before killing. start_saved starts the runners on record, and stop_all halts the children but
 * leaves their records.
 */
#include "zarnet/runners.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "zarnet_platform/random.hpp"
#include "zarnet_platform/utf8.hpp"

extern char** environ;

namespace zarnet::runner {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string system_error(int err) { return std::strerror(err); }

// Every missing folder of the path, each 0700.
int make_folders(const fs::path& path) {
  fs::path at;
  for (const auto& part : path) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// A non-empty ZARNET_RUNNER_BIN wins, then a zarnet-runner beside this executable; the bare name
// left at the end is looked up in PATH by spawn.
std::string program_of(const Environment& env) {
  if (auto bin = env("ZARNET_RUNNER_BIN"); bin && !bin->empty()) return *bin;
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = self.parent_path() / "zarnet-runner";
    if (fs::is_regular_file(beside, ec)) return beside.string();
  }
  return "zarnet-runner";
}

bool reap(Managed& child, int flags) {
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(child.pid, &status, flags);
  } while (done < 0 && errno == EINTR);
  if (done == child.pid) {
    child.status = status;
    return true;
  }
  return false;
}

}  // namespace

// The source is left with -1, so that the pipe is closed by one owner alone.
Managed::Managed(Managed&& other) noexcept
    : pid(std::exchange(other.pid, -1)), status(other.status), input(std::exchange(other.input, -1)) {}

Managed& Managed::operator=(Managed&& other) noexcept {
  if (this != &other) {
    if (input >= 0) ::close(input);
    pid = std::exchange(other.pid, -1);
    status = other.status;
    input = std::exchange(other.input, -1);
  }
  return *this;
}

Managed::~Managed() {
  if (input >= 0) ::close(input);
}

std::expected<Managed, std::string> spawn(const fs::path& data_folder, const RunnerConfig& config,
                                          const Environment& env) {
  const fs::path folder = data_folder / "personal-runners" / config.id;
  const fs::path data = folder / "data";
  if (int err = make_folders(data); err != 0) {
    return std::unexpected(fmt::format("cannot make the runner's folder: {}", system_error(err)));
  }
  const fs::path log_path = folder / "runner.log";
  // The log is optional: if it cannot be opened, log is negative and the output goes to /dev/null.
  // Appending keeps what earlier runs wrote.
  const int log = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  int pipe_fds[2];
  // Close-on-exec keeps the write end out of the child, which would otherwise hold its own input
  // open and not see it end.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    const int err = errno;
    if (log >= 0) ::close(log);
    return std::unexpected(fmt::format("cannot start {}: {}", program_of(env), system_error(err)));
  }

  // The desktop's environment with the five variables set over it.
  const auto sandbox = env("ZARNET_SANDBOX");
  // ZARNET_SANDBOX is passed on if it is set and valid UTF-8, and is "process" otherwise.
  const std::vector<std::pair<std::string, std::string>> set{
      {"ZARNET_SERVER", config.server},
      {"ZARNET_RUNNER_TOKEN", config.token},
      {"ZARNET_RUNNER_DATA", data.string()},
      {"ZARNET_SANDBOX", sandbox && zarnet_platform::utf8::valid(*sandbox) ? *sandbox : "process"},
      {"ZARNET_RUNNER_STDIN_STOP", "1"},
  };
  std::vector<std::string> variables;
  // An inherited entry is dropped if its name is in the set: "ZARNET_SERVER=x" is cut to
  // "ZARNET_SERVER" and gives way to the config's value, so the child does not find two.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : set) replaced = replaced || name == key;
    if (!replaced) variables.emplace_back(entry);
  }
  for (const auto& [key, value] : set) variables.push_back(key + "=" + value);
  // The pointers are taken once the vector is complete, since growing it could move the strings.
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);

  const std::string program = program_of(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  if (log >= 0) {
    posix_spawn_file_actions_adddup2(&actions, log, 1);
    posix_spawn_file_actions_adddup2(&actions, log, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // The program's libraries open descriptors that they do not mark close-on-exec
  // (the random device, for one), and the program's own were inherited from its
  // start: the runner gets its standard streams and nothing else.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  // Ignored signals and the signal mask pass through exec, so SIGPIPE is reset and the mask
  // emptied for the runner.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  const int err = program.find('/') == std::string::npos
                      ? ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, envp.data())
                      : ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe_fds[0]);
  if (log >= 0) ::close(log);
  if (err != 0) {
    ::close(pipe_fds[1]);
    return std::unexpected(fmt::format("cannot start {}: {}", program, system_error(err)));
  }
  Managed child;
  child.pid = pid;
  child.input = pipe_fds[1];
  return child;
}

void halt(Managed child, std::chrono::seconds grace) {
  if (child.input >= 0) {
    constexpr std::string_view line = "stop\n";
    std::size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = ::write(child.input, line.data() + written, line.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::close(std::exchange(child.input, -1));
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // A child with a status has been reaped and its pid may belong to another process, so it must
  // not be waited for or killed.
  if (child.status || child.pid < 0) return;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(child.pid, &status, WNOHANG);
    // The exit is checked before the deadline, so a grace of 0 still allows one look before
    // SIGKILL.
    if (done == child.pid) return;
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(child.pid, SIGKILL);
  reap(child, 0);
}

// The child leaves the map under the lock, and the caller halts it after the lock is released, so
// status is not held up for the grace time.
std::optional<Managed> PersonalRunners::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto node = running_.extract(key);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void PersonalRunners::put(const std::string& key, Managed child) {
  std::optional<Managed> displaced;
  {
    std::lock_guard lock(mutex_);
    if (auto it = running_.find(key); it != running_.end()) displaced = std::move(it->second);
    running_.insert_or_assign(key, std::move(child));
  }
  // Starts are serialised, so this is only a safeguard: a displaced child is stopped.
  if (displaced) halt(std::move(*displaced), grace_);
}

std::expected<void, std::string> PersonalRunners::start(std::string_view server, std::string_view account,
                                                        std::string_view token) {
  const auto [key, trimmed] = key_of(server, account);
  std::lock_guard serial(commands_);
  // The set is read before anything is halted: an unreadable one leaves the child alone.
  auto saved = load(*vault_);
  if (!saved) return std::unexpected(saved.error());
  // With a saved id the new child uses the same folder and log, so the old one must be gone first.
  if (auto running = take(key)) halt(std::move(*running), grace_);
  std::string id;
  // A known runner keeps its id, and with it its folder, while the token is replaced.
  if (const auto it = saved->find(key); it != saved->end()) {
    id = it->second.id;
  } else {
    std::array<std::uint8_t, 16> bytes{};
    if (!zarnet_platform::random_bytes(bytes)) return std::unexpected(std::string("no randomness from the system"));
    for (auto b : bytes) id += fmt::format("{:02x}", b);
  }
  RunnerConfig config{trimmed, std::string(account), std::string(token), id};
  auto child = spawn(data_, config);
  if (!child) return std::unexpected(child.error());
  (*saved)[key] = config;
  if (auto stored = save(*vault_, *saved); !stored) {
    halt(std::move(*child), 0s);
    return std::unexpected(stored.error());
  }
  put(key, std::move(*child));
  return {};
}

std::expected<void, std::string> PersonalRunners::stop(std::string_view server, std::string_view account) {
  const auto key = key_of(server, account).first;
  std::lock_guard serial(commands_);
  auto saved = load(*vault_);
  if (!saved) return std::unexpected(saved.error());
  // The record goes before the child: if saving fails, the child runs on and both still agree.
  // With no record, a running child is halted all the same.
  if (saved->erase(key) > 0) {
    if (auto stored = save(*vault_, *saved); !stored) return std::unexpected(stored.error());
  }
  if (auto running = take(key)) halt(std::move(*running), grace_);
  return {};
}

bool PersonalRunners::status(std::string_view server, std::string_view account) {
  const auto key = key_of(server, account).first;
  std::lock_guard lock(mutex_);
  const auto it = running_.find(key);
  if (it == running_.end()) return false;
  // waitpid with WNOHANG gives 0 while the child runs. Once it has ended, this call also reaps it,
  // and the entry is erased, which closes the pipe.
  if (!it->second.status) {
    int status = 0;
    const pid_t done = ::waitpid(it->second.pid, &status, WNOHANG);
    if (done == 0) return true;
    if (done == it->second.pid) it->second.status = status;
  }
  running_.erase(it);
  return false;
}

void PersonalRunners::stop_all() {
  std::map<std::string, Managed> all;
  {
    std::lock_guard lock(mutex_);
    // The map is emptied in one swap, so the lock is free during the halts, which run one after
    // another and may take the grace time each.
    all.swap(running_);
  }
  for (auto& [key, child] : all) halt(std::move(child), grace_);
}

void PersonalRunners::start_saved() {
  auto saved = load(*vault_);
  if (!saved) return;
  // A runner that cannot be spawned is passed over and does not hold back the others.
  for (const auto& [key, config] : *saved) {
    auto child = spawn(data_, config);
    if (child) put(key, std::move(*child));
  }
}

}  // namespace zarnet::runner
