#pragma once
// A fake container engine for tests: one script, linked as `podman` and `docker` into a
// folder of its own, that records every call and answers from a per-test table.
//
//   zarnet_testing::FakeEngine engine;
//   engine.answer("info", 0, "true\n");                 // podman info … prints "true"
//   engine.put_first_on_path();                          // until the engine is released
//   ... code that runs podman ...
//   EXPECT_EQ(engine.calls()[0], (Argv{"podman", "info", "--format", "{{.Host.Security.Rootless}}"}));
//
// A program under test that runs in a process of its own finds the engine through
// `path()` and `variables()`, given to it in its environment.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarnet_testing {

using Argv = std::vector<std::string>;

class FakeEngine {
 public:
  FakeEngine();
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  // The answer to a subcommand: its first argument ("info") or its first two
  // ("network create", "volume rm"); the longer one is taken when both are given.
  void answer(std::string_view subcommand, int status, std::string_view out = {}, std::string_view err = {});
  // The program that `run --interactive …` runs in place of a container, with the
  // engine's standard streams and environment.
  void run_program(const std::filesystem::path& program);

  // Every call so far, in order: the engine's name, then its arguments.
  std::vector<Argv> calls() const;
  // The same without the options before each subcommand (Podman's
  // `--network-backend netavark`): the engine's name, the subcommand and the rest.
  std::vector<Argv> commands() const;

  // The folder holding `podman` and `docker`.
  const std::filesystem::path& bin() const { return bin_; }
  // PATH with that folder first, before `rest` (the process's PATH by default).
  std::string path(std::optional<std::string> rest = std::nullopt) const;
  // The variables the engine needs in its environment, besides PATH.
  std::vector<std::pair<std::string, std::string>> variables() const;
  // Sets PATH and the engine's variables in this process; the engine's release
  // puts them back.
  void put_first_on_path();

 private:
  std::filesystem::path root_;
  std::filesystem::path bin_;
  std::optional<std::optional<std::string>> saved_path_;
};

}  // namespace zarnet_testing
