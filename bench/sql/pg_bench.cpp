// The PostgreSQL driver against libpq used directly, on the server named by
// OVRIN_TEST_PG_DSN (scripts/test-services start):
//   - a one-row primary-key read: our Conn, the pool (sql::Database) and
//     libpq's PQexecParams (unnamed statement) and PQexecPrepared;
//   - 1000 single-row inserts in one transaction: ExecBatch (one pipeline)
//     against one Exec per row.
// Each benchmark runs both sides of a comparison call by call in the same
// loop (see Paired) and reports the ratio; after the runs the ratios are
// printed as key=value lines (medians when run with repetitions).
//
// On a loopback connection the kernel does the receiving side's TCP work
// and wake-up inside the sender's system calls, so each side's cost depends
// on which CPU its server process happens to run: on a small shared machine
// that moves a side by up to 3x. With OVRIN_BENCH_PIN_CPU=<n> the benchmark
// and every server process it talks to (local ones named "postgres" only)
// are pinned to CPU n, which makes the ratios repeatable to about 1%.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench/support/pin.hpp"
#include "internal/platform/sql/database.hpp"
#include "internal/platform/sql/postgres/driver.hpp"

namespace ovrin::sql::postgres {
namespace {

constexpr int kKeys = 1000;
constexpr int kInserts = 1000;

using ovrin::bench::Pin;
using ovrin::bench::PinCPU;

const char* DSN() {
  const char* dsn = std::getenv("OVRIN_TEST_PG_DSN");
  return dsn != nullptr && *dsn != '\0' ? dsn : nullptr;
}

// The tables every benchmark reads or fills, made once and dropped at exit.
class Fixture {
 public:
  static Fixture* Get(benchmark::State& state) {
    static Fixture* fixture = Make();
    if (fixture == nullptr)
      state.SkipWithError("OVRIN_TEST_PG_DSN is not set or the server is unreachable");
    return fixture;
  }

  const std::string& kv() const { return kv_; }
  const std::string& sink() const { return sink_; }
  std::shared_ptr<Driver> driver() const { return driver_; }
  std::string dsn() const { return dsn_; }

  void Run(const std::string& sql) const {
    PGresult* r = PQexec(admin_, sql.c_str());
    PQclear(r);
  }

  ~Fixture() {
    Run("DROP TABLE IF EXISTS " + kv_ + ", " + sink_);
    PQfinish(admin_);
  }

 private:
  static Fixture* Make() {
    if (DSN() == nullptr) return nullptr;
    static Fixture f;
    if (PQstatus(f.admin_) != CONNECTION_OK) return nullptr;
    return &f;
  }

  Fixture()
      : dsn_(DSN()),
        kv_("bench_kv_" + std::to_string(::getpid())),
        sink_("bench_sink_" + std::to_string(::getpid())),
        admin_(PQconnectdb(dsn_.c_str())),
        driver_(NewDriver()) {
    PQsetNoticeProcessor(
        admin_, +[](void*, const char*) {}, nullptr);
    Run("CREATE TABLE " + kv_ + " (id bigint PRIMARY KEY, body text, score double precision)");
    Run("INSERT INTO " + kv_ +
        " SELECT g, 'memory body number ' || g, g * 0.5 FROM generate_series(1, " +
        std::to_string(kKeys) + ") g");
    Run("CREATE TABLE " + sink_ + " (id bigint, body text, score double precision)");
    Run("ANALYZE " + kv_);
  }

  std::string dsn_;
  std::string kv_;
  std::string sink_;
  PGconn* admin_;
  std::shared_ptr<Driver> driver_;
};

void PinBackend(Conn& conn) {
  auto rows = conn.Query(ctx::Context::Background(), "SELECT pg_backend_pid()", {});
  if (!rows || !(*rows)->Next().value_or(false)) return;
  Pin(static_cast<int>(Row((*rows)->Row()).Int(0)));
  (void)(*rows)->Close();
}

std::string PointQuery(const Fixture& f) {
  return "SELECT id, body, score FROM " + f.kv() + " WHERE id = $1";
}

using Clock = std::chrono::steady_clock;

// Runs two ways of doing the same thing call by call, alternating which goes
// first, and times each side: both see the same load, which on a shared
// machine matters more than anything else. Sets the per-call times and the
// ratio b/a as counters.
std::chrono::nanoseconds ThreadCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

template <class A, class B>
void Paired(benchmark::State& state, A&& a, B&& b) {
  Clock::duration ta{}, tb{};
  std::chrono::nanoseconds ca{}, cb{};
  bool a_first = true;
  for (auto _ : state) {
    const auto timed = [&](auto& fn, Clock::duration& total, std::chrono::nanoseconds& cpu) {
      const auto start = Clock::now();
      const auto cpu_start = ThreadCPU();
      const bool ok = fn();
      cpu += ThreadCPU() - cpu_start;
      total += Clock::now() - start;
      return ok;
    };
    const bool ok =
        a_first ? timed(a, ta, ca) && timed(b, tb, cb) : timed(b, tb, cb) && timed(a, ta, ca);
    a_first = !a_first;
    if (!ok) {
      state.SkipWithError("a call failed");
      return;
    }
  }
  const auto n = static_cast<double>(state.iterations());
  const auto us = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / n;
  };
  state.counters["a_us"] = us(ta);
  state.counters["b_us"] = us(tb);
  state.counters["ratio"] = us(tb) / us(ta);
  // Time on the client's CPU alone: what the driver itself costs, and
  // steadier than the wall clock when other work shares the machine.
  state.counters["a_cpu_us"] = us(ca);
  state.counters["b_cpu_us"] = us(cb);
  state.counters["cpu_ratio"] = us(cb) / us(ca);
}

// One-row reads through libpq, blocking as an application using it alone
// would.
class LibpqReader {
 public:
  LibpqReader(const Fixture& f, bool prepared)
      : pg_(PQconnectdb(f.dsn().c_str())), query_(PointQuery(f)) {
    if (prepared) PQclear(PQprepare(pg_, "point", query_.c_str(), 0, nullptr));
    Pin(PQbackendPID(pg_));
    prepared_ = prepared;
  }
  LibpqReader(const LibpqReader&) = delete;
  LibpqReader& operator=(const LibpqReader&) = delete;
  ~LibpqReader() { PQfinish(pg_); }

  bool operator()() {
    const std::string key = std::to_string(i_++ % kKeys + 1);
    const char* values[1] = {key.c_str()};
    PGresult* r = prepared_
                      ? PQexecPrepared(pg_, "point", 1, values, nullptr, nullptr, 0)
                      : PQexecParams(pg_, query_.c_str(), 1, nullptr, values, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    if (ok) benchmark::DoNotOptimize(PQgetvalue(r, 0, 1));
    PQclear(r);
    return ok;
  }

 private:
  PGconn* pg_;
  std::string query_;
  bool prepared_ = false;
  std::int64_t i_ = 0;
};

// The same reads through our Conn, as the pool's callers make them.
class ConnReader {
 public:
  ConnReader(const Fixture& f, std::size_t cache, bool deadline)
      : conn_(NewDriver(Options{cache})->Open(ctx::Context::Background(), f.dsn())),
        query_(PointQuery(f)),
        deadline_(deadline) {
    if (conn_) PinBackend(**conn_);
  }

  [[nodiscard]] bool ok() const { return conn_.has_value(); }

  bool operator()() {
    const auto bg = ctx::Context::Background();
    // A request's context carries a deadline.
    auto timed =
        deadline_ ? ctx::WithTimeout(bg, std::chrono::seconds(10)) : ctx::CancelableContext{bg, {}};
    const Value key(i_++ % kKeys + 1);
    auto rows = (*conn_)->Query(timed.context, query_, std::span<const Value>(&key, 1));
    if (!rows || !(*rows)->Next().value_or(false)) return false;
    benchmark::DoNotOptimize((*rows)->Row()[1]);
    return (*rows)->Close().has_value();
  }

 private:
  errors::Result<std::unique_ptr<Conn>> conn_;
  std::string query_;
  bool deadline_;
  std::int64_t i_ = 0;
};

void PointRead(benchmark::State& state, bool libpq_prepared, std::size_t cache, bool deadline) {
  auto* f = Fixture::Get(state);
  if (f == nullptr) return;
  LibpqReader libpq(*f, libpq_prepared);
  ConnReader conn(*f, cache, deadline);
  if (!conn.ok()) {
    state.SkipWithError("cannot connect");
    return;
  }
  Paired(state, libpq, conn);
}

// a and b: PQexecParams on two sessions. Not a comparison: how far from 1
// identical sides land on this machine, the noise floor of the others.
void BM_PointRead_LibpqVsLibpq(benchmark::State& state) {
  auto* f = Fixture::Get(state);
  if (f == nullptr) return;
  LibpqReader a(*f, false);
  LibpqReader b(*f, false);
  Paired(state, a, b);
}

// a: PQexecParams, b: our Conn with its statement cache (the default).
void BM_PointRead_LibpqVsConn(benchmark::State& state) {
  PointRead(state, false, Options{}.statement_cache, false);
}
// a: PQexecPrepared, b: our Conn with its statement cache: the same protocol on both sides.
void BM_PointRead_LibpqPreparedVsConn(benchmark::State& state) {
  PointRead(state, true, Options{}.statement_cache, false);
}
// a: PQexecParams, b: our Conn sending unnamed statements: the same protocol on both sides.
void BM_PointRead_LibpqVsConnUnnamed(benchmark::State& state) {
  PointRead(state, false, 0, false);
}
// a: PQexecParams, b: our Conn under a context with a deadline, made per call.
void BM_PointRead_LibpqVsConnWithDeadline(benchmark::State& state) {
  PointRead(state, false, Options{}.statement_cache, true);
}

// a: PQexecParams, b: sql::Database::QueryRow (pool, lease, row copy).
void BM_PointRead_LibpqVsDatabase(benchmark::State& state) {
  auto* f = Fixture::Get(state);
  if (f == nullptr) return;
  LibpqReader libpq(*f, false);
  auto db = Database::Open(f->driver(), f->dsn(),
                           PoolOptions{.max_open = 4, .max_idle = 4, .max_lifetime = {}});
  const auto bg = ctx::Context::Background();
  // Calls one at a time reuse the one idle session.
  if (auto pid = db->QueryRow(bg, "SELECT pg_backend_pid()")) Pin(static_cast<int>(pid->Int(0)));
  const std::string query = PointQuery(*f);
  std::int64_t i = 0;
  Paired(state, libpq, [&] {
    auto row = db->QueryRow(bg, query, {Value(i++ % kKeys + 1)});
    if (row) benchmark::DoNotOptimize(row->Values());
    return row.has_value();
  });
  (void)db->Close();
}

// a: 1000 inserts in one ExecBatch, b: 1000 Execs; each in a transaction.
void BM_Insert1000_BatchVsOneByOne(benchmark::State& state) {
  auto* f = Fixture::Get(state);
  if (f == nullptr) return;
  const auto bg = ctx::Context::Background();
  auto conn = f->driver()->Open(bg, f->dsn());
  if (!conn) {
    state.SkipWithError(conn.error().Message().c_str());
    return;
  }
  std::vector<std::vector<Value>> lists;
  for (int i = 0; i < kInserts; ++i)
    lists.push_back({i, "inserted body " + std::to_string(i), i * 0.25});
  const std::string insert = "INSERT INTO " + f->sink() + " (id, body, score) VALUES ($1, $2, $3)";
  Conn& c = **conn;
  PinBackend(c);
  // The sink has no index, so its growth over the run costs neither side.
  const auto in_tx = [&](auto&& body) {
    return c.Begin(bg).has_value() && body() && c.Commit(bg).has_value();
  };
  Paired(
      state, [&] { return in_tx([&] { return c.ExecBatch(bg, insert, lists).has_value(); }); },
      [&] {
        return in_tx([&] {
          for (const auto& list : lists) {
            if (!c.Exec(bg, insert, list)) return false;
          }
          return true;
        });
      });
}

BENCHMARK(BM_PointRead_LibpqVsLibpq)->MinTime(3.0);
BENCHMARK(BM_PointRead_LibpqVsConn)->MinTime(3.0);
BENCHMARK(BM_PointRead_LibpqPreparedVsConn)->MinTime(3.0);
BENCHMARK(BM_PointRead_LibpqVsConnUnnamed)->MinTime(3.0);
BENCHMARK(BM_PointRead_LibpqVsConnWithDeadline)->MinTime(3.0);
BENCHMARK(BM_PointRead_LibpqVsDatabase)->MinTime(3.0);
BENCHMARK(BM_Insert1000_BatchVsOneByOne)->MinTime(5.0)->Unit(benchmark::kMillisecond);

// Prints the runs as the console does, then each pair's ratio as a
// key=value line.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      auto it = run.counters.find("ratio");
      if (it == run.counters.end()) continue;
      const std::string name = run.benchmark_name();
      const std::string base = name.substr(0, name.find('/'));
      if (median || !medians_.contains(base)) ratios_[base] = it->second.value;
      if (median) medians_.insert(base);
    }
  }

  void PrintRatios() const {
    const struct {
      const char* bench;
      const char* key;
      const char* goal;
    } lines[] = {
        {"BM_PointRead_LibpqVsLibpq", "pg.point_read.libpq_over_libpq", "1.00: the noise floor"},
        {"BM_PointRead_LibpqVsConn", "pg.point_read.conn_over_libpq", "<= 1.10"},
        {"BM_PointRead_LibpqPreparedVsConn", "pg.point_read.conn_over_libpq_prepared", "<= 1.10"},
        {"BM_PointRead_LibpqVsConnUnnamed", "pg.point_read.conn_unnamed_over_libpq", "<= 1.10"},
        {"BM_PointRead_LibpqVsConnWithDeadline", "pg.point_read.conn_with_deadline_over_libpq",
         "<= 1.10"},
        {"BM_PointRead_LibpqVsDatabase", "pg.point_read.database_over_libpq", "<= 1.10"},
        {"BM_Insert1000_BatchVsOneByOne", "pg.insert1000.one_by_one_over_batch", ">= 5"},
    };
    for (const auto& line : lines) {
      auto it = ratios_.find(line.bench);
      if (it != ratios_.end())
        std::cout << line.key << "=" << it->second << "  (goal " << line.goal << ")\n";
    }
  }

 private:
  std::map<std::string, double> ratios_;
  std::set<std::string> medians_;
};

}  // namespace
}  // namespace ovrin::sql::postgres

int main(int argc, char** argv) {
  ovrin::sql::postgres::Pin(0);
  if (auto cpu = ovrin::sql::postgres::PinCPU()) std::cout << "pinned to CPU " << *cpu << "\n";
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ovrin::sql::postgres::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
