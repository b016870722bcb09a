// Against a real MySQL-protocol server (OVRIN_TEST_MYSQL_DSN). Every test
// works in tables of its own, so the suite runs in parallel with itself.

#include "internal/platform/sql/mysql/driver.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/sql/database.hpp"
#include "internal/platform/sql/errors.hpp"
#include "internal/platform/sql/mysql/dsn.hpp"
#include "tests/support/test_services.hpp"

namespace ovrin::sql::mysql {
namespace {

using namespace std::chrono_literals;
using ctx::Context;
using timeutil::Time;

// The process id and random seed separate concurrent runs, and the atomic counter separates names
// within one run, even when threads ask at once.
std::string UniqueName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  static const auto seed = std::random_device{}();
  return std::string(prefix) + "_" + std::to_string(::getpid()) + "_" +
         std::to_string(seed % 100000) + "_" + std::to_string(counter++);
}

// A port on which nothing listens: bound by the kernel's choice, then released.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which port it was, in network byte
  // order. Another process could take the port after the close, so it should be used soon.
  addr.sin_port = 0;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A socket that completes TCP handshakes (in its backlog) but never speaks,
// like a server that has hung.
class SilentListener {
 public:
  // There is no accept call, so a client connects and then waits for a greeting that does not
  // come. The port is read back after binding, as in ClosedPort.
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Gives each test an open connection and a list of tables to drop. The helpers record failures and
// go on, so a test that depends on a result must assert it itself.
class MySQLDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OVRIN_REQUIRE_TEST_SERVICE(dsn, "OVRIN_TEST_MYSQL_DSN");
    dsn_ = dsn;
    conn_ = Open();
    ASSERT_NE(conn_, nullptr);
  }

  void TearDown() override {
    if (tables_.empty()) return;
    // A fresh connection is opened for the clean-up because a test may have broken or released
    // conn_.
    auto conn = Open();
    if (conn == nullptr) return;
    for (const auto& t : tables_)
      (void)conn->Exec(Context::Background(), "DROP TABLE IF EXISTS " + t, {});
  }

  // An empty dsn stands for the fixture's own. A failed open is reported and returned as null,
  // which callers must check before using the connection.
  std::unique_ptr<Conn> Open(const std::string& dsn = {}) {
    auto conn = driver_->Open(Context::Background(), dsn.empty() ? dsn_ : dsn);
    // The error is read only when the expectation fails, since the streamed message is not
    // evaluated otherwise.
    EXPECT_TRUE(conn.has_value()) << conn.error().Message();
    return conn ? std::move(*conn) : nullptr;
  }

  // Creates a table named after prefix, dropped when the test ends.
  std::string Table(std::string_view prefix, const std::string& columns) {
    std::string name = UniqueName(prefix);
    // Recorded before the table is created, so the name is on the list whatever happens next; IF
    // EXISTS covers a table that was not made.
    tables_.push_back(name);
    auto st = conn_->Exec(Context::Background(), "CREATE TABLE " + name + " (" + columns + ")", {});
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return name;
  }

  std::int64_t Exec(const std::string& q, std::vector<Value> args = {}) {
    auto n = conn_->Exec(Context::Background(), q, args);
    EXPECT_TRUE(n.has_value()) << q << ": " << n.error().Message();
    // A failure yields -1, which matches none of the row counts the tests expect.
    return n.value_or(-1);
  }

  // Every row of a query, on conn (the fixture's when null).
  std::vector<std::vector<Value>> All(const std::string& q, std::vector<Value> args = {},
                                      Conn* conn = nullptr) {
    std::vector<std::vector<Value>> out;
    auto rows = (conn != nullptr ? conn : conn_.get())->Query(Context::Background(), q, args);
    EXPECT_TRUE(rows.has_value()) << q << ": " << rows.error().Message();
    if (!rows) return out;
    for (;;) {
      auto more = (*rows)->Next();
      EXPECT_TRUE(more.has_value()) << more.error().Message();
      // Stops on an error as well as at the end; an error has already been reported by the line
      // above.
      if (!more || !*more) break;
      out.push_back((*rows)->Row());
    }
    EXPECT_TRUE((*rows)->Close().has_value());
    return out;
  }

  Value One(const std::string& q, std::vector<Value> args = {}, Conn* conn = nullptr) {
    auto rows = All(q, std::move(args), conn);
    EXPECT_EQ(rows.size(), 1U) << q;
    // No row or no column gives a NULL value, so a test that expects NULL relies on the row count
    // check above to tell the two apart.
    return rows.empty() || rows[0].empty() ? Value() : rows[0][0];
  }

  std::shared_ptr<Driver> driver_ = NewDriver();
  std::string dsn_;
  std::unique_ptr<Conn> conn_;
  std::vector<std::string> tables_;
};

// Writes each value into one column of a new row, the others staying NULL, and reads it back by
// id. What returns depends on the column's declared type, which is why want can differ from in.
TEST_F(MySQLDriverTest, ValuesRoundTripThroughColumns) {
  const std::string t =
      Table("rt",
            "id INT PRIMARY KEY, i BIGINT, u BIGINT UNSIGNED, d DOUBLE, s VARCHAR(64), "
            "txt LONGTEXT, b LONGBLOB, vb VARBINARY(16), flag TINYINT(1), "
            "dt DATETIME(6), ts TIMESTAMP(6) NULL, day DATE, dec_ DECIMAL(10,2), "
            "j JSON, tm TIME");
  // One mebibyte is far above the decoder's 256-byte column buffer, so these cases go through the
  // second, direct read.
  const std::string big(1 << 20, 'x');
  const auto micro = Time::FromUnix(1700000000, 123456000);
  struct Case {
    std::string column;
    Value in;
    Value want;
  };
  // Some kinds change on the way: true comes back as 1 from a TINYINT, the integer 3 as the text
  // 3.00 from DECIMAL(10,2), and the largest unsigned value stays text because it exceeds a signed
  // 64-bit integer, while 42 from the same column is an integer.
  const std::vector<Case> cases = {
      {"i", Value(), Value()},
      {"i", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()},
      {"i", std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
      {"i", true, 1},
      {"u", "18446744073709551615", "18446744073709551615"},
      {"u", 42, 42},
      {"d", 3.25, 3.25},
      {"d", -1e300, -1e300},
      {"d", Value(), Value()},
      {"s", "", ""},
      {"s", Value(), Value()},
      {"s", "h\xc3\xa9llo \xe5\x9b\x9b \xf0\x9f\x94\x91",
       "h\xc3\xa9llo \xe5\x9b\x9b \xf0\x9f\x94\x91"},
      {"txt", big, big},
      {"b", Bytes{std::string("\0a\0\xff", 4)}, Bytes{std::string("\0a\0\xff", 4)}},
      {"b", Bytes{}, Bytes{}},
      {"b", Bytes{big}, Bytes{big}},
      {"b", Value(), Value()},
      {"vb", Bytes{"key"}, Bytes{"key"}},
      {"flag", true, 1},
      {"flag", false, 0},
      {"dt", micro, micro},
      {"dt", Time::FromUnix(1700000000, 123456789), micro},  // the server keeps microseconds
      {"dt", Time::FromUnix(std::int64_t{-86400} * 365),
       Time::FromUnix(std::int64_t{-86400} * 365)},
      {"dt", Value(), Value()},
      {"ts", micro, micro},
      {"ts", Value(), Value()},
      {"day", Time::FromUnix(1709164800), Time::FromUnix(1709164800)},  // 2024-02-29
      {"dec_", "12.50", "12.50"},
      {"dec_", 3, "3.00"},
      {"j", R"({"a": [1, "\u00e9"]})", R"({"a": [1, "\u00e9"]})"},
      {"tm", "12:34:56", "12:34:56"},
      {"txt", FloatVector{{0.5F, 1e-7F, -3.0F}}, "[0.5,1e-07,-3]"},  // vectors travel as text
  };
  int id = 0;
  for (const auto& c : cases) {
    ++id;
    SCOPED_TRACE(c.column + " #" + std::to_string(id));
    // The id serves as the row's key as well, so the SELECT below finds this case's row and no
    // other.
    ASSERT_EQ(Exec("INSERT INTO " + t + " (id, " + c.column + ") VALUES (?, ?)", {id, c.in}), 1);
    EXPECT_EQ(One("SELECT " + c.column + " FROM " + t + " WHERE id = ?", {id}), c.want);
  }
}

// The decoder takes date fields as UTC without asking the server, so a session in another zone
// would shift instants without an error.
TEST_F(MySQLDriverTest, SessionsRunInUTC) {
  EXPECT_EQ(One("SELECT @@session.time_zone"), Value("+00:00"));
  EXPECT_EQ(One("SELECT @@session.character_set_connection"), Value("utf8mb4"));
  const std::string t =
      Table("utc", "id INT PRIMARY KEY, at TIMESTAMP(6) NULL, given TIMESTAMP(6) NULL");
  const auto given = Time::FromUnix(1700000000, 500000000);
  // One column is filled by the server's clock and the other by a bound instant, which tests
  // reading and writing separately.
  ASSERT_EQ(Exec("INSERT INTO " + t + " VALUES (1, NOW(6), ?)", {given}), 1);
  auto rows = All("SELECT at, UNIX_TIMESTAMP(given) FROM " + t);
  ASSERT_EQ(rows.size(), 1U);
  const auto* at = rows[0][0].If<Time>();
  ASSERT_NE(at, nullptr);
  // Five seconds allow for delay and small clock differences, yet a wrong time zone would be off
  // by far more.
  EXPECT_LT(std::abs(at->UnixSeconds() - Time::Now().UnixSeconds()), 5);
  // The instant we sent is the instant the server stored.
  EXPECT_EQ(rows[0][1], Value("1700000000.500000"));
}

TEST_F(MySQLDriverTest, ExecReportsChangedRows) {
  const std::string t = Table("aff", "id INT PRIMARY KEY, v INT");
  EXPECT_EQ(Exec("INSERT INTO " + t + " VALUES (1, 0), (2, 0), (3, 7)"), 3);
  // Row 3 already holds 7: matched but not changed.
  EXPECT_EQ(Exec("UPDATE " + t + " SET v = ?", {7}), 2);
  // No row has id 99, so the statement succeeds with a count of 0 and is not an error.
  EXPECT_EQ(Exec("UPDATE " + t + " SET v = 8 WHERE id = ?", {99}), 0);
  // Removes rows 2 and 3, which leaves the single row counted below.
  EXPECT_EQ(Exec("DELETE FROM " + t + " WHERE id >= ?", {2}), 2);
  // A statement with a result set run through Exec leaves the session clean.
  EXPECT_EQ(Exec("SELECT * FROM " + t), 0);
  EXPECT_EQ(One("SELECT COUNT(*) FROM " + t), Value(1));
  // A statement the binary protocol refuses runs as text.
  EXPECT_EQ(Exec("PREPARE text_only FROM 'SELECT 1'"), 0);
}

// Follows a result stream through the ways it can end: closed early, displaced by another call,
// outliving its connection, and cancelled.
TEST_F(MySQLDriverTest, QueryStreamsAndCloseDiscardsTheRest) {
  const std::string t = Table("stream", "id INT PRIMARY KEY, pad TEXT");
  // A thousand rows of some 500 bytes each make a result of about half a megabyte, so plenty is
  // left unread when a stream stops early.
  ASSERT_EQ(Exec("INSERT INTO " + t +
                 " WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 1000) "
                 "SELECT n, REPEAT('x', 500) FROM s"),
            1000);
  const std::string q = "SELECT id, pad FROM " + t + " WHERE id > ? ORDER BY id";

  auto rows = conn_->Query(Context::Background(), q, std::vector<Value>{0});
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  EXPECT_EQ((*rows)->Columns(), (std::vector<std::string>{"id", "pad"}));
  for (int i = 1; i <= 10; ++i) {
    auto more = (*rows)->Next();
    ASSERT_TRUE(more.has_value() && *more);
    EXPECT_EQ((*rows)->Row()[0], Value(i));
  }
  ASSERT_TRUE((*rows)->Close().has_value());
  EXPECT_FALSE(conn_->Broken());
  // Ids 991 to 1000 make ten rows. Getting exactly these shows that no leftover rows of the closed
  // stream were taken for the new result.
  EXPECT_EQ(All(q, {990}).size(), 10U);

  // A result left open is discarded by the next call, which then works; the
  // abandoned stream says so instead of looking finished.
  auto open = conn_->Query(Context::Background(), q, std::vector<Value>{0});
  ASSERT_TRUE(open.has_value());
  ASSERT_TRUE((*open)->Next().value_or(false));
  EXPECT_EQ(One("SELECT COUNT(*) FROM " + t), Value(1000));
  EXPECT_FALSE((*open)->Next().has_value());

  // A stream may outlive its connection object.
  auto last = conn_->Query(Context::Background(), q, std::vector<Value>{995});
  ASSERT_TRUE(last.has_value());
  // From here on the helpers must be given a connection of their own, because conn_ is null. Ids
  // 996 to 1000 are still to come from the open stream.
  conn_.reset();
  int n = 0;
  while ((*last)->Next().value_or(false)) ++n;
  EXPECT_EQ(n, 5);

  // Rows are read under the query's context: once it ends, the stream fails
  // and the connection, with rows left unread, is not reused.
  auto conn = Open();
  auto cc = ctx::WithCancel(Context::Background());
  auto cancelled = conn->Query(cc.context, q, std::vector<Value>{0});
  ASSERT_TRUE(cancelled.has_value());
  // One row is read before cancelling, so the failure that follows comes from the running stream
  // and not from starting the query.
  ASSERT_TRUE((*cancelled)->Next().value_or(false));
  cc.cancel();
  auto more = (*cancelled)->Next();
  ASSERT_FALSE(more.has_value());
  EXPECT_TRUE(errors::Is(more.error(), ctx::ErrCanceled));
  EXPECT_TRUE(conn->Broken());
}

// The first script has a SELECT in its middle, whose result must be cleared before the next INSERT
// can run; a count of 2 proves that both inserts did.
TEST_F(MySQLDriverTest, ExecScriptRunsEveryStatementAndStopsAtTheFirstError) {
  const std::string a = UniqueName("script");
  tables_.push_back(a);
  auto st = conn_->ExecScript(Context::Background(), "CREATE TABLE " + a +
                                                         " (id INT PRIMARY KEY);\n"
                                                         "INSERT INTO " +
                                                         a +
                                                         " VALUES (1);\n"
                                                         "SELECT * FROM " +
                                                         a +
                                                         ";\n"
                                                         "INSERT INTO " +
                                                         a + " VALUES (2);");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(One("SELECT COUNT(*) FROM " + a), Value(2));

  st = conn_->ExecScript(Context::Background(),
                         "INSERT INTO " + a + " VALUES (3); INSERT INTO " + UniqueName("missing") +
                             " VALUES (1); INSERT INTO " + a + " VALUES (4)");
  ASSERT_FALSE(st.has_value());
  // 1146 is the server's code for a table that does not exist. The insert of 3 before it stays and
  // the insert of 4 after it does not run, as the final SELECT shows.
  EXPECT_EQ(MySQLErrorNumber(st.error()), 1146U) << st.error().Message();
  EXPECT_FALSE(conn_->Broken());
  EXPECT_EQ(All("SELECT id FROM " + a + " ORDER BY id"),
            (std::vector<std::vector<Value>>{{1}, {2}, {3}}));
}

TEST_F(MySQLDriverTest, ExecBatchStopsAtTheFirstFailure) {
  // The unique key on v lets a batch fail at a chosen list while its ids are all new.
  const std::string t = Table("batch", "id INT PRIMARY KEY, v INT, UNIQUE KEY uniq_v (v)");
  const std::vector<std::vector<Value>> ok = {{1, 10}, {2, 20}, {3, 30}};
  auto changed = conn_->ExecBatch(Context::Background(), "INSERT INTO " + t + " VALUES (?, ?)", ok);
  ASSERT_TRUE(changed.has_value()) << changed.error().Message();
  EXPECT_EQ(*changed, (std::vector<std::int64_t>{1, 1, 1}));

  // The middle list repeats the 20 held by row 2, so the batch stops at index 1, counted from 0.
  // Row 4 is kept, since no transaction surrounds the batch, and row 6 is not tried.
  const std::vector<std::vector<Value>> clash = {{4, 40}, {5, 20}, {6, 60}};
  changed = conn_->ExecBatch(Context::Background(), "INSERT INTO " + t + " VALUES (?, ?)", clash);
  ASSERT_FALSE(changed.has_value());
  const auto& err = changed.error();
  EXPECT_EQ(MySQLErrorNumber(err), 1062U);
  EXPECT_EQ(SQLState(err), "23000");
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(err.Message().rfind("batch statement 1: Error 1062 (23000): Duplicate entry '20'", 0),
            0U)
      << err.Message();
  // Looks for the key's name alone, because servers differ in whether they put the table's name
  // before it.
  EXPECT_NE(err.Message().find("uniq_v"), std::string::npos) << err.Message();
  ASSERT_NE(err.As<BatchFailure>(), nullptr);
  EXPECT_EQ(err.As<BatchFailure>()->index, 1U);
  EXPECT_FALSE(err.As<BatchFailure>()->preparing);
  // A statement the server refuses fails before any list runs.
  auto refused = conn_->ExecBatch(Context::Background(), "INSERT INTO no_such_table VALUES (?)", ok);
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().As<BatchFailure>(), nullptr);
  EXPECT_TRUE(refused.error().As<BatchFailure>()->preparing) << refused.error().Message();
  EXPECT_EQ(All("SELECT id FROM " + t + " ORDER BY id"),
            (std::vector<std::vector<Value>>{{1}, {2}, {3}, {4}}));

  // Adding 0 to row 1 changes nothing, row 2 goes from 20 to 120, and id 99 matches no row, hence
  // the counts 0, 1, 0.
  const std::vector<std::vector<Value>> updates = {{0, 1}, {100, 2}, {0, 99}};
  changed = conn_->ExecBatch(Context::Background(), "UPDATE " + t + " SET v = v + ? WHERE id = ?",
                             updates);
  ASSERT_TRUE(changed.has_value()) << changed.error().Message();
  EXPECT_EQ(*changed, (std::vector<std::int64_t>{0, 1, 0}));
}

// The second, identical ALTER must fail with its number intact, so that callers can recognise an
// index that already exists.
TEST_F(MySQLDriverTest, DuplicateIndexNameIs1061) {
  const std::string t = Table("idx", "id INT PRIMARY KEY, a INT");
  Exec("ALTER TABLE " + t + " ADD INDEX idx_a (a)");
  auto again = conn_->Exec(Context::Background(), "ALTER TABLE " + t + " ADD INDEX idx_a (a)", {});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(MySQLErrorNumber(again.error()), 1061U);
  EXPECT_EQ(again.error().Message().rfind("Error 1061 (42000): Duplicate key name 'idx_a'", 0), 0U)
      << again.error().Message();
  const auto* server = again.error().As<ServerError>();
  ASSERT_NE(server, nullptr);
  // The detail keeps the server's bare text; the number and state prefix belongs to the error's
  // message.
  EXPECT_EQ(server->message, "Duplicate key name 'idx_a'");
  EXPECT_FALSE(conn_->Broken());
}

TEST_F(MySQLDriverTest, StatementsArePreparedOncePerConnection) {
  const std::string t = Table("cache", "id INT PRIMARY KEY");
  // Reads the server's counter for this session, so other connections do not disturb it. The row
  // is name and value, the value as text; -1 means that there was not exactly one row.
  auto counter = [&](const char* name) {
    auto row = All(std::string("SHOW SESSION STATUS LIKE '") + name + "'");
    return row.size() == 1 ? std::stoll(std::get<std::string>(row[0][1].Get())) : -1;
  };
  const std::string q = "SELECT COUNT(*) FROM " + t + " WHERE id = ?";
  // The first run may prepare the statement, so the baseline is taken after it; the twenty runs
  // that follow differ only in their argument.
  One(q, {1});
  const auto before = counter("Com_stmt_prepare");
  for (int i = 0; i < 20; ++i) One(q, {i});
  EXPECT_EQ(counter("Com_stmt_prepare"), before);

  // More distinct statements than the cache holds: the oldest are closed on
  // the server, and the first is prepared anew.
  const auto closed_before = counter("Com_stmt_close");
  // The number is part of the SQL text, not a parameter, so each round is a new statement. With
  // 256 kept, at least 300 - 256 = 44 must have been closed.
  for (int i = 0; i < 300; ++i)
    One("SELECT COUNT(*) + " + std::to_string(i) + " FROM " + t + " WHERE id = ?", {i});
  EXPECT_GE(counter("Com_stmt_close") - closed_before, 300 - 256);
  const auto prepared = counter("Com_stmt_prepare");
  // The statement q was used before all of these and has been pushed out, so running it once costs
  // exactly one more preparation.
  One(q, {1});
  EXPECT_EQ(counter("Com_stmt_prepare"), prepared + 1);
}

// Row 1 is rolled back and row 2 committed, so finding only 2 shows that both endings took effect
// and that a second transaction can follow on the same connection.
TEST_F(MySQLDriverTest, TransactionsCommitAndRollBack) {
  const std::string t = Table("tx", "id INT PRIMARY KEY");
  ASSERT_TRUE(conn_->Begin(Context::Background()).has_value());
  Exec("INSERT INTO " + t + " VALUES (1)");
  ASSERT_TRUE(conn_->Rollback(Context::Background()).has_value());
  ASSERT_TRUE(conn_->Begin(Context::Background()).has_value());
  Exec("INSERT INTO " + t + " VALUES (2)");
  ASSERT_TRUE(conn_->Commit(Context::Background()).has_value());
  EXPECT_EQ(All("SELECT id FROM " + t), (std::vector<std::vector<Value>>{{2}}));
  EXPECT_TRUE(conn_->Ping(Context::Background()).has_value());
}

TEST_F(MySQLDriverTest, CancellationEndsTheStatementPromptly) {
  // A second session is needed to look at the server's process list while the tested connection is
  // busy.
  auto watcher = Open();
  ASSERT_NE(watcher, nullptr);
  // The marker is placed in the statement's text, so the process list can show whether this very
  // statement is running.
  const std::string marker = UniqueName("marker");
  const std::string running =
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ? AND INFO LIKE ?";

  struct Case {
    std::string name;
    bool by_deadline;
  };
  for (const auto& c : {Case{"cancel", false}, Case{"deadline", true}}) {
    SCOPED_TRACE(c.name);
    auto conn = Open();
    ASSERT_NE(conn, nullptr);
    const Value conn_id = One("SELECT CONNECTION_ID()", {}, conn.get());
    // The deadline case needs no helper thread: its context ends by itself after 100 ms, well
    // within the five-second sleep.
    auto cc = c.by_deadline ? ctx::WithTimeout(Context::Background(), 100ms)
                            : ctx::WithCancel(Context::Background());
    std::thread canceller;
    if (!c.by_deadline) {
      // Cancels once the server is running the statement.
      canceller = std::thread([&] {
        // Waits about a second or a little more for the statement to appear and then cancels
        // regardless, so the thread always ends.
        for (int i = 0; i < 500; ++i) {
          if (One(running, {conn_id, "%" + marker + "%"}, watcher.get()) == Value(1)) break;
          Context::Background().SleepFor(2ms);
        }
        cc.cancel();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    auto n = conn->Exec(cc.context, "SELECT SLEEP(5), '" + marker + "'", {});
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before the assertions, since a failing ASSERT returns from the test and destroying a
    // joinable thread ends the process. It also leaves the watcher to this thread alone for the
    // polling below.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(errors::Is(n.error(), c.by_deadline ? ctx::ErrDeadlineExceeded : ctx::ErrCanceled))
        << n.error().Message();
    // Well under the five seconds of the sleep, so the call must have returned because its context
    // ended.
    EXPECT_LT(took, 1s);
    EXPECT_TRUE(conn->Broken());
    // The server stopped the statement instead of sleeping on.
    bool stopped = false;
    // The server may need a moment to drop the statement, so its absence is polled for and not
    // expected at once.
    for (int i = 0; i < 500 && !stopped; ++i) {
      stopped = One(running, {conn_id, "%" + marker + "%"}, watcher.get()) == Value(0);
      if (!stopped) Context::Background().SleepFor(2ms);
    }
    EXPECT_TRUE(stopped);
  }
}

// The context ends before the call, so the connection must stay usable and the table empty. A
// cancellation in mid-statement, by contrast, breaks the connection.
TEST_F(MySQLDriverTest, AnEndedContextSendsNothing) {
  const std::string t = Table("ended", "id INT PRIMARY KEY");
  auto cc = ctx::WithCancel(Context::Background());
  cc.cancel();
  auto n = conn_->Exec(cc.context, "INSERT INTO " + t + " VALUES (1)", {});
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(errors::Is(n.error(), ctx::ErrCanceled));
  EXPECT_FALSE(conn_->Broken());
  EXPECT_EQ(One("SELECT COUNT(*) FROM " + t), Value(0));

  auto opened = driver_->Open(cc.context, dsn_);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(errors::Is(opened.error(), ctx::ErrCanceled));
}

TEST_F(MySQLDriverTest, ConnectFailuresAreQuickAndKeepThePasswordOut) {
  auto cfg = ParseDSN(dsn_);
  ASSERT_TRUE(cfg.has_value());
  // The password contains the delimiters of a connection string, so it also tests that formatting
  // and parsing keep it whole and that no part of it reaches a message.
  const std::string secret = "s3cret-pw@tcp(x)/";

  Config closed = *cfg;
  closed.port = ClosedPort();
  closed.password = secret;
  Config wrong = *cfg;
  wrong.password = secret;
  Config tls = *cfg;
  tls.tls = TLSMode::kVerify;  // the test server speaks no TLS
  struct Case {
    std::string name;
    Config cfg;
    std::uint32_t server_errno;
  };
  // An expected number of 0 means that the error carries no server error; 1045 is the server's own
  // refusal of the login.
  for (const auto& c : {Case{"closed port", closed, 0}, Case{"wrong password", wrong, 1045},
                        Case{"tls required", tls, 0}}) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto conn =
        driver_->Open(ctx::WithTimeout(Context::Background(), 5s).context, FormatDSN(c.cfg).value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_FALSE(conn.has_value());
    const std::string& msg = conn.error().Message();
    // Looks for the first part only, so a password cut off at a delimiter would be noticed too.
    EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
    EXPECT_EQ(MySQLErrorNumber(conn.error()), c.server_errno) << msg;
  }

  Config preferred = *cfg;
  // Unlike the verifying mode above, this one must still connect to a server without TLS.
  preferred.tls = TLSMode::kPreferred;
  auto conn = Open(FormatDSN(preferred).value());
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(One("SELECT 1", {}, conn.get()), Value(1));
}

// Connections handed between threads by the pool, with transactions and
// rows that end on every path.
TEST_F(MySQLDriverTest, ServesThePoolFromSeveralThreads) {
  const std::string t = Table("pool", "id INT PRIMARY KEY, worker INT");
  // Two connections for three workers make the threads wait for each other and take over
  // connections that another thread has used.
  auto db = Database::Open(driver_, dsn_, PoolOptions{.max_open = 2, .max_idle = 2});
  std::vector<std::thread> workers;
  workers.reserve(3);
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 30; ++i) {
        // The ids of the workers run from 0, 1000 and 2000, 30 each, so they cannot collide and a
        // failed insert points to the pool or driver.
        const int id = w * 1000 + i;
        {
          // The inner block ends the transaction before the query below asks for a connection. If
          // workers kept theirs while asking, two could hold both connections and wait forever.
          auto tx = db->Begin(Context::Background());
          ASSERT_TRUE(tx.has_value()) << tx.error().Message();
          ASSERT_TRUE(
              tx->Exec(Context::Background(), "INSERT INTO " + t + " VALUES (?, ?)", {id, w})
                  .has_value());
          if (i % 2 == 0) {
            ASSERT_TRUE(tx->Commit(Context::Background()).has_value());
          }  // odd ones roll back as the Tx goes out of scope
        }
        auto row = db->QueryRow(Context::Background(),
                                "SELECT COUNT(*) FROM " + t + " WHERE worker = ?", {w});
        ASSERT_TRUE(row.has_value()) << row.error().Message();
        // Even rounds commit, so the count is 1 after rounds 0 and 1, and 2 after rounds 2 and 3.
        // A rollback that failed to take effect would raise it.
        EXPECT_EQ(row->Int(0), i / 2 + 1);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_LE(db->GetStats().open, 2);
  // No worker inserts a negative id, so this must report the missing row as ErrNoRows.
  auto missing = db->QueryRow(Context::Background(), "SELECT id FROM " + t + " WHERE id = ?", {-1});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::Is(missing.error(), ErrNoRows));
  ASSERT_TRUE(db->Close().has_value());
}

// Holds the one thread that ends contexts at their deadlines, as a busy
// machine may hold it up: until released, a context ends only when an
// operation compares its deadline with the clock itself.
class StalledDeadlineTimer {
 public:
  StalledDeadlineTimer() {
    const auto self = std::this_thread::get_id();
    // If the deadline passes before the callback is registered, the callback runs on this thread
    // and stalls nothing. The wait then doubles, 5 ms, 10 ms, 20 ms, until the timer's thread is
    // the one that runs it.
    for (auto wait = 5ms;; wait *= 2) {
      stall_ = ctx::WithTimeout(Context::Background(), wait);
      bool inline_run = false;
      held_ = stall_->context.OnCancel([this, self, &inline_run] {
        // Already past its deadline when registered: run here, at once.
        if (std::this_thread::get_id() == self) {
          // Returns without waiting, because this thread is the one that would have to release it.
          // The captured local is touched only on this path, during registration, so the later
          // callback does not use it after the loop.
          inline_run = true;
          return;
        }
        std::unique_lock lock(mu_);
        entered_ = true;
        cv_.notify_all();
        // Parks the timer's thread inside the callback; waiting gives up the mutex, which lets the
        // constructor and destructor take it.
        cv_.wait(lock, [this] { return released_; });
      });
      if (!inline_run) break;
    }
    std::unique_lock lock(mu_);
    // The constructor returns only once the timer's thread is inside the callback, so contexts
    // made afterwards find it held.
    cv_.wait(lock, [this] { return entered_; });
  }
  StalledDeadlineTimer(const StalledDeadlineTimer&) = delete;
  StalledDeadlineTimer& operator=(const StalledDeadlineTimer&) = delete;
  ~StalledDeadlineTimer() {
    {
      // The lock is given up before the registration is reset: the callback needs the mutex to
      // wake and return, and the reset waits for that.
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    held_.Reset();  // waits for the callback to return
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
  std::optional<ctx::CancelableContext> stall_;
  ctx::CancelRegistration held_;
};

// The message names the limit that ended the opening, whether or not the
// contexts' timer has caught up with the clock.
TEST(MySQLDriver, OpeningAHungServerIsBounded) {
  SilentListener hung;
  const std::string base = "u:pw@tcp(127.0.0.1:" + std::to_string(hung.port()) + ")/d";
  auto driver = NewDriver();
  struct Case {
    std::string params;
    std::optional<std::chrono::milliseconds> caller;  // the caller's own time-out
    bool timer_stalled;
    bool own_limit;  // "timed out after 200ms" rather than the caller's deadline
  };
  const Case cases[] = {
      {"?timeout=200ms", std::nullopt, false, true}, {"?timeout=200ms", std::nullopt, true, true},
      {"?timeout=200ms", 10s, true, true},           {"", 200ms, false, false},
      {"", 200ms, true, false},                      {"?timeout=10s", 200ms, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params + (c.caller ? " caller " + timeutil::FormatDuration(*c.caller) : "") +
                 (c.timer_stalled ? " stalled timer" : ""));
    std::optional<StalledDeadlineTimer> stalled;
    // The timer is stalled before the caller's context is made, so that context's deadline can be
    // noticed only by comparing it with the clock.
    if (c.timer_stalled) stalled.emplace();
    std::optional<ctx::CancelableContext> bounded;
    if (c.caller) bounded = ctx::WithTimeout(Context::Background(), *c.caller);
    const auto start = std::chrono::steady_clock::now();
    auto opened = driver->Open(bounded ? bounded->context : Context::Background(), base + c.params);
    const auto took = std::chrono::steady_clock::now() - start;
    // Releases the timer's thread before the checks, so that it is not held up while they run.
    stalled.reset();
    ASSERT_FALSE(opened.has_value());
    const std::string& msg = opened.error().Message();
    if (c.own_limit) {
      EXPECT_NE(msg.find("timed out after 200ms"), std::string::npos) << msg;
      // The driver's own time-out must not look like the caller's deadline, or a caller would
      // believe that its own time had run out.
      EXPECT_FALSE(errors::Is(opened.error(), ctx::ErrDeadlineExceeded)) << msg;
    } else {
      EXPECT_TRUE(errors::Is(opened.error(), ctx::ErrDeadlineExceeded)) << msg;
      EXPECT_EQ(msg.find("timed out after"), std::string::npos) << msg;
    }
    // The lower bound shows that the opening waited for its limit and did not fail early for
    // another reason; the upper one shows that the 10 s limits were not the ones applied.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 2s);
  }
}

TEST_F(MySQLDriverTest, ReadTimeoutBreaksTheConnection) {
  // The option is appended with an ampersand, so the test connection string must already carry at
  // least one parameter.
  auto conn = Open(dsn_ + "&readTimeout=1s");
  ASSERT_NE(conn, nullptr);
  const auto start = std::chrono::steady_clock::now();
  auto n = conn->Exec(Context::Background(), "SELECT SLEEP(4)", {});
  // The statement would sleep for four seconds, so returning within three means that the
  // one-second read limit ended it. The error number is 0 because the failure arose on the
  // client's side, and the connection must not be reused with a reply still due.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(MySQLErrorNumber(n.error()), 0U) << n.error().Message();
  EXPECT_TRUE(conn->Broken());
}

}  // namespace
}  // namespace ovrin::sql::mysql
