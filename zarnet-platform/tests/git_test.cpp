/*
 * Checks the arguments and environment that shield git from a user's configuration, the
 * recognition of bundle headers, and a private temporary folder that is removed with its holder.
 * The first three tests only compare values; the last one works on the real file system.
 */
#include "zarnet_platform/git.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

namespace zarnet_platform::git {
namespace {

TEST(GitShield, SettingsComeFirstThenTheCallersArguments) {
  // Git takes its own -c settings only before the subcommand, so they must stand in front. The
  // caller's trailing -c stays where it was.
  EXPECT_EQ(shielded({"status", "-c"}), (std::vector<std::string>{"-c", "credential.helper=", "-c",
                                                                   "core.hooksPath=/dev/null", "status", "-c"}));
}

TEST(GitShield, TheEnvironmentPointsEveryUserFileAtHome) {
  const auto set = environment("/h");
  // An absent name gives nullopt, which equals no string, so a missing variable fails differently
  // from an empty one.
  const auto value = [&](std::string_view name) -> std::optional<std::string> {
    const auto it = std::ranges::find_if(set, [&](const auto& pair) { return pair.first == name; });
    if (it == set.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(value("HOME"), "/h");
  EXPECT_EQ(value("XDG_CONFIG_HOME"), "/h");
  EXPECT_EQ(value("GIT_CONFIG_NOSYSTEM"), "1");
  EXPECT_EQ(value("GIT_CONFIG_GLOBAL"), "/dev/null");
  EXPECT_EQ(value("GIT_NO_REPLACE_OBJECTS"), "1");
  EXPECT_EQ(value("GIT_GRAFT_FILE"), "/h/grafts");
  EXPECT_EQ(value("GIT_TERMINAL_PROMPT"), "0");
}

TEST(GitShield, BundleSignatures) {
  for (const auto* bytes : {"# v2 git bundle\n", "# v3 git bundle\n@object-format=sha1\n"}) {
    EXPECT_TRUE(bundle_signature(bytes)) << bytes;
  }
  // Near misses: nothing at all, no line end, another version, a gitdir file, a leading space, and
  // a capital V.
  for (const auto* bytes : {"", "# v2 git bundle", "# v4 git bundle\n", "gitdir: ../other.git\n", " # v2 git bundle\n",
                            "# V2 git bundle\n"}) {
    EXPECT_FALSE(bundle_signature(bytes)) << bytes;
  }
  EXPECT_EQ(std::string_view("# v2 git bundle\n").size(), bundle_signature_size);
}

TEST(PrivateFolder, IsEmptyForItsUserAloneAndGoesWithEverythingInIt) {
  // Declared outside the block so that the path can still be checked after the folder's holders
  // are gone.
  std::filesystem::path path;
  {
    auto made = PrivateFolder::make("zarnet-test-");
    ASSERT_TRUE(made) << made.error().message();
    path = made->path();
    EXPECT_TRUE(std::filesystem::is_empty(path));
    EXPECT_TRUE(path.filename().string().starts_with("zarnet-test-"));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits, leaving read, write and search for the owner and nothing
    // for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::filesystem::create_directories(path / "a" / "b");
    std::ofstream(path / "a" / "b" / "c") << "x";
    // Both the moved-from and the new holder are destroyed at the end of the block.
    auto moved = std::move(*made);
    EXPECT_TRUE(std::filesystem::exists(path));  // the folder goes with its last holder only
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace zarnet_platform::git
