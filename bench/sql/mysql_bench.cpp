// The MySQL-protocol driver against MariaDB Connector/C used directly, on the
// server named by OVRIN_TEST_MYSQL_DSN (scripts/test-services start):
//   - a one-row primary-key read through our Conn (cached prepared
//     statement, non-blocking calls under a context) against the same read
//     on one statement prepared once with the blocking API;
//   - the same read when every statement text is new, so that each
//     execution is a prepare, an execute and (by eviction) a close, through
//     our Conn and directly.
// After the runs it prints the ratios as key=value lines.

#include <benchmark/benchmark.h>
#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/sql/mysql/driver.hpp"
#include "internal/platform/sql/mysql/dsn.hpp"

namespace ovrin::sql::mysql {
namespace {

constexpr int kKeys = 1000;

const char* DSN() {
  const char* dsn = std::getenv("OVRIN_TEST_MYSQL_DSN");
  return dsn != nullptr && *dsn != '\0' ? dsn : nullptr;
}

// A blocking Connector/C session: the baseline, and the fixture's admin.
MYSQL* Connect(const Config& cfg) {
  MYSQL* m = mysql_init(nullptr);
  const unsigned int tcp = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &tcp);
  if (mysql_real_connect(m, cfg.host.c_str(), cfg.user.c_str(), cfg.password.c_str(),
                         cfg.db.c_str(), static_cast<unsigned int>(cfg.port), nullptr,
                         0) == nullptr ||
      mysql_query(m, "SET time_zone = '+00:00'") != 0) {
    mysql_close(m);
    return nullptr;
  }
  return m;
}

class Fixture {
 public:
  static Fixture* Get(benchmark::State& state) {
    static Fixture* fixture = Make();
    if (fixture == nullptr) {
      state.SkipWithError("OVRIN_TEST_MYSQL_DSN is not set or the server is unreachable");
    }
    return fixture;
  }

  [[nodiscard]] const std::string& kv() const { return kv_; }
  [[nodiscard]] const Config& cfg() const { return cfg_; }
  [[nodiscard]] const std::string& dsn() const { return dsn_; }

  ~Fixture() {
    const std::string drop = "DROP TABLE IF EXISTS " + kv_;
    mysql_query(admin_, drop.c_str());
    mysql_close(admin_);
  }

  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

 private:
  static Fixture* Make() {
    if (DSN() == nullptr) return nullptr;
    auto cfg = ParseDSN(DSN());
    if (!cfg) return nullptr;
    MYSQL* admin = Connect(*cfg);
    if (admin == nullptr) return nullptr;
    static Fixture f(*cfg, admin);
    return &f;
  }

  Fixture(Config cfg, MYSQL* admin)
      : dsn_(DSN()),
        cfg_(std::move(cfg)),
        kv_("bench_kv_" + std::to_string(::getpid())),
        admin_(admin) {
    const std::string create =
        "CREATE TABLE " + kv_ + " (id BIGINT PRIMARY KEY, body VARCHAR(255), score DOUBLE)";
    const std::string fill =
        "INSERT INTO " + kv_ +
        " WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < " +
        std::to_string(kKeys) + ") SELECT n, CONCAT('memory body number ', n), n * 0.5 FROM s";
    mysql_query(admin_, create.c_str());
    mysql_query(admin_, fill.c_str());
  }

  std::string dsn_;
  Config cfg_;
  std::string kv_;
  MYSQL* admin_;
};

std::string ReadQuery(const Fixture& f) {
  return "SELECT id, body, score FROM " + f.kv() + " WHERE id = ?";
}

// Each reader reads the row of one key and reports whether it got exactly it.

// Our Conn: one cached statement, a Value per column.
class ConnReader {
 public:
  // cached false: every text is new, so each read prepares, executes and
  // (by eviction) closes a statement.
  ConnReader(const Fixture& f, bool cached) : q_(ReadQuery(f)), cached_(cached), args_(1) {
    auto conn = NewDriver()->Open(ctx::Context::Background(), f.dsn());
    if (conn) conn_ = std::move(*conn);
  }
  [[nodiscard]] bool ok() const { return conn_ != nullptr; }

  bool Read(std::int64_t key) {
    args_[0] = Value(key);
    if (!cached_) text_ = q_ + " /* " + std::to_string(n_++) + " */";
    auto rows = conn_->Query(ctx::Context::Background(), cached_ ? q_ : text_, args_);
    if (!rows || !(*rows)->Next().value_or(false)) return false;
    benchmark::DoNotOptimize((*rows)->Row());
    return !(*rows)->Next().value_or(true);
  }

 private:
  std::string q_;
  std::string text_;
  bool cached_;
  std::vector<Value> args_;
  std::unique_ptr<Conn> conn_;
  std::int64_t n_ = 0;
};

// Connector/C's blocking API, fetching into fixed buffers: one statement
// prepared once, or prepared, executed and closed on every read.
class ConnectorCReader {
 public:
  ConnectorCReader(const Fixture& f, bool cached)
      : q_(ReadQuery(f)), cached_(cached), m_(Connect(f.cfg())) {
    param_.buffer_type = MYSQL_TYPE_LONGLONG;
    param_.buffer = &key_;
    out_[0].buffer_type = MYSQL_TYPE_LONGLONG;
    out_[0].buffer = &id_;
    out_[1].buffer_type = MYSQL_TYPE_STRING;
    out_[1].buffer = body_;
    out_[1].buffer_length = sizeof body_;
    out_[1].length = &body_len_;
    out_[2].buffer_type = MYSQL_TYPE_DOUBLE;
    out_[2].buffer = &score_;
    if (m_ != nullptr && cached_) stmt_ = Prepare();
  }
  ~ConnectorCReader() {
    if (stmt_ != nullptr) mysql_stmt_close(stmt_);
    if (m_ != nullptr) mysql_close(m_);
  }
  ConnectorCReader(const ConnectorCReader&) = delete;
  ConnectorCReader& operator=(const ConnectorCReader&) = delete;
  [[nodiscard]] bool ok() const { return m_ != nullptr && (!cached_ || stmt_ != nullptr); }

  bool Read(std::int64_t key) {
    key_ = key;
    MYSQL_STMT* stmt = cached_ ? stmt_ : Prepare();
    if (stmt == nullptr) return false;
    mysql_stmt_bind_param(stmt, &param_);
    bool ok = mysql_stmt_execute(stmt) == 0;
    mysql_stmt_bind_result(stmt, out_);
    ok = ok && mysql_stmt_fetch(stmt) == 0;
    benchmark::DoNotOptimize(score_);
    ok = ok && mysql_stmt_fetch(stmt) == MYSQL_NO_DATA;
    if (!cached_) mysql_stmt_close(stmt);
    return ok;
  }

 private:
  MYSQL_STMT* Prepare() {
    MYSQL_STMT* stmt = mysql_stmt_init(m_);
    if (mysql_stmt_prepare(stmt, q_.data(), q_.size()) != 0) {
      mysql_stmt_close(stmt);
      return nullptr;
    }
    return stmt;
  }

  std::string q_;
  bool cached_;
  MYSQL* m_;
  MYSQL_STMT* stmt_ = nullptr;
  long long key_ = 0;
  long long id_ = 0;
  char body_[256] = {};
  unsigned long body_len_ = 0;
  double score_ = 0;
  MYSQL_BIND param_{};
  MYSQL_BIND out_[3] = {};
};

template <class Reader>
void Loop(benchmark::State& state, Reader& reader) {
  if (!reader.ok()) {
    state.SkipWithError("connect or prepare failed");
    return;
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    if (!reader.Read(n++ % kKeys + 1)) {
      state.SkipWithError("read failed");
      return;
    }
  }
}

void BM_PKRead_Conn(benchmark::State& state) {
  if (auto* f = Fixture::Get(state)) {
    ConnReader r(*f, true);
    Loop(state, r);
  }
}
void BM_PKRead_ConnectorC(benchmark::State& state) {
  if (auto* f = Fixture::Get(state)) {
    ConnectorCReader r(*f, true);
    Loop(state, r);
  }
}
void BM_PKRead_Conn_Uncached(benchmark::State& state) {
  if (auto* f = Fixture::Get(state)) {
    ConnReader r(*f, false);
    Loop(state, r);
  }
}
void BM_PKRead_ConnectorC_Uncached(benchmark::State& state) {
  if (auto* f = Fixture::Get(state)) {
    ConnectorCReader r(*f, false);
    Loop(state, r);
  }
}

// The machine's other load comes and goes faster than one benchmark lasts,
// so ratios come from these: blocks of reads by the two readers alternate
// (in alternating order), and the ratio is the median of the blocks' ratios.
template <class A, class B>
void Paired(benchmark::State& state, A& a, B& b) {
  if (!a.ok() || !b.ok()) {
    state.SkipWithError("connect or prepare failed");
    return;
  }
  constexpr int kBlock = 32;
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratios;
  std::int64_t n = 0;
  bool a_first = true;
  for (auto _ : state) {
    Clock::duration ta{};
    Clock::duration tb{};
    for (int pass = 0; pass < 2; ++pass) {
      const bool run_a = (pass == 0) == a_first;
      const auto t0 = Clock::now();
      for (int i = 0; i < kBlock; ++i) {
        const std::int64_t key = (n + i) % kKeys + 1;
        if (!(run_a ? a.Read(key) : b.Read(key))) {
          state.SkipWithError("read failed");
          return;
        }
      }
      (run_a ? ta : tb) += Clock::now() - t0;
    }
    n += kBlock;
    a_first = !a_first;
    ratios.push_back(std::chrono::duration<double>(ta).count() /
                     std::chrono::duration<double>(tb).count());
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
}

void BM_Ratio_Conn_vs_ConnectorC(benchmark::State& state) {
  if (auto* f = Fixture::Get(state)) {
    ConnReader a(*f, true);
    ConnectorCReader b(*f, true);
    Paired(state, a, b);
  }
}
void BM_Ratio_Uncached_vs_Cached(benchmark::State& state) {
  if (auto* f = Fixture::Get(state)) {
    ConnReader a(*f, false);
    ConnReader b(*f, true);
    Paired(state, a, b);
  }
}

BENCHMARK(BM_PKRead_Conn)->UseRealTime();
BENCHMARK(BM_PKRead_ConnectorC)->UseRealTime();
BENCHMARK(BM_PKRead_Conn_Uncached)->UseRealTime();
BENCHMARK(BM_PKRead_ConnectorC_Uncached)->UseRealTime();
BENCHMARK(BM_Ratio_Conn_vs_ConnectorC)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Ratio_Uncached_vs_Cached)->UseRealTime()->MinTime(2);

// Keeps each benchmark's time per iteration for the ratios: the median when
// the runs are repeated (--benchmark_repetitions), which the machine's other
// load disturbs least.
class Recorder : public benchmark::ConsoleReporter {
 public:
  Recorder() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      if (auto c = run.counters.find("ratio");
          c != run.counters.end() && run.run_type == Run::RT_Iteration) {
        ratios[name] = c->second.value;
      }
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times[name] = run.GetAdjustedRealTime();
        medians.insert(name);
      } else if (run.run_type == Run::RT_Iteration && medians.count(name) == 0) {
        times[name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::map<std::string, double> ratios;
  std::set<std::string> medians;
};

}  // namespace
}  // namespace ovrin::sql::mysql

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ovrin::sql::mysql::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  auto paired = [&](const char* key, const char* name) {
    if (auto r = recorder.ratios.find(name); r != recorder.ratios.end())
      std::cout << key << "=" << r->second << "\n";
  };
  paired("mysql.pk_read_conn_vs_connector_c",
         "BM_Ratio_Conn_vs_ConnectorC/min_time:2.000/real_time");
  std::cout << "mysql.pk_read_conn_vs_connector_c_goal=1.10\n";
  paired("mysql.pk_read_uncached_vs_cached",
         "BM_Ratio_Uncached_vs_Cached/min_time:2.000/real_time");
  return 0;
}
