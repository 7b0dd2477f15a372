#pragma once
// How these programs run git on what others hand them (bundles, workspaces, remotes):
// git reads no configuration of the machine or the user, no netrc and no replace
// refs or grafts, and runs no hook or credential helper.
//
//   auto home = zarnet_platform::git::PrivateFolder::make("zarnet-git-home-");
//   auto args = zarnet_platform::git::shielded(std::move(caller_args));  // "-c" first
//   for (auto& pair : zarnet_platform::git::environment(home->path())) command.env.push_back(pair);
//
// HOME is an empty folder of its own for each run: git's user files and curl's netrc
// are looked for there, so a run never reads the user's ~/.gitconfig or ~/.netrc
// whatever else the environment says.

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace zarnet_platform::git {

// Settings given as "-c NAME=VALUE" before every command. An empty hooksPath would
// make git look for hooks in the root folder; /dev/null holds none.
inline constexpr std::array<std::string_view, 2> settings{"credential.helper=", "core.hooksPath=/dev/null"};

// The settings, each after a "-c", then `args`.
std::vector<std::string> shielded(std::vector<std::string> args);

// Variables to set over git's environment: HOME and XDG_CONFIG_HOME at `home`, no
// system or global configuration, replace refs and grafts off, no terminal prompt.
std::vector<std::pair<std::string, std::string>> environment(const std::filesystem::path& home);

// Whether the bytes begin as a git bundle does ("# v2 git bundle" or v3, and a line
// feed). Anything else git takes for the path of a repository when it is given as a
// bundle: a "gitdir: ..." file would lead it to another repository.
bool bundle_signature(std::string_view bytes);
// The length of that first line.
inline constexpr std::size_t bundle_signature_size = 16;

// A folder made empty for this user alone (mode 0700) in the system's temporary
// folder, removed with everything in it when its holder goes.
class PrivateFolder {
 public:
  static std::expected<PrivateFolder, std::error_code> make(std::string_view prefix);

  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&& other) noexcept;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
  void remove();

  std::filesystem::path path_;
};

}  // namespace zarnet_platform::git
