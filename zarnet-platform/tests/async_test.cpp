/*
 * Checks the coroutine tools for watching a value, queueing, sending one value, locking, racing,
 * timing out, running blocking jobs and owning several loops. Many tests hand one coroutine to a
 * helper that drives a fresh single-threaded loop until no work is left, with the other side
 * spawned on the same executor. Others use a thread pool for real contention, or drive a loop by
 * hand in short slices to fix the order of a wake-up and a cancellation. Waiter counts show that
 * an abandoned wait leaves nothing behind, and flags set by destructors show that a coroutine
 * frame was destroyed.
 */
#include "zarnet_platform/async.hpp"
#include "zarnet_platform/loops.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>
#include <future>
#include <latch>
#include <thread>

namespace zarnet_platform {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::awaitable;

// Runs the coroutine on a fresh single-threaded io_context until everything ends.
template <class T>
T run(awaitable<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  // Comes back only when no work is left, so coroutines spawned detached by the test finish here
  // too.
  io.run();
  // Rethrows what the task threw, so an escaped exception fails the test.
  return f.get();
}

inline void run(awaitable<void> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  f.get();
}

// Spawns the task with a cancellation signal that the test emits itself, and
// records how the task ended.
struct Cancellable {
  // The spawned coroutine's slot refers to this signal and its completion handler to this object,
  // so a Cancellable must stay in place until its task has ended.
  asio::cancellation_signal signal;
  // Empty while the task runs, a null pointer after a normal end, and the exception otherwise.
  std::optional<std::exception_ptr> ended;

  // The handler ignores any result, so the same code serves tasks with and without a value.
  template <class T>
  void spawn(asio::io_context& io, awaitable<T> task) {
    asio::co_spawn(io, std::move(task),
                   asio::bind_cancellation_slot(signal.slot(), [this](std::exception_ptr e, auto&&...) { ended = e; }));
  }
  // True only for a task that ended with operation_aborted. One that still runs, ended normally or
  // failed in another way gives false.
  bool aborted() const {
    if (!ended || !*ended) return false;
    try {
      std::rethrow_exception(*ended);
    } catch (const boost::system::system_error& e) {
      return e.code() == asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }
};

// ---------------------------------------------------------------------------------
// Watch

TEST(Watch, ReadersSeeTheWriterSet) {
  run([]() -> awaitable<void> {
    auto [writer, watch] = async::make_watch(0);
    auto other = watch;
    auto ex = co_await asio::this_coro::executor;
    // The closure is passed uncalled, so co_spawn keeps it and its captures alive while the
    // coroutine runs. The writer itself stays in the outer frame, which waits for both values.
    asio::co_spawn(ex, [&writer]() -> awaitable<void> {
      co_await async::sleep(1ms);
      writer.set(1);
      co_await async::sleep(1ms);
      writer.set(2);
    }, asio::detached);
    // The second set comes a millisecond after the first, which leaves time to resume and still
    // read 1 below.
    EXPECT_TRUE(co_await watch.changed());
    EXPECT_EQ(watch.get(), 1);
    const auto is_two = [](int v) { return v == 2; };
    // This reader has not waited yet, and the value is 1 when it starts, so it must sleep through
    // to the second set.
    auto two = co_await other.wait_for(is_two);
    EXPECT_EQ(two, 2);
    // Already satisfied: no wait at all.
    const auto positive = [](int v) { return v > 0; };
    EXPECT_EQ(co_await other.wait_for(positive), 2);
    EXPECT_EQ(watch.waiting(), 0u);
  }());
}

TEST(Watch, EndsWhenTheWriterIsGone) {
  run([]() -> awaitable<void> {
    // The optional gives the writer an end the test can choose: reset destroys it while the reader
    // is waiting.
    std::optional<async::WatchWriter<bool>> writer;
    auto [w, watch] = async::make_watch(false);
    writer.emplace(std::move(w));
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&writer]() -> awaitable<void> {
      co_await async::sleep(1ms);
      writer.reset();
    }, asio::detached);
    const auto set = [](bool v) { return v; };
    // The value stays false throughout, so only the writer's end can finish this wait. The next
    // line asks a watch that has already ended.
    EXPECT_EQ(co_await watch.wait_for(set), std::nullopt);
    EXPECT_FALSE(co_await watch.changed());
  }());
}

TEST(Watch, ALostRaceLeavesNoWaiter) {
  run([]() -> awaitable<void> {
    auto [writer, watch] = async::make_watch(false);
    const auto set = [](bool v) { return v; };
    // Nobody sets the value and the writer stays alive, so the sleep has to win, and the losing
    // wait must take itself off the list.
    auto r = co_await async::race(watch.wait_for(set), async::sleep(5ms));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(watch.waiting(), 0u);
    auto t = co_await async::timeout(5ms, watch.changed());
    EXPECT_FALSE(t);
    EXPECT_EQ(watch.waiting(), 0u);
  }());
}

TEST(Watch, OneStopReachesEveryWaiterOnManyThreads) {
  asio::thread_pool pool(4);
  auto [writer, watch] = async::make_watch(false);
  std::atomic<int> stopped = 0;
  constexpr int readers = 64;
  std::vector<std::future<void>> done;
  for (int i = 0; i < readers; ++i) {
    // Each reader gets its own copy of the watch, since they run on several threads at once.
    done.push_back(asio::co_spawn(pool, [watch = watch, &stopped]() mutable -> awaitable<void> {
      const auto set = [](bool v) { return v; };
      if (co_await watch.wait_for(set)) ++stopped;
    }, asio::use_future));
  }
  while (watch.waiting() < readers) std::this_thread::sleep_for(1ms);
  // All 64 readers are parked by now, so this single set has to wake every one; none can pass
  // merely by finding the value already true.
  writer.set(true);
  for (auto& f : done) f.get();
  EXPECT_EQ(stopped, readers);
  EXPECT_EQ(watch.waiting(), 0u);
  pool.join();
}

// ---------------------------------------------------------------------------------
// Queue

TEST(Queue, FirstInFirstOutThenClosed) {
  run([]() -> awaitable<void> {
    async::Queue<int> q;
    auto ex = co_await asio::this_coro::executor;
    // The copy of q refers to the same queue: what is pushed through it comes out of the outer
    // one.
    asio::co_spawn(ex, [q]() mutable -> awaitable<void> {
      for (int i = 0; i < 3; ++i) {
        co_await async::sleep(1ms);
        q.push(i);
      }
      q.push(3);
      // Closing right after a push must not drop the item: 3 is still delivered, while the 4
      // pushed afterwards is refused.
      q.close();
      EXPECT_FALSE(q.push(4));
    }, asio::detached);
    std::vector<int> got;
    while (auto v = co_await q.pop()) got.push_back(*v);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
    // A closed, drained queue keeps answering with nothing and does not wait.
    EXPECT_EQ(co_await q.pop(), std::nullopt);
  }());
}

TEST(Queue, ALostRaceLeavesNoWaiterAndLosesNoItem) {
  run([]() -> awaitable<void> {
    async::Queue<std::string> q;
    auto r = co_await async::timeout(2ms, q.pop());
    EXPECT_FALSE(r);
    EXPECT_EQ(q.waiting(), 0u);
    q.push("later");
    // If the timed-out pop were still registered, it could have swallowed this item.
    EXPECT_EQ(co_await q.pop(), "later");
  }());
}

TEST(Queue, AnItemOnItsWayToACancelledWaiterStaysInTheQueue) {
  asio::io_context io;
  async::Queue<int> q;
  Cancellable first;
  first.spawn(io, q.pop());
  std::optional<int> second_got;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    // The delay makes sure the other pop is parked first and so is first in line.
    co_await async::sleep(1ms);
    second_got = co_await q.pop();
  }, asio::detached);
  io.run_for(5ms);
  // Both pops must be parked before the push, or the test would not reach the case it is about.
  ASSERT_EQ(q.waiting(), 2u);
  // The push wakes the first waiter; it is cancelled before its wake-up runs.
  asio::post(io, [&] {
    // Both calls sit in one handler on a single thread, so the woken coroutine cannot resume
    // between them.
    q.push(7);
    first.signal.emit(asio::cancellation_type::terminal);
  });
  io.run_for(10ms);
  EXPECT_TRUE(first.aborted());
  // The item passes to the second waiter exactly once: it is neither lost with the first nor left
  // behind in the queue.
  EXPECT_EQ(second_got, 7);
  EXPECT_EQ(q.waiting(), 0u);
  EXPECT_EQ(q.size(), 0u);
}

TEST(Queue, ManyProducersAndConsumersOnManyThreads) {
  asio::thread_pool pool(4);
  async::Queue<int> q;
  constexpr int producers = 4;
  constexpr int per_producer = 500;
  std::atomic<long> sum = 0;
  std::atomic<int> count = 0;
  std::vector<std::future<void>> consumers;
  for (int c = 0; c < 4; ++c) {
    consumers.push_back(asio::co_spawn(pool, [q, &sum, &count]() mutable -> awaitable<void> {
      while (auto v = co_await q.pop()) {
        sum += *v;
        ++count;
      }
    }, asio::use_future));
  }
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([q, p]() mutable {
      // The producers' ranges do not overlap: together they push each number from 0 to 1999 once.
      for (int i = 0; i < per_producer; ++i) q.push(p * per_producer + i);
    });
  }
  for (auto& t : threads) t.join();
  // Closed only after all producers have joined, since a push to a closed queue is refused. The
  // consumers' loops end once the queue is both closed and empty.
  q.close();
  for (auto& f : consumers) f.get();
  const long n = producers * per_producer;
  EXPECT_EQ(count, n);
  // Count and sum together expose lost and doubled items: 2000 numbers from 0 add up to 2000 *
  // 1999 / 2 = 1999000.
  EXPECT_EQ(sum, n * (n - 1) / 2);
  pool.join();
}

// ---------------------------------------------------------------------------------
// Oneshot

TEST(Oneshot, OneValueOnce) {
  run([]() -> awaitable<void> {
    auto [tx, rx] = async::make_oneshot<std::string>();
    auto ex = co_await asio::this_coro::executor;
    // The sender moves into the closure, so it is gone once this coroutine ends.
    asio::co_spawn(ex, [tx = std::move(tx)]() mutable -> awaitable<void> {
      co_await async::sleep(1ms);
      EXPECT_TRUE(tx.send("answer"));
      EXPECT_FALSE(tx.send("again"));
    }, asio::detached);
    EXPECT_EQ(co_await rx.receive(), "answer");
    // The value was taken by the first receive, so a second one gets nothing.
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
  }());
}

TEST(Oneshot, NothingWhenTheSenderIsDropped) {
  run([]() -> awaitable<void> {
    auto [tx, rx] = async::make_oneshot<int>();
    // The sender is moved twice on its way. The emptied objects left in this frame must not keep
    // the receiver waiting after the real sender is dropped.
    auto moved = std::move(tx);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [tx = std::move(moved)]() mutable -> awaitable<void> {
      co_await async::sleep(1ms);
    }, asio::detached);
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
  }());
}

TEST(Oneshot, ALostRaceKeepsTheValueForLater) {
  run([]() -> awaitable<void> {
    auto [tx, rx] = async::make_oneshot<int>();
    EXPECT_FALSE(co_await async::timeout(2ms, rx.receive()));
    EXPECT_EQ(rx.waiting(), 0u);
    // Nobody is waiting at this point, so the value has to be stored until the next receive.
    tx.send(5);
    EXPECT_EQ(co_await rx.receive(), 5);
  }());
}

// ---------------------------------------------------------------------------------
// Mutex

TEST(Mutex, HeldAcrossWaitsAndHandedOnInOrder) {
  run([]() -> awaitable<void> {
    async::Mutex m;
    std::vector<int> order;
    auto ex = co_await asio::this_coro::executor;
    // Holding the lock here forces the three tasks below to queue up.
    auto first = co_await m.lock();
    std::vector<std::future<void>> done;
    for (int i = 0; i < 3; ++i) {
      done.push_back(asio::co_spawn(ex, [&m, &order, i]() -> awaitable<void> {
        auto held = co_await m.lock();
        // Each task records its number before and after a wait, so two holders at once would show
        // up as interleaved numbers such as 0, 1, 0, 1.
        order.push_back(i);
        co_await async::sleep(1ms);
        order.push_back(i);
      }, asio::use_future));
      // Lets each task park before the next one is spawned, which fixes the expected order.
      co_await async::sleep(1ms);
    }
    EXPECT_EQ(m.waiting(), 3u);
    EXPECT_FALSE(m.try_lock());
    first.unlock();
    while (m.locked() || m.waiting() > 0) co_await async::sleep(1ms);
    EXPECT_EQ(order, (std::vector<int>{0, 0, 1, 1, 2, 2}));
    EXPECT_TRUE(m.try_lock());
  }());
}

TEST(Mutex, ALostRaceLeavesNoWaiter) {
  run([]() -> awaitable<void> {
    async::Mutex m;
    auto held = co_await m.lock();
    EXPECT_FALSE(co_await async::timeout(2ms, m.lock()));
    EXPECT_EQ(m.waiting(), 0u);
    held.unlock();
    // The abandoned waiter must not be handed the lock; with nobody else in line the mutex becomes
    // free.
    EXPECT_FALSE(m.locked());
    auto again = co_await m.lock();
    EXPECT_TRUE(again.owns());
  }());
}

TEST(Mutex, ALockOnItsWayToACancelledWaiterGoesToTheNext) {
  asio::io_context io;
  async::Mutex m;
  // Kept outside the coroutine, so the lock stays held after the coroutine that took it has ended.
  std::optional<async::Mutex::Lock> held;
  asio::co_spawn(io, [&]() -> awaitable<void> { held = co_await m.lock(); }, asio::detached);
  io.run_for(2ms);
  // The only coroutine has finished, so the context ran out of work and stopped; without a restart
  // the later run_for calls would return at once.
  io.restart();
  ASSERT_TRUE(held && held->owns());
  Cancellable first;
  // Named, so the closure outlives the coroutine that refers to it.
  auto take_lock = [&]() -> awaitable<void> { auto l = co_await m.lock(); };
  first.spawn(io, take_lock());
  bool second_locked = false;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    co_await async::sleep(1ms);
    auto l = co_await m.lock();
    second_locked = true;
  }, asio::detached);
  io.run_for(5ms);
  ASSERT_EQ(m.waiting(), 2u);
  asio::post(io, [&] {
    // The unlock picks the first waiter, which is cancelled before it can resume. The lock must
    // then pass to the second and not vanish with the first.
    held->unlock();
    first.signal.emit(asio::cancellation_type::terminal);
  });
  io.run_for(10ms);
  EXPECT_TRUE(first.aborted());
  EXPECT_TRUE(second_locked);
  // The second coroutine's lock was released at the end of its scope, so nothing holds the mutex
  // any more.
  EXPECT_FALSE(m.locked());
  EXPECT_EQ(m.waiting(), 0u);
}

// ---------------------------------------------------------------------------------
// race and timeout

TEST(Race, TheFirstToFinishWins) {
  run([]() -> awaitable<void> {
    auto slow = []() -> awaitable<int> {
      co_await async::sleep(50ms);
      co_return 1;
    };
    auto fast = []() -> awaitable<std::string> {
      co_await async::sleep(1ms);
      co_return "fast";
    };
    auto r = co_await async::race(slow(), fast());
    // The index is the position in the argument list, not the order of finishing.
    EXPECT_EQ(r.index(), 1u);
    if (r.index() == 1) {
      EXPECT_EQ(std::get<1>(r), "fast");
    }
    EXPECT_EQ(co_await async::timeout(50ms, fast()), "fast");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(co_await async::timeout(1ms, slow()), std::nullopt);
    // The slow task needs 50ms, so ending within 40ms shows that the timeout cancels it and does
    // not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 40ms);
    // A task without a result yields whether it finished in time.
    EXPECT_TRUE(co_await async::timeout(50ms, async::sleep(1ms)));
    EXPECT_FALSE(co_await async::timeout(1ms, async::sleep(50ms)));
  }());
}

// ---------------------------------------------------------------------------------
// Blocking

TEST(Blocking, RunsElsewhereAndResumesOnTheCallersExecutor) {
  async::Blocking blocking(2);
  asio::io_context io;
  // With a strand the test can ask exactly whether the coroutine resumed on its own executor, not
  // merely on the same thread.
  auto strand = asio::make_strand(io);
  auto f = asio::co_spawn(strand, [&]() -> awaitable<void> {
    const auto caller = std::this_thread::get_id();
    const auto where = [] { return std::this_thread::get_id(); };
    const auto worker = co_await blocking.run(where);
    EXPECT_NE(worker, caller);
    EXPECT_TRUE(strand.running_in_this_thread());
    const auto nothing = [] {};
    co_await blocking.run(nothing);
    EXPECT_TRUE(strand.running_in_this_thread());
    bool threw = false;
    try {
      // Thrown on the worker thread, the exception has to reach the caller through co_await.
      const auto throws = []() -> int { throw std::runtime_error("no"); };
      co_await blocking.run(throws);
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
  }, asio::use_future);
  io.run();
  f.get();
}

TEST(Blocking, ACancelledCallerResumesWhileTheJobStillBlocks) {
  async::Blocking blocking(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  run([&]() -> awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    // The job outlives the coroutine that submitted it, so it owns a copy of the shared future and
    // refers to nothing in that frame.
    auto job = [released] {
      released.wait();
      return 1;
    };
    auto r = co_await async::timeout(5ms, blocking.run(std::move(job)));
    EXPECT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // Cancelling frees only the caller; the worker is still stuck in the job.
    EXPECT_EQ(blocking.busy(), 1u);
  }());
  // Only now can the job end. The loop after it waits until the worker is idle before the locals
  // go out of scope.
  release.set_value();
  while (blocking.busy() > 0) std::this_thread::sleep_for(1ms);
}

// A program that ends while a read of its terminal goes on destroys its io_context
// first: the waiting coroutine goes with it, and the job's later end touches nothing.
TEST(Blocking, AJobThatOutlivesItsCallersContextCompletesNobody) {
  async::Blocking blocking(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  // Shared because the flag is read after the frame holding the sentinel has been destroyed.
  auto frame_gone = std::make_shared<std::atomic<bool>>(false);
  struct Sentinel {
    std::shared_ptr<std::atomic<bool>> gone;
    ~Sentinel() { *gone = true; }
  };
  {
    asio::io_context io;
    asio::co_spawn(io, [&blocking, released, frame_gone]() -> awaitable<void> {
      Sentinel sentinel{frame_gone};
      auto job = [released] {
        released.wait();
        return 1;
      };
      co_await blocking.run(std::move(job));
      ADD_FAILURE() << "the caller was resumed after its context was gone";
    }, asio::detached);
    // Long enough for the job to start and the coroutine to park, and it returns although neither
    // has ended.
    io.run_for(20ms);
    EXPECT_EQ(blocking.busy(), 1u);
  }
  // Leaving the block destroyed the context, and the suspended frame with it.
  EXPECT_TRUE(*frame_gone);
  // The job finishes with no context left to return to; a resumed caller would hit the failure
  // recorded in the coroutine.
  release.set_value();
  while (blocking.busy() > 0) std::this_thread::sleep_for(1ms);
}

// A wait parked on a watch, a queue, a mutex or a oneshot when its context goes is
// dropped with the context, as Asio's own operations are: its coroutine frame is
// destroyed (it would otherwise hold the state that holds it, and both would leak),
// while a waiter of another context stays and is served.
TEST(Parking, WaitsParkedWhenTheirContextGoesGoWithIt) {
  struct Sentinel {
    std::shared_ptr<std::atomic<bool>> gone;
    ~Sentinel() { *gone = true; }
  };
  auto [writer, watch] = async::make_watch(0);
  async::Queue<int> queue;
  async::Mutex mutex;
  // Taken up front so that the lock() in the table below has to wait.
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  auto [sender, receiver] = async::make_oneshot<int>();

  // The closures live in the vector, which outlasts the contexts below, so the coroutines made
  // from them never lose their captures.
  struct Case {
    std::string_view name;
    std::function<awaitable<void>()> wait;
    std::function<std::size_t()> waiting;
  };
  const std::vector<Case> cases{
      {"watch", [&]() -> awaitable<void> { co_await watch.changed(); }, [&] { return watch.waiting(); }},
      {"queue", [&]() -> awaitable<void> { co_await queue.pop(); }, [&] { return queue.waiting(); }},
      {"mutex", [&]() -> awaitable<void> { co_await mutex.lock(); }, [&] { return mutex.waiting(); }},
      {"oneshot", [&]() -> awaitable<void> { co_await receiver.receive(); }, [&] { return receiver.waiting(); }},
  };
  for (const auto& c : cases) {
    auto frame_gone = std::make_shared<std::atomic<bool>>(false);
    {
      asio::io_context io;
      asio::co_spawn(io, [&c, frame_gone]() -> awaitable<void> {
        Sentinel sentinel{frame_gone};
        co_await c.wait();
        ADD_FAILURE() << c.name << ": resumed after its context was gone";
      }, asio::detached);
      // Runs what is ready and returns without waiting, which takes the coroutine exactly as far
      // as parking.
      io.poll();
      EXPECT_EQ(c.waiting(), 1u) << c.name;
    }
    EXPECT_TRUE(*frame_gone) << c.name;
    // The primitive outlives the context, so a waiter left in its list would point into a
    // destroyed frame.
    EXPECT_EQ(c.waiting(), 0u) << c.name;
  }

  // Two contexts wait on one queue; the first goes, the second is served.
  asio::io_context stays;
  std::optional<int> got;
  asio::co_spawn(stays, [&]() -> awaitable<void> { got = co_await queue.pop(); }, asio::detached);
  stays.poll();
  {
    asio::io_context goes;
    asio::co_spawn(goes, [&]() -> awaitable<void> { co_await queue.pop(); }, asio::detached);
    goes.poll();
    EXPECT_EQ(queue.waiting(), 2u);
  }
  // Only the waiter of the destroyed context was removed; the push below must reach the one that
  // remains.
  EXPECT_EQ(queue.waiting(), 1u);
  queue.push(7);
  stays.run();
  EXPECT_EQ(got, 7);
}

// A caller may stop and destroy its loop as soon as it has the job's answer: the
// worker must not touch that loop once it has handed the answer over.
TEST(Blocking, TheCallersLoopMayGoAsSoonAsTheAnswerIsIn) {
  async::Blocking blocking(4);
  // The worker may still be returning from its hand-over when the loop is destroyed; many rounds
  // give that overlap a chance to happen.
  for (int i = 0; i < 3000; ++i) {
    auto io = std::make_unique<asio::io_context>();
    bool answered = false;
    asio::co_spawn(*io, [&]() -> awaitable<void> {
      auto job = [] { return 1; };
      answered = co_await blocking.run(std::move(job)) == 1;
    }, [&](std::exception_ptr) { io->stop(); });
    io->run();
    // Destroys the loop at once, without waiting for the worker to become idle.
    io.reset();
    ASSERT_TRUE(answered) << i;
  }
  while (blocking.busy() > 0) std::this_thread::sleep_for(1ms);
}

// Work still queued on one loop may hold objects of another (a client with a lane on
// every loop does): whichever loop holds them, they are let go while their own loop
// is still there. The sanitizer pass sees it when they are not.
TEST(Loops, WhatOneLoopHoldsOfAnotherGoesWhileThatLoopIsThere) {
  // Tries both directions, so whichever loop is torn down first, one round has it holding the
  // other's timer.
  for (const std::size_t holder_on : {0u, 1u}) {
    SCOPED_TRACE(holder_on);
    auto loops = std::make_unique<async::Loops>(2);
    const auto& executors = loops->executors();
    // An hour is far beyond the test, so both waits are still pending when the loops are
    // destroyed.
    auto held = std::make_shared<asio::steady_timer>(executors[1 - holder_on], std::chrono::hours(1));
    held->async_wait([](boost::system::error_code) {});
    // A wait that never ends, holding the other loop's timer, and itself.
    auto holder = std::make_shared<asio::steady_timer>(executors[holder_on], std::chrono::hours(1));
    // The handler owns its own timer, a cycle that only dropping the pending wait can break.
    holder->async_wait([holder, held](boost::system::error_code) {});
    const std::weak_ptr<asio::steady_timer> watch = held;
    // From here on only the pending handler on the other loop keeps this timer alive.
    held.reset();
    holder.reset();
    loops.reset();
    // Expired means the teardown really destroyed the handler and the timer it held, and did not
    // leak them.
    EXPECT_TRUE(watch.expired());
  }
}

}  // namespace
}  // namespace zarnet_platform
