#pragma once
// The model relay. A sandbox never holds a real model key: it calls model APIs on the
// relay under a route of its own, whose random token is both a path segment and the
// credential it presents. The relay checks the token, lets only model-API paths
// through, forwards the call with the real key, passes the answer back, meters every
// successful answer, and answers 429 once the server has said the session is over its
// budget.
//
//   auto relay = co_await Relay::start(listen, mirrors);  // once, at start-up: a loop per core
//   relay->meter_with(report);                            // the usage callback
//   auto opened = relay->open(endpoint, key, base, id);   // per session
//   ... opened->endpoint goes into the session's launch, opened->token is its key ...
//   // dropping `opened` closes the route
//
// The relay also serves a session's git remotes as bundles of the runner's mirrors,
// under a git route of the session's own: GET "/git/{token}/{remote}/bundle".
//
//   auto git = relay->open_git(agent, std::move(access), base);  // git->url() to the sandbox

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "zarnet/api/v1/api.pb.h"
#include "zarnet_platform/error_table.hpp"
#include "zarnet_platform/http.hpp"
#include "zarnet_platform/loops.hpp"
#include "zarnet_platform/secret.hpp"
#include "zarnet_runner/git/git.hpp"
#include "zarnet_runner/relay/usage.hpp"

namespace zarnet_runner::relay {

namespace error {

enum class Kind {
  Listen,  // the listener cannot be bound or read back
  Client,  // the HTTP client for the model APIs cannot be built
  Random,  // the random source gave no token
};

// "{}" stands for the detail.
inline constexpr std::array<zarnet_platform::error::Row<Kind>, 3> kinds{{
  {Kind::Listen, "Listen", "the relay cannot listen: {}"},
  {Kind::Client, "Client", "the relay cannot make its client: {}"},
  {Kind::Random, "Random", "no random token: {}"},
}};

static_assert(zarnet_platform::error::in_declaration_order(kinds, Kind::Random),
              "the kinds table must list every kind in declaration order");

// The detail is the failing system or library call's own text.
using Error = zarnet_platform::error::Detailed<Kind, kinds, zarnet_platform::error::Detail::Within>;

}  // namespace error

using Error = error::Error;

// Largest request body the relay reads; a longer one is refused with 413.
inline constexpr std::size_t max_body_bytes = 16u << 20;
// Request bodies held in memory at once, being read or forwarded: by one HTTP/2
// connection (an HTTP/1.1 connection reads one body at a time), by the calls of one
// route, by the whole relay. A call that would pass one is refused with 503.
inline constexpr std::size_t connection_held_max = 64u << 20;
inline constexpr std::size_t route_held_max = 64u << 20;
inline constexpr std::size_t relay_held_max = 512u << 20;
// A forwarded call, from connecting to the last byte of the answer.
inline constexpr std::chrono::seconds upstream_time_limit{300};
inline constexpr std::string_view user_agent = "zarnet-runner/0.0.0";

// The usage callback's verdict: the server's reason when the session is over budget.
using Verdict = std::optional<std::string>;
// Takes the usage of one answer and reports it; never fails (a callback that cannot
// tell answers nothing). Called from any thread, possibly many times at once.
using Meter = std::function<boost::asio::awaitable<Verdict>(Usage)>;

// A route's over-budget text: empty when opened, set by every report that brings a
// verdict, never cleared. Report tasks hold it beyond the route's closing.
class Budget {
public:
  std::optional<std::string> get() const;
  void set(std::string text);

private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
};

// Bytes of request bodies held against a bound; shared by the threads of the relay.
class Held {
public:
  explicit Held(std::size_t bound) : bound_(bound) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  // Takes n bytes more; false, taking nothing, when that would pass the bound.
  bool take(std::size_t n);
  void give(std::size_t n) { bytes_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  std::size_t bound() const { return bound_; }

private:
  std::atomic<std::size_t> bytes_{0};
  const std::size_t bound_;
};

// One open model route. The key never leaves the runner: nothing logs or shows it.
struct Route {
  std::string base_url;  // the real endpoint, trailing "/" removed
  zarnet_platform::Secret key;
  std::string session;
  std::shared_ptr<Budget> budget;
  std::int32_t api = 0;  // 1 Anthropic Messages, 2 OpenAI Responses, else Chat Completions
  // The request bodies of this route's calls, against `route_held_max`.
  std::shared_ptr<Held> held = std::make_shared<Held>(route_held_max);
};

// One open git route: the session's agent and the remotes it may fetch, with their
// credentials, in the order the server sent them. Never shown to a sandbox.
struct Remotes {
  std::string agent;
  std::vector<zarnet::api::v1::GitAccess> access;
};

// The state shared by the server, the handle and every guard. Copies share it, but
// for the executor and the upstream connections: each event loop has a copy with its own.
struct Shared {
  struct Routes;
  struct MeterSlot;
  struct Gits;
  struct Upstream;

  std::shared_ptr<Routes> routes;
  std::shared_ptr<MeterSlot> meter;
  std::shared_ptr<const zarnet_platform::http::Client> client;  // with a lane on every loop
  // This loop's own connections to the model APIs; none when the environment names a
  // proxy, and then every call goes through `client`.
  std::shared_ptr<Upstream> upstream;
  boost::asio::any_io_executor executor;  // this loop: where report tasks run
  std::shared_ptr<Gits> gits;
  std::shared_ptr<git::Mirrors> mirrors;
  // The request bodies of all calls, against `relay_held_max`.
  std::shared_ptr<Held> held;

  // State with empty maps and no callback.
  static Shared make(boost::asio::any_io_executor executor,
             std::shared_ptr<const zarnet_platform::http::Client> client,
             std::shared_ptr<git::Mirrors> mirrors);

  // The route filed under the token, as it stands until it is closed.
  std::shared_ptr<const Route> route_of(std::string_view token) const;
  // A copy of it; its budget cell stays shared.
  std::optional<Route> find(std::string_view token) const;
  std::size_t open_routes() const;
  // A copy of the git route filed under the token.
  std::optional<Remotes> find_git(std::string_view token) const;
  std::size_t open_git_routes() const;
  std::shared_ptr<const Meter> meter_callback() const;
};

// The guard of one model route: dropping it closes the route. Move-only.
class Opened {
public:
  Opened(std::string token, zarnet::api::v1::ModelEndpoint endpoint, Shared shared);
  Opened(Opened&& other) noexcept;
  Opened& operator=(Opened&& other) noexcept;
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  ~Opened();

  const std::string& token() const { return token_; }
  // The session's endpoint with `base_url` replaced by the route's URL.
  const zarnet::api::v1::ModelEndpoint& endpoint() const { return endpoint_; }

private:
  void close();

  std::string token_;
  zarnet::api::v1::ModelEndpoint endpoint_;
  Shared shared_;
};

// The guard of one git route: dropping it closes the route. Move-only.
class GitOpened {
public:
  GitOpened(std::string token, std::string url, Shared shared);
  GitOpened(GitOpened&& other) noexcept;
  GitOpened& operator=(GitOpened&& other) noexcept;
  GitOpened(const GitOpened&) = delete;
  GitOpened& operator=(const GitOpened&) = delete;
  ~GitOpened();

  const std::string& token() const { return token_; }
  // "{relay base}/git/{token}": what the sandbox fetches its bundles under.
  const std::string& url() const { return url_; }

private:
  void close();

  std::string token_;
  std::string url_;
  Shared shared_;
};

class Relay {
public:
  // Starts `loops` event loops of the relay's own (0: one per core), each with its
  // own listener on the one port (SO_REUSEPORT) and its own connections to the model
  // APIs, so that a call is read, forwarded and answered on one thread. Serves until
  // the last copy of the handle is dropped. Bundles come from `mirrors`, which the
  // push loop shares.
  static boost::asio::awaitable<std::expected<Relay, Error>> start(boost::asio::ip::tcp::endpoint listen,
                                                                    std::shared_ptr<git::Mirrors> mirrors,
                                                                    unsigned loops = 0);

  // Files a route for a session. `relay_base` is how sandboxes reach this relay,
  // "http://HOST:PORT".
  std::expected<Opened, Error> open(const zarnet::api::v1::ModelEndpoint& endpoint, std::string key,
                    std::string_view relay_base, std::string session) const;

  // Files a git route for the agent's remotes; its token is drawn apart from any
  // model route's.
  std::expected<GitOpened, Error> open_git(std::string agent, std::vector<zarnet::api::v1::GitAccess> access,
                                           std::string_view relay_base) const;

  // Installs the usage callback, replacing any earlier one.
  void meter_with(Meter meter) const;

  const boost::asio::ip::tcp::endpoint& address() const { return address_; }
  const Shared& shared() const { return shared_; }

  Relay(boost::asio::ip::tcp::endpoint address, std::shared_ptr<zarnet_platform::async::Loops> loops, Shared shared)
    : address_(address), loops_(std::move(loops)), shared_(std::move(shared)) {}

private:
  boost::asio::ip::tcp::endpoint address_;
  // Before the state, so destroyed after it: the state's client lives on a loop.
  std::shared_ptr<zarnet_platform::async::Loops> loops_;
  Shared shared_;
};

// 32 bytes from the operating system's random source in URL-safe Base64 without
// padding: 43 characters.
std::expected<std::string, Error> new_route_token();

// The headers of a model call that the relay reads; each the first of its name.
struct CallHeaders {
  std::optional<std::string> x_api_key;
  std::optional<std::string> authorization;
  std::optional<std::string> anthropic_version;
};

// A successful model answer's usage, read by its server from the body once the
// answer is on its way. The server passes its own state then: a copy here would touch
// every counter of the state that all loops share, for every call.
struct Metering {
  std::shared_ptr<const Route> route;
  std::int32_t api = 0;  // the API called, whose shape the answer has
};

// What the relay answers a model call with: a status, one content type, a body.
struct Answer {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::string allow;  // the methods a 405 names
  std::shared_ptr<const Metering> metering;  // for a successful model answer

  friend bool operator==(const Answer&, const Answer&) = default;
};

// The refusals of a model call, each a plain-text body.
inline constexpr std::string_view no_such_session = "no such session";
inline constexpr std::string_view not_this_token = "not this session's token";
inline constexpr std::string_view not_a_model_api = "not a model API";
inline constexpr std::string_view out_of_reach = "the model is out of reach";
inline constexpr std::string_view answer_broke_off = "the model's answer broke off";
inline constexpr std::string_view text_plain = "text/plain; charset=utf-8";
// Calls the relay could not meter, refused before they reach the model (400; 502 for
// an answer the relay cannot read).
inline constexpr std::string_view background_unmetered = "background runs cannot be metered";
inline constexpr std::string_view body_unreadable = "the relay cannot read this call's body to meter it";
inline constexpr std::string_view member_twice = "a member of this call's body is given twice";
inline constexpr std::string_view answer_encoded = "the model's answer came encoded and cannot be metered";
// 503: a bound on the request bodies held at once was reached.
inline constexpr std::string_view connection_full = "too many request bodies at once on this connection; try again later";
inline constexpr std::string_view route_full = "too many request bodies at once for this session; try again later";
inline constexpr std::string_view relay_full = "too many request bodies at once in the relay; try again later";

// 429 with an error shaped like the Anthropic Messages API's, "budget reached: TEXT".
Answer over_budget(std::string_view text);

// The API that a model path calls: 1 Anthropic Messages (token counting included),
// 2 OpenAI Responses (compaction included), 3 OpenAI Chat Completions; nothing for a
// path that is not a model API's.
std::optional<std::int32_t> api_of_path(std::string_view path);

// Makes a model call's body fit to be metered, in place: a streamed Chat Completions
// call is made to ask for its usage (`stream_options.include_usage`), every other
// member kept as sent. The refusal of a call whose usage could not be metered: a
// background Responses run, a member that decides it given twice, a body that may
// name one but cannot be read.
std::optional<Answer> meterable(std::int32_t api, std::string& body);

// One POST on "/{token}/{path}": checks, forwards, answers; a successful answer
// comes with its metering, which the server carries out once it has sent it. `shared`
// must outlive the call, which is awaited at once.
boost::asio::awaitable<Answer> relay(const Shared& shared, std::string token, std::string path,
                   CallHeaders headers, std::string body);

// The refusals of a bundle request.
inline constexpr std::string_view no_such_remote = "no such remote";
inline constexpr std::string_view bundle_type = "application/x-git-bundle";

// One GET (or HEAD) on "/git/{token}/{remote}/bundle", both segments decoded: the
// remote's bundle, made fresh from its mirror.
boost::asio::awaitable<Answer> bundle(Shared shared, std::string token, std::string remote);

// Reads the usage of a successful answer of the API `api` (the one the call named,
// whatever the route's kind) and starts its report task; returns at once. `body` is
// read in place when it has room for simdjson past its end.
void meter(const Shared& shared, const Route& route, std::int32_t api, const std::string& body);
void meter(const Shared& shared, const Metering& metering, const std::string& body);

}  // namespace zarnet_runner::relay
