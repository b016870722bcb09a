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
      return a;
    };
    // A server that died closed its sessions, which their sockets show.
    driver_->idle_intact = [this] { return !dead_; };
  }
  std::unique_ptr<TenantPool> Make(PoolConfig cfg = {}) {
    return std::make_unique<TenantPool>(
        std::move(cfg), [this] { return now_; }, [this](std::string_view) { return driver_; }, 1h);
  }

  std::shared_ptr<RecordingDriver> driver_ = std::make_shared<RecordingDriver>();
  std::atomic<bool> dead_{false};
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

TEST_F(PoolTest, DeadHandleIsDroppedAndTheFreshOpenReportsItsError) {
  auto pool = Make();
  auto first = pool->Get(bg_, "t", "dsn");
  ASSERT_TRUE(first);
  dead_ = true;
  driver_->fail_open = true;
  auto again = pool->Get(bg_, "t", "dsn");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_EQ(pool->Size(), 0u);
  auto after = (*first)->Exec(bg_, "SELECT 1");
  ASSERT_FALSE(after) << "a handle closed under its user fails cleanly";
  EXPECT_TRUE(errors::Is(after.error(), sql::ErrDBClosed));

  dead_ = false;
  driver_->fail_open = false;
  EXPECT_TRUE(pool->Get(bg_, "t", "dsn")) << "a removed tenant opens afresh";
}

TEST_F(PoolTest, SweepClosesHandlesIdleBeyondTheTimeout) {
  PoolConfig cfg;
  cfg.IdleTimeout = 10min;
  auto pool = Make(cfg);
  ASSERT_TRUE(pool->Get(bg_, "old", "dsn"));
  now_ += 1min;
  ASSERT_TRUE(pool->Get(bg_, "recent", "dsn"));
  now_ += 10min;  // old: 11 minutes idle, recent: 10 minutes
  pool->Sweep();
  EXPECT_EQ(pool->Size(), 1u);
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
