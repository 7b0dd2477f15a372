// The relay end to end: real curl as the sandbox, a loopback HTTPS model server that
// trusts nothing but a test CA as the model API.

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "relay/relay_support.hpp"
#include "zarnet_platform/http.hpp"
#include "zarnet_runner/relay/relay.hpp"
#include "zarnet_testing/fake_model_server.hpp"
#include "zarnet_testing/proxies.hpp"
#include "zarnet_testing/test_ca.hpp"

#include <fmt/ranges.h>
#include <nghttp2/nghttp2.h>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

namespace zarnet_runner::relay {
namespace {

namespace asio = boost::asio;
using testing::curl;
using testing::CurlResult;
using zarnet_testing::ModelApi;
namespace model_answer = zarnet_testing::model_answer;
using namespace std::chrono_literals;

// The key each route is opened with. The sandbox side of a test never sends it, so finding it at
// the model server shows that the relay put it there in place of the route's token.
constexpr std::string_view real_key = "sk-real-key-0123456789";

// The api number picks how the model is addressed: in these tests 1 is used for messages, 2 for
// responses and 3 for chat completions, while 0 behaves like chat completions. It is an int so
// that a case table can hold 0 as easily as a named kind.
zarnet::api::v1::ModelEndpoint endpoint_of(std::string base_url, int api) {
  zarnet::api::v1::ModelEndpoint e;
  e.set_provider("provider-a");
  e.set_api(static_cast<zarnet::api::v1::ModelApi>(api));
  e.set_base_url(std::move(base_url));
  e.set_model("model-large");
  return e;
}

// The usage callback of the tests: records each usage, answers the scripted
// verdicts in turn, and tells when a report's verdict has been stored.
class Reports {
public:
  // The lambda holds a bare pointer to this object, so Reports must outlive the relay that calls
  // it. The coroutine is a static function that takes the pointer and the usage by value: both
  // live in its own frame, and nothing in it depends on the lambda still existing once it is
  // suspended.
  Meter callback() {
    return [this](Usage usage) { return answer(this, std::move(usage)); };
  }

  // Verdicts are handed out one per report in the order the reports arrive, whichever session they
  // belong to. A report that finds the queue empty gets a default Verdict, so a test need only
  // queue the ones it cares about.
  void verdict(Verdict v) {
    const std::lock_guard lock(mutex_);
    verdicts_.push_back(std::move(v));
  }

  // Waits until n reports have ended, their verdicts stored.
  bool wait_settled(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The count only grows over the life of the object, so n is the total since the test began and
    // not the number since the last wait. Loops therefore pass a running number. False means that
    // ten seconds went by without it.
    return changed_.wait_for(lock, 10s, [&] { return settled_ >= n; });
  }

  std::vector<Usage> seen() const {
    const std::lock_guard lock(mutex_);
    return seen_;
  }

private:
  static asio::awaitable<Verdict> answer(Reports* self, Usage usage) {
    Verdict verdict;
    {
      // The lock ends with this block, before the co_await below: a mutex must not be held over a
      // suspension, and the handler posted afterwards takes the same one.
      const std::lock_guard lock(self->mutex_);
      self->seen_.push_back(std::move(usage));
      if (!self->verdicts_.empty()) {
        verdict = std::move(self->verdicts_.front());
        self->verdicts_.pop_front();
      }
    }
    // On the relay's one thread this runs after the report task has stored the
    // verdict that is returned below.
    const auto executor = co_await asio::this_coro::executor;
    // Post never runs the handler in place, unlike dispatch, so the count cannot go up before this
    // coroutine has had its chance to return the verdict.
    asio::post(executor, [self] {
      const std::lock_guard lock(self->mutex_);
      ++self->settled_;
      self->changed_.notify_all();
    });
    co_return verdict;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Usage> seen_;
  std::deque<Verdict> verdicts_;
  // Counts reports that have ended, while seen_ already holds a report that is still running. A
  // test that goes on as soon as seen_ grows could send its next call before the verdict is in
  // force.
  std::size_t settled_ = 0;
};

template <int Threads>
class RelayFixture : public ::testing::Test {
protected:
  // The order of these members matters. The CA comes first because the trust and the server's
  // certificate are made from it, and the relay comes last, so it is built with the trust in place
  // and is destroyed before the reports that its callback points into.
  zarnet_testing::TestCa ca;
  zarnet_testing::TrustCa trust{ca};
  zarnet_testing::FakeModelServer models{{.tls = ca.leaf()}};
  Reports reports;
  testing::RunningRelay running{Threads};

  void SetUp() override { running.relay().meter_with(reports.callback()); }

  // An empty base_url stands for the fixture's own model server. The result is the guard of the
  // route: once it is dropped the route is closed, so callers keep it in a variable for as long as
  // they send calls. Routes that must be told apart in the reports need sessions of their own.
  Opened open(int api, std::string base_url = {}, std::string session = "session-1") {
    auto opened = running.relay().open(endpoint_of(base_url.empty() ? models.base_url() : base_url, api),
                                       std::string(real_key), running.base(), std::move(session));
    EXPECT_TRUE(opened.has_value());
    return std::move(*opened);
  }

  // The endpoint's base URL is what a sandbox would be given: it points at the relay and carries
  // the token as its first path segment. The path is appended as it is, so a case can pass a wrong
  // one.
  std::string url(const Opened& opened, std::string_view path) const {
    return fmt::format("{}/{}", opened.endpoint().base_url(), path);
  }

  // A POST as a sandbox's model client sends it.
  CurlResult post(const std::string& url, const std::string& token, std::vector<std::string> extra = {},
                  std::string body = R"({"model":"m"})") {
    // The token goes in x-api-key whatever the API of the route is, which the relay accepts on
    // each kind. What is in extra comes last, so a test can add headers or protocol switches
    // without building the whole command.
    std::vector<std::string> args{"-X", "POST", url, "-H", "x-api-key: " + token, "-H",
                                  "content-type: application/json", "--data-binary", std::move(body)};
    args.insert(args.end(), extra.begin(), extra.end());
    return curl(std::move(args));
  }
};

// One relay thread, so that a report's verdict is stored before its notice runs.
using RelayServer = RelayFixture<1>;
// As the runner runs it: several threads.
using RelayUnderLoad = RelayFixture<4>;

// HTTP header names are case-insensitive, so they are lowered before they are compared. The set
// drops order and repetition: a header that came twice looks the same here as one that came once.
std::set<std::string> names_of(const zarnet_testing::Headers& headers) {
  std::set<std::string> names;
  for (const auto& h : headers) {
    std::string lower = h.name;
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char can hold.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    names.insert(lower);
  }
  return names;
}

// Each case sends headers, a query and a credential that must not travel on, then compares the
// complete set of header names at the model server. Comparing the whole set means that a header
// newly let through by the relay fails the test even if nobody thought to name it here.
TEST_F(RelayServer, ForwardsWithTheRealKeyAndNothingOfTheToken) {
  struct Case {
    const char* name;
    int api;
    ModelApi served;
    std::string path;
    std::vector<std::string> credential;  // curl arguments; "TOKEN" is replaced
    // Sent as anthropic-version when set. On a messages route it must reach the model, and without
    // it the model gets 2023-06-01. The responses case sends it too, where it must be dropped.
    std::optional<std::string> sandbox_version;
    std::set<std::string> headers;
  };
  // The exact names the model may see. The two sets differ only in the credential header and in
  // anthropic-version, so cookies, beta flags, encodings and client details fail in both.
  const std::set<std::string> anthropic{"host", "user-agent", "content-type", "content-length", "x-api-key",
                                        "anthropic-version"};
  const std::set<std::string> bearer{"host", "user-agent", "content-type", "content-length", "authorization"};
  const Case cases[] = {
      {"messages, key in x-api-key", 1, ModelApi::messages, "messages", {"-H", "x-api-key: TOKEN"}, std::nullopt,
       anthropic},
      {"messages, own anthropic-version", 1, ModelApi::messages, "messages",
       {"-H", "Authorization: Bearer TOKEN"}, "2024-10-22", anthropic},
      {"responses", 2, ModelApi::responses, "responses", {"-H", "Authorization: Bearer TOKEN"}, "2024-10-22",
       bearer},
      {"chat completions, doubled prefix", 3, ModelApi::chat, "chat/completions",
       {"-H", "Authorization: Bearer Bearer TOKEN"}, std::nullopt, bearer},
      {"kind 0", 0, ModelApi::chat, "chat/completions", {"-H", "x-api-key: Bearer TOKEN"}, std::nullopt, bearer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open(c.api);
    auto answer = model_answer::text(c.served, "Hello.", {.input = 3, .output = 2});
    // These two headers are there to be withheld: the sandbox should get the content type and the
    // body but neither the request id nor the rate limit figures.
    answer.headers.push_back({"request-id", "req_1"});
    answer.headers.push_back({"x-ratelimit-remaining-tokens", "999"});
    models.script(c.served, answer);
    const auto before = models.call_count();

    // Nor is the body's encoding passed on: the model reads the bytes as sent, as JSON,
    // so an encoded body hides nothing from the relay that the model would read.
    std::vector<std::string> args{"-X", "POST", url(opened, c.path) + "?beta=true", "-H", "Content-Type: text/plain",
                                  "-H", "anthropic-beta: tools", "-H", "Cookie: a=b", "-H", "X-Stainless-Os: Linux",
                                  "-H", "Content-Encoding: gzip",
                                  "--data-binary", R"({"model":"m","max_tokens":5})"};
    for (auto arg : c.credential) {
      // Five is the length of the placeholder TOKEN. It is filled in here because the token exists
      // only once the route is open, which is after the table was built.
      if (const auto at = arg.find("TOKEN"); at != std::string::npos) arg.replace(at, 5, opened.token());
      args.push_back(arg);
    }
    if (c.sandbox_version) args.insert(args.end(), {"-H", "anthropic-version: " + *c.sandbox_version});
    const auto result = curl(args);

    ASSERT_EQ(result.exit, 0);
    EXPECT_EQ(result.status, 200u);
    EXPECT_EQ(result.body, answer.body);
    EXPECT_EQ(result.content_type, "application/json");
    // Exactly one header of the model's answer comes back.
    EXPECT_EQ(result.headers.find("request-id"), std::string::npos) << result.headers;
    EXPECT_EQ(result.headers.find("ratelimit"), std::string::npos) << result.headers;

    // The model server lives through all the cases, so the count is compared with the one taken
    // before the call. It is an assertion that ends the test, since the line below takes the last
    // call and needs one to exist.
    ASSERT_EQ(models.call_count(), before + 1);
    const auto got = models.calls().back();
    EXPECT_EQ(got.method, "POST");
    // The query ?beta=true was sent with the call, so an exact match of the target also shows that
    // the query is not forwarded.
    EXPECT_EQ(got.target, "/v1/" + c.path);
    EXPECT_EQ(names_of(got.headers), c.headers);
    EXPECT_EQ(got.header("user-agent"), "zarnet-runner/0.0.0");
    EXPECT_EQ(got.header("content-type"), "application/json");
    EXPECT_EQ(got.body, R"({"model":"m","max_tokens":5})");
    // The kind of the route decides where the real key goes, not the header the sandbox chose for
    // its token: the second case sends a Bearer token and the model still gets x-api-key.
    if (c.api == 1) {
      EXPECT_EQ(got.header("x-api-key"), real_key);
      EXPECT_EQ(got.header("anthropic-version"), c.sandbox_version.value_or("2023-06-01"));
    } else {
      EXPECT_EQ(got.header("authorization"), "Bearer " + std::string(real_key));
    }
    // Header values are searched for the token as a substring, so it is also found when it stands
    // behind a prefix such as Bearer.
    for (const auto& h : got.headers) EXPECT_EQ(h.value.find(opened.token()), std::string::npos) << h.name;
    EXPECT_EQ(got.target.find(opened.token()), std::string::npos);
  }
}

// The address ends in two extra slashes, and joining it with a path would add a third. The target
// at the model must have just one slash between v1 and the path.
TEST_F(RelayServer, BaseAddressWithTrailingSlashes) {
  auto opened = open(3, models.base_url() + "//");
  models.script(ModelApi::chat, model_answer::text(ModelApi::chat, "Hi."));
  const auto result = post(url(opened, "chat/completions"), opened.token());
  EXPECT_EQ(result.status, 200u);
  EXPECT_EQ(models.calls().back().target, "/v1/chat/completions");
}

TEST_F(RelayServer, RefusalsByteForByte) {
  auto opened = open(1);
  // A second route that is open at the same time, so that its token is valid in itself and the
  // refusal can only come from using it on the wrong route. The variable has to live to the end of
  // the test for that.
  auto other = open(1, {}, "session-2");
  const std::string plain = "text/plain; charset=utf-8";
  const std::string token = opened.token();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    unsigned status;
    std::string body;
  };
  const std::string good = url(opened, "messages");
  // The cases with 401 fail on the token in the path or on the credential. Those with 404 carry
  // the right token in both places, so the path alone is what they fail on. Paths match exactly:
  // case, a trailing slash and a further segment each count, and v1/responses/compact is not
  // served although responses/compact is.
  const Case cases[] = {
      {"unknown token", {"-X", "POST", running.base() + "/" + std::string(43, 'A') + "/messages", "-H",
                         "x-api-key: " + std::string(43, 'A'), "-d", "{}"},
       401, "no such session"},
      {"no credential", {"-X", "POST", good, "-d", "{}"}, 401, "not this session's token"},
      {"lower-case bearer", {"-X", "POST", good, "-H", "Authorization: bearer " + token, "-d", "{}"}, 401,
       "not this session's token"},
      {"another session's token", {"-X", "POST", good, "-H", "x-api-key: " + other.token(), "-d", "{}"}, 401,
       "not this session's token"},
      {"an unusable x-api-key does not fall back",
       {"-X", "POST", good, "-H", "x-api-key: " + token + "\x80", "-H", "Authorization: Bearer " + token, "-d",
        "{}"},
       401, "not this session's token"},
      {"prefixed compaction", {"-X", "POST", url(opened, "v1/responses/compact"), "-H", "x-api-key: " + token},
       404, "not a model API"},
      {"trailing slash", {"-X", "POST", url(opened, "messages/"), "-H", "x-api-key: " + token}, 404,
       "not a model API"},
      {"other case", {"-X", "POST", url(opened, "Messages"), "-H", "x-api-key: " + token}, 404, "not a model API"},
      {"extra segment", {"-X", "POST", url(opened, "messages/x"), "-H", "x-api-key: " + token}, 404,
       "not a model API"},
      {"no path", {"-X", "POST", running.base() + "/" + token, "-H", "x-api-key: " + token}, 404,
       "not a model API"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = curl(c.args);
    EXPECT_EQ(result.exit, 0);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body, c.body);
    EXPECT_EQ(result.content_type, plain);
  }
  // None of the refusals may have cost a call to the model or produced a report.
  EXPECT_EQ(models.call_count(), 0u);
  EXPECT_TRUE(reports.seen().empty());
}

// The second target names a session that does not exist and still gets 405 rather than 401, which
// pins that the method is checked before the route is looked up.
TEST_F(RelayServer, OnlyPostIsServed) {
  auto opened = open(1);
  for (const auto& target : {url(opened, "messages"), running.base() + "/unknown/messages"}) {
    for (const char* method : {"GET", "PUT", "DELETE"}) {
      SCOPED_TRACE(fmt::format("{} {}", method, target));
      const auto result = curl({"-X", method, target, "-H", "x-api-key: " + opened.token()});
      EXPECT_EQ(result.status, 405u);
      EXPECT_NE(result.headers.find("Allow: POST"), std::string::npos) << result.headers;
    }
  }
  EXPECT_EQ(models.call_count(), 0u);
}

// The limit is inclusive: a body of exactly max_body_bytes is forwarded whole, and one byte more
// gets 413. The body here is a run of x and not JSON, so this also shows that a messages call is
// not refused for being unreadable.
TEST_F(RelayServer, BodyLimitIsSixteenMebibytes) {
  auto opened = open(1);
  testing::TempDir dir;
  // The body goes through a file because it is far too long for a command line. The stream is a
  // temporary that closes at the end of its statement, so the file is complete before curl is
  // given its path.
  const auto write = [&](std::size_t size) {
    const auto path = dir.path() / fmt::format("body-{}", size);
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path.string();
  };
  const auto exact = write(max_body_bytes);
  const auto over = write(max_body_bytes + 1);

  models.script(ModelApi::messages, model_answer::text(ModelApi::messages, "ok"));
  auto result = curl({"-X", "POST", url(opened, "messages"), "-H", "x-api-key: " + opened.token(),
                      "--data-binary", "@" + exact});
  EXPECT_EQ(result.status, 200u);
  ASSERT_EQ(models.call_count(), 1u);
  EXPECT_EQ(models.calls()[0].body.size(), max_body_bytes);

  // Refused before the token is looked at, with and without a length announced.
  for (const auto& framing : {std::vector<std::string>{}, std::vector<std::string>{"-H", "Transfer-Encoding: chunked"},
                              std::vector<std::string>{"-H", "Expect:"}}) {
    // The three framings take different ways through the relay. By default curl announces the
    // length and asks for permission to send with Expect, chunked announces no length, so the
    // bytes themselves must be counted, and an empty Expect header makes curl send the body
    // without asking. The unknown session would give 401 if the token were checked first.
    std::vector<std::string> args{"-X", "POST", running.base() + "/unknown/messages", "--data-binary", "@" + over};
    args.insert(args.end(), framing.begin(), framing.end());
    result = curl(args);
    EXPECT_EQ(result.status, 413u) << fmt::format("{}", fmt::join(framing, " "));
  }
  EXPECT_EQ(models.call_count(), 1u);
}

// Three failures are told apart: no connection, no trusted connection, and an answer that stops
// part way. The first two share one message and only the last has a message of its own.
TEST_F(RelayServer, UnreachableOrBrokenModels) {
  const zarnet_testing::RefusingPort closed;
  auto unreachable = open(2, closed.url("/v1"));
  auto result = post(url(unreachable, "responses"), unreachable.token());
  EXPECT_EQ(result.status, 502u);
  EXPECT_EQ(result.body, "the model is out of reach");
  EXPECT_EQ(result.content_type, "text/plain; charset=utf-8");

  // A model server whose certificate the relay does not trust is out of reach too.
  zarnet_testing::TestCa stranger;
  // This server is up and its certificate is valid under its own CA, but the relay was only given
  // the fixture's. A count of zero below shows that the call, and with it the real key, was not
  // sent after the failed handshake.
  zarnet_testing::FakeModelServer untrusted{{.tls = stranger.leaf()}};
  auto impostor = open(2, untrusted.base_url());
  result = post(url(impostor, "responses"), impostor.token());
  EXPECT_EQ(result.status, 502u);
  EXPECT_EQ(result.body, "the model is out of reach");
  EXPECT_EQ(untrusted.call_count(), 0u);

  auto opened = open(2);
  // The head promises 1000 bytes and the connection closes after a few. The sandbox must see 502
  // although the model said 200, so the relay cannot have passed the status on before the body was
  // whole.
  models.script(ModelApi::responses, zarnet_testing::Response{.status = 200,
                                                              .headers = {{"Content-Length", "1000"}},
                                                              .body = R"({"usage":)",
                                                              .close = true});
  result = post(url(opened, "responses"), opened.token());
  EXPECT_EQ(result.status, 502u);
  EXPECT_EQ(result.body, "the model's answer broke off");
  EXPECT_TRUE(reports.seen().empty());
}

// Answers that are not a success keep their status, body and content type, whether or not the body
// is JSON. The two scripted answers are used up in order, one per call.
TEST_F(RelayServer, ErrorAnswersPassThroughUnmetered) {
  auto opened = open(3);
  const auto limited = model_answer::error(429, "Rate limit reached");
  models.script(ModelApi::chat, limited);
  auto answer = model_answer::not_json(503, "<html>busy</html>");
  // Assigning replaces the whole header list, so the answer has just this one content type.
  answer.headers = {{"Content-Type", "text/html"}};
  models.script(ModelApi::chat, answer);

  auto result = post(url(opened, "chat/completions"), opened.token());
  EXPECT_EQ(result.status, 429u);
  EXPECT_EQ(result.body, limited.body);
  EXPECT_EQ(result.content_type, "application/json");
  result = post(url(opened, "chat/completions"), opened.token());
  EXPECT_EQ(result.status, 503u);
  EXPECT_EQ(result.body, "<html>busy</html>");
  EXPECT_EQ(result.content_type, "text/html");
  EXPECT_TRUE(reports.seen().empty());
}

// Each API writes its usage in a form of its own, both whole and streamed. The figures given to
// the answer must come out the same whichever form they went through: 115 in, 20 out and 100
// cached give a report of 115, 20 and 100.
TEST_F(RelayServer, MetersEverySuccessfulAnswer) {
  struct Case {
    int api;
    ModelApi served;
    std::string path;
    zarnet_testing::Response answer;
    Usage expected;
    // Only the streamed chat case asks for a stream in its body. The streamed messages and
    // responses cases send the plain body, so there the stream must be recognised by the answer.
    std::string body = R"({"model":"m"})";
  };
  const Case cases[] = {
      {1, ModelApi::messages, "messages",
       model_answer::text(ModelApi::messages, "a", {.input = 115, .output = 20, .cached = 100}),
       {"session-1", 115, 20, 100}},
      {1, ModelApi::messages, "messages",
       model_answer::streamed(ModelApi::messages, "b", {.input = 30, .output = 7, .cached = 4}),
       {"session-1", 30, 7, 4}},
      {2, ModelApi::responses, "responses",
       model_answer::text(ModelApi::responses, "c", {.input = 36, .output = 87, .cached = 12}),
       {"session-1", 36, 87, 12}},
      {2, ModelApi::responses, "responses",
       model_answer::streamed(ModelApi::responses, "d", {.input = 37, .output = 11, .cached = 5}),
       {"session-1", 37, 11, 5}},
      {3, ModelApi::chat, "chat/completions",
       model_answer::text(ModelApi::chat, "e", {.input = 19, .output = 10, .cached = 3}),
       {"session-1", 19, 10, 3}},
      {3, ModelApi::chat, "chat/completions",
       model_answer::streamed(ModelApi::chat, "f", {.input = 9, .output = 12}), {"session-1", 9, 12, 0},
       R"({"model":"m","stream":true})"},
      // Another API's path under a route is read as that API answers.
      {3, ModelApi::messages, "messages",
       model_answer::text(ModelApi::messages, "g", {.input = 115, .output = 20, .cached = 100}),
       {"session-1", 115, 20, 100}},
      {1, ModelApi::chat, "chat/completions",
       model_answer::text(ModelApi::chat, "h", {.input = 19, .output = 10, .cached = 3}), {"session-1", 19, 10, 3}},
      {1, ModelApi::responses, "responses",
       model_answer::streamed(ModelApi::responses, "i", {.input = 37, .output = 11, .cached = 5}),
       {"session-1", 37, 11, 5}},
  };
  // Counts over the whole table, because the fixture's reports are not reset between the cases.
  std::size_t reported = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body);
    auto opened = open(c.api);
    models.script(c.served, c.answer);
    const auto result = post(url(opened, c.path), opened.token(), {}, c.body);
    EXPECT_EQ(result.status, 200u);
    EXPECT_EQ(result.body, c.answer.body);
    // The client can have its answer before the report has ended, so the wait must come before the
    // last report is read. Without it, back() could return the usage of the case before.
    ASSERT_TRUE(reports.wait_settled(++reported));
    EXPECT_EQ(reports.seen().back(), c.expected);
  }

  // A success without usage is passed on and reported to nobody.
  auto opened = open(3);
  models.script(ModelApi::chat, model_answer::not_json(200, "plain words"));
  const auto result = post(url(opened, "chat/completions"), opened.token());
  EXPECT_EQ(result.status, 200u);
  EXPECT_EQ(result.body, "plain words");
  EXPECT_EQ(reports.seen().size(), reported);
}

// A streamed Chat Completions call carries its usage only when it asks for it: the
// relay asks for every such call, whatever the sandbox sent.
TEST_F(RelayServer, StreamedChatCompletionsAlwaysAskForTheirUsage) {
  struct Case {
    const char* name;
    std::string body;
  };
  // The cases cover the states the member can be in: missing, present with the opposite wish,
  // null, and with the stream member spelt with an escape. The third also has unusual spacing,
  // which a search for fixed text would miss.
  const Case cases[] = {
      {"no stream_options", R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi \u00e9"}]})"},
      {"usage declined",
       R"({"stream_options":{"include_usage":false,"include_obfuscation":false},"model":"m","stream":true})"},
      {"stream_options null", R"( { "stream" : true , "stream_options" : null, "n": 2 } )"},
      {"name escaped", R"({"model":"m","\u0073tream":true,"temperature":0.5})"},
  };
  std::size_t reported = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open(3);
    const auto answer = model_answer::streamed(ModelApi::chat, "streamed", {.input = 41, .output = 13, .cached = 8});
    models.script(ModelApi::chat, answer);
    const auto result = post(url(opened, "chat/completions"), opened.token(), {}, c.body);
    EXPECT_EQ(result.status, 200u);
    EXPECT_EQ(result.body, answer.body);
    ASSERT_TRUE(reports.wait_settled(++reported));
    EXPECT_EQ(reports.seen().back(), (Usage{"session-1", 41, 13, 8}));

    // Every member as sent, and the usage asked for.
    auto expected = nlohmann::json::parse(c.body);
    expected["stream_options"]["include_usage"] = true;
    // Parsed values are compared and not text, so the relay is free to place the member where it
    // likes but may not lose or alter another one.
    EXPECT_EQ(models.body(models.call_count() - 1), expected) << models.calls().back().body;
  }

  // Calls that are not streamed go on byte for byte.
  for (const std::string body : {R"({"model":"m","stream":false})", R"({"model":"m","stream":null})",
                                 R"({"model":"m","messages":[{"role":"user","content":"a \"stream\": true"}]})"}) {
    SCOPED_TRACE(body);
    auto opened = open(3);
    models.script(ModelApi::chat, model_answer::text(ModelApi::chat, "whole", {.input = 2, .output = 1}));
    EXPECT_EQ(post(url(opened, "chat/completions"), opened.token(), {}, body).status, 200u);
    EXPECT_EQ(models.calls().back().body, body);
  }
}

// What the relay could not meter never reaches the model.
TEST_F(RelayServer, RefusesCallsItCannotMeter) {
  struct Case {
    const char* name;
    int api;
    std::string path;
    std::string body;
    // The expected answer is one of the relay's own constants, so each case also shows for which
    // reason the call was refused and not just that it was.
    std::string_view refusal;
  };
  // The path decides and not the kind of the route, which is why a background run is refused on a
  // chat route too. A value of 1 counts as background as well as true. A member given twice is
  // refused whatever its values, since JSON readers differ on which one wins and the model might
  // read another than the relay did.
  const Case cases[] = {
      {"background run", 2, "responses", R"({"model":"m","background":true,"input":"hi"})", background_unmetered},
      {"background run, prefixed path", 2, "v1/responses", R"({"background":true})", background_unmetered},
      {"background compaction", 2, "responses/compact", R"({"background":true})", background_unmetered},
      {"background, name escaped", 2, "responses", R"({"\u0062ackground":1})", background_unmetered},
      {"background on a chat route", 3, "responses", R"({"background":true})", background_unmetered},
      {"background twice", 2, "responses", R"({"background":false,"background":true})", member_twice},
      {"stream twice", 3, "chat/completions", R"({"stream":false,"stream":true})", member_twice},
      {"stream, spelt twice", 3, "chat/completions", R"({"stream":true,"\u0073tream":false})", member_twice},
      {"stream_options twice", 3, "chat/completions",
       R"({"stream":true,"stream_options":{},"stream_options":{"include_usage":false}})", member_twice},
      {"unreadable", 3, "chat/completions", R"({"stream":true,"model":)", body_unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open(c.api);
    const auto result = post(url(opened, c.path), opened.token(), {}, c.body);
    EXPECT_EQ(result.status, 400u);
    EXPECT_EQ(result.body, c.refusal);
    EXPECT_EQ(result.content_type, "text/plain; charset=utf-8");
  }
  EXPECT_EQ(models.call_count(), 0u);
  EXPECT_TRUE(reports.seen().empty());

  // A run in the foreground is forwarded as sent.
  auto opened = open(2);
  models.script(ModelApi::responses, model_answer::text(ModelApi::responses, "now", {.input = 3, .output = 1}));
  // The member is present but false, so its mere presence is not enough to refuse a call, and the
  // body is not rewritten either.
  const std::string foreground = R"({"model":"m","background":false})";
  EXPECT_EQ(post(url(opened, "responses"), opened.token(), {}, foreground).status, 200u);
  ASSERT_EQ(models.call_count(), 1u);
  EXPECT_EQ(models.calls()[0].body, foreground);
}

// An answer in an encoding the relay did not ask for cannot be metered: it is not
// passed on. Errors pass as they are.
TEST_F(RelayServer, EncodedAnswersAreNotPassedOn) {
  auto opened = open(3);
  auto encoded = model_answer::text(ModelApi::chat, "packed", {.input = 5, .output = 5});
  // Only the header says gzip, the body stays plain text. The refusal therefore turns on the
  // header and not on a failed attempt to read the usage.
  encoded.headers.push_back({"Content-Encoding", "gzip"});
  models.script(ModelApi::chat, encoded);
  auto result = post(url(opened, "chat/completions"), opened.token());
  EXPECT_EQ(result.status, 502u);
  EXPECT_EQ(result.body, answer_encoded);

  // The same header on an error passes, because there is no usage to lose in it.
  auto refused = model_answer::error(429, "slow down");
  refused.headers.push_back({"Content-Encoding", "gzip"});
  models.script(ModelApi::chat, refused);
  result = post(url(opened, "chat/completions"), opened.token());
  EXPECT_EQ(result.status, 429u);
  EXPECT_EQ(result.body, refused.body);
  EXPECT_TRUE(reports.seen().empty());
}

// A raw HTTP/1.1 connection to the relay that sends a call's head and part of its
// body, and then nothing.
class Unfinished {
public:
  // The head announces more than is sent, so the relay goes on waiting for the rest and keeps what
  // it set aside for the call. The connection must stay open until close() for that.
  Unfinished(asio::io_context& io, std::uint16_t port, const std::string& head, std::size_t sent) : socket_(io) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string part(sent, 'x');
    // Head and part go out in one gathered write, without copying them into one string.
    const std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(part)};
    boost::system::error_code ignored;
    asio::write(socket_, out, ignored);  // a refused call may be closed under it
    // Set only after the write, because a write on a non-blocking socket could fail for want of
    // room. From here on answered() can look at what has come without waiting for more.
    socket_.non_blocking(true);
  }

  // False also while nothing has come yet, so it is meant to be polled. A call that was taken
  // stays false for good, since it is never finished.
  bool refused() { return answered().starts_with("HTTP/1.1 503"); }

  // What the relay answered so far.
  const std::string& answered() {
    std::array<char, 4096> in;
    boost::system::error_code error;
    for (;;) {
      // Ends on the first error, be it that no bytes are waiting or that the relay closed the
      // connection. What was read is kept in answer_, so calling this again adds to it and an
      // answer that comes in pieces is put together over several polls.
      const auto n = socket_.read_some(asio::buffer(in), error);
      if (error) break;
      answer_.append(in.data(), n);
    }
    return answer_;
  }

  void close() { socket_.close(); }

private:
  asio::ip::tcp::socket socket_;
  std::string answer_;
};

// What a body of 15 MiB announces, of which 1 MiB is sent and then nothing.
constexpr std::size_t announced = 15u << 20;
constexpr std::size_t sent = 1u << 20;

// Waits for the condition, ten seconds at the most; whether it came.
template <class Condition>
bool soon(Condition condition) {
  // Checks every 20 ms and once more after the deadline, so a condition that came true during the
  // last sleep still counts. The condition may have side effects: callers use it to read from
  // their connections.
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// Waits until all but `taken` of the connections were refused; how many were.
std::size_t refused_but(std::vector<std::unique_ptr<Unfinished>>& connections, std::size_t taken) {
  const auto refused = [&] {
    return static_cast<std::size_t>(std::ranges::count_if(connections, [](auto& c) { return c->refused(); }));
  };
  // Written as a sum because the count is unsigned and subtracting could wrap. If too many are
  // refused the sum never matches, the wait runs to its end, and the true count is returned for
  // the caller to compare.
  soon([&] { return refused() + taken == connections.size(); });
  return refused();
}

// Waits until the relay holds no body any more.
bool all_given_back(const Held& held) {
  // The relay notices a closed connection on its own threads some time after the test closes it,
  // so the count is polled and not read once.
  return soon([&] { return held.bytes() == 0; });
}

std::unique_ptr<Unfinished> unfinished(asio::io_context& io, std::uint16_t port, const Opened& route) {
  // The token stands in the path and in the credential, so the call passes the checks on both and
  // gets as far as having its body read. The length is that of the whole body, of which only a
  // part follows.
  const auto head = fmt::format("POST /{}/chat/completions HTTP/1.1\r\nHost: relay\r\nx-api-key: {}\r\n"
                                "Content-Length: {}\r\n\r\n",
                                route.token(), route.token(), announced);
  return std::make_unique<Unfinished>(io, port, head, sent);
}

// One HTTP/2 connection to the relay with prior knowledge, on nghttp2's client: it
// opens streams that each announce a call's body and send part of it, then nothing.
class UnfinishedStreams {
public:
  UnfinishedStreams(asio::io_context& io, std::uint16_t port) : socket_(io) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    // The callbacks hand back the user data given to nghttp2_session_client_new, which is this
    // object, so it must stay at the same address for as long as the session lives.
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &UnfinishedStreams::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &UnfinishedStreams::on_data);
    nghttp2_session_client_new(&session_, callbacks, this);
    // The session keeps its own copy of the callbacks, so the set can be freed at once.
    nghttp2_session_callbacks_del(callbacks);
    // HTTP/2 requires a client to begin with a SETTINGS frame. It is only queued here and goes out
    // with the first pump(), ahead of the first request.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~UnfinishedStreams() { nghttp2_session_del(session_); }

  // Opens a stream for a call on the route whose body announces `announced` bytes.
  void open(const Opened& route) {
    const std::string path = fmt::format("/{}/chat/completions", route.token());
    const std::string length = std::to_string(announced);
    // The nghttp2 struct wants pointers to non-const bytes, although it does not write to them.
    // Without the no-copy flags the library copies names and values when the request is submitted,
    // so the local path and length may go away when open() returns.
    const auto header = [](std::string_view name, std::string_view value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    const nghttp2_nv headers[] = {header(":method", "POST"),      header(":scheme", "http"),
                                  header(":authority", "relay"),  header(":path", path),
                                  header("x-api-key", route.token()), header("content-length", length)};
    nghttp2_data_provider body{};
    body.read_callback = &UnfinishedStreams::read_body;
    const auto id = nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &body, this);
    // Submitting only queues the request. The body is not asked for until pump(), so the stream's
    // entry is in place with its counters at zero before read_body uses it.
    streams_[id] = Stream{};
    pump();
  }

  // Sends what is queued and reads what came; the streams the relay refused.
  std::size_t refused() {
    // Refusals become visible only by reading the connection, so asking for the count also drives
    // it. The status stays with the stream, which makes the count cumulative.
    pump();
    return static_cast<std::size_t>(std::ranges::count_if(streams_, [](auto& s) { return s.second.status == 503; }));
  }
  // The bodies of the answers to refused streams.
  std::vector<std::string> refusals() const {
    std::vector<std::string> out;
    // Does not read the connection itself, so it shows what the last pump() brought in.
    for (const auto& [id, stream] : streams_) {
      if (stream.status == 503) out.push_back(stream.body);
    }
    return out;
  }

  void close() { socket_.close(); }

private:
  struct Stream {
    std::size_t sent = 0;
    // Stays 0 until a status header comes, which is how a stream that the relay took and still
    // waits on is told from a refused one.
    unsigned status = 0;
    std::string body;
  };

  // Sends what nghttp2 queued, takes what the relay sent, and sends what that let go.
  void pump() {
    // The order is send, read, send: what is read can hold settings to confirm or window updates
    // that let more of a body go, and these only leave with the second send. A part of 1 MiB is
    // larger than HTTP/2's initial window of 65,535 bytes, so it may take several rounds.
    send();
    boost::system::error_code error;
    // Non-blocking only while reading, so that the loop stops when nothing is waiting. It is
    // switched back before sending, because a write should wait for room and not give up half way
    // through a frame.
    socket_.non_blocking(true, error);
    std::array<std::uint8_t, 16384> in;
    for (;;) {
      const auto n = socket_.read_some(asio::buffer(in), error);
      if (error) break;
      nghttp2_session_mem_recv(session_, in.data(), n);
    }
    socket_.non_blocking(false, error);
    send();
  }

  void send() {
    boost::system::error_code error;
    for (;;) {
      const std::uint8_t* data = nullptr;
      // The returned bytes belong to the session and are good only until the next call, so they
      // are written out before the loop goes round. Zero means there is nothing to send at the
      // moment, and a negative value is an error.
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      asio::write(socket_, asio::buffer(data, static_cast<std::size_t>(n)), error);
    }
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t*, nghttp2_data_source*, void* user_data) {
    auto& stream = static_cast<UnfinishedStreams*>(user_data)->streams_[id];
    // Deferring parks the stream until somebody resumes it, which nobody does. The end of the
    // stream is not signalled, so the relay sees a body that is still to come.
    if (stream.sent == sent) return NGHTTP2_ERR_DEFERRED;  // and nothing more, ever
    // The library asks for as much as fits in a frame and the window. Asked for 16,384 bytes with
    // 1,000 left to send, this gives 1,000, and the next call defers.
    const auto n = std::min(length, sent - stream.sent);
    std::memset(buffer, 'x', n);
    stream.sent += n;
    return static_cast<ssize_t>(n);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                       const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
    // Other headers are ignored. The status is a pseudo-header in HTTP/2, whose names are lower
    // case, so a plain comparison is enough.
    if (std::string_view(reinterpret_cast<const char*>(name), name_length) != ":status") return 0;
    auto& stream = static_cast<UnfinishedStreams*>(user_data)->streams_[frame->hd.stream_id];
    stream.status = static_cast<unsigned>(std::stoul(std::string(reinterpret_cast<const char*>(value), value_length)));
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length,
                     void* user_data) {
    // A body can come in several chunks, so each one is added to what is there.
    static_cast<UnfinishedStreams*>(user_data)->streams_[id].body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  asio::ip::tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
};

// On HTTP/2 one connection's streams hold no more than the connection's bound.
TEST_F(RelayServer, UnfinishedStreamsHoldNoMoreThanTheConnectionsBound) {
  // The hostile session uses one connection for all its streams, the other session a connection of
  // its own. Both routes must stay open to the end.
  auto hostile = open(3, {}, "session-1");
  auto other = open(3, {}, "session-2");
  asio::io_context io;
  UnfinishedStreams connection(io, running.relay().address().port());
  constexpr std::size_t streams = 20;
  for (std::size_t i = 0; i < streams; ++i) connection.open(hostile);
  const auto& held = *running.relay().shared().held;
  // Whole bodies that fit, with the division rounding down. If the bound were 64 MiB, four bodies
  // of 15 MiB would fit and sixteen of the twenty streams would be refused.
  const std::size_t taken = connection_held_max / announced;
  EXPECT_TRUE(soon([&] { return connection.refused() + taken == streams; })) << connection.refused();
  // Compared with the announced size although each stream sent at most 1 MiB: the relay counts a
  // body with what its head announces, so a slow sender cannot slip under the bound.
  EXPECT_EQ(held.bytes(), taken * announced);
  for (const auto& body : connection.refusals()) EXPECT_EQ(body, connection_full);

  models.script(ModelApi::chat, model_answer::text(ModelApi::chat, "still here"));
  EXPECT_EQ(post(url(other, "chat/completions"), other.token(), {"--http2-prior-knowledge"}).status, 200u);

  connection.close();
  EXPECT_TRUE(all_given_back(held)) << held.bytes();
}

// One sandbox's calls hold no more than its route's bound, however many connections
// it opens: the other sessions' calls go on.
TEST_F(RelayServer, UnfinishedBodiesHoldNoMoreThanTheRoutesBound) {
  auto hostile = open(3, {}, "session-1");
  auto other = open(3, {}, "session-2");
  asio::io_context io;
  std::vector<std::unique_ptr<Unfinished>> connections;
  for (int i = 0; i < 40; ++i) connections.push_back(unfinished(io, running.relay().address().port(), hostile));
  const auto& held = *running.relay().shared().held;
  // Fetched by token while the route is open, and used below to check that the route's own count
  // goes back to zero along with the relay's.
  const auto route_held = running.relay().shared().route_of(hostile.token())->held;

  // Forty connections are opened so that some are left over. Each holds one body, so no connection
  // comes near a bound of its own and the limit that bites must be the route's.
  const std::size_t taken = route_held_max / announced;
  EXPECT_EQ(refused_but(connections, taken), connections.size() - taken);
  EXPECT_EQ(route_held->bytes(), taken * announced);
  EXPECT_LE(route_held->bytes(), route_held_max);
  // Only one route has bodies waiting, so the count of the route and that of the whole relay must
  // be equal.
  EXPECT_EQ(held.bytes(), taken * announced);
  for (auto& c : connections) {
    if (c->refused()) {
      // The reason is checked as well as the status, since the connection's, the route's and the
      // relay's bounds each have a message of their own.
      EXPECT_NE(c->answered().find(route_full), std::string::npos) << c->answered();
    }
  }

  models.script(ModelApi::chat, model_answer::text(ModelApi::chat, "still here"));
  EXPECT_EQ(post(url(other, "chat/completions"), other.token()).status, 200u);
  EXPECT_EQ(models.call_count(), 1u);

  // Connections that end give back what their bodies held.
  for (auto& c : connections) c->close();
  EXPECT_TRUE(all_given_back(held)) << held.bytes();
  EXPECT_EQ(route_held->bytes(), 0u);
}

// Many sessions together hold no more than the relay's bound.
TEST_F(RelayServer, UnfinishedBodiesHoldNoMoreThanTheRelaysBound) {
  // No route is given more connections than its own bound allows, so a refusal here can only come
  // from the bound of the relay.
  const std::size_t per_route = route_held_max / announced;
  const std::size_t taken = relay_held_max / announced;
  std::vector<Opened> routes;
  asio::io_context io;
  std::vector<std::unique_ptr<Unfinished>> connections;
  // Adds routes until together they ask for more than fits. With four bodies per route and room
  // for ten, i runs over 0, 1 and 2, which makes three routes and twelve connections, of which two
  // are refused.
  for (std::size_t i = 0; i * per_route < taken + 1; ++i) {
    routes.push_back(open(3, {}, fmt::format("session-{}", i)));
    for (std::size_t j = 0; j < per_route; ++j) connections.push_back(unfinished(io, running.relay().address().port(), routes.back()));
  }
  const auto& held = *running.relay().shared().held;
  // Which connections are refused depends on the order in which the relay reads them, so only
  // their number is checked.
  EXPECT_EQ(refused_but(connections, taken), connections.size() - taken);
  EXPECT_EQ(held.bytes(), taken * announced);
  for (auto& c : connections) {
    if (c->refused()) {
      EXPECT_NE(c->answered().find(relay_full), std::string::npos) << c->answered();
    }
  }
  // What is left under the bound still serves a small call.
  auto other = open(3, {}, "session-other");
  models.script(ModelApi::chat, model_answer::text(ModelApi::chat, "still here"));
  EXPECT_EQ(post(url(other, "chat/completions"), other.token()).status, 200u);

  for (auto& c : connections) c->close();
  EXPECT_TRUE(all_given_back(held)) << held.bytes();
}

TEST_F(RelayServer, OverBudgetRefusesFromTheNextCallOn) {
  auto opened = open(1);
  auto other = open(1, {}, "session-2");
  // Queued before the first call, so the first report to arrive takes it. The other session must
  // therefore not call until that report has been settled.
  reports.verdict("12.50 USD of 12.50 USD spent");
  models.script(ModelApi::messages, model_answer::text(ModelApi::messages, "first", {.input = 5, .output = 1}));

  // The call whose report brings the verdict is answered normally.
  auto result = post(url(opened, "messages"), opened.token());
  EXPECT_EQ(result.status, 200u);
  // The verdict takes effect once it is stored, after the report has ended. Without this wait the
  // next call could still slip through and the first refusal would be missed.
  ASSERT_TRUE(reports.wait_settled(1));

  // The whole body is fixed, including the order of its members, with the verdict's text placed
  // after the words budget reached.
  const std::string refused =
      R"({"error":{"message":"budget reached: 12.50 USD of 12.50 USD spent","type":"zarnet_budget"},"type":"error"})";
  // The session is refused on each path the relay serves, token counting and the paths of other
  // APIs included. The route is a messages route throughout, so the refusal depends on the session
  // and not on the kind of call.
  for (const char* path : {"messages", "messages/count_tokens", "v1/messages", "v1/messages/count_tokens",
                           "responses", "responses/compact", "v1/responses", "chat/completions",
                           "v1/chat/completions"}) {
    SCOPED_TRACE(path);
    result = post(url(opened, path), opened.token());
    EXPECT_EQ(result.status, 429u);
    EXPECT_EQ(result.content_type, "application/json");
    EXPECT_EQ(result.body, refused);
  }
  EXPECT_EQ(models.call_count(), 1u);

  // A later report without a verdict does not clear it; other sessions go on.
  models.script(ModelApi::messages, model_answer::text(ModelApi::messages, "second", {.input = 5, .output = 1}));
  // The verdict queue is empty by now, so this report brings none. The first session is then asked
  // again to show that its refusal stays.
  result = post(url(other, "messages"), other.token());
  EXPECT_EQ(result.status, 200u);
  ASSERT_TRUE(reports.wait_settled(2));
  EXPECT_EQ(post(url(opened, "messages"), opened.token()).status, 429u);
}

TEST_F(RelayServer, DroppingTheGuardClosesTheRoute) {
  // Held in an optional so that the guard can be destroyed in the middle of the test. The address
  // and the token are copied out first, because they are needed after it is gone.
  std::optional<Opened> opened = open(3);
  const std::string target = url(*opened, "chat/completions");
  const std::string token = opened->token();
  models.script(ModelApi::chat, model_answer::text(ModelApi::chat, "Hi."));
  EXPECT_EQ(post(target, token).status, 200u);
  // The route must be closed by the time this returns: the next call is made without a wait and
  // has to find no session.
  opened.reset();
  const auto result = post(target, token);
  EXPECT_EQ(result.status, 401u);
  EXPECT_EQ(result.body, "no such session");
  EXPECT_EQ(models.call_count(), 1u);
}

// A plain model API on a thread of its own, on one kept connection: it reads each
// call whole and answers it only when the test lets it.
class GatedModel {
public:
  // Port 0 lets the system choose a free one, which is then read from the acceptor, so port_ must
  // be declared after acceptor_. The thread starts in the body, when the mutex and the counters
  // declared after it have been built.
  GatedModel() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), port_(acceptor_.local_endpoint().port()) {
    thread_ = std::thread([this] { serve(); });
  }
  ~GatedModel() {
    {
      // Set under the lock, so that the serving thread either sees it when it checks its condition
      // or is already waiting and gets the notice. Set without the lock, it could fall between the
      // check and the wait and be missed.
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    // Shut down rather than closed: that wakes a blocked accept or read.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (const int fd = connection_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
  }

  std::string base_url() const { return fmt::format("http://127.0.0.1:{}/v1", port_); }

  // Waits until n calls have come.
  bool wait_received(std::size_t n) {
    // Counts the calls that have been read whole since the start, answered or not.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return received_ >= n; });
  }
  // Lets the next call be answered.
  void release() {
    const std::lock_guard lock(mutex_);
    // A counter and not a flag, so a release that comes before its call is remembered and two in a
    // row let two calls through.
    ++released_;
    changed_.notify_all();
  }

  static constexpr std::string_view body = R"({"usage":{"input_tokens":3,"output_tokens":4}})";

private:
  // Takes one connection and serves it to the end, so the relay must send all its calls over that
  // one. The loop ends when the connection fails, the object is stopped, or a call waits ten
  // seconds without a release.
  void serve() {
    boost::system::error_code error;
    asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, error);
    if (error) return;
    // Published before the check below. The destructor sets stopping_ first and looks for the
    // connection afterwards, so either it finds this one and shuts it down, or the check sees that
    // it is stopping.
    connection_ = socket.native_handle();
    {
      // Stopped before it was taken: nobody wakes it but this.
      const std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    std::string in;
    std::array<char, 4096> chunk;
    for (std::size_t answered = 0;; ++answered) {
      // A call of the relay's: a head with a length and that many bytes.
      std::size_t end = 0;
      // Reads on until the head and the announced body are both there. The left side sets end
      // before the right side uses it. With the blank line at byte 100 and a length of 2, the call
      // is complete at 106 bytes: the head, the four bytes of the blank line and the body.
      while ((end = in.find("\r\n\r\n")) == std::string::npos ||
             in.size() < end + 4 + length_in(in.substr(0, end))) {
        const auto n = socket.read_some(asio::buffer(chunk), error);
        if (error) return;
        in.append(chunk.data(), n);
      }
      // Removes just this call. Bytes of a next one that came in the same read stay in the buffer
      // for the next round.
      in.erase(0, end + 4 + length_in(in.substr(0, end)));
      std::unique_lock lock(mutex_);
      ++received_;
      changed_.notify_all();
      // The call numbered answered, counting from zero, needs one release more than that: the
      // first waits for released_ to reach 1. A timeout ends the thread and closes the connection,
      // so the relay sees a failure and not endless silence.
      if (!changed_.wait_for(lock, 10s, [&] { return stopping_ || released_ > answered; }) || stopping_) return;
      // Released before the write, so that the test can go on calling release() and
      // wait_received() while the answer goes out.
      lock.unlock();
      const auto answer = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
      asio::write(socket, asio::buffer(answer), error);
      if (error) return;
    }
  }

  static std::size_t length_in(std::string head) {
    std::ranges::transform(head, head.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto at = head.find("\r\ncontent-length:");
    // Seventeen is the length of the searched text, line break and colon included, and stoul skips
    // the space that follows. The line break in front keeps a longer name that merely ends the
    // same way from matching. Without the header the body counts as empty.
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  unsigned short port_;
  std::atomic<int> connection_{-1};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t received_ = 0;
  std::size_t released_ = 0;
  bool stopping_ = false;
};

// Reads n answers of known bodies from a raw connection, ten seconds at the most.
std::vector<std::string> answers_on(asio::ip::tcp::socket& socket, std::size_t n) {
  std::vector<std::string> answers;
  std::string in;
  std::array<char, 4096> chunk;
  const auto until = std::chrono::steady_clock::now() + 10s;
  socket.non_blocking(true);
  while (answers.size() < n && std::chrono::steady_clock::now() < until) {
    boost::system::error_code error;
    const auto got = socket.read_some(asio::buffer(chunk), error);
    if (error == asio::error::would_block) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (error) break;
    in.append(chunk.data(), got);
    for (std::size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
      const auto at = in.find("Content-Length: ");
      // A length found after the end of this head belongs to something later, so it is not used.
      if (at == std::string::npos || at > end) break;
      // Sixteen is the length of the searched name with its colon and space. An answer counts only
      // once its body is complete; until then the loop goes back to reading.
      const auto length = std::stoul(in.substr(at + 16));
      if (in.size() < end + 4 + length) break;
      answers.push_back(in.substr(0, end + 4 + length));
      in.erase(0, end + 4 + length);
    }
  }
  return answers;
}

// Calls that a sandbox pipelines are answered in turn: those that come in one write,
// and one that comes while the relay waits on the model for the call before it (its
// bytes come while the relay reads nothing on that connection). Run many times: what
// it proves lies in the order of the loop's events.
TEST_F(RelayServer, AnswersPipelinedCallsInTurn) {
  // Each round has a model, a route and a connection of its own, while the relay and the reports
  // are those of the fixture.
  for (int round = 0; round < 20; ++round) {
    GatedModel model;
    auto opened = open(1, model.base_url());
    // The doubled braces are how fmt writes a single one, so the body is an empty JSON object of
    // two bytes, which is what the length says.
    const auto call = fmt::format(
        "POST /{}/v1/messages HTTP/1.1\r\nHost: relay\r\nx-api-key: {}\r\nContent-Type: application/json\r\n"
        "Content-Length: 2\r\n\r\n{{}}",
        opened.token(), opened.token());
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(running.relay().address());
    // Three in one write.
    const auto three = call + call + call;
    asio::write(socket, asio::buffer(three));
    // The first answer is held back until its call has come, and so on, so the second and third
    // calls lie in the relay's buffer while it waits for the model.
    for (std::size_t n = 1; n <= 3; ++n) {
      ASSERT_TRUE(model.wait_received(n));
      model.release();
    }
    auto answers = answers_on(socket, 3);
    ASSERT_EQ(answers.size(), 3u) << round;
    // The next one while the relay waits on the model for the one before it.
    asio::write(socket, asio::buffer(call));
    ASSERT_TRUE(model.wait_received(4));
    asio::write(socket, asio::buffer(call));
    // Gives the bytes time to reach the relay while the fourth call is still unanswered. If they
    // came after the release, the case under test would not happen.
    std::this_thread::sleep_for(2ms);
    model.release();
    ASSERT_TRUE(model.wait_received(5)) << round;
    model.release();
    const auto later = answers_on(socket, 2);
    answers.insert(answers.end(), later.begin(), later.end());
    ASSERT_EQ(answers.size(), 5u) << round;
    for (const auto& answer : answers) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
      // The end is checked as well as the start, so a stray byte between two answers would show.
      EXPECT_TRUE(answer.ends_with(GatedModel::body)) << answer;
    }
    // The reports are shared by the rounds and each round makes five calls, so the second round
    // waits for ten. Waiting here also ends the reports before the round's route is closed.
    ASSERT_TRUE(reports.wait_settled(5 * (round + 1)));
  }
}

TEST_F(RelayServer, SpeaksHttp2WithPriorKnowledge) {
  auto opened = open(1);
  models.script(ModelApi::messages, model_answer::text(ModelApi::messages, "over h2", {.input = 2, .output = 1}));
  auto result = post(url(opened, "messages"), opened.token(), {"--http2-prior-knowledge"});
  EXPECT_EQ(result.status, 200u);
  EXPECT_EQ(result.content_type, "application/json");
  // The status line shows that curl really spoke HTTP/2 and did not fall back to HTTP/1.1.
  EXPECT_NE(result.headers.find("HTTP/2 200"), std::string::npos) << result.headers;
  ASSERT_EQ(models.call_count(), 1u);
  EXPECT_EQ(models.calls()[0].header("x-api-key"), real_key);
  ASSERT_TRUE(reports.wait_settled(1));
  EXPECT_EQ(reports.seen()[0], (Usage{"session-1", 2, 1, 0}));

  result = post(url(opened, "Messages"), opened.token(), {"--http2-prior-knowledge"});
  EXPECT_EQ(result.status, 404u);
  EXPECT_EQ(result.body, "not a model API");
  // No method is given, so curl sends a GET. The refusals must be the same as over HTTP/1.1, since
  // the two protocols are read in different ways.
  result = curl({"--http2-prior-knowledge", url(opened, "messages")});
  EXPECT_EQ(result.status, 405u);
  result = post(running.base() + "/unknown/messages", "unknown", {"--http2-prior-knowledge"});
  EXPECT_EQ(result.status, 401u);
  EXPECT_EQ(result.body, "no such session");

  testing::TempDir dir;
  const auto over = dir.path() / "over";
  std::ofstream(over, std::ios::binary) << std::string(max_body_bytes + 1, 'x');
  // The limit on bodies is checked again for HTTP/2. The count of calls stays at 1 from the first
  // call of the test.
  result = curl({"--http2-prior-knowledge", "-X", "POST", url(opened, "messages"), "-H", "x-api-key: " + opened.token(),
                 "--data-binary", "@" + over.string()});
  EXPECT_EQ(result.status, 413u);
  EXPECT_EQ(models.call_count(), 1u);
}

// Eight threads make six calls each and a single curl makes twelve more, 60 in all over four
// routes. Each carries a number that comes back in the answer and in the usage, so an answer given
// to the wrong call or a report under the wrong session is found.
TEST_F(RelayUnderLoad, ManyCallsAtOnceOverBothProtocols) {
  // Each answer tells which call it answers, and so does its usage.
  models.http().route("POST", "/v1/chat/completions", [](const zarnet_testing::Request& request) {
    // The answer is worked out from the request alone. Scripted answers are used up in order,
    // which would be of no use when calls come in an unknown order.
    const auto n = nlohmann::json::parse(request.body).at("n").get<std::uint64_t>();
    return zarnet_testing::Answer(
        model_answer::text(ModelApi::chat, fmt::format("answer {}", n), {.input = n, .output = 1}));
  });
  const auto expected_body = [](std::uint64_t n) {
    return model_answer::text(ModelApi::chat, fmt::format("answer {}", n), {.input = n, .output = 1}).body;
  };
  std::vector<Opened> routes;
  // Filled before the threads start and not changed afterwards, because they hold references to
  // its elements.
  for (int i = 0; i < 4; ++i) routes.push_back(this->open(3, {}, fmt::format("session-{}", i)));

  std::set<std::pair<std::string, std::uint64_t>> expected;
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    const Opened& route = routes[t % 4];
    // The expected pairs are entered by the main thread, so the set needs no lock. Thread 3 uses
    // 300 to 305 and the highest thread ends at 705, well clear of the numbers from 900 on used
    // below.
    for (int i = 0; i < 6; ++i) expected.insert({fmt::format("session-{}", t % 4), 100u * t + i});
    callers.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        const std::uint64_t n = 100u * t + i;
        const auto result = curl({"-X", "POST", url(route, "chat/completions"), "-H", "x-api-key: " + route.token(),
                                  "--data-binary", fmt::format(R"({{"n":{}}})", n)});
        if (result.status != 200 || result.body != expected_body(n)) {
          const std::lock_guard lock(failures_mutex);
          // Failures are gathered under a lock and checked after the threads are joined, with the
          // number, status and body of the call for the message.
          failures.push_back(fmt::format("call {}: {} {}", n, result.status, result.body));
        }
      }
    });
  }
  // Meanwhile one HTTP/2 connection carries twelve calls at once.
  testing::TempDir dir;
  std::vector<std::string> args{"--noproxy", "*", "-Z", "--parallel-immediate"};
  for (int i = 0; i < 12; ++i) {
    const std::uint64_t n = 900 + i;
    expected.insert({"session-0", n});
    if (i > 0) args.push_back("--next");
    // Options given before --next do not carry over to the transfer after it, so each call repeats
    // its own. Each writes to a file named after its number, which keeps the bodies of parallel
    // transfers apart.
    args.insert(args.end(), {"-sS", "--http2-prior-knowledge", "-X", "POST", url(routes[0], "chat/completions"), "-H",
                             "x-api-key: " + routes[0].token(), "--data-binary", fmt::format(R"({{"n":{}}})", n),
                             "-o", (dir.path() / fmt::format("{}", n)).string()});
  }
  const auto multiplexed = testing::run("curl", args);
  // Joined before the first assertion that can leave the test, since destroying a thread that was
  // not joined ends the program. After this the failures can be read without the lock.
  for (auto& caller : callers) caller.join();

  EXPECT_EQ(multiplexed, 0);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(testing::read_file(dir.path() / fmt::format("{}", 900 + i)), expected_body(900 + i));
  }
  EXPECT_TRUE(failures.empty()) << fmt::format("{}", fmt::join(failures, "\n"));
  ASSERT_TRUE(reports.wait_settled(expected.size()));
  // A set shows that each call was reported under the right session but would hide a report made
  // twice.
  std::set<std::pair<std::string, std::uint64_t>> seen;
  for (const auto& usage : reports.seen()) seen.insert({usage.session, usage.input});
  EXPECT_EQ(seen, expected);
}

// Calls on kept-alive connections, 32 at a time, spread by the kernel over the
// relay's four loops: every answer is metered once, none lost, none counted twice.
TEST_F(RelayUnderLoad, LosesNoUsageReport) {
  models.http().route("POST", "/v1/chat/completions", [](const zarnet_testing::Request& request) {
    const auto n = nlohmann::json::parse(request.body).at("n").get<std::uint64_t>();
    return zarnet_testing::Answer(
        model_answer::text(ModelApi::chat, fmt::format("answer {}", n), {.input = n, .output = 1}));
  });
  std::vector<Opened> routes;
  for (int i = 0; i < 4; ++i) routes.push_back(this->open(3, {}, fmt::format("session-{}", i)));

  constexpr int tasks = 32;
  constexpr int calls_per_task = 25;
  asio::io_context io;
  auto client = zarnet_platform::http::Client::create(io.get_executor(), {.proxy = zarnet_platform::http::Proxy::none()});
  ASSERT_TRUE(client);
  // Neither this set nor the failure count has a lock: the tasks all run on the one thread that
  // calls io.run(), and they change hands only at a co_await.
  std::set<std::pair<std::string, std::uint64_t>> expected;
  int failures = 0;
  // The coroutine uses what the lambda captured by reference, so the lambda and those variables
  // must outlive the tasks. They do, because io.run() below returns only when the tasks are done.
  const auto calls = [&](int t) -> asio::awaitable<void> {
    const Opened& route = routes[t % 4];
    for (int i = 0; i < calls_per_task; ++i) {
      // Unique over all tasks: call 7 of task 5 is number 5007. With 32 tasks of 25 calls that
      // makes 800 calls to be reported.
      const std::uint64_t n = 1000u * t + i;
      expected.insert({fmt::format("session-{}", t % 4), n});
      zarnet_platform::http::Request request("POST", url(route, "chat/completions"),
                                             {{"x-api-key", route.token()}, {"content-type", "application/json"}},
                                             fmt::format(R"({{"n":{}}})", n));
      const auto answer = co_await client->request(std::move(request));
      const auto body = model_answer::text(ModelApi::chat, fmt::format("answer {}", n), {.input = n, .output = 1}).body;
      if (!answer || answer->status != 200 || answer->body != body) ++failures;
    }
  };
  for (int t = 0; t < tasks; ++t) asio::co_spawn(io, calls(t), asio::detached);
  io.run();

  EXPECT_EQ(failures, 0);
  ASSERT_TRUE(reports.wait_settled(expected.size()));
  const auto seen = reports.seen();
  // The list is counted before it is turned into a set. A report made twice makes the list longer,
  // while in the set the two would fold into one.
  EXPECT_EQ(seen.size(), expected.size());
  std::set<std::pair<std::string, std::uint64_t>> reported;
  for (const auto& usage : seen) reported.insert({usage.session, usage.input});
  EXPECT_EQ(reported, expected);
}

// A sandbox keeps one connection for all its calls, so a few connections carry all of
// them: each new one is served on the loop that serves the fewest. A call's usage is
// reported on the loop that served it, which tells the loops apart.
TEST_F(RelayUnderLoad, SpreadsItsConnectionsEvenlyOverItsLoops) {
  models.http().route("POST", "/v1/chat/completions", [](const zarnet_testing::Request&) {
    return zarnet_testing::Answer(model_answer::text(ModelApi::chat, "spread", {.input = 1, .output = 1}));
  });
  std::mutex mutex;
  std::condition_variable reported;
  std::map<std::thread::id, int> reports_on;
  int count = 0;
  // Takes the place of the fixture's callback for this test, because it has to note the thread a
  // report runs on. It refers to locals of the test, so the reports must have ended before the
  // test does, which the wait in each batch takes care of.
  running.relay().meter_with([&](Usage) -> asio::awaitable<Verdict> {
    {
      const std::lock_guard lock(mutex);
      ++reports_on[std::this_thread::get_id()];
      ++count;
    }
    reported.notify_all();
    co_return std::nullopt;
  });
  auto route = open(3);
  // Cuts the relay's own address off, which leaves the path with the token as a raw request line
  // needs it.
  const auto target = url(route, "chat/completions").substr(running.base().size());
  const auto call = fmt::format(
      "POST {} HTTP/1.1\r\nHost: relay\r\nx-api-key: {}\r\n"
      "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{{}}",
      target, route.token());

  // Four at a time, all kept open, each connected after the one before it: each four
  // go one to each loop.
  constexpr std::size_t loops = 4;
  asio::io_context io;
  // The connections stay open over the batches. If they were closed the loops would be equally
  // free each time, and later batches would not show that connections already being served are
  // counted.
  std::vector<asio::ip::tcp::socket> sandboxes;
  for (int batch = 1; batch <= 3; ++batch) {
    SCOPED_TRACE(batch);
    {
      const std::lock_guard lock(mutex);
      // Cleared before each batch, so that a batch is judged by itself. The reports of the batch
      // before have been counted by then, since its wait asked for all of them.
      reports_on.clear();
      count = 0;
    }
    for (std::size_t i = 0; i < loops; ++i) {
      sandboxes.emplace_back(io).connect(running.relay().address());
      asio::write(sandboxes.back(), asio::buffer(call));
      // Having the answer means that the relay has taken this connection up, so the choice for the
      // next one already counts it. Connecting all four at once would leave that open.
      const auto answers = answers_on(sandboxes.back(), 1);
      ASSERT_EQ(answers.size(), 1u);
      ASSERT_TRUE(answers[0].starts_with("HTTP/1.1 200 OK\r\n")) << answers[0];
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(reported.wait_for(lock, 10s, [&] { return count == static_cast<int>(loops); }));
    // Four reports on four different threads leave no other way than one each. Two connections on
    // one loop would leave the map with three entries at the most.
    EXPECT_EQ(reports_on.size(), loops);
  }
}

// With a proxy named by the environment the relay forwards through the platform's
// client, which speaks it; without one, over connections of its own.
TEST(RelayServerBehindAProxy, ForwardsThroughTheProxyOfTheEnvironment) {
  testing::TempDir folder;
  zarnet_testing::Tinyproxy proxy{folder.path()};
  ASSERT_TRUE(proxy.running()) << "tinyproxy is not installed";
  // The same call is made with and without the proxy, each time with a new relay and a new model
  // server, so that the two ways of forwarding are held to the same result.
  for (const bool proxied : {true, false}) {
    SCOPED_TRACE(proxied ? "http_proxy names tinyproxy" : "no proxy");
    // Set before the relay starts, which reads them then; curl takes the credentials
    // from the proxy's URL.
    const zarnet_testing::ScopedEnv http_proxy("http_proxy", proxied ? std::optional(proxy.url()) : std::nullopt);
    // The other proxy variables are cleared too, in both spellings. A setting of the machine that
    // runs the tests could otherwise name a different proxy or exempt the loopback address.
    const zarnet_testing::ScopedEnv https_proxy("https_proxy", std::nullopt);
    const zarnet_testing::ScopedEnv https_proxy_upper("HTTPS_PROXY", std::nullopt);
    const zarnet_testing::ScopedEnv all_proxy("all_proxy", std::nullopt);
    const zarnet_testing::ScopedEnv all_proxy_upper("ALL_PROXY", std::nullopt);
    const zarnet_testing::ScopedEnv no_proxy("no_proxy", std::nullopt);
    const zarnet_testing::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
    zarnet_testing::FakeModelServer models;
    testing::RunningRelay running;
    auto opened = running.relay().open(endpoint_of(models.base_url(), 1), std::string(real_key), running.base(),
                                       "session-1");
    ASSERT_TRUE(opened.has_value());
    const auto answer = model_answer::text(ModelApi::messages, "Hello.");
    models.script(ModelApi::messages, answer);

    const auto result = curl({"-X", "POST", fmt::format("{}/messages", opened->endpoint().base_url()), "-H",
                              "x-api-key: " + opened->token(), "-H", "content-type: application/json",
                              "--data-binary", R"({"model":"m","max_tokens":5})"});
    ASSERT_EQ(result.exit, 0);
    EXPECT_EQ(result.status, 200u);
    EXPECT_EQ(result.body, answer.body);
    ASSERT_EQ(models.call_count(), 1u);
    const auto got = models.calls().back();
    EXPECT_EQ(got.header("x-api-key"), real_key);
    const auto via = got.header("via");
    // A proxy adds Via to what it forwards, so the header tells which way the call took. It must
    // be there in the first round and missing in the second, or both rounds could pass by the same
    // way unnoticed.
    EXPECT_EQ(via.has_value(), proxied) << via.value_or("");
    if (proxied && via) {
      EXPECT_NE(via->find("tinyproxy"), std::string::npos) << *via;
    }
  }
}

}  // namespace
}  // namespace zarnet_runner::relay
