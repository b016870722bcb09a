/*
 * Exercises the per-key bound through its slots: first in one thread, where places are taken,
 * moved and dropped in a fixed order, then with eight threads contending for one key.
 */
#include "internal/middleware/inflight_bound.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ovrin::middleware {
namespace {

TEST(InflightBound, RefusesPastTheLimitPerKeyAndGivesPlacesBack) {
  InflightBound bound(2);
  auto a1 = bound.TryEnter("a");
  auto a2 = bound.TryEnter("a");
  EXPECT_TRUE(a1 && a2);
  EXPECT_FALSE(bound.TryEnter("a")) << "a third request of the same tenant";
  EXPECT_TRUE(bound.TryEnter("b")) << "another tenant has places of its own";

  // A moved slot still holds its one place; dropping it gives it back.
  InflightBound::Slot moved = std::move(a1);
  EXPECT_EQ(bound.InProgress("a"), 2U);
  moved = InflightBound::Slot();
  EXPECT_EQ(bound.InProgress("a"), 1U);
  // The slot is a temporary and returns its place within the statement, so only a2 still counts.
  EXPECT_TRUE(bound.TryEnter("a"));
  a2 = InflightBound::Slot();
  EXPECT_EQ(bound.InProgress("a"), 0U);

  InflightBound off(0);
  std::vector<InflightBound::Slot> many;
  // Kept in a vector so that all 1000 places are held at once.
  for (int i = 0; i < 1000; ++i) many.push_back(off.TryEnter("a"));
  for (const auto& s : many) EXPECT_TRUE(s);
}

TEST(InflightBound, ConcurrentRequestsNeverHoldMoreThanTheLimit) {
  constexpr std::size_t kLimit = 3;
  InflightBound bound(kLimit);
  std::atomic<int> held{0};
  std::atomic<int> most{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto slot = bound.TryEnter("tenant");
        if (!slot) {
          refused.fetch_add(1);
          continue;
        }
        // Raised after the slot is taken and lowered before it goes, so held never exceeds the
        // places really given out.
        const int now = held.fetch_add(1) + 1;
        int seen = most.load();
        // A failed exchange reloads seen, so the loop ends once most is at least now.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        held.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), static_cast<int>(kLimit));
  EXPECT_EQ(bound.InProgress("tenant"), 0U);
}

}  // namespace
}  // namespace ovrin::middleware
