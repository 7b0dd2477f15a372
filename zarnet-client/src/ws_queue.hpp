#pragma once
// The connection's channels: unbounded queues that producers push into from any
// thread without waiting and that a consumer awaits on its own executor; one-shot
// answer slots; and a sending end that ends its channel when dropped, so that
// emptying a map of them ends every subscription after the items already queued.
// A cancelled wait takes nothing: a value that arrives as a race is lost stays queued.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zarnet_client::detail {

template <class T>
class QueueCore : public std::enable_shared_from_this<QueueCore<T>> {
public:
  bool push(T value) {
    std::vector<Waiter> woken;
    {
      std::lock_guard lock{mutex_};
      if (closed_) return false;
      items_.push_back(std::move(value));
      woken.swap(waiters_);
    }
    wake(std::move(woken));
    return true;
  }

  void close() {
    std::vector<Waiter> woken;
    {
      std::lock_guard lock{mutex_};
      closed_ = true;
      woken.swap(waiters_);
    }
    wake(std::move(woken));
  }

  std::optional<T> try_pop() {
    std::lock_guard lock{mutex_};
    if (items_.empty()) return std::nullopt;
    std::optional<T> value{std::move(items_.front())};
    items_.pop_front();
    return value;
  }

  std::size_t size() {
    std::lock_guard lock{mutex_};
    return items_.size();
  }

  bool ended() {
    std::lock_guard lock{mutex_};
    return closed_ && items_.empty();
  }

  boost::asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      if (auto value = try_pop()) co_return value;
      if (ended()) co_return std::nullopt;
      auto [ec] = co_await async_wait(new_id(), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return std::nullopt;
      // Woken just as a race was lost: leave the value for the next pop.
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
    }
  }

  // The next value within the deadline; nullopt and timed_out when it passes first,
  // which takes nothing, or nullopt once closed and empty.
  boost::asio::awaitable<std::optional<T>> pop_until(std::chrono::steady_clock::time_point deadline,
                                                    bool& timed_out) {
    timed_out = false;
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      if (auto value = try_pop()) co_return value;
      if (ended()) co_return std::nullopt;
      if (std::chrono::steady_clock::now() >= deadline) {
        timed_out = true;
        co_return std::nullopt;
      }
      const auto id = new_id();
      boost::asio::steady_timer timer{ex, deadline};
      timer.async_wait([weak = this->weak_from_this(), id](boost::system::error_code ec) {
        if (!ec) {
          if (auto self = weak.lock()) self->cancel(id);
        }
      });
      // Woken by a push, a close or the deadline: look again either way.
      co_await async_wait(id, boost::asio::as_tuple(boost::asio::use_awaitable));
      timer.cancel();
      // A lost race ends the wait at once, taking nothing, as in pop().
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
    }
  }

private:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  std::uint64_t new_id() {
    std::lock_guard lock{mutex_};
    return ++next_waiter_;
  }
  struct Waiter {
    std::uint64_t id;
    Handler handler;
    boost::asio::any_io_executor work;  // keeps the consumer's io_context running
  };

  static void wake(std::vector<Waiter> waiters, boost::system::error_code ec = {}) {
    for (auto& w : waiters) {
      auto ex = w.work;
      auto handler = std::make_shared<Handler>(std::move(w.handler));
      boost::asio::post(ex, [handler, work = std::move(w.work), ec] { std::move(*handler)(ec); });
    }
  }

  // Completes once something may have changed (a push, a close), or with
  // operation_aborted when cancelled.
  template <class Token>
  auto async_wait(std::uint64_t id, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, id](auto handler) {
          boost::asio::any_io_executor work = boost::asio::prefer(
              boost::asio::get_associated_executor(handler), boost::asio::execution::outstanding_work.tracked);
          // The wrapper takes the handler's slot for a cancellation state of its own,
          // so the cancel hook goes on the wrapper's slot, after wrapping.
          Handler wrapped(std::move(handler));
          auto slot = wrapped.get_cancellation_slot();
          std::unique_lock lock{mutex_};
          if (!items_.empty() || closed_) {
            lock.unlock();
            std::vector<Waiter> now;
            now.push_back({0, std::move(wrapped), std::move(work)});
            wake(std::move(now));
            return;
          }
          if (slot.is_connected()) {
            slot.assign([weak = this->weak_from_this(), id](boost::asio::cancellation_type) {
              if (auto self = weak.lock()) self->cancel(id);
            });
          }
          waiters_.push_back({id, std::move(wrapped), std::move(work)});
        },
        token);
  }

  void cancel(std::uint64_t id) {
    std::vector<Waiter> cancelled;
    {
      std::lock_guard lock{mutex_};
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->id == id) {
          cancelled.push_back(std::move(*it));
          waiters_.erase(it);
          break;
        }
      }
    }
    wake(std::move(cancelled), boost::asio::error::operation_aborted);
  }

  std::mutex mutex_;
  std::deque<T> items_;
  std::vector<Waiter> waiters_;
  std::uint64_t next_waiter_ = 0;
  bool closed_ = false;
};

// A handle on a queue; copies share it.
template <class T>
class Queue {
public:
  Queue() : core_(std::make_shared<QueueCore<T>>()) {}
  // False once closed; the value is dropped.
  bool push(T value) { return core_->push(std::move(value)); }
  // No more values; the consumer still takes those already queued.
  void close() { core_->close(); }
  std::optional<T> try_pop() { return core_->try_pop(); }
  std::size_t size() const { return core_->size(); }
  // The next value; nullopt once closed and empty (or when the wait is cancelled).
  boost::asio::awaitable<std::optional<T>> pop() {
    auto core = core_;
    co_return co_await core->pop();
  }
  boost::asio::awaitable<std::optional<T>> pop_until(std::chrono::steady_clock::time_point deadline,
                                                    bool& timed_out) {
    auto core = core_;
    co_return co_await core->pop_until(deadline, timed_out);
  }

private:
  std::shared_ptr<QueueCore<T>> core_;
};

template <class T>
class Sender {
public:
  Sender() = default;
  explicit Sender(Queue<T> queue) : queue_(std::move(queue)) {}
  Sender(Sender&& other) noexcept : queue_(std::exchange(other.queue_, std::nullopt)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      reset();
      queue_ = std::exchange(other.queue_, std::nullopt);
    }
    return *this;
  }
  ~Sender() { reset(); }

  // False when nobody takes items any more; the item is dropped.
  bool push(T value) { return queue_ && queue_->push(std::move(value)); }

  // Keeps at most `limit` unread items, dropping the oldest.
  bool push_bounded(T value, std::size_t limit) {
    if (!queue_) return false;
    while (queue_->size() >= limit && queue_->try_pop()) {
    }
    return queue_->push(std::move(value));
  }

  // Sends one last value and ends the channel.
  bool send(T value) {
    const bool sent = push(std::move(value));
    reset();
    return sent;
  }

  void reset() {
    if (queue_) queue_->close();
    queue_.reset();
  }

private:
  std::optional<Queue<T>> queue_;
};

// The receiving end is gone: later pushes fail and what was queued is dropped.
template <class T>
void abandon(Queue<T>& queue) {
  queue.close();
  while (queue.try_pop()) {
  }
}

}  // namespace zarnet_client::detail
