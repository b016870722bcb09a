/*
 * Exercises the write budget's admission rules through its public calls: the tenant's share and
 * the total bind separately, a write over the share passes only when nothing is held, and bytes
 * return with a lease's last copy. Leases are shared pointers, so the tests give bytes back by
 * resetting them or letting them leave scope. Reserving only moves counters, so a few bytes stand
 * in for real writes.
 */
#include "internal/service/writes/write_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ovrin::service::writes {
namespace {

TEST(WriteBudget, ATenantIsHeldToItsShareAndOthersKeepTheRest) {
  auto budget = WriteBudget::New({.total_bytes = 100, .tenant_bytes = 60});
  auto a1 = budget->Reserve("a", 40);
  ASSERT_NE(a1, nullptr);
  // a holds 40 of its 60, so 20 are left to it: 30 is refused although the total still has 60
  // free.
  EXPECT_EQ(budget->Reserve("a", 30), nullptr) << "past a's share";
  auto a2 = budget->Reserve("a", 20);
  ASSERT_NE(a2, nullptr) << "exactly a's share";
  auto b = budget->Reserve("b", 40);
  ASSERT_NE(b, nullptr) << "b has the rest";
  EXPECT_EQ(budget->Reserve("c", 1), nullptr) << "the total is taken";
  EXPECT_EQ(budget->Held(), 100u);

  a1.reset();
  EXPECT_EQ(budget->HeldBy("a"), 20u);
  // 60 are held after the release, so 40 fits exactly; this lease is a temporary and ends with the
  // statement.
  EXPECT_NE(budget->Reserve("c", 40), nullptr) << "what a gave back is free for anyone";
}

TEST(WriteBudget, TheLastCopyOfALeaseGivesItsBytesBack) {
  auto budget = WriteBudget::New({.total_bytes = 10, .tenant_bytes = 0});
  EXPECT_EQ(budget->TenantShare(), 5u) << "half of the total by default";
  auto lease = budget->Reserve("a", 5);
  auto copy = lease;
  lease.reset();
  EXPECT_EQ(budget->HeldBy("a"), 5u);
  copy.reset();
  EXPECT_EQ(budget->Held(), 0u);
  EXPECT_EQ(budget->HeldBy("a"), 0u);
}

TEST(WriteBudget, AWriteLargerThanTheShareGoesInOnlyAlone) {
  auto budget = WriteBudget::New({.total_bytes = 100, .tenant_bytes = 50});
  auto small = budget->Reserve("b", 1);
  EXPECT_EQ(budget->Reserve("a", 80), nullptr) << "another write is held";
  small.reset();
  auto big = budget->Reserve("a", 80);
  ASSERT_NE(big, nullptr) << "never refused forever";
  // The 80 held are capped at the share of 50 before the subtraction, which leaves a nothing
  // instead of wrapping below zero.
  EXPECT_EQ(budget->Reserve("a", 1), nullptr) << "a is past its share";
  EXPECT_NE(budget->Reserve("b", 1), nullptr) << "the total still has room for others";
  big.reset();
  EXPECT_EQ(budget->Held(), 0u);
}

TEST(WriteBudget, LeasesOutliveTheBudgetsOwner) {
  WriteBudget::Lease lease;
  {
    auto budget = WriteBudget::New({.total_bytes = 10, .tenant_bytes = 10});
    lease = budget->Reserve("a", 3);
  }
  lease.reset();  // must not touch freed memory (ASan)
}

TEST(WriteBudget, ConcurrentReservationsNeverExceedTheTotal) {
  auto budget = WriteBudget::New({.total_bytes = 1000, .tenant_bytes = 1000});
  std::vector<std::thread> threads;
  std::atomic<bool> over{false};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string tenant = "t" + std::to_string(t % 3);
      for (int i = 0; i < 2000; ++i) {
        auto lease = budget->Reserve(tenant, 7);
        if (budget->Held() > 1000) over = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(over);
  EXPECT_EQ(budget->Held(), 0u);
}

TEST(WriteBudget, DefaultIsAnEighthOfTheMachineWithinBounds) {
  constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
  // An eighth is 8 MiB here, raised to the floor of 16; the last case's 3072 MiB is cut to 256.
  EXPECT_EQ(WriteBudget::DefaultTotal(64 * MiB), 16 * MiB);
  EXPECT_EQ(WriteBudget::DefaultTotal(1024 * MiB), 128 * MiB);
  EXPECT_EQ(WriteBudget::DefaultTotal(24576 * MiB), 256 * MiB);
}

}  // namespace
}  // namespace ovrin::service::writes
