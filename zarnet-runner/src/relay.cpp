#include "zarnet_runner/relay.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "relay_serve.hpp"
#include "relay_upstream.hpp"
#include "zarnet_platform/base64.hpp"
#include "zarnet_platform/log.hpp"
#include "zarnet_platform/random.hpp"

namespace zarnet_runner::relay {

namespace asio = boost::asio;

std::string error::Error::text() const { return fmt::format(fmt::runtime(info(kind).text), detail); }

std::optional<std::string> Budget::get() const {
  const std::lock_guard lock(mutex_);
  return text_;
}

void Budget::set(std::string text) {
  const std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

// Routes are found by the token of each call, without making a string of it.
struct TokenHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view token) const { return std::hash<std::string_view>{}(token); }
};

struct Shared::Routes {
  mutable std::mutex mutex;
  // Shared with the calls under way, which read a route without copying it.
  std::unordered_map<std::string, std::shared_ptr<const Route>, TokenHash, std::equal_to<>> map;
};

struct Shared::MeterSlot {
  mutable std::mutex mutex;
  std::shared_ptr<const Meter> callback;
};

Shared Shared::make(asio::any_io_executor executor, std::shared_ptr<const zarnet_platform::http::Client> client,
                    std::shared_ptr<git::Mirrors> mirrors) {
  return Shared{
      .routes = std::make_shared<Routes>(),
      .meter = std::make_shared<MeterSlot>(),
      .client = std::move(client),
      .executor = std::move(executor),
      .gits = std::make_shared<Gits>(),
      .mirrors = std::move(mirrors),
  };
}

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
  other.shared_ = Shared{};
}

Opened& Opened::operator=(Opened&& other) noexcept {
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
  if (!shared_.routes) return;
  {
    const std::lock_guard lock(shared_.routes->mutex);
    shared_.routes->map.erase(token_);
  }
  shared_ = Shared{};
}

namespace {

std::string trim_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

std::int32_t clamp_api(std::int32_t api) { return api >= 0 && api <= 3 ? api : 0; }

}  // namespace

std::expected<std::string, Error> new_route_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto filled = zarnet_platform::random_bytes(bytes); !filled) {
    return std::unexpected(Error{error::Kind::Random, filled.error().text()});
  }
  return zarnet_platform::base64::encode_url(bytes);
}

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
    const std::lock_guard lock(shared_.routes->mutex);
    shared_.routes->map.insert_or_assign(*token, std::move(route));
  }
  auto for_sandbox = endpoint;
  for_sandbox.set_base_url(fmt::format("{}/{}", trim_trailing_slashes(relay_base), *token));
  return Opened(std::move(*token), std::move(for_sandbox), shared_);
}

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

// The only paths forwarded, byte for byte.
constexpr std::array<std::string_view, 9> model_paths{
    "messages",  "messages/count_tokens", "v1/messages",      "v1/messages/count_tokens", "responses",
    "responses/compact", "v1/responses",  "chat/completions", "v1/chat/completions",
};

Answer text_answer(unsigned status, std::string_view text) {
  return Answer{.status = status, .content_type = std::string(text_plain), .body = std::string(text)};
}

// The presented credential: "x-api-key" when present, else "Authorization"; every
// leading "Bearer " removed.
std::optional<std::string_view> credential(const CallHeaders& headers) {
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
  if (shared.upstream && shared.upstream->here(co_await asio::this_coro::executor)) {
    if (const auto* target = shared.upstream->target(url)) {
      auto reply = co_await shared.upstream->post(*target, headers, body,
                                                  std::chrono::steady_clock::now() + upstream_time_limit);
      if (!reply) {
        const auto text = reply.error().answered ? answer_broke_off : out_of_reach;
        zarnet_platform::log::warn(log_target, text, {{"error", reply.error().detail}});
        co_return text_answer(502, text);
      }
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
  Answer answer{.status = stream->head().status, .content_type = content_type_of(stream->head().header("content-type"))};
  auto whole = co_await stream->rest();
  if (!whole) {
    zarnet_platform::log::warn(log_target, answer_broke_off, {{"error", whole.error()}});
    co_return text_answer(502, answer_broke_off);
  }
  answer.body = std::move(*whole);
  co_return answer;
}

asio::awaitable<void> report(std::shared_ptr<const Meter> callback, Usage usage, std::shared_ptr<Budget> budget) {
  auto verdict = co_await (*callback)(std::move(usage));
  if (verdict) budget->set(std::move(*verdict));
}

}  // namespace

void meter(const Shared& shared, const Route& route, const std::string& body) {
  auto callback = shared.meter_callback();
  if (!callback) return;
  auto found = usage_in_place(route.api, body);
  if (!found) {
    zarnet_platform::log::warn(log_target, "a model answer without usage", {{"session", route.session}});
    return;
  }
  found->session = route.session;
  asio::co_spawn(shared.executor, report(std::move(callback), std::move(*found), route.budget),
                 [](const std::exception_ptr&) {});
}

void meter(const Metering& metering, const std::string& body) { meter(metering.shared, *metering.route, body); }

asio::awaitable<Answer> relay(const Shared& shared, std::string token, std::string path, CallHeaders headers,
                              std::string body) {
  auto route = shared.route_of(token);
  if (!route) co_return text_answer(401, no_such_session);
  if (credential(headers) != token) co_return text_answer(401, not_this_token);
  if (std::ranges::find(model_paths, path) == model_paths.end()) co_return text_answer(404, not_a_model_api);
  if (auto reached = route->budget->get()) co_return over_budget(*reached);

  http::Headers forwarded{{"Content-Type", "application/json"}};
  if (route->api == anthropic_messages) {
    const auto& version = headers.anthropic_version;
    forwarded.push_back({"x-api-key", route->key.expose()});
    forwarded.push_back(
        {"anthropic-version", version && serve::usable_value(*version) ? *version : std::string(default_version)});
  } else {
    forwarded.push_back({"Authorization", "Bearer " + route->key.expose()});
  }
  std::string url;
  url.reserve(route->base_url.size() + 1 + path.size());
  url.append(route->base_url).append("/").append(path);
  auto answer = co_await forward(shared, std::move(url), std::move(forwarded), std::move(body));
  if (answer.status >= 200 && answer.status <= 299) {
    answer.metering = std::make_shared<const Metering>(Metering{.shared = shared, .route = std::move(route)});
  }
  co_return answer;
}

namespace serve {

bool usable_value(std::string_view value) {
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

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit(text[i + 1]);
    const int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::optional<ModelCall> match(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (!target.starts_with('/')) return std::nullopt;
  target.remove_prefix(1);
  const auto slash = target.find('/');
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == target.size()) return std::nullopt;
  auto token = percent_decode(target.substr(0, slash));
  auto path = percent_decode(target.substr(slash + 1));
  if (!token || !path) return std::nullopt;
  return ModelCall{.token = std::move(*token), .path = std::move(*path)};
}

asio::awaitable<Answer> route(const Shared& shared, Incoming request) {
  if (auto fetch = match_git(request.target)) {
    if (request.method != "GET" && request.method != "HEAD") {
      auto refusal = text_answer(405, "only GET and HEAD are served here");
      refusal.allow = "GET, HEAD";
      co_return refusal;
    }
    co_return co_await bundle(shared, std::move(fetch->token), std::move(fetch->remote));
  }
  auto call = match(request.target);
  if (!call) co_return text_answer(404, not_a_model_api);
  if (request.method != "POST") {
    auto refusal = text_answer(405, "only POST is served here");
    refusal.allow = "POST";
    co_return refusal;
  }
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

Answer bad_request() { return text_answer(400, "not an HTTP request the relay reads"); }

}  // namespace serve

}  // namespace zarnet_runner::relay
