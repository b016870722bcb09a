// The memory service against the work it stands on, on a database of its
// own made on the server named by OVRIN_TEST_PG_DSN (scripts/test-services
// start) and dropped at the end:
//   - Hybrid search over 10,000 memories (1536 dimensions, ~200-byte texts)
//     with an embedder that answers in a fixed 2 ms: the median latency with
//     the two legs run side by side on the service's executor against the
//     same search with the legs one after the other.
//   - Search overhead: the hybrid search's latency minus its embedding call,
//     against the sum of the two bare statements (vector and full-text search,
//     same texts and arguments, every column of every row read) sent through
//     the sql layer's driver.
//   - Reconciliation: an ingest whose extraction yields 10 facts, against
//     1,000 memories, with a model that answers every call in a fixed 50 ms
//     (and the same 2 ms embedder): the total time against the time spent in
//     chat-model calls, and against the time spent in chat and embedding
//     calls together.
// The variants take turns call by call, each round starting with the next
// one, and the figures are medians. They are printed as key=value lines,
// each ratio followed by its goal.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <type_traits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "internal/platform/executor/executor.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/sql/database.hpp"
#include "internal/platform/sql/postgres/driver.hpp"
#include "internal/platform/uuid/uuid.hpp"
#include "internal/repository/postgres/memory_repo.hpp"
#include "internal/repository/repository.hpp"
#include "internal/service/memory_service.hpp"
#include "internal/service/tenant_schema.hpp"
#include "internal/tenant/pool.hpp"
#include "tests/support/fake_models.hpp"

namespace ovrin::bench {
namespace {

using Clock = std::chrono::steady_clock;
using domain::Memory;

constexpr std::size_t kDims = 1536;
constexpr std::size_t kSearchMemories = 10'000;
constexpr std::size_t kReconcileMemories = 1'000;
// Each round runs the three sides once; the full-text leg scans the table
// (the tenant schema has no index for it), so rounds are long.
int SearchRounds() {
  const char* v = std::getenv("OVRIN_BENCH_SEARCH_ROUNDS");
  return v != nullptr && *v != '\0' ? std::atoi(v) : 40;
}
constexpr int kReconcileRounds = 15;
constexpr std::int64_t kPage = 10;
constexpr auto kEmbedDelay = std::chrono::milliseconds(2);
constexpr auto kModelDelay = std::chrono::milliseconds(50);

const ctx::Context& Bg() {
  static const ctx::Context bg = ctx::Context::Background();
  return bg;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

std::vector<std::pair<std::string, std::string>> g_figures;

void Figure(const std::string& key, double value, int decimals = 2) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  g_figures.emplace_back(key, buf);
}

void Ratio(const std::string& key, double ratio, double goal) {
  Figure(key, ratio, 3);
  char buf[64];
  std::snprintf(buf, sizeof buf, "<= %.2f %s", goal, ratio <= goal ? "met" : "MISSED");
  g_figures.emplace_back(key + ".goal", buf);
}

void Reference(const std::string& key, double ratio) {
  Figure(key, ratio, 3);
  g_figures.emplace_back(key + ".goal", "none (reference)");
}

constexpr std::string_view kWords[] = {
    "the",     "user",    "prefers", "dark",    "roast",   "coffee",  "in",      "the",
    "morning", "and",     "works",   "on",      "the",     "billing", "service", "written",
    "in",      "go",      "with",    "postgres", "deploys", "on",     "fridays", "are",
    "avoided", "because", "of",      "weekend", "support", "load",    "notes",   "kept",
};

// One of 2,000 rarer words; each text carries three, so a query with one of
// them matches a handful of texts, as a real query does.
std::string Topic(std::size_t k) { return "topic" + std::to_string(k % 2000); }

std::string Content(std::size_t i) {
  std::string s = "Memory " + std::to_string(i) + ":";
  for (std::size_t k = i; s.size() < 160; k = k * 7 + 3) {
    s.push_back(' ');
    s.append(kWords[k % std::size(kWords)]);
  }
  s.resize(160);
  return s + " about " + Topic(i * 3) + " " + Topic(i * 7 + 1) + " " + Topic(i * 13 + 2);
}

std::vector<float> RandomVector(std::mt19937& rng) {
  std::normal_distribution<float> component(0, 1);
  std::vector<float> v(kDims);
  for (auto& x : v) x = component(rng);
  return v;
}

// Answers after a fixed delay with the vector registered for the text (a
// random one for any other text), and keeps the time spent in its calls.
class TimedEmbedder final : public embed::Embedder {
 public:
  void Register(const std::string& text, std::vector<float> v) { vectors_[text] = std::move(v); }
  errors::Result<std::vector<float>> Embed(const ctx::Context& ctx, std::string_view text) override {
    const auto start = Clock::now();
    std::vector<float> v;
    if (auto it = vectors_.find(std::string(text)); it != vectors_.end()) {
      v = it->second;
    } else {
      std::mt19937 rng(static_cast<std::uint32_t>(std::hash<std::string_view>{}(text)));
      v = RandomVector(rng);
    }
    (void)ctx.SleepFor(kEmbedDelay);
    Add(Clock::now() - start);
    return v;
  }
  [[nodiscard]] std::int64_t Dims() const override { return kDims; }
  Clock::duration TakeSpent() {
    std::lock_guard lock(mu_);
    return std::exchange(spent_, {});
  }

 private:
  void Add(Clock::duration d) {
    std::lock_guard lock(mu_);
    spent_ += d;
  }
  std::map<std::string, std::vector<float>> vectors_;  // filled before the runs, read-only during them
  std::mutex mu_;
  Clock::duration spent_{};
};

// A chat client that times the one it wraps.
class TimedLLM final : public llm::Client {
 public:
  explicit TimedLLM(std::shared_ptr<llm::Client> inner) : inner_(std::move(inner)) {}
  errors::Result<std::string> Complete(const ctx::Context& ctx, std::string_view s, std::string_view u) override {
    return Timed([&] { return inner_->Complete(ctx, s, u); });
  }
  errors::Result<std::string> CompleteJSON(const ctx::Context& ctx, std::string_view s,
                                           std::string_view u) override {
    return Timed([&] { return inner_->CompleteJSON(ctx, s, u); });
  }
  Clock::duration TakeSpent() {
    std::lock_guard lock(mu_);
    return std::exchange(spent_, {});
  }

 private:
  template <class F>
  errors::Result<std::string> Timed(F&& f) {
    const auto start = Clock::now();
    auto r = f();
    std::lock_guard lock(mu_);
    spent_ += Clock::now() - start;
    return r;
  }
  std::shared_ptr<llm::Client> inner_;
  std::mutex mu_;
  Clock::duration spent_{};
};

// A repository that times the one it wraps (every call, summed).
class TimedRepo final : public repository::MemoryRepo {
 public:
  explicit TimedRepo(std::shared_ptr<repository::MemoryRepo> inner) : inner_(std::move(inner)) {}
  Clock::duration TakeSpent() {
    std::lock_guard lock(mu_);
    return std::exchange(spent_, {});
  }

  errors::Status ArchiveAndCreate(const ctx::Context& c, std::string_view a, std::string_view s,
                                  const Memory& m) override {
    return T([&] { return inner_->ArchiveAndCreate(c, a, s, m); });
  }
  errors::Status ArchiveMemory(const ctx::Context& c, std::string_view id, std::string_view s) override {
    return T([&] { return inner_->ArchiveMemory(c, id, s); });
  }
  errors::Result<std::vector<Memory>> AutoVectorSearch(const ctx::Context& c, std::string_view q,
                                                       const domain::MemoryFilter& f, std::int64_t l) override {
    return T([&] { return inner_->AutoVectorSearch(c, q, f, l); });
  }
  errors::Status BulkCreate(const ctx::Context& c, const std::vector<const Memory*>& ms) override {
    return T([&] { return inner_->BulkCreate(c, ms); });
  }
  errors::Result<std::int64_t> Count(const ctx::Context& c) override {
    return T([&] { return inner_->Count(c); });
  }
  errors::Status Create(const ctx::Context& c, const Memory& m) override {
    return T([&] { return inner_->Create(c, m); });
  }
  [[nodiscard]] bool FTSAvailable() const override { return inner_->FTSAvailable(); }
  errors::Result<std::vector<Memory>> FTSSearch(const ctx::Context& c, std::string_view q,
                                                const domain::MemoryFilter& f, std::int64_t l) override {
    return T([&] { return inner_->FTSSearch(c, q, f, l); });
  }
  errors::Result<Memory> GetByID(const ctx::Context& c, std::string_view id) override {
    return T([&] { return inner_->GetByID(c, id); });
  }
  errors::Result<std::vector<Memory>> KeywordSearch(const ctx::Context& c, std::string_view q,
                                                    const domain::MemoryFilter& f, std::int64_t l) override {
    return T([&] { return inner_->KeywordSearch(c, q, f, l); });
  }
  errors::Result<Page> List(const ctx::Context& c, const domain::MemoryFilter& f) override {
    return T([&] { return inner_->List(c, f); });
  }
  errors::Result<std::vector<Memory>> ListBootstrap(const ctx::Context& c, std::int64_t l) override {
    return T([&] { return inner_->ListBootstrap(c, l); });
  }
  errors::Result<std::vector<Memory>> ListAfterID(const ctx::Context& c, const domain::MemoryFilter& f,
                                                  std::string_view after, std::int64_t l) override {
    return T([&] { return inner_->ListAfterID(c, f, after, l); });
  }
  errors::Result<std::vector<domain::MemoryVersion>> History(const ctx::Context& c, std::string_view id) override {
    return T([&] { return inner_->History(c, id); });
  }
  errors::Result<domain::HistoryPage> PagedHistory(const ctx::Context& c, std::string_view id, std::size_t limit,
                                                   std::string_view cursor) override {
    return T([&] { return inner_->PagedHistory(c, id, limit, cursor); });
  }
  errors::Result<std::optional<std::int64_t>> EmbeddingWidth(const ctx::Context& c) override {
    return T([&] { return inner_->EmbeddingWidth(c); });
  }
  errors::Status SetState(const ctx::Context& c, std::string_view id, std::string_view st) override {
    return T([&] { return inner_->SetState(c, id, st); });
  }
  errors::Status SoftDelete(const ctx::Context& c, std::string_view id, std::string_view a) override {
    return T([&] { return inner_->SoftDelete(c, id, a); });
  }
  errors::Status UpdateOptimistic(const ctx::Context& c, const Memory& m, std::int64_t v) override {
    return T([&] { return inner_->UpdateOptimistic(c, m, v); });
  }
  errors::Result<std::vector<Memory>> VectorSearch(const ctx::Context& c, const std::vector<float>& v,
                                                   const domain::MemoryFilter& f, std::int64_t l) override {
    return T([&] { return inner_->VectorSearch(c, v, f, l); });
  }
  errors::Result<std::vector<repository::MemoryText>> ListWithoutEmbedding(const ctx::Context& c, std::string_view a,
                                                                           std::int64_t l) override {
    return T([&] { return inner_->ListWithoutEmbedding(c, a, l); });
  }
  errors::Result<std::int64_t> CountWithoutEmbedding(const ctx::Context& c) override {
    return T([&] { return inner_->CountWithoutEmbedding(c); });
  }
  errors::Result<std::int64_t> SetEmbeddings(const ctx::Context& c,
                                             std::span<const repository::MemoryEmbedding> b) override {
    return T([&] { return inner_->SetEmbeddings(c, b); });
  }
  errors::Status CreateMany(const ctx::Context& c, std::span<const Memory> ms) override {
    return T([&] { return inner_->CreateMany(c, ms); });
  }
  errors::Result<std::int64_t> Restore(const ctx::Context& c, std::span<const Memory* const> ms) override {
    return T([&] { return inner_->Restore(c, ms); });
  }

 private:
  template <class F>
  std::invoke_result_t<F&> T(F&& f) {
    const auto start = Clock::now();
    auto r = f();
    std::lock_guard lock(mu_);
    spent_ += Clock::now() - start;
    return r;
  }
  std::shared_ptr<repository::MemoryRepo> inner_;
  std::mutex mu_;
  Clock::duration spent_{};
};

std::string WithDatabase(const std::string& dsn, const std::string& name) {
  const auto query = dsn.find('?');
  const auto slash = dsn.rfind('/', query);
  return dsn.substr(0, slash + 1) + name + (query == std::string::npos ? "" : dsn.substr(query));
}

// The repository's statements for a filter of active memories only.
constexpr std::string_view kColumns =
    "id, content, source, tags, metadata, memory_type, agent_id, session_id, state, version, "
    "updated_by, created_at, updated_at, superseded_by";
const std::string kVectorSearch = "SELECT " + std::string(kColumns) +
                                  ", embedding <=> $1 AS distance\n\tFROM memories\n\tWHERE state = 'active' AND "
                                  "embedding IS NOT NULL\n\tORDER BY embedding <=> $1\n\tLIMIT $2";
const std::string kFTSSearch = "SELECT " + std::string(kColumns) +
                               ", ts_rank(to_tsvector('english', content), plainto_tsquery('english', $1)) AS "
                               "fts_score\n\tFROM memories\n\tWHERE state = 'active' AND to_tsvector('english', "
                               "content) @@ plainto_tsquery('english', $1)\n\tORDER BY fts_score DESC\n\tLIMIT $2";

// Every column of every row; the number of rows, or -1.
long ReadAll(sql::Database& db, const std::string& query, std::span<const sql::Value> args) {
  auto rows = db.Query(Bg(), query, args);
  if (!rows) return -1;
  long n = 0;
  for (;;) {
    auto next = rows->Next();
    if (!next) return -1;
    if (!*next) break;
    for (const auto& v : rows->CurrentValues()) {
      volatile bool null = v.IsNull();
      (void)null;
    }
    ++n;
  }
  return n;
}

class Bench {
 public:
  explicit Bench(std::string server_dsn) : server_dsn_(std::move(server_dsn)) {}
  ~Bench() {
    if (db_) (void)db_->Close();
    if (admin_) {
      if (created_) (void)admin_->Exec(Bg(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
      (void)admin_->Close();
    }
  }

  std::string Setup() {
    admin_ = sql::Database::Open(sql::postgres::NewDriver(), server_dsn_);
    name_ = "bench_svc_" + uuid::NewV4().value().substr(0, 8);
    if (auto r = admin_->Exec(Bg(), "CREATE DATABASE " + name_); !r) return r.error().Message();
    created_ = true;
    OpenSessions();
    // The table as a tenant gets it by default: with the text indexes.
    for (const auto& outcome : service::RunSchemaSteps(Bg(), *db_, service::MemorySchemaSteps(DefaultSchema()))) {
      if (!outcome.result && !outcome.tolerated) return outcome.name + ": " + outcome.result.error().Message();
    }
    if (auto r = db_->Exec(Bg(), "ALTER TABLE memories SET (autovacuum_enabled = off)"); !r) {
      return r.error().Message();
    }
    return {};
  }

  // Sessions as the tenant pool sets them up when HNSW is on (without the
  // index the settings change nothing), and the repository over them. Fresh
  // ones after an index is added, as a service restart gives: a session
  // that ran a statement before may keep the plan made without the index.
  void OpenSessions() {
    if (db_) (void)db_->Close();
    db_ = sql::Database::Open(sql::postgres::NewDriver(), WithDatabase(server_dsn_, name_),
                              sql::PoolOptions{.max_open = 8,
                                               .max_idle = 8,
                                               .max_lifetime = {},
                                               .session_setup = tenant::SearchSessionSetup("postgres", true, 100)});
    repo_ = repository::NewMemoryRepo("postgres", db_, "", true);
  }

  std::string Load(std::size_t n, std::uint32_t seed) {
    if (auto r = db_->Exec(Bg(), "DROP INDEX IF EXISTS idx_memory_embedding"); !r) return r.error().Message();
    if (auto r = db_->Exec(Bg(), "TRUNCATE memories"); !r) return r.error().Message();
    std::mt19937 rng(seed);
    memories_.clear();
    for (std::size_t i = 0; i < n; ++i) {
      Memory m;
      m.ID = uuid::NewV4().value();
      m.Content = Content(i);
      m.MemoryType = i % 5 == 4 ? "pinned" : "insight";
      m.AgentID = "a1";
      m.Source = "bench";
      m.Version = 1;
      m.Embedding = RandomVector(rng);
      memories_.push_back(std::move(m));
    }
    for (std::size_t i = 0; i < n; i += 100) {
      std::vector<const Memory*> batch;
      for (std::size_t k = i; k < i + 100 && k < n; ++k) batch.push_back(&memories_[k]);
      if (auto st = repo_->BulkCreate(Bg(), batch); !st) return st.error().Message();
    }
    if (auto r = db_->Exec(Bg(), "VACUUM ANALYZE memories"); !r) return r.error().Message();
    OpenSessions();
    return {};
  }

  // The search figures, on the table as the tenant schema creates it by
  // default (text indexes, no vector index: the vector leg scans), and again
  // under the prefix "indexed." once the HNSW index is added, as an operator
  // with many memories would.
  // First, under "bare_schema.", without the text indexes
  // (OVRIN_PG_TEXT_INDEXES=false: the table exactly as the statements'
  // schema has it), where the full-text leg scans the table as the vector
  // leg does and the two legs cost about the same.
  std::string SearchBenches() {
    if (auto e = Load(kSearchMemories, 11); !e.empty()) return "loading: " + e;
    if (auto e = SetTextIndexes(false); !e.empty()) return e;
    if (auto e = SearchBench("bare_schema.search."); !e.empty()) return e;
    if (auto e = SetTextIndexes(true); !e.empty()) return e;
    if (auto e = SearchBench("search."); !e.empty()) return e;
    if (auto e = AddIndexes(); !e.empty()) return e;
    return SearchBench("indexed.search.");
  }

  // The same two ways for reconciliation against 1,000 memories.
  std::string ReconcileBenches() {
    if (auto e = Load(kReconcileMemories, 13); !e.empty()) return "loading: " + e;
    if (auto e = ReconcileBench("reconcile."); !e.empty()) return e;
    if (auto e = AddIndexes(); !e.empty()) return e;
    return ReconcileBench("indexed.reconcile.");
  }

  std::string SetTextIndexes(bool on) {
    if (on) {
      for (const auto& outcome : service::RunSchemaSteps(Bg(), *db_, service::MemorySchemaSteps(DefaultSchema()))) {
        if (!outcome.result) return outcome.name + ": " + outcome.result.error().Message();
      }
    } else {
      for (const char* statement :
           {"DROP INDEX IF EXISTS idx_memory_content_fts", "DROP INDEX IF EXISTS idx_memory_content_trgm"}) {
        if (auto r = db_->Exec(Bg(), statement); !r) return std::string(statement) + ": " + r.error().Message();
      }
    }
    if (auto r = db_->Exec(Bg(), "ANALYZE memories"); !r) return r.error().Message();
    OpenSessions();
    return {};
  }

  static service::SchemaConfig DefaultSchema() {
    return {.backend = "postgres", .flavor = "postgres", .autoModel = "", .autoDims = 0, .ftsEnabled = true,
            .textIndexes = true};
  }

  std::string AddIndexes() {
    for (const std::string& statement :
         {std::string(service::kPostgresHNSWIndexStatement), std::string("VACUUM ANALYZE memories")}) {
      if (auto r = db_->Exec(Bg(), statement); !r) return statement + ": " + r.error().Message();
    }
    OpenSessions();
    return {};
  }

  std::string SearchBench(const std::string& prefix) {
    auto embedder = std::make_shared<TimedEmbedder>();
    // A common word and a rarer one: the full-text leg matches a handful of
    // texts (but, without an index, reads all of them to find out).
    std::vector<std::string> queries;
    std::mt19937 rng(5);
    for (std::size_t i = 0; i < 24; ++i) {
      std::string q = std::string(kWords[(i * 5 + 3) % std::size(kWords)]) + " " + Topic(i * 31 + 5);
      embedder->Register(q, RandomVector(rng));
      queries.push_back(q);
    }
    auto exec = std::make_shared<executor::Executor>(executor::Options{.threads = 4});
    service::ServiceOptions concurrent;
    concurrent.executor = exec;
    auto seqSvc = service::NewMemoryService(repo_, nullptr, embedder, "", "", {});
    auto conSvc = service::NewMemoryService(repo_, nullptr, embedder, "", "", concurrent);

    std::vector<double> seq, con, seqNoEmbed, conNoEmbed, bareVec, bareFTS, bareSum;
    const int rounds = SearchRounds();
    for (int round = -5; round < rounds; ++round) {  // the first 5 warm up
      const std::string& q = queries[static_cast<std::size_t>(round + 5) % queries.size()];
      domain::MemoryFilter f;
      f.Query = q;
      f.Limit = kPage;
      auto hybrid = [&](service::MemoryService& svc, std::vector<double>& total, std::vector<double>& noEmbed) {
        (void)embedder->TakeSpent();
        const auto start = Clock::now();
        auto page = svc.Search(Bg(), f);
        const auto wall = Clock::now() - start;
        if (!page) {
          std::fprintf(stderr, "search: %s\n", page.error().Message().c_str());
          std::exit(1);
        }
        if (round >= 0) {
          total.push_back(Ms(wall));
          noEmbed.push_back(Ms(wall - embedder->TakeSpent()));
        }
      };
      auto bare = [&] {
        const std::vector<float> vec = embedder->Embed(Bg(), q).value();
        const std::vector<sql::Value> vargs{repository::postgres::vecToParam(vec), kPage * 3};
        const std::vector<sql::Value> fargs{q, kPage * 3};
        const auto t0 = Clock::now();
        const long nv = ReadAll(*db_, kVectorSearch, vargs);
        const auto t1 = Clock::now();
        const long nf = ReadAll(*db_, kFTSSearch, fargs);
        const auto t2 = Clock::now();
        if (nv < 0 || nf < 0) {
          std::fprintf(stderr, "bare statements failed\n");
          std::exit(1);
        }
        if (round >= 0) {
          bareVec.push_back(Ms(t1 - t0));
          bareFTS.push_back(Ms(t2 - t1));
          bareSum.push_back(Ms(t2 - t0));
        }
      };
      const std::function<void()> sides[] = {[&] { hybrid(*seqSvc, seq, seqNoEmbed); },
                                              [&] { hybrid(*conSvc, con, conNoEmbed); }, bare};
      for (std::size_t k = 0; k < 3; ++k) sides[(static_cast<std::size_t>(round + 5) + k) % 3]();
    }
    exec->Shutdown(Clock::now() + std::chrono::seconds(10));

    Figure(prefix + "hybrid_sequential_ms", Median(seq));
    Figure(prefix + "hybrid_concurrent_ms", Median(con));
    Figure(prefix + "bare_vector_ms", Median(bareVec));
    Figure(prefix + "bare_fts_ms", Median(bareFTS));
    Figure(prefix + "bare_sum_ms", Median(bareSum));
    Figure(prefix + "hybrid_sequential_minus_embed_ms", Median(seqNoEmbed));
    Figure(prefix + "hybrid_concurrent_minus_embed_ms", Median(conNoEmbed));
    // The best the legs allow: the longer leg (the embedding call counted
    // with the vector leg) against both, one after the other.
    Reference(prefix + "concurrent_vs_sequential_bound",
              std::max(Median(bareVec) + Ms(kEmbedDelay), Median(bareFTS)) /
                  (Median(bareSum) + Ms(kEmbedDelay)));
    Ratio(prefix + "concurrent_vs_sequential", Median(con) / Median(seq), 0.70);
    Ratio(prefix + "overhead_vs_bare_statements", Median(seqNoEmbed) / Median(bareSum), 1.10);
    Reference(prefix + "overhead_vs_bare_statements_concurrent", Median(conNoEmbed) / Median(bareSum));
    return {};
  }

  std::string ReconcileBench(const std::string& prefix) {
    auto embedder = std::make_shared<TimedEmbedder>();
    // Ten facts, each near one stored memory (so its vector leg finds it)
    // and naming one of its rarer words (so its full-text leg finds it and a
    // few others).
    std::vector<std::string> facts;
    std::mt19937 rng(17);
    std::normal_distribution<float> noise(0, 0.3f);
    for (std::size_t i = 0; i < 10; ++i) {
      const std::size_t index = i * 97 % memories_.size();
      const Memory& near = memories_[index];
      std::string fact = "about " + Topic(index * 7 + 1);  // "about" is a stop word
      std::vector<float> v = near.Embedding;
      for (auto& x : v) x += noise(rng);
      embedder->Register(fact, std::move(v));
      facts.push_back(fact);
    }
    std::string extraction = "{\"facts\": [";
    for (std::size_t i = 0; i < facts.size(); ++i) extraction += (i ? ", \"" : "\"") + facts[i] + "\"";
    extraction += "]}";

    auto fake = std::make_shared<testing::FakeLLM>();
    fake->SetDelay(kModelDelay);
    int counter = 0;
    std::mutex counter_mu;
    fake->SetResponder([&](const testing::FakeLLM::Call& call) -> errors::Result<std::string> {
      if (call.user.starts_with("Extract facts")) return extraction;
      // Decisions on what was shown: three updates, two deletions, five
      // additions, the rest unchanged.
      std::size_t shown = 0;
      for (auto p = call.user.find("{\"id\":"); p != std::string::npos; p = call.user.find("{\"id\":", p + 1)) ++shown;
      std::lock_guard lock(counter_mu);
      const int run = ++counter;
      std::string out = "{\"memory\": [";
      for (std::size_t i = 0; i < shown; ++i) {
        const char* event = i < 3 ? "UPDATE" : i < 5 ? "DELETE" : "NOOP";
        out += (i ? ", " : "") + std::string("{\"id\": \"") + std::to_string(i) + "\", \"text\": \"updated " +
               std::to_string(run) + "-" + std::to_string(i) + "\", \"event\": \"" + event + "\"}";
      }
      for (int a = 0; a < 5; ++a) {
        out += ", {\"id\": \"new\", \"text\": \"added " + std::to_string(run) + "-" + std::to_string(a) +
               "\", \"event\": \"ADD\"}";
      }
      return out + "]}";
    });
    auto llm = std::make_shared<TimedLLM>(fake);
    auto exec = std::make_shared<executor::Executor>(executor::Options{.threads = 4});
    service::ServiceOptions concurrent;
    concurrent.executor = exec;
    // The sequential side times its repository calls: what is left of its
    // time beyond the model, the statements and the embeddings is the
    // service's own.
    auto timedRepo = std::make_shared<TimedRepo>(repo_);
    auto seqSvc = service::NewIngestService(timedRepo, llm, embedder, "", "", {});
    auto conSvc = service::NewIngestService(repo_, llm, embedder, "", "", concurrent);

    service::IngestRequest req;
    req.Messages = {{"user", "Here is what I want you to remember about me."}, {"assistant", "Noted."}};
    req.AgentID = "a1";
    std::vector<double> seqOver, conOver, seqTotal, conTotal, model, seqRepo, seqEmbed, seqOwn, conOverAllModels;
    for (int round = -2; round < kReconcileRounds; ++round) {
      auto run = [&](service::IngestService& svc, std::vector<double>& over, std::vector<double>& total) {
        (void)llm->TakeSpent();
        (void)timedRepo->TakeSpent();
        (void)embedder->TakeSpent();
        const auto start = Clock::now();
        auto r = svc.Ingest(Bg(), "bench", req);
        const auto wall = Clock::now() - start;
        const auto spent = llm->TakeSpent();
        const auto inEmbed = embedder->TakeSpent();
        if (&svc == conSvc.get() && round >= 0) {
          conOverAllModels.push_back(Ms(wall - spent - inEmbed) / Ms(spent + inEmbed));
        }
        if (&svc == seqSvc.get() && round >= 0) {
          const auto inRepo = timedRepo->TakeSpent();
          seqRepo.push_back(Ms(inRepo));
          seqEmbed.push_back(Ms(inEmbed));
          seqOwn.push_back(Ms(wall - spent - inRepo - inEmbed));
        }
        if (!r || r->Status != "complete" || r->InsightIDs.size() < 5) {
          std::fprintf(stderr, "ingest: %s\n", r ? r->Status.c_str() : r.error().Message().c_str());
          std::exit(1);
        }
        if (round >= 0) {
          total.push_back(Ms(wall));
          over.push_back(Ms(wall - spent) / Ms(spent));
          model.push_back(Ms(spent));
        }
      };
      if (round % 2 == 0) {
        run(*conSvc, conOver, conTotal);
        run(*seqSvc, seqOver, seqTotal);
      } else {
        run(*seqSvc, seqOver, seqTotal);
        run(*conSvc, conOver, conTotal);
      }
    }
    exec->Shutdown(Clock::now() + std::chrono::seconds(10));
    Figure(prefix + "model_calls_ms", Median(model));
    Figure(prefix + "total_concurrent_ms", Median(conTotal));
    Figure(prefix + "total_sequential_ms", Median(seqTotal));
    Figure(prefix + "sequential_statements_ms", Median(seqRepo));
    Figure(prefix + "sequential_embeddings_ms", Median(seqEmbed));
    Figure(prefix + "sequential_service_own_ms", Median(seqOwn));
    Ratio(prefix + "overhead_vs_model_calls", Median(conOver), 0.20);
    Reference(prefix + "overhead_vs_model_calls_sequential", Median(seqOver));
    // Counting the embedding model's calls (their summed time) with the chat
    // model's: what is left is the statements and the service's own work.
    Reference(prefix + "overhead_vs_chat_and_embedding_calls", Median(conOverAllModels));
    return {};
  }

 private:
  std::string server_dsn_;
  std::shared_ptr<sql::Database> admin_;
  std::string name_;
  bool created_ = false;
  std::shared_ptr<sql::Database> db_;
  std::shared_ptr<repository::MemoryRepo> repo_;
  std::vector<Memory> memories_;
};

// Drops what the services log at INFO: one line per search is not free.
class Quiet final : public log::Handler {
 public:
  [[nodiscard]] bool Enabled(log::Level level) const override { return level >= log::Level::kError; }
  void Handle(const log::Record&) override {}
};

}  // namespace
}  // namespace ovrin::bench

int main() {
  using namespace ovrin::bench;
  const char* dsn = std::getenv("OVRIN_TEST_PG_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    std::printf("service_bench: OVRIN_TEST_PG_DSN is not set; skipped\n");
    return 0;
  }
  ovrin::log::SetDefault(ovrin::log::Logger(std::make_shared<Quiet>()));
  int status = 0;
  {
    Bench bench(dsn);
    std::string error = bench.Setup();
    if (error.empty()) error = bench.SearchBenches();
    if (error.empty()) error = bench.ReconcileBenches();
    if (!error.empty()) {
      std::fprintf(stderr, "service_bench: %s\n", error.c_str());
      status = 1;
    }
  }
  for (const auto& [k, v] : g_figures) std::printf("%s=%s\n", k.c_str(), v.c_str());
  return status;
}
