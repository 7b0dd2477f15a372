/*
 * Tests the model client from its small helpers up to whole calls. The error texts, reply text,
 * tool arguments and wire helpers are checked as plain values, with no server. The call tests
 * script answers on a FakeModelServer, make a Model for an API number, drive complete() through
 * run() on an io_context, and compare the Result and often the request that the server recorded.
 * An answer has to be scripted before the call that takes it. Expected bodies come from the
 * dialects' own body functions, so these tests pin that Model sends exactly what those build, not
 * what a body should contain.
 */
#include "zarnet_agent/model.hpp"

#include "model_test.hpp"
#include "zarnet_agent/anthropic.hpp"
#include "zarnet_agent/chat.hpp"
#include "zarnet_agent/responses.hpp"
#include "zarnet_platform/json.hpp"
#include "zarnet_testing/fake_model_server.hpp"

#include "zarnet/api/v1/api.pb.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <limits>
#include <string>
#include <string_view>

namespace zarnet_agent::model {
namespace {

namespace asio = boost::asio;
namespace answer = zarnet_testing::model_answer;
using namespace std::chrono_literals;
using zarnet_platform::Secret;
using zarnet_testing::FakeModelServer;
using zarnet_testing::ModelApi;

// The rows stand in the order of the error's variant alternatives, because the loop compares the
// row number with kind.index() and with the entry of ModelError::kinds at the same place. A new
// row has to go where its alternative stands.
TEST(ModelError, EveryKindFromTheTable) {
  const zarnet_platform::Error refused{zarnet_platform::error::Kind::Connect, "refused"};
  const struct {
    ModelError error;
    std::string message;
    std::string debug;
  } cases[] = {
      {{ModelError::Http{refused}}, "cannot reach the model: " + refused.text(),
       "Http(" + refused.debug() + ")"},
      {{ModelError::Status{401, "invalid x-api-key"}}, "the model API answered 401: invalid x-api-key",
       R"(Status { status: 401, message: "invalid x-api-key" })"},
      {{ModelError::Answer{"no content"}}, "unexpected answer from the model API: no content",
       R"(Answer("no content"))"},
      {{ModelError::UnknownApi{}}, "this agent's model uses an API we do not know", "UnknownApi"},
  };
  // A kind added to the table without a row here stops the build, so none can go untested.
  static_assert(std::size(cases) == ModelError::kinds.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(c.error.kind.index(), i);
    EXPECT_EQ(c.error.info().name, ModelError::kinds[i].name);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Only the Http row, at index 0, wraps another error; the other kinds give a null source.
    EXPECT_EQ(c.error.source() != nullptr, i == 0) << c.debug;
  }
  // The source is the wrapped error itself, compared by value, so its kind and text survive the
  // wrapping.
  EXPECT_EQ(*ModelError{ModelError::Http{refused}}.source(), refused);
}

// A budget is recognised by two things together: status 429 and a message that starts with "budget
// reached: ", its last space included. What follows the prefix is returned as it stands, so
// "budget reached: " gives an empty string, while the same text without the space gives nullopt,
// as does any wording under 402.
TEST(ModelError, BudgetSignal) {
  const struct {
    std::uint16_t status;
    std::string_view message;
    std::optional<std::string_view> budget;
  } cases[] = {
      {429, "budget reached: 12.50 USD of 12.50 USD", "12.50 USD of 12.50 USD"},
      {429, "budget reached: ", ""},
      {429, "Rate limit reached for requests", std::nullopt},
      {429, "budget reached:", std::nullopt},
      {402, "budget reached: spent", std::nullopt},
  };
  for (const auto& c : cases) {
    const ModelError error{ModelError::Status{c.status, std::string(c.message)}};
    EXPECT_EQ(error.budget(), c.budget) << c.status << " " << c.message;
  }
  // The prefix counts only in a Status error; an Answer error with the same wording carries no
  // budget.
  EXPECT_EQ(ModelError{ModelError::Answer{"budget reached: x"}}.budget(), std::nullopt);
}

// Text parts are joined with "\n\n", tool calls are skipped, and only the ends of the joined
// string are trimmed. "  first  " and "second \n" therefore become "first  \n\nsecond", where the
// two spaces inside stay. Two parts of one space join to " \n\n " and trim to nothing. Trimming
// works on Unicode white space, not only ASCII.
TEST(Reply, TextJoinsWithABlankLineAndTrimsTheWhole) {
  const struct {
    std::vector<Part> parts;
    std::string_view text;
  } cases[] = {
      {{Text{"  first  "}, ToolCall{"c", "n", Json::object()}, Text{"second \n"}}, "first  \n\nsecond"},
      {{ToolCall{"c", "n", Json::object()}}, ""},
      {{}, ""},
      {{Text{"\u00a0only\u3000"}}, "only"},
      {{Text{" "}, Text{" "}}, ""},
      {{Text{" \t\r\n\v\f"}}, ""},
      {{Text{"\u2028 a b \u2003"}}, "a b"},
      {{Text{"\u200b"}}, "\u200b"},        // a zero-width space is not white space
      {{Text{"\xe3\x80 "}}, "\xe3\x80"},  // a code point cut short is kept
      {{Text{" \xc3\xa9 "}}, "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Reply{.parts = c.parts}.text(), c.text);
  }
}

// Text that is empty, cut short, followed by more content or not valid UTF-8 turns into an empty
// object instead of an error. Valid JSON of another type is passed on as it is: null stays null
// and an array stays an array, so a caller can't assume an object.
TEST(Arguments, AnyValidValueElseAnEmptyObject) {
  const struct {
    std::string_view text;
    std::string_view value;
  } cases[] = {
      {"", "{}"},
      {R"({"a":)", "{}"},
      {R"({"a":1} {"b":2})", "{}"},
      {R"({"a":1}x)", "{}"},
      {"[1, 2]", "[1,2]"},
      {"  {\"path\": \"src/x.cpp\"}\n\t ", R"({"path":"src/x.cpp"})"},
      {"\"text\"", "\"text\""},
      {"null", "null"},
      {"{\"a\":\"\xff\"}", "{}"},
  };
  for (const auto& c : cases) {
    const auto value = arguments(c.text);
    // Malformed text still has to give a value; an error is kept for nesting that is too deep.
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(wire::compact(*value), c.value) << c.text;
  }
}

// Nesting is the one fault here that is reported and not replaced by {}. Exactly max_depth levels
// pass and one more fails. The expected message spells out 128, so a change of max_depth has to
// change this text as well.
TEST(Arguments, DeeperThanTheBoundIsAnAnswerError) {
  const std::size_t bound = zarnet_platform::json::max_depth;
  const std::string at_bound = std::string(bound, '[') + std::string(bound, ']');
  const auto value = arguments(at_bound);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(wire::compact(*value), at_bound);
  // One level over pins the boundary; 100'000 levels show that the refusal comes as an ordinary
  // error even where unbounded recursion could exhaust the stack.
  for (const std::size_t levels : {bound + 1, std::size_t{100'000}}) {
    const auto deeper = arguments(std::string(levels, '[') + std::string(levels, ']'));
    ASSERT_FALSE(deeper.has_value()) << levels;
    EXPECT_EQ(deeper.error().message(),
              "unexpected answer from the model API: tool call arguments: the JSON nests too deeply: more than 128 "
              "levels");
  }
}

TEST(Wire, CompactKeepsUnicodeAndReplacesBrokenBytes) {
  const Json value = {{"z", "caf\u00e9 \U0001F600"}, {"a", std::string("bad \xc3 byte")}, {"m", {1, "x"}}};
  EXPECT_EQ(wire::compact(value), "{\"a\":\"bad \xef\xbf\xbd byte\",\"m\":[1,\"x\"],\"z\":\"caf\u00e9 \U0001F600\"}");
}

// Keys are inserted out of order and come out sorted by their bytes: "1" is 0x31, "B" 0x42, "_"
// 0x5f, "a" 0x61, and é starts with 0xc3, so it comes last. A key that is a prefix of another
// comes first, as "a" before "a_".
TEST(Wire, KeysComeOutInByteOrder) {
  Json value = Json::object();
  for (const char* key : {"b", "\xc3\xa9", "B", "a_", "a", "_", "1"}) value[key] = 0;
  EXPECT_EQ(wire::compact(value), "{\"1\":0,\"B\":0,\"_\":0,\"a\":0,\"a_\":0,\"b\":0,\"\xc3\xa9\":0}");
}

// A count is read only from an integer that fits std::uint64_t; everything else gives 0. The value
// of "e" is the largest that fits, and "f" is one more, so it gives 0. Even 2.0 gives 0, since it
// is parsed as a floating-point number. A pointer that leads nowhere, steps into a number or is
// malformed, such as "usage/a" without its leading slash, also gives 0 and doesn't throw.
TEST(Wire, Counts) {
  const Json answer = Json::parse(
      R"({"usage":{"a":7,"b":-1,"c":1.5,"d":"3","e":18446744073709551615,"f":18446744073709551616,)"
      R"("g":null,"h":2.0},"list":[{"n":4}]})");
  const struct {
    std::string_view pointer;
    std::uint64_t count;
  } cases[] = {
      {"/usage/a", 7}, {"/usage/b", 0}, {"/usage/c", 0}, {"/usage/d", 0},
      {"/usage/e", 18446744073709551615u}, {"/usage/f", 0}, {"/usage/g", 0}, {"/usage/h", 0},
      {"/usage/x", 0}, {"/usage/a/b", 0}, {"/list/0/n", 4}, {"/list/1/n", 0}, {"/list/-/n", 0},
      {"/list/00x/n", 0}, {"usage/a", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire::count(answer, c.pointer), c.count) << c.pointer;
  }
}

// Adding 1 to most - 1 reaches the maximum exactly; adding 2 would wrap round to 0 in plain
// unsigned arithmetic and has to stay at the maximum.
TEST(Wire, SumsSaturate) {
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(wire::sum(2, 3), 5u);
  EXPECT_EQ(wire::sum(most - 1, 1), most);
  EXPECT_EQ(wire::sum(most - 1, 2), most);
  EXPECT_EQ(wire::sum(most, most), most);
}

// Four bytes exercise the padding: "foo" encodes to Zm9v and the single "b" left over to Yg==. An
// empty image still gives a complete prefix with nothing after the comma.
TEST(Wire, ImagesAsDataUrls) {
  EXPECT_EQ(wire::data_url(Image{"image/png", {}}), "data:image/png;base64,");
  EXPECT_EQ(wire::data_url(Image{"image/webp", {'f', 'o', 'o', 'b'}}), "data:image/webp;base64,Zm9vYg==");
}

// Runs one operation on the context until it completes.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  // Stays empty until the operation completes, so T needs no placeholder value here.
  std::optional<T> out;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    // An exception thrown here leaves through io.run() below and so reaches the test that called
    // run().
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
    // Ends io.run() even if other work is still pending on the context, which could otherwise keep
    // it from returning.
    io.stop();
  });
  // The previous run() left the context stopped. Without a restart, io.run() would return at once,
  // the operation would not proceed, and the dereference below would read an empty optional. This
  // is what lets one context serve several calls in a test.
  io.restart();
  io.run();
  return std::move(*out);
}

// Takes the API as a raw number so that unknown ones can be tried too. The name "m-1" is also what
// the tests pass to the body functions, and the two have to match for the bodies to compare equal.
Result<Model> make(asio::io_context& io, std::int32_t api, std::string_view base, std::string token = "sk-test") {
  return Model::make(io.get_executor(), api, base, "m-1", false, Secret(std::move(token)));
}

// Numbers on both sides of the known range, and a negative one, are refused when the model is
// made. The context is not run here, so nothing is sent to the base address.
TEST(Model, MakeKnowsThreeApis) {
  asio::io_context io;
  const struct {
    std::int32_t api;
    std::optional<Api> kind;
  } cases[] = {
      {0, std::nullopt}, {1, Api::messages}, {2, Api::responses}, {3, Api::chat}, {4, std::nullopt}, {-1, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto model = make(io, c.api, "http://x");
    if (!c.kind) {
      ASSERT_FALSE(model.has_value()) << c.api;
      EXPECT_EQ(model.error().message(), "this agent's model uses an API we do not know");
    } else {
      ASSERT_TRUE(model.has_value()) << c.api;
      EXPECT_EQ(model->api(), *c.kind);
    }
  }
}

// The endpoint overload takes the name, the vision flag, the API and the base address from the
// message; "v1//" loses both slashes, not just one.
TEST(Model, MakeFromTheEndpointStripsEveryTrailingSlash) {
  asio::io_context io;
  zarnet::api::v1::ModelEndpoint endpoint;
  endpoint.set_api(zarnet::api::v1::MODEL_API_OPENAI_COMPATIBLE);
  endpoint.set_base_url("https://models.example/v1//");
  endpoint.set_model("gpt-x");
  endpoint.set_vision(true);
  const auto model = Model::make(io.get_executor(), endpoint, Secret("t"));
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->base(), "https://models.example/v1");
  EXPECT_EQ(model->name(), "gpt-x");
  EXPECT_TRUE(model->vision());
  EXPECT_EQ(model->api(), Api::chat);

  // A base of slashes alone shrinks to an empty string, and make still succeeds.
  endpoint.set_base_url("///");
  EXPECT_EQ(Model::make(io.get_executor(), endpoint, Secret("t"))->base(), "");
  // The other fields keep their values from above, so the unspecified API alone causes this
  // refusal.
  endpoint.set_api(zarnet::api::v1::MODEL_API_UNSPECIFIED);
  EXPECT_FALSE(Model::make(io.get_executor(), endpoint, Secret("t")).has_value());
}

// The headers as the server got them, names in lower case, in name order; the Host
// value depends on the port and is left out.
std::vector<std::pair<std::string, std::string>> headers_of(const zarnet_testing::Request& request) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : request.headers) {
    std::string name = h.name;
    // The lambda takes unsigned char because std::tolower is undefined for a negative char other
    // than EOF.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // Host keeps its entry with a blank value, so the comparison still requires the header to be
    // there.
    out.emplace_back(name, name == "host" ? "" : h.value);
  }
  // Pairs sort by name and then value, which makes the comparison independent of the order in
  // which headers were sent.
  std::sort(out.begin(), out.end());
  return out;
}

// Pins the whole request for the three dialects: method, target, body bytes and the complete set
// of headers. As the header lists are compared for equality, an extra header fails the test just
// as a missing one does.
TEST(Model, EachApiPostsItsBodyWithItsHeaders) {
  const auto request = testing::shared_request();
  const struct {
    std::int32_t api;
    ModelApi fake;
    std::string path;
    std::string body;
    std::vector<std::pair<std::string, std::string>> auth;
  } cases[] = {
      {1, ModelApi::messages, "/v1/messages", wire::compact(anthropic::body("m-1", request)),
       {{"anthropic-version", "2023-06-01"}, {"x-api-key", "sk-test"}}},
      {2, ModelApi::responses, "/v1/responses", wire::compact(responses::body("m-1", request)),
       {{"authorization", "Bearer sk-test"}}},
      {3, ModelApi::chat, "/v1/chat/completions", wire::compact(chat::body("m-1", request)),
       {{"authorization", "Bearer sk-test"}}},
  };
  for (const auto& c : cases) {
    FakeModelServer models;
    models.script(c.fake, answer::said(c.fake, {.text = " Hello. ",
                                                .calls = {{"call_9", "read_thread", {{"id", "abc"}}}},
                                                .usage = {.input = 120, .output = 8, .cached = 100}}));
    asio::io_context io;
    // The two added slashes must leave no trace in the target that is checked below.
    auto model = make(io, c.api, models.base_url() + "//");
    ASSERT_TRUE(model.has_value());
    const auto reply = run(io, model->complete(request));
    ASSERT_TRUE(reply.has_value()) << reply.error().debug();
    // The text part keeps its outer spaces: complete() returns parts as received, and trimming
    // belongs to Reply::text().
    EXPECT_EQ(*reply, (Reply{.parts = {Text{" Hello. "}, ToolCall{"call_9", "read_thread", Json{{"id", "abc"}}}},
                             .input = 120,
                             .output = 8,
                             .cached = 100}));

    ASSERT_EQ(models.call_count(), 1u);
    const auto got = models.calls()[0];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, c.path);
    EXPECT_EQ(got.body, c.body);
    // The authentication headers differ by API and the rest are common. The list is sorted
    // afterwards because headers_of returns its own sorted.
    auto expected = c.auth;
    expected.insert(expected.end(), {{"content-length", std::to_string(c.body.size())},
                                     {"content-type", "application/json"},
                                     {"host", ""},
                                     {"user-agent", "zarnet-agent/0.0.0"}});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(headers_of(got), expected) << c.path;
  }
}

// A conversation that grows through one Serialised, a blank text, a text with
// brackets and quotes and a turn with nothing to send among its turns, is sent as the
// same bytes as the whole body made afresh, also once its system text and tools
// change; a shorter request after it starts the serialised turns again.
TEST(Model, AGrowingRequestSendsTheBytesOfItsWholeBody) {
  const auto whole = testing::shared_request();
  // Three shared turns and the three added below make six, the largest count used in the loop.
  std::vector<Turn> added = whole.turns;
  added.push_back(Turn{Role::assistant, {Text{"  "}, Text{"Looking."}}});
  added.push_back(Turn{Role::user, {Text{R"(a "quoted" [bracket] {brace} \ end)"}}});
  // Its only text is blank, so this is the turn with nothing to send.
  added.push_back(Turn{Role::assistant, {Text{" "}}});
  const struct {
    std::int32_t api;
    ModelApi fake;
    Json (*body)(std::string_view, const Request&);
  } cases[] = {
      {1, ModelApi::messages, anthropic::body},
      {2, ModelApi::responses, responses::body},
      {3, ModelApi::chat, chat::body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api);
    FakeModelServer models;
    // Six answers for six calls: four while the turns grow, one with a changed system text and
    // tools, and one with a shorter conversation.
    for (int i = 0; i < 6; ++i) models.script(c.fake, answer::text(c.fake, "ok"));
    asio::io_context io;
    auto model = make(io, c.api, models.base_url());
    ASSERT_TRUE(model.has_value());
    // One Serialised goes through all the calls of an API, and a new one starts for the next API,
    // so turns written in one dialect never meet another.
    Serialised serialised;
    Request request = whole;
    std::vector<std::string> expected;
    // Steps of two, two and one turns show that a call may add more than one turn at a time. Each
    // list extends the one before it, and the last step adds only the blank turn.
    for (const std::size_t count : {1, 3, 5, 6}) {
      request.turns.assign(added.begin(), added.begin() + static_cast<std::ptrdiff_t>(count));
      // The reference is made before the call and kept as a string, because the same request is
      // changed for the next round.
      expected.push_back(wire::compact(c.body("m-1", request)));
      const auto reply = run(io, model->complete(request, serialised));
      ASSERT_TRUE(reply.has_value()) << reply.error().debug();
    }
    // The turns stay the same six while everything around them changes, so a body that reused the
    // old system text or tool list would differ here.
    request.system = "You are Ada, still.";
    request.tools.pop_back();
    expected.push_back(wire::compact(c.body("m-1", request)));
    ASSERT_TRUE(run(io, model->complete(request, serialised)).has_value());
    // Back to the first turn alone: the five later ones were already serialised and must not show
    // up in this body.
    request.turns.assign(added.begin(), added.begin() + 1);
    expected.push_back(wire::compact(c.body("m-1", request)));
    ASSERT_TRUE(run(io, model->complete(request, serialised)).has_value());

    ASSERT_EQ(models.call_count(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(models.calls()[i].body, expected[i]) << i;
  }
}

// The same server is called twice, first without its authority being trusted and then with it. The
// first call has to fail with a Tls source, which shows that the chain is really checked, and the
// single scripted answer is still there for the second.
TEST(Model, SpeaksTlsWithTheChainChecked) {
  zarnet_testing::TestCa ca;
  FakeModelServer models{{.tls = ca.leaf({"127.0.0.1"})}};
  models.script(ModelApi::responses, answer::text(ModelApi::responses, "over TLS"));
  asio::io_context io;
  {
    auto model = make(io, 2, models.base_url());
    ASSERT_TRUE(model.has_value());
    const auto refused = run(io, model->complete(Request{}));
    ASSERT_FALSE(refused.has_value());
    ASSERT_NE(refused.error().source(), nullptr);
    EXPECT_EQ(refused.error().source()->kind, zarnet_platform::error::Kind::Tls) << refused.error().debug();
  }
  zarnet_testing::TrustCa trust{ca};
  // A new model is made once the trust stands, instead of using the first one again.
  auto model = make(io, 2, models.base_url());
  ASSERT_TRUE(model.has_value());
  const auto reply = run(io, model->complete(Request{}));
  ASSERT_TRUE(reply.has_value()) << reply.error().debug();
  EXPECT_EQ(reply->text(), "over TLS");
}

// Covers the three ways to fail after an answer has arrived. A body that isn't JSON is an Answer
// error whatever the status, so "<html>" under 500 reports its 6 bytes and not the status. JSON
// with an error status gives a Status error, whose text is error.message if that is a string and
// "no message" otherwise. JSON under 200 that lacks content is an Answer error; the white space
// after it does no harm.
TEST(Model, AnswersThatAreNotAReply) {
  const struct {
    zarnet_testing::Response answer;
    std::string message;
    std::optional<std::string_view> budget;
  } cases[] = {
      {answer::error(401, "invalid x-api-key"), "the model API answered 401: invalid x-api-key", std::nullopt},
      {answer::json(403, {{"error", "forbidden"}}), "the model API answered 403: no message", std::nullopt},
      {answer::json(400, {{"error", {{"message", 7}}}}), "the model API answered 400: no message", std::nullopt},
      {answer::json(529, nlohmann::json::array()), "the model API answered 529: no message", std::nullopt},
      {answer::not_json(500, "<html>"), "unexpected answer from the model API: not JSON (6 bytes)", std::nullopt},
      {answer::not_json(200, ""), "unexpected answer from the model API: not JSON (0 bytes)", std::nullopt},
      {answer::not_json(200, "{} {}"), "unexpected answer from the model API: not JSON (5 bytes)", std::nullopt},
      {answer::not_json(200, "{\"id\":\"msg\"} \n"), "unexpected answer from the model API: no content",
       std::nullopt},
      {answer::budget("12.50 USD of 12.50 USD"),
       "the model API answered 429: budget reached: 12.50 USD of 12.50 USD", "12.50 USD of 12.50 USD"},
      {answer::error(429, "Number of request tokens has exceeded your per-minute rate limit"),
       "the model API answered 429: Number of request tokens has exceeded your per-minute rate limit",
       std::nullopt},
  };
  // Server and model are shared by the cases, so a failed call also has to leave the model usable
  // for the next.
  FakeModelServer models;
  asio::io_context io;
  auto model = make(io, 1, models.base_url());
  ASSERT_TRUE(model.has_value());
  for (const auto& c : cases) {
    models.script(ModelApi::messages, c.answer);
    const auto reply = run(io, model->complete(Request{}));
    ASSERT_FALSE(reply.has_value()) << c.message;
    EXPECT_EQ(reply.error().message(), c.message);
    EXPECT_EQ(reply.error().budget(), c.budget) << c.message;
  }
  // One call for each case: a failure, 429 and 5xx included, is not retried.
  EXPECT_EQ(models.call_count(), std::size(cases));
}

// The token is accepted when the model is made and refused on complete(), before a connection is
// opened. The cases are a line feed, a carriage return, a NUL, DEL and bytes beyond ASCII.
TEST(Model, TokenThatIsNoHeaderValueIsRefusedBeforeSending) {
  FakeModelServer models;
  asio::io_context io;
  // The NUL case passes its length of 4, as a string made from the bare literal would end before
  // the NUL.
  const std::vector<std::string> tokens = {"sk-\nx", "sk-\r", std::string("sk-\0", 4), "sk-\x7f", "sk-\xc3\xa9"};
  for (const auto& token : tokens) {
    for (std::int32_t api : {1, 2, 3}) {
      auto model = make(io, api, models.base_url(), token);
      ASSERT_TRUE(model.has_value());
      const auto reply = run(io, model->complete(testing::shared_request()));
      ASSERT_FALSE(reply.has_value());
      ASSERT_NE(reply.error().source(), nullptr) << reply.error().debug();
      EXPECT_EQ(reply.error().source()->kind, zarnet_platform::error::Kind::InvalidHeader);
      // Neither text may quote the token, since it is a secret and error texts tend to end up in
      // logs.
      EXPECT_EQ(reply.error().message().find(token), std::string::npos);
      EXPECT_EQ(reply.error().debug().find(token), std::string::npos);
    }
  }
  EXPECT_EQ(models.call_count(), 0u);
  EXPECT_EQ(models.http().connections_accepted(), 0u);
}

// A tool call whose arguments nest `levels` arrays deep, in each API's answer: the
// value itself for Messages, a JSON text in a string for the other two.
zarnet_testing::Response nested_call(ModelApi api, std::size_t levels) {
  // The answer is scripted with a short marker and the brackets are put in as text afterwards, so
  // no JSON value of 100'000 levels has to be built and serialised for the test.
  auto scripted = answer::tool_calls(api, {{"call_1", "lookup", "ARGS"}});
  const std::string nested = std::string(levels, '[') + std::string(levels, ']');
  // In a Messages answer the marker is a plain JSON string. In the others it is JSON text inside a
  // string, so its own quotes appear escaped.
  const std::string placeholder = api == ModelApi::messages ? R"("ARGS")" : R"("\"ARGS\"")";
  // Brackets need no escaping, so the outer quotes are enough to make the nested text a string.
  const std::string replacement = api == ModelApi::messages ? nested : "\"" + nested + "\"";
  const auto at = scripted.body.find(placeholder);
  EXPECT_NE(at, std::string::npos);
  scripted.body.replace(at, placeholder.size(), replacement);
  return scripted;
}

TEST(Model, AnswersNestedDeeperThanTheBoundAreAnswerErrors) {
  const std::size_t bound = zarnet_platform::json::max_depth;
  // A Messages answer holds its tool input three levels down (the answer, its content,
  // the block); the others parse the arguments text as a document of its own.
  const struct {
    std::int32_t api;
    ModelApi fake;
    std::size_t deepest;  // the deepest arguments that still parse
    // A format pattern: {} receives the size of the whole body. The patterns without {} ignore
    // that argument, so one fmt::format call serves the three rows.
    std::string refusal;
  } cases[] = {
      {1, ModelApi::messages, bound - 3, "the JSON nests too deeply: more than 128 levels ({} bytes)"},
      {2, ModelApi::responses, bound, "tool call arguments: the JSON nests too deeply: more than 128 levels"},
      {3, ModelApi::chat, bound, "tool call arguments: the JSON nests too deeply: more than 128 levels"},
  };
  for (const auto& c : cases) {
    FakeModelServer models;
    asio::io_context io;
    auto model = make(io, c.api, models.base_url());
    ASSERT_TRUE(model.has_value());

    // With a bound of 128, Messages arguments may nest 125 levels, as 125 + 3 = 128, while the
    // others may use all 128.
    models.script(c.fake, nested_call(c.fake, c.deepest));
    const auto parsed = run(io, model->complete(Request{}));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().debug();
    ASSERT_EQ(parsed->parts.size(), 1u);
    EXPECT_EQ(wire::compact(std::get<ToolCall>(parsed->parts[0]).arguments),
              std::string(c.deepest, '[') + std::string(c.deepest, ']'));

    for (const std::size_t levels : {c.deepest + 1, std::size_t{100'000}}) {
      const auto deep = nested_call(c.fake, levels);
      models.script(c.fake, deep);
      const auto reply = run(io, model->complete(Request{}));
      ASSERT_FALSE(reply.has_value()) << levels;
      // Too much depth has to be an Answer error and not a Status or Http one, wherever in the
      // answer it is found.
      ASSERT_TRUE(std::holds_alternative<ModelError::Answer>(reply.error().kind)) << reply.error().debug();
      EXPECT_EQ(reply.error().message(), "unexpected answer from the model API: " +
                                             fmt::format(fmt::runtime(c.refusal), deep.body.size()))
          << levels;
    }
  }
}

// Sets environment variables for one scope and puts back what was there.
class ScopedEnvironment {
public:
  // May be called more than once for a name. A nullopt value removes the variable, which differs
  // from setting it to an empty string. The name is kept as a pointer, so it has to outlive this
  // object, as a string literal does.
  void set(const char* name, const std::optional<std::string>& value) {
    const char* was = std::getenv(name);
    // The old value is copied before the change, because setenv may invalidate the pointer that
    // getenv returned.
    saved_.emplace_back(name, was != nullptr ? std::optional<std::string>(was) : std::nullopt);
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    // Goes backwards so that a name set twice ends with its oldest value: unset, then "1", then
    // "2" is saved as nothing and "1", and is put back as "1" and then unset.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first, it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first);
      }
    }
  }

private:
  // The old values in the order of the calls to set(); nullopt stands for a variable that did not
  // exist.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The proxy variables point to a port that refuses connections, so a client that obeys them fails
// and one that ignores them gets through.
TEST(Model, TakesNoProxyFromTheEnvironment) {
  const zarnet_testing::RefusingPort refusing;
  const std::string closed = refusing.url();
  ScopedEnvironment environment;
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    environment.set(name, closed);
  }
  // An exemption inherited from the surrounding environment could let the probe below reach the
  // server directly and spoil the check.
  for (const char* name : {"no_proxy", "NO_PROXY"}) environment.set(name, std::nullopt);

  FakeModelServer models;
  asio::io_context io;
  // The environment is in force: a client that follows it cannot reach the server.
  auto follows = zarnet_platform::http::Client::create(io.get_executor());
  // Without this probe the test could pass merely because the variables had no effect.
  ASSERT_TRUE(follows.has_value());
  const zarnet_platform::http::Request probe("POST", models.url(ModelApi::chat));
  const auto through_proxy = run(io, follows->request(probe));
  ASSERT_FALSE(through_proxy.has_value());
  EXPECT_EQ(models.call_count(), 0u);

  for (const auto& [api, fake] : {std::pair{1, ModelApi::messages}, std::pair{2, ModelApi::responses},
                                  std::pair{3, ModelApi::chat}}) {
    models.script(fake, answer::text(fake, "direct"));
    auto model = make(io, api, models.base_url());
    ASSERT_TRUE(model.has_value());
    const auto reply = run(io, model->complete(testing::shared_request()));
    ASSERT_TRUE(reply.has_value()) << reply.error().debug();
    EXPECT_EQ(reply->text(), "direct");
  }
  // The three model calls alone are counted, since the probe did not arrive.
  EXPECT_EQ(models.call_count(), 3u);
}

// With no answer at all, the failure is an Http error whose source is of kind Connect. Only the
// start of the message is compared, as the rest comes from the wrapped error.
TEST(Model, UnreachableServerIsAnHttpError) {
  const zarnet_testing::RefusingPort closed;
  asio::io_context io;
  auto model = make(io, 3, closed.url());
  ASSERT_TRUE(model.has_value());
  const auto reply = run(io, model->complete(Request{}));
  ASSERT_FALSE(reply.has_value());
  ASSERT_NE(reply.error().source(), nullptr);
  EXPECT_EQ(reply.error().source()->kind, zarnet_platform::error::Kind::Connect);
  EXPECT_TRUE(reply.error().message().starts_with("cannot reach the model: ")) << reply.error().message();
}

TEST(Model, AbandonedCallClosesTheExchangeAndTheModelGoesOn) {
  using namespace asio::experimental::awaitable_operators;
  FakeModelServer models;
  // The first call is held without an answer and the second is answered, so the order of these two
  // lines matters.
  models.script(ModelApi::chat, zarnet_testing::Hold{});
  models.script(ModelApi::chat, answer::text(ModelApi::chat, "after"));
  asio::io_context io;
  auto model = make(io, 3, models.base_url());
  ASSERT_TRUE(model.has_value());

  // The stop signal wins once the server holds the call.
  auto held = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Polls until the server holds the call. Ending earlier could abandon a call that had not yet
    // arrived, and then there would be no held exchange to close.
    while (models.http().holds_open() == 0) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  auto raced = [&]() -> asio::awaitable<bool> {
    // Lives in the coroutine's frame, so it stays valid while complete() is suspended or being
    // cancelled.
    const Request request;
    // The || operator finishes with the first side to succeed and cancels the other. Index 1 means
    // that held() won, so complete() was abandoned in mid-call.
    auto r = co_await (model->complete(request) || held());
    co_return r.index() == 1;
  };
  EXPECT_TRUE(run(io, raced()));
  // Cancelling has to close the connection as the server sees it, not just stop the local wait;
  // the server gets up to 5 seconds to notice.
  EXPECT_TRUE(models.http().wait_holds_closed(1, 5s));

  // The same model makes the next call, so nothing of the abandoned exchange may block it or be
  // taken for its answer.
  const auto reply = run(io, model->complete(Request{}));
  ASSERT_TRUE(reply.has_value()) << reply.error().debug();
  EXPECT_EQ(reply->text(), "after");
}

}  // namespace
}  // namespace zarnet_agent::model
