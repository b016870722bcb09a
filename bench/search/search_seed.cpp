// Loads the search benchmarks' synthetic corpus into an existing memories
// table (made by the service for its tenant), or prints its queries.
//
// Usage: search_seed [--dims=N] load DSN ROWS [JOBS [FIRST]]
//                                        rows FIRST..FIRST+ROWS-1 by binary
//                                        COPY, split over JOBS connections
//        search_seed queries ROWS COUNT  the hybrid queries' texts, one a line
//        search_seed vectors COUNT       "text<TAB>[v1,...]" per query, for an
//                                        embedder that answers them
//        search_seed [--dims=N] scale-queries ROWS COUNT
//                                        "kind<TAB>q<TAB>text" for the kinds
//                                        vector (a text found in no memory, so
//                                        only the vector leg finds anything),
//                                        hybrid (a word in about 0.2 % of the
//                                        texts), keyword (a token in four) and
//                                        cjk (a two-character word in 0.2 %)
//        search_seed [--dims=N] scale-vectors COUNT
//                                        "text<TAB>[v1,...]" for the vector,
//                                        hybrid and cjk texts: query q's vector
//        search_seed [--dims=N] exact ROWS COUNT AGENT [THREADS]
//                                        the exact top 10 of query q's vector
//                                        over all rows ("all<TAB>q<TAB>id,...")
//                                        and over AGENT's ("agent<TAB>..."),
//                                        of a similarity of 0.3 or more
//
// The corpus's vectors are 1536 wide unless --dims says otherwise; every
// command that makes or names vectors must be given the same width.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/search/corpus.hpp"
#include "bench/search/pg.hpp"

namespace {

using namespace ovrin::bench::search;

constexpr std::size_t kTopK = 10;
// The service's hybrid search keeps vector results of a similarity of at
// least 0.3 only; the exact answers leave out the same.
constexpr float kMinSimilarity = 0.3f;

std::string VectorText(const std::vector<float>& v) {
  std::string out = "[";
  char buf[32];
  for (std::size_t d = 0; d < v.size(); ++d) {
    std::snprintf(buf, sizeof buf, d ? ",%.7g" : "%.7g", static_cast<double>(v[d]));
    out += buf;
  }
  return out + "]";
}

std::string VectorQueryText(std::size_t q) { return "zzvecquery" + std::to_string(q); }

int Load(const Corpus& corpus, const std::string& dsn, std::size_t rows, std::size_t jobs, std::size_t first) {
  jobs = std::max<std::size_t>(1, std::min(jobs, rows == 0 ? 1 : rows));
  std::vector<std::string> errors(jobs);
  std::vector<std::thread> threads;
  for (std::size_t j = 0; j < jobs; ++j) {
    threads.emplace_back([&, j] {
      const std::size_t from = rows * j / jobs;
      const std::size_t to = rows * (j + 1) / jobs;
      PgConn c;
      std::string e = c.Connect(dsn);
      if (e.empty()) e = c.CopyMemories(corpus, first + from, to - from);
      errors[j] = e;
    });
  }
  for (auto& t : threads) t.join();
  std::string e;
  for (const auto& err : errors) {
    if (!err.empty()) e = err;
  }
  if (e.empty()) {
    PgConn c;
    e = c.Connect(dsn);
    if (e.empty()) e = c.Exec("VACUUM ANALYZE memories");
  }
  if (!e.empty()) {
    std::fprintf(stderr, "search_seed: %s\n", e.c_str());
    return 1;
  }
  return 0;
}

// Brute force over the corpus, rows split over threads: the vectors are of
// unit length, so the largest dot products are the smallest cosine distances.
int Exact(const Corpus& corpus, std::size_t rows, std::size_t queries, const std::string& agent,
          std::size_t threads) {
  std::vector<std::vector<float>> qs;
  for (std::size_t q = 0; q < queries; ++q) qs.push_back(corpus.QueryVector(q));
  using Hit = std::pair<float, std::string>;
  using Tops = std::vector<std::vector<Hit>>;
  auto offer = [](std::vector<Hit>& top, float score, const std::string& id) {
    if (top.size() == kTopK && score <= top.back().first) return;
    top.emplace_back(score, id);
    std::sort(top.begin(), top.end(), [](const Hit& a, const Hit& b) { return a.first > b.first; });
    if (top.size() > kTopK) top.pop_back();
  };
  threads = std::max<std::size_t>(1, threads);
  std::vector<Tops> all(threads, Tops(queries)), own(threads, Tops(queries));
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const std::size_t dims = corpus.Dims();
      for (std::size_t i = rows * t / threads; i < rows * (t + 1) / threads; ++i) {
        const Row row = corpus.At(i);
        const bool agents = row.agent == agent;
        for (std::size_t q = 0; q < queries; ++q) {
          // Eight partial sums, so the compiler can vectorise the loop.
          float part[8] = {};
          const float* a = qs[q].data();
          const float* b = row.embedding.data();
          std::size_t d = 0;
          for (; d + 8 <= dims; d += 8) {
            for (std::size_t k = 0; k < 8; ++k) part[k] += a[d + k] * b[d + k];
          }
          for (; d < dims; ++d) part[0] += a[d] * b[d];
          float dot = 0;
          for (const float x : part) dot += x;
          offer(all[t][q], dot, row.id);
          if (agents) offer(own[t][q], dot, row.id);
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  for (const auto& [name, parts] : {std::pair<const char*, std::vector<Tops>*>{"all", &all}, {"agent", &own}}) {
    for (std::size_t q = 0; q < queries; ++q) {
      std::vector<Hit> top;
      for (const auto& part : *parts) {
        for (const auto& h : part[q]) {
          if (h.first >= kMinSimilarity) offer(top, h.first, h.second);
        }
      }
      std::printf("%s\t%zu\t", name, q);
      for (std::size_t k = 0; k < top.size(); ++k) std::printf(k ? ",%s" : "%s", top[k].second.c_str());
      std::printf("\n");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t dims = kDims;
  int first_arg = 1;
  if (argc > 1 && std::string(argv[1]).rfind("--dims=", 0) == 0) {
    dims = std::strtoull(argv[1] + 7, nullptr, 10);
    if (dims == 0 || dims > 16000) {
      std::fprintf(stderr, "search_seed: --dims must be 1..16000\n");
      return 2;
    }
    first_arg = 2;
  }
  argc -= first_arg - 1;
  argv += first_arg - 1;
  const std::string cmd = argc > 1 ? argv[1] : "";
  const Corpus corpus(7, dims);
  if (cmd == "load" && argc >= 4 && argc <= 6) {
    return Load(corpus, argv[2], std::strtoull(argv[3], nullptr, 10),
                argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1,
                argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 0);
  }
  if (cmd == "queries" && argc == 4) {
    const std::size_t count = std::strtoull(argv[3], nullptr, 10);
    for (std::size_t q = 0; q < count; ++q) std::printf("%s\n", corpus.SelectiveWord(q).c_str());
    return 0;
  }
  if (cmd == "vectors" && argc == 3) {
    const std::size_t count = std::strtoull(argv[2], nullptr, 10);
    for (std::size_t q = 0; q < count; ++q) {
      std::printf("%s\t%s\n", corpus.SelectiveWord(q).c_str(), VectorText(corpus.QueryVector(q)).c_str());
    }
    return 0;
  }
  if (cmd == "scale-queries" && argc == 4) {
    const std::size_t rows = std::strtoull(argv[2], nullptr, 10);
    const std::size_t count = std::strtoull(argv[3], nullptr, 10);
    for (std::size_t q = 0; q < count; ++q) {
      std::printf("vector\t%zu\t%s\n", q, VectorQueryText(q).c_str());
      std::printf("hybrid\t%zu\t%s\n", q, corpus.SelectiveWord(q).c_str());
      std::printf("keyword\t%zu\t%s\n", q, corpus.RareWord(q, rows).c_str());
      std::printf("cjk\t%zu\t%s\n", q, corpus.SelectiveCJKWord(q).c_str());
    }
    return 0;
  }
  if (cmd == "scale-vectors" && argc == 3) {
    const std::size_t count = std::strtoull(argv[2], nullptr, 10);
    for (std::size_t q = 0; q < count; ++q) {
      const std::string v = VectorText(corpus.QueryVector(q));
      // Selective words repeat after 300 queries; the first vector stays.
      std::printf("%s\t%s\n", VectorQueryText(q).c_str(), v.c_str());
      if (q < 300) std::printf("%s\t%s\n", corpus.SelectiveWord(q).c_str(), v.c_str());
      if (q < 100) std::printf("%s\t%s\n", corpus.SelectiveCJKWord(q).c_str(), v.c_str());
    }
    return 0;
  }
  if (cmd == "exact" && (argc == 5 || argc == 6)) {
    return Exact(corpus, std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10), argv[4],
                 argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 1);
  }
  std::fprintf(stderr,
               "usage: search_seed [--dims=N] load DSN ROWS [JOBS [FIRST]] | queries ROWS COUNT | vectors COUNT |"
               " scale-queries ROWS COUNT | scale-vectors COUNT | exact ROWS COUNT AGENT [THREADS]\n");
  return 2;
}
