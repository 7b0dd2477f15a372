/*
 * Checks the relay from within the process: error texts, start, tokens, model routes, target
 * matching, the accounting of held request bodies and the heads of answers. Tests that need live
 * state start a RunningRelay and look at it through shared(), where open() files a route under its
 * token until the returned guard is destroyed. A request target goes through serve::match, and
 * serve::Hold::of uses the result to find the route that pays for the body. The other tests call
 * plain functions, and no request is sent over the network.
 */
#include "zarnet_runner/relay/relay.hpp"

#include <set>
#include <sstream>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include "relay/serve.hpp"
#include "relay/relay_support.hpp"

namespace zarnet_runner::relay {
namespace {

namespace asio = boost::asio;

// The table follows the order of error::kinds, so a kind that is added, removed or moved there has
// to be changed here as well.
TEST(RelayError, EveryKindHasItsText) {
  const std::pair<error::Kind, std::string_view> expected[] = {
      {error::Kind::Listen, "the relay cannot listen: Address already in use"},
      {error::Kind::Client, "the relay cannot make its client: Address already in use"},
      {error::Kind::Random, "no random token: Address already in use"},
  };
  // Stops the test on a mismatch, because the loop indexes the table by the size of error::kinds
  // and could run past its end.
  ASSERT_EQ(std::size(expected), error::kinds.size());
  for (std::size_t i = 0; i < error::kinds.size(); ++i) {
    EXPECT_EQ(error::kinds[i].kind, expected[i].first);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((Error{expected[i].first, "Address already in use"}.text()), expected[i].second);
  }
}

TEST(RelayStart, AnAddressInUseIsTheListenError) {
  testing::RunningRelay first;
  // The first relay asked for port 0, so this is the port the system picked, and it stays taken
  // while first lives.
  const auto taken = first.relay().address();
  // The start is a coroutine, so it runs on the first relay's event loop while the test thread
  // blocks in get(). The optional is there because the future needs a result that can be made
  // empty.
  auto second = asio::co_spawn(
                    first.io(),
                    [taken, mirrors = first.mirrors()]() -> asio::awaitable<std::optional<std::expected<Relay, Error>>> {
                      co_return co_await Relay::start(taken, mirrors);
                    },
                    asio::use_future)
                    .get();
  // Two layers are opened in turn: the optional must hold a result, and that result must be an
  // error.
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->has_value());
  EXPECT_EQ(second->error().kind, error::Kind::Listen);
  EXPECT_EQ(second->error().text(), "the relay cannot listen: Address already in use");
}

TEST(RouteToken, Is43UrlSafeCharactersAndNeverRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto token = new_route_token();
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->size(), 43u);
    // These are the 64 characters of URL-safe base64, so a token can stand in a path as it is,
    // without percent escapes.
    EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << *token;
    seen.insert(*token);
  }
  // The set drops duplicates, so a single repeated token would leave fewer than 64.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(OverBudget, IsTheExact429) {
  // The reason contains double quotes, which must come out escaped for the body to stay valid
  // JSON.
  const auto answer = over_budget("the \"team\" budget of 20 USD is spent");
  EXPECT_EQ(answer.status, 429u);
  EXPECT_EQ(answer.content_type, "application/json");
  // Compared as text and not as parsed JSON, so the order of the members and the absence of spaces
  // count too.
  EXPECT_EQ(answer.body,
            R"({"error":{"message":"budget reached: the \"team\" budget of 20 USD is spent","type":"zarnet_budget"},)"
            R"("type":"error"})");
}

// The model and price are set so that a test can see them carried over to the sandbox's copy. The
// api is passed as a number cast to the enum, which allows values that have no name.
zarnet::api::v1::ModelEndpoint endpoint(std::string base_url, zarnet::api::v1::ModelApi api) {
  zarnet::api::v1::ModelEndpoint e;
  e.set_provider("provider-a");
  e.set_api(api);
  e.set_base_url(std::move(base_url));
  e.set_model("model-large");
  e.set_input_price(3.0);
  return e;
}

TEST(Opened, FilesTheRouteAndDroppingItClosesIt) {
  testing::RunningRelay running;
  auto& relay = running.relay();
  ASSERT_EQ(relay.shared().open_routes(), 0u);
  {
    auto opened = relay.open(endpoint("https://models.example/v1//", zarnet::api::v1::ModelApi(1)), "real-key",
                             "http://sandbox-host:4000/", "session-1");
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(relay.shared().open_routes(), 1u);
    // The sandbox's copy: everything kept but the base address, now the route.
    EXPECT_EQ(opened->endpoint().base_url(), "http://sandbox-host:4000/" + opened->token());
    EXPECT_EQ(opened->endpoint().model(), "model-large");
    EXPECT_EQ(opened->endpoint().input_price(), 3.0);
    // The filed route keeps what the sandbox's address no longer shows: where the model really is,
    // and the key for it.
    const auto route = relay.shared().find(opened->token());
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(route->base_url, "https://models.example/v1");
    EXPECT_EQ(route->key.expose(), "real-key");
    EXPECT_EQ(route->session, "session-1");
    EXPECT_EQ(route->api, 1);
    EXPECT_FALSE(route->budget->get().has_value());

    // Moving the guard keeps the route open; only the last owner closes it.
    auto moved = std::move(*opened);
    // Destroys the guard that was moved from. It no longer owns the route, so the count has to
    // stay at 1.
    opened = std::unexpected(Error{error::Kind::Random, ""});
    EXPECT_EQ(relay.shared().open_routes(), 1u);
    auto other = relay.open(endpoint("https://b.example", zarnet::api::v1::ModelApi(2)), "k2", "http://h:1",
                            "session-2");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(relay.shared().open_routes(), 2u);
    // Copied before the assignment below, after which moved.token() would give the token of
    // session-2.
    const auto first_token = moved.token();
    moved = std::move(*other);  // closes session-1's route
    // Assigning over a live guard first closes the route it held, then takes over the other: the
    // count goes from 2 to 1.
    EXPECT_EQ(relay.shared().open_routes(), 1u);
    EXPECT_FALSE(relay.shared().find(first_token).has_value());
  }
  // The end of the block destroys the guard of session-2 and the one it was moved from, and the
  // route is taken out just once.
  EXPECT_EQ(relay.shared().open_routes(), 0u);
}

// The route still opens for an api value of 7; just the filed kind falls back to 0.
TEST(Opened, UnknownApiKindsReadAsZero) {
  testing::RunningRelay running;
  auto opened = running.relay().open(endpoint("https://a", zarnet::api::v1::ModelApi(7)), "k", "http://h:1", "s");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(running.relay().shared().find(opened->token())->api, 0);
}

TEST(Router, MatchesTokenAndPath) {
  struct Case {
    std::string_view target;
    std::optional<std::pair<std::string_view, std::string_view>> expected;
  };
  // The token ends at the second slash, and the rest, without the query, is the path. Escapes are
  // decoded, so mess%61ges becomes messages, and a closing slash is kept. An empty token, an empty
  // path or a broken escape gives no match at all.
  const Case cases[] = {
      {"/tok/messages", {{"tok", "messages"}}},
      {"/tok/v1/chat/completions?stream=true", {{"tok", "v1/chat/completions"}}},
      {"/tok/mess%61ges", {{"tok", "messages"}}},
      {"/tok/messages/", {{"tok", "messages/"}}},
      {"/tok/", std::nullopt},
      {"/tok", std::nullopt},
      {"//messages", std::nullopt},
      {"/", std::nullopt},
      {"*", std::nullopt},
      {"/tok/bad%zzescape", std::nullopt},
      {"/tok/cut%6", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto found = serve::match(c.target);
    // Has to stop the test when the two differ, since the lines after it read both values.
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (!found) continue;
    EXPECT_EQ(found->token, c.expected->first);
    EXPECT_EQ(found->path, c.expected->second);
  }
}

// A body is paid for at every level it counts against, and only in full: a bound
// that refuses leaves every count as it was.
TEST(Hold, PaysEveryBoundOrNone) {
  struct Case {
    const char* name;
    std::size_t connection, route, relay;  // what each bound leaves
    serve::Over expected;
  };
  // Each case reserves 60 bytes, so a bound of 1000 has room and a bound of 50 refuses. One bound
  // at a time is short, which shows that the answer names the right one.
  const Case cases[] = {
      {"room everywhere", 1000, 1000, 1000, serve::Over::none},
      {"the connection's bound", 50, 1000, 1000, serve::Over::connection},
      {"the route's bound", 1000, 50, 1000, serve::Over::route},
      {"the relay's bound", 1000, 1000, 50, serve::Over::relay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = std::make_shared<Held>(c.connection);
    auto route = std::make_shared<Held>(c.route);
    auto relay = std::make_shared<Held>(c.relay);
    {
      // The constructor takes the widest bound first, the reverse of the order in Case.
      serve::Hold hold(relay, route, connection);
      std::string body;
      EXPECT_EQ(hold.reserve(body, 60), c.expected);
      const std::size_t paid = c.expected == serve::Over::none ? 60 : 0;
      // A refusal must leave no partial charge. With the relay at 50, the connection and the route
      // have room for the 60 bytes, yet both must still read 0.
      for (const auto& held : {connection, route, relay}) EXPECT_EQ(held->bytes(), paid);
      EXPECT_EQ(hold.bytes(), paid);
      if (c.expected == serve::Over::none) {
        EXPECT_GE(body.capacity(), 60u);
        // Growing past what was reserved pays for the string's new room.
        EXPECT_EQ(hold.append(body, std::string(61, 'x')), serve::Over::none);
        EXPECT_EQ(body, std::string(61, 'x'));
        EXPECT_EQ(relay->bytes(), hold.bytes());
        // How far a string grows is up to the library, so only the lower limit is fixed; the line
        // above checks that the relay's count agrees with the hold's.
        EXPECT_GE(hold.bytes(), 61u);
        // All three bounds are 1000 here, and 61 bytes and 1000 more exceed each of them. The
        // connection is the one reported, so it comes first when several are short.
        EXPECT_EQ(hold.append(body, std::string(1000, 'y')), serve::Over::connection);
        // A refused append leaves the body as it was, with none of the new bytes.
        EXPECT_EQ(body.size(), 61u);
      }
      // Moved, it is held once.
      serve::Hold moved = std::move(hold);
      // The emptied hold must read 0, or its destructor would give the same bytes back a second
      // time.
      EXPECT_EQ(hold.bytes(), 0u);
      EXPECT_EQ(relay->bytes(), moved.bytes());
    }
    // Both holds are gone by now, and what they paid has been returned at every level.
    for (const auto& held : {connection, route, relay}) EXPECT_EQ(held->bytes(), 0u);
  }

  // A body of no route's is counted, not kept.
  serve::Hold none;
  std::string body;
  EXPECT_FALSE(none.keeps());
  // More than a thousand times any bound above, and still accepted: a default Hold has no bounds
  // to ask.
  EXPECT_EQ(none.reserve(body, 1u << 30), serve::Over::none);
  EXPECT_EQ(none.append(body, "abc"), serve::Over::none);
  EXPECT_TRUE(body.empty());
}

// Only a POST on an open route's model call holds its body, paid for by that route.
TEST(Hold, IsPaidForByTheRouteTheTargetNames) {
  testing::RunningRelay running;
  auto opened = running.relay().open(endpoint("https://a", zarnet::api::v1::ModelApi(3)), "k", "http://h:1", "s");
  ASSERT_TRUE(opened.has_value());
  const auto& shared = running.relay().shared();
  // The same match is used with POST and PUT below, so the method alone decides between keeping
  // and not keeping.
  const auto call = serve::match("/" + opened->token() + "/chat/completions");
  EXPECT_TRUE(serve::Hold::of(shared, "POST", call).keeps());
  EXPECT_FALSE(serve::Hold::of(shared, "PUT", call).keeps());
  // A target can have the right form and still name no open route; the next line covers a target
  // that did not match at all.
  EXPECT_FALSE(serve::Hold::of(shared, "POST", serve::match("/unknown/chat/completions")).keeps());
  EXPECT_FALSE(serve::Hold::of(shared, "POST", std::nullopt).keeps());

  serve::Hold hold = serve::Hold::of(shared, "POST", call);
  std::string body;
  EXPECT_EQ(hold.reserve(body, 1000), serve::Over::none);
  // The same 1000 bytes show in the route's count and in the relay's, as both are charged in full.
  EXPECT_EQ(shared.route_of(opened->token())->held->bytes(), 1000u);
  EXPECT_EQ(shared.held->bytes(), 1000u);
  // Returns the bytes at once, while the hold and the body still exist.
  hold.release();
  EXPECT_EQ(shared.held->bytes(), 0u);
}

// The head Beast's serializer writes for the answer, built as the relay built its
// answers before it wrote their heads itself.
std::string beast_head(const Answer& answer, unsigned version, bool keep_alive, bool head) {
  namespace http = boost::beast::http;
  http::response<http::string_body> response;
  response.version(version);
  response.result(answer.status);
  // Beast has no reason phrase for codes such as 299 and 599, so the expected head uses the word
  // Status for them.
  if (http::obsolete_reason(response.result()) == "<unknown-status>") response.reason("Status");
  response.set(http::field::content_type, answer.content_type);
  if (!answer.allow.empty()) response.set(http::field::allow, answer.allow);
  // HTTP allows no body with 1xx, 204 and 304 answers, so theirs is left out before the length is
  // worked out.
  const bool bodiless = answer.status / 100 == 1 || answer.status == 204 || answer.status == 304;
  if (!bodiless) response.body() = answer.body;
  // What this writes depends on the version: HTTP/1.1 stays open by default and has to announce a
  // close, while HTTP/1.0 has to announce keep-alive. It runs before prepare_payload, and the
  // order of the fields is part of the comparison.
  response.keep_alive(keep_alive);
  response.prepare_payload();
  // A HEAD answer announces the length of what GET would send, and sends nothing.
  if (head) response.body().clear();
  std::ostringstream out;
  // Streams the head alone, without the body.
  out << response.base();
  return out.str();
}

TEST(ResponseHead, IsWhatBeastsSerializerWrites) {
  struct Case {
    unsigned status;
    std::string_view content_type;
    std::string_view allow;
    std::string_view body;
    bool head = false;  // the answer to a HEAD request: the length, without the body
  };
  // The cases cover standard codes and codes without a reason phrase, answers that may have no
  // body, an empty body, an empty content type, and HEAD with and without an Allow field.
  const Case cases[] = {
      {200, "application/json", "", R"({"id":"msg_1"})"},
      {200, "text/event-stream", "", ""},
      {200, "application/json", "", R"({"id":"msg_1"})", true},
      {204, "text/plain; charset=utf-8", "", ""},
      {304, "application/octet-stream", "", ""},
      {101, "text/plain; charset=utf-8", "", ""},
      {405, "text/plain; charset=utf-8", "POST", "only POST is served here"},
      {405, "text/plain; charset=utf-8", "GET, HEAD", "only GET and HEAD are served here", true},
      {429, "application/json", "", R"({"type":"error"})"},
      {599, "text/plain; charset=utf-8", "", "the model's answer broke off"},
      {299, "application/json", "", "{}"},
      {502, "", "", "the model is out of reach"},
  };
  for (const auto& c : cases) {
    const Answer answer{.status = c.status,
                        .content_type = std::string(c.content_type),
                        .body = std::string(c.body),
                        .allow = std::string(c.allow)};
    // response_head is handed the length by its caller, so the rule for answers without a body is
    // applied here as well as in beast_head.
    const bool bodiless = c.status / 100 == 1 || c.status == 204 || c.status == 304;
    for (const unsigned version : {10u, 11u}) {
      for (const bool keep_alive : {false, true}) {
        SCOPED_TRACE(fmt::format("{} HTTP/{}{}{}", c.status, version, keep_alive ? " keep-alive" : "",
                                 c.head ? " HEAD" : ""));
        // Runs for 12 cases, two versions and both keep-alive settings, 48 heads in all, each
        // compared byte for byte. For the HEAD case with {"id":"msg_1"} the length passed is 14,
        // the same as for GET; for a 204 it is 0.
        EXPECT_EQ(serve::response_head(answer, version, keep_alive, bodiless ? 0 : answer.body.size()),
                  beast_head(answer, version, keep_alive, c.head));
      }
    }
  }
}

}  // namespace
}  // namespace zarnet_runner::relay
