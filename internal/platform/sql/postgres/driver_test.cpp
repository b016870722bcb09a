#include "internal/platform/sql/postgres/driver.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "internal/platform/sql/database.hpp"
#include "internal/platform/sql/errors.hpp"
#include "tests/support/test_services.hpp"

namespace ovrin::sql {

// Readable failures for value comparisons.
void PrintTo(const Value& v, std::ostream* os) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          *os << "NULL";
        } else if constexpr (std::is_same_v<T, Bytes>) {
          *os << "bytes[" << x.data.size() << "]";
        } else if constexpr (std::is_same_v<T, timeutil::Time>) {
          *os << "time " << timeutil::FormatRFC3339Nano(x);
        } else if constexpr (std::is_same_v<T, FloatVector>) {
          *os << "vector " << FloatVectorText(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          *os << "text[" << x.size() << "] \"" << x.substr(0, 60) << "\"";
        } else {
          *os << x;
        }
      },
      v.Get());
}

}  // namespace ovrin::sql

namespace ovrin::sql::postgres {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using timeutil::Time;

std::string UniqueName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return std::string(prefix) + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) +
         "_" + std::to_string(rd() % 100000);
}

// A loopback port with nothing listening on it.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Reads every row of a query with the background context.
std::vector<std::vector<Value>> All(Conn& conn, std::string_view query,
                                    std::vector<Value> args = {}) {
  auto rows = conn.Query(ctx::Context::Background(), query, args);
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().Message());
  std::vector<std::vector<Value>> out;
  if (!rows) return out;
  for (;;) {
    auto more = (*rows)->Next();
    EXPECT_TRUE(more.has_value()) << (more ? "" : more.error().Message());
    if (!more || !*more) break;
    out.push_back((*rows)->Row());
  }
  return out;
}

Value One(Conn& conn, std::string_view query, std::vector<Value> args = {}) {
  auto rows = All(conn, query, std::move(args));
  if (rows.size() != 1 || rows[0].size() != 1) {
    ADD_FAILURE() << "expected one value from " << query;
    return {};
  }
  return rows[0][0];
}

// Each test runs in a schema of its own, once with prepared statements and
// once with unnamed ones.
class PgTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    OVRIN_REQUIRE_TEST_SERVICE(found, "OVRIN_TEST_PG_DSN");
    dsn_ = found;
    driver_ = NewDriver(Options{GetParam()});
    schema_ = UniqueName("pgdrv");
    conn_ = Connect();
    ASSERT_NE(conn_, nullptr);
    ASSERT_TRUE(conn_->ExecScript(bg_, "CREATE SCHEMA " + schema_));
  }

  void TearDown() override {
    if (!conn_ || schema_.empty()) return;
    auto cleaner = Connect();
    if (cleaner) (void)cleaner->ExecScript(bg_, "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
  }

  // A session whose search path is the test's schema.
  std::unique_ptr<Conn> Connect() {
    auto conn = driver_->Open(bg_, dsn_);
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().Message());
    if (!conn) return nullptr;
    auto st = (*conn)->ExecScript(bg_, "SET search_path TO " + schema_ + ", public");
    EXPECT_TRUE(st.has_value());
    return std::move(*conn);
  }

  void Script(std::string_view text) {
    auto st = conn_->ExecScript(bg_, text);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }

  std::int64_t Count(std::string_view table) {
    auto v = One(*conn_, "SELECT count(*) FROM " + std::string(table));
    return v.If<std::int64_t>() != nullptr ? *v.If<std::int64_t>() : -1;
  }

  ctx::Context bg_ = ctx::Context::Background();
  std::string dsn_;
  std::shared_ptr<Driver> driver_;
  std::string schema_;
  std::unique_ptr<Conn> conn_;
};

INSTANTIATE_TEST_SUITE_P(Statements, PgTest, ::testing::Values(std::size_t{256}, std::size_t{0}),
                         [](const auto& param_info) {
                           return param_info.param > 0 ? "Prepared" : "Unnamed";
                         });

TEST_P(PgTest, ValuesRoundTripThroughColumns) {
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  const std::string large(1 << 20, 'x');
  struct Case {
    std::string type;
    Value in;
    Value out;
  };
  const std::vector<Case> cases = {
      {"bigint", Value(), Value()},
      {"bigint", std::numeric_limits<std::int64_t>::min(),
       std::numeric_limits<std::int64_t>::min()},
      {"bigint", std::numeric_limits<std::int64_t>::max(),
       std::numeric_limits<std::int64_t>::max()},
      {"integer", -42, -42},
      {"smallint", 7, 7},
      {"double precision", Value(), Value()},
      {"double precision", 0.1, 0.1},
      {"double precision", 1e300, 1e300},
      {"double precision", -2.5e-308, -2.5e-308},
      {"double precision", std::numeric_limits<double>::infinity(),
       std::numeric_limits<double>::infinity()},
      {"real", 1.5, 1.5},
      // A float's shortest decimal, as its text gives it, not its exact value.
      {"real", 0.1, 0.1},
      {"real", -3.4028235e38, -3.4028235e38},
      {"varchar(10)", "abc", "abc"},
      {"char(3)", "a", "a  "},
      {"name", "n", "n"},
      {"json", "{\"b\":[1,2],  \"a\":null}", "{\"b\":[1,2],  \"a\":null}"},
      {"text", Value(), Value()},
      {"text", "", ""},
      {"text", "h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\x89 'q' \"d\" \\",
       "h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\x89 'q' \"d\" \\"},
      {"text", large, large},
      {"boolean", Value(), Value()},
      {"boolean", true, true},
      {"boolean", false, false},
      {"timestamptz", Value(), Value()},
      {"timestamptz", Time::FromUnix(1700000000, 123456000), Time::FromUnix(1700000000, 123456000)},
      // The server keeps microseconds: the nanoseconds are cut off.
      {"timestamptz", Time::FromUnix(1700000000, 123456789), Time::FromUnix(1700000000, 123456000)},
      {"timestamptz", Time::FromUnix(-1234567890, 5000), Time::FromUnix(-1234567890, 5000)},
      {"timestamptz", Time(), Time()},  // 0001-01-01
      {"timestamptz", Time::FromUnix(253402300799, 999999000),
       Time::FromUnix(253402300799, 999999000)},
      {"timestamp", Time::FromUnix(-1, 1000), Time::FromUnix(-1, 1000)},
      {"timestamp", Time::FromUnix(946684799, 999999000), Time::FromUnix(946684799, 999999000)},
      {"bytea", Value(), Value()},
      {"bytea", Bytes{}, Bytes{}},
      {"bytea", Bytes{all_bytes}, Bytes{all_bytes}},
      {"numeric", "1.50", "1.50"},
      {"jsonb", "{\"b\":[1,2],  \"a\":null}", "{\"a\": null, \"b\": [1, 2]}"},
      {"uuid", "6F9619FF-8B86-D011-B42D-00C04FC964FF", "6f9619ff-8b86-d011-b42d-00c04fc964ff"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.type + " case " + std::to_string(i));
    const std::string table = "rt" + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(Script("CREATE TABLE " + table + " (v " + c.type + ")"));
    auto inserted =
        conn_->Exec(bg_, "INSERT INTO " + table + " (v) VALUES ($1)", std::vector<Value>{c.in});
    ASSERT_TRUE(inserted.has_value()) << inserted.error().Message();
    EXPECT_EQ(*inserted, 1);
    EXPECT_EQ(One(*conn_, "SELECT v FROM " + table), c.out);
  }
}

TEST_P(PgTest, ValuesWithoutCounterpartFailCleanly) {
  // A text cannot hold NUL: refused before sending, the session unharmed.
  auto nul = conn_->Exec(bg_, "SELECT $1::text", std::vector<Value>{std::string("a\0b", 3)});
  ASSERT_FALSE(nul.has_value());
  EXPECT_NE(nul.error().Message().find("NUL"), std::string::npos) << nul.error().Message();
  EXPECT_FALSE(conn_->Broken());

  for (const char* query :
       {"SELECT 'infinity'::timestamptz", "SELECT '0044-03-15 12:00 BC'::timestamp",
        "SELECT '12000-01-01'::timestamptz"}) {
    SCOPED_TRACE(query);
    auto rows = conn_->Query(bg_, query, {});
    ASSERT_TRUE(rows.has_value()) << rows.error().Message();
    auto next = (*rows)->Next();
    ASSERT_FALSE(next.has_value());
    EXPECT_NE(next.error().Message().find("timestamp"), std::string::npos)
        << next.error().Message();
  }
  EXPECT_EQ(One(*conn_, "SELECT 1"), Value(1));
}

TEST_P(PgTest, TimestampsAreInstantsWhateverTheSessionZone) {
  // The session zone decides the offset the server prints; the instant read
  // must not change with it (including historic offsets with seconds).
  const Time modern = Time::FromUnix(1700000000, 250000000);
  const Time historic = Time::FromUnix(-2208988800, 0);  // 1900-01-01T00:00:00Z
  for (const char* zone : {"Asia/Kolkata", "America/St_Johns", "Europe/Amsterdam"}) {
    SCOPED_TRACE(zone);
    ASSERT_NO_FATAL_FAILURE(Script(std::string("SET TimeZone = '") + zone + "'"));
    EXPECT_EQ(One(*conn_, "SELECT $1::timestamptz", {modern}), Value(modern));
    EXPECT_EQ(One(*conn_, "SELECT $1::timestamptz", {historic}), Value(historic));
  }
  ASSERT_NO_FATAL_FAILURE(Script("SET bytea_output = 'escape'"));
  EXPECT_EQ(One(*conn_, "SELECT $1::bytea", {Bytes{std::string("a\\\0\xff", 4)}}),
            Value(Bytes{std::string("a\\\0\xff", 4)}));
}

// Vectors go in pgvector's binary form, typed by the server from where they
// stand, in single statements and in batches alike.
TEST_P(PgTest, FloatVectorsReachTheVectorType) {
  const FloatVector v{{0.5F, 1e-7F, -3.0F, 3.4028235e38F}};
  EXPECT_EQ(One(*conn_, "SELECT $1::vector::text", {v}), Value("[0.5,1e-07,-3,3.4028235e+38]"));

  ASSERT_NO_FATAL_FAILURE(Script("CREATE TABLE e (id int PRIMARY KEY, emb vector(2))"));
  const std::vector<std::vector<Value>> rows = {
      {1, Value()}, {2, FloatVector{{1.0F, 0.0F}}}, {3, FloatVector{{0.0F, 2.0F}}}};
  ASSERT_TRUE(conn_->ExecBatch(bg_, "INSERT INTO e (id, emb) VALUES ($1, $2)", rows));
  EXPECT_EQ(One(*conn_, "SELECT id FROM e WHERE emb IS NOT NULL ORDER BY emb <=> $1 LIMIT 1",
                {FloatVector{{0.1F, 3.0F}}}),
            Value(3));
  // Read back: prepared statements take results in binary, where a vector
  // arrives as its floats; unnamed ones in text.
  const Value stored = One(*conn_, "SELECT emb FROM e WHERE id = $1", {2});
  if (GetParam() > 0) {
    EXPECT_EQ(stored, Value(FloatVector{{1.0F, 0.0F}}));
    // A driver told not to ask for binary results keeps to text.
    driver_ = NewDriver(Options{.statement_cache = GetParam(), .binary_results = false});
    auto text_only = Connect();
    ASSERT_NE(text_only, nullptr);
    EXPECT_EQ(One(*text_only, "SELECT emb FROM e WHERE id = $1", {2}), Value("[1,0]"));
  } else {
    EXPECT_EQ(stored, Value("[1,0]"));
  }
  // A statement mixing a vector with a type that has no binary reader here
  // takes all its results as text.
  EXPECT_EQ(All(*conn_, "SELECT emb, 1.5::numeric FROM e WHERE id = $1", {3}),
            (std::vector<std::vector<Value>>{{Value("[0,2]"), Value("1.5")}}));
  // A wrong dimension count is the server's to refuse, as for text.
  auto wrong = conn_->Exec(bg_, "INSERT INTO e (id, emb) VALUES ($1, $2)",
                           std::vector<Value>{4, FloatVector{{1.0F, 2.0F, 3.0F}}});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().Message().find("expected 2 dimensions, not 3"), std::string::npos)
      << wrong.error().Message();
}

TEST_P(PgTest, ExecReportsRowsChanged) {
  ASSERT_NO_FATAL_FAILURE(Script("CREATE TABLE t (id bigint PRIMARY KEY, n int)"));
  const struct {
    std::string query;
    std::vector<Value> args;
    std::int64_t rows;
  } cases[] = {
      {"INSERT INTO t SELECT g, g % 2 FROM generate_series(1, 5) g", {}, 5},
      {"UPDATE t SET n = n + 10 WHERE n = $1", {1}, 3},
      {"DELETE FROM t WHERE id > $1", {100}, 0},
      {"SELECT * FROM t", {}, 5},
      {"CREATE INDEX t_n ON t (n)", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto rows = conn_->Exec(bg_, c.query, c.args);
    ASSERT_TRUE(rows.has_value()) << rows.error().Message();
    EXPECT_EQ(*rows, c.rows);
  }
}

TEST_P(PgTest, QueryStreamsAndClosingMidStreamLeavesSessionClean) {
  auto rows = conn_->Query(bg_, "SELECT g AS n, 'row ' || g AS label FROM generate_series(1, $1) g",
                           std::vector<Value>{200000});
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  EXPECT_EQ((*rows)->Columns(), (std::vector<std::string>{"n", "label"}));
  for (int i = 1; i <= 10; ++i) {
    auto more = (*rows)->Next();
    ASSERT_TRUE(more.has_value() && *more);
    EXPECT_EQ((*rows)->Row(), (std::vector<Value>{i, "row " + std::to_string(i)}));
  }
  // The stream holds the session.
  EXPECT_FALSE(conn_->Exec(bg_, "SELECT 1", {}).has_value());
  ASSERT_TRUE((*rows)->Close().has_value());
  EXPECT_FALSE(conn_->Broken());
  EXPECT_EQ(One(*conn_, "SELECT 'after'"), Value("after"));

  // Read to the end, and dropped half-read without Close.
  EXPECT_EQ(All(*conn_, "SELECT g FROM generate_series(1, 50000) g").size(), 50000u);
  {
    auto dropped = conn_->Query(bg_, "SELECT g FROM generate_series(1, 1000) g", {});
    ASSERT_TRUE(dropped.has_value());
    ASSERT_TRUE((*dropped)->Next().has_value());
  }
  EXPECT_EQ(One(*conn_, "SELECT 2"), Value(2));

  // Statements without rows and empty results end at once.
  EXPECT_TRUE(All(*conn_, "SELECT 1 WHERE false").empty());
  EXPECT_TRUE(All(*conn_, "SET LOCAL work_mem = '8MB'").empty());
}

TEST_P(PgTest, ErrorPartWayThroughAStream) {
  auto rows = conn_->Query(bg_, "SELECT 10 / (50 - g) FROM generate_series(1, 100) g", {});
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  int seen = 0;
  errors::Result<bool> more;
  while ((more = (*rows)->Next()) && *more) ++seen;
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(seen, 49);
  EXPECT_EQ(SQLState(more.error()), "22012");
  EXPECT_FALSE(conn_->Broken());
  EXPECT_EQ(One(*conn_, "SELECT 3"), Value(3));
}

TEST_P(PgTest, ServerErrorsKeepTheirSQLState) {
  ASSERT_NO_FATAL_FAILURE(Script("CREATE TABLE u (id int PRIMARY KEY); INSERT INTO u VALUES (1)"));
  const struct {
    std::string query;
    std::string sqlstate;
  } cases[] = {
      {"INSERT INTO u VALUES (1)", "23505"},
      {"SELEC 1", "42601"},
      {"SELECT * FROM no_such_table", "42P01"},
      {"SELECT 'x'::int", "22P02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto done = conn_->Exec(bg_, c.query, {});
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(SQLState(done.error()), c.sqlstate);
    EXPECT_NE(done.error().Message().find("(SQLSTATE " + c.sqlstate + ")"), std::string::npos)
        << done.error().Message();
    EXPECT_EQ(done.error().Message().rfind("ERROR: ", 0), 0u) << done.error().Message();
    EXPECT_FALSE(conn_->Broken());
  }
  auto dup = conn_->Exec(bg_, "INSERT INTO u VALUES ($1)", std::vector<Value>{1});
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().Message().find("duplicate key"), std::string::npos);
}

TEST_P(PgTest, ExecScriptRunsSeveralStatements) {
  ASSERT_NO_FATAL_FAILURE(Script(R"(
    CREATE TABLE m (id text PRIMARY KEY, body text, updated_at timestamptz);
    CREATE FUNCTION touch() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      NEW.updated_at := '2001-02-03 04:05:06+00';
      RETURN NEW;
    END;
    $$;
    CREATE TRIGGER m_touch BEFORE INSERT OR UPDATE ON m FOR EACH ROW EXECUTE FUNCTION touch();
    CREATE INDEX m_body ON m USING gin (to_tsvector('english', body));
    INSERT INTO m (id, body) VALUES ('a', 'hello');
  )"));
  EXPECT_EQ(One(*conn_, "SELECT updated_at FROM m WHERE id = $1", {"a"}),
            Value(Time::FromUnix(981173106)));

  // The first failure stops the script and undoes it (one implicit transaction).
  auto failed = conn_->ExecScript(
      bg_, "INSERT INTO m (id) VALUES ('b'); SELEC 1; INSERT INTO m (id) VALUES ('c')");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(SQLState(failed.error()), "42601");
  EXPECT_FALSE(conn_->Broken());
  EXPECT_EQ(Count("m"), 1);
}

TEST_P(PgTest, ExecBatchPipelinesAndNamesTheFailingList) {
  ASSERT_NO_FATAL_FAILURE(
      Script("CREATE TABLE b (id bigint PRIMARY KEY, payload bytea, note text)"));
  const auto lists = [](int n, int duplicate_at) {
    std::vector<std::vector<Value>> out;
    for (int i = 0; i < n; ++i) {
      const int id = i == duplicate_at ? 10 : i;
      // Bytes in some lists and NULL in others share one statement.
      out.push_back({id, i % 3 == 0 ? Value() : Value(Bytes{std::string(1, '\0') + "p"}),
                     "note " + std::to_string(i)});
    }
    return out;
  };

  auto ok = conn_->ExecBatch(bg_, "INSERT INTO b (id, payload, note) VALUES ($1, $2, $3)",
                             lists(1000, -1));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->size(), 1000u);
  EXPECT_EQ(std::count(ok->begin(), ok->end(), 1), 1000);
  EXPECT_EQ(Count("b"), 1000);
  EXPECT_EQ(One(*conn_, "SELECT payload FROM b WHERE id = 1"),
            Value(Bytes{std::string(1, '\0') + "p"}));

  ASSERT_TRUE(conn_->Exec(bg_, "TRUNCATE b", {}));
  auto failed = conn_->ExecBatch(bg_, "INSERT INTO b (id, payload, note) VALUES ($1, $2, $3)",
                                 lists(1000, 500));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message().rfind("batch statement 500: ERROR: duplicate key", 0), 0u)
      << failed.error().Message();
  EXPECT_EQ(SQLState(failed.error()), "23505");
  ASSERT_NE(failed.error().As<BatchFailure>(), nullptr);
  EXPECT_EQ(failed.error().As<BatchFailure>()->index, 500u);
  EXPECT_FALSE(failed.error().As<BatchFailure>()->preparing);
  EXPECT_FALSE(conn_->Broken());
  // One implicit transaction up to the sync: nothing of the batch stays.
  EXPECT_EQ(Count("b"), 0);

  // A statement the server refuses fails at the first list; with the cache
  // on, it is found out while preparing, before any list runs.
  auto refused = conn_->ExecBatch(bg_, "INSERT INTO no_such_table (id) VALUES ($1)",
                                  std::vector<std::vector<Value>>{{1}, {2}});
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().As<BatchFailure>(), nullptr);
  EXPECT_EQ(refused.error().As<BatchFailure>()->index, 0u);
  EXPECT_EQ(refused.error().As<BatchFailure>()->preparing, GetParam() != 0) << refused.error().Message();

  // Inside a transaction block the failure aborts the block.
  ASSERT_TRUE(conn_->Begin(bg_));
  ASSERT_TRUE(conn_->Exec(bg_, "INSERT INTO b (id) VALUES (-1)", {}));
  EXPECT_FALSE(conn_->ExecBatch(bg_, "INSERT INTO b (id) VALUES ($1)",
                                std::vector<std::vector<Value>>{{1}, {1}}));
  EXPECT_FALSE(conn_->Commit(bg_).has_value());
  EXPECT_EQ(Count("b"), 0);

  auto empty = conn_->ExecBatch(bg_, "INSERT INTO b (id) VALUES ($1)", {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_P(PgTest, TransactionsCommitAndRollBack) {
  ASSERT_NO_FATAL_FAILURE(Script("CREATE TABLE x (id int)"));
  ASSERT_TRUE(conn_->Begin(bg_));
  ASSERT_TRUE(conn_->Exec(bg_, "INSERT INTO x VALUES (1)", {}));
  ASSERT_TRUE(conn_->Rollback(bg_));
  EXPECT_EQ(Count("x"), 0);

  ASSERT_TRUE(conn_->Begin(bg_));
  ASSERT_TRUE(conn_->Exec(bg_, "INSERT INTO x VALUES (2)", {}));
  ASSERT_TRUE(conn_->Commit(bg_));
  EXPECT_EQ(Count("x"), 1);

  // A statement failed inside: COMMIT rolls back, and says so.
  ASSERT_TRUE(conn_->Begin(bg_));
  ASSERT_TRUE(conn_->Exec(bg_, "INSERT INTO x VALUES (3)", {}));
  EXPECT_FALSE(conn_->Exec(bg_, "SELECT 1/0", {}).has_value());
  auto in_failed = conn_->Exec(bg_, "SELECT 1", {});
  ASSERT_FALSE(in_failed.has_value());
  EXPECT_EQ(SQLState(in_failed.error()), "25P02");
  EXPECT_FALSE(conn_->Commit(bg_).has_value());
  EXPECT_FALSE(conn_->Broken());
  EXPECT_EQ(Count("x"), 1);
}

TEST_P(PgTest, PreparedStatementsSurviveSchemaChangesAndDiscard) {
  ASSERT_NO_FATAL_FAILURE(Script("CREATE TABLE s (a int); INSERT INTO s VALUES (1)"));
  EXPECT_EQ(All(*conn_, "SELECT * FROM s").at(0).size(), 1u);
  ASSERT_NO_FATAL_FAILURE(Script("ALTER TABLE s ADD COLUMN b int DEFAULT 2"));
  EXPECT_EQ(All(*conn_, "SELECT * FROM s").at(0), (std::vector<Value>{1, 2}));
  ASSERT_NO_FATAL_FAILURE(Script("DISCARD ALL"));
  ASSERT_NO_FATAL_FAILURE(Script("SET search_path TO " + schema_));
  EXPECT_EQ(One(*conn_, "SELECT count(*) FROM s WHERE a = $1", {1}), Value(1));
  auto batch = conn_->ExecBatch(bg_, "INSERT INTO s (a) VALUES ($1)",
                                std::vector<std::vector<Value>>{{5}, {6}});
  ASSERT_TRUE(batch.has_value()) << batch.error().Message();
  ASSERT_NO_FATAL_FAILURE(Script("DEALLOCATE ALL"));
  auto again =
      conn_->ExecBatch(bg_, "INSERT INTO s (a) VALUES ($1)", std::vector<std::vector<Value>>{{7}});
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(Count("s"), 4);
}

TEST_P(PgTest, StatementCacheStaysWithinItsBound) {
  auto small =
      NewDriver(Options{GetParam() > 0 ? std::size_t{3} : std::size_t{0}})->Open(bg_, dsn_);
  ASSERT_TRUE(small.has_value());
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(One(**small, "SELECT " + std::to_string(i) + " + $1::int", {1}), Value(i + 1));
  }
  const auto kept = One(**small, "SELECT count(*) FROM pg_prepared_statements");
  EXPECT_LE(*kept.If<std::int64_t>(), GetParam() > 0 ? 3 : 0);
}

TEST_P(PgTest, DeadlineCancelsTheStatementOnTheServer) {
  const Value pid = One(*conn_, "SELECT pg_backend_pid()");
  auto timed = ctx::WithTimeout(bg_, 100ms);
  const auto start = Clock::now();
  auto slept = conn_->Exec(timed.context, "SELECT pg_sleep(5)", {});
  const auto took = Clock::now() - start;
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(errors::Is(slept.error(), ctx::ErrDeadlineExceeded)) << slept.error().Message();
  EXPECT_LT(took, 600ms);
  EXPECT_TRUE(conn_->Broken());
  EXPECT_FALSE(conn_->Exec(bg_, "SELECT 1", {}).has_value());

  // The server was told: its statement ends long before the 5 s are up.
  auto observer = Connect();
  ASSERT_NE(observer, nullptr);
  bool still_running = true;
  for (const auto until = Clock::now() + 3s; still_running && Clock::now() < until;) {
    still_running =
        One(*observer, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND state = 'active'",
            {pid}) == Value(1);
    if (still_running) bg_.SleepFor(20ms);
  }
  EXPECT_FALSE(still_running);
}

TEST_P(PgTest, DeadlineEndsAStreamPartWay) {
  // The server sends rows in 8 KiB buffers: wide rows before the stall make
  // sure some have arrived when the deadline passes.
  auto timed = ctx::WithTimeout(bg_, 500ms);
  auto rows =
      conn_->Query(timed.context,
                   "SELECT g, repeat('x', 1000), pg_sleep(CASE WHEN g = 200 THEN 5 ELSE 0 END) "
                   "FROM generate_series(1, 300) g",
                   {});
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  const auto start = Clock::now();
  errors::Result<bool> more;
  int seen = 0;
  while ((more = (*rows)->Next()) && *more) ++seen;
  ASSERT_FALSE(more.has_value());
  EXPECT_TRUE(errors::Is(more.error(), ctx::ErrDeadlineExceeded)) << more.error().Message();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_GT(seen, 100);
  EXPECT_LT(seen, 200);
  EXPECT_TRUE(conn_->Broken());
  EXPECT_TRUE((*rows)->Close().has_value());
}

TEST_P(PgTest, EndedContextSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(Script("CREATE TABLE c (id int)"));
  auto cancelled = ctx::WithCancel(bg_);
  cancelled.cancel();
  const ctx::Context& done = cancelled.context;
  const std::vector<Value> args{1};
  const std::vector<std::vector<Value>> lists{{1}, {2}};
  EXPECT_TRUE(
      errors::Is(conn_->Exec(done, "INSERT INTO c VALUES ($1)", args).error(), ctx::ErrCanceled));
  EXPECT_TRUE(errors::Is(conn_->Query(done, "INSERT INTO c VALUES ($1) RETURNING id", args).error(),
                         ctx::ErrCanceled));
  EXPECT_TRUE(errors::Is(conn_->ExecBatch(done, "INSERT INTO c VALUES ($1)", lists).error(),
                         ctx::ErrCanceled));
  EXPECT_TRUE(
      errors::Is(conn_->ExecScript(done, "INSERT INTO c VALUES (9)").error(), ctx::ErrCanceled));
  EXPECT_TRUE(errors::Is(conn_->Ping(done).error(), ctx::ErrCanceled));
  EXPECT_TRUE(errors::Is(driver_->Open(done, dsn_).error(), ctx::ErrCanceled));
  EXPECT_FALSE(conn_->Broken());
  EXPECT_EQ(Count("c"), 0);
  EXPECT_TRUE(conn_->Ping(bg_).has_value());
}

TEST_P(PgTest, ConnectFailuresArePromptAndNeverShowThePassword) {
  const std::string secret = "s3cr3t-Pa55";
  const std::string port = std::to_string(ClosedPort());
  const std::string cases[] = {
      "postgres://ovrin:" + secret + "@127.0.0.1:" + port + "/db?sslmode=disable",
      "host=127.0.0.1 port=" + port + " user=ovrin password=" + secret + " sslmode=disable",
      // Unescaped '/' in the password: libpq reads part of it as the port.
      "postgres://ovrin:" + secret + "/x@127.0.0.1:" + port + "/db",
      "postgres://ovrin:%zz" + secret + "@127.0.0.1:" + port + "/db",
      "postgres://ovrin:" + secret + "@127.0.0.1:" + port + "/db?sslmode=bogus",
      "postgres://ovrin:" + secret + "@127.0.0.1:" + port + "/db?no_such_option=1",
  };
  for (const auto& dsn : cases) {
    const auto start = Clock::now();
    auto conn = driver_->Open(bg_, dsn);
    ASSERT_FALSE(conn.has_value());
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(conn.error().Message().find(secret), std::string::npos) << conn.error().Message();
    EXPECT_EQ(conn.error().Message().find("s3cr3t"), std::string::npos) << conn.error().Message();
    if (auto checked = driver_->CheckDSN(dsn); !checked) {
      EXPECT_EQ(checked.error().Message().find("s3cr3t"), std::string::npos);
    }
  }
}

TEST_P(PgTest, DeadlineBoundsAConnectToAServerThatNeverAnswers) {
  // A listener that is never accepted from: the handshake completes in the
  // kernel, and the startup message is never answered.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string dsn = "postgres://ovrin:pw@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                          "/db?sslmode=disable";

  auto timed = ctx::WithTimeout(bg_, 150ms);
  const auto start = Clock::now();
  auto conn = driver_->Open(timed.context, dsn);
  ::close(fd);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(errors::Is(conn.error(), ctx::ErrDeadlineExceeded)) << conn.error().Message();
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST_P(PgTest, ServesTheConnectionPool) {
  auto db =
      Database::Open(driver_, dsn_, PoolOptions{.max_open = 2, .max_idle = 2, .max_lifetime = {}});
  ASSERT_TRUE(db->Ping(bg_));
  const std::string table = schema_ + ".p";
  ASSERT_TRUE(db->Exec(
      bg_, "CREATE TABLE " + table + " (id text PRIMARY KEY, at timestamptz DEFAULT now())"));
  {
    auto tx = db->Begin(bg_);
    ASSERT_TRUE(tx.has_value()) << tx.error().Message();
    ASSERT_TRUE(tx->Exec(bg_, "INSERT INTO " + table + " (id) VALUES ($1)", {"a"}));
    ASSERT_TRUE(tx->Commit(bg_));
  }
  auto row = db->QueryRow(bg_, "SELECT id, at FROM " + table + " WHERE id = $1", {"a"});
  ASSERT_TRUE(row.has_value()) << row.error().Message();
  EXPECT_EQ(row->Text(0), "a");
  // now() read as UTC agrees with our clock.
  EXPECT_LT(std::abs(row->Time(1).UnixSeconds() - Time::Now().UnixSeconds()), 60);
  auto none = db->QueryRow(bg_, "SELECT id FROM " + table + " WHERE id = $1", {"zz"});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(errors::Is(none.error(), ErrNoRows));
  auto dup = db->Exec(bg_, "INSERT INTO " + table + " (id) VALUES ($1)", {"a"});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(SQLState(dup.error()), "23505");
  ASSERT_TRUE(db->Close());
}

}  // namespace
}  // namespace ovrin::sql::postgres
