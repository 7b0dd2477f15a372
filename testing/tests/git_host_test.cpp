/*
 * Runs real git over TLS against a test host, first without credentials and then with them. The
 * refused attempt, the clone and the push go through the shell helper, which reports just git's
 * exit code, while the commit is made locally. The results are checked in the host's repository
 * and in its list of requests.
 */
#include "zarnet_testing/git_host.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "zarnet_platform/base64.hpp"

namespace zarnet_testing {
namespace {

// Real git against the host, with its credentials in the environment only.
int git_exit(const std::string& args, const GitHost& host, bool with_credentials) {
  // The machine's own git settings are shut out so that they cannot change the outcome. With
  // prompts disabled, a request for a password fails at once instead of hanging the test.
  std::string command = "env -u GIT_CONFIG_PARAMETERS GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null "
                        "GIT_TERMINAL_PROMPT=0 ";
  if (with_credentials) {
    const auto header = "Authorization: Basic " +
                        zarnet_platform::base64::encode(host.options().user + ":" + host.options().token);
    command += "GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=http.extraHeader 'GIT_CONFIG_VALUE_0=" + header + "' ";
  }
  command += "git " + args + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  // A git that was killed by a signal gives -1, which still counts as a failure to callers
  // comparing with zero.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(GitHost, ServesClonesAndPushesToItsOneUser) {
  TestCa ca;
  ScopedEnv trust("GIT_SSL_CAINFO", ca.ca_file().string());
  GitHost host(ca.leaf());
  host.create("r.git");
  const auto work = std::filesystem::temp_directory_path() / ("zarnet-git-host-test-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left, since git refuses to clone
  // into a folder that is not empty.
  std::filesystem::remove_all(work);

  EXPECT_NE(git_exit("ls-remote " + host.url("r.git"), host, false), 0);
  ASSERT_FALSE(host.requests().empty());
  EXPECT_FALSE(host.requests()[0].header("Authorization"));

  ASSERT_EQ(git_exit("clone --quiet " + host.url("r.git") + " " + work.string(), host, true), 0);
  EXPECT_TRUE(std::filesystem::exists(work / "README"));
  run_git(work, {"commit", "--quiet", "--allow-empty", "-m", "pushed"});
  ASSERT_EQ(git_exit("-C " + work.string() + " push --quiet origin HEAD:refs/heads/topic", host, true), 0);
  // rev-parse ends its output with a newline; the first 40 characters are the SHA-1 commit id.
  EXPECT_EQ(host.rev("r.git", "refs/heads/topic"), run_git(work, {"rev-parse", "HEAD"}).substr(0, 40));
  std::filesystem::remove_all(work);

  for (const auto& request : host.requests()) EXPECT_TRUE(request.target.starts_with("/r.git/")) << request.target;
}

}  // namespace
}  // namespace zarnet_testing
