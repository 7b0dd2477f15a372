/*
 * Runs the HTTP client against a local test server and compares both the bytes that arrive there
 * and the results that come back. A typical test registers answers by path, builds a client with
 * make(), drives one call to its end with run(), and then reads server.last() or request_count().
 * All clients share one event loop, which advances only inside run(). Failures come back as error
 * values, so the tests compare kinds or whole errors instead of catching exceptions.
 */
#include "zarnet_client/http.hpp"

#include "zarnet_proto/pb.hpp"
#include "zarnet_testing/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace api = zarnet::api::v1;
using namespace std::chrono_literals;
using namespace std::string_literals;
using zarnet_client::error::Error;
using zarnet_client::http::Http;
namespace op = zarnet_client::http::op;
using zarnet_testing::Header;
using zarnet_testing::Hold;
using zarnet_testing::HttpServer;
using zarnet_testing::Request;
using zarnet_testing::Response;

// The test's one event loop: every Http is made on it and every call runs on it.
asio::io_context& loop() {
  // Lives until the program ends, so the executor held by a client stays valid in every test.
  static asio::io_context io;
  return io;
}

// Turns a coroutine into a blocking call. The completion handler fills result, and the loop is
// stepped one handler at a time until that happens, so handlers left over from other work stay
// queued for the next run().
template <class T>
T run(asio::awaitable<T> work) {
  std::optional<T> result;
  asio::co_spawn(loop(), std::move(work), [&](std::exception_ptr e, T value) {
    // Thrown inside a handler, this leaves through run_one() and reaches the caller of run().
    // Without it, a failed coroutine would look like one that returned a value.
    if (e) std::rethrow_exception(e);
    result.emplace(std::move(value));
  });
  // An io_context that has run out of work is stopped, and run_one() then returns at once without
  // doing anything. Without the restart, a later run() could spin forever with result still empty.
  loop().restart();
  while (!result) loop().run_one();
  return std::move(*result);
}

Http make(std::string_view base) { return Http{loop().get_executor(), base}; }

Response protobuf(unsigned status, const google::protobuf::MessageLite& message) {
  return Response{.status = status,
                  .headers = {{"Content-Type", "application/x-protobuf"}},
                  .body = zarnet_proto::pb::encode(message)};
}

// The request's header lines as they came, in order: a header sent twice, or one
// more than named, fails the comparison.
zarnet_testing::Headers lines(const Request& request) { return request.headers; }

zarnet_testing::Headers expected_lines(const HttpServer& server, zarnet_testing::Headers named) {
  // Host is expected first because the comparison is by order. The port belongs to the server of
  // the running test, so the line is built here and not written out in the tests.
  named.insert(named.begin(), Header{"Host", "127.0.0.1:" + std::to_string(server.port())});
  return named;
}

TEST(Http, SendsExactlyTheNamedHeaders) {
  HttpServer server;
  server.answer("/v1/channels/list", protobuf(200, api::ListChannelsResponse{}));
  // The extra slashes must be dropped from the base, or the target would start with more than one
  // slash.
  Http http = make(server.base_url() + "//");
  EXPECT_EQ(http.base(), server.base_url());

  ASSERT_TRUE(run(http.list_channels()).has_value());
  auto bare = server.last();
  EXPECT_EQ(bare.method, "POST");
  EXPECT_EQ(bare.target, "/v1/channels/list");
  // An empty request message encodes to no bytes, yet Content-Length is still sent as 0. There is
  // no Authorization line before a session is set.
  EXPECT_EQ(lines(bare), expected_lines(server, {{"Content-Type", "application/x-protobuf"},
                                                 {"Accept", "application/x-protobuf"},
                                                 {"Content-Length", "0"}}));
  EXPECT_EQ(bare.body, "");

  // The client is moved into with_session() and the result is assigned back, so the next token is
  // set on a client that already has one.
  http = std::move(http).with_session("first");
  ASSERT_TRUE(run(http.list_channels()).has_value());
  EXPECT_EQ(lines(server.last()), expected_lines(server, {{"Content-Type", "application/x-protobuf"},
                                                          {"Accept", "application/x-protobuf"},
                                                          {"Authorization", "Bearer first"},
                                                          {"Content-Length", "0"}}));

  // A second token replaces the first: one Authorization line, not two.
  http = std::move(http).with_session("second\tpart");
  ASSERT_TRUE(run(http.list_channels()).has_value());
  // A tab inside a token is allowed and arrives unchanged, unlike the control bytes refused in the
  // next but one test.
  EXPECT_EQ(lines(server.last()), expected_lines(server, {{"Content-Type", "application/x-protobuf"},
                                                          {"Accept", "application/x-protobuf"},
                                                          {"Authorization", "Bearer second\tpart"},
                                                          {"Content-Length", "0"}}));
}

TEST(Http, KeepsThePathOfTheBaseAddress) {
  HttpServer server;
  server.answer("/prefix/v1/community/get", protobuf(200, api::GetCommunityResponse{}));
  Http http = make(server.base_url() + "/prefix/");
  ASSERT_TRUE(run(http.community()).has_value());
  // The slash that ends "/prefix/" and the one that starts "/v1" must come out as a single slash.
  EXPECT_EQ(server.last().target, "/prefix/v1/community/get");
}

TEST(Http, RefusesUnsafeTokensBeforeAnyRequest) {
  HttpServer server;
  server.answer("/v1/channels/list", protobuf(200, api::ListChannelsResponse{}));
  // The s suffix keeps the full length: without it "nul\0byte" would end at "nul", a token with
  // nothing wrong in it. The others cover a line break that would start a new header, the delete
  // byte 0x7f, bytes above it, and a lone newline.
  for (const std::string& token : {"a\r\nX-Extra: 1"s, "nul\0byte"s, "del\x7f"s, "caf\xc3\xa9"s, "\n"s}) {
    // Setting the token reports nothing; the refusal comes from the first call that would have to
    // send it.
    auto http = make(server.base_url()).with_session(token);
    auto answer = run(http.list_channels());
    ASSERT_FALSE(answer.has_value());
    // No answer came, so it is no unexpected answer: the request failed here.
    EXPECT_EQ(answer.error(), Error{(Error::Http{{zarnet_platform::error::Kind::InvalidHeader,
                                                  "the session token holds a byte that a header cannot "
                                                  "carry, so nothing was sent"}})});
    EXPECT_EQ(answer.error().message(),
              "HTTP request failed: a request header is not valid: the session token holds a byte that a header "
              "cannot carry, so nothing was sent");
    // The error must not repeat the token. For the "\n" token this also means that the debug text
    // has no raw newline.
    EXPECT_EQ(answer.error().debug().find(token), std::string::npos);
  }
  // Counted over all five tokens, since they share this server.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(Http, ReadsAnswersAndRefusals) {
  api::ErrorResponse limited;
  limited.set_code(api::ERROR_CODE_RATE_LIMITED);
  limited.set_message("slow down");
  limited.set_retry_after_ms(1500);
  // The client's error has room for code, message and wait only, so this field must leave no trace
  // in the comparison below.
  limited.add_blocking_scopes("dropped");
  api::ErrorResponse unknown_code;
  // One past the last known code, 11. The cast lets the number travel as it is, and the client has
  // to turn it into 0.
  unknown_code.set_code(static_cast<api::ErrorCode>(12));
  unknown_code.set_message("from the future");
  api::ErrorResponse negative_code;
  negative_code.set_code(static_cast<api::ErrorCode>(-1));
  negative_code.set_message("below zero");
  api::ErrorResponse not_found;
  not_found.set_code(api::ERROR_CODE_NOT_FOUND);
  not_found.set_message("no such channel");
  api::ListMembersResponse two;
  two.add_members("did:a");
  two.add_members("did:b");

  struct Case {
    std::string name;
    Response answer;
    std::expected<std::vector<std::string>, Error> expected;
  };
  // Codes 12 and -1 are written as 0 in the table, so the expected errors do not depend on
  // Error::api() doing that mapping.
  const auto api_error = [](std::int32_t code, std::string message, std::uint64_t wait) {
    return std::unexpected(Error::api(code, std::move(message), wait));
  };
  const auto protocol = [](std::string text) { return std::unexpected(Error{Error::Protocol{std::move(text)}}); };
  // A refusal with a readable ErrorResponse becomes an Api error; the others become a Protocol
  // error with the status and its standard phrase. The phrase sent by the server is ignored: 599
  // with the reason "Odd" still reads as unknown. A 204 has no bytes to decode and gives an empty
  // list.
  const std::vector<Case> cases = {
      {"members in order", protobuf(200, two), std::vector<std::string>{"did:a", "did:b"}},
      {"204 without a body", Response{.status = 204}, std::vector<std::string>{}},
      {"html from a gateway",
       Response{.status = 502, .headers = {{"Content-Type", "text/html"}}, .body = "<html><body>Bad Gateway</body></html>"},
       protocol("HTTP 502 Bad Gateway without an ErrorResponse body")},
      {"status without a standard phrase", Response{.status = 599, .reason = "Odd", .body = "\xff"},
       protocol("HTTP 599 <unknown status code> without an ErrorResponse body")},
      // Without a body the status is all there is to tell.
      {"empty 500", Response{.status = 500}, protocol("HTTP 500 Internal Server Error without an ErrorResponse body")},
      {"rate limited", protobuf(429, limited), api_error(6, "slow down", 1500)},
      {"code 12", protobuf(400, unknown_code), api_error(0, "from the future", 0)},
      {"code -1", protobuf(400, negative_code), api_error(0, "below zero", 0)},
      {"not found", protobuf(404, not_found), api_error(9, "no such channel", 0)},
      {"redirect is a refusal",
       Response{.status = 302, .headers = {{"Location", "/v1/elsewhere"}}},
       protocol("HTTP 302 Found without an ErrorResponse body")},
  };
  for (const auto& c : cases) {
    // A new server for each case, so that the count starts at zero and last() belongs to this
    // case.
    HttpServer server;
    server.answer("/v1/channels/members", c.answer);
    // The redirect target holds a valid member list. A client that followed the 302 would return
    // two members and make a second request.
    server.answer("/v1/elsewhere", protobuf(200, two));
    auto members = run(make(server.base_url()).with_session("t").members("general"));
    EXPECT_EQ(members, c.expected) << c.name << ": "
                                    << (members ? "answer" : members.error().message());
    // Also shows that neither the 429 nor the 500 is retried.
    EXPECT_EQ(server.request_count(), 1u) << c.name;
    EXPECT_EQ(server.last().body, zarnet_proto::pb::encode([] {
                api::ListMembersRequest r;
                r.set_channel("general");
                return r;
              }()));
  }
}

TEST(Http, SuccessWithABodyThatIsNotTheAnswerIsDecode) {
  HttpServer server;
  // The literal is split because a hex escape takes every hex digit after it, and "a" and "b" are
  // hex digits.
  server.answer("/v1/channels/history", Response{.body = "\x0a\x05" "ab"});  // length past the end
  auto answer = run(make(server.base_url()).history({}));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind(), Error::Kind::Decode);
}

TEST(Http, ServerThatIsNotThereIsAnHttpError) {
  const zarnet_testing::RefusingPort closed;
  auto answer = run(make(closed.url()).list_channels());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind(), Error::Kind::Http);
}

TEST(Http, TrustsTheServerOnlyThroughTheTrustStore) {
  zarnet_testing::TestCa ca;
  // The server's certificate comes from the test authority, which is trusted only while a TrustCa
  // object exists.
  HttpServer server{{.tls = ca.leaf()}};
  server.answer("/v1/channels/list", protobuf(200, api::ListChannelsResponse{}));
  {
    zarnet_testing::TrustCa trust{ca};
    EXPECT_TRUE(run(make(server.base_url()).list_channels()).has_value());
  }
  // A new client after the trust has ended, so nothing is carried over from the call that
  // succeeded.
  auto untrusted = run(make(server.base_url()).list_channels());
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind(), Error::Kind::Http);
  // Still the one request from the trusted call: the second attempt fails before a request reaches
  // the server.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(Http, PeopleSendsTheIdsInOrder) {
  HttpServer server;
  api::ListPeopleResponse listed;
  // The answer lists z before y, the reverse of the ids asked for below, so the checks can tell
  // the server's order from the caller's.
  listed.add_people()->set_did("did:z");
  listed.add_people()->set_did("did:y");
  server.answer("/v1/people/list", protobuf(200, listed));
  const Http http = make(server.base_url());

  const std::vector<std::string> ids{"did:y", "did:z"};
  auto people = run(http.people(ids));
  ASSERT_TRUE(people.has_value());
  ASSERT_EQ(people->size(), 2u);
  EXPECT_EQ((*people)[0].did(), "did:z");
  auto sent = zarnet_proto::pb::decode<api::ListPeopleRequest>(server.last().body);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(std::vector<std::string>(sent->people().begin(), sent->people().end()), ids);

  // An empty list is still sent as a request, with an empty body.
  ASSERT_TRUE(run(http.people({})).has_value());
  EXPECT_EQ(server.last().body, "");
}

TEST(Http, UploadSendsTheRawBytesWithAnEncodedQuery) {
  HttpServer server;
  api::UploadFileResponse stored;
  stored.mutable_file()->set_name("a b&c.png");
  stored.mutable_file()->set_size(4);
  // Two one-time answers on the same path, used in order: the first upload gets a file, the second
  // a message without one.
  server.once("/v1/files", protobuf(200, stored));
  server.once("/v1/files", protobuf(200, api::UploadFileResponse{}));
  const auto http = make(server.base_url()).with_session("t");

  auto file = run(http.upload("c/1 é", "a b&c.png", std::string("\x89PNG", 4)));
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(file->name(), "a b&c.png");
  const auto sent = server.last();
  // A space becomes "+", "/" becomes %2F and the two UTF-8 bytes of "é" become %C3%A9. The "&"
  // must become %26, or the rest of the file name would read as another parameter.
  EXPECT_EQ(sent.target, "/v1/files?channel=c%2F1+%C3%A9&name=a+b%26c.png");
  EXPECT_EQ(sent.body, std::string("\x89PNG", 4));
  EXPECT_EQ(lines(sent), expected_lines(server, {{"Content-Type", "application/octet-stream"},
                                                 {"Accept", "application/x-protobuf"},
                                                 {"Authorization", "Bearer t"},
                                                 {"Content-Length", "4"}}));

  auto missing = run(http.upload("c", "x", "y"));
  ASSERT_FALSE(missing.has_value());
  // An empty message decodes without trouble, so the missing file is a Protocol error and not a
  // Decode error.
  EXPECT_EQ(missing.error(), Error{Error::Protocol{"no file in the answer"}});
}

TEST(Http, UploadQueryKeepsOnlyTheUnreservedBytes) {
  EXPECT_EQ(zarnet_client::http::upload_query("", ""), "channel=&name=");
  // Form encoding, so "~" is escaped while "*" is not. A literal "+" must become %2B because a
  // bare one stands for a space.
  EXPECT_EQ(zarnet_client::http::upload_query("aZ09*-._", "~!'()+=%/?#"),
            "channel=aZ09*-._&name=%7E%21%27%28%29%2B%3D%25%2F%3F%23");
}

TEST(Http, AbandonedLongPollClosesTheRequest) {
  HttpServer server;
  server.answer("/v1/agents/decisions/wait", Hold{});
  const auto http = make(server.base_url()).with_session("t");
  api::WaitDecisionsRequest request;
  request.set_wait_ms(25000);

  // The lambda captures by reference and is itself a temporary. Both stay valid because run()
  // finishes the coroutine before the full expression ends.
  const auto outcome = run([&]() -> asio::awaitable<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer{co_await asio::this_coro::executor, 100ms};
    // The first side to finish cancels the other, and the operator waits for the cancelled side to
    // end before it returns. The call must therefore react to cancellation, or this line would not
    // complete. Index 0 is the call and 1 the timer, which wins with 100 ms against a 25-second
    // poll.
    auto raced = co_await (http.call(op::wait_decisions, request) || timer.async_wait(asio::use_awaitable));
    co_return raced.index();
  }());
  EXPECT_EQ(outcome, 1u);
  // The server may notice the closed connection a little later, so it gets up to two seconds.
  EXPECT_TRUE(server.wait_holds_closed(1, 2s));
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
