// Search latency with and without the search indexes, and what the indexes
// cost writes, on databases of its own made on the server named by
// OVRIN_TEST_PG_DSN (scripts/test-services start) and dropped at the end.
//
// For 10,000 and 100,000 memories of the synthetic corpus (bench/search/
// corpus.hpp), loaded by binary COPY into the table the tenant schema steps
// create, three variants on the same rows:
//   none  the table as the schema steps make it (no text or vector index);
//   text  plus the text indexes (the schema steps with textIndexes: a GIN
//         index on the English tsvector of content, a trigram GIN index on
//         content, a GIN index on the CJK characters of content; their sizes
//         are printed);
//   hnsw  plus the HNSW index (the steps with hnswIndex), every session set
//         up as a tenant's pool sets it up with the index (ef_search 100).
// Each variant runs on fresh sessions, as a service started with its indexes,
// with the table and its indexes read into the server's caches first
// (pg_prewarm) and, with HNSW, each session warmed by as many searches with
// other query vectors: a server in steady state holds them, and a pooled
// session has served many searches. bench/run-all runs this bench on a
// server of its own whose buffer cache holds the table and its indexes
// (OVRIN_TEST_PG_SHARED_BUFFERS=4GB), as a production server's would; on
// the test servers' 32 MB the pages come from the system's page cache and
// an HNSW search at 100,000 memories takes about 1 ms longer.
// Per variant, the latency (p50, p95) of the repository's vector search (no
// filter, and the agent holding 10% of the memories), keyword search of a
// planted rare token, full-text search of a selective word, full-text and
// keyword search of a selective two-character CJK word, and the
// service's hybrid search (vector and full-text legs side by side) with an
// in-process embedder answering in exactly 2 ms; the "minus_embed" figure
// leaves that call out. Vector searches of the "text" variant run as in
// "none" (no vector index) and are not repeated. Recall@10 of the indexed
// vector search is measured against the exact top 10 computed here, by brute
// force over the same corpus. "vector_bare_ids" is the indexed statement alone
// reading only ids (the time the index itself takes); "ef_search_<n>" figures
// give the unfiltered vector search's latency and recall at other candidate
// list sizes than the default 100.
//
// Then, over 10,000 memories, BulkCreate of 100-row batches with each index
// set present (none, text, hnsw, both), as rows a second and against none.
//
// Env: OVRIN_BENCH_SEARCH_SIZES (default "10000,100000"),
//      OVRIN_BENCH_SEARCH_QUERIES (default 100),
//      OVRIN_BENCH_SEARCH_HNSW (default 1; 0: no HNSW variant, no BulkCreate),
//      OVRIN_BENCH_SEARCH_BUDGET_S (default 6: a mode stops sampling after
//      this long once it has 5 samples; its sample count is printed).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/search/corpus.hpp"
#include "bench/support/figures.hpp"
#include "bench/search/pg.hpp"
#include "internal/platform/executor/executor.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/sql/database.hpp"
#include "internal/platform/sql/postgres/driver.hpp"
#include "internal/platform/uuid/uuid.hpp"
#include "internal/repository/repository.hpp"
#include "internal/service/memory_service.hpp"
#include "internal/service/tenant_schema.hpp"
#include "internal/tenant/pool.hpp"

namespace ovrin::bench::search {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kEmbedDelay = std::chrono::milliseconds(2);
constexpr std::int64_t kTopK = 10;
constexpr std::int64_t kFetch = 30;  // what the hybrid search asks each leg for
constexpr std::size_t kBulkBase = 10'000;
constexpr std::size_t kBulkRows = 1'000;
constexpr std::size_t kBulkBatch = 100;

const ctx::Context& Bg() {
  static const ctx::Context bg = ctx::Context::Background();
  return bg;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::size_t EnvSize(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

std::vector<std::size_t> Sizes() {
  const char* v = std::getenv("OVRIN_BENCH_SEARCH_SIZES");
  std::string s = v != nullptr && *v != '\0' ? v : "10000,100000";
  std::vector<std::size_t> out;
  for (std::size_t p = 0; p < s.size();) {
    const auto comma = s.find(',', p);
    out.push_back(std::strtoull(s.substr(p, comma - p).c_str(), nullptr, 10));
    p = comma == std::string::npos ? s.size() : comma + 1;
  }
  return out;
}

// OVRIN_BENCH_SEARCH_HNSW=0 leaves out the HNSW variant and the BulkCreate
// costs (the text-search figures alone, in a few minutes).
bool WithHNSW() {
  const char* v = std::getenv("OVRIN_BENCH_SEARCH_HNSW");
  return v == nullptr || std::string_view(v) != "0";
}

void Goal(const std::string& key, double value, bool at_most, double goal) {
  const bool met = at_most ? value <= goal : value >= goal;
  std::printf("%s.goal=%s %g %s\n", key.c_str(), at_most ? "<=" : ">=", goal, met ? "met" : "MISSED");
  std::fflush(stdout);
}

// Answers in exactly kEmbedDelay with the vector registered for the text,
// and keeps the time spent in its calls.
class FixedDelayEmbedder final : public embed::Embedder {
 public:
  void Register(const std::string& text, std::vector<float> v) { vectors_[text] = std::move(v); }
  errors::Result<std::vector<float>> Embed(const ctx::Context& ctx, std::string_view text) override {
    const auto start = Clock::now();
    const auto it = vectors_.find(std::string(text));
    if (it == vectors_.end()) return errors::Fail("no vector registered for the query");
    (void)ctx.SleepFor(kEmbedDelay);
    std::lock_guard lock(mu_);
    spent_ += Clock::now() - start;
    return it->second;
  }
  [[nodiscard]] std::int64_t Dims() const override { return kDims; }
  Clock::duration TakeSpent() {
    std::lock_guard lock(mu_);
    return std::exchange(spent_, {});
  }

 private:
  std::map<std::string, std::vector<float>> vectors_;  // filled before the runs
  std::mutex mu_;
  Clock::duration spent_{};
};

// The exact top 10 of each query, over all memories and over the big
// agent's, by brute force over the corpus (all vectors are of unit length,
// so the largest dot products are the smallest cosine distances).
struct Truth {
  std::vector<std::vector<std::string>> all, agent;
};

Truth ExactTopK(const Corpus& corpus, std::size_t rows, std::size_t queries) {
  std::vector<std::vector<float>> qs;
  for (std::size_t q = 0; q < queries; ++q) qs.push_back(corpus.QueryVector(q));
  using Hit = std::pair<float, std::string>;
  std::vector<std::vector<Hit>> all(queries), agent(queries);
  auto offer = [](std::vector<Hit>& top, float score, const std::string& id) {
    if (top.size() == static_cast<std::size_t>(kTopK) && score <= top.back().first) return;
    top.emplace_back(score, id);
    std::sort(top.begin(), top.end(), [](const Hit& a, const Hit& b) { return a.first > b.first; });
    if (top.size() > static_cast<std::size_t>(kTopK)) top.pop_back();
  };
  for (std::size_t i = 0; i < rows; ++i) {
    const Row row = corpus.At(i);
    for (std::size_t q = 0; q < queries; ++q) {
      // Eight partial sums, so the compiler can vectorise the loop.
      float part[8] = {};
      const float* a = qs[q].data();
      const float* b = row.embedding.data();
      for (std::size_t d = 0; d < kDims; d += 8) {
        for (std::size_t k = 0; k < 8; ++k) part[k] += a[d + k] * b[d + k];
      }
      float dot = 0;
      for (const float x : part) dot += x;
      offer(all[q], dot, row.id);
      if (row.agent == kBigAgent) offer(agent[q], dot, row.id);
    }
  }
  Truth t;
  for (std::size_t q = 0; q < queries; ++q) {
    t.all.emplace_back();
    t.agent.emplace_back();
    for (const auto& h : all[q]) t.all.back().push_back(h.second);
    for (const auto& h : agent[q]) t.agent.back().push_back(h.second);
  }
  return t;
}

double Recall(const std::vector<std::vector<std::string>>& truth,
              const std::vector<std::vector<std::string>>& got) {
  double sum = 0;
  for (std::size_t q = 0; q < got.size(); ++q) {
    const std::set<std::string> want(truth[q].begin(), truth[q].end());
    std::size_t hit = 0;
    for (const auto& id : got[q]) hit += want.count(id);
    sum += static_cast<double>(hit) / static_cast<double>(truth[q].size());
  }
  return got.empty() ? 0 : sum / static_cast<double>(got.size());
}

constexpr std::int64_t kEfSearch = 100;

service::SchemaConfig Schema(bool text, bool hnsw) {
  service::SchemaConfig cfg{"postgres", "postgres", "", 0, true};
  cfg.textIndexes = text;
  cfg.hnswIndex = hnsw;
  return cfg;
}

constexpr const char* kDropIndexes[] = {
    "DROP INDEX IF EXISTS idx_memory_content_fts",
    "DROP INDEX IF EXISTS idx_memory_content_trgm",
    "DROP INDEX IF EXISTS idx_memory_content_cjk",
    "DROP INDEX IF EXISTS idx_memory_embedding",
};

// A database of the bench's own with the tenant's memories table, dropped
// when it goes.
class Scratch {
 public:
  Scratch(std::string server_dsn, std::string tag) : server_dsn_(std::move(server_dsn)), tag_(std::move(tag)) {}
  ~Scratch() {
    Close();
    if (created_) {
      PgConn admin;
      if (admin.Connect(server_dsn_).empty()) (void)admin.Exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::string Create() {
    name_ = "bench_search_" + tag_ + "_" + uuid::NewV4().value().substr(0, 8);
    PgConn admin;
    if (auto e = admin.Connect(server_dsn_); !e.empty()) return e;
    if (auto e = admin.Exec("CREATE DATABASE " + name_); !e.empty()) return e;
    created_ = true;
    if (auto e = setup_.Connect(Dsn()); !e.empty()) return e;
    if (auto e = Steps(false, false, {}); !e.empty()) return e;
    if (auto e = Open(false); !e.empty()) return e;
    return setup_.Exec("ALTER TABLE memories SET (autovacuum_enabled = off)");
  }

  // Runs the tenant schema steps with those flags, and fails on any step
  // that failed (the index steps are tolerated in the service, not here),
  // timing each index step under prefix.
  std::string Steps(bool text, bool hnsw, const std::string& prefix) {
    // One session with room for the HNSW graph, as an operator would build it.
    auto db = sql::Database::Open(sql::postgres::NewDriver(), Dsn(),
                                  sql::PoolOptions{.max_open = 1,
                                                   .max_idle = 1,
                                                   .max_lifetime = {},
                                                   .session_setup = {"SET maintenance_work_mem = '1GB'"}});
    std::string error;
    for (const auto& outcome : service::RunSchemaSteps(Bg(), *db, service::MemorySchemaSteps(Schema(text, hnsw)))) {
      if (!outcome.result) {
        error = outcome.name + ": " + outcome.result.error().Message();
        break;
      }
      if (!prefix.empty() && outcome.name.find("index") != std::string::npos && timed_.insert(outcome.name).second) {
        Print(prefix + "build_" + outcome.name.substr(std::string("init_schema_").size()) + "_s",
              std::chrono::duration<double>(outcome.elapsed).count());
      }
    }
    (void)db->Close();
    if (error.empty()) error = setup_.Exec("ANALYZE memories");
    return error;
  }

  // Reads the table, its TOAST table and every index into the server's
  // buffer cache, as a server in steady state holds them: measured straight
  // after a build, the first hundred searches would mostly time reads of
  // pages no search had touched yet. Left out, with a note, where the
  // server lacks pg_prewarm.
  std::string Warm() {
    // First the writes of a build (or a load) out of the way: the buffers to
    // the system, the system's dirty pages to disk. Otherwise the first
    // figures after a build of 800 MB share the machine with its write-back.
    if (auto e = setup_.Exec("CHECKPOINT"); !e.empty()) return e;
    ::sync();
    if (!setup_.Exec("CREATE EXTENSION IF NOT EXISTS pg_prewarm").empty()) {
      if (!warn_prewarm_) std::fprintf(stderr, "search_bench: pg_prewarm unavailable; caches not warmed\n");
      warn_prewarm_ = true;
      return {};
    }
    return setup_.Exec(
        "SELECT pg_prewarm(r) FROM (SELECT 'memories'::regclass::oid AS r UNION ALL "
        "SELECT reltoastrelid FROM pg_class WHERE oid = 'memories'::regclass AND reltoastrelid <> 0 UNION ALL "
        "SELECT indexrelid FROM pg_index WHERE indrelid = 'memories'::regclass) AS rels");
  }

  // A fresh pool, its sessions set up as a tenant's with (or without) the
  // HNSW index.
  std::string Open(bool hnsw, std::int64_t ef_search = kEfSearch) {
    Close();
    db_ = sql::Database::Open(sql::postgres::NewDriver(), Dsn(),
                              sql::PoolOptions{.max_open = 8,
                                               .max_idle = 8,
                                               .max_lifetime = {},
                                               .session_setup = tenant::SearchSessionSetup("postgres", hnsw, ef_search)});
    repo_ = repository::NewMemoryRepo("postgres", db_, "", true);
    return {};
  }

  void Close() {
    repo_.reset();
    if (db_) (void)db_->Close();
    db_.reset();
  }

  [[nodiscard]] std::string Dsn() const { return WithDatabase(server_dsn_, name_); }
  PgConn& Setup() { return setup_; }
  repository::MemoryRepo& Repo() { return *repo_; }
  std::shared_ptr<repository::MemoryRepo> RepoPtr() { return repo_; }

 private:
  std::string server_dsn_;
  std::string tag_;
  std::string name_;
  bool created_ = false;
  bool warn_prewarm_ = false;
  std::set<std::string> timed_;  // index steps whose build time was printed
  PgConn setup_;
  std::shared_ptr<sql::Database> db_;
  std::shared_ptr<repository::MemoryRepo> repo_;
};

// Runs fn(q) for q = 0, 1, ... and keeps its latency until all queries ran,
// or the budget is spent and at least 5 ran. A failure ends the bench.
template <class F>
std::vector<double> Sample(std::size_t queries, F&& fn) {
  static const auto budget = std::chrono::seconds(EnvSize("OVRIN_BENCH_SEARCH_BUDGET_S", 6));
  for (std::size_t w = 0; w < 2; ++w) fn(queries - 1 - w, nullptr);  // warm-up
  std::vector<double> ms;
  const auto start = Clock::now();
  for (std::size_t q = 0; q < queries; ++q) {
    double t = 0;
    fn(q, &t);
    ms.push_back(t);
    if (ms.size() >= 5 && Clock::now() - start > budget) break;
  }
  return ms;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "search_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
R Must(errors::Result<R> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}

struct VariantResult {
  std::map<std::string, std::vector<double>> ms;
  std::vector<std::vector<std::string>> vecIds, vecAgentIds;
};

VariantResult RunVariant(Scratch& s, const Corpus& corpus, std::size_t rows, std::size_t queries, bool vectors) {
  VariantResult out;
  repository::MemoryRepo& repo = s.Repo();
  auto timed = [](double* t, auto&& call) {
    const auto start = Clock::now();
    auto r = call();
    if (t != nullptr) *t = Ms(Clock::now() - start);
    return r;
  };
  if (vectors) {
    out.vecIds.resize(queries);
    out.vecAgentIds.resize(queries);
    for (const bool agent : {false, true}) {
      domain::MemoryFilter f;
      if (agent) f.AgentID = std::string(kBigAgent);
      auto& ids = agent ? out.vecAgentIds : out.vecIds;
      out.ms[agent ? "vector_agent" : "vector"] = Sample(queries, [&](std::size_t q, double* t) {
        const auto v = corpus.QueryVector(q);
        auto hits = Must(timed(t, [&] { return repo.VectorSearch(Bg(), v, f, kTopK); }), "vector search");
        if (t == nullptr) return;
        for (const auto& m : hits) ids[q].push_back(m.ID);
      });
      ids.erase(std::remove_if(ids.begin(), ids.end(), [](const auto& v) { return v.empty(); }), ids.end());
    }
  }
  out.ms["keyword_rare"] = Sample(queries, [&](std::size_t q, double* t) {
    const std::string w = corpus.RareWord(q, rows);
    auto hits = Must(timed(t, [&] { return repo.KeywordSearch(Bg(), w, {}, kFetch); }), "keyword search");
    if (hits.size() != 4) Die("keyword search of " + w + " found " + std::to_string(hits.size()) + ", want 4");
  });
  out.ms["fts_selective"] = Sample(queries, [&](std::size_t q, double* t) {
    const std::string w = corpus.SelectiveWord(q);
    (void)Must(timed(t, [&] { return repo.FTSSearch(Bg(), w, {}, kFetch); }), "full-text search");
  });
  out.ms["fts_cjk_selective"] = Sample(queries, [&](std::size_t q, double* t) {
    const std::string w = corpus.SelectiveCJKWord(q);
    auto hits = Must(timed(t, [&] { return repo.FTSSearch(Bg(), w, {}, kFetch); }), "CJK full-text search");
    if (hits.empty()) Die("CJK full-text search of " + w + " found nothing");
  });
  out.ms["keyword_cjk"] = Sample(queries, [&](std::size_t q, double* t) {
    const std::string w = corpus.SelectiveCJKWord(q);
    auto hits = Must(timed(t, [&] { return repo.KeywordSearch(Bg(), w, {}, kFetch); }), "CJK keyword search");
    if (hits.empty()) Die("CJK keyword search of " + w + " found nothing");
  });

  auto embedder = std::make_shared<FixedDelayEmbedder>();
  for (std::size_t q = 0; q < queries; ++q) embedder->Register(corpus.SelectiveWord(q), corpus.QueryVector(q));
  auto exec = std::make_shared<executor::Executor>(executor::Options{.threads = 4});
  service::ServiceOptions opts;
  opts.executor = exec;
  auto svc = service::NewMemoryService(s.RepoPtr(), nullptr, embedder, "", "", opts);
  std::vector<double> minusEmbed;
  out.ms["hybrid"] = Sample(queries, [&](std::size_t q, double* t) {
    domain::MemoryFilter f;
    f.Query = corpus.SelectiveWord(q);
    f.Limit = kTopK;
    (void)embedder->TakeSpent();
    auto page = Must(timed(t, [&] { return svc->Search(Bg(), f); }), "hybrid search");
    if (page.memories.empty()) Die("hybrid search found nothing");
    const double embed = Ms(embedder->TakeSpent());
    if (t != nullptr) minusEmbed.push_back(*t - embed);
  });
  out.ms["hybrid_minus_embed"] = minusEmbed;
  exec->Shutdown(Clock::now() + std::chrono::seconds(10));
  return out;
}

// A service's pooled sessions live for many searches: before timing, the
// session runs as many searches with other query vectors (the corpus has as
// many as asked for), so that it has met the pages of the graph that searches
// go through, as a session in steady state has. On a server with a buffer
// cache that holds the index, a fresh session pays a page fault for each
// shared page it touches first.
template <class F>
void WarmSession(std::size_t queries, F&& search) {
  for (std::size_t q = queries; q < 2 * queries; ++q) search(q);
}

// The indexed vector statement alone, reading only the ids, on a session
// with the same settings: what the index itself takes, apart from reading
// and decoding the memories' columns.
std::vector<double> BareIndexedVector(Scratch& s, const Corpus& corpus, std::size_t queries) {
  PgConn c;
  if (auto e = c.Connect(s.Dsn()); !e.empty()) Die(e);
  for (const auto& statement : tenant::SearchSessionSetup("postgres", true, kEfSearch)) {
    if (auto e = c.Exec(statement); !e.empty()) Die(e);
  }
  const auto search = [&](std::size_t q, double* t) {
    const auto v = corpus.QueryVector(q);
    std::string text = "[";
    for (std::size_t d = 0; d < v.size(); ++d) text += (d ? "," : "") + std::to_string(v[d]);
    text += "]";
    std::string error;
    const auto start = Clock::now();
    const long n = c.QueryCount(
        "SELECT id FROM memories WHERE state = 'active' AND embedding IS NOT NULL ORDER BY embedding <=> "
        "$1::vector LIMIT 10",
        text, &error);
    if (t != nullptr) *t = Ms(Clock::now() - start);
    if (n != kTopK) Die("bare vector statement: " + error);
  };
  WarmSession(queries, [&](std::size_t q) { search(q, nullptr); });
  return Sample(queries, search);
}

void PrintVariant(const std::string& prefix, const VariantResult& r) {
  for (const auto& [mode, ms] : r.ms) {
    Print(prefix + mode + ".p50_ms", Percentile(ms, 0.5));
    Print(prefix + mode + ".p95_ms", Percentile(ms, 0.95));
    Print(prefix + mode + ".samples", static_cast<double>(ms.size()), 0);
  }
}

void SearchAt(const std::string& dsn, std::size_t rows, std::size_t queries) {
  const Corpus corpus;
  const std::string p = "search." + std::to_string(rows) + ".";
  Scratch s(dsn, "lat");
  if (auto e = s.Create(); !e.empty()) Die(e);
  const auto load = Clock::now();
  if (auto e = s.Setup().CopyMemories(corpus, 0, rows); !e.empty()) Die(e);
  Print(p + "load_copy_s", Ms(Clock::now() - load) / 1000.0);
  if (auto e = s.Setup().Exec("VACUUM ANALYZE memories"); !e.empty()) Die(e);
  if (auto e = s.Warm(); !e.empty()) Die(e);

  const Truth truth = ExactTopK(corpus, rows, queries);

  PrintVariant(p + "none.", RunVariant(s, corpus, rows, queries, true));

  if (auto e = s.Steps(true, false, p); !e.empty()) Die(e);
  for (const char* index : {"idx_memory_content_fts", "idx_memory_content_trgm", "idx_memory_content_cjk"}) {
    std::string error;
    const std::string bytes = s.Setup().Scalar("SELECT pg_relation_size('" + std::string(index) + "')", &error);
    if (bytes.empty()) Die(error);
    Print(p + "size_" + index + "_mb", std::strtod(bytes.c_str(), nullptr) / (1024.0 * 1024.0));
  }
  if (auto e = s.Warm(); !e.empty()) Die(e);
  if (auto e = s.Open(false); !e.empty()) Die(e);
  const VariantResult text = RunVariant(s, corpus, rows, queries, false);
  PrintVariant(p + "text.", text);
  if (rows >= 100'000) {
    Goal(p + "text.fts_cjk_selective.p50_ms", Percentile(text.ms.at("fts_cjk_selective"), 0.5), true, 40);
  }
  if (!WithHNSW()) return;

  if (auto e = s.Steps(true, true, p); !e.empty()) Die(e);
  if (auto e = s.Warm(); !e.empty()) Die(e);
  if (auto e = s.Open(true); !e.empty()) Die(e);
  WarmSession(queries, [&](std::size_t q) {
    (void)Must(s.Repo().VectorSearch(Bg(), corpus.QueryVector(q), {}, kTopK), "vector search");
  });
  VariantResult hnsw = RunVariant(s, corpus, rows, queries, true);
  hnsw.ms["vector_bare_ids"] = BareIndexedVector(s, corpus, queries);
  PrintVariant(p + "hnsw.", hnsw);
  const double recall = Recall(truth.all, hnsw.vecIds);
  const double recallAgent = Recall(truth.agent, hnsw.vecAgentIds);
  Print(p + "hnsw.vector.recall_at_10", recall, 4);
  Print(p + "hnsw.vector.recall_queries", static_cast<double>(hnsw.vecIds.size()), 0);
  Print(p + "hnsw.vector_agent.recall_at_10", recallAgent, 4);

  // Recall and latency of the unfiltered vector search at other candidate
  // list sizes (OVRIN_HNSW_EF_SEARCH), on the same index.
  for (const std::int64_t ef : {40, 64, 200}) {
    if (auto e = s.Open(true, ef); !e.empty()) Die(e);
    WarmSession(queries, [&](std::size_t q) {
      (void)Must(s.Repo().VectorSearch(Bg(), corpus.QueryVector(q), {}, kTopK), "vector search");
    });
    std::vector<std::vector<std::string>> ids(queries);
    const auto ms = Sample(queries, [&](std::size_t q, double* t) {
      const auto v = corpus.QueryVector(q);
      const auto start = Clock::now();
      auto hits = Must(s.Repo().VectorSearch(Bg(), v, {}, kTopK), "vector search");
      if (t == nullptr) return;
      *t = Ms(Clock::now() - start);
      for (const auto& m : hits) ids[q].push_back(m.ID);
    });
    ids.resize(ms.size());
    const std::string k = p + "hnsw.ef_search_" + std::to_string(ef) + ".vector.";
    Print(k + "p50_ms", Percentile(ms, 0.5));
    Print(k + "recall_at_10", Recall(truth.all, ids), 4);
  }

  if (rows >= 100'000) {
    Goal(p + "hnsw.vector.p50_ms", Percentile(hnsw.ms.at("vector"), 0.5), true, 5);
    Goal(p + "hnsw.vector.recall_at_10", recall, false, 0.98);
    Goal(p + "hnsw.fts_selective.p50_ms", Percentile(hnsw.ms.at("fts_selective"), 0.5), true, 40);
    Goal(p + "hnsw.keyword_rare.p50_ms", Percentile(hnsw.ms.at("keyword_rare"), 0.5), true, 5);
  }
}

// BulkCreate of 100-row batches over kBulkBase memories with each index set.
void BulkCosts(const std::string& dsn) {
  const Corpus corpus;
  Scratch s(dsn, "bulk");
  if (auto e = s.Create(); !e.empty()) Die(e);
  if (auto e = s.Setup().CopyMemories(corpus, 0, kBulkBase); !e.empty()) Die(e);
  struct Variant {
    const char* name;
    bool text, hnsw;
  };
  double none = 0;
  std::size_t next = kBulkBase;
  for (const Variant v : {Variant{"none", false, false}, Variant{"text", true, false}, Variant{"hnsw", false, true},
                          Variant{"both", true, true}}) {
    for (const char* drop : kDropIndexes) {
      if (auto e = s.Setup().Exec(drop); !e.empty()) Die(e);
    }
    if (auto e = s.Steps(v.text, v.hnsw, {}); !e.empty()) Die(e);
    if (auto e = s.Open(v.hnsw); !e.empty()) Die(e);
    if (auto e = s.Setup().Exec("VACUUM ANALYZE memories"); !e.empty()) Die(e);
    std::vector<domain::Memory> ms;
    for (std::size_t i = 0; i < kBulkRows; ++i) {
      Row row = corpus.At(next++);
      domain::Memory m;
      m.ID = row.id;
      m.Content = std::move(row.content);
      m.AgentID = std::move(row.agent);
      m.Embedding = std::move(row.embedding);
      m.MemoryType = "insight";
      m.Source = "bench";
      m.State = "active";
      m.Version = 1;
      ms.push_back(std::move(m));
    }
    const auto start = Clock::now();
    for (std::size_t i = 0; i < ms.size(); i += kBulkBatch) {
      std::vector<const domain::Memory*> batch;
      for (std::size_t k = i; k < i + kBulkBatch && k < ms.size(); ++k) batch.push_back(&ms[k]);
      if (auto st = s.Repo().BulkCreate(Bg(), batch); !st) Die("bulk create: " + st.error().Message());
    }
    const double rate = static_cast<double>(ms.size()) / (Ms(Clock::now() - start) / 1000.0);
    if (none == 0) none = rate;
    Print(std::string("bulk_create.") + v.name + ".rows_per_s", rate, 0);
    if (v.name != std::string("none")) Print(std::string("bulk_create.") + v.name + ".vs_none", rate / none, 3);
    // Back to the base rows, so every variant writes into the same table.
    // (Texts start "note <row>:".)
    if (auto e = s.Setup().Exec("DELETE FROM memories WHERE split_part(split_part(content, ':', 1), ' ', 2)::int >= " +
                                std::to_string(kBulkBase));
        !e.empty()) {
      Die(e);
    }
  }
  Print("bulk_create.base_rows", static_cast<double>(kBulkBase), 0);
  Print("bulk_create.batch_rows", static_cast<double>(kBulkBatch), 0);
}

// Drops what the services log at INFO: one line per search is not free.
class Quiet final : public log::Handler {
 public:
  [[nodiscard]] bool Enabled(log::Level level) const override { return level >= log::Level::kError; }
  void Handle(const log::Record&) override {}
};

}  // namespace
}  // namespace ovrin::bench::search

int main() {
  using namespace ovrin::bench::search;
  const char* dsn = std::getenv("OVRIN_TEST_PG_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    std::printf("search_bench: OVRIN_TEST_PG_DSN is not set; skipped\n");
    return 0;
  }
  ovrin::log::SetDefault(ovrin::log::Logger(std::make_shared<Quiet>()));
  const std::size_t queries = EnvSize("OVRIN_BENCH_SEARCH_QUERIES", 100);
  for (const std::size_t rows : Sizes()) SearchAt(dsn, rows, queries);
  if (WithHNSW()) BulkCosts(dsn);
  return 0;
}
