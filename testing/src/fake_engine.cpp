/*
 * Builds a scratch folder that acts as a container engine for tests: `podman` and `docker` in its
 * bin/ are links to one script, and files beside bin/ hold the prepared answers and the log.
 * answer() and run_program() write there, while calls() and commands() read the log back, one JSON
 * array per line. The process's own PATH changes only through put_first_on_path(), and the
 * destructor undoes that before it deletes the folder.
 */
#include "zarnet_testing/fake_engine.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace zarnet_testing {

namespace {

constexpr const char* variable = "ZARNET_FAKE_ENGINE";

void write_file(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("fake engine: cannot write " + file.string());
}

}  // namespace

FakeEngine::FakeEngine() {
  // The process id keeps test programs that run side by side apart, the counter the engines within
  // one program.
  static std::atomic<unsigned> counter{0};
  root_ = std::filesystem::temp_directory_path() /
          ("zarnet-fake-engine-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(root_);
  bin_ = root_ / "bin";
  std::filesystem::create_directories(bin_);
  std::filesystem::create_directories(root_ / "answers");
  write_file(root_ / "log", "");
  for (const char* name : {"podman", "docker"}) {
    std::filesystem::create_symlink(ZARNET_FAKE_ENGINE_SCRIPT, bin_ / name);
  }
}

FakeEngine::~FakeEngine() {
  if (saved_path_) {
    if (*saved_path_) {
      ::setenv("PATH", (*saved_path_)->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    ::unsetenv(variable);
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void FakeEngine::answer(std::string_view subcommand, int status, std::string_view out, std::string_view err) {
  std::string key(subcommand);
  // A subcommand of two words becomes one file name: `network create` is stored as
  // network_create.status, .out and .err.
  for (char& c : key) {
    if (c == ' ') c = '_';
  }
  const auto base = root_ / "answers" / key;
  write_file(base.string() + ".status", std::to_string(status));
  write_file(base.string() + ".out", out);
  write_file(base.string() + ".err", err);
}

void FakeEngine::run_program(const std::filesystem::path& program) {
  write_file(root_ / "run-program", std::filesystem::absolute(program).string());
}

std::vector<Argv> FakeEngine::calls() const {
  std::ifstream in(root_ / "log", std::ios::binary);
  std::vector<Argv> calls;
  std::string line;
  while (std::getline(in, line)) calls.push_back(nlohmann::json::parse(line).get<Argv>());
  return calls;
}

std::vector<Argv> FakeEngine::commands() const {
  auto commands = calls();
  // `podman --network-backend X run` becomes `podman run`, so tests need not care whether the
  // option was given.
  for (auto& command : commands) {
    while (command.size() >= 3 && command[1] == "--network-backend") command.erase(command.begin() + 1, command.begin() + 3);
  }
  return commands;
}

std::string FakeEngine::path(std::optional<std::string> rest) const {
  if (!rest) {
    const char* current = std::getenv("PATH");
    rest = current != nullptr ? current : "/usr/bin:/bin";
  }
  // An empty rest adds no colon, since an empty PATH entry means the current directory.
  return rest->empty() ? bin_.string() : bin_.string() + ":" + *rest;
}

std::vector<std::pair<std::string, std::string>> FakeEngine::variables() const {
  return {{variable, root_.string()}};
}

void FakeEngine::put_first_on_path() {
  // The outer optional says whether PATH was replaced, the inner one whether it was set before; a
  // second call keeps the first saved value.
  if (!saved_path_) {
    const char* current = std::getenv("PATH");
    saved_path_.emplace(current != nullptr ? std::optional<std::string>(current) : std::nullopt);
  }
  ::setenv("PATH", path(*saved_path_ ? **saved_path_ : std::string()).c_str(), 1);
  ::setenv(variable, root_.string().c_str(), 1);
}

}  // namespace zarnet_testing
