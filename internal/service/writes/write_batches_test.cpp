#include "internal/service/writes/write_batches.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

struct Item {
  std::string key;
  int n = 0;
};

// What the batches delivered, and a gate that holds them until opened.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<Item>> batches;
  std::size_t items = 0;
  bool open = true;
  int running = 0;

  void Run(std::vector<Item>& batch) {
    std::unique_lock lock(mu);
    ++running;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    items += batch.size();
    batches.push_back(batch);
    cv.notify_all();
  }
  bool WaitItems(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return items >= n; });
  }
  bool WaitRunning(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return running >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

WriteBatches<Item>::Submit submitTo(BackgroundWrites& bg) {
  // As the service submits them: the task gathering writes is not one.
  return [&bg](BackgroundWrites::Task t) { return bg.SubmitGathering(std::move(t)); };
}

TEST(WriteBatchesTest, BatchesHoldOneKeyEachInOrderAndDeliverEveryItemOnce) {
  BackgroundWrites bg({.workers = 4, .queue_capacity = 64}, log::Default());
  Sink sink;
  WriteBatches<Item> batches({.max_batch = 8, .window = 2ms, .capacity = 10000}, submitTo(bg),
                             [&](const ctx::Context&, std::vector<Item>& b) { sink.Run(b); });
  const std::vector<std::string> keys = {"tenant-a", "tenant-b", "tenant-c"};
  constexpr int kPerKey = 200;
  for (int i = 0; i < kPerKey; ++i) {
    for (const auto& k : keys) ASSERT_TRUE(batches.Add(k, {k, i}));
  }
  ASSERT_TRUE(sink.WaitItems(keys.size() * kPerKey));

  std::lock_guard lock(sink.mu);
  std::map<std::string, std::vector<int>> seen;
  for (const auto& b : sink.batches) {
    ASSERT_FALSE(b.empty());
    EXPECT_LE(b.size(), 8U);
    for (const auto& item : b) {
      EXPECT_EQ(item.key, b.front().key) << "a batch mixes keys";
      seen[item.key].push_back(item.n);
    }
  }
  EXPECT_LT(sink.batches.size(), keys.size() * kPerKey) << "writes arriving together share batches";
  for (const auto& k : keys) {
    // Batches of one key may finish out of order on different workers; each
    // item arrives exactly once.
    auto& ns = seen[k];
    std::sort(ns.begin(), ns.end());
    ASSERT_EQ(ns.size(), static_cast<std::size_t>(kPerKey)) << k;
    for (int i = 0; i < kPerKey; ++i) EXPECT_EQ(ns[static_cast<std::size_t>(i)], i) << k;
  }
}

TEST(WriteBatchesTest, RefusesPastItsBoundAndDrainsEverythingAcceptedAtShutdown) {
  // The queue-depth gauge as the service wires it: writes waiting for their
  // batch and those in a running batch count, the task gathering them does not.
  std::atomic<std::int64_t> depth{0};
  const auto gauge = [&depth](std::int64_t d) { depth += d; };
  BackgroundWrites bg({.workers = 1, .queue_capacity = 64, .on_queue = gauge}, log::Default());
  Sink sink;
  sink.open = false;
  WriteBatches<Item> batches({.max_batch = 2, .window = 0ms, .capacity = 3, .on_pending = gauge}, submitTo(bg),
                             [&](const ctx::Context&, std::vector<Item>& b) { sink.Run(b); });
  ASSERT_TRUE(batches.Add("t", {"t", 0}));
  ASSERT_TRUE(sink.WaitRunning(1));  // the only worker holds the first batch
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(batches.Add("t", {"t", i})) << i;
  EXPECT_FALSE(batches.Add("t", {"t", 4})) << "three waiting is the bound";
  EXPECT_FALSE(batches.Add("other", {"other", 0})) << "the bound is for all keys together";
  EXPECT_EQ(batches.Waiting(), 3U);
  EXPECT_EQ(depth.load(), 4) << "the three waiting and the one in the running batch, not its drainer";

  // Draining takes no new drainers: the one running carries the rest itself.
  sink.Open();
  const auto drained = bg.Drain(BackgroundWrites::Clock::now() + 30s);
  EXPECT_EQ(drained.abandoned, 0U);
  ASSERT_TRUE(sink.WaitItems(4));
  EXPECT_EQ(batches.Waiting(), 0U);
  EXPECT_EQ(depth.load(), 0);
  EXPECT_FALSE(batches.Add("t", {"t", 5})) << "nothing is taken once draining began";
}

}  // namespace
}  // namespace ovrin::service::writes
