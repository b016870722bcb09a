#include "internal/tenant/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/support/recording_driver.hpp"

namespace ovrin::tenant {
namespace {

using namespace std::chrono_literals;
using testing::RecordedStatement;
using testing::RecordingDriver;
using testing::ScriptedAnswer;

PoolConfig Limits(std::int64_t total_limit, std::chrono::nanoseconds ping_timeout = {}) {
  PoolConfig cfg;
  cfg.TotalLimit = total_limit;
  cfg.PingTimeout = ping_timeout;
  return cfg;
}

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

// Many tenants used at once from many threads never have more connections
// open than the total limit, however many handles there are.
TEST_F(PoolTest, ConnectionsStayWithinTheTotalLimitAcrossManyTenants) {
  auto pool = Make(Limits(4, 60s));
  constexpr int kThreads = 8;
  constexpr int kTenants = 12;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        const std::string tenant = "t" + std::to_string((t * 7 + i) % kTenants);
        auto db = pool->Get(bg_, tenant, "dsn");
        if (!db || !(*db)->Exec(bg_, "SELECT 1")) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(driver_->most_open, 4);
  EXPECT_GT(driver_->opens, kTenants) << "tenants took turns with the connections";
  EXPECT_EQ(pool->Connections().InUse(), driver_->open_now.load()) << "every closed connection gave its permit back";
}

// At the limit a new tenant takes the idle connection of the tenant handed
// out longest ago; that tenant, left with none, is retired.
TEST_F(PoolTest, AtTheLimitTheLeastRecentlyUsedIdleConnectionMakesRoom) {
  auto pool = Make(Limits(2));
  auto a = pool->Get(bg_, "a", "dsn");
  now_ += 1s;
  auto b = pool->Get(bg_, "b", "dsn");
  now_ += 1s;
  ASSERT_TRUE(a && b);
  auto c = pool->Get(bg_, "c", "dsn");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*a)->GetStats().open, 0);
  EXPECT_EQ((*b)->GetStats().open, 1);
  EXPECT_EQ(pool->Size(), 2u) << "a was retired";
  EXPECT_EQ(driver_->open_now, 2);

  now_ += 1s;
  ASSERT_TRUE(pool->Get(bg_, "b", "dsn"));  // b is now the most recent
  EXPECT_EQ(driver_->opens, 3) << "a cached tenant is served on its own connection";
  now_ += 1s;
  auto a2 = pool->Get(bg_, "a", "dsn");
  ASSERT_TRUE(a2);
  EXPECT_NE(*a2, *a) << "a retired tenant opens afresh";
  EXPECT_EQ((*c)->GetStats().open, 0) << "c was handed out before b";
  EXPECT_EQ((*b)->GetStats().open, 1);
  EXPECT_LE(driver_->most_open, 2);
}

// With every connection lent out, a request waits for one to come back, and
// gives up at its bound with the limit named.
TEST_F(PoolTest, AtTheLimitARequestWaitsForAConnectionInUse) {
  auto pool = Make(Limits(1, 60s));
  auto a = pool->Get(bg_, "a", "dsn");
  ASSERT_TRUE(a);
  auto held = (*a)->Query(bg_, "SELECT 1");  // a's one connection, in use
  ASSERT_TRUE(held);

  auto brief = ctx::WithTimeout(bg_, 100ms);
  auto refused = pool->Get(brief.context, "b", "dsn");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("tenant pool: total limit 1 reached: ")) << refused.error().Message();
  EXPECT_TRUE(errors::Is(refused.error(), ctx::ErrDeadlineExceeded));
  EXPECT_EQ(pool->Size(), 1u);

  errors::Result<std::shared_ptr<sql::Database>> waited = errors::Fail("not yet");
  std::thread waiter([&] { waited = pool->Get(bg_, "b", "dsn"); });
  while (pool->Connections().Waiters() == 0) std::this_thread::yield();
  ASSERT_TRUE(held->Close());
  waiter.join();
  ASSERT_TRUE(waited) << waited.error().Message();
  EXPECT_TRUE((*waited)->Exec(bg_, "SELECT 1"));
  EXPECT_EQ((*a)->GetStats().open, 0);
  EXPECT_EQ(driver_->most_open, 1);
}

// A tenant whose server is slow to accept holds up neither the pool nor
// other tenants; a second caller for it waits for the same opening.
TEST_F(PoolTest, ASlowOpeningHoldsUpOnlyItsOwnTenant) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> slow_opens{0};
  driver_->on_open = [&](std::string_view dsn) {
    if (dsn != "slow") return;
    if (++slow_opens == 1) entered.set_value();
    released.wait();
  };
  auto pool = Make(Limits(0, 60s));
  errors::Result<std::shared_ptr<sql::Database>> first = errors::Fail("not yet");
  errors::Result<std::shared_ptr<sql::Database>> second = errors::Fail("not yet");
  std::thread opener([&] { first = pool->Get(bg_, "s", "slow"); });
  entered.get_future().wait();
  std::thread follower([&] { second = pool->Get(bg_, "s", "slow"); });

  auto other = std::async(std::launch::async, [&] { return pool->Get(bg_, "f", "fast"); });
  const bool served = other.wait_for(60s) == std::future_status::ready;
  release.set_value();
  opener.join();
  follower.join();
  ASSERT_TRUE(served) << "another tenant waited for the slow opening";
  EXPECT_TRUE(other.get());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(slow_opens, 1);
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
