// The PostgreSQL memory repository against the same work done without it, on
// a database of its own made on the server named by OVRIN_TEST_PG_DSN
// (scripts/test-services start) and dropped at the end:
//   - BulkCreate: 10,000 memories (~200-byte content, two tags, a small
//     metadata object, a 1536-dimension embedding) in calls of 100, against
//       * COPY ... FROM STDIN (text format) through libpq, one COPY per batch
//         of 100 inside BEGIN/COMMIT (what BulkCreate is compared with), and
//         one COPY of all 10,000 rows (reported beside it);
//       * the same INSERT sent one statement at a time: a transaction per
//         batch of 100 with one Tx::Exec per memory through the sql layer
//         (and, for reference, the same with the vectors sent as text).
//     Every side starts from the same domain::Memory records, so turning
//     them into parameters or COPY text (the vectors above all) is timed on
//     every side. The same three ways without embeddings come along as a
//     diagnosis: with the vectors the server's per-row work is far larger
//     than a round trip, so little is left for pipelining to save. Each
//     variant also reports the client's and the sessions' CPU time, and the
//     client's time to write the 10,000 vector texts is measured on its own.
//     The
//     table is emptied (and checkpointed) before each variant, outside the
//     timings; the variants take turns over several rounds, each round
//     starting with the next one, and the figures are medians over the
//     rounds.
//   - List (a page of 50 under a type and agent filter that about half of
//     10,000 memories pass) and VectorSearch (limit 10, no filter) against the
//     same statements with the same arguments through a bare Conn of the
//     postgres driver and through libpq's PQexecPrepared, every column of
//     every row read. The three sides run call by call in one loop, taking
//     turns at going first; the figures are median latencies.
// The figures are printed at the end as key=value lines, each ratio followed
// by a line giving its goal.
//
// With OVRIN_BENCH_PIN_CPU=<n> this process and every session of the bench
// database (local processes named "postgres" only) run on CPU n, as in
// pg_bench: on a loopback connection the scheduler's placement of the two
// ends otherwise moves each side by more than the differences measured.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/types.hpp"
#include "internal/platform/json/writer.hpp"
#include "bench/support/pin.hpp"
#include "internal/platform/sql/database.hpp"
#include "internal/platform/sql/postgres/driver.hpp"
#include "internal/platform/uuid/uuid.hpp"
#include "internal/repository/postgres/memory_repo.hpp"
#include "internal/repository/repository.hpp"
#include "internal/service/tenant_schema.hpp"

namespace ovrin::repository {
namespace {

constexpr std::size_t kMemories = 10'000;
constexpr std::size_t kBatch = 100;
constexpr std::size_t kDims = 1536;
constexpr int kBulkRounds = 5;
constexpr int kListRuns = 200;
constexpr int kSearchRuns = 50;
constexpr std::int64_t kPage = 50;
constexpr std::int64_t kSearchLimit = 10;

// The repository's statements, written out for the sides that go without it.
constexpr std::string_view kColumns =
    "id, content, source, tags, metadata, memory_type, agent_id, session_id, state, "
    "version, updated_by, created_at, updated_at, superseded_by";
const std::string kInsert =
    "INSERT INTO memories (id, content, source, tags, metadata, embedding, memory_type, agent_id, "
    "session_id, state, version, updated_by, created_at, updated_at)\n"
    "\tVALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, 'active', $10, $11, NOW(), NOW())";
constexpr std::string_view kListWhere = "state = 'active' AND memory_type = $1 AND agent_id = $2";
const std::string kListCount = "SELECT COUNT(*) FROM memories WHERE " + std::string(kListWhere);
const std::string kListPage = "SELECT " + std::string(kColumns) + " FROM memories WHERE " +
                              std::string(kListWhere) + " ORDER BY updated_at DESC LIMIT $3 OFFSET $4";
const std::string kVectorSearch = "SELECT " + std::string(kColumns) +
                                  ", embedding <=> $1 AS distance\n"
                                  "\tFROM memories\n"
                                  "\tWHERE state = 'active' AND embedding IS NOT NULL\n"
                                  "\tORDER BY embedding <=> $1\n"
                                  "\tLIMIT $2";
// created_at and updated_at are left to their default, NOW(), as the insert
// sets them.
constexpr const char* kCopy =
    "COPY memories (id, content, source, tags, metadata, embedding, memory_type, agent_id, "
    "session_id, state, version, updated_by) FROM STDIN";

// ---------------------------------------------------------------------------
// Pinning (bench/support/pin.hpp).

using ovrin::bench::Pin;
using ovrin::bench::PinCPU;

// ---------------------------------------------------------------------------
// Timing.

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds ThreadCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Wall and client-CPU time of one call, in microseconds.
struct Sample {
  double wall_us = 0;
  double cpu_us = 0;
};

template <class Fn>
Sample Measure(Fn&& fn, bool& ok) {
  const auto start = Clock::now();
  const auto cpu_start = ThreadCPU();
  ok = fn();
  const auto cpu = ThreadCPU() - cpu_start;
  const auto wall = Clock::now() - start;
  return {std::chrono::duration<double, std::micro>(wall).count(),
          std::chrono::duration<double, std::micro>(cpu).count()};
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

struct Samples {
  std::vector<double> wall_us;
  std::vector<double> cpu_us;
  void Add(const Sample& s) {
    wall_us.push_back(s.wall_us);
    cpu_us.push_back(s.cpu_us);
  }
  [[nodiscard]] double Wall() const { return Median(wall_us); }
  [[nodiscard]] double CPU() const { return Median(cpu_us); }
};

// The figures printed at the end, in the order they were set.
std::vector<std::pair<std::string, std::string>>& Figures() {
  static std::vector<std::pair<std::string, std::string>> figures;
  return figures;
}

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

void Figure(const std::string& key, double value, int decimals = 1) {
  Figures().emplace_back(key, Fixed(value, decimals));
}

// A ratio and its goal line: at_least tells which side of the goal is met.
void RatioFigure(const std::string& key, double ratio, double goal, bool at_least) {
  Figures().emplace_back(key, Fixed(ratio, 3));
  const bool met = at_least ? ratio >= goal : ratio <= goal;
  Figures().emplace_back(key + ".goal",
                         std::string(at_least ? ">= " : "<= ") + Fixed(goal, 2) + (met ? " met" : " MISSED"));
}

void ReferenceRatio(const std::string& key, double ratio) {
  Figures().emplace_back(key, Fixed(ratio, 3));
  Figures().emplace_back(key + ".goal", "none (reference)");
}

// ---------------------------------------------------------------------------
// The memories.

// pgvector's text form: each value the shortest plain decimal that reads
// back as the same float.
void AppendVector(std::string& out, const std::vector<float>& v) {
  out.push_back('[');
  char buf[64];
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(',');
    const auto res = std::to_chars(buf, buf + sizeof buf, v[i], std::chars_format::fixed);
    out.append(buf, res.ptr);
  }
  out.push_back(']');
}

std::string VectorText(const std::vector<float>& v) {
  std::string out;
  out.reserve(v.size() * 12 + 2);
  AppendVector(out, v);
  return out;
}

std::string TagsJSON(const std::vector<std::string>& tags) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const auto& tag : tags) w.String(tag);
  w.EndArray();
  return out;
}

std::vector<float> RandomVector(std::mt19937& rng) {
  // Typical of unit-length embeddings: components around 1/sqrt(1536).
  std::normal_distribution<float> component(0.0F, 0.0255F);
  std::vector<float> v(kDims);
  for (auto& x : v) x = component(rng);
  return v;
}

std::string Content(std::size_t i) {
  static constexpr std::string_view kWords[] = {
      "the",    "user",   "prefers", "dark",     "roast",  "coffee", "in",      "the",
      "morning", "and",   "works",   "on",       "the",    "billing", "service", "written",
      "in",     "go",     "with",    "postgres", "deploys", "on",    "fridays", "are",
      "avoided", "because", "of",    "weekend",  "support", "load",  "notes",   "kept",
  };
  std::string s = "Memory " + std::to_string(i) + ":";
  for (std::size_t k = i; s.size() < 200; k = k * 7 + 3) {
    s.push_back(' ');
    s.append(kWords[k % std::size(kWords)]);
  }
  s.resize(200);
  return s;
}

// n memories; with mixed, a quarter are of type "pinned" and a quarter of
// agent "a2", so half pass the {insight, a1} filter.
std::vector<domain::Memory> MakeMemories(std::size_t n, bool mixed, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<domain::Memory> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    domain::Memory m;
    m.ID = uuid::NewV4().value();
    m.Content = Content(i);
    m.Tags = {"topic-" + std::to_string(i % 10), "bench"};
    m.Metadata.text = R"({"origin":"bench","seq":)" + std::to_string(i) + "}";
    m.Embedding = RandomVector(rng);
    m.MemoryType = mixed && i % 4 == 3 ? "pinned" : "insight";
    m.AgentID = mixed && i % 4 == 2 ? "a2" : "a1";
    m.Version = 1;
    out.push_back(std::move(m));
  }
  return out;
}

enum class VectorForm {
  kAsRepository,  // as the repository binds it (pgvector's binary form)
  kText,          // pgvector's text form, as COPY's text format carries it
};

// The INSERT's parameters for m, bound as the repository binds them (or with
// the vector as text).
std::vector<sql::Value> InsertArgs(const domain::Memory& m, VectorForm form = VectorForm::kAsRepository) {
  sql::Value embedding;
  if (!m.Embedding.empty()) {
    embedding = form == VectorForm::kText ? sql::Value(VectorText(m.Embedding))
                                          : repository::postgres::vecToParam(m.Embedding);
  }
  const bool no_metadata = m.Metadata.text.empty() || m.Metadata.text == "null";
  return {m.ID,
          m.Content,
          sql::Value::TextOrNull(m.Source),
          TagsJSON(m.Tags),
          no_metadata ? sql::Value() : sql::Value(m.Metadata.text),
          embedding,
          m.MemoryType.empty() ? std::string(domain::kTypePinned) : m.MemoryType,
          sql::Value::TextOrNull(m.AgentID),
          sql::Value::TextOrNull(m.SessionID),
          m.Version,
          sql::Value::TextOrNull(m.UpdatedBy)};
}

// COPY's text format: backslash, tab and line breaks escaped; \N for NULL.
void AppendCopyText(std::string& out, std::string_view s) {
  for (const char c : s) {
    switch (c) {
      case '\\': out.append("\\\\"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      default: out.push_back(c);
    }
  }
}

void AppendCopyOptional(std::string& out, std::string_view s) {
  if (s.empty()) {
    out.append("\\N");
  } else {
    AppendCopyText(out, s);
  }
}

void AppendCopyRow(std::string& out, const domain::Memory& m) {
  AppendCopyText(out, m.ID);
  out.push_back('\t');
  AppendCopyText(out, m.Content);
  out.push_back('\t');
  AppendCopyOptional(out, m.Source);
  out.push_back('\t');
  AppendCopyText(out, TagsJSON(m.Tags));
  out.push_back('\t');
  AppendCopyOptional(out, m.Metadata.text == "null" ? std::string_view() : m.Metadata.text);
  out.push_back('\t');
  if (m.Embedding.empty()) {
    out.append("\\N");
  } else {
    AppendVector(out, m.Embedding);
  }
  out.push_back('\t');
  AppendCopyText(out, m.MemoryType.empty() ? domain::kTypePinned : std::string_view(m.MemoryType));
  out.push_back('\t');
  AppendCopyOptional(out, m.AgentID);
  out.push_back('\t');
  AppendCopyOptional(out, m.SessionID);
  out.append("\tactive\t");
  out.append(std::to_string(m.Version));
  out.push_back('\t');
  AppendCopyOptional(out, m.UpdatedBy);
  out.push_back('\n');
}

// ---------------------------------------------------------------------------
// libpq helpers.

bool Command(PGconn* pg, const std::string& sql, std::string* error = nullptr) {
  PGresult* r = PQexec(pg, sql.c_str());
  const auto status = PQresultStatus(r);
  const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  if (!ok && error != nullptr) *error = sql + ": " + PQerrorMessage(pg);
  PQclear(r);
  return ok;
}

std::int64_t ScalarInt(PGconn* pg, const std::string& sql) {
  PGresult* r = PQexec(pg, sql.c_str());
  std::int64_t v = -1;
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) v = std::atoll(PQgetvalue(r, 0, 0));
  PQclear(r);
  return v;
}

// One COPY of the memories, the rows sent in pieces of about a megabyte as
// they are written.
bool Copy(PGconn* pg, std::span<const domain::Memory> memories) {
  PGresult* r = PQexec(pg, kCopy);
  const bool started = PQresultStatus(r) == PGRES_COPY_IN;
  PQclear(r);
  if (!started) return false;
  std::string buf;
  buf.reserve(1 << 21);
  bool sent = true;
  for (const auto& m : memories) {
    AppendCopyRow(buf, m);
    if (buf.size() >= (1 << 20)) {
      sent = sent && PQputCopyData(pg, buf.data(), static_cast<int>(buf.size())) == 1;
      buf.clear();
    }
  }
  if (!buf.empty()) sent = sent && PQputCopyData(pg, buf.data(), static_cast<int>(buf.size())) == 1;
  sent = PQputCopyEnd(pg, sent ? nullptr : "bench: sending failed") == 1 && sent;
  bool ok = sent;
  while ((r = PQgetResult(pg)) != nullptr) {
    if (PQresultStatus(r) != PGRES_COMMAND_OK) ok = false;
    PQclear(r);
  }
  return ok;
}

std::string WithDatabase(const std::string& dsn, const std::string& name) {
  const auto query = dsn.find('?');
  const auto slash = dsn.rfind('/', query);
  return dsn.substr(0, slash + 1) + name + (query == std::string::npos ? "" : dsn.substr(query));
}

// ---------------------------------------------------------------------------
// The bench database: made fresh, with the tenant memories table, dropped at
// the end.

class Fixture {
 public:
  static std::unique_ptr<Fixture> Make(std::string& error) {
    const char* dsn = std::getenv("OVRIN_TEST_PG_DSN");
    if (dsn == nullptr || *dsn == '\0') {
      error = "OVRIN_TEST_PG_DSN is not set";
      return nullptr;
    }
    auto f = std::unique_ptr<Fixture>(new Fixture(dsn));
    error = f->Setup();
    if (!error.empty()) return nullptr;
    return f;
  }

  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  ~Fixture() {
    bare_.reset();
    repo_.reset();
    if (db_) (void)db_->Close();
    db_.reset();
    if (raw_ != nullptr) PQfinish(raw_);
    if (ctl_ != nullptr) PQfinish(ctl_);
    if (created_) Command(admin_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    PQfinish(admin_);
  }

  MemoryRepo& repo() { return *repo_; }
  sql::Database& db() { return *db_; }
  sql::Conn& bare() { return *bare_; }
  PGconn* raw() { return raw_; }

  // Empties the table and writes out what the previous variant left, so
  // that no variant pays for another's pages.
  bool Reset() {
    if (!Command(ctl_, "TRUNCATE memories")) return false;
    (void)Command(ctl_, "CHECKPOINT");  // needs rights the test user has; harmless without
    return true;
  }
  std::int64_t Rows() { return ScalarInt(ctl_, "SELECT COUNT(*) FROM memories"); }
  bool VacuumAnalyze() { return Command(ctl_, "VACUUM ANALYZE memories"); }

  // Pins every session of the bench database (the pool's, the bare Conn's,
  // libpq's) to the chosen CPU.
  void PinSessions() {
    sessions_.clear();
    PGresult* r = PQexec(ctl_, "SELECT pid FROM pg_stat_activity WHERE datname = current_database()");
    if (PQresultStatus(r) == PGRES_TUPLES_OK) {
      for (int i = 0; i < PQntuples(r); ++i) sessions_.push_back(std::atoi(PQgetvalue(r, i, 0)));
    }
    PQclear(r);
    for (const int pid : sessions_) Pin(pid);
  }

  // CPU time (user and system) used so far by the sessions PinSessions
  // found, in milliseconds, at the kernel's clock-tick resolution.
  [[nodiscard]] double ServerCPUms() const {
    const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    double total = 0;
    for (const int pid : sessions_) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      // Fields after the command name, which ends at the last ')': state is
      // field 3, utime and stime fields 14 and 15.
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string field;
      double ticks = 0;
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i >= 14) ticks += std::atof(field.c_str());
      }
      total += ticks * tick_ms;
    }
    return total;
  }

  // The read benchmarks' data: 10,000 memories, half of them passing the
  // List filter, loaded once.
  std::string EnsureReadSet() {
    if (read_set_) return {};
    if (!Reset()) return "cannot empty the table";
    const auto memories = MakeMemories(kMemories, true, 7);
    for (std::size_t i = 0; i < memories.size(); i += kBatch) {
      std::vector<const domain::Memory*> batch;
      for (std::size_t k = i; k < i + kBatch && k < memories.size(); ++k) batch.push_back(&memories[k]);
      if (auto st = repo_->BulkCreate(ctx::Context::Background(), batch); !st)
        return "loading the read set: " + st.error().Message();
    }
    if (!VacuumAnalyze()) return "VACUUM ANALYZE failed";
    read_set_ = true;
    return {};
  }

 private:
  explicit Fixture(std::string server_dsn)
      : server_dsn_(std::move(server_dsn)), admin_(PQconnectdb(server_dsn_.c_str())) {
    PQsetNoticeProcessor(admin_, +[](void*, const char*) {}, nullptr);
  }

  std::string Setup() {
    if (PQstatus(admin_) != CONNECTION_OK) return std::string("cannot connect: ") + PQerrorMessage(admin_);
    name_ = "bench_mem_" + uuid::NewV4().value().substr(0, 8);
    std::string error;
    if (!Command(admin_, "CREATE DATABASE " + name_, &error)) return error;
    created_ = true;
    dsn_ = WithDatabase(server_dsn_, name_);

    const auto bg = ctx::Context::Background();
    db_ = sql::Database::Open(sql::postgres::NewDriver(), dsn_,
                              sql::PoolOptions{.max_open = 4, .max_idle = 4, .max_lifetime = {}});
    for (const auto& outcome : service::RunSchemaSteps(
             bg, *db_, service::MemorySchemaSteps({"postgres", "postgres", "", 0, true}))) {
      if (!outcome.result && !outcome.tolerated)
        return "schema step " + outcome.name + ": " + outcome.result.error().Message();
    }
    ctl_ = PQconnectdb(dsn_.c_str());
    raw_ = PQconnectdb(dsn_.c_str());
    if (PQstatus(ctl_) != CONNECTION_OK || PQstatus(raw_) != CONNECTION_OK) return "cannot connect to " + name_;
    PQsetNoticeProcessor(ctl_, +[](void*, const char*) {}, nullptr);
    // Background vacuum and analyze would land in some variants and not in
    // others; the read benchmarks vacuum and analyze once, explicitly.
    if (!Command(ctl_,
                 "ALTER TABLE memories SET (autovacuum_enabled = off, toast.autovacuum_enabled = off)",
                 &error))
      return error;

    auto bare = sql::postgres::NewDriver()->Open(bg, dsn_);
    if (!bare) return "bare conn: " + bare.error().Message();
    bare_ = std::move(*bare);
    repo_ = NewMemoryRepo("postgres", db_, "", false);
    if (auto st = db_->Ping(bg); !st) return "ping: " + st.error().Message();
    PinSessions();
    return {};
  }

  std::string server_dsn_;
  PGconn* admin_;
  std::string name_;
  std::string dsn_;
  bool created_ = false;
  PGconn* ctl_ = nullptr;  // truncation, statistics, pinning
  PGconn* raw_ = nullptr;  // the libpq sides
  std::shared_ptr<sql::Database> db_;
  std::shared_ptr<MemoryRepo> repo_;
  std::unique_ptr<sql::Conn> bare_;
  bool read_set_ = false;
  std::vector<int> sessions_;
};

Fixture* g_fixture = nullptr;
std::string g_fixture_error;

Fixture* Get(benchmark::State& state) {
  if (g_fixture == nullptr) state.SkipWithError(g_fixture_error.c_str());
  return g_fixture;
}

// ---------------------------------------------------------------------------
// BulkCreate.

// Loads all memories in batches of kBatch, one way or another.
using Loader = std::function<bool(std::span<const domain::Memory>)>;

Loader RepoLoader(Fixture& f) {
  return [&f](std::span<const domain::Memory> all) {
    std::vector<const domain::Memory*> batch;
    for (std::size_t i = 0; i < all.size(); i += kBatch) {
      batch.clear();
      for (const auto& m : all.subspan(i, std::min(kBatch, all.size() - i))) batch.push_back(&m);
      if (!f.repo().BulkCreate(ctx::Context::Background(), batch)) return false;
    }
    return true;
  };
}

Loader CopyBatchLoader(Fixture& f) {
  return [&f](std::span<const domain::Memory> all) {
    for (std::size_t i = 0; i < all.size(); i += kBatch) {
      if (!Command(f.raw(), "BEGIN")) return false;
      if (!Copy(f.raw(), all.subspan(i, std::min(kBatch, all.size() - i)))) {
        Command(f.raw(), "ROLLBACK");
        return false;
      }
      if (!Command(f.raw(), "COMMIT")) return false;
    }
    return true;
  };
}

Loader CopyAllLoader(Fixture& f) {
  return [&f](std::span<const domain::Memory> all) { return Copy(f.raw(), all); };
}

Loader OneByOneLoader(Fixture& f, VectorForm form = VectorForm::kAsRepository) {
  return [&f, form](std::span<const domain::Memory> all) {
    const auto bg = ctx::Context::Background();
    for (std::size_t i = 0; i < all.size(); i += kBatch) {
      auto tx = f.db().Begin(bg);
      if (!tx) return false;
      for (const auto& m : all.subspan(i, std::min(kBatch, all.size() - i))) {
        const auto args = InsertArgs(m, form);
        if (!tx->Exec(bg, kInsert, args)) return false;
      }
      if (!tx->Commit(bg)) return false;
    }
    return true;
  };
}

void BM_BulkCreate(benchmark::State& state) {
  auto* f = Get(state);
  if (f == nullptr) return;
  const auto memories = MakeMemories(kMemories, false, 1);
  // The same memories without embeddings: what the per-row cost is without
  // the vectors, and so how much of it pipelining can save.
  auto vectorless = memories;
  for (auto& m : vectorless) m.Embedding.clear();
  f->PinSessions();

  struct Variant {
    std::string key;  // under memory_repo.bulk_create
    Loader load;
    const std::vector<domain::Memory>* data;
    Samples samples;
    std::vector<double> server_ms;
  };
  std::vector<Variant> variants;
  const auto add = [&](std::string key, Loader load, const std::vector<domain::Memory>& data) {
    variants.push_back({std::move(key), std::move(load), &data, {}, {}});
  };
  add("", RepoLoader(*f), memories);
  add("copy_batch100", CopyBatchLoader(*f), memories);
  add("copy_all", CopyAllLoader(*f), memories);
  add("one_by_one", OneByOneLoader(*f), memories);
  add("one_by_one.text_vectors", OneByOneLoader(*f, VectorForm::kText), memories);
  add("no_embedding", RepoLoader(*f), vectorless);
  add("no_embedding.copy_batch100", CopyBatchLoader(*f), vectorless);
  add("no_embedding.one_by_one", OneByOneLoader(*f), vectorless);
  // The client's cost of writing the vector texts alone, which COPY's text
  // format and the text-vector variant pay.
  Samples vector_text;

  int round = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < variants.size(); ++k) {
      auto& v = variants[(k + static_cast<std::size_t>(round)) % variants.size()];
      if (!f->Reset()) {
        state.SkipWithError("cannot empty the table");
        return;
      }
      const double server_before = f->ServerCPUms();
      bool ok = false;
      const auto sample = Measure([&] { return v.load(*v.data); }, ok);
      v.server_ms.push_back(f->ServerCPUms() - server_before);
      if (!ok || f->Rows() != static_cast<std::int64_t>(kMemories)) {
        state.SkipWithError(("bulk_create " + v.key + " did not store every memory").c_str());
        return;
      }
      v.samples.Add(sample);
    }
    bool ok = false;
    vector_text.Add(Measure(
        [&] {
          for (const auto& m : memories) benchmark::DoNotOptimize(VectorText(m.Embedding));
          return true;
        },
        ok));
    ++round;
  }

  std::map<std::string, double> per_s;
  for (const auto& v : variants) {
    const double wall_us = v.samples.Wall();
    per_s[v.key] = static_cast<double>(kMemories) / (wall_us / 1e6);
    const std::string key = "memory_repo.bulk_create" + (v.key.empty() ? "" : "." + v.key);
    Figure(key + ".per_s", per_s[v.key], 0);
    Figure(key + ".ms", wall_us / 1e3);
    Figure(key + ".client_cpu_ms", v.samples.CPU() / 1e3);
    // The sessions' own CPU (clock ticks of the postgres processes serving
    // the bench database); WAL writing and checkpoints are not in it.
    Figure(key + ".server_cpu_ms", Median(v.server_ms));
    state.counters[(v.key.empty() ? "repo" : v.key) + "_per_s"] = per_s[v.key];
  }
  Figure("memory_repo.bulk_create.vector_text_ms", vector_text.Wall() / 1e3);
  RatioFigure("memory_repo.bulk_create.vs_copy", per_s[""] / per_s["copy_batch100"], 0.3, true);
  ReferenceRatio("memory_repo.bulk_create.vs_copy_all", per_s[""] / per_s["copy_all"]);
  RatioFigure("memory_repo.bulk_create.vs_one_by_one", per_s[""] / per_s["one_by_one"], 5.0, true);
  ReferenceRatio("memory_repo.bulk_create.no_embedding.vs_copy",
                 per_s["no_embedding"] / per_s["no_embedding.copy_batch100"]);
  ReferenceRatio("memory_repo.bulk_create.no_embedding.vs_one_by_one",
                 per_s["no_embedding"] / per_s["no_embedding.one_by_one"]);
  state.counters["vs_copy"] = per_s[""] / per_s["copy_batch100"];
  state.counters["vs_one_by_one"] = per_s[""] / per_s["one_by_one"];
}

// ---------------------------------------------------------------------------
// List and VectorSearch.

// Reads every column of every row of a bare Conn's query; the number of rows.
std::optional<std::size_t> ReadAll(sql::Conn& conn, const std::string& query, std::span<const sql::Value> args) {
  auto rows = conn.Query(ctx::Context::Background(), query, args);
  if (!rows) return std::nullopt;
  std::size_t n = 0;
  for (;;) {
    auto next = (*rows)->Next();
    if (!next) return std::nullopt;
    if (!*next) break;
    for (const auto& v : (*rows)->Row()) benchmark::DoNotOptimize(v);
    ++n;
  }
  return n;
}

// The same through libpq, with a statement prepared once.
std::optional<int> ReadAll(PGconn* pg, const char* name, const std::vector<std::string>& args) {
  std::vector<const char*> values;
  for (const auto& a : args) values.push_back(a.c_str());
  PGresult* r = PQexecPrepared(pg, name, static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0);
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    PQclear(r);
    return std::nullopt;
  }
  const int n = PQntuples(r);
  const int cols = PQnfields(r);
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < cols; ++c) {
      benchmark::DoNotOptimize(PQgetvalue(r, i, c));
      benchmark::DoNotOptimize(PQgetlength(r, i, c));
    }
  }
  PQclear(r);
  return n;
}

bool Prepare(PGconn* pg, const char* name, const std::string& query) {
  PGresult* r = PQprepare(pg, name, query.c_str(), 0, nullptr);
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  return ok;
}

// Runs the three sides call by call, each iteration starting with the next
// side, after a few calls of each to warm caches; fills one Samples per side.
bool Interleave(benchmark::State& state, Fixture& f, const std::function<bool(int)>* sides,
                Samples* samples) {
  for (int i = 0; i < 5; ++i) {
    for (int s = 0; s < 3; ++s) {
      if (!sides[s](i)) return false;
    }
  }
  f.PinSessions();
  int iteration = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      const int s = (k + iteration) % 3;
      bool ok = false;
      const auto sample = Measure([&] { return sides[s](iteration); }, ok);
      if (!ok) return false;
      samples[s].Add(sample);
    }
    ++iteration;
  }
  return true;
}

void ReportRead(benchmark::State& state, const std::string& key, const Samples* samples) {
  const double repo = samples[0].Wall();
  const double bare = samples[1].Wall();
  const double libpq = samples[2].Wall();
  Figure(key + ".median_us", repo);
  Figure(key + ".bare_median_us", bare);
  Figure(key + ".libpq_median_us", libpq);
  Figure(key + ".client_cpu_us", samples[0].CPU());
  Figure(key + ".bare_client_cpu_us", samples[1].CPU());
  Figure(key + ".libpq_client_cpu_us", samples[2].CPU());
  RatioFigure(key + ".vs_bare", repo / bare, 1.10, false);
  ReferenceRatio(key + ".vs_libpq", repo / libpq);
  state.counters["repo_us"] = repo;
  state.counters["bare_us"] = bare;
  state.counters["libpq_us"] = libpq;
  state.counters["vs_bare"] = repo / bare;
}

void BM_List(benchmark::State& state) {
  auto* f = Get(state);
  if (f == nullptr) return;
  if (auto error = f->EnsureReadSet(); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  if (!Prepare(f->raw(), "list_count", kListCount) || !Prepare(f->raw(), "list_page", kListPage)) {
    state.SkipWithError("cannot prepare the libpq statements");
    return;
  }
  const auto bg = ctx::Context::Background();
  domain::MemoryFilter filter;
  filter.MemoryType = "insight";
  filter.AgentID = "a1";
  filter.Limit = kPage;
  const std::vector<sql::Value> count_args{"insight", "a1"};
  const std::vector<sql::Value> page_args{"insight", "a1", kPage, std::int64_t{0}};
  const std::vector<std::string> libpq_count_args{"insight", "a1"};
  const std::vector<std::string> libpq_page_args{"insight", "a1", std::to_string(kPage), "0"};

  std::int64_t total = -1;
  const std::function<bool(int)> sides[3] = {
      [&](int) {
        auto page = f->repo().List(bg, filter);
        if (!page || page->memories.size() != static_cast<std::size_t>(kPage)) return false;
        total = page->total;
        benchmark::DoNotOptimize(page->memories.data());
        return true;
      },
      [&](int) {
        return ReadAll(f->bare(), kListCount, count_args) == 1u &&
               ReadAll(f->bare(), kListPage, page_args) == static_cast<std::size_t>(kPage);
      },
      [&](int) {
        return ReadAll(f->raw(), "list_count", libpq_count_args) == 1 &&
               ReadAll(f->raw(), "list_page", libpq_page_args) == static_cast<int>(kPage);
      },
  };
  Samples samples[3];
  if (!Interleave(state, *f, sides, samples)) {
    state.SkipWithError("a List call failed");
    return;
  }
  Figure("memory_repo.list.total", static_cast<double>(total), 0);
  ReportRead(state, "memory_repo.list", samples);
}

void BM_VectorSearch(benchmark::State& state) {
  auto* f = Get(state);
  if (f == nullptr) return;
  if (auto error = f->EnsureReadSet(); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  if (!Prepare(f->raw(), "vector_search", kVectorSearch)) {
    state.SkipWithError("cannot prepare the libpq statement");
    return;
  }
  const auto bg = ctx::Context::Background();
  std::mt19937 rng(11);
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 8; ++i) queries.push_back(RandomVector(rng));
  const auto query = [&](int i) -> const std::vector<float>& {
    return queries[static_cast<std::size_t>(i) % queries.size()];
  };

  // The three sides must find the same memories.
  {
    auto found = f->repo().VectorSearch(bg, query(0), {}, kSearchLimit);
    const std::vector<sql::Value> args{repository::postgres::vecToParam(query(0)), kSearchLimit};
    auto rows = f->bare().Query(bg, kVectorSearch, args);
    std::vector<std::string> bare_ids;
    while (rows && (*rows)->Next().value_or(false)) bare_ids.push_back(sql::Row((*rows)->Row()).Text(0));
    std::vector<std::string> repo_ids;
    if (found) {
      for (const auto& m : *found) repo_ids.push_back(m.ID);
    }
    if (!found || repo_ids != bare_ids || repo_ids.size() != static_cast<std::size_t>(kSearchLimit)) {
      state.SkipWithError("the repository and the bare statement disagree");
      return;
    }
  }

  // The bare and libpq sides turn the query vector into its parameter in
  // the call, as the repository must (the bare side in the repository's
  // binary form, libpq as text).
  const std::function<bool(int)> sides[3] = {
      [&](int i) {
        auto found = f->repo().VectorSearch(bg, query(i), {}, kSearchLimit);
        if (!found || found->size() != static_cast<std::size_t>(kSearchLimit)) return false;
        benchmark::DoNotOptimize(found->data());
        return true;
      },
      [&](int i) {
        const std::vector<sql::Value> args{repository::postgres::vecToParam(query(i)), kSearchLimit};
        return ReadAll(f->bare(), kVectorSearch, args) == static_cast<std::size_t>(kSearchLimit);
      },
      [&](int i) {
        const std::vector<std::string> args{VectorText(query(i)), std::to_string(kSearchLimit)};
        return ReadAll(f->raw(), "vector_search", args) == static_cast<int>(kSearchLimit);
      },
  };
  Samples samples[3];
  if (!Interleave(state, *f, sides, samples)) {
    state.SkipWithError("a VectorSearch call failed");
    return;
  }
  ReportRead(state, "memory_repo.vector_search", samples);
}

BENCHMARK(BM_BulkCreate)->Iterations(kBulkRounds)->Unit(benchmark::kSecond);
BENCHMARK(BM_List)->Iterations(kListRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorSearch)->Iterations(kSearchRuns)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ovrin::repository

int main(int argc, char** argv) {
  using namespace ovrin::repository;
  Pin(0);
  if (auto cpu = PinCPU()) std::cout << "pinned to CPU " << *cpu << "\n";
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto fixture = Fixture::Make(g_fixture_error);
  g_fixture = fixture.get();
  benchmark::RunSpecifiedBenchmarks();
  for (const auto& [key, value] : Figures()) std::cout << key << "=" << value << "\n";
  g_fixture = nullptr;
  fixture.reset();
  benchmark::Shutdown();
  return 0;
}
