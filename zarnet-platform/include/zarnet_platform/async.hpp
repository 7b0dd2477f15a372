#pragma once

// Asynchronous building blocks on Asio's C++20 coroutines:
//
//   auto [stop_writer, stop] = async::make_watch(false);   // one writer, many readers
//   auto [tx, rx] = async::make_oneshot<Answer>();           // one value, once
//   async::Queue<Event> events;                              // unbounded, many ends
//   async::Mutex mutex;                                      // FIFO, held across waits
//   auto r = co_await async::race(poll(), stop.wait_for(is_set));
//   auto v = co_await async::timeout(100ms, fetch());        // nullopt when too late
//   auto job = [] { return read_line(); };                  // named first: see Blocking
//   auto text = co_await blocking.run(std::move(job));
//
// Every wait can be cancelled (a lost race cancels it): it then ends at once with
// operation_aborted, as Asio's own waits do, and leaves nothing behind: no waiter
// stays parked, and an item or a lock that was on its way to it goes to the next
// one instead. Everything here is safe to use from several threads.
//
// On an io_context run by several threads, start each task that races on a strand
// of its own (co_spawn(make_strand(io), ...)): the awaitable operators run both
// sides on the task's executor, and Asio's cancellation signals must not be
// emitted on one thread while the other side completes on another.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace zarnet_platform::async {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// The execution context an executor runs on: loops are told apart by it.
inline const asio::execution_context* context_of(const asio::any_io_executor& executor) {
  return &asio::query(executor, asio::execution::context_as<asio::execution_context&>);
}

namespace detail {

// A parked completion handler, with outstanding work on its executor so that the
// io_context does not run out of work while someone waits here. Only ever moved by
// construction: Asio 1.81's move assignment of any_completion_handler recurses.
template <class Signature>
struct Parked {
  std::uint64_t id = 0;
  bool woken = false;  // a wake-up is on its way to it
  asio::any_completion_handler<Signature> handler;
  asio::any_io_executor work;

  // Runs the handler with the arguments on its own executor, never inline.
  template <class... Args>
  void complete(Args&&... args) {
    // Not asio::append: it copies an any_completion_handler it holds as an lvalue.
    auto ex = std::move(work);
    asio::post(ex, [h = std::move(handler), ... a = std::forward<Args>(args)]() mutable {
      std::move(h)(std::move(a)...);
    });
  }
};

template <class Handler>
asio::any_io_executor tracked_executor_of(const Handler& handler) {
  asio::any_io_executor ex = asio::get_associated_executor(handler, asio::system_executor());
  return asio::prefer(ex, asio::execution::outstanding_work.tracked);
}

// Runs a handler that was never parked with the arguments, never inline.
template <class Handler, class... Args>
void complete(Handler handler, Args&&... args) {
  asio::any_io_executor ex = asio::get_associated_executor(handler, asio::system_executor());
  asio::post(ex, [h = std::move(handler), ... a = std::forward<Args>(args)]() mutable {
    std::move(h)(std::move(a)...);
  });
}

// Completions collected under a lock and run once it is released.
using Deferred = std::vector<std::move_only_function<void()>>;

inline void run_all(Deferred& deferred) {
  for (auto& f : deferred) f();
  deferred.clear();
}

// Every execution context keeps a record of the states (of a Watch, a Queue, a
// Mutex) that have parked waiters of its own. When the context shuts down, those
// waiters are dropped, as Asio drops its own pending operations: a coroutine parked
// on a queue holds the queue that holds it, and otherwise neither would ever go.
class Parking {
 public:
  using Drop = void (*)(void* state, const asio::execution_context& context);
  // Records the state with the context of `work`; again only when it changes context.
  static void enrol(const asio::any_io_executor& work, const std::shared_ptr<void>& state, Drop drop);
};

// The context a state last enrolled with; kept under the state's own lock.
struct Enrolled {
  const asio::execution_context* context = nullptr;

  template <class State>
  void in(const asio::any_io_executor& work, const std::shared_ptr<State>& state) {
    const auto* now = context_of(work);
    if (now == context) return;
    context = now;
    Parking::enrol(work, state, [](void* s, const asio::execution_context& c) { static_cast<State*>(s)->drop(c); });
  }
};

// Takes the waiters whose executor runs on `context` out of the list, calling
// `forget` on each first; the caller destroys them once its lock is released.
template <class Signature, class Forget>
std::list<Parked<Signature>> take_waiters_of(std::list<Parked<Signature>>& waiters,
                                             const asio::execution_context& context, Forget forget) {
  std::list<Parked<Signature>> taken;
  for (auto it = waiters.begin(); it != waiters.end();) {
    const auto next = std::next(it);
    if (context_of(it->work) == &context) {
      forget(*it);
      taken.splice(taken.end(), waiters, it);
    }
    it = next;
  }
  return taken;
}

// Wraps the handler for parking and installs a cancellation handler that calls
// `state->cancel(id)` while the state lives. The wrapper has a cancellation state
// of its own, so the handler goes on the wrapper's slot, after wrapping. It may run
// at any time, also after the wait ended: `cancel` must then find nothing to do.
template <class Signature, class Handler, class State>
Parked<Signature> park(std::uint64_t id, Handler&& handler, const std::shared_ptr<State>& state) {
  auto work = tracked_executor_of(handler);
  Parked<Signature> parked{id, false, asio::any_completion_handler<Signature>(std::forward<Handler>(handler)),
                           std::move(work)};
  if (auto slot = parked.handler.get_cancellation_slot(); slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto s = weak.lock()) s->cancel(id);
    });
  }
  return parked;
}

}  // namespace detail

// ---------------------------------------------------------------------------------
// Watch: a cell with one writer and any number of readers, who wait for the value
// to change or to satisfy a condition. The halt and stop signals are watches.

template <class T>
class WatchWriter;

template <class T>
class Watch {
 public:
  // The current value.
  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // Waits until the writer sets a value this reader has not seen yet and marks it
  // seen; false when the writer is gone and nothing newer will come.
  asio::awaitable<bool> changed() {
    co_await state_->wait_newer(seen_);
    std::lock_guard lock(state_->mutex);
    if (state_->version == seen_) co_return false;
    seen_ = state_->version;
    co_return true;
  }

  // The current or the first later value for which `pred` holds; nothing when the
  // writer is gone first.
  template <class Pred>
  asio::awaitable<std::optional<T>> wait_for(Pred pred) {
    for (;;) {
      std::uint64_t version = 0;
      bool closed = false;
      std::optional<T> value;
      {
        std::lock_guard lock(state_->mutex);
        value.emplace(state_->value);
        version = state_->version;
        closed = state_->closed;
      }
      if (pred(std::as_const(*value))) {
        seen_ = version;
        co_return value;
      }
      if (closed) co_return std::nullopt;
      co_await state_->wait_newer(version);
    }
  }

  // How many waits are parked on the cell (for tests of cancellation).
  std::size_t waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
  }

 private:
  friend class WatchWriter<T>;
  template <class U>
  friend std::pair<WatchWriter<U>, Watch<U>> make_watch(U initial);

  struct State : std::enable_shared_from_this<State> {
    using Signature = void(error_code);
    explicit State(T initial) : value(std::move(initial)) {}

    mutable std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::uint64_t next_id = 0;
    std::list<detail::Parked<Signature>> waiters;
    detail::Enrolled enrolled;

    asio::awaitable<void> wait_newer(std::uint64_t seen) {
      return asio::async_initiate<const asio::use_awaitable_t<>, Signature>(
          [self = this->shared_from_this(), seen](auto handler) {
            std::unique_lock lock(self->mutex);
            if (self->version != seen || self->closed) {
              lock.unlock();
              detail::complete(std::move(handler), error_code{});
              return;
            }
            const auto id = ++self->next_id;
            self->waiters.push_back(detail::park<Signature>(id, std::move(handler), self));
            self->enrolled.in(self->waiters.back().work, self);
          },
          asio::use_awaitable);
    }

    // The context is shutting down: its waiters go without a word.
    void drop(const asio::execution_context& context) {
      std::list<detail::Parked<Signature>> gone;
      {
        std::lock_guard lock(mutex);
        gone = detail::take_waiters_of(waiters, context, [](auto&) {});
      }
    }

    void wake_all() {
      std::list<detail::Parked<Signature>> woken;
      {
        std::lock_guard lock(mutex);
        woken.swap(waiters);
      }
      for (auto& w : woken) w.complete(error_code{});
    }

    void cancel(std::uint64_t id) {
      std::list<detail::Parked<Signature>> gone;
      {
        std::lock_guard lock(mutex);
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
          if (it->id == id) {
            gone.splice(gone.begin(), waiters, it);
            break;
          }
        }
      }
      for (auto& w : gone) w.complete(error_code(asio::error::operation_aborted));
    }
  };

  explicit Watch(std::shared_ptr<State> state, std::uint64_t seen) : state_(std::move(state)), seen_(seen) {}

  std::shared_ptr<State> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchWriter {
 public:
  WatchWriter(WatchWriter&&) noexcept = default;
  WatchWriter& operator=(WatchWriter&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchWriter() { close(); }

  // Stores the value and wakes every reader.
  void set(T value) {
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
    }
    state_->wake_all();
  }

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A new reader, which has seen the current value.
  Watch<T> watch() const {
    std::lock_guard lock(state_->mutex);
    return Watch<T>(state_, state_->version);
  }

 private:
  template <class U>
  friend std::pair<WatchWriter<U>, Watch<U>> make_watch(U initial);
  using State = typename Watch<T>::State;

  explicit WatchWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->wake_all();
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

template <class T>
std::pair<WatchWriter<T>, Watch<T>> make_watch(T initial) {
  auto state = std::make_shared<typename Watch<T>::State>(std::move(initial));
  return {WatchWriter<T>(state), Watch<T>(state, 0)};
}

// ---------------------------------------------------------------------------------
// Queue: unbounded, any number of producers and consumers, first in first out.
// push never waits; pop waits for an item or for the queue to be closed and empty.

template <class T>
class Queue {
 public:
  Queue() : state_(std::make_shared<State>()) {}

  // False when the queue is closed; the item is then dropped.
  bool push(T item) {
    detail::Deferred deferred;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return false;
      state_->items.push_back(std::move(item));
      state_->settle(deferred);
    }
    detail::run_all(deferred);
    return true;
  }

  // The next item; nothing once the queue is closed and empty.
  asio::awaitable<std::optional<T>> pop() {
    {
      std::lock_guard lock(state_->mutex);
      if (auto item = state_->take_free()) co_return item;
      if (state_->closed && state_->items.empty()) co_return std::nullopt;
    }
    co_return co_await state_->wait();
  }

  // The next item if one is there now.
  std::optional<T> try_pop() {
    std::lock_guard lock(state_->mutex);
    return state_->take_free();
  }

  // Ends the queue: pushes fail, pops drain what is left and then get nothing.
  void close() {
    detail::Deferred deferred;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      state_->settle(deferred);
    }
    detail::run_all(deferred);
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  std::size_t waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
  }

 private:
  struct State : std::enable_shared_from_this<State> {
    using Signature = void(error_code, std::optional<T>);

    mutable std::mutex mutex;
    std::deque<T> items;
    bool closed = false;
    std::uint64_t next_id = 0;
    std::size_t woken = 0;  // items reserved for waiters whose wake-up is on its way
    std::list<detail::Parked<Signature>> waiters;
    detail::Enrolled enrolled;

    std::optional<T> take_free() {
      if (items.size() <= woken) return std::nullopt;
      std::optional<T> item(std::move(items.front()));
      items.pop_front();
      return item;
    }

    // Wakes a waiter per unreserved item; once closed, waiters that no item
    // will reach get nothing.
    void settle(detail::Deferred& deferred) {
      for (auto& w : waiters) {
        if (woken >= items.size()) break;
        if (w.woken) continue;
        w.woken = true;
        ++woken;
        deferred.push_back([weak = std::weak_ptr<State>(this->shared_from_this()), id = w.id, ex = w.work] {
          asio::post(ex, [weak, id] {
            if (auto s = weak.lock()) s->wake(id);
          });
        });
      }
      if (closed && woken >= items.size()) {
        for (auto it = waiters.begin(); it != waiters.end();) {
          if (it->woken) {
            ++it;
            continue;
          }
          deferred.push_back([p = std::move(*it)]() mutable { p.complete(error_code{}, std::optional<T>()); });
          it = waiters.erase(it);
        }
      }
    }

    // Runs on the woken waiter's executor: the waiter takes its item only now and
    // completes inline, so that an item never goes to a waiter that was cancelled
    // meanwhile (it stays in the queue for the next one).
    void wake(std::uint64_t id) {
      detail::Deferred deferred;
      // Constructed, never assigned: moving one by assignment recurses in Asio 1.81.
      std::optional<asio::any_completion_handler<Signature>> handler;
      std::optional<T> item;
      {
        std::lock_guard lock(mutex);
        auto it = find(id);
        if (it == waiters.end()) return;
        --woken;
        it->woken = false;
        if (!items.empty() || closed) {
          if (!items.empty()) {
            item.emplace(std::move(items.front()));
            items.pop_front();
          }
          handler.emplace(std::move(it->handler));
          waiters.erase(it);
        }
        settle(deferred);
      }
      detail::run_all(deferred);
      if (handler) std::move(*handler)(error_code{}, std::move(item));
    }

    void cancel(std::uint64_t id) {
      detail::Deferred deferred;
      {
        std::lock_guard lock(mutex);
        auto it = find(id);
        if (it == waiters.end()) return;
        if (it->woken) --woken;
        deferred.push_back([p = std::move(*it)]() mutable {
          p.complete(error_code(asio::error::operation_aborted), std::optional<T>());
        });
        waiters.erase(it);
        settle(deferred);
      }
      detail::run_all(deferred);
    }

    typename std::list<detail::Parked<Signature>>::iterator find(std::uint64_t id) {
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->id == id) return it;
      }
      return waiters.end();
    }

    asio::awaitable<std::optional<T>> wait() {
      return asio::async_initiate<const asio::use_awaitable_t<>, Signature>(
          [self = this->shared_from_this()](auto handler) {
            detail::Deferred deferred;
            {
              std::lock_guard lock(self->mutex);
              const auto id = ++self->next_id;
              self->waiters.push_back(detail::park<Signature>(id, std::move(handler), self));
              self->enrolled.in(self->waiters.back().work, self);
              self->settle(deferred);
            }
            detail::run_all(deferred);
          },
          asio::use_awaitable);
    }

    // The context is shutting down: its waiters go without a word, and an item
    // reserved for one of them goes to the next waiter elsewhere.
    void drop(const asio::execution_context& context) {
      std::list<detail::Parked<Signature>> gone;
      detail::Deferred deferred;
      {
        std::lock_guard lock(mutex);
        gone = detail::take_waiters_of(waiters, context, [this](auto& w) {
          if (w.woken) --woken;
        });
        settle(deferred);
      }
      detail::run_all(deferred);
    }
  };

  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------
// Oneshot: one value, sent once. The receiver gets nothing when the sender is
// dropped without sending.

template <class T>
class OneshotSender;

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;

  asio::awaitable<std::optional<T>> receive() { co_return co_await queue_.pop(); }
  std::optional<T> try_receive() { return queue_.try_pop(); }
  std::size_t waiting() const { return queue_.waiting(); }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(Queue<T> queue) : queue_(std::move(queue)) {}
  Queue<T> queue_;
};

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&& other) noexcept : queue_(std::exchange(other.queue_, std::nullopt)) {}
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      if (queue_) queue_->close();
      queue_ = std::exchange(other.queue_, std::nullopt);
    }
    return *this;
  }
  ~OneshotSender() {
    if (queue_) queue_->close();
  }

  // Sends the value; a second send is refused (false).
  bool send(T value) {
    if (!queue_) return false;
    const bool ok = queue_->push(std::move(value));
    queue_->close();
    queue_.reset();
    return ok;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(Queue<T> queue) : queue_(std::move(queue)) {}
  std::optional<Queue<T>> queue_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  Queue<T> queue;
  return {OneshotSender<T>(queue), OneshotReceiver<T>(queue)};
}

// ---------------------------------------------------------------------------------
// Mutex: held across waits, handed to waiters in the order they came.

class Mutex {
 public:
  struct State;

  class Lock {
   public:
    Lock() = default;
    Lock(Lock&& other) noexcept : state_(std::move(other.state_)) {}
    Lock& operator=(Lock&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Lock() { unlock(); }

    bool owns() const { return state_ != nullptr; }
    void unlock();

   private:
    friend class Mutex;
    explicit Lock(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  asio::awaitable<Lock> lock();
  std::optional<Lock> try_lock();

  bool locked() const;
  std::size_t waiting() const;

 private:
  asio::awaitable<void> wait();
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------
// Races and time limits on awaitable operators: the loser is cancelled.

// The result of whichever finishes first; std::monostate stands for void.
template <class A, class B>
auto race(asio::awaitable<A> a, asio::awaitable<B> b) {
  using namespace asio::experimental::awaitable_operators;
  return std::move(a) || std::move(b);
}

inline asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The operation's result, or nothing when `limit` passes first (the operation is
// then cancelled).
template <class T>
asio::awaitable<std::optional<T>> timeout(std::chrono::steady_clock::duration limit, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || sleep(limit));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

// True when the operation finished within `limit`.
inline asio::awaitable<bool> timeout(std::chrono::steady_clock::duration limit, asio::awaitable<void> op) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || sleep(limit));
  co_return r.index() == 0;
}

// ---------------------------------------------------------------------------------
// Blocking: threads for work that blocks (files, standard input, name lookups),
// resuming the caller on its own executor. A cancelled caller resumes at once;
// the work still runs to its end on its thread and its result is dropped. The
// threads do not hold up the process's exit: a job blocked for ever is left behind.

class Blocking {
 public:
  explicit Blocking(std::size_t threads = 2);
  ~Blocking();
  Blocking(const Blocking&) = delete;
  Blocking& operator=(const Blocking&) = delete;

  // Name the function before awaiting it (auto job = [...] {...}; co_await
  // blocking.run(std::move(job))): g++ 12 destroys a lambda or aggregate
  // temporary twice when its full-expression holds a co_await.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> run(F f) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      auto op = start<std::monostate>(VoidJob<F>{std::move(f)});
      co_await std::move(op);
    } else {
      auto op = start<R>(std::move(f));
      auto result = co_await std::move(op);
      co_return std::move(*result);
    }
  }

  // Jobs queued or running (for tests).
  std::size_t busy() const;

  struct Shared;

 private:
  // A job can outlive its caller's io_context: a program may end while a read of
  // its terminal goes on. So every context keeps a list of the callers parked on
  // it, and when it shuts down it drops them (their coroutines are destroyed with
  // it, as its own pending handlers are). A job that ends later completes nobody
  // and never touches the context again.
  struct Caller {
    virtual ~Caller() = default;
    virtual void drop() = 0;
  };
  struct Callers {
    std::mutex mutex;
    bool alive = true;
    std::unordered_map<const Caller*, std::weak_ptr<Caller>> parked;
  };
  class CallerService;
  static std::shared_ptr<Callers> callers_of(const asio::any_io_executor& executor);

  template <class R>
  struct Job : Caller {
    using Signature = void(std::exception_ptr, std::optional<R>);
    std::mutex mutex;
    std::optional<detail::Parked<Signature>> parked;
    std::shared_ptr<Callers> callers;

    std::optional<detail::Parked<Signature>> take() {
      std::optional<detail::Parked<Signature>> p;
      std::lock_guard lock(mutex);
      if (parked) {
        p.emplace(std::move(*parked));
        parked.reset();
      }
      return p;
    }

    // The context shuts down: the caller goes, on this side of the locks.
    void drop() override { auto gone = take(); }

    void cancel(std::uint64_t) {
      finish(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)), std::nullopt);
    }

    // Completes the caller unless that happened already (the job's end and a
    // cancellation race for it) or its context has shut down. The list's lock is
    // held across the post, so the context cannot shut down half-way through it.
    void finish(std::exception_ptr failure, std::optional<R> value) {
      std::lock_guard lock(callers->mutex);
      if (!callers->alive) return;
      callers->parked.erase(this);
      if (auto p = take()) p->complete(failure, std::move(value));
    }
  };

  template <class F>
  struct VoidJob {
    F f;
    std::monostate operator()() {
      f();
      return {};
    }
  };

  // Not a coroutine, so that no temporary of it lives across a suspension.
  template <class R, class F>
  asio::awaitable<std::optional<R>> start(F f) {
    return asio::async_initiate<const asio::use_awaitable_t<>, typename Job<R>::Signature>(
        [this, f = std::move(f)](auto handler) mutable {
          auto job = std::make_shared<Job<R>>();
          job->parked.emplace(detail::park<typename Job<R>::Signature>(0, std::move(handler), job));
          job->callers = callers_of(job->parked->work);
          {
            std::lock_guard lock(job->callers->mutex);
            if (job->callers->alive) {
              job->callers->parked.emplace(job.get(), job);
            } else {
              job->parked.reset();  // started while its context shuts down
            }
          }
          submit([job, f = std::move(f)]() mutable {
            std::exception_ptr failure;
            std::optional<R> value;
            try {
              value.emplace(f());
            } catch (...) {
              failure = std::current_exception();
            }
            job->finish(failure, std::move(value));
          });
        },
        asio::use_awaitable);
  }

  void submit(std::move_only_function<void()> job);

  std::shared_ptr<Shared> shared_;
};

}  // namespace zarnet_platform::async
