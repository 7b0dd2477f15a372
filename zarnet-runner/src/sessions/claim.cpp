/*
 * Asks the server for sessions again and again and runs each as a coroutine of its own, until stop
 * is set. take_sessions first has the server release what an earlier run left, then races each
 * claim against the stop, hands work to Sessions and spaces out idle and failed passes. Once
 * stopped it waits for the running tasks, cancels those that overrun and waits once more. Sessions
 * and the tasks' completions share one State under a mutex.
 */
#include "zarnet_runner/sessions/claim.hpp"

#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "zarnet_platform/async.hpp"
#include "zarnet_platform/log.hpp"

namespace zarnet_runner {

namespace asio = boost::asio;
namespace async = zarnet_platform::async;
namespace log = zarnet_platform::log;
namespace api = zarnet::api::v1;
using ClientError = zarnet_client::error::Error;

namespace {

constexpr std::string_view claim_path = "/v1/runner/claim";
constexpr std::string_view reset_path = "/v1/runner/reset";

// The running session tasks: how many, and how to cancel those still running. Their
// completions may come after the loop is gone, so they hold the state themselves.
class Sessions {
 public:
  // Counts the task before spawning it, so wait_empty cannot see zero while one is about to run,
  // and finished finds its entry.
  void start(asio::any_io_executor executor, asio::awaitable<void> task) {
    // A cancellation_signal is not thread-safe: it must be emitted on the strand its task runs on,
    // or emit would race with the coroutine.
    auto strand = asio::make_strand(executor);
    auto signal = std::make_shared<asio::cancellation_signal>();
    {
      const std::lock_guard lock(state_->mutex);
      state_->count.set(++state_->running);
      state_->tasks.push_back({strand, signal});
    }
    // The handler holds signal, as its slot must outlive the coroutine. It drops the exception, so
    // a task that throws still counts as finished.
    auto done = [state = state_, signal](std::exception_ptr) { state->finished(signal); };
    asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(signal->slot(), std::move(done)));
  }

  // Until none runs, or the limit passes: whether none runs.
  asio::awaitable<bool> wait_empty(std::chrono::milliseconds limit) {
    auto watch = state_->count.watch();
    auto none = [](std::size_t n) { return n == 0; };
    auto waited = co_await async::timeout(limit, watch.wait_for(none));
    co_return waited.has_value();
  }

  // Cancels every task still running, each on its own strand.
  void cancel_all() {
    const std::lock_guard lock(state_->mutex);
    for (const auto& task : state_->tasks) {
      // post does not run the handler here, so a task that ends on emit cannot ask for the mutex
      // from inside this loop. The copied pointer keeps the signal valid if the task finishes
      // first.
      asio::post(task.strand, [signal = task.signal] { signal->emit(asio::cancellation_type::terminal); });
    }
  }

 private:
  struct Task {
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };

  struct State {
    std::mutex mutex;
    std::size_t running = 0;
    std::vector<Task> tasks;
    async::WatchWriter<std::size_t> count = async::make_watch<std::size_t>(0).first;

    // Matches by pointer, as each start makes a new signal. The count is published under the lock:
    // two tasks ending together could otherwise publish 0 and then 1, and wait_empty would wait on
    // for nothing.
    void finished(const std::shared_ptr<asio::cancellation_signal>& signal) {
      const std::lock_guard lock(mutex);
      std::erase_if(tasks, [&](const Task& t) { return t.signal == signal; });
      count.set(--running);
    }
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

asio::awaitable<void> session_task(SessionRun run_session, Claimed claimed, std::shared_ptr<const Runtime> runtime,
                                   Stop stop) {
  // Copied out first: claimed is moved away before the log line needs the id.
  const std::string session = claimed.assignment.session();
  auto done = co_await run_session(std::move(claimed), std::move(runtime), std::move(stop));
  if (!done) log::warn("zarnet_runner", "session failed", {{"session", session}, {"error", done.error().text()}});
}

asio::awaitable<void> reset(const zarnet_client::http::Http& client, const LoopTimes& times) {
  const api::ResetRunnerRequest request;
  auto call = client.call<api::ResetRunnerResponse>(reset_path, request);
  auto answer = co_await async::timeout(times.reset_limit, std::move(call));
  // The outer level is empty on a timeout, the inner one holds the call's error. Neither stops the
  // runner: claiming starts all the same.
  if (!answer) {
    const ClientError timed_out = ClientError::Timeout{};
    log::warn("zarnet_runner", "releasing the sessions of an earlier run failed", {{"error", timed_out.message()}});
  } else if (!*answer) {
    log::warn("zarnet_runner", "releasing the sessions of an earlier run failed",
              {{"error", answer->error().message()}});
  } else if ((*answer)->released() > 0) {
    log::info("zarnet_runner", "sessions of an earlier run released", {{"count", (*answer)->released()}});
  }
}

// True when the stop came first.
asio::awaitable<bool> pause(Stop& stop, std::chrono::steady_clock::duration length) {
  // take_sessions passes a negative length when a pass outlasted least_pass.
  if (length <= std::chrono::steady_clock::duration::zero()) co_return false;
  auto is_set = [](bool set) { return set; };
  auto raced = co_await async::race(async::sleep(length), stop.wait_for(is_set));
  co_return raced.index() == 1;
}

}  // namespace

asio::awaitable<std::expected<std::optional<Claimed>, ClientError>> claim(const zarnet_client::http::Http& client,
                                                                          const LoopTimes& times) {
  api::ClaimSessionRequest request;
  // If the server holds an idle request for wait_ms, claim_limit must be longer, or a quiet spell
  // would end as Timeout instead of an empty optional.
  request.set_wait_ms(static_cast<std::uint32_t>(times.claim_wait.count()));
  auto call = client.call<api::ClaimSessionResponse>(claim_path, request);
  auto answer = co_await async::timeout(times.claim_limit, std::move(call));
  if (!answer) co_return std::unexpected(ClientError(ClientError::Timeout{}));
  if (!*answer) co_return std::unexpected(std::move(answer->error()));
  auto& response = **answer;
  if (!response.has_assignment()) co_return std::optional<Claimed>();
  Claimed claimed;
  claimed.assignment = std::move(*response.mutable_assignment());
  claimed.model_key = zarnet_platform::Secret(std::move(*response.mutable_model_key()));
  claimed.git.assign(std::make_move_iterator(response.mutable_git()->begin()),
                     std::make_move_iterator(response.mutable_git()->end()));
  co_return std::optional<Claimed>(std::move(claimed));
}

asio::awaitable<void> take_sessions(std::shared_ptr<const Runtime> runtime, Stop stop, SessionRun run_session,
                                    LoopTimes times) {
  auto executor = co_await asio::this_coro::executor;
  const auto client =
      zarnet_client::http::Http(executor, runtime->config.server).with_session(runtime->config.runner_token.expose());

  // Awaited to its end, stop or not: the server must know what is no longer running.
  co_await reset(client, times);

  Sessions sessions;
  auto is_set = [](bool set) { return set; };
  for (;;) {
    if (stop.get()) break;
    const auto began = std::chrono::steady_clock::now();
    auto claimed = claim(client, times);
    auto raced = co_await async::race(std::move(claimed), stop.wait_for(is_set));
    if (raced.index() == 1) break;
    auto& outcome = std::get<0>(raced);
    if (!outcome) {
      log::warn("zarnet_runner", "claiming work failed; trying again", {{"error", outcome.error().message()}});
      if (co_await pause(stop, times.failure_pause)) break;
      continue;
    }
    if (*outcome) {
      // No pause after work was found, so waiting sessions are claimed back to back. The task gets
      // its own stop and runtime, as it outlives this pass.
      auto task = session_task(run_session, std::move(**outcome), runtime, stop);
      sessions.start(executor, std::move(task));
      continue;
    }
    // With least_pass at 1 s, an empty answer after 200 ms is followed by 800 ms of pause, one
    // after 5 s by none; a server that answers at once is thus not asked in a tight loop.
    if (co_await pause(stop, began + times.least_pass - std::chrono::steady_clock::now())) break;
  }

  if (!co_await sessions.wait_empty(times.drain)) {
    log::warn("zarnet_runner", "sessions did not suspend in time");
    sessions.cancel_all();
    // What a cancelled session releases (its sandbox, its network) takes a moment.
    co_await sessions.wait_empty(times.cancelled);
  }
}

}  // namespace zarnet_runner
