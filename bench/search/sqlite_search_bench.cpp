// The embedded SQLite backend's searches on the synthetic corpus search_bench
// loads into PostgreSQL (bench/search/corpus.hpp), so the figures of the two
// compare key by key: a tenant file made by the schema steps in a scratch
// directory, filled by BulkCreate in batches of 100 (its rate is printed),
// then p50/p95 of a list of 50, keyword search of a planted rare token,
// full-text search of a selective word and of a selective CJK word, and
// vector search (unfiltered and for the agent holding 10%) on the in-process
// index once it is built (recall@10 against a brute-force top 10 over the
// corpus), and the process's resident memory with the index held.
//
// Usage: sqlite_search_bench [rows] [queries]   (defaults 100000, 50)

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bench/search/corpus.hpp"
#include "bench/support/figures.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/sql/database.hpp"
#include "internal/platform/sql/sqlite/cjk_tokenizer.hpp"
#include "internal/platform/sql/sqlite/driver.hpp"
#include "internal/repository/sqlite/indexed_vectors.hpp"
#include "internal/repository/sqlite/memory_repo.hpp"
#include "internal/service/tenant_schema.hpp"

namespace ovrin::bench::search {
namespace {

using Clock = std::chrono::steady_clock;

const ctx::Context& Bg() {
  static const ctx::Context bg = ctx::Context::Background();
  return bg;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "sqlite_search_bench: %s\n", what.c_str());
  std::exit(1);
}

long RssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// p50 and p95 of one search over the queries, each run once after one
// warm-up run.
void Measure(const std::string& key, std::size_t queries, const std::function<std::size_t(std::size_t)>& run) {
  (void)run(queries);  // warm-up, on a query not measured
  std::vector<double> samples;
  std::size_t found = 0;
  for (std::size_t q = 0; q < queries; ++q) {
    const auto start = Clock::now();
    found += run(q);
    samples.push_back(Ms(Clock::now() - start));
  }
  Print(key + ".p50_ms", Percentile(samples, 0.5), 3);
  Print(key + ".p95_ms", Percentile(samples, 0.95), 3);
  Print(key + ".mean_found", static_cast<double>(found) / static_cast<double>(queries), 1);
}

// The brute-force top 10 of the query over the first rows of the corpus
// (optionally only the big agent's).
std::vector<std::string> TrueTop(const Corpus& corpus, std::size_t rows, const std::vector<float>& q, bool big) {
  std::vector<std::pair<double, std::string>> best;
  for (std::size_t i = 0; i < rows; ++i) {
    Row r = corpus.At(i);
    if (big && r.agent != kBigAgent) continue;
    double dot = 0, nr = 0, nq = 0;
    for (std::size_t d = 0; d < q.size(); ++d) {
      dot += static_cast<double>(q[d]) * r.embedding[d];
      nr += static_cast<double>(r.embedding[d]) * r.embedding[d];
      nq += static_cast<double>(q[d]) * q[d];
    }
    best.emplace_back(-dot / std::sqrt(nr * nq), r.id);
    if (best.size() > 64) {
      std::nth_element(best.begin(), best.begin() + 10, best.end());
      best.resize(10);
    }
  }
  std::sort(best.begin(), best.end());
  if (best.size() > 10) best.resize(10);
  std::vector<std::string> ids;
  for (auto& [score, id] : best) ids.push_back(id);
  return ids;
}

class Quiet : public log::Handler {
 public:
  [[nodiscard]] bool Enabled(log::Level) const override { return false; }
  void Handle(const log::Record&) override {}
};

int Run(std::size_t rows, std::size_t queries) {
  char dir_template[] = "/tmp/ovrin-sqlite-bench-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) Die("mkdtemp failed");
  const std::filesystem::path dir = dir_template;
  auto db = sql::Database::Open(sql::sqlite::NewDriver({.hook = sql::sqlite::RegisterCjkTokenizer}),
                                (dir / "tenant.db").string(), {.max_open = 8, .max_idle = 8});
  for (const auto& o : service::RunSchemaSteps(Bg(), *db, service::MemorySchemaSteps({"sqlite", "", "", 0, true}))) {
    if (!o.result) Die(o.name + ": " + o.result.error().Message());
  }
  auto leg = std::make_shared<repository::sqlite::IndexedVectors>();
  repository::sqlite::MemoryRepo repo(db, true, {.vectors = leg});
  const Corpus corpus;

  // Fill: BulkCreate in batches of 100, as an import does.
  const auto fill_start = Clock::now();
  std::vector<domain::Memory> batch;
  for (std::size_t i = 0; i < rows; ++i) {
    Row r = corpus.At(i);
    domain::Memory m;
    m.ID = r.id;
    m.Content = std::move(r.content);
    m.AgentID = std::move(r.agent);
    m.MemoryType = "insight";
    m.Embedding = std::move(r.embedding);
    m.Version = 1;
    batch.push_back(std::move(m));
    if (batch.size() == 100 || i + 1 == rows) {
      std::vector<const domain::Memory*> ptrs;
      for (const auto& b : batch) ptrs.push_back(&b);
      if (auto st = repo.BulkCreate(Bg(), ptrs); !st) Die("bulk create: " + st.error().Message());
      batch.clear();
    }
  }
  const double fill_s = std::chrono::duration<double>(Clock::now() - fill_start).count();
  const std::string p = "sqlite." + std::to_string(rows) + ".";
  Print(p + "bulk_create_rows_per_s", static_cast<double>(rows) / fill_s, 0);
  Print(p + "rss_before_index_mib", static_cast<double>(RssKiB()) / 1024, 1);

  // The index: built at the first search, saved, its graph built beside.
  const auto build_start = Clock::now();
  (void)repo.VectorSearch(Bg(), corpus.QueryVector(0), {}, 10);
  leg->AwaitIdle();
  Print(p + "index_build_s", std::chrono::duration<double>(Clock::now() - build_start).count(), 1);
  Print(p + "rss_with_index_mib", static_cast<double>(RssKiB()) / 1024, 1);
  Print(p + "index_file_mib",
        static_cast<double>(std::filesystem::file_size(dir / "tenant.vectors")) / (1024.0 * 1024.0), 1);

  const auto count = [](const auto& r) -> std::size_t {
    if (!r) Die(r.error().Message());
    return r->size();
  };
  Measure(p + "list50", queries, [&](std::size_t q) {
    domain::MemoryFilter f;
    f.Limit = 50;
    f.Offset = static_cast<std::int64_t>(q % 4) * 50;
    auto page = repo.List(Bg(), f);
    if (!page) Die(page.error().Message());
    return page->memories.size();
  });
  Measure(p + "keyword", queries,
          [&](std::size_t q) { return count(repo.KeywordSearch(Bg(), corpus.RareWord(q, rows), {}, 30)); });
  Measure(p + "fts", queries,
          [&](std::size_t q) { return count(repo.FTSSearch(Bg(), corpus.SelectiveWord(q), {}, 30)); });
  Measure(p + "cjk_fts", queries,
          [&](std::size_t q) { return count(repo.FTSSearch(Bg(), corpus.SelectiveCJKWord(q), {}, 30)); });
  Measure(p + "cjk_keyword", queries,
          [&](std::size_t q) { return count(repo.KeywordSearch(Bg(), corpus.SelectiveCJKWord(q), {}, 30)); });
  // Made before they are timed: a query vector costs more than a search.
  std::vector<std::vector<float>> query_vectors;
  for (std::size_t q = 0; q <= queries; ++q) query_vectors.push_back(corpus.QueryVector(q));
  for (const bool big : {false, true}) {
    const std::string key = p + (big ? "vector_agent10" : "vector");
    domain::MemoryFilter f;
    if (big) f.AgentID = std::string(kBigAgent);
    const auto before = leg->Counts().indexed_searches;
    Measure(key, queries, [&](std::size_t q) { return count(repo.VectorSearch(Bg(), query_vectors[q], f, 10)); });
    Print(key + ".indexed_share",
          static_cast<double>(leg->Counts().indexed_searches - before) / static_cast<double>(queries + 1), 2);
    // Recall@10 over a few queries (the brute force reads the corpus anew).
    const std::size_t checked = std::min<std::size_t>(queries, 10);
    double hits = 0;
    for (std::size_t q = 0; q < checked; ++q) {
      const auto truth = TrueTop(corpus, rows, corpus.QueryVector(q), big);
      auto got = repo.VectorSearch(Bg(), corpus.QueryVector(q), f, 10);
      if (!got) Die(got.error().Message());
      const std::set<std::string> want(truth.begin(), truth.end());
      for (const auto& m : *got) hits += static_cast<double>(want.count(m.ID));
    }
    Print(key + ".recall_at_10", hits / (10.0 * static_cast<double>(checked)), 3);
  }
  (void)db->Close();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace ovrin::bench::search

int main(int argc, char** argv) {
  ovrin::log::SetDefault(ovrin::log::Logger(std::make_shared<ovrin::bench::search::Quiet>()));
  const std::size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const std::size_t queries = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50;
  return ovrin::bench::search::Run(rows, queries);
}
