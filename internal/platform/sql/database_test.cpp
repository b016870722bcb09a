#include "internal/platform/sql/database.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/support/log_capture.hpp"

namespace ovrin::sql {
namespace {

using namespace std::chrono_literals;

// Counts what the pool does with its connections; rows come from a script.
struct Counters {
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<int> rollbacks{0};
  std::atomic<int> commits{0};
  std::atomic<int> execs{0};
  std::atomic<int> pings{0};
  std::atomic<bool> fail_open{false};
  std::atomic<bool> next_breaks{false};       // the next Exec breaks its connection
  std::atomic<bool> next_ping_breaks{false};  // the next Ping breaks its connection
  std::atomic<bool> next_script_breaks{false};  // the next ExecScript breaks its connection
  std::atomic<int> scripts{0};
  // ExecScript texts the server refuses with an error of its own.
  std::vector<std::string> refused_scripts;
  // Bumped by a "server restart": connections opened before it are closed
  // by the server, which their sockets show.
  std::atomic<int> generation{0};
};

class FakeRows final : public RowSource {
 public:
  explicit FakeRows(int n) : left_(n) {}
  const std::vector<std::string>& Columns() const override { return columns_; }
  errors::Result<bool> Next() override {
    if (left_ == 0) return false;
    row_ = {Value(std::int64_t{left_--})};
    return true;
  }
  const std::vector<Value>& Row() const override { return row_; }
  errors::Status Close() override { return {}; }

 private:
  int left_;
  std::vector<std::string> columns_{"n"};
  std::vector<Value> row_;
};

class FakeConn final : public Conn {
 public:
  explicit FakeConn(Counters& c) : c_(c), generation_(c.generation.load()) { ++c_.opened; }
  ~FakeConn() override { ++c_.closed; }
  errors::Status Ping(const ctx::Context&) override {
    ++c_.pings;
    if (c_.next_ping_breaks.exchange(false)) {
      broken_ = true;
      return errors::Fail("connection reset");
    }
    return {};
  }
  errors::Result<std::int64_t> Exec(const ctx::Context&, std::string_view,
                                    std::span<const Value> args) override {
    ++c_.execs;
    if (generation_ != c_.generation) return errors::Fail("sent on a connection the server had closed");
    if (c_.next_breaks.exchange(false)) {
      broken_ = true;
      return errors::Fail("connection reset");
    }
    return static_cast<std::int64_t>(args.size());
  }
  errors::Result<std::unique_ptr<RowSource>> Query(const ctx::Context&, std::string_view query,
                                                   std::span<const Value>) override {
    return std::make_unique<FakeRows>(static_cast<int>(query.size()));
  }
  errors::Status ExecScript(const ctx::Context&, std::string_view script) override {
    ++c_.scripts;
    if (c_.next_script_breaks.exchange(false)) {
      broken_ = true;
      return errors::Fail("server closed the connection unexpectedly");
    }
    for (const auto& refused : c_.refused_scripts) {
      if (script == refused) {
        return errors::Fail(errors::Error::WithDetail("ERROR: unrecognized configuration parameter (SQLSTATE 42704)",
                                                      ServerError{"42704", 0, "unrecognized configuration parameter"}));
      }
    }
    return {};
  }
  errors::Result<std::vector<std::int64_t>> ExecBatch(const ctx::Context&, std::string_view,
                                                      std::span<const std::vector<Value>> lists) override {
    return std::vector<std::int64_t>(lists.size(), 1);
  }
  errors::Status Begin(const ctx::Context&) override { return {}; }
  errors::Status Commit(const ctx::Context&) override {
    ++c_.commits;
    return {};
  }
  errors::Status Rollback(const ctx::Context&) override {
    ++c_.rollbacks;
    return {};
  }
  bool Broken() const override { return broken_; }
  bool IdleIntact() override { return !broken_ && generation_ == c_.generation; }

 private:
  Counters& c_;
  int generation_;
  bool broken_ = false;
};

class FakeDriver final : public Driver {
 public:
  explicit FakeDriver(Counters& c) : c_(c) {}
  errors::Result<std::unique_ptr<Conn>> Open(const ctx::Context&, std::string_view) override {
    if (c_.fail_open) return errors::Fail("dial tcp: connection refused");
    return std::make_unique<FakeConn>(c_);
  }

 private:
  Counters& c_;
};

class PoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<Database> Open(PoolOptions o = {}) {
    return Database::Open(std::make_shared<FakeDriver>(c_), "fake", o);
  }
  Counters c_;
  ctx::Context bg_ = ctx::Context::Background();
};

// Session setup runs once per new connection; a statement the server
// refuses is dropped with one warning; a broken session fails the connect.
TEST_F(PoolTest, SessionSetupRefusedStatementsAreDroppedAndBrokenSessionsFail) {
  testing::LogCapture logs;
  c_.refused_scripts = {"SET unknown.x = 1"};
  auto db = Open({.max_open = 0, .max_idle = 4, .session_setup = {"SET unknown.x = 1", "SET a = 1"}});
  {
    auto t1 = db->Begin(bg_);
    auto t2 = db->Begin(bg_);  // a second connection, opened while the first is lent out
    ASSERT_TRUE(t1 && t2);
  }
  EXPECT_EQ(c_.opened, 2);
  // First connection: both statements; second: only the one accepted.
  EXPECT_EQ(c_.scripts, 3);
  ASSERT_EQ(logs.Count("session setting refused"), 1u);
  EXPECT_EQ(logs.Lines("session setting refused")[0].Attr("statement"), "SET unknown.x = 1");
  EXPECT_EQ(logs.Lines("session setting refused")[0].level, log::Level::kWarn);

  ASSERT_TRUE(db->Exec(bg_, "x"));
  EXPECT_EQ(c_.scripts, 3) << "an idle connection is lent out as it is, without setup";

  db->SetMaxIdleConns(0);
  c_.next_script_breaks = true;
  auto failed = db->Exec(bg_, "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "server closed the connection unexpectedly");
  EXPECT_EQ(c_.execs, 1) << "nothing is sent on a connection whose setup broke it";
  EXPECT_EQ(db->GetStats().open, 0);
  EXPECT_EQ(c_.closed, c_.opened);
  EXPECT_EQ(logs.Count("session setting refused"), 1u);
}

TEST_F(PoolTest, ReusesReturnedConnectionsAndDropsBrokenOnes) {
  auto db = Open();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(*db->Exec(bg_, "x", {1, 2}), 2);
  EXPECT_EQ(c_.opened, 1);

  c_.next_breaks = true;
  EXPECT_FALSE(db->Exec(bg_, "x"));
  EXPECT_EQ(c_.closed, 1) << "a broken connection is not handed out again";
  ASSERT_TRUE(db->Exec(bg_, "x"));
  EXPECT_EQ(c_.opened, 2);

  c_.fail_open = true;
  db->SetMaxIdleConns(0);  // drop the idle one so that Ping must open
  auto st = db->Ping(bg_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "dial tcp: connection refused");
  EXPECT_EQ(db->GetStats().open, 0) << "a failed open leaves no slot taken";
}

// Idle connections the server closed are dropped before anything is sent on
// them; a statement is never sent twice, a ping may be.
TEST_F(PoolTest, ConnectionsClosedWhileIdleAreReplacedBeforeUse) {
  auto db = Open({.max_open = 3, .max_idle = 3, .idle_check_after = 0ns});
  {
    auto a = db->Query(bg_, "a");
    auto b = db->Query(bg_, "b");
    ASSERT_TRUE(a && b);
  }
  ASSERT_EQ(db->GetStats().idle, 2);
  ++c_.generation;  // the server restarts

  ASSERT_TRUE(db->Exec(bg_, "x"));
  EXPECT_EQ(c_.execs, 1) << "the statement ran once, on a new connection";
  EXPECT_EQ(c_.opened, 3);
  EXPECT_EQ(c_.closed, 2) << "both stale connections were dropped";
  EXPECT_TRUE(db->Ping(bg_));
  EXPECT_EQ(c_.opened, 3);

  // Gone bad without the socket showing it: the ping is tried once more on
  // a new connection; a statement is not, as it may have run.
  c_.next_ping_breaks = true;
  ASSERT_TRUE(db->Ping(bg_));
  EXPECT_EQ(c_.pings, 3);
  EXPECT_EQ(c_.opened, 4);
  c_.next_breaks = true;
  EXPECT_FALSE(db->Exec(bg_, "x"));
  EXPECT_EQ(c_.execs, 2);
  EXPECT_EQ(c_.opened, 4);

  // A ping on a new connection answers for the database: not tried again.
  db->SetMaxIdleConns(0);
  c_.next_ping_breaks = true;
  EXPECT_FALSE(db->Ping(bg_));
  EXPECT_EQ(c_.opened, 5);
  EXPECT_EQ(db->GetStats().open, 0);

  // Only connections idle for a while are looked at; one given back more
  // recently is taken as it is.
  auto busy = Open({.max_open = 1, .max_idle = 1, .idle_check_after = 1h});
  ASSERT_TRUE(busy->Exec(bg_, "x"));
  ++c_.generation;
  EXPECT_FALSE(busy->Exec(bg_, "x"));
}

// A handle pinged before every use skips the round trip for a connection
// that just came back sound, but never for one the server has closed or one
// that sat idle past the window.
TEST_F(PoolTest, PingTrustsARecentlyUsedSoundConnection) {
  auto db = Open({.max_open = 2, .max_idle = 2, .idle_check_after = 0ns, .ping_trusts_recent_use = 1h});
  ASSERT_TRUE(db->Ping(bg_));
  EXPECT_EQ(c_.pings, 1) << "a new connection is asked";
  ASSERT_TRUE(db->Exec(bg_, "x"));
  ASSERT_TRUE(db->Ping(bg_));
  EXPECT_EQ(c_.pings, 1) << "one back from a statement just now is taken as alive";

  ++c_.generation;  // the server restarts: the socket shows it
  ASSERT_TRUE(db->Ping(bg_));
  EXPECT_EQ(c_.pings, 2) << "a replaced connection is asked";
  EXPECT_EQ(c_.opened, 2);

  auto strict = Open({.max_open = 1, .max_idle = 1, .ping_trusts_recent_use = 1ns});
  ASSERT_TRUE(strict->Exec(bg_, "x"));
  std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(strict->Ping(bg_));
  EXPECT_EQ(c_.pings, 3) << "outside the window the server is asked";
}

TEST_F(PoolTest, WaitingForAFreeConnectionHonoursTheDeadline) {
  auto db = Open({.max_open = 1, .max_idle = 1});
  auto held = db->Query(bg_, "abc");
  ASSERT_TRUE(held);

  auto short_ctx = ctx::WithTimeout(bg_, 50ms);
  const auto start = std::chrono::steady_clock::now();
  auto waited = db->Exec(short_ctx.context, "x");
  ASSERT_FALSE(waited);
  EXPECT_TRUE(errors::Is(waited.error(), ctx::ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // A waiter gets the connection as soon as the holder lets go.
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    (void)held->Close();
  });
  EXPECT_TRUE(db->Exec(bg_, "x"));
  releaser.join();
  EXPECT_EQ(c_.opened, 1);
  EXPECT_GE(db->GetStats().wait_count, 2);
}

TEST_F(PoolTest, RowsStreamAndQueryRowTellsNoRowsApart) {
  auto db = Open();
  auto rows = db->Query(bg_, "abc");  // the fake yields 3, 2, 1
  ASSERT_TRUE(rows);
  std::vector<std::int64_t> seen;
  for (;;) {
    auto has = rows->Next();
    ASSERT_TRUE(has);
    if (!*has) break;
    seen.push_back(rows->Current().Int(0));
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{3, 2, 1}));
  EXPECT_EQ(db->GetStats().in_use, 0) << "an exhausted stream gives its connection back";

  EXPECT_EQ(db->QueryRow(bg_, "ab")->Int(0), 2);
  auto none = db->QueryRow(bg_, "");
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrNoRows));
}

TEST_F(PoolTest, TransactionsRollBackOnEveryWayOutUnlessCommitted) {
  auto db = Open();
  {
    auto tx = db->Begin(bg_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(bg_, "x"));
  }  // dropped without commit
  EXPECT_EQ(c_.rollbacks, 1);

  auto tx = db->Begin(bg_);
  ASSERT_TRUE(tx->ExecBatch(bg_, "x", std::vector<std::vector<Value>>(3)));
  ASSERT_TRUE(tx->Commit(bg_));
  EXPECT_EQ(c_.commits, 1);
  auto after = tx->Exec(bg_, "x");
  ASSERT_FALSE(after);
  EXPECT_TRUE(errors::Is(after.error(), ErrTxDone));
  EXPECT_FALSE(tx->Rollback(bg_));
  EXPECT_EQ(c_.rollbacks, 1);
  EXPECT_EQ(db->GetStats().in_use, 0);
}

TEST_F(PoolTest, ClosedDatabaseRefusesWorkButBorrowersFinish) {
  auto db = Open();
  auto rows = db->Query(bg_, "ab");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(db->Close());
  ASSERT_TRUE(db->Close()) << "closing twice is fine";

  auto refused = db->Exec(bg_, "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrDBClosed));

  EXPECT_TRUE(*rows->Next()) << "a borrower keeps its connection until it lets go";
  EXPECT_EQ(c_.closed, 0);
  (void)rows->Close();
  EXPECT_EQ(c_.closed, 1) << "and it is closed when it comes back";
}

TEST_F(PoolTest, ClosedWhileManyBorrowersRun) {
  auto db = Open({.max_open = 4, .max_idle = 4});
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      while (!stop) {
        auto r = db->Exec(bg_, "x");
        if (!r) {
          EXPECT_TRUE(errors::Is(r.error(), ErrDBClosed));
          return;
        }
      }
    });
  }
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(db->Close());
  for (auto& w : workers) w.join();
  EXPECT_EQ(c_.opened, c_.closed);
}

TEST_F(PoolTest, IdleLimitAndLifetime) {
  auto db = Open({.max_open = 0, .max_idle = 1, .max_lifetime = 20ms});
  {
    auto a = db->Query(bg_, "a");
    auto b = db->Query(bg_, "b");
    ASSERT_TRUE(a && b);
  }
  EXPECT_EQ(c_.opened, 2);
  EXPECT_EQ(c_.closed, 1) << "only max_idle connections are kept";
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(db->Exec(bg_, "x"));
  EXPECT_EQ(c_.opened, 3) << "an expired idle connection is replaced";
  EXPECT_EQ(c_.closed, 2);
}

// Two databases sharing a budget of two connections: a third waits, fails
// at its deadline with the limit named, takes the place of the other's idle
// connection through the make-room hook, and wakes when one goes idle.
TEST_F(PoolTest, SharedBudgetBoundsConnectionsAcrossDatabases) {
  auto budget = ConnBudget::New(2);
  auto a = Open({.max_open = 5, .max_idle = 5, .budget = budget});
  auto b = Open({.max_open = 5, .max_idle = 5, .budget = budget});
  auto held_a = a->Query(bg_, "a");
  auto held_b = b->Query(bg_, "b");
  ASSERT_TRUE(held_a && held_b);
  EXPECT_EQ(budget->InUse(), 2);

  auto brief = ctx::WithTimeout(bg_, 50ms);
  auto refused = b->Exec(brief.context, "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ctx::ErrDeadlineExceeded));
  ASSERT_NE(refused.error().As<ConnLimitReached>(), nullptr);
  EXPECT_EQ(refused.error().As<ConnLimitReached>()->limit, 2);
  EXPECT_EQ(b->GetStats().open, 1) << "the failed wait left no reservation behind";

  budget->SetMakeRoom([&] { return a->CloseIdle(1) > 0; });
  auto waited = std::async(std::launch::async, [&] { return b->Exec(bg_, "x"); });
  while (budget->Waiters() == 0) std::this_thread::yield();
  ASSERT_TRUE(held_a->Close());  // a's connection goes idle: room to be made
  ASSERT_TRUE(waited.get());
  EXPECT_EQ(a->GetStats().open, 0);
  EXPECT_EQ(b->GetStats().open, 2);
  EXPECT_EQ(c_.opened - c_.closed, 2);
  EXPECT_EQ(budget->InUse(), 2);
  budget->ClearMakeRoom();

  ASSERT_TRUE(held_b->Close());
  EXPECT_EQ(b->CloseIdle(5), 2);
  EXPECT_EQ(budget->InUse(), 0) << "closed connections give their permits back";
}

// At the budget's limit a database with a connection in use waits for it
// rather than closing another database's idle one; past its bound it does.
TEST_F(PoolTest, AtTheBudgetLimitOwnConnectionsAreAwaitedFirst) {
  auto budget = ConnBudget::New(2);
  budget->SetMakeRoom([&] { return false; });
  auto a = Open({.max_open = 5, .max_idle = 5, .budget = budget});
  ASSERT_TRUE(a->Exec(bg_, "x"));  // one idle connection
  auto b = Open({.max_open = 5, .max_idle = 5, .budget = budget, .own_wait_at_limit = 60s});
  auto held = b->Query(bg_, "b");
  ASSERT_TRUE(held);
  bool evicted = false;
  budget->SetMakeRoom([&] { return evicted = a->CloseIdle(1) > 0; });

  auto waited = std::async(std::launch::async, [&] { return b->Exec(bg_, "x"); });
  while (b->GetStats().wait_count == 0) std::this_thread::yield();
  ASSERT_TRUE(held->Close());
  ASSERT_TRUE(waited.get());
  EXPECT_FALSE(evicted);
  EXPECT_EQ(a->GetStats().idle, 1);
  EXPECT_EQ(c_.opened, 2);

  auto impatient = Open({.max_open = 5, .max_idle = 5, .budget = budget, .own_wait_at_limit = 0s});
  ASSERT_TRUE(b->CloseIdle(1) == 1 && impatient->Exec(bg_, "x"));  // b's place, now impatient's
  auto busy = impatient->Query(bg_, "i");
  ASSERT_TRUE(busy);
  ASSERT_TRUE(impatient->Exec(bg_, "x")) << "past its bound it makes room";
  EXPECT_TRUE(evicted);
  EXPECT_EQ(a->GetStats().open, 0);
  budget->ClearMakeRoom();
}

}  // namespace
}  // namespace ovrin::sql
