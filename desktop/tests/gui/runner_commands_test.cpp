// The personal-runner commands as the page calls them, and a stop that waits for a
// runner which ignores its stop line: it holds up none of the program's other work.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace zarnet_test {
namespace {

namespace fs = std::filesystem;

TEST(RunnerCommands, StartStatusAndStopFromThePageWhileStopsWaitForTheirRunners) {
  TempDir tmp;
  const fs::path script = fs::path(tmp.path) / "runner";
  std::ofstream(script) << "#!/bin/sh\nexec sleep 60\n";  // never reads its stop line
  fs::permissions(script, fs::perms::owner_all);
  ::setenv("ZARNET_RUNNER_BIN", script.c_str(), 1);
  with_page(
      [](Page& page) {
        const Json got = page.js(R"(
          const who = (account) => ({ server: "https://chat.example", account });
          const accounts = ["a", "b", "c"];
          for (const account of accounts) {
            const started = await fixture.call("personal_runner_start", { ...who(account), token: "t" });
            if (!("ok" in started)) return started;
          }
          const running = await Promise.all(accounts.map((a) => fixture.call("personal_runner_status", who(a))));
          // Three stops, each waiting 2 s for its runner to end before it is killed.
          const began = performance.now();
          const stops = Promise.all(accounts.map((a) => fixture.call("personal_runner_stop", who(a))));
          // Meanwhile the page's files are served.
          const text = await (await fetch("/about.html")).text();
          const served = performance.now() - began;
          const stopped = await stops;
          const took = performance.now() - began;
          const after = await Promise.all(accounts.map((a) => fixture.call("personal_runner_status", who(a))));
          return { running, served, stopped, took, after, about: text.length > 0 };
        )",
                                 30s);
        ASSERT_TRUE(got.is_object()) << got;
        EXPECT_EQ(got["running"], Json::parse(R"([{"ok":true},{"ok":true},{"ok":true}])")) << got;
        EXPECT_EQ(got["stopped"], Json::parse(R"([{"ok":null},{"ok":null},{"ok":null}])")) << got;
        EXPECT_EQ(got["after"], Json::parse(R"([{"ok":false},{"ok":false},{"ok":false}])")) << got;
        EXPECT_EQ(got["about"], true);
        EXPECT_LT(got["served"].get<double>(), 1000) << got;
        // One after another, each killed at its grace.
        EXPECT_GE(got["took"].get<double>(), 6000) << got;
      },
      {.runner_grace = 2s});
}

}  // namespace
}  // namespace zarnet_test
