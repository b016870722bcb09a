/*
 * Tests the SQLite driver end to end on a real database file: value round trips, connection
 * settings, error kinds, transactions, shared commits, concurrent threads, cancellation, reopening
 * and file name checks. Each test gets a new directory and pool from the fixture and mostly works
 * through db_, turning to the file's Writer for its counts. The concurrent tests share one
 * pattern: a transaction holds the write connection, other threads queue behind it, and
 * AwaitWaiting confirms they are queued before the transaction ends. Without that wait the outcome
 * would depend on thread timing.
 */
#include "internal/platform/sql/sqlite/driver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/platform/sql/database.hpp"
#include "internal/platform/sql/errors.hpp"

namespace ovrin::sql::sqlite {
namespace {

using namespace std::chrono_literals;

// Gives each test a database file of its own, so row counts start at zero and batch counts are not
// disturbed by another test.
class SqliteDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the template has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/ovrin-sqlite-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/test.db";
    driver_ = NewDriver();
    db_ = Database::Open(driver_, path_, {.max_open = 32, .max_idle = 4});
    ASSERT_TRUE(db_->Ping(bg_));
    ASSERT_TRUE(db_->ExecScript(bg_, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT UNIQUE, at TEXT)"));
  }
  void TearDown() override {
    // db_ is null here when a test has closed and dropped it itself. Closing comes before the
    // directory is removed, so the files are not deleted under open connections.
    if (db_) (void)db_->Close();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Counts from outside any transaction, so it sees committed rows only. A failed query gives -1,
  // which no expected count can equal.
  std::int64_t Count() {
    auto row = db_->QueryRow(bg_, "SELECT COUNT(*) FROM t");
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Int(0) : -1;
  }
  // Waits (bounded) until n units wait for the write connection.
  void AwaitWaiting(std::size_t n) {
    // Polls the writer's waiting count, which replaces a fixed sleep that could be too short on a
    // slow machine. A failed ASSERT leaves just this helper; the calling test then carries on with
    // its own next line.
    auto writer = WriterFor(driver_, path_);
    ASSERT_NE(writer, nullptr);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (writer->GetStats().waiting < n) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "writers never queued";
      std::this_thread::sleep_for(1ms);
    }
  }

  ctx::Context bg_ = ctx::Context::Background();
  std::string dir_, path_;
  std::shared_ptr<Driver> driver_;
  std::shared_ptr<Database> db_;
};

TEST_F(SqliteDriverTest, ValuesReadBackAsBoundAndTimesSortAsText) {
  const auto early = timeutil::Time::FromUnix(1'700'000'000, 5'000);  // 5 microseconds
  const auto late = timeutil::Time::FromUnix(1'700'000'001, 0);
  ASSERT_TRUE(db_->ExecScript(bg_, "CREATE TABLE k (i INTEGER, d REAL, s TEXT, b BLOB, f INTEGER, tm TEXT, n TEXT)"));
  // The explicit length keeps the embedded NUL; built from the literal alone, the string would end
  // after "a".
  const std::string text_with_nul("a\0b", 3);
  ASSERT_TRUE(db_->Exec(bg_, "INSERT INTO k VALUES (?, ?, ?, ?, ?, ?, ?)",
                        {std::int64_t{1} << 40, 1.5, text_with_nul, Bytes{std::string("\x00\xff", 2)}, true, late, nullptr}));
  // Only tm is set here, so i is NULL in this row and the IS NOT NULL filter below picks the first
  // row.
  ASSERT_TRUE(db_->Exec(bg_, "INSERT INTO k (tm) VALUES (?)", {early}));
  auto row = db_->QueryRow(bg_, "SELECT i, d, s, b, f, tm, n FROM k WHERE i IS NOT NULL");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->Int(0), std::int64_t{1} << 40);
  EXPECT_EQ(row->Double(1), 1.5);
  EXPECT_EQ(row->Text(2), text_with_nul);
  EXPECT_EQ((*row)[3], Value(Bytes{std::string("\x00\xff", 2)}));
  EXPECT_TRUE(row->Bool(4));
  // 1'700'000'000 is 22:13:20 UTC on that day and late is one second after it, with a zero
  // fraction still written out as six digits.
  EXPECT_EQ(row->Text(5), "2023-11-14T22:13:21.000000Z");
  EXPECT_EQ(row->Time(5), late);
  EXPECT_TRUE(row->IsNull(6));
  // Fixed width: the text order is the time order, and NOW() writes the same form.
  auto first = db_->QueryRow(bg_, "SELECT tm FROM k ORDER BY tm LIMIT 1");
  ASSERT_TRUE(first);
  // early was inserted second but sorts first: "...20.000005Z" comes before "...21.000000Z" as
  // text.
  EXPECT_EQ(first->Time(0), early);
  auto now = db_->QueryRow(bg_, "SELECT NOW(), NOW(6)");
  ASSERT_TRUE(now);
  // 19 characters of date and time, the dot, six digits and the Z make 27.
  EXPECT_EQ(now->Text(0).size(), 27u);
  EXPECT_FALSE(now->Time(1).IsZero());
}

TEST_F(SqliteDriverTest, EveryConnectionRunsDurableWALWithForeignKeys) {
  auto row = db_->QueryRow(bg_, "SELECT * FROM pragma_journal_mode, pragma_synchronous, pragma_foreign_keys");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->Text(0), "wal");
  EXPECT_EQ(row->Int(1), 2);  // FULL
  EXPECT_EQ(row->Int(2), 1);
}

TEST_F(SqliteDriverTest, UniqueViolationIsTheSharedKindAndUndoesOnlyItsStatement) {
  auto tx = db_->Begin(bg_);
  ASSERT_TRUE(tx) << tx.error().Message();
  ASSERT_TRUE(tx->Exec(bg_, "INSERT INTO t (v) VALUES ('a')"));
  auto dup = tx->Exec(bg_, "INSERT INTO t (v) VALUES ('a')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(SQLState(dup.error()), "23505");
  EXPECT_EQ(ExtendedCode(dup.error()), SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_NE(dup.error().Message().find("UNIQUE constraint failed: t.v"), std::string::npos) << dup.error().Message();
  // The transaction must still accept writes after the failed statement; the final count of 2 is
  // 'a' and 'b'.
  ASSERT_TRUE(tx->Exec(bg_, "INSERT INTO t (v) VALUES ('b')"));
  ASSERT_TRUE(tx->Commit(bg_));
  EXPECT_EQ(Count(), 2);

  // A syntax error is an error of its own kind.
  auto bad = db_->Exec(bg_, "INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(ExtendedCode(bad.error()), SQLITE_ERROR);
}

TEST_F(SqliteDriverTest, RollbackUndoesOnlyItsOwnTransactionInASharedBatch) {
  auto tx = db_->Begin(bg_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(bg_, "INSERT INTO t (v) VALUES ('rolled back')"));
  // A write queued behind the transaction goes into the same batch.
  std::thread other([&] { EXPECT_TRUE(db_->Exec(bg_, "INSERT INTO t (v) VALUES ('kept')")); });
  // Rolling back before the other write is queued would let it run alone, and the test would no
  // longer cover a batch with both in it.
  AwaitWaiting(1);
  ASSERT_TRUE(tx->Rollback(bg_));
  other.join();
  auto row = db_->QueryRow(bg_, "SELECT group_concat(v) FROM t");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "kept");
}

TEST_F(SqliteDriverTest, WritesQueuedDuringACommitShareOneCommit) {
  auto writer = WriterFor(driver_, path_);
  ASSERT_NE(writer, nullptr);
  // The counts run on from earlier work such as the CREATE TABLE in SetUp, so the test compares
  // differences.
  const auto before = writer->GetStats();
  constexpr int kWriters = 12;
  auto tx = db_->Begin(bg_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(bg_, "INSERT INTO t (v) VALUES ('tx')"));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      if (db_->Exec(bg_, "INSERT INTO t (v) VALUES (?)", {"w" + std::to_string(i)})) ++ok;
    });
  }
  // All twelve must be queued before the commit, or a late one could land in a second batch and
  // make the difference 2.
  AwaitWaiting(kWriters);
  // Every write returns only after its commit: none of them is seen before.
  EXPECT_EQ(Count(), 0);
  ASSERT_TRUE(tx->Commit(bg_));
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kWriters);
  EXPECT_EQ(Count(), kWriters + 1);
  const auto after = writer->GetStats();
  EXPECT_EQ(after.batches - before.batches, 1u) << "the queued writes should have shared the transaction's commit";
  // Twelve single writes and the transaction, which counts as one unit, make 13.
  EXPECT_EQ(after.units - before.units, static_cast<std::size_t>(kWriters + 1));
}

TEST_F(SqliteDriverTest, ManyThreadsWritingAtOnceLoseNothing) {
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every fifth write goes through an explicit transaction, 10 of each thread's 50, so both
        // ways of writing compete for the writer.
        if (i % 5 == 0) {
          auto tx = db_->Begin(bg_);
          // Since i stays below 50, t * 1000 + i is different for every write (thread 3, step 7
          // gives 3007) and the UNIQUE column cannot cause a failure.
          if (!tx || !tx->Exec(bg_, "INSERT INTO t (v) VALUES (?)", {std::to_string(t * 1000 + i)}) ||
              !tx->Commit(bg_)) {
            ++failed;
          }
        } else if (!db_->Exec(bg_, "INSERT INTO t (v) VALUES (?)", {std::to_string(t * 1000 + i)})) {
          ++failed;
        }
        // Reads run beside the writes.
        if (!db_->QueryRow(bg_, "SELECT COUNT(*) FROM t")) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(Count(), kThreads * kEach);
}

TEST_F(SqliteDriverTest, ReadsRunWhileATransactionHoldsTheWriter) {
  ASSERT_TRUE(db_->Exec(bg_, "INSERT INTO t (v) VALUES ('committed')"));
  auto tx = db_->Begin(bg_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(bg_, "INSERT INTO t (v) VALUES ('pending')"));
  EXPECT_EQ(Count(), 1);  // not blocked, and not seeing the open transaction
  auto inside = tx->QueryRow(bg_, "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(inside);
  // The transaction reads its own uncommitted row: one committed and one pending.
  EXPECT_EQ(inside->Int(0), 2);
  // The same thread writing outside its own transaction would wait for
  // itself: refused instead.
  auto self = db_->Exec(bg_, "INSERT INTO t (v) VALUES ('deadlock')");
  ASSERT_FALSE(self);
  EXPECT_NE(self.error().Message().find("its own thread"), std::string::npos) << self.error().Message();
  ASSERT_TRUE(tx->Commit(bg_));
  // 'committed' and 'pending'; the refused write left no row and did not harm the open
  // transaction.
  EXPECT_EQ(Count(), 2);
}

TEST_F(SqliteDriverTest, CancellationInterruptsAReadAndGivesUpAWaitForTheWriter) {
  auto c = ctx::WithCancel(bg_);
  std::thread canceller;
  // A read that would run for minutes.
  auto rows = db_->Query(c.context,
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT COUNT(*) FROM n");
  ASSERT_TRUE(rows) << rows.error().Message();
  // The recursion has no end of its own, so only the cancel can stop it. The cancel may arrive
  // before Next starts stepping or while it runs, and both must end in ErrCanceled.
  canceller = std::thread([&] { c.cancel(); });
  auto next = rows->Next();
  canceller.join();
  ASSERT_FALSE(next);
  EXPECT_TRUE(errors::Is(next.error(), ctx::ErrCanceled)) << next.error().Message();
  // The connection is sound afterwards.
  EXPECT_EQ(Count(), 0);

  auto tx = db_->Begin(bg_);
  ASSERT_TRUE(tx);
  auto w = ctx::WithCancel(bg_);
  std::thread waiter([&] {
    auto r = db_->Exec(w.context, "INSERT INTO t (v) VALUES ('never')");
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(errors::Is(r.error(), ctx::ErrCanceled)) << r.error().Message();
    }
  });
  // Makes sure the cancel hits a write that is already waiting, not one that has yet to ask for
  // the writer.
  AwaitWaiting(1);
  w.cancel();
  waiter.join();
  ASSERT_TRUE(tx->Exec(bg_, "INSERT INTO t (v) VALUES ('tx')"));
  ASSERT_TRUE(tx->Commit(bg_));
  // Only the transaction's row is there, so the abandoned write was not carried out later when the
  // writer came free.
  EXPECT_EQ(Count(), 1);
}

TEST_F(SqliteDriverTest, CommittedWritesSurviveReopening) {
  ASSERT_TRUE(db_->Exec(bg_, "INSERT INTO t (v) VALUES ('x')"));
  ASSERT_TRUE(db_->Close());
  db_.reset();
  // A new driver and pool, so the row has to come from the file and not from state kept by the
  // first ones.
  auto again = Database::Open(NewDriver(), path_);
  auto row = again->QueryRow(bg_, "SELECT v FROM t");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->Text(0), "x");
}

// A driver bound to a directory opens plain names inside it and nothing
// else, whatever a name taken from a table row says.
TEST_F(SqliteDriverTest, ADirectoryDriverOpensOnlyPlainNamesInside) {
  auto in_dir = NewDriver({.directory = dir_});
  auto inside = Database::Open(in_dir, "tenant-a.db");
  ASSERT_TRUE(inside->Ping(bg_));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/tenant-a.db"));
  // A parent path, an absolute path, a subdirectory, a leading dot and an empty name. The refusal
  // shows at Ping, the first call here that needs a connection.
  for (const char* name : {"../escape.db", "/tmp/abs.db", "sub/x.db", ".hidden", ""}) {
    auto outside = Database::Open(in_dir, name);
    auto st = outside->Ping(bg_);
    EXPECT_FALSE(st) << name;
  }
  // The place "../escape.db" would have resolved to, next to the test directory.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir_).parent_path() / "escape.db"));
}

}  // namespace
}  // namespace ovrin::sql::sqlite
