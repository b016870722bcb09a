#include "internal/tenant/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/recording_driver.hpp"

namespace ovrin::tenant {
namespace {

using namespace std::chrono_literals;
using testing::RecordedStatement;
using testing::RecordingDriver;
using testing::ScriptedAnswer;

class PoolTest : public ::testing::Test {
 protected:
  PoolTest() {
    driver_->answer = [this](const RecordedStatement& st) {
      ScriptedAnswer a;
      if (st.kind == "ping" && dead_) a.error = errors::Error("server closed the connection unexpectedly");
      if (st.kind == "ping" && slow_) a.error = errors::Wrap("postgres: ping", ctx::ErrDeadlineExceeded);
      return a;
    };
    // A server that died closed its sessions, which their sockets show.
    // A socket that looks sound lets a ping answer without the server; a
    // slow server must be asked.
    driver_->idle_intact = [this] { return !dead_ && !slow_; };
  }
  std::unique_ptr<TenantPool> Make(PoolConfig cfg = {}) {
    return std::make_unique<TenantPool>(
        std::move(cfg), [this] { return now_; }, [this](std::string_view) { return driver_; }, 1h);
  }

  std::shared_ptr<RecordingDriver> driver_ = std::make_shared<RecordingDriver>();
  std::atomic<bool> dead_{false};
  std::atomic<bool> slow_{false};
  TenantPool::Clock::time_point now_ = TenantPool::Clock::time_point() + 24h;
  ctx::Context bg_ = ctx::Context::Background();
};

TEST_F(PoolTest, ConcurrentFirstGetsOpenOneHandle) {
  auto pool = Make();
  std::shared_ptr<sql::Database> a, b;
  std::thread t1([&] { a = *pool->Get(bg_, "t1", "dsn"); });
  std::thread t2([&] { b = *pool->Get(bg_, "t1", "dsn"); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(driver_->opens, 1);
  EXPECT_EQ(pool->Backend(), "tidb");
}

TEST_F(PoolTest, TotalLimitServesCachedTenantsOnly) {
  PoolConfig cfg;
  cfg.TotalLimit = 2;
  auto pool = Make(cfg);
  ASSERT_TRUE(pool->Get(bg_, "a", "dsn"));
  ASSERT_TRUE(pool->Get(bg_, "b", "dsn"));
  auto third = pool->Get(bg_, "c", "dsn");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Message(), "tenant pool: total limit 2 reached");
  EXPECT_TRUE(pool->Get(bg_, "a", "dsn"));
  pool->Remove("a");
  EXPECT_TRUE(pool->Get(bg_, "c", "dsn"));
}

TEST_F(PoolTest, DeadHandleIsRetiredAndTheFreshOpenReportsItsError) {
  auto pool = Make();
  auto first = pool->Get(bg_, "t", "dsn");
  ASSERT_TRUE(first);
  dead_ = true;
  driver_->fail_open = true;
  auto again = pool->Get(bg_, "t", "dsn");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_EQ(pool->Size(), 0u);

  dead_ = false;
  driver_->fail_open = false;
  auto fresh = pool->Get(bg_, "t", "dsn");
  ASSERT_TRUE(fresh) << "a removed tenant opens afresh";
  EXPECT_NE(*fresh, *first);
  // The retired handle is its holders' until they let go; it keeps no
  // connection idle meanwhile.
  EXPECT_TRUE((*first)->Exec(bg_, "SELECT 1"));
  EXPECT_EQ((*first)->GetStats().open, 0);
}

// A caller that hangs up while its tenant's handle is checked must not take
// the handle away from the writes and requests still using it.
TEST_F(PoolTest, CallerGivingUpLeavesTheHandleInPlace) {
  auto pool = Make();
  auto held = pool->Get(bg_, "t", "dsn");
  ASSERT_TRUE(held);
  auto gone = ctx::WithCancel(bg_);
  gone.cancel();
  auto refused = pool->Get(gone.context, "t", "dsn");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ctx::ErrCanceled));
  EXPECT_EQ(pool->Size(), 1u);
  EXPECT_TRUE((*held)->Exec(bg_, "SELECT 1")) << "still open for its holders";
  auto next = pool->Get(bg_, "t", "dsn");
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, *held);
  EXPECT_EQ(driver_->opens, 1);
}

// Nor does a check that runs out of its own time: the server (or the queue
// for the handle's connections) is slow, and a second handle to a server
// already behind would only make it slower.
TEST_F(PoolTest, CheckRunningOutOfTimeLeavesTheHandleInPlace) {
  auto pool = Make();
  auto held = pool->Get(bg_, "t", "dsn");
  ASSERT_TRUE(held);
  slow_ = true;
  auto refused = pool->Get(bg_, "t", "dsn");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ctx::ErrDeadlineExceeded));
  EXPECT_EQ(pool->Size(), 1u);
  slow_ = false;
  auto next = pool->Get(bg_, "t", "dsn");
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, *held);
}

TEST_F(PoolTest, SweepRetiresHandlesIdleBeyondTheTimeout) {
  PoolConfig cfg;
  cfg.IdleTimeout = 10min;
  auto pool = Make(cfg);
  auto old = pool->Get(bg_, "old", "dsn");
  ASSERT_TRUE(old);
  now_ += 1min;
  ASSERT_TRUE(pool->Get(bg_, "recent", "dsn"));
  now_ += 10min;  // old: 11 minutes idle, recent: 10 minutes
  pool->Sweep();
  EXPECT_EQ(pool->Size(), 1u);
  // A long import that got the handle before the sweep carries on.
  EXPECT_TRUE((*old)->Exec(bg_, "SELECT 1"));
  EXPECT_EQ((*old)->GetStats().idle, 0);
  now_ += 1s;
  pool->Sweep();
  EXPECT_EQ(pool->Size(), 0u);
}

TEST_F(PoolTest, CloseClosesEveryHandle) {
  auto pool = Make();
  auto a = pool->Get(bg_, "a", "dsn");
  ASSERT_TRUE(a);
  pool->Close();
  EXPECT_EQ(pool->Size(), 0u);
  EXPECT_FALSE((*a)->Ping(bg_));
  pool->Close();  // twice is harmless
}

}  // namespace
}  // namespace ovrin::tenant
