/*
 * Sends protobuf requests with real curl to the runner routes of a fake chat server and checks the
 * status, the decoded answer and what the routes recorded. Each test starts a server, attaches
 * routes that expect one token, and posts through the same helper. The first test covers the
 * default answers, including polls that stay open until curl gives up. The second covers refusals
 * and a scripted answer that replaces the default for one call.
 */
#include "zarnet_testing/fake_chat_routes_runner.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "zarnet/api/v1/api.pb.h"

namespace {

namespace api = zarnet::api::v1;
namespace runner_api = zarnet_testing::runner_api;
using namespace std::chrono_literals;

struct Posted {
  int status = 0;  // 0: no answer within the time
  std::string body;
};

// One POST with curl, as the runner's client sends it.
Posted post(const zarnet_testing::FakeChatServer& server, std::string_view path, const std::string& body,
            const std::string& token = "runner-token") {
  // The process id keeps test processes that run at the same time apart. The folder is removed
  // before returning, so a later call without an answer cannot pick up this call's body.
  const auto dir = std::filesystem::temp_directory_path() / ("zarnet-routes-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "in", std::ios::binary) << body;
  // The body goes through files because protobuf bytes cannot be passed reliably inside a shell
  // command. Standard output then carries just the status code. When the one-second limit passes
  // without an answer, curl prints 000, which atoi turns into the status 0.
  const auto command = "curl -s --max-time 1 -o '" + (dir / "out").string() + "' -w '%{http_code}' " +
                       "-H 'Content-Type: application/x-protobuf' -H 'Authorization: Bearer " + token + "' " +
                       "--data-binary @'" + (dir / "in").string() + "' '" + server.base_url() + std::string(path) + "'";
  Posted posted;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char code[16] = {};
    const auto n = std::fread(code, 1, sizeof code - 1, p);
    ::pclose(p);
    posted.status = std::atoi(std::string(code, n).c_str());
  }
  std::ifstream in(dir / "out", std::ios::binary);
  posted.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  return posted;
}

TEST(RunnerRoutes, AnswerAsAServerWithNothingGoingOn) {
  zarnet_testing::FakeChatServer server;
  zarnet_testing::RunnerRoutes routes{server, {.token = "runner-token"}};

  const auto reset = post(server, runner_api::reset, "");
  EXPECT_EQ(reset.status, 200);
  api::ResetRunnerResponse released;
  EXPECT_TRUE(released.ParseFromString(reset.body));
  EXPECT_EQ(released.released(), 0u);

  api::StartSessionRequest start;
  start.set_session("s-1");
  const auto started = post(server, runner_api::session_start, start.SerializeAsString());
  api::StartSessionResponse session;
  ASSERT_TRUE(session.ParseFromString(started.body));
  EXPECT_EQ(session.session_token(), "session-token-s-1");
  EXPECT_EQ(session.key_id(), "key-s-1");

  // The egress check's watch answers at once; the watch task's own is a long poll.
  api::WatchSessionRequest watch;
  watch.set_session("s-1");
  EXPECT_EQ(post(server, runner_api::session_watch, watch.SerializeAsString()).status, 200);
  watch.set_wait_ms(20'000);
  // The server may hold this request for 20 seconds, but curl leaves after one, so status 0 shows
  // that the poll was really held.
  EXPECT_EQ(post(server, runner_api::session_watch, watch.SerializeAsString()).status, 0);
  api::ClaimPushRequest claim;
  claim.set_wait_ms(25'000);
  EXPECT_EQ(post(server, runner_api::push_claim, claim.SerializeAsString()).status, 0);
  // The two holds are the second watch and the push claim. Each ends because curl dropped its
  // connection, and the server may notice that a little later, hence the wait.
  EXPECT_TRUE(server.http().wait_holds_closed(2, 5s));

  api::FinishPushRequest finish;
  finish.set_id("p1");
  finish.set_link("https://example.test/pull/1");
  EXPECT_EQ(post(server, runner_api::push_finish, finish.SerializeAsString()).status, 200);
  // Reads the request back as the routes decoded it, which proves that the body arrived intact and
  // not merely that the route answered.
  const auto finished = routes.received<api::FinishPushRequest>(runner_api::push_finish);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].link(), "https://example.test/pull/1");
  // Both watches count: the one answered at once and the one that was held.
  EXPECT_EQ(routes.count(runner_api::session_watch), 2u);
}

TEST(RunnerRoutes, RefuseAnotherTokenAndABodyThatDoesNotDecodeAndFollowTheScript) {
  zarnet_testing::FakeChatServer server;
  zarnet_testing::RunnerRoutes routes{server, {.token = "runner-token"}};
  const auto refused = post(server, runner_api::reset, "", "someone-else");
  EXPECT_EQ(refused.status, 401);
  api::ErrorResponse error;
  ASSERT_TRUE(error.ParseFromString(refused.body));
  EXPECT_EQ(error.code(), api::ERROR_CODE_UNAUTHENTICATED);
  // Each 0xff byte announces that another byte of the number follows, so the field tag never ends
  // and decoding fails. The token is the right one here, so the answer is 400 and not 401.
  EXPECT_EQ(post(server, runner_api::session_usage, "\xff\xff").status, 400);

  api::ReportUsageResponse over;
  over.set_over_budget("12.50 USD of 12.50 USD");
  routes.once(runner_api::session_usage, zarnet_testing::reply(over));
  api::ReportUsageRequest usage;
  usage.set_session("s-1");
  const auto first = post(server, runner_api::session_usage, usage.SerializeAsString());
  api::ReportUsageResponse verdict;
  ASSERT_TRUE(verdict.ParseFromString(first.body));
  EXPECT_EQ(verdict.over_budget(), "12.50 USD of 12.50 USD");
  // The script used up, the route's own answer again: within budget.
  const auto second = post(server, runner_api::session_usage, usage.SerializeAsString());
  // ParseFromString clears the message first, so the text of the first verdict cannot carry over
  // into this check.
  ASSERT_TRUE(verdict.ParseFromString(second.body));
  EXPECT_EQ(verdict.over_budget(), "");
}

}  // namespace
