/*
 * Exercises the executor together with the join helpers built on it. Most tests first fill the
 * threads with tasks blocked on a gate, which makes it certain whether later work is queued,
 * refused or run by the caller. The gate must open before the executor can finish shutting down,
 * because joining waits for running tasks. Results are read after a shutdown or a join.
 */
#include "internal/platform/executor/executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "internal/platform/executor/join.hpp"

namespace ovrin::executor {
namespace {

using namespace std::chrono_literals;

// Lets a task block until the test opens it.
struct Gate {
  std::promise<void> open;
  // Initialised from open, so it must be declared after it. Being shared, it lets several tasks
  // wait on one gate.
  std::shared_future<void> opened = open.get_future().share();
  void Wait() const { opened.wait(); }
  // A promise can be set only once, so a gate may be opened only once.
  void Open() { open.set_value(); }
};

// Occupies every thread of exec until the returned gate opens; returns once
// all of them are busy.
std::shared_ptr<Gate> Occupy(Executor& exec) {
  auto gate = std::make_shared<Gate>();
  std::atomic<std::size_t> busy{0};
  std::promise<void> all_busy;
  const std::size_t n = exec.ThreadCount();
  // Each task blocks its thread, so n tasks cannot finish on fewer than n threads. This needs an
  // executor with no other work.
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_TRUE(exec.TrySubmit([gate, &busy, &all_busy, n] {
      // fetch_add returns the old count: with n = 2 the second task gets 1 + 1 == 2, and it alone
      // sets the promise.
      if (busy.fetch_add(1) + 1 == n) all_busy.set_value();
      gate->Wait();
    }));
  }
  all_busy.get_future().wait();
  return gate;
}

TEST(Executor, RunsEveryTaskOnItsOwnFixedThreads) {
  Executor exec({.threads = 2});
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(exec.TrySubmit([&] {
      {
        std::lock_guard lock(mu);
        seen.insert(std::this_thread::get_id());
      }
      ran.fetch_add(1);
    }));
  }
  const auto result = exec.Shutdown(Executor::Clock::time_point::max());
  EXPECT_TRUE(result.drained);
  EXPECT_EQ(result.dropped, 0u);
  EXPECT_EQ(ran.load(), 200);
  // At most two, not exactly two: one thread may happen to take all the tasks.
  EXPECT_LE(seen.size(), 2u);
  EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);
  // Shut down: refused, and the task is left to the caller.
  bool ran_late = false;
  Executor::Task late = [&] { ran_late = true; };
  EXPECT_FALSE(exec.TrySubmit(std::move(late)));
  ASSERT_TRUE(late);
  late();
  EXPECT_TRUE(ran_late);
}

TEST(Executor, BoundedQueueRefusesAndLeavesTheTaskToTheCaller) {
  Executor exec({.threads = 1, .queue_capacity = 2});
  auto gate = Occupy(exec);
  // The blocking task has already left the queue, so both places are free for these two.
  EXPECT_TRUE(exec.TrySubmit([] {}));
  EXPECT_TRUE(exec.TrySubmit([] {}));
  int value = 0;
  Executor::Task third = [&value] { value = 3; };
  EXPECT_FALSE(exec.TrySubmit(std::move(third)));
  ASSERT_TRUE(third) << "a refused task must stay with the caller";
  third();
  EXPECT_EQ(value, 3);
  EXPECT_EQ(exec.QueueLength(), 2u);
  // Without this the executor's destructor would wait forever for the blocked task.
  gate->Open();
}

TEST(Executor, ShutdownDrainsQueuedTasksBeforeItsDeadline) {
  Executor exec({.threads = 1});
  auto gate = Occupy(exec);
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(exec.TrySubmit([&ran] { ran.fetch_add(1); }));
  // The gate may open before or after Shutdown begins; either way the five tasks run well within
  // the deadline.
  std::thread opener([gate] { gate->Open(); });
  const auto result = exec.Shutdown(Executor::Clock::now() + 60s);
  opener.join();
  EXPECT_TRUE(result.drained);
  EXPECT_EQ(result.dropped, 0u);
  EXPECT_EQ(ran.load(), 5);
}

TEST(Executor, ShutdownDropsWhatIsStillQueuedAtTheDeadline) {
  Executor exec({.threads = 1});
  auto gate = Occupy(exec);
  // The queued tasks never run: the running one waits until they are
  // destroyed, which only the deadline can cause.
  struct OpensOnDestruction {
    std::shared_ptr<Gate> gate;
    ~OpensOnDestruction() {
      if (gate) gate->Open();
    }
  };
  auto opener = std::make_shared<OpensOnDestruction>();
  opener->gate = gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(exec.TrySubmit([opener, &ran] { ran.fetch_add(1); }));
  ASSERT_TRUE(exec.TrySubmit([opener, &ran] { ran.fetch_add(1); }));
  // With the test's own reference gone, the two queued tasks hold the last ones, so the gate opens
  // when the second of them is destroyed.
  opener.reset();
  const auto result = exec.Shutdown(Executor::Clock::now() + 20ms);
  EXPECT_FALSE(result.drained);
  EXPECT_EQ(result.dropped, 2u);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(exec.Shutdown(Executor::Clock::now()).dropped, 0u) << "a second shutdown does nothing";
}

TEST(Join, RunsOnTheCallerWhenNoThreadIsFree) {
  Executor exec({.threads = 1, .queue_capacity = 1});
  auto gate = Occupy(exec);
  // The first is queued behind the busy thread, the second refused; both
  // complete on the joining thread without waiting for the gate.
  auto queued = Spawn(&exec, [] { return std::this_thread::get_id(); });
  auto refused = Spawn(&exec, [] { return std::this_thread::get_id(); });
  EXPECT_EQ(queued.Join(), std::this_thread::get_id());
  EXPECT_EQ(refused.Join(), std::this_thread::get_id());
  auto without = Spawn(nullptr, [] { return 7; });
  EXPECT_EQ(without.Join(), 7);
  // The first task is still queued and runs after this, but Join has already claimed its work, so
  // its own claim fails and it does nothing.
  gate->Open();
}

TEST(Join, TaskJoiningWorkOnItsOwnExecutorDoesNotStarveIt) {
  Executor exec({.threads = 1});
  std::promise<int> outer;
  ASSERT_TRUE(exec.TrySubmit([&exec, &outer] {
    // The only thread is this one: the inner work can only run at Join.
    auto inner = Spawn(&exec, [] { return 20; });
    // Join claims the pending work and gets 20 on this thread, so the outer result is 21. Waiting
    // for the queue instead would never end.
    outer.set_value(inner.Join() + 1);
  }));
  auto f = outer.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(f.get(), 21);
}

TEST(Join, RunsOnAnExecutorThreadWhenOneIsFree) {
  Executor exec({.threads = 1});
  std::promise<void> started;
  Gate release;
  auto j = Spawn(&exec, [&] {
    started.set_value();
    release.Wait();
    return std::this_thread::get_id();
  });
  // Once this returns the work is marked as running, so Join cannot claim it and takes the waiting
  // path.
  started.get_future().wait();  // claimed by the executor: Join must wait
  // Must come before Join, which would otherwise wait for work that is itself waiting for the
  // gate.
  release.Open();
  EXPECT_NE(j.Join(), std::this_thread::get_id());
}

TEST(Join, UnjoinedWorkThatHasNotStartedNeverRuns) {
  Executor exec({.threads = 1});
  auto gate = Occupy(exec);
  // The joinable below is destroyed while the only thread is blocked, so it claims the work as
  // abandoned before the queued task can start it.
  bool ran = false;
  { auto j = Spawn(&exec, [&ran] { ran = true; }); }
  gate->Open();
  // Draining gives the queued task its turn, so a wrongly started function would have set ran by
  // now.
  exec.Shutdown(Executor::Clock::time_point::max());
  EXPECT_FALSE(ran);
}

TEST(ForEach, VisitsEveryIndexOnceWithinTheBound) {
  Executor exec({.threads = 4});
  constexpr std::size_t kN = 64;
  std::vector<std::atomic<int>> visits(kN);
  std::atomic<int> active{0};
  std::atomic<int> peak{0};
  // A parallelism of 3 gives min(3, 64) - 1 = 2 helpers, with the caller as the third worker.
  ForEach(&exec, kN, 3, [&](std::size_t i) {
    const int now = active.fetch_add(1) + 1;
    // Raises peak to now unless it is already as high. A failed exchange reloads p, so the loop
    // ends once the value is stored or another thread has stored one at least as large.
    for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
    }
    // Yielding while active is raised gives other workers a chance to overlap.
    std::this_thread::yield();
    visits[i].fetch_add(1);
    active.fetch_sub(1);
  });
  for (std::size_t i = 0; i < kN; ++i) EXPECT_EQ(visits[i].load(), 1) << i;
  EXPECT_LE(peak.load(), 3);

  std::vector<std::size_t> order;
  // A null executor means no helpers, so push_back needs no lock and the shared counter hands out
  // 0 to 3 in order.
  ForEach(nullptr, 4, 3, [&](std::size_t i) { order.push_back(i); });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3})) << "without an executor: in order, on the caller";
}

}  // namespace
}  // namespace ovrin::executor
