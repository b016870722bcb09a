/*
 * Runs BackgroundWrites on real worker threads through three endings: a drain with ample time, a
 * queue that is full, and a drain whose deadline passes. The tests that need a busy worker have a
 * write signal a Latch from inside it and then block, so what is running and what is queued is
 * known before anything is asserted. Told adds up what the hooks report, and its totals are
 * compared after Drain has returned, when no write is left to change them.
 */
#include "internal/service/writes/background.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ovrin::service::writes {
namespace {

using namespace std::chrono_literals;

class Recorder final : public log::Handler {
 public:
  [[nodiscard]] bool Enabled(log::Level) const override { return true; }
  void Handle(const log::Record& r) override {
    std::lock_guard lock(mu);
    messages.emplace_back(r.message);
  }
  std::mutex mu;
  std::vector<std::string> messages;
};

// A gate the test opens once the writes are where it wants them.
struct Latch {
  // Guards open and arrived, which the test thread and the workers share.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int arrived = 0;
  void Arrive() {
    std::lock_guard lock(mu);
    ++arrived;
    cv.notify_all();
  }
  // Gives up after 20 s and returns false, so a write that never starts fails the test instead of
  // hanging it. An arrival before the call still counts, as the predicate is checked first.
  bool WaitArrived(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return arrived >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void WaitOpen() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
};

TEST(BackgroundWritesTest, DrainRunsEveryAcceptedWrite) {
  auto rec = std::make_shared<Recorder>();
  BackgroundWrites bg({.workers = 2, .queue_capacity = 100}, log::Logger(rec));
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(bg.Submit([&done](const ctx::Context&) {
      std::this_thread::sleep_for(1ms);
      ++done;
      return true;
    }));
  }
  // Fifty writes of at least 1 ms on two workers need about 25 ms, so the deadline leaves ample
  // room.
  const auto result = bg.Drain(BackgroundWrites::Clock::now() + 60s);
  EXPECT_EQ(result.abandoned, 0U);
  EXPECT_EQ(done.load(), 50);
  EXPECT_FALSE(bg.Submit([](const ctx::Context&) { return true; })) << "no writes after the drain";
}

// What the hooks were told: the queue's depth as the sum of its changes,
// and the outcomes.
struct Told {
  std::atomic<std::int64_t> depth{0};
  std::mutex mu;
  std::map<std::string, int> outcomes;
  // The hooks keep a pointer to this Told, so it must outlive the BackgroundWrites given the
  // options; the tests declare it first.
  BackgroundOptions Hook(BackgroundOptions o) {
    o.on_queue = [this](std::int64_t d) { depth += d; };
    o.on_outcome = [this](std::string_view outcome) {
      std::lock_guard lock(mu);
      ++outcomes[std::string(outcome)];
    };
    return o;
  }
};

TEST(BackgroundWritesTest, FullQueueRefusesInsteadOfGrowing) {
  Told told;
  BackgroundWrites bg(told.Hook({.workers = 1, .queue_capacity = 2}), log::Logger(std::make_shared<Recorder>()));
  Latch latch;
  ASSERT_TRUE(bg.Submit([&](const ctx::Context&) {
    latch.Arrive();
    latch.WaitOpen();
    return true;
  }));
  ASSERT_TRUE(latch.WaitArrived(1));  // the only worker is busy
  EXPECT_TRUE(bg.Submit([](const ctx::Context&) { return true; }));
  EXPECT_TRUE(bg.Submit([](const ctx::Context&) { return false; }));
  // The running write has left the queue, so the two after it fill the capacity of 2 and this
  // fourth one is refused.
  EXPECT_FALSE(bg.Submit([](const ctx::Context&) { return true; }));
  EXPECT_EQ(bg.Pending(), 3U);
  EXPECT_EQ(told.depth.load(), 3) << "a running write counts until it is over: a kill would lose it too";
  latch.Open();
  EXPECT_EQ(bg.Drain(BackgroundWrites::Clock::now() + 60s).abandoned, 0U);
  EXPECT_EQ(told.depth.load(), 0);
  std::lock_guard lock(told.mu);
  EXPECT_EQ(told.outcomes, (std::map<std::string, int>{{"done", 2}, {"failed", 1}, {"rejected", 1}}));
}

TEST(BackgroundWritesTest, DeadlineCancelsRunningAndDropsQueued) {
  auto rec = std::make_shared<Recorder>();
  Told told;
  BackgroundWrites bg(told.Hook({.workers = 1, .queue_capacity = 10}), log::Logger(rec));
  Latch latch;
  std::atomic<bool> sawCancel{false};
  ASSERT_TRUE(bg.Submit([&](const ctx::Context& ctx) {
    latch.Arrive();
    ctx.Wait();  // a write that only ends when it is cancelled
    sawCancel = ctx.Done();
    return false;
  }));
  ASSERT_TRUE(latch.WaitArrived(1));
  std::atomic<bool> queuedRan{false};
  // The assignment yields true, so had this write run, it would have left its mark and counted as
  // done.
  ASSERT_TRUE(bg.Submit([&](const ctx::Context&) { return queuedRan = true; }));

  const auto start = BackgroundWrites::Clock::now();
  const auto result = bg.Drain(start + 200ms);
  EXPECT_LT(BackgroundWrites::Clock::now() - start, 20s);
  EXPECT_TRUE(sawCancel.load());
  EXPECT_FALSE(queuedRan.load());
  EXPECT_EQ(result.abandoned, 2U);
  EXPECT_EQ(told.depth.load(), 0) << "a dropped write leaves the queue too";
  {
    std::lock_guard lock(told.mu);
    // The cancelled write returned false, yet it counts as "abandoned" and not as "failed".
    EXPECT_EQ(told.outcomes, (std::map<std::string, int>{{"abandoned", 2}}));
  }
  std::lock_guard lock(rec->mu);
  EXPECT_NE(std::find(rec->messages.begin(), rec->messages.end(), "background writes abandoned at shutdown"),
            rec->messages.end());
}

}  // namespace
}  // namespace ovrin::service::writes
