#pragma once

// The personal runners: `zarnet-runner` children of the desktop program, one per
// saved runner, each in its own folder below the data folder with its `data` folder
// and `runner.log`.
//
//   zarnet::runner::PersonalRunners runners(data_folder, std::make_unique<SystemVault>());
//   runners.start_saved();                                  // at start-up
//   runners.start("https://chat.example", "alice", token);  // saved, then running
//   runners.stop_all();                                     // on every way out
//
// A child is stopped with the line "stop" on its standard input, and killed when it
// has not ended after the grace time (35 s for the commands and on exit). Starts
// and stops are serialised from loading the saved set to saving it, so none loses
// another's record and one key never keeps two children. Folders are made 0700 and
// the log 0600: they hold the runner's data and what its sessions print.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zarnet/keys.hpp"
#include "zarnet/runner_store.hpp"
#include "zarnet/system.hpp"

namespace zarnet::runner {

inline constexpr std::chrono::seconds halt_grace{35};

// One started child: its process, and the write end of its standard input until a
// halt takes it. Releasing it closes the pipe (on which the runner stops by itself)
// and sends nothing.
struct Managed {
  pid_t pid = -1;
  std::optional<int> status;
  int input = -1;

  Managed() = default;
  Managed(Managed&& other) noexcept;
  Managed& operator=(Managed&& other) noexcept;
  ~Managed();
};

// Starts the runner of a record: "cannot make the runner's folder: …" or
// "cannot start {program}: …" when that fails.
std::expected<Managed, std::string> spawn(const std::filesystem::path& data_folder, const RunnerConfig& config,
                                          const Environment& env = process_environment);

// The stop line, then up to `grace` for the child to end, then SIGKILL.
void halt(Managed child, std::chrono::seconds grace);

class PersonalRunners {
 public:
  PersonalRunners(std::filesystem::path data_folder, std::unique_ptr<keys::Vault> vault,
                  std::chrono::seconds grace = halt_grace)
      : data_(std::move(data_folder)), vault_(std::move(vault)), grace_(grace) {}
  ~PersonalRunners() = default;

  std::expected<void, std::string> start(std::string_view server, std::string_view account, std::string_view token);
  std::expected<void, std::string> stop(std::string_view server, std::string_view account);
  bool status(std::string_view server, std::string_view account);
  // Stops every running child, one after another; returns when all are gone.
  void stop_all();
  // Starts every saved runner; what cannot start is skipped.
  void start_saved();

 private:
  std::optional<Managed> take(const std::string& key);
  void put(const std::string& key, Managed child);

  std::filesystem::path data_;
  std::unique_ptr<keys::Vault> vault_;
  std::chrono::seconds grace_;
  std::mutex commands_;  // from loading the saved set to saving it
  std::mutex mutex_;     // the running map, one operation at a time
  std::map<std::string, Managed> running_;
};

}  // namespace zarnet::runner
