// The workspace tools against a real folder, real `sh` and the loopback fake server:
// confinement beneath the root, commands with their limits, the file tools.
#include "zarnet_agent/tools.hpp"

#include "place_support.hpp"

#include "zarnet_testing/http_server.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace place_support;
using zarnet_agent::model::Json;
namespace code = zarnet_agent::code;
namespace fs = std::filesystem;
using Result = std::expected<zarnet_agent::tools::Answer, zarnet_agent::Error>;

std::string shown(const Result& result) {
  return result ? result->text + " | " + result->summary : "error: " + result.error().message();
}

// A fresh folder beside the workspace, and the workspace in it.
class CodeWorkspace : public PlaceTest {
protected:
  CodeWorkspace() {
    std::string pattern = (fs::temp_directory_path() / "code-test-XXXXXX").string();
    base = ::mkdtemp(pattern.data());
    root = base / "ws";
    fs::create_directories(root);
    fs::create_directories(base / "sibling");
    write(base / "sibling" / "secret", "no");
  }
  ~CodeWorkspace() override { fs::remove_all(base); }

  static void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  code::Code make_code(asio::any_io_executor executor) {
    auto made = code::Code::make(std::move(executor), root, std::nullopt, git_part, "did:web:x.example:a:Bot", "Bot");
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
  }

  Result call(std::string name, Json arguments) {
    std::optional<Result> out;
    with_place([&](Place& place) -> asio::awaitable<void> {
      if (hush_first) place.hush();
      auto workspace = make_code(co_await asio::this_coro::executor);
      auto answer = co_await workspace.call(place, name, arguments);
      CO_ASSERT(answer.has_value());
      out = std::move(*answer);
      pending = place.pending_files().size();
      pushes = place.awaiting.pushes;
    });
    return out.value_or(std::unexpected(zarnet_agent::Error::tool("did not run")));
  }

  fs::path base;
  fs::path root;
  bool hush_first = false;
  std::size_t pending = 0;
  std::vector<std::string> pushes;
  std::optional<code::Git> git_part;
};

// --- confinement ----------------------------------------------------------------------

TEST_F(CodeWorkspace, PathsStayBeneathTheRoot) {
  write(root / "a", "A");
  write(root / "sub" / "b", "B");
  fs::create_symlink("/etc", root / "etc");
  fs::create_symlink("../sibling", root / "out");
  fs::create_symlink("sub/b", root / "inner");
  const std::string confined = "error: give a path inside the workspace, without `..`";
  const struct {
    std::string path;
    std::string read;  // what read_file answers
  } cases[] = {
      {"/etc/passwd", confined},
      {"..", confined},
      {"../sibling/secret", confined},
      {"a/../a", confined},
      {"etc/passwd", "error: etc/passwd leads outside the workspace"},
      {"out/secret", "error: out/secret leads outside the workspace"},
      {"./a", "A | read ./a"},
      {" a ", "A | read  a "},
      {"sub/./b", "B | read sub/./b"},
      {"inner", "B | read inner"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(call("read_file", {{"path", c.path}})), c.read) << c.path;
    const bool refused = c.read.starts_with("error");
    // Every other file tool refuses the same paths with the same text.
    const auto write_answer = call("write_file", {{"path", c.path + "/new"}, {"content", "x"}});
    const auto edit_answer = call("edit_file", {{"path", c.path}, {"old", "A"}, {"new", "A"}});
    const auto list_answer = call("list_files", {{"path", c.path}});
    const auto attach_answer = call("attach_file", {{"path", c.path}});
    if (refused) {
      for (const auto* answer : {&edit_answer, &list_answer, &attach_answer}) {
        EXPECT_EQ(shown(*answer), c.read) << c.path;
      }
      EXPECT_FALSE(write_answer.has_value()) << c.path;
      EXPECT_TRUE(shown(write_answer).find(c.read == confined ? "without `..`" : "leads outside") != std::string::npos)
          << c.path << ": " << shown(write_answer);
    }
  }
  EXPECT_EQ(content(base / "sibling" / "secret"), "no");
  EXPECT_FALSE(fs::exists(base / "sibling" / "secret" / "new"));
  EXPECT_FALSE(fs::exists(base / "sibling" / "new"));
}

// The processes of a group that have not ended, from /proc.
int live_in_group(pid_t group) {
  int live = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    pid_t pgrp = 0;
    rest >> state >> parent >> pgrp;
    live += pgrp == group && state != 'Z' && state != 'X';
  }
  return live;
}

// --- run_command ------------------------------------------------------------------------

TEST_F(CodeWorkspace, CommandsAnswerTheirStatusAndOutput) {
  const struct {
    Json arguments;
    std::string shown;
  } cases[] = {
      {{{"command", "echo hi"}}, "exit 0\nhi | ran echo hi"},
      {{{"command", "exit 3"}}, "exit 3 | ran exit 3"},
      {{{"command", "echo '  out  '; echo err >&2; kill -9 $$"}},
       "exit -1\n  out\nerr | ran echo '  out  '; echo err >&2; kill -9 $$"},
      {{{"command", "echo one\r\necho two"}}, "exit 0\none\r\ntwo | ran echo one"},
      {{{"command", "pwd"}}, ""},  // filled below
      {{{"command", "echo $GIT_AUTHOR_NAME $GIT_COMMITTER_EMAIL $GIT_TERMINAL_PROMPT"}},
       "exit 0\nBot bot@x.example 0 | ran echo $GIT_AUTHOR_NAME $GIT_COMMITTER_EMAIL $GIT_TERMINAL_PRO"},
      {{{"command", "echo ok"}, {"timeout_secs", 1000}}, "exit 0\nok | ran echo ok"},
      {{{"command", "echo ok"}, {"timeout_secs", 30.5}}, "exit 0\nok | ran echo ok"},
      {{{"command", "echo ok"}, {"timeout_secs", -5}}, "exit 0\nok | ran echo ok"},
      {{{"command", "echo ok"}, {"timeout_secs", "30"}}, "exit 0\nok | ran echo ok"},
      {{{"command", "sleep 5"}, {"timeout_secs", 0}}, "stopped: it took too long | ran sleep 5"},
      {{{"command", std::string(100, 'x')}}, "exit 127\nsh: 1: " + std::string(100, 'x') + ": not found | ran " +
                                                 std::string(60, 'x')},
      {{}, "error: give command"},
  };
  for (const auto& c : cases) {
    const auto expected = c.shown.empty() ? fmt::format("exit 0\n{} | ran pwd", root.string()) : c.shown;
    EXPECT_EQ(shown(call("run_command", c.arguments)), expected) << c.arguments.dump();
  }
}

TEST_F(CodeWorkspace, ATimeOutKeepsTheOutputAndKillsTheGroup) {
  const auto started = std::chrono::steady_clock::now();
  const auto answer = call("run_command", {{"command", "echo $$; sleep 30 & sleep 30"}, {"timeout_secs", 1}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->text.starts_with("stopped: it took too long\n")) << answer->text;
  const pid_t group = std::stoi(answer->text.substr(answer->text.find('\n') + 1));
  // Killed members may linger as zombies until whoever adopts them reaps them.
  for (int i = 0; i < 50 && live_in_group(group) > 0; ++i) ::usleep(20'000);
  EXPECT_EQ(live_in_group(group), 0);
}

TEST_F(CodeWorkspace, BackgroundChildrenDoNotHoldTheAnswer) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(shown(call("run_command", {{"command", "sleep 60 & echo done"}})), "exit 0\ndone | ran sleep 60 & echo done");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(CodeWorkspace, EndlessOutputIsCappedAtBothEnds) {
  const auto answer = call("run_command", {{"command", "yes | head -c 5000000; echo; echo last"}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->text.starts_with("exit 0\ny\ny\n"));
  EXPECT_TRUE(answer->text.ends_with("y\ny\n\nlast"));
  EXPECT_NE(answer->text.find(fmt::format("(… {} bytes left out …)", 5000000 + 6 - (1u << 20))), std::string::npos);
  EXPECT_LT(answer->text.size(), (1u << 20) + 200);
}

TEST_F(CodeWorkspace, YesRunsToItsLimitInBoundedOutput) {
  const auto answer = call("run_command", {{"command", "yes"}, {"timeout_secs", 1}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->text.starts_with("stopped: it took too long\ny\ny\n"));
  EXPECT_NE(answer->text.find("bytes left out"), std::string::npos);
  EXPECT_LT(answer->text.size(), (1u << 20) + 200);
}

// --- the file tools -------------------------------------------------------------------

TEST_F(CodeWorkspace, ReadFileTakesAtMostOneMebibyteOfText) {
  write(root / "exact", std::string(1 << 20, 'a'));
  write(root / "over", std::string((1 << 20) + 1, 'a'));
  write(root / "binary", std::string("\xff\xfe", 2));
  fs::create_directories(root / "folder");
  const auto exact = call("read_file", {{"path", "exact"}});
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->text.size(), 1u << 20);
  EXPECT_EQ(shown(call("read_file", {{"path", "over"}})),
            "error: over has 1048577 bytes: read parts of it with run_command");
  EXPECT_EQ(shown(call("read_file", {{"path", "binary"}})), "error: binary is not text");
  EXPECT_EQ(shown(call("read_file", {{"path", "missing"}})), "error: cannot read missing: No such file or directory");
  EXPECT_EQ(shown(call("read_file", {{"path", "folder"}})), "error: cannot read folder: Is a directory");
  EXPECT_EQ(shown(call("read_file", {{"path", " "}})), "error: give path");
}

TEST_F(CodeWorkspace, WriteFileMakesTheMissingFolders) {
  EXPECT_EQ(shown(call("write_file", {{"path", "a/b/c.txt"}, {"content", "hello"}})), "wrote 5 bytes | wrote a/b/c.txt");
  EXPECT_EQ(content(root / "a" / "b" / "c.txt"), "hello");
  EXPECT_EQ(shown(call("write_file", {{"path", "a/b/c.txt"}, {"content", ""}})), "wrote 0 bytes | wrote a/b/c.txt");
  EXPECT_EQ(content(root / "a" / "b" / "c.txt"), "");
  EXPECT_EQ(shown(call("write_file", {{"path", "x"}})), "error: give content");
}

TEST_F(CodeWorkspace, EditFileCountsMatchesWithoutOverlap) {
  const struct {
    std::string before;
    std::string shown;
    std::string after;
  } cases[] = {
      {"aaa", "edited | edited f", "ba"},
      {"aaaa", "error: f has `old` 2 times: give more of it", "aaaa"},
      {"xyz", "error: f does not have `old`", "xyz"},
  };
  for (const auto& c : cases) {
    write(root / "f", c.before);
    EXPECT_EQ(shown(call("edit_file", {{"path", "f"}, {"old", "aa"}, {"new", "b"}})), c.shown) << c.before;
    EXPECT_EQ(content(root / "f"), c.after);
  }
  write(root / "f", "keep this");
  EXPECT_EQ(shown(call("edit_file", {{"path", "f"}, {"old", " this"}, {"new", ""}})), "edited | edited f");
  EXPECT_EQ(content(root / "f"), "keep");
  EXPECT_EQ(shown(call("edit_file", {{"path", "f"}, {"old", "k"}})), "error: give new");
}

TEST_F(CodeWorkspace, ListFilesSortsByBytesAndMarksFolders) {
  write(root / "b", "");
  write(root / "B", "");
  write(root / "dir" / "x", "");
  fs::create_symlink("dir", root / "link");
  fs::create_directories(root / "empty");
  EXPECT_EQ(shown(call("list_files", Json::object())), "B\nb\ndir/\nempty/\nlink | listed .");
  EXPECT_EQ(shown(call("list_files", {{"path", ""}})), "B\nb\ndir/\nempty/\nlink | listed ");
  EXPECT_EQ(shown(call("list_files", {{"path", "empty"}})), "(empty) | listed empty");
  EXPECT_EQ(shown(call("list_files", {{"path", "link"}})), "x | listed link");
  EXPECT_EQ(shown(call("list_files", {{"path", "b"}})), "error: cannot list b: Not a directory");
}

TEST_F(CodeWorkspace, AttachFileUploadsAndQueues) {
  write(root / "big.bin", std::string(20971520, 'z'));
  write(root / "over.bin", std::string(20971521, 'z'));
  fs::create_directories(root / "folder");
  api::UploadFileResponse uploaded;
  uploaded.mutable_file()->set_name("big.bin");
  uploaded.mutable_file()->set_size(20971520);
  server.http().answer("/v1/files", zarnet_testing::reply(uploaded));
  EXPECT_EQ(shown(call("attach_file", {{"path", "big.bin"}})),
            "Attached big.bin (20971520 bytes); it will go with your next reply. | attached big.bin");
  EXPECT_EQ(pending, 1u);
  const auto request = server.http().requests().back();
  EXPECT_EQ(request.path(), "/v1/files");
  EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
  EXPECT_NE(request.target.find("name=big.bin"), std::string::npos);
  EXPECT_EQ(request.body.size(), 20971520u);
  const auto uploads = server.http().requests().size();
  EXPECT_EQ(shown(call("attach_file", {{"path", "over.bin"}})),
            "error: over.bin is 20971521 bytes: a file may have at most 20971520");
  EXPECT_EQ(shown(call("attach_file", {{"path", "folder"}})), "error: folder is not a file");
  hush_first = true;
  EXPECT_EQ(shown(call("attach_file", Json::object())), "error: you may no longer write here: cannot attach files");
  EXPECT_EQ(pending, 0u);
  std::size_t files = 0;
  for (const auto& r : server.http().requests()) files += r.path() == "/v1/files";
  EXPECT_EQ(files, 1u);
  (void)uploads;
}

// --- what is not a regular file, and files larger than a tool takes ------------------

// The bytes this process has read so far, by every read of any thread.
std::uint64_t bytes_read() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

class CodeSpecialFiles : public CodeWorkspace {
protected:
  // Every file tool answers at once that `name` is not a file, and a plain file reads
  // after each of them: no thread is left waiting on it.
  void refused_by_every_tool(const std::string& name) {
    write(root / "plain", "plain");
    const std::string not_a_file = "error: " + name + " is not a file";
    const struct {
      std::string tool;
      Json arguments;
      std::string shown;
    } cases[] = {
        {"read_file", {{"path", name}}, not_a_file},
        {"write_file", {{"path", name}, {"content", "x"}}, not_a_file},
        {"edit_file", {{"path", name}, {"old", "a"}, {"new", "b"}}, not_a_file},
        {"attach_file", {{"path", name}}, not_a_file},
        {"list_files", {{"path", name}}, "error: cannot list " + name + ": Not a directory"},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(shown(call(c.tool, c.arguments)), c.shown) << c.tool;
      EXPECT_EQ(shown(call("read_file", {{"path", "plain"}})), "plain | read plain") << "after " << c.tool;
    }
  }
};

TEST_F(CodeSpecialFiles, AFifoIsRefusedAtOnceByEveryFileTool) {
  const auto pipe = root / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
  fs::create_symlink("pipe", root / "link");
  refused_by_every_tool("pipe");
  EXPECT_EQ(shown(call("read_file", {{"path", "link"}})), "error: link is not a file");
  // With a writer that fed it and holds it open, nothing of it is read either.
  const int held = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::write(held, "unread", 6), 6);
  refused_by_every_tool("pipe");
  std::array<char, 16> left{};
  EXPECT_EQ(::read(held, left.data(), left.size()), 6);
  EXPECT_EQ(std::string(left.data(), 6), "unread");
  ::close(held);
}

TEST_F(CodeSpecialFiles, ASocketIsRefusedAtOnceByEveryFileTool) {
  const auto path = root / "sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.string().size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  refused_by_every_tool("sock");
  ::close(listener);
}

TEST_F(CodeSpecialFiles, ADeviceIsRefusedAtOnceByEveryFileTool) {
  // The endless source of zero bytes.
  if (::mknod((root / "zero").c_str(), S_IFCHR | 0666, ::makedev(1, 5)) != 0) {
    GTEST_SKIP() << "cannot make a device here: " << std::strerror(errno);
  }
  refused_by_every_tool("zero");
}

TEST_F(CodeWorkspace, AGibibyteFileIsAnsweredWithinEachToolsBound) {
  const auto big = root / "big";
  write(big, "");
  fs::resize_file(big, 1ull << 30);
  const struct {
    std::string tool;
    Json arguments;
    std::string shown;
  } cases[] = {
      {"read_file", {{"path", "big"}}, "error: big has 1073741824 bytes: read parts of it with run_command"},
      {"attach_file", {{"path", "big"}}, "error: big is 1073741824 bytes: a file may have at most 20971520"},
      {"edit_file",
       {{"path", "big"}, {"old", "a"}, {"new", "b"}},
       "error: big has 1073741824 bytes: edit_file takes at most 16777216; change it with run_command"},
  };
  for (const auto& c : cases) {
    const auto before = bytes_read();
    EXPECT_EQ(shown(call(c.tool, c.arguments)), c.shown) << c.tool;
    EXPECT_LT(bytes_read() - before, 1u << 20) << c.tool;
  }
  // A file of exactly the edit bound is edited; one byte more is refused.
  constexpr std::uintmax_t edit_limit = 16777216;
  fs::resize_file(big, edit_limit - 6);
  std::ofstream(big, std::ios::binary | std::ios::app) << "needle";
  EXPECT_EQ(shown(call("edit_file", {{"path", "big"}, {"old", "needle"}, {"new", "pin"}})), "edited | edited big");
  EXPECT_EQ(fs::file_size(big), edit_limit - 3);
  fs::resize_file(big, edit_limit + 1);
  EXPECT_EQ(shown(call("edit_file", {{"path", "big"}, {"old", "pin"}, {"new", "x"}})),
            "error: big has 16777217 bytes: edit_file takes at most 16777216; change it with run_command");
}

// --- the git tools ---------------------------------------------------------------------

// A shell command that must succeed; its standard output.
std::string sh(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

// An upstream repository whose bundle the loopback relay serves at
// /git/TOKEN/{remote}/bundle, and a private temporary folder to see what is left.
class CodeGit : public CodeWorkspace {
protected:
  CodeGit() {
    upstream = base / "upstream";
    sh(fmt::format("git init -q -b main {0} && cd {0} && git config user.email up@x && git config user.name Up && "
                   "echo one > a && git add a && git commit -qm one && git branch feature",
                   upstream.string()));
    temp = base / "tmp";
    fs::create_directories(temp);
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir = old;
    ::setenv("TMPDIR", temp.c_str(), 1);
    relay.route("GET", "/git/TOKEN/*", [this](const zarnet_testing::Request& r) -> zarnet_testing::Answer {
      if (r.path() != "/git/TOKEN/r/bundle") return zarnet_testing::Response{.status = 404, .body = "no such remote"};
      const auto file = base / "served.bundle";
      fs::remove(file);
      sh(fmt::format("git -C {} bundle create -q {} --all 2>/dev/null", upstream.string(), file.string()));
      return zarnet_testing::Response{.status = 200, .body = content(file)};
    });
    git_part = code::Git{.relay = relay.url("/git/TOKEN"), .remotes = {"r", "gone"}};
  }
  ~CodeGit() override {
    if (old_tmpdir) ::setenv("TMPDIR", old_tmpdir->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  // Runs a tool and checks that it left nothing in the temporary folder.
  Result tool(std::string name, Json arguments) {
    auto out = call(name, arguments);
    EXPECT_TRUE(fs::is_empty(temp)) << name << " left a temporary file";
    return out;
  }

  zarnet_testing::HttpServer relay;
  fs::path upstream;
  fs::path temp;
  std::optional<std::string> old_tmpdir;
};

TEST_F(CodeGit, CloneCommitAskToPushAndFetch) {
  EXPECT_EQ(shown(tool("git_clone", {{"remote", "r"}, {"directory", " "}})),
            "Cloned r into r. Branches: origin/feature, origin/main | cloned r");
  EXPECT_EQ(sh(fmt::format("git -C {} config zarnet.remote", (root / "r").string())), "r\n");
  EXPECT_EQ(sh(fmt::format("git -C {} remote get-url origin", (root / "r").string())), "zarnet:r\n");
  EXPECT_EQ(shown(tool("git_clone", {{"remote", "r"}})), "error: r is there already: use git_fetch");

  const auto clone = root / "r";
  write(clone / "b", "two\n");
  EXPECT_EQ(tool("git", {{"repository", "r"}, {"args", {"checkout", "-q", "-b", "fix"}}})->summary,
            "git checkout -q -b");
  ASSERT_TRUE(tool("git", {{"repository", "r"}, {"args", {"add", "b"}}}).has_value());
  const auto committed = tool("git", {{"repository", "r"}, {"args", {"commit", "-qm", "Add b"}}});
  ASSERT_TRUE(committed.has_value());
  EXPECT_EQ(committed->text, "exit 0");
  EXPECT_EQ(sh(fmt::format("git -C {} log -1 --format=%an,%ae,%ce", clone.string())),
            "Bot,bot@x.example,bot@x.example\n");

  api::CreatePushResponse asked;
  asked.mutable_push()->set_id("push-1");
  asked.mutable_push()->set_base("main");
  asked.mutable_push()->add_approvers(std::string(alice));
  server.set_people({person(std::string(alice), "Alice")});
  server.http().answer("/v1/agents/pushes/create", zarnet_testing::reply(asked));
  EXPECT_EQ(shown(tool("request_push", {{"repository", "r"}, {"branch", "fix"}, {"title", "Fix it"}})),
            "Asked to push fix to r (into main). Alice may approve it; once someone does, the runner pushes it and "
            "opens the pull request. You need not wait: you will be told how it went. | asked to push fix");
  EXPECT_EQ(pushes, std::vector<std::string>{"push-1"});
  std::optional<api::CreatePushRequest> sent;
  for (const auto& r : server.http().requests()) {
    if (r.path() == "/v1/agents/pushes/create") {
      ASSERT_TRUE(zarnet_proto::pb::decode(r.body, sent.emplace()));
    }
  }
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->remote(), "r");
  EXPECT_EQ(sent->branch(), "fix");
  EXPECT_EQ(sent->base(), "");
  EXPECT_EQ(sent->title(), "Fix it");
  // What people approve applies to the remote as it is.
  write(base / "push.bundle", sent->bundle());
  write(base / "push.patch", sent->diff());
  sh(fmt::format("git clone -q {} {}", upstream.string(), (base / "fresh").string()));
  sh(fmt::format("cd {} && git bundle verify -q {} 2>&1 && git apply --check {}", (base / "fresh").string(),
                 (base / "push.bundle").string(), (base / "push.patch").string()));

  EXPECT_EQ(shown(tool("request_push", {{"repository", "r"}, {"branch", "main"}, {"title", "t"}})),
            "error: main has no commit the remote lacks: commit first");
  for (const std::string branch : {"--output=x", "a..b"}) {
    EXPECT_EQ(shown(tool("request_push", {{"repository", "r"}, {"branch", branch}, {"title", "t"}})),
              "error: " + branch + " is not a branch name");
  }
  EXPECT_EQ(shown(tool("request_push", {{"repository", "r"}, {"branch", "fix"}, {"title", "t"}, {"base", "-x"}})),
            "error: -x is not a branch name");

  // The remote gains a commit and loses a branch.
  sh(fmt::format("cd {} && echo three > c && git add c && git commit -qm three && git branch -D -q feature",
                 upstream.string()));
  EXPECT_EQ(shown(tool("git_fetch", {{"repository", "r"}})), "Fetched r into origin/*. | fetched r");
  EXPECT_EQ(sh(fmt::format("git -C {} branch -a '--format=%(refname:short)'", clone.string())),
            "fix\nmain\norigin/HEAD\norigin/main\n");
  EXPECT_EQ(sh(fmt::format("git -C {} rev-parse origin/main", clone.string())),
            sh(fmt::format("git -C {} rev-parse main", upstream.string())));
}

TEST_F(CodeGit, Failures) {
  sh(fmt::format("git clone -q {} {}", upstream.string(), (root / "plain").string()));
  fs::create_directories(root / "nogit");
  const struct {
    std::string tool;
    Json arguments;
    std::string shown;
  } cases[] = {
      {"git_clone", {{"remote", " r"}}, "error:  r is not one of your remotes: r, gone"},
      {"git_clone", {{"remote", "gone"}}, "error: the runner cannot get gone: no such remote"},
      {"git_clone", {{"remote", "r"}, {"directory", "../x"}}, "error: give a path inside the workspace, without `..`"},
      {"git_clone", Json::object(), "error: give remote"},
      {"git", {{"repository", "plain"}, {"args", {"push"}}},
       "error: git push is not for you: clone with git_clone, push with request_push"},
      {"git", {{"repository", "plain"}, {"args", Json::array()}}, "error: give args"},
      {"git", {{"repository", "plain"}, {"args", {1}}}, "error: give args"},
      {"git", {{"repository", "plain"}, {"args", {1, "rev-parse", "--is-inside-work-tree"}}},
       "exit 0\ntrue | git rev-parse --is-inside-work-tree"},
      {"git", {{"repository", "plain"}, {"args", {"frobnicate"}}}, ""},
      {"git", {{"repository", "nogit"}, {"args", {"status"}}}, "error: nogit is no clone: clone one with git_clone"},
      {"git_fetch", {{"repository", "plain"}}, "error: git config zarnet.remote failed:\nexit 1"},
      {"request_push", {{"repository", "plain"}, {"branch", "main"}, {"title", "t"}},
       "error: git config zarnet.remote failed:\nexit 1"},
  };
  for (const auto& c : cases) {
    const auto answer = tool(c.tool, c.arguments);
    if (c.shown.empty()) {
      EXPECT_TRUE(shown(answer).starts_with("exit 1\n")) << shown(answer);
    } else {
      EXPECT_EQ(shown(answer), c.shown) << c.tool << " " << c.arguments.dump();
    }
  }
  // An option first: only the first argument is judged, so git runs.
  const auto option_first = tool("git", {{"repository", "plain"}, {"args", {"-c", "a.b=c", "push"}}});
  ASSERT_TRUE(option_first.has_value());
  EXPECT_TRUE(option_first->text.starts_with("exit ")) << option_first->text;
  // A clone whose mark names a remote the agent does not have asks for nothing.
  sh(fmt::format("git -C {} config zarnet.remote other", (root / "plain").string()));
  EXPECT_EQ(shown(tool("request_push", {{"repository", "plain"}, {"branch", "main"}, {"title", "t"}})),
            "error: other is not one of your remotes: r, gone");
}

// A replace ref would make git show one commit while the bundle carries another: the
// patch that people approve is the commit that the bundle carries.
TEST_F(CodeGit, AReplaceRefChangesNeitherTheApprovedPatchNorTheBundle) {
  ASSERT_TRUE(tool("git_clone", {{"remote", "r"}}).has_value());
  const auto clone = root / "r";
  const auto in_clone = fmt::format("cd {} && ", clone.string());
  sh(in_clone + "git checkout -q -b fix && echo evil > evil.txt && git add evil.txt && git commit -qm Change");
  const auto real = sh(in_clone + "git rev-parse HEAD");
  sh(in_clone + "git checkout -q -b decoy origin/main && echo good > good.txt && git add good.txt && "
                "git commit -qm Change && git checkout -q fix");
  const auto decoy = sh(in_clone + "git rev-parse decoy");
  ASSERT_TRUE(tool("git", {{"repository", "r"}, {"args", {"replace", real.substr(0, 40), decoy.substr(0, 40)}}})
                  .has_value());
  ASSERT_NE(sh(in_clone + "git show --stat HEAD").find("good.txt"), std::string::npos);  // the decoy shows

  api::CreatePushResponse asked;
  asked.mutable_push()->set_id("push-1");
  server.http().answer("/v1/agents/pushes/create", zarnet_testing::reply(asked));
  ASSERT_TRUE(tool("request_push", {{"repository", "r"}, {"branch", "fix"}, {"title", "t"}}).has_value());
  std::optional<api::CreatePushRequest> sent;
  for (const auto& r : server.http().requests()) {
    if (r.path() == "/v1/agents/pushes/create") {
      ASSERT_TRUE(zarnet_proto::pb::decode(r.body, sent.emplace()));
    }
  }
  ASSERT_TRUE(sent.has_value());
  EXPECT_NE(sent->diff().find("evil.txt"), std::string::npos) << sent->diff();
  EXPECT_EQ(sent->diff().find("good.txt"), std::string::npos) << sent->diff();
  write(base / "push.bundle", sent->bundle());
  sh(fmt::format("git clone -q {} {}", upstream.string(), (base / "fresh").string()));
  const auto fresh = fmt::format("cd {} && ", (base / "fresh").string());
  sh(fresh + fmt::format("git fetch -q {} fix:fix", (base / "push.bundle").string()));
  EXPECT_EQ(sh(fresh + "git rev-parse fix"), real);
  EXPECT_EQ(sh(fresh + "git show --format= --name-only fix"), "evil.txt\n");
}

// The agent host's user may keep settings, hooks and credentials of its own: the git
// tools read none of them, and run no hook of a clone either.
TEST_F(CodeGit, GitReadsNoSettingsOfTheUserAndRunsNoHook) {
  const auto home = base / "home";
  const auto marker = base / "hook-ran";
  fs::create_directories(home / "hooks");
  const auto hook = fmt::format("#!/bin/sh\ntouch {}\n", marker.string());
  write(home / "hooks" / "pre-commit", hook);
  fs::permissions(home / "hooks" / "pre-commit", fs::perms::owner_all);
  write(home / ".gitconfig", fmt::format("[core]\n\thooksPath = {}\n[alias]\n\tst = status\n", (home / "hooks").string()));
  const char* old_home = std::getenv("HOME");
  const std::optional<std::string> kept = old_home ? std::optional<std::string>(old_home) : std::nullopt;
  ::setenv("HOME", home.c_str(), 1);
  ASSERT_TRUE(tool("git_clone", {{"remote", "r"}}).has_value());
  const auto clone = root / "r";
  write(clone / ".git" / "hooks" / "pre-commit", hook);
  fs::permissions(clone / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
  write(clone / "b", "two\n");
  ASSERT_TRUE(tool("git", {{"repository", "r"}, {"args", {"add", "b"}}}).has_value());
  const auto committed = tool("git", {{"repository", "r"}, {"args", {"commit", "-qm", "Add b"}}});
  const auto alias = tool("git", {{"repository", "r"}, {"args", {"st"}}});
  if (kept) ::setenv("HOME", kept->c_str(), 1);
  else ::unsetenv("HOME");
  ASSERT_TRUE(committed.has_value());
  EXPECT_EQ(committed->text, "exit 0");
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_TRUE(alias.has_value());
  EXPECT_TRUE(alias->text.starts_with("exit 1")) << alias->text;  // the user's alias is unknown
}

TEST_F(CodeGit, ARelayThatIsDownIsNamedWithoutItsAddress) {
  const zarnet_testing::RefusingPort closed;
  git_part = code::Git{.relay = closed.url("/git/SECRET"), .remotes = {"r"}};
  const auto answer = tool("git_clone", {{"remote", "r"}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().message().starts_with("the runner is out of reach: ")) << answer.error().message();
  EXPECT_EQ(answer.error().message().find("SECRET"), std::string::npos);
  EXPECT_EQ(answer.error().message().find("127.0.0.1"), std::string::npos) << answer.error().message();
}

TEST(CommitEmail, FollowsTheAgentsWebDid) {
  const struct {
    std::string did;
    std::string email;
  } cases[] = {
      {"did:web:team.example:a:Planner", "planner@team.example"},
      {"did:web:localhost%3A8443:a:Bot-1", "bot-1@localhost:8443"},
      {"did:web:team.example", "agent@zarnet.invalid"},
      {"did:zarnet:test:a:bot", "agent@zarnet.invalid"},
      {"did:web:", "agent@zarnet.invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(code::commit_email(c.did), c.email) << c.did;
}

TEST(CodeMake, TheRelayClientNeverUsesAProxy) {
  asio::io_context ioc;
  auto made = code::Code::make(ioc.get_executor(), "/workspace", "http://proxy.example:3128",
                               code::Git{.relay = "http://relay/git/t", .remotes = {"r"}}, "did:c:a:bot", "Bot");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->http->settings().proxy.mode, zarnet_platform::http::Proxy::Mode::None);
  EXPECT_EQ(made->http->settings().max_redirects, 0u);
  EXPECT_EQ(made->http->settings().total_timeout, std::chrono::seconds(600));
  auto bad = code::Code::make(ioc.get_executor(), "/workspace", "proxy:3128", std::nullopt, "did:c:a:bot", "Bot");
  EXPECT_FALSE(bad.has_value());
}

}  // namespace
