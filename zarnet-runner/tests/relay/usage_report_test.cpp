/*
 * Checks how token counts travel from the relay to the chat server and how the over-budget verdict
 * comes back. Most tests script the server's next answers, run a meter on the relay's loop while
 * the test thread waits, and then decode the requests the server recorded. One follows counts that
 * could not be delivered until a later report or the end of the session carries them. The last
 * goes the whole way: curl calls the relay, the relay calls an HTTPS model server, and the usage
 * found in the answer arrives as a report.
 */
#include "zarnet_runner/relay/usage_report.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "relay/relay_support.hpp"
#include "runner_support.hpp"
#include "zarnet_testing/fake_chat_routes_runner.hpp"
#include "zarnet_testing/fake_chat_server.hpp"
#include "zarnet_testing/fake_model_server.hpp"
#include "zarnet_testing/test_ca.hpp"

namespace zarnet_runner {
namespace {

namespace asio = boost::asio;
namespace api = zarnet::api::v1;
using relay::Usage;
using namespace std::chrono_literals;

constexpr std::string_view usage_path = zarnet_testing::runner_api::session_usage;

api::ReportUsageRequest decoded(const zarnet_testing::Request& request) {
  api::ReportUsageRequest report;
  EXPECT_TRUE(report.ParseFromString(request.body));
  return report;
}

// An empty text means the session is within its budget, and the meter turns it into no verdict;
// any other text is the verdict itself.
zarnet_testing::Response over_budget(std::string text) {
  api::ReportUsageResponse answer;
  answer.set_over_budget(std::move(text));
  return zarnet_testing::reply(answer);
}

class UsageReport : public ::testing::Test {
protected:
  // Trusted before the relay makes its client, which reads the trust settings then.
  zarnet_testing::TestCa ca;
  zarnet_testing::TrustCa trust{ca};
  zarnet_testing::FakeChatServer chat;
  zarnet_testing::RunnerRoutes routes{chat, {.token = "runner-token"}};
  // Declared last and so destroyed first, while the server and the routes it reports to still
  // exist.
  relay::testing::RunningRelay running;

  // The session token must be the one the routes were set up with. A base that is passed in is
  // used as it stands; only the default gets the closing slash added.
  zarnet_client::http::Http runner_client(std::string base = {}) {
    return zarnet_client::http::Http(running.io().get_executor(), base.empty() ? chat.base_url() + "/" : base)
        .with_session("runner-token");
  }

  relay::Verdict report(const relay::Meter& meter, Usage usage) {
    // The meter runs on the relay's loop and get() blocks this thread until it ends, so this must
    // not be called from the loop itself. An exception from the meter would be thrown again here.
    return asio::co_spawn(running.io(), meter(std::move(usage)), asio::use_future).get();
  }
};

TEST_F(UsageReport, SendsTheCountsAndAnswersTheVerdict) {
  const auto meter = usage_report(runner_client());
  // Scripted answers are used up in order, one per report: the first report meets the empty
  // verdict and the second the exceeded budget.
  routes.once(usage_path, over_budget(""));
  routes.once(usage_path, over_budget("12.50 USD of 12.50 USD"));
  EXPECT_EQ(report(meter, {"session-1", 115, 20, 100}), std::nullopt);
  EXPECT_EQ(report(meter, {"session-1", 7, 0, 0}), "12.50 USD of 12.50 USD");

  const auto sent = routes.requests(usage_path);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer runner-token");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/x-protobuf");
  const auto first = decoded(sent[0]);
  EXPECT_EQ(first.session(), "session-1");
  EXPECT_EQ(first.input_tokens(), 115u);
  EXPECT_EQ(first.output_tokens(), 20u);
  EXPECT_EQ(first.cached_tokens(), 100u);
  // Counts of zero are absent from the encoding.
  api::ReportUsageRequest only_input;
  only_input.set_session("session-1");
  only_input.set_input_tokens(7);
  // Comparing the bytes, not the decoded fields, is what shows the absence: a zero written out
  // would decode to the same message.
  EXPECT_EQ(sent[1].body, only_input.SerializeAsString());
}

TEST_F(UsageReport, AFailedReportAnswersNothing) {
  const auto meter = usage_report(runner_client());
  api::ErrorResponse refusal;
  refusal.set_message("no such runner");
  routes.once(usage_path, zarnet_testing::Response{.status = 401, .body = refusal.SerializeAsString()});
  routes.once(usage_path, zarnet_testing::Response{.status = 502, .body = "<html>"});
  routes.once(usage_path, zarnet_testing::Response{.status = 200, .body = "\xff\xff\xff"});
  // The three scripted answers are met in turn: a refusal with a readable error, a gateway page
  // that is no protobuf, and a success whose body cannot be parsed. None of them may be taken for
  // a budget verdict.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(report(meter, {"s", 1, 1, 0}), std::nullopt);

  // Here no answer comes at all, so the failure arises in the connection and must end the same
  // way.
  const zarnet_testing::RefusingPort closed;
  EXPECT_EQ(report(usage_report(runner_client(closed.url())), {"s", 1, 1, 0}), std::nullopt);
}

TEST_F(UsageReport, AFailedReportsCountsGoWithTheNextAndTheRestWhenTheSessionEnds) {
  testing::CapturedLog log;
  UsageReporter reporter(runner_client());
  const auto meter = reporter.meter();
  routes.once(usage_path, zarnet_testing::refuse(503, 10, "busy"));
  EXPECT_EQ(report(meter, {"s", 10, 2, 1}), std::nullopt);
  EXPECT_TRUE(log.has("WARN zarnet_runner: usage not reported session=s error=")) << log.text();
  // The refused counts are held under their session, ready to be added to its next report.
  EXPECT_EQ(reporter.kept("s"), (Usage{"s", 10, 2, 1}));
  // Nothing is scripted for this report and it goes through. It carries the kept counts as well:
  // 10 + 5 input, 2 + 1 output and 1 + 0 cached, and the kept entry is cleared after that.
  EXPECT_EQ(report(meter, {"s", 5, 1, 0}), std::nullopt);
  EXPECT_EQ(reporter.kept("s"), std::nullopt);

  routes.once(usage_path, zarnet_testing::refuse(503, 10, "busy"));
  EXPECT_EQ(report(meter, {"s", 3, 3, 3}), std::nullopt);
  EXPECT_EQ(report(meter, {"other", 1, 0, 0}), std::nullopt);  // another session's counts are apart
  // When a session ends there is no later report to carry its remainder, so it is sent by itself.
  // Only the 3, 3, 3 refused above are still held.
  auto flush = reporter.send_kept("s");
  asio::co_spawn(running.io(), std::move(flush), asio::use_future).get();
  auto again = reporter.send_kept("s");  // nothing left: nothing sent
  asio::co_spawn(running.io(), std::move(again), asio::use_future).get();

  // Refused, summed, refused, the other session's, the rest.
  const auto sent = routes.requests(usage_path);
  ASSERT_EQ(sent.size(), 5u);
  const auto summed = decoded(sent[1]);
  EXPECT_EQ(summed.input_tokens(), 15u);
  EXPECT_EQ(summed.output_tokens(), 3u);
  EXPECT_EQ(summed.cached_tokens(), 1u);
  EXPECT_EQ(decoded(sent[3]).session(), "other");
  const auto rest = decoded(sent[4]);
  EXPECT_EQ(rest.session(), "s");
  EXPECT_EQ(rest.input_tokens(), 3u);
}

// What the server learns of each answer: the fixtures of the three APIs, whole and
// streamed, through a relay whose model server speaks HTTPS.
TEST_F(UsageReport, FixtureAnswersReachTheServerAsReports) {
  zarnet_testing::FakeModelServer models{{.tls = ca.leaf()}};
  // The relay's own meter now reports to the chat server, so the answers fetched below are counted
  // without the test calling a meter.
  running.relay().meter_with(usage_report(runner_client()));

  struct Case {
    const char* file;
    int api;
    zarnet_testing::ModelApi served;
    std::string path;
    std::uint64_t input, output, cached;
  };
  using zarnet_testing::ModelApi;
  const Case cases[] = {
      {"messages.json", 1, ModelApi::messages, "messages", 115, 20, 100},
      // message_start and message_delta both carry counts: reported once each
      {"messages.sse", 1, ModelApi::messages, "messages", 2520, 89, 2048},
      {"responses.json", 2, ModelApi::responses, "responses", 36, 87, 12},
      {"responses.sse", 2, ModelApi::responses, "responses", 37, 11, 5},
      {"chat_completions.json", 3, ModelApi::chat, "chat/completions", 19, 10, 3},
      {"chat_completions.sse", 3, ModelApi::chat, "chat/completions", 9, 12, 0},
  };
  const char* root = std::getenv("ZARNET_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  // The number of requests expected at the chat server so far, which grows by one per case, as the
  // server is shared by all of them.
  std::size_t reported = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto body = relay::testing::read_file(std::filesystem::path(root) / "zarnet-runner/tests/fixtures/usage" / c.file);
    const bool stream = std::string_view(c.file).ends_with(".sse");
    models.script(c.served, zarnet_testing::Response{
                                .status = 200,
                                .headers = {{"Content-Type", stream ? "text/event-stream" : "application/json"}},
                                .body = body});
    zarnet::api::v1::ModelEndpoint endpoint;
    endpoint.set_api(static_cast<api::ModelApi>(c.api));
    endpoint.set_base_url(models.base_url());
    // The relay is given the real key and hands back a token and a base URL of its own, and curl
    // below uses only those. A session named after the file ties each report to its case.
    auto opened = running.relay().open(endpoint, "real-key", running.base(), fmt::format("session-{}", c.file));
    ASSERT_TRUE(opened.has_value());

    const auto result = relay::testing::curl({"-X", "POST", fmt::format("{}/{}", opened->endpoint().base_url(), c.path),
                                              "-H", "Authorization: Bearer " + opened->token(), "-d", "{}"});
    EXPECT_EQ(result.status, 200u);
    // Counting must not disturb the answer: the client gets the model server's bytes unchanged,
    // streamed or whole.
    EXPECT_EQ(result.body, body);
    EXPECT_EQ(result.content_type, stream ? "text/event-stream" : "application/json");

    ++reported;
    // curl may return before the report arrives, so the test waits for the running total before it
    // takes the newest request.
    ASSERT_TRUE(chat.http().wait_requests(reported, 10s));
    const auto sent = decoded(routes.requests(usage_path).back());
    EXPECT_EQ(sent.session(), fmt::format("session-{}", c.file));
    EXPECT_EQ(sent.input_tokens(), c.input);
    EXPECT_EQ(sent.output_tokens(), c.output);
    EXPECT_EQ(sent.cached_tokens(), c.cached);
  }
}

}  // namespace
}  // namespace zarnet_runner
