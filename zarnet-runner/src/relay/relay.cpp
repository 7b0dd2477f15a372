/*
 * Lets a sandbox call a model without holding the model's key: it gets a random token, and the
 * relay trades that token for the real endpoint and credential. Relay::open files a Route under
 * the token, and the returned Opened withdraws it when it goes. A request passes serve::route,
 * then relay(), which checks token, path and budget before forward() sends it on. A successful
 * answer carries a Metering, which the transport passes to meter() so that usage is reported and a
 * verdict may fill the route's Budget for later calls. Copies of Shared point to the same routes,
 * meter slot and byte bounds.
 */
#include "zarnet_runner/relay/relay.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "relay/json_members.hpp"
#include "relay/serve.hpp"
#include "relay/upstream.hpp"
#include "zarnet_platform/base64.hpp"
#include "zarnet_platform/json.hpp"
#include "zarnet_platform/log.hpp"
#include "zarnet_platform/random.hpp"

namespace zarnet_runner::relay {

namespace asio = boost::asio;

std::optional<std::string> Budget::get() const {
  const std::lock_guard lock(mutex_);
  return text_;
}

// A later verdict replaces an earlier one. The calls under way have read the budget already, so a
// new text stops those that reach relay() afterwards.
void Budget::set(std::string text) {
  const std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

// Routes are found by the token of each call, without making a string of it.
struct TokenHash {
  using is_transparent = void;
  // The standard gives a string and a view of the same characters the same hash, so a lookup by
  // view finds the bucket of the stored string.
  std::size_t operator()(std::string_view token) const { return std::hash<std::string_view>{}(token); }
};

struct Shared::Routes {
  mutable std::mutex mutex;
  // Shared with the calls under way, which read a route without copying it.
  std::unordered_map<std::string, std::shared_ptr<const Route>, TokenHash, std::equal_to<>> map;
};

struct Shared::MeterSlot {
  mutable std::mutex mutex;
  // Replaced as a whole pointer, so a report that took the earlier callback keeps it alive and
  // finishes with it.
  std::shared_ptr<const Meter> callback;
};

// Makes the state that all copies of the result share. Relay::start copies it for each loop and
// then changes just the executor and the upstream, so a route filed through one copy is found
// through the others.
Shared Shared::make(asio::any_io_executor executor, std::shared_ptr<const zarnet_platform::http::Client> client,
                    std::shared_ptr<git::Mirrors> mirrors) {
  return Shared{
      .routes = std::make_shared<Routes>(),
      .meter = std::make_shared<MeterSlot>(),
      .client = std::move(client),
      .executor = std::move(executor),
      .gits = std::make_shared<Gits>(),
      .mirrors = std::move(mirrors),
      .held = std::make_shared<Held>(relay_held_max),
  };
}

bool Held::take(std::size_t n) {
  // Takes all of `n` or nothing. The test subtracts rather than adds, so a huge `n` cannot wrap
  // around: with a bound of 100 and 90 taken, 20 is more than the 10 left and is refused. A failed
  // exchange reloads `now`, and the bound is tested again with the new count. Relaxed order is
  // enough, since the counter publishes no other data.
  auto now = bytes_.load(std::memory_order_relaxed);
  do {
    if (n > bound_ - now) return false;
  } while (!bytes_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

// The caller shares ownership of the route, so a call under way can go on using it after
// Opened::close has erased it from the map.
std::shared_ptr<const Route> Shared::route_of(std::string_view token) const {
  const std::lock_guard lock(routes->mutex);
  const auto it = routes->map.find(token);
  if (it == routes->map.end()) return nullptr;
  return it->second;
}

std::optional<Route> Shared::find(std::string_view token) const {
  auto route = route_of(token);
  if (!route) return std::nullopt;
  return *route;
}

std::size_t Shared::open_routes() const {
  const std::lock_guard lock(routes->mutex);
  return routes->map.size();
}

// The pointer is copied out under the lock and the callback runs after it is released, so a slow
// callback does not hold up meter_with or other calls.
std::shared_ptr<const Meter> Shared::meter_callback() const {
  const std::lock_guard lock(meter->mutex);
  return meter->callback;
}

Opened::Opened(std::string token, zarnet::api::v1::ModelEndpoint endpoint, Shared shared)
    : token_(std::move(token)), endpoint_(std::move(endpoint)), shared_(std::move(shared)) {
  // A guard only files and withdraws: it holds nothing of a loop, which may end first.
  shared_.client.reset();
  shared_.upstream.reset();
  shared_.executor = {};
}

Opened::Opened(Opened&& other) noexcept
    : token_(std::move(other.token_)), endpoint_(std::move(other.endpoint_)), shared_(std::move(other.shared_)) {
  // Without routes, close() has nothing to withdraw, so the destructor of the moved-from object
  // leaves the new owner's route in place.
  other.shared_ = Shared{};
}

Opened& Opened::operator=(Opened&& other) noexcept {
  // Assigning an object to itself would otherwise withdraw its own route. With two objects, the
  // route held so far is withdrawn before the other is taken over.
  if (this != &other) {
    close();
    token_ = std::move(other.token_);
    endpoint_ = std::move(other.endpoint_);
    shared_ = std::move(other.shared_);
    other.shared_ = Shared{};
  }
  return *this;
}

Opened::~Opened() { close(); }

void Opened::close() {
  // The routes pointer doubles as the mark of an open route: it is cleared at the end, so a second
  // close, or the destructor after a close, does nothing.
  if (!shared_.routes) return;
  {
    // The inner scope ends the lock before `shared_` is reset, because that reset may drop the
    // last owner of the mutex.
    const std::lock_guard lock(shared_.routes->mutex);
    shared_.routes->map.erase(token_);
  }
  shared_ = Shared{};
}

namespace {

// "a/b//" becomes "a/b", and a text of slashes alone becomes empty. Both URL joins add their own
// slash and count on this.
std::string trim_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

std::int32_t clamp_api(std::int32_t api) { return api >= 0 && api <= 3 ? api : 0; }

}  // namespace

// The token is the map key, a path segment and the credential the sandbox presents, all in one.
// When the random source fails, no token is made and Relay::open files no route.
std::expected<std::string, Error> new_route_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto filled = zarnet_platform::random_bytes(bytes); !filled) {
    return std::unexpected(Error{error::Kind::Random, filled.error().text()});
  }
  return zarnet_platform::base64::encode_url(bytes);
}

// The key goes into the route, while the sandbox gets a copy of the endpoint with just the base
// URL changed. A relay base "base/" and a token T give "base/T", so a call to "base/T/v1/messages"
// arrives with T as its first segment, where match() looks for it.
std::expected<Opened, Error> Relay::open(const zarnet::api::v1::ModelEndpoint& endpoint, std::string key,
                                         std::string_view relay_base, std::string session) const {
  auto token = new_route_token();
  if (!token) return std::unexpected(token.error());
  auto route = std::make_shared<const Route>(Route{
      .base_url = trim_trailing_slashes(endpoint.base_url()),
      .key = zarnet_platform::Secret(std::move(key)),
      .session = std::move(session),
      .budget = std::make_shared<Budget>(),
      .api = clamp_api(static_cast<std::int32_t>(endpoint.api())),
  });
  {
    // The route is filed before the endpoint is returned, so the first call made with the token
    // already finds it.
    const std::lock_guard lock(shared_.routes->mutex);
    shared_.routes->map.insert_or_assign(*token, std::move(route));
  }
  auto for_sandbox = endpoint;
  for_sandbox.set_base_url(fmt::format("{}/{}", trim_trailing_slashes(relay_base), *token));
  return Opened(std::move(*token), std::move(for_sandbox), shared_);
}

// The slot is shared by every loop's copy of Shared, so one call sets the callback for all of
// them, and it counts from the next answer metered.
void Relay::meter_with(Meter meter) const {
  auto callback = std::make_shared<const Meter>(std::move(meter));
  const std::lock_guard lock(shared_.meter->mutex);
  shared_.meter->callback = std::move(callback);
}

Answer over_budget(std::string_view text) {
  // nlohmann's objects keep their members in ascending order of names.
  const nlohmann::json body = {
      {"error", {{"message", fmt::format("budget reached: {}", text)}, {"type", "zarnet_budget"}}},
      {"type", "error"},
  };
  // The replace handler turns invalid UTF-8 in the budget text into replacement characters. The
  // default handler would throw, and the call would end without an answer.
  return Answer{
      .status = 429,
      .content_type = "application/json",
      .body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
  };
}

namespace {

namespace http = zarnet_platform::http;

constexpr std::string_view log_target = serve::log_target;
// What a model answer is taken to be when the sandbox's own header is missing.
constexpr std::string_view default_version = "2023-06-01";

// The only paths forwarded, byte for byte, and the API each calls.
struct ModelPath {
  std::string_view path;
  // Picks the check in meterable() and the way usage is read from the answer. The header that
  // carries the key follows the route's own API instead.
  std::int32_t api;
};
constexpr std::array<ModelPath, 9> model_paths{{
    {"messages", anthropic_messages},
    {"messages/count_tokens", anthropic_messages},
    {"v1/messages", anthropic_messages},
    {"v1/messages/count_tokens", anthropic_messages},
    {"responses", openai_responses},
    {"responses/compact", openai_responses},
    {"v1/responses", openai_responses},
    {"chat/completions", openai_chat_completions},
    {"v1/chat/completions", openai_chat_completions},
}};

Answer text_answer(unsigned status, std::string_view text) {
  return Answer{.status = status, .content_type = std::string(text_plain), .body = std::string(text)};
}

// Whether a member's value asks for what the member names: neither false nor null. A
// value that is no JSON asks too; the model refuses such a body anyway.
bool asks(std::string_view value) {
  // `false` and `null` do not ask; `true`, `0` and even the string "false" do.
  const auto read = zarnet_platform::json::parse(value);
  return !read || !(read->is_null() || (read->is_boolean() && !read->get<bool>()));
}

// Whether the answer comes in an encoding of its own, which the relay neither asked
// for nor reads.
bool encoded(const std::optional<std::string_view>& encoding) {
  return encoding && !encoding->empty() && *encoding != "identity";
}

// The presented credential: "x-api-key" when present, else "Authorization"; every
// leading "Bearer " removed.
std::optional<std::string_view> credential(const CallHeaders& headers) {
  // A present x-api-key wins even when its value is unusable: the call is then refused without a
  // look at Authorization. The result is a view into `headers`, which must outlive it.
  const auto& presented = headers.x_api_key ? headers.x_api_key : headers.authorization;
  if (!presented || !serve::usable_value(*presented)) return std::nullopt;
  std::string_view value = *presented;
  while (value.starts_with("Bearer ")) value.remove_prefix(7);
  return value;
}

// The model's answer, or the relay's 502 when none came whole: through this loop's
// own connections when it has them, else through the platform's client.
asio::awaitable<Answer> forward(const Shared& shared, std::string url, http::Headers headers, std::string body) {
  const auto content_type_of = [](const std::optional<std::string_view>& given) {
    return given && serve::usable_value(*given) ? std::string(*given) : std::string("application/json");
  };
  // A successful answer whose usage cannot be read is not passed on.
  const auto unreadable = [](unsigned status, const std::optional<std::string_view>& encoding) {
    // Answers outside 200 to 299 are not metered, so an encoded one may pass. A 200 with "gzip"
    // becomes a 502, while a 429 with "gzip" goes on to the sandbox.
    if (status < 200 || status > 299 || !encoded(encoding)) return false;
    zarnet_platform::log::warn(log_target, answer_encoded, {{"encoding", std::string(*encoding)}});
    return true;
  };
  // Relay::start leaves `upstream` unset when the environment names a proxy, and the client below
  // then carries the call.
  if (shared.upstream && shared.upstream->here(co_await asio::this_coro::executor)) {
    // Once there is a target, each path in this block returns. A call that failed here is
    // therefore not sent a second time through the client, which could make the model do the work
    // twice.
    if (const auto* target = shared.upstream->target(url)) {
      auto reply = co_await shared.upstream->post(*target, headers, body,
                                                  std::chrono::steady_clock::now() + upstream_time_limit);
      if (!reply) {
        // Tells a model that began to answer and broke off from one that gave no answer at all.
        const auto text = reply.error().answered ? answer_broke_off : out_of_reach;
        zarnet_platform::log::warn(log_target, text, {{"error", reply.error().detail}});
        co_return text_answer(502, text);
      }
      if (unreadable(reply->status, reply->content_encoding)) co_return text_answer(502, answer_encoded);
      co_return Answer{
          .status = reply->status,
          .content_type = content_type_of(reply->content_type),
          .body = std::move(reply->body),
      };
    }
  }

  auto stream = co_await shared.client->open(http::Request("POST", std::move(url), std::move(headers), std::move(body)));
  if (!stream) {
    zarnet_platform::log::warn(log_target, out_of_reach, {{"error", stream.error()}});
    co_return text_answer(502, out_of_reach);
  }
  if (unreadable(stream->head().status, stream->head().header("content-encoding"))) {
    co_return text_answer(502, answer_encoded);
  }
  Answer answer{.status = stream->head().status, .content_type = content_type_of(stream->head().header("content-type"))};
  // The body is read to its end before the sandbox gets a byte, so a break halfway can still
  // become a clean 502. A streamed answer is therefore passed on in one piece too.
  auto whole = co_await stream->rest();
  if (!whole) {
    zarnet_platform::log::warn(log_target, answer_broke_off, {{"error", whole.error()}});
    co_return text_answer(502, answer_broke_off);
  }
  answer.body = std::move(*whole);
  co_return answer;
}

}  // namespace

// Runs apart from the answer: without a callback the body is not even parsed, and a body without
// usage is logged while the sandbox still gets it.
void meter(const Shared& shared, const Route& route, std::int32_t api, const std::string& body) {
  auto callback = shared.meter_callback();
  if (!callback) return;
  auto found = usage_in_place(api, body);
  if (!found) {
    zarnet_platform::log::warn(log_target, "a model answer without usage", {{"session", route.session}});
    return;
  }
  found->session = route.session;
  // The callback's own task is spawned, with no task of ours around it: one frame less
  // for every answer. The handler keeps the callback alive while that task runs.
  asio::awaitable<Verdict> report;
  try {
    report = (*callback)(std::move(*found));
  } catch (...) {
    return;  // a report that cannot start is lost, as one that fails
  }
  // The handler holds the budget by itself, so a verdict may arrive after the route was closed.
  // The report runs on the loop's executor while the caller goes on, so its verdict is for later
  // calls.
  asio::co_spawn(shared.executor, std::move(report),
                 [callback = std::move(callback), budget = route.budget](const std::exception_ptr& error,
                                                                         Verdict verdict) {
                   // A failed report or an empty verdict leaves the budget as it was.
                   if (!error && verdict) budget->set(std::move(*verdict));
                 });
}

void meter(const Shared& shared, const Metering& metering, const std::string& body) {
  meter(shared, *metering.route, metering.api, body);
}

std::optional<std::int32_t> api_of_path(std::string_view path) {
  // The whole path must be equal: "v1/messages" is found, "v1/messages/" is not and ends as a 404.
  const auto found = std::ranges::find(model_paths, path, &ModelPath::path);
  if (found == model_paths.end()) return std::nullopt;
  return found->api;
}

// Makes sure that the answer will carry its usage. An empty result means the call may go on,
// perhaps with `body` changed; an Answer is the refusal to send instead.
std::optional<Answer> meterable(std::int32_t api, std::string& body) {
  if (api == anthropic_messages) return std::nullopt;  // its streams always carry their usage
  const bool responses = api == openai_responses;
  const std::string_view name = responses ? "background" : "stream";
  // Without the name in the text, and without an escape it could hide behind, no
  // member can name it: the body goes on unread.
  if (body.find(name) == std::string::npos && body.find("\\u") == std::string::npos) return std::nullopt;

  // Both are views into `body`, valid until it is first changed.
  std::optional<std::string_view> asked;
  std::optional<std::string_view> options;
  bool twice = false;
  const auto note = [&](std::optional<std::string_view>& slot, std::string_view value) {
    // Once set, the mark stays, whichever of the two members was repeated.
    twice = twice || slot.has_value();
    slot = value;
  };
  const bool whole = json_members::each(body, [&](std::string_view key, std::string_view value) {
    if (key == name) note(asked, value);
    if (!responses && key == "stream_options") note(options, value);
  });
  // What the model reads of a member given twice is no business of the relay's guess.
  if (!whole) return text_answer(400, body_unreadable);
  if (twice) return text_answer(400, member_twice);
  if (!asked || !asks(*asked)) return std::nullopt;
  // No option added to the body would help here, so the call is refused rather than changed.
  if (responses) return text_answer(400, background_unmetered);

  // A streamed call: its last event carries the usage only when asked for.
  if (!options) {
    // `{"stream":true}` becomes `{"stream_options":{"include_usage":true},"stream":true}`. The
    // comma at the end is valid because at least the "stream" member follows, and the first brace
    // is the object's own, since the body was read whole as one.
    body.insert(body.find('{') + 1, R"("stream_options":{"include_usage":true},)");
    return std::nullopt;
  }
  // Stands in when the given options are no object, such as `null`. An object keeps its other
  // members: `{"include_usage":false,"a":1}` becomes `{"a":1,"include_usage":true}`.
  std::string wanted = R"({"include_usage":true})";
  if (auto given = zarnet_platform::json::parse(*options); given && given->is_object()) {
    (*given)["include_usage"] = true;
    wanted = given->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  // The place in the body is worked out from the view's pointer, so nothing may change `body`
  // before this line. The new text is a string of its own and does not depend on the part it
  // replaces.
  body.replace(static_cast<std::size_t>(options->data() - body.data()), options->size(), wanted);
  return std::nullopt;
}

asio::awaitable<Answer> relay(const Shared& shared, std::string token, std::string path, CallHeaders headers,
                              std::string body) {
  // Held until the model has answered, so closing the route in between does not take the key or
  // the base URL from this call.
  auto route = shared.route_of(token);
  if (!route) co_return text_answer(401, no_such_session);
  // The token in the path is not enough: the same token must come as the credential. A missing or
  // unusable credential compares unequal and gets the same 401.
  if (credential(headers) != token) co_return text_answer(401, not_this_token);
  const auto api = api_of_path(path);
  if (!api) co_return text_answer(404, not_a_model_api);
  // Tested before anything is sent, so a call over budget costs nothing at the model.
  if (auto reached = route->budget->get()) co_return over_budget(*reached);
  if (auto refused = meterable(*api, body)) co_return std::move(*refused);

  // Built from nothing: of the sandbox's own headers just anthropic-version can pass, so its
  // credential does not reach the model.
  http::Headers forwarded;
  forwarded.reserve(3);  // one allocation, not one for each header as it grows
  forwarded.push_back({"Content-Type", "application/json"});
  // A missing version, or one with bytes unfit for a header, gives way to the default. For other
  // APIs the key goes as a bearer token.
  if (route->api == anthropic_messages) {
    const auto& version = headers.anthropic_version;
    forwarded.push_back({"x-api-key", route->key.expose()});
    forwarded.push_back(
        {"anthropic-version", version && serve::usable_value(*version) ? *version : std::string(default_version)});
  } else {
    forwarded.push_back({"Authorization", "Bearer " + route->key.expose()});
  }
  std::string url;
  // Relay::open trimmed the base and match() took the slash off the path, so exactly one slash
  // joins them.
  url.reserve(route->base_url.size() + 1 + path.size());
  url.append(route->base_url).append("/").append(path);
  auto answer = co_await forward(shared, std::move(url), std::move(forwarded), std::move(body));
  // The answer just carries what metering needs. The transport calls meter() with it, so that
  // reading the usage does not delay the answer. The route is moved here because the URL and
  // headers no longer need it.
  if (answer.status >= 200 && answer.status <= 299) {
    answer.metering =
        std::make_shared<const Metering>(Metering{.route = std::move(route), .api = *api});
  }
  co_return answer;
}

namespace serve {

bool usable_value(std::string_view value) {
  // Carriage return and line feed fail the test, so a value that passes cannot begin a new header
  // line. Bytes above 126 fail as well, and an empty value passes. The cast matters where char is
  // signed.
  return std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decodes once: "%2541" gives "%41", not "A". A plus sign stays a plus sign.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must be there: "%41" has size 3 and passes with i at 0, "%4" has size 2 and is
    // refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit(text[i + 1]);
    const int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "%41" gives 4 * 16 + 1 = 65, the letter A. The two digits are skipped below and the loop
    // steps over the third character.
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// "/T/v1/messages?x=1" gives the token "T" and the path "v1/messages".
std::optional<ModelCall> match(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (!target.starts_with('/')) return std::nullopt;
  target.remove_prefix(1);
  const auto slash = target.find('/');
  // Refuses an empty token ("//a"), a token alone ("/T") and an empty path ("/T/").
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == target.size()) return std::nullopt;
  // Split first and decoded after, so an encoded slash inside the token does not move the border
  // between the two.
  auto token = percent_decode(target.substr(0, slash));
  auto path = percent_decode(target.substr(slash + 1));
  if (!token || !path) return std::nullopt;
  return ModelCall{.token = std::move(*token), .path = std::move(*path)};
}

asio::awaitable<Answer> route(const Shared& shared, Incoming request) {
  // The git route must be tried first: "/git/T/R/bundle" also has the shape of a model call, with
  // "git" as its token.
  if (auto fetch = match_git(request.target)) {
    if (request.method != "GET" && request.method != "HEAD") {
      auto refusal = text_answer(405, "only GET and HEAD are served here");
      refusal.allow = "GET, HEAD";
      co_return refusal;
    }
    co_return co_await bundle(shared, std::move(fetch->token), std::move(fetch->remote));
  }
  auto call = request.call ? std::move(request.call) : match(request.target);
  if (!call) co_return text_answer(404, not_a_model_api);
  if (request.method != "POST") {
    auto refusal = text_answer(405, "only POST is served here");
    refusal.allow = "POST";
    co_return refusal;
  }
  // The hold is not moved along: it stays in `request`, which lives in this coroutine until
  // relay() is done, so the body's bytes count against the bounds until then.
  co_return co_await relay(shared, std::move(call->token), std::move(call->path), std::move(request.headers),
                           std::move(request.body));
}

std::expected<std::shared_ptr<const zarnet_platform::http::Client>, Error> make_client(
    const zarnet_platform::async::Loops& loops) {
  auto client = zarnet_platform::http::Client::create(
      loops, {.user_agent = std::string(user_agent), .total_timeout = upstream_time_limit});
  if (!client) return std::unexpected(Error{error::Kind::Client, client.error().text()});
  return std::make_shared<const zarnet_platform::http::Client>(std::move(*client));
}

Answer body_too_large() { return text_answer(413, "the request body is over 16 MiB"); }

Answer held_too_much(Over over) {
  switch (over) {
    case Over::connection: return text_answer(503, connection_full);
    case Over::route: return text_answer(503, route_full);
    case Over::relay:
    case Over::none: break;
  }
  return text_answer(503, relay_full);
}

// The count is taken out of `other`, so its destructor gives nothing back and the bytes are
// returned once.
Hold::Hold(Hold&& other) noexcept
    : relay_(std::move(other.relay_)), route_(std::move(other.route_)), connection_(std::move(other.connection_)),
      bytes_(std::exchange(other.bytes_, 0)) {}

Hold& Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // What this hold had is given back first. The HTTP/1.1 server relies on it when it assigns an
    // empty body before it lingers on a refusal.
    release();
    relay_ = std::move(other.relay_);
    route_ = std::move(other.route_);
    connection_ = std::move(other.connection_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

Hold Hold::of(const Shared& shared, std::string_view method, const std::optional<ModelCall>& call,
              std::shared_ptr<Held> connection) {
  // An empty hold keeps nothing, so the body is dropped as it arrives. That suits an unknown
  // token, which relay() answers with a 401 without reading the body.
  if (method != "POST" || !call) return {};
  auto route = shared.route_of(call->token);
  if (!route) return {};
  return Hold(shared.held, route->held, std::move(connection));
}

Over Hold::raise(std::size_t total) {
  // `total` is the whole amount to hold, not an addition: with 4096 held, a total of 10000 takes
  // 5904 more. Callers test keeps() first, since the route's and the relay's bounds are used here
  // without a null check.
  if (total <= bytes_) return Over::none;
  const auto more = total - bytes_;
  if (connection_ && !connection_->take(more)) return Over::connection;
  if (!route_->take(more)) {
    if (connection_) connection_->give(more);
    return Over::route;
  }
  // A refusal gives back what the earlier bounds granted, so after any refusal the three counters
  // stand as they did before.
  if (!relay_->take(more)) {
    route_->give(more);
    if (connection_) connection_->give(more);
    return Over::relay;
  }
  bytes_ = total;
  return Over::none;
}

Over Hold::reserve(std::string& text, std::size_t length) {
  // Room the string already has needs no payment, so a very short body may hold no bytes at all.
  if (!keeps() || length <= text.capacity()) return Over::none;
  const auto over = raise(length);
  if (over == Over::none) text.reserve(length);
  return over;
}

Over Hold::append(std::string& text, std::string_view bytes) {
  if (!keeps()) return Over::none;
  const auto needed = text.size() + bytes.size();
  // With capacity 1000, size 900 and 200 new bytes, 1100 are needed and 2000 are paid for.
  // Doubling keeps many small pieces from copying the text each time, and its cap keeps a large
  // body from paying for room beyond the body limit.
  if (needed > text.capacity()) {
    // Grown as the string would grow itself, and paid for before.
    const auto room = std::max(needed, std::min(2 * text.capacity(), max_body_bytes));
    if (const auto over = raise(room); over != Over::none) return over;
    text.reserve(room);
  }
  text.append(bytes);
  return Over::none;
}

void Hold::release() {
  // Bytes are held just when raise() succeeded, so the route's and the relay's pointers are set
  // here. Afterwards the hold is empty, and releasing it again does nothing.
  if (bytes_ > 0) {
    relay_->give(bytes_);
    route_->give(bytes_);
    if (connection_) connection_->give(bytes_);
    bytes_ = 0;
  }
  relay_.reset();
  route_.reset();
  connection_.reset();
}

Answer bad_request() { return text_answer(400, "not an HTTP request the relay reads"); }

}  // namespace serve

}  // namespace zarnet_runner::relay
