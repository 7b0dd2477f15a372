/*
 * Takes a claimed session through its life with the server: draw a key, register its public half,
 * run the sandbox, report the stop. Beside the sandbox, watch_for_stop keeps asking the server for
 * news and turns a stop into a Halt, which the sandbox's supervisor reads from a shared watch.
 * run_session waits for that watcher to finish before it drops the session from the proxy and
 * sends the stop request.
 */
#include "zarnet_runner/sessions/session.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "zarnet_platform/log.hpp"
#include "zarnet_platform/random.hpp"
#include "zarnet_proto/keys.hpp"

namespace zarnet_runner {

namespace asio = boost::asio;
namespace async = zarnet_platform::async;
namespace log = zarnet_platform::log;
namespace api = zarnet::api::v1;
using ClientError = zarnet_client::error::Error;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int32_t not_found = api::ERROR_CODE_NOT_FOUND;

// True when the stop came first.
asio::awaitable<bool> pause(Stop& stop, Clock::duration length) {
  // A length of zero or less does not sleep but still reports the stop: a watch that took 25 s
  // with a least pass of 1 s leaves -24 s.
  if (length <= Clock::duration::zero()) co_return stop.get();
  auto is_set = [](bool set) { return set; };
  auto raced = co_await async::race(async::sleep(length), stop.wait_for(is_set));
  co_return raced.index() == 1;
}

}  // namespace

// Asks the server in a loop and sets the halt once, after the loop. Only the server's own stop
// gives Halt::stop; the runner's stop and a session that moved elsewhere give Halt::suspend. Other
// failures are retried without a bound on their number.
asio::awaitable<void> watch_for_stop(std::string session, zarnet_client::http::Http client, proxy::Proxy& proxy,
                                     async::WatchWriter<Halt> halt, Stop stop, WatchTimes times) {
  // The default fits the one exit that does not assign it, the server's stop.
  Halt pending = Halt::stop;
  // Goes from false to true and not back. Each request reports it, so the server learns of the
  // lock with the first request after proxy.lock.
  bool locked = false;
  auto is_set = [](bool set) { return set; };
  for (;;) {
    const auto began = Clock::now();
    api::WatchSessionRequest request;
    request.set_session(session);
    request.set_wait_ms(static_cast<std::uint32_t>(times.wait.count()));
    request.set_egress_locked(locked);
    // The limit covers the whole call, including the time the server may hold it open. It has to
    // be longer than times.wait, or a quiet watch would end as a timeout instead of an empty
    // answer.
    auto call = async::timeout(times.limit, client.call<api::WatchSessionResponse>("/v1/runner/sessions/watch", request));
    auto raced = co_await async::race(std::move(call), stop.wait_for(is_set));
    if (raced.index() == 1) {
      pending = Halt::suspend;
      break;
    }
    auto& answer = std::get<0>(raced);
    std::optional<ClientError> failure;
    // Two layers: the outer one is empty on a timeout, the inner one carries the client's error.
    // Both become one failure.
    if (!answer) {
      failure = ClientError(ClientError::Timeout{});
    } else if (!*answer) {
      failure = std::move(answer->error());
    }
    if (failure) {
      if (const auto* api = failure->get<ClientError::Api>(); api != nullptr && api->code == not_found) {
        log::warn("zarnet_runner", "the session went to another runner", {{"session", session}});
        pending = Halt::suspend;
        break;
      }
      log::debug("zarnet_runner", "watching the session failed; trying again", {{"error", failure->message()}});
      if (co_await pause(stop, times.failure_pause)) {
        pending = Halt::suspend;
        break;
      }
      continue;
    }
    const auto& response = **answer;
    if (response.egress_locked() && !locked) {
      locked = true;
      proxy.lock(session);
    }
    // Checked after the lock, so an answer that carries both still locks the proxy.
    if (response.stop()) break;
    // Nothing new: the next watch no sooner than a second after this one began.
    if (co_await pause(stop, began + times.least_pass - Clock::now())) {
      pending = Halt::suspend;
      break;
    }
  }
  halt.set(pending);
}

// Errors before the start call has succeeded return at once, with no stop request. After it, the
// stop is reported even if the sandbox failed, except when the run was cancelled.
asio::awaitable<std::expected<void, Error>> run_session(Claimed claimed, std::shared_ptr<const Runtime> runtime,
                                                        Stop stop, SessionTimes times) {
  auto executor = co_await asio::this_coro::executor;
  const auto client =
      zarnet_client::http::Http(executor, runtime->config.server).with_session(runtime->config.runner_token.expose());
  // A copy, because the assignment is moved into `launch` below while the id is needed up to the
  // last request.
  const std::string session = claimed.assignment.session();

  Launch launch;
  // Drawn straight into the launch, from where give passes the secret on to the agent host.
  if (auto drawn = zarnet_platform::random_bytes(launch.key_secret); !drawn) {
    co_return std::unexpected(Error::random_key(drawn.error().text()));
  }
  auto key = zarnet_proto::keys::SigningKey::from_secret_bytes(zarnet_proto::keys::Algorithm::Ed25519, launch.key_secret);
  if (!key) co_return std::unexpected(Error(key.error()));
  const auto public_key = key->public_key().to_bytes();

  api::StartSessionRequest start;
  start.set_session(session);
  start.set_algorithm(static_cast<zarnet::event::v1::SignatureAlgorithm>(1));
  start.set_public_key(std::string(public_key.begin(), public_key.end()));
  auto started = co_await client.call<api::StartSessionResponse>("/v1/runner/sessions/start", start);
  if (!started) co_return std::unexpected(Error(std::move(started.error())));
  log::info("zarnet_runner", "session started", {{"session", session}, {"agent", claimed.assignment.agent()}});

  // Starts at none. The writer goes to the watcher; the reader goes to run_sandboxed and is read
  // again for the stop request.
  auto [halt_writer, halt] = async::make_watch(Halt::none);
  // The watch runs beside the session on a strand of its own, and is cancelled when
  // the sandbox has ended.
  auto cancel = std::make_shared<asio::cancellation_signal>();
  // The signal is emitted on this strand too, since a cancellation signal must not be used from
  // two threads at once.
  auto watch_strand = asio::make_strand(executor);
  auto [done_writer, watch_done] = async::make_watch(false);
  auto done_flag = std::make_shared<async::WatchWriter<bool>>(std::move(done_writer));
  // Runs when the watcher returns and also when it throws, so the wait below ends in both cases.
  auto on_end = [done_flag](std::exception_ptr) { done_flag->set(true); };
  asio::co_spawn(watch_strand,
                 watch_for_stop(session, client, runtime->proxy, std::move(halt_writer), stop, times.watch),
                 asio::bind_cancellation_slot(cancel->slot(), std::move(on_end)));

  launch.assignment = std::move(claimed.assignment);
  launch.model_key = std::move(claimed.model_key);
  launch.git = std::move(claimed.git);
  launch.started = std::move(*started);
  auto ran = co_await run_sandboxed(std::move(launch), runtime, halt, times.run);

  // The lambda's copy of the pointer keeps the signal alive until the emit has run.
  asio::post(watch_strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
  auto finished = [](bool set) { return set; };
  // The watcher uses the proxy by reference and may still lock the session, so it has to be over
  // before forget.
  co_await watch_done.wait_for(finished);
  // A lock that came after the pass was dropped would stay in the proxy for good.
  runtime->proxy.forget(session);

  // A cancelled session's end is not reported: the next start's reset releases it.
  if (!ran && ran.error() == Error::sandbox(std::string(cancelled_text))) co_return ran;

  api::StopSessionRequest stop_request;
  stop_request.set_session(session);
  // Only the watcher writes this value. A sandbox that ended by itself leaves it at none, and a
  // limit that supervise imposes does not appear here, so both are reported as not suspended.
  stop_request.set_suspended(halt.get() == Halt::suspend);
  auto stopped = co_await client.call<api::StopSessionResponse>("/v1/runner/sessions/stop", stop_request);
  log::info("zarnet_runner", "session stopped", {{"session", session}});
  // The sandbox's error comes before one from the stop request.
  if (!ran) co_return ran;
  if (!stopped) co_return std::unexpected(Error(std::move(stopped.error())));
  co_return std::expected<void, Error>();
}

}  // namespace zarnet_runner
