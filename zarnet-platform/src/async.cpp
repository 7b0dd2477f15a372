/*
 * Lets coroutines wait for a mutex without blocking their thread, and runs blocking jobs on
 * detached threads. Waiting coroutines are parked as handlers in shared state; a service on the
 * execution context holds weak pointers to such states, so its shutdown can drop the handlers that
 * belong to it. Mutex::State changes under a std::mutex, and what it must post or complete goes
 * out after that lock is released. Unlocking wakes the first waiter through its own executor, and
 * the waiter takes the mutex only when it runs there. Blocking queues jobs for threads that share
 * ownership of the queue.
 */
#include "zarnet_platform/async.hpp"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace zarnet_platform::async {

// ---------------------------------------------------------------------------------
// Parking

namespace detail {

namespace {

class ParkingService : public asio::execution_context::service {
 public:
  using key_type = ParkingService;
  static asio::execution_context::id id;

  explicit ParkingService(asio::execution_context& context) : service(context) {}

  // Entries are keyed by address, so enrolling a state again, or a new one at a reused address,
  // replaces the old entry. After shutdown nothing is recorded.
  void enrol(const std::shared_ptr<void>& state, Parking::Drop drop) {
    std::lock_guard lock(mutex_);
    if (!alive_) return;
    // States that have gone are swept out now and then, as the record doubles.
    if (states_.size() >= sweep_at_) {
      std::erase_if(states_, [](const auto& entry) { return entry.second.state.expired(); });
      // With 50 states left after a sweep the next one comes at 100; with 10 left it comes at 64.
      sweep_at_ = std::max<std::size_t>(64, 2 * states_.size());
    }
    states_.insert_or_assign(state.get(), Entry{state, drop});
  }

  void shutdown() override {
    std::unordered_map<const void*, Entry> states;
    {
      std::lock_guard lock(mutex_);
      alive_ = false;
      states.swap(states_);
    }
    // The drops run without mutex_, so one that leads back to enrol does not deadlock; enrol then
    // returns early because alive_ is false.
    for (auto& [key, entry] : states) {
      if (auto state = entry.state.lock()) entry.drop(state.get(), context());
    }
  }

 private:
  struct Entry {
    std::weak_ptr<void> state;
    Parking::Drop drop;
  };

  std::mutex mutex_;
  std::unordered_map<const void*, Entry> states_;
  std::size_t sweep_at_ = 64;
  bool alive_ = true;
};

asio::execution_context::id ParkingService::id;

}  // namespace

void Parking::enrol(const asio::any_io_executor& work, const std::shared_ptr<void>& state, Drop drop) {
  asio::execution_context& context = asio::query(work, asio::execution::context);
  asio::use_service<ParkingService>(context).enrol(state, drop);
}

}  // namespace detail

// ---------------------------------------------------------------------------------
// Mutex

struct Mutex::State : std::enable_shared_from_this<Mutex::State> {
  using Signature = void(error_code);

  mutable std::mutex mutex;
  bool locked = false;
  bool woken = false;  // a wake-up is on its way to the first waiter
  std::uint64_t next_id = 0;
  std::list<detail::Parked<Signature>> waiters;
  detail::Enrolled enrolled;

  // When the mutex is free, wakes the first waiter.
  void settle(detail::Deferred& deferred) {
    // The caller holds the lock. One wake-up travels at a time, and the post is only recorded
    // here, to be made by run_all after the unlock.
    if (locked || woken || waiters.empty()) return;
    auto& first = waiters.front();
    first.woken = true;
    woken = true;
    // The weak pointer keeps a pending wake-up from holding the state alive; wake looks the id up
    // again because the waiter may have left.
    deferred.push_back([weak = weak_from_this(), id = first.id, ex = first.work] {
      asio::post(ex, [weak, id] {
        if (auto s = weak.lock()) s->wake(id);
      });
    });
  }

  // Runs on the waiter's executor: it takes the mutex only now and completes
  // inline, so the mutex never goes to a waiter that was cancelled meanwhile.
  void wake(std::uint64_t id) {
    std::optional<asio::any_completion_handler<Signature>> handler;
    detail::Deferred deferred;
    {
      std::lock_guard lock(mutex);
      auto it = find(id);
      if (it == waiters.end()) return;
      woken = false;
      it->woken = false;
      if (!locked) {
        locked = true;
        handler.emplace(std::move(it->handler));
        waiters.erase(it);
      }
      settle(deferred);
    }
    detail::run_all(deferred);
    if (handler) std::move(*handler)(error_code{});
  }

  // A waiter that wake has already completed is gone from the list, so a late cancellation does
  // nothing. If the cancelled waiter had been woken, clearing the flag lets settle wake the next
  // one; otherwise the queue would stall.
  void cancel(std::uint64_t id) {
    std::optional<detail::Parked<Signature>> gone;
    detail::Deferred deferred;
    {
      std::lock_guard lock(mutex);
      auto it = find(id);
      if (it == waiters.end()) return;
      if (it->woken) woken = false;
      gone.emplace(std::move(*it));
      waiters.erase(it);
      settle(deferred);
    }
    detail::run_all(deferred);
    gone->complete(error_code(asio::error::operation_aborted));
  }

  // The context is shutting down: its waiters go without a word, and a wake-up on
  // its way to one of them passes to the next.
  void drop(const asio::execution_context& context) {
    // Declared outside the locked block, so the handlers are destroyed after the mutex is
    // released.
    std::list<detail::Parked<Signature>> gone;
    detail::Deferred deferred;
    {
      std::lock_guard lock(mutex);
      gone = detail::take_waiters_of(waiters, context, [this](auto& w) {
        if (w.woken) woken = false;
      });
      settle(deferred);
    }
    detail::run_all(deferred);
  }

  void unlock() {
    detail::Deferred deferred;
    {
      std::lock_guard lock(mutex);
      locked = false;
      settle(deferred);
    }
    detail::run_all(deferred);
  }

  std::list<detail::Parked<Signature>>::iterator find(std::uint64_t id) {
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->id == id) return it;
    }
    return waiters.end();
  }
};

Mutex::Mutex() : state_(std::make_shared<State>()) {}

void Mutex::Lock::unlock() {
  // The exchange empties the Lock, so a second call does nothing.
  if (auto s = std::exchange(state_, nullptr)) s->unlock();
}

std::optional<Mutex::Lock> Mutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  // A free mutex with waiters is refused too, so a newcomer cannot slip in between an unlock and
  // the woken waiter.
  if (state_->locked || !state_->waiters.empty()) return std::nullopt;
  state_->locked = true;
  return Lock(state_);
}

asio::awaitable<Mutex::Lock> Mutex::lock() {
  if (auto held = try_lock()) co_return std::move(*held);
  co_await wait();
  // wake has already set locked for this waiter, so the Lock only takes over the duty to unlock.
  co_return Lock(state_);
}

asio::awaitable<void> Mutex::wait() {
  return asio::async_initiate<const asio::use_awaitable_t<>, State::Signature>(
      [self = state_](auto handler) {
        detail::Deferred deferred;
        {
          std::lock_guard lock(self->mutex);
          const auto id = ++self->next_id;
          self->waiters.push_back(detail::park<State::Signature>(id, std::move(handler), self));
          self->enrolled.in(self->waiters.back().work, self);
          // The holder may have unlocked between the failed try_lock and this point; without
          // settling here nobody would wake the new waiter.
          self->settle(deferred);
        }
        detail::run_all(deferred);
      },
      asio::use_awaitable);
}

bool Mutex::locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

std::size_t Mutex::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

// ---------------------------------------------------------------------------------
// Blocking

struct Blocking::Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::move_only_function<void()>> jobs;
  // Jobs queued or running: submit counts one up, work counts it down after the job returns.
  std::size_t busy = 0;
  bool stopping = false;

  void work() {
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return stopping || !jobs.empty(); });
        // Stopping alone does not end a thread: it leaves only when the queue is empty, so jobs
        // already submitted are still taken.
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
      std::lock_guard lock(mutex);
      --busy;
    }
  }
};

// Keeps, for one execution context, the callers parked on the pool's jobs, and
// drops them when the context shuts down (before its scheduler goes).
class Blocking::CallerService : public asio::execution_context::service {
 public:
  using key_type = CallerService;
  static asio::execution_context::id id;

  explicit CallerService(asio::execution_context& context)
      : service(context), callers_(std::make_shared<Callers>()) {}

  std::shared_ptr<Callers> callers() const { return callers_; }

  void shutdown() override {
    std::unordered_map<const Caller*, std::weak_ptr<Caller>> parked;
    {
      std::lock_guard lock(callers_->mutex);
      callers_->alive = false;
      parked.swap(callers_->parked);
    }
    for (auto& [key, weak] : parked) {
      if (auto caller = weak.lock()) caller->drop();
    }
  }

 private:
  std::shared_ptr<Callers> callers_;
};

asio::execution_context::id Blocking::CallerService::id;

std::shared_ptr<Blocking::Callers> Blocking::callers_of(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  return asio::use_service<CallerService>(context).callers();
}

Blocking::Blocking(std::size_t threads) : shared_(std::make_shared<Shared>()) {
  // With zero threads the jobs would wait forever, so at least one is started.
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    // Detached: a job that never ends (a read of a terminal) must not keep the
    // process from exiting. Each thread holds the shared state it works on.
    std::thread([shared = shared_] { shared->work(); }).detach();
  }
}

// Returns without joining: the threads work off the queue on their own, and the shared state lives
// until the last of them leaves.
Blocking::~Blocking() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->ready.notify_all();
}

void Blocking::submit(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->jobs.push_back(std::move(job));
    ++shared_->busy;
  }
  shared_->ready.notify_one();
}

std::size_t Blocking::busy() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->busy;
}

}  // namespace zarnet_platform::async
