#include "internal/platform/context/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ovrin::ctx {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenNotParents) {
  auto parent = WithCancel(Context::Background());
  auto child = WithCancel(parent.context);
  auto sibling = WithCancel(parent.context);

  child.cancel();
  EXPECT_TRUE(child.context.Done());
  EXPECT_FALSE(parent.context.Done());
  EXPECT_FALSE(sibling.context.Done());

  parent.cancel();
  EXPECT_TRUE(sibling.context.Done());
  ASSERT_TRUE(sibling.context.Err());
  EXPECT_TRUE(errors::Is(*sibling.context.Err(), ErrCanceled));
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineEndsContextAndPropagatesItsReason) {
  auto timed = WithTimeout(Context::Background(), 20ms);
  auto child = WithCancel(timed.context);
  EXPECT_EQ(child.context.Deadline(), timed.context.Deadline());

  // Never before the deadline (measured against the deadline itself: on a
  // slow sanitizer build the lines above can take a good part of the 20 ms).
  child.context.Wait();
  ASSERT_TRUE(timed.context.Deadline().has_value());
  EXPECT_GE(Clock::now(), *timed.context.Deadline());
  EXPECT_TRUE(errors::Is(*child.context.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(timed.context.Err()->Message(), "context deadline exceeded");

  // A later deadline than the parent's keeps the parent's.
  auto outer = WithTimeout(Context::Background(), 1h);
  auto inner = WithTimeout(outer.context, 2h);
  EXPECT_EQ(inner.context.Deadline(), outer.context.Deadline());
  // A deadline already past ends the context at once.
  EXPECT_TRUE(WithTimeout(Context::Background(), -1s).context.Done());
}

TEST(Context, CallbacksRunOnceAndCanBeWithdrawn) {
  auto c = WithCancel(Context::Background());
  std::atomic<int> ran{0};
  std::atomic<int> withdrawn{0};
  auto keep = c.context.OnCancel([&] { ++ran; });
  {
    auto dropped = c.context.OnCancel([&] { ++withdrawn; });
  }
  c.cancel();
  c.cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(withdrawn, 0);

  // Registering on an ended context runs the callback at once.
  auto late = c.context.OnCancel([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

TEST(Context, WithdrawalWaitsForARunningCallback) {
  auto c = WithCancel(Context::Background());
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto reg = c.context.OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&] { c.cancel(); });
  while (!started) std::this_thread::yield();
  reg.Reset();
  EXPECT_TRUE(finished) << "withdrawal returned while the callback still ran";
  canceller.join();
}

TEST(Context, SleepForReturnsEarlyOnCancel) {
  auto c = WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    c.cancel();
  });
  const auto start = Clock::now();
  EXPECT_FALSE(c.context.SleepFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  canceller.join();
  EXPECT_TRUE(WithCancel(Context::Background()).context.SleepFor(1ms));
}

TEST(Context, EndedOrDroppedContextsLeaveTheDeadlineTimer) {
  const std::size_t before = PendingDeadlines();
  for (int i = 0; i < 1000; ++i) {
    auto dropped = WithTimeout(Context::Background(), 1h);
    auto cancelled = WithTimeout(Context::Background(), 1h);
    cancelled.cancel();
    EXPECT_EQ(PendingDeadlines(), before + 1) << "only the live one is watched";
  }
  EXPECT_EQ(PendingDeadlines(), before);
  // The timer was waiting for a withdrawn entry; it must still serve the next.
  auto soon = WithTimeout(Context::Background(), 5ms);
  soon.context.Wait();
  EXPECT_TRUE(errors::Is(*soon.context.Err(), ErrDeadlineExceeded));
}

}  // namespace
}  // namespace ovrin::ctx
