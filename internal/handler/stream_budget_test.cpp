/*
 * Checks that StreamBudget and StreamLease block, wake and account for room as promised, using
 * budgets of a few bytes. Waiters run on a second thread through std::async, while the test's own
 * thread frees room or cancels the context.
 */
#include "internal/handler/stream_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace ovrin::handler {
namespace {

using std::chrono::seconds;

// Two pieces of 8 bytes cannot share a budget of 10, so the second lease has to wait for the
// first.
TEST(StreamBudgetTest, AWaiterGetsRoomWhenAnotherGivesItBack) {
  StreamBudget budget(10);
  StreamLease first(budget);
  ASSERT_TRUE(first.Renew(ctx::Context::Background(), 8, seconds(1)));
  auto second = std::async(std::launch::async, [&] {
    StreamLease lease(budget);
    return lease.Renew(ctx::Context::Background(), 8, seconds(30));
  });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);  // still waiting
  first.Release();
  EXPECT_TRUE(second.get());
  EXPECT_EQ(budget.InUse(), 0u);  // the second lease gave its room back when it went
}

TEST(StreamBudgetTest, AWaitEndsWithItsContextOrItsBound) {
  StreamBudget budget(4);
  ASSERT_TRUE(budget.Acquire(ctx::Context::Background(), 4, seconds(1)));
  auto canceled = ctx::WithCancel(ctx::Context::Background());
  // The waiter's own bound of 300 seconds is far beyond the 30 allowed below, so finishing in time
  // shows that the cancellation ended the wait.
  auto waiter = std::async(std::launch::async, [&] { return budget.Acquire(canceled.context, 1, seconds(300)); });
  canceled.cancel();
  EXPECT_EQ(waiter.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  EXPECT_FALSE(budget.Acquire(ctx::Context::Background(), 1, std::chrono::milliseconds(1)));
  EXPECT_EQ(budget.InUse(), 4u);  // failed waits take nothing
}

// The request for 100 is cut to the capacity of 4. The renewal for 3 fits only because those 4 are
// returned beforehand, as 4 + 3 would exceed the budget.
TEST(StreamBudgetTest, ALeaseLargerThanTheBudgetTakesItWhole) {
  StreamBudget budget(4);
  StreamLease lease(budget);
  ASSERT_TRUE(lease.Renew(ctx::Context::Background(), 100, seconds(1)));
  EXPECT_EQ(budget.InUse(), 4u);
  ASSERT_TRUE(lease.Renew(ctx::Context::Background(), 3, seconds(1)));  // renewing gives back first
  EXPECT_EQ(budget.InUse(), 3u);
}

}  // namespace
}  // namespace ovrin::handler
