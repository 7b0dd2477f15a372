#include "zarnet_platform/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "zarnet_platform/secret.hpp"

extern char** environ;

namespace zarnet_platform {
namespace {

using namespace std::chrono;

struct Run {
  std::string out;
  std::string err;
};

// Runs the probe program with exactly the given environment and collects what it writes.
Run run_probe(const std::vector<std::string>& env, const char* arg = "stderr") {
  int out_pipe[2];
  int err_pipe[2];
  EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(ZARNET_LOG_PROBE), const_cast<char*>(arg), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, ZARNET_LOG_PROBE, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  const auto drain = [](int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return s;
  };
  Run run;
  run.out = drain(out_pipe[0]);
  run.err = drain(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return run;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The line without its time stamp, after checking that the stamp is there.
std::string without_time(const std::string& line) {
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (.*)$)");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(line, m, stamp)) << line;
  return m.size() > 1 ? m[1].str() : line;
}

const std::string error_line = "ERROR zarnet_agent_host: the host failed error=\"no launch on the standard input\"";
const std::string warn_line = " WARN zarnet_runner::relay: the model is out of reach error=\"the request timed out\"";
const std::string info_line = " INFO zarnet_runner: runner started session=s-1 count=3 ok=true";
const std::string relay_debug_line =
    "DEBUG zarnet_runner::relay: route opened text=\"two words\\nand a line\" empty=\"\"";
const std::string agent_debug_line = "DEBUG zarnet_agent::session: turn started";
const std::string trace_line = "TRACE zarnet_agent::place: reading";

TEST(LogProgram, FiltersByDirectivesAndFallsBackToInfo) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> lines;
  };
  const std::vector<std::string> info_and_up = {error_line, warn_line, info_line};
  const Case cases[] = {
      {{"NO_COLOR=1"}, info_and_up},
      {{"NO_COLOR=1", "ZARNET_LOG=info"}, info_and_up},
      {{"NO_COLOR=1", "ZARNET_LOG=info,zarnet_runner=debug"}, {error_line, warn_line, info_line, relay_debug_line}},
      {{"NO_COLOR=1", "ZARNET_LOG=warn,zarnet_agent=trace"}, {error_line, warn_line, agent_debug_line, trace_line}},
      // The longest matching target decides.
      {{"NO_COLOR=1", "ZARNET_LOG=debug,zarnet_runner=error,zarnet_runner::relay=warn"},
       {error_line, warn_line, agent_debug_line}},
      {{"NO_COLOR=1", "ZARNET_LOG=zarnet_agent_host=error"}, {error_line}},
      {{"NO_COLOR=1", "ZARNET_LOG=off"}, {}},
      {{"NO_COLOR=1", "ZARNET_LOG= TRACE , "}, {error_line, warn_line, info_line, relay_debug_line, agent_debug_line,
                                              trace_line}},
      // One bad directive, and the whole value gives way to info.
      {{"NO_COLOR=1", "ZARNET_LOG=debug,zarnet_runner=loud"}, info_and_up},
      {{"NO_COLOR=1", "ZARNET_LOG=debug,zarnet runner=debug"}, info_and_up},
      {{"NO_COLOR=1", "ZARNET_LOG=debug,=debug"}, info_and_up},
      {{"NO_COLOR=1", "ZARNET_LOG="}, info_and_up},
      {{"NO_COLOR=1", "ZARNET_LOG=\xff" "debug"}, info_and_up},
  };
  for (const auto& c : cases) {
    const auto run = run_probe(c.env);
    EXPECT_EQ(run.out, "");
    std::vector<std::string> got;
    for (const auto& line : lines_of(run.err)) got.push_back(without_time(line));
    EXPECT_EQ(got, c.lines) << testing::PrintToString(c.env);
  }
}

TEST(LogProgram, ColoursUnlessNoColorIsNonEmpty) {
  struct Case {
    std::vector<std::string> env;
    bool colour;
  };
  const Case cases[] = {
      {{}, true},
      {{"NO_COLOR="}, true},
      {{"NO_COLOR=\xff"}, true},
      {{"NO_COLOR=1"}, false},
      {{"NO_COLOR=yes"}, false},
  };
  for (const auto& c : cases) {
    const auto err = run_probe(c.env).err;
    ASSERT_EQ(lines_of(err).size(), 3u) << testing::PrintToString(c.env);
    EXPECT_EQ(err.find('\x1b') != std::string::npos, c.colour) << testing::PrintToString(c.env);
    if (c.colour) {
      EXPECT_NE(err.find("\x1b[31mERROR\x1b[0m"), std::string::npos);
      EXPECT_NE(err.find("\x1b[32m INFO\x1b[0m"), std::string::npos);
    }
  }
}

TEST(LogProgram, CanWriteToStandardOutput) {
  const auto run = run_probe({"NO_COLOR=1"}, "stdout");
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(lines_of(run.out).size(), 3u);
  EXPECT_EQ(without_time(lines_of(run.out)[2]), info_line);
}

TEST(LogFormat, TimeLevelTargetMessageFields) {
  const auto time = sys_days{2024y / 5 / 1} + 12h + 3min + 4s + 56789us;
  EXPECT_EQ(log::format_line(time, log::Level::Info, "zarnet_runner", "session done",
                             {{"session", "abc"}, {"input", 12}}, false),
            "2024-05-01T12:03:04.056789Z  INFO zarnet_runner: session done session=abc input=12\n");
  EXPECT_EQ(log::format_line(time, log::Level::Warn, "t", "m", {{"k", "v"}}, true),
            "\x1b[2m2024-05-01T12:03:04.056789Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mt:\x1b[0m m \x1b[3mk\x1b[0m=v\n");
}

TEST(LogFormat, AnEventStaysOnOneLine) {
  const auto time = sys_days{2024y / 1 / 1};
  const auto line = log::format_line(time, log::Level::Error, "t", "two\nlines\r",
                                     {{"quote", "say \"hi\"\\"}, {"bell", "\a"}, {"bad", "\xff"}, {"eq", "a=b"}},
                                     false);
  EXPECT_EQ(line,
            "2024-01-01T00:00:00.000000Z ERROR t: two\\nlines\\r quote=\"say \\\"hi\\\"\\\\\" bell=\"\\u{7}\" "
            "bad=\xEF\xBF\xBD eq=a=b\n");
}

TEST(LogFilter, ParsesDirectives) {
  const auto f = log::Filter::parse("warn,zarnet_runner=debug,zarnet_agent");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled(log::Level::Warn, "other"));
  EXPECT_FALSE(f->enabled(log::Level::Info, "other"));
  EXPECT_TRUE(f->enabled(log::Level::Debug, "zarnet_runner::relay"));
  EXPECT_FALSE(f->enabled(log::Level::Trace, "zarnet_runner::relay"));
  EXPECT_TRUE(f->enabled(log::Level::Trace, "zarnet_agent::place"));
  // A later directive for the same target replaces an earlier one.
  const auto g = log::Filter::parse("zarnet_runner=trace,zarnet_runner=error");
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->enabled(log::Level::Warn, "zarnet_runner"));
  EXPECT_FALSE(g->enabled(log::Level::Error, "elsewhere"));
  for (const char* bad : {"", " , ", "a=b=c", "zarnet runner", "x=", "info;debug"}) {
    EXPECT_FALSE(log::Filter::parse(bad)) << bad;
  }
}

TEST(LogHide, HiddenTextsNeverReachALine) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  log::install({.filter = log::Filter::info(), .colour = false, .stream = out});
  log::hide("");
  log::hide("pass-word");
  log::hide("pass");  // inside the longer one: that goes first, whole
  log::hide("tok\nen");
  log::info("t", "seen pass-word and pass", {{"url", "http://session:pass-word@proxy:3128"}, {"t", "tok\nen!"}});
  std::rewind(out);
  char buffer[512] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, out);
  std::fclose(out);
  log::install(log::from_environment());
  ASSERT_EQ(lines_of(std::string(buffer, n)).size(), 1u);
  EXPECT_EQ(without_time(lines_of(std::string(buffer, n))[0]), " INFO t: seen … and … url=http://session:…@proxy:3128 t=…!");
  EXPECT_EQ(log::hidden("a pass-word"), "a …");
}

TEST(LogFields, SecretsCannotBecomeFields) {
  // A Secret has no formatter: a field of one does not compile.
  static_assert(!fmt::is_formattable<Secret>::value);
  static_assert(fmt::is_formattable<Error>::value);
  const Secret token("s3cret");
  EXPECT_EQ(token.expose(), "s3cret");
}

}  // namespace
}  // namespace zarnet_platform
