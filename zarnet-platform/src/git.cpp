#include "zarnet_platform/git.hpp"

#include <stdlib.h>

#include <cerrno>

namespace zarnet_platform::git {

std::vector<std::string> shielded(std::vector<std::string> args) {
  std::vector<std::string> all;
  all.reserve(2 * settings.size() + args.size());
  for (const auto setting : settings) {
    all.emplace_back("-c");
    all.emplace_back(setting);
  }
  std::move(args.begin(), args.end(), std::back_inserter(all));
  return all;
}

std::vector<std::pair<std::string, std::string>> environment(const std::filesystem::path& home) {
  return {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", home.string()},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      // A replace ref or a graft would let a commit show one content and carry another.
      // The graft file is one that is never made: any file there, /dev/null too, has
      // git warn that grafts are going away.
      {"GIT_NO_REPLACE_OBJECTS", "1"},
      {"GIT_GRAFT_FILE", (home / "grafts").string()},
      {"GIT_TERMINAL_PROMPT", "0"},
  };
}

bool bundle_signature(std::string_view bytes) {
  return bytes.starts_with("# v2 git bundle\n") || bytes.starts_with("# v3 git bundle\n");
}

std::expected<PrivateFolder, std::error_code> PrivateFolder::make(std::string_view prefix) {
  std::error_code error;
  const auto base = std::filesystem::temp_directory_path(error);
  if (error) return std::unexpected(error);
  auto pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
  return PrivateFolder(std::filesystem::path(pattern));
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

PrivateFolder::~PrivateFolder() { remove(); }

void PrivateFolder::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace zarnet_platform::git
