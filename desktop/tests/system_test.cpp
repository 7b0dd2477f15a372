/*
 * Checks what the desktop takes from the system around it: the computer's name, its data folder,
 * the entry that starts it at login, and starting itself again. Many functions take an
 * Environment, a lookup by name, so env_of can feed them made-up variables and leave the real ones
 * alone. Tests that need files work in a temporary folder, and the restart runs in a forked child
 * because a successful exec does not come back. One test needs desktop-file-validate on the search
 * path.
 */
#include "zarnet/system.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "desktop_support.hpp"

namespace zarnet {
namespace {

namespace fs = std::filesystem;

// The returned function owns its copy of the map. A name that is missing gives nullopt, but a name
// with an empty value gives an empty string, so tests can tell unset from empty.
Environment env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

using zarnet_test::read;

struct TempDir : zarnet_test::TempFolder {
  TempDir() : TempFolder("zarnet-desktop") {}
};

// HOSTNAME is tried first, then the system's name, then the fixed words. A value that is blank
// after trimming or is not UTF-8 counts as missing: "\xff\xfe" with "box" gives "box". Unicode
// spaces are trimmed as well, while a space inside the name stays.
TEST(ComputerName, TrimsAndFallsBack) {
  const struct {
    std::optional<std::string> hostname;
    std::optional<std::string> system;
    std::string expected;
  } cases[] = {
      {"studio", "box", "studio"},
      {"  studio\n", std::nullopt, "studio"},
      {"\u00a0\u3000studio\u2028", std::nullopt, "studio"},
      {"two words", std::nullopt, "two words"},
      {std::nullopt, "box", "box"},
      {"", " box ", "box"},
      {"   ", "box", "box"},
      {"\xff\xfe", "box", "box"},
      {std::nullopt, std::nullopt, "This computer"},
      {"", "", "This computer"},
      {" \t ", "\n", "This computer"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> values;
    if (c.hostname) values["HOSTNAME"] = *c.hostname;
    EXPECT_EQ(computer_name(env_of(values), c.system), c.expected) << c.hostname.value_or("(unset)");
  }
}

TEST(ComputerName, TheDefaultReadsThisMachine) {
  const char* saved = std::getenv("HOSTNAME");
  // The value is copied because setenv and unsetenv may invalidate what getenv returned; saved is
  // afterwards just compared with null.
  const std::string keep = saved != nullptr ? saved : "";
  ::setenv("HOSTNAME", "  from-env\n", 1);
  EXPECT_EQ(computer_name(), "from-env");
  ::unsetenv("HOSTNAME");
  // One byte less than the array, so a zero is left at the end even if the name is cut off.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(computer_name(), trim_white_space(host)->empty() ? "This computer" : *trim_white_space(host));
  if (saved != nullptr) ::setenv("HOSTNAME", keep.c_str(), 1);
}

TEST(DataFolder, FollowsXdgThenHome) {
  EXPECT_EQ(data_folder(env_of({{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}})), fs::path("/d/com.zarnet.desktop"));
  // A relative XDG_DATA_HOME is ignored, as if it were unset.
  EXPECT_EQ(data_folder(env_of({{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}})),
            fs::path("/h/.local/share/com.zarnet.desktop"));
  EXPECT_EQ(data_folder(env_of({{"HOME", "/h"}})), fs::path("/h/.local/share/com.zarnet.desktop"));
}

TEST(DataFolder, TheTemporaryFallbackIsPrivateAndNeverALink) {
  TempDir tmp;
  // With neither XDG_DATA_HOME nor HOME, the folder is made under TMPDIR.
  const auto env = env_of({{"TMPDIR", tmp.path.string()}});
  auto made = data_folder(env);
  ASSERT_EQ(made, tmp.path / "zarnet");
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link and describe its target.
  ASSERT_EQ(::lstat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(data_folder(env), made);  // found again

  fs::remove(*made);
  fs::create_directory(tmp.path / "elsewhere");
  fs::create_directory_symlink(tmp.path / "elsewhere", *made);
  // Refused although the link leads to a real folder of the same user.
  EXPECT_EQ(data_folder(env), std::nullopt);

  fs::remove(*made);
  fs::create_directory(*made);
  // This makes the mode 0705. A folder open to others is refused, not repaired.
  fs::permissions(*made, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(data_folder(env), std::nullopt);
}

TEST(StartAtLogin, TheEntryStartsTheProgramHidden) {
  EXPECT_EQ(StartAtLogin::entry("/opt/Zarnet/zarnet"),
            "[Desktop Entry]\nType=Application\nName=Zarnet\nExec=\"/opt/Zarnet/zarnet\" --hidden\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  // In the quotes ", `, $ and \ take a backslash, every backslash is doubled for the
  // file, and % is doubled.
  const auto odd = StartAtLogin::entry(R"(/a b/$x"`%\z)");
  ASSERT_TRUE(odd);
  EXPECT_NE(odd->find(R"(Exec="/a b/\\$x\\"\\`%%\\\\z" --hidden)" "\n"), std::string::npos) << *odd;
  // A newline would end the Exec line early, and the byte ff is not UTF-8; neither path gets an
  // entry.
  EXPECT_EQ(StartAtLogin::entry("/a\nb"), std::nullopt);
  EXPECT_EQ(StartAtLogin::entry("/\xff"), std::nullopt);
}

TEST(StartAtLogin, SetAndQueryAndTheEntryIsValid) {
  TempDir tmp;
  auto file = StartAtLogin::default_file(env_of({{"XDG_CONFIG_HOME", (tmp.path / "config").string()}}));
  ASSERT_EQ(file, tmp.path / "config/autostart/com.zarnet.desktop.desktop");
  EXPECT_EQ(StartAtLogin::default_file(env_of({{"HOME", "/h"}})), fs::path("/h/.config/autostart/com.zarnet.desktop.desktop"));

  // The space and the $ make the validator below see a quoted path. No such program exists, as the
  // entry needs just the text.
  const std::string program = (tmp.path / "odd dir/za$rnet").string();
  const StartAtLogin entry(*file, program);
  // No file yet means false, not an error.
  EXPECT_EQ(entry.enabled(), false);
  ASSERT_TRUE(entry.set(true));
  EXPECT_EQ(entry.enabled(), true);
  EXPECT_EQ(read(*file), *StartAtLogin::entry(program));
  EXPECT_EQ(std::system(("desktop-file-validate '" + file->string() + "'").c_str()), 0);
  ASSERT_TRUE(entry.set(true));  // again: still one entry
  ASSERT_TRUE(entry.set(false));
  EXPECT_EQ(entry.enabled(), false);
  EXPECT_TRUE(entry.set(false));  // nothing to remove is fine
}

TEST(StartAtLogin, AFolderThatCannotBeMadeIsAnError) {
  TempDir tmp;
  // A plain file stands where a parent folder would be needed, so the autostart folder cannot be
  // made.
  std::ofstream(tmp.path / "file") << "x";
  const StartAtLogin entry(tmp.path / "file/autostart/x.desktop", "/bin/zarnet");
  auto done = entry.set(true);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, error::Kind::StartAtLogin);
}

TEST(Restart, ExecRunsTheFileAtThePathInThisProcessWithTheSameArguments) {
  TempDir tmp;
  const fs::path record = tmp.path / "record";
  const fs::path script = tmp.path / "zarnet";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s|%s|%s\\n' \"$$\" \"$0\" \"$1\" \"$2\" > '" << record.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  // For a script with a #! line the system passes the file's path in place of the first argument,
  // so "zarnet-name" does not appear in the record below.
  const StartLine start{script.string(), {"zarnet-name", "--hidden", "x y"}};
  const pid_t child = ::fork();
  if (child == 0) {
    // Comes back only if the exec failed. _exit then ends the child with 99 and without running
    // the exit handlers it shares with the test program.
    exec_again(start);
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The script's own pid equals the forked one, so the program was replaced in the same process
  // and not started as a new one.
  EXPECT_EQ(read(record), std::to_string(child) + "|" + script.string() + "|--hidden|x y\n");

  const StartLine missing{(tmp.path / "gone").string(), {"zarnet"}};
  // Called without a fork: the missing file makes the exec fail, so the call returns its error
  // here.
  EXPECT_EQ(exec_again(missing).kind, error::Kind::Restart);
}

TEST(Restart, TheStartLineIsThisFile) {
  char arg0[] = "whatever";
  char arg1[] = "--hidden";
  char* argv[] = {arg0, arg1, nullptr};
  const auto start = start_line(2, argv);
  // The path comes from the running file and not from the first argument, which may be any text;
  // the arguments themselves are kept unchanged.
  EXPECT_EQ(start.path, fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(start.args, (std::vector<std::string>{"whatever", "--hidden"}));
}

}  // namespace
}  // namespace zarnet
