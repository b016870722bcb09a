// Loads the search benchmarks' synthetic corpus into an existing memories
// table (made by the service for its tenant), or prints its queries.
//
// Usage: search_seed load DSN ROWS      rows 0..ROWS-1 by binary COPY
//        search_seed queries ROWS COUNT the hybrid queries' texts, one a line
//        search_seed vectors COUNT      "text<TAB>[v1,...]" per query, for an
//                                       embedder that answers them

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/search/corpus.hpp"
#include "bench/search/pg.hpp"

int main(int argc, char** argv) {
  using namespace ovrin::bench::search;
  const std::string cmd = argc > 1 ? argv[1] : "";
  const Corpus corpus;
  if (cmd == "load" && argc == 4) {
    PgConn c;
    std::string e = c.Connect(argv[2]);
    if (e.empty()) e = c.CopyMemories(corpus, 0, std::strtoull(argv[3], nullptr, 10));
    if (e.empty()) e = c.Exec("VACUUM ANALYZE memories");
    if (!e.empty()) {
      std::fprintf(stderr, "search_seed: %s\n", e.c_str());
      return 1;
    }
    return 0;
  }
  if (cmd == "queries" && argc == 4) {
    const std::size_t count = std::strtoull(argv[3], nullptr, 10);
    for (std::size_t q = 0; q < count; ++q) std::printf("%s\n", corpus.SelectiveWord(q).c_str());
    return 0;
  }
  if (cmd == "vectors" && argc == 3) {
    const std::size_t count = std::strtoull(argv[2], nullptr, 10);
    for (std::size_t q = 0; q < count; ++q) {
      std::printf("%s\t[", corpus.SelectiveWord(q).c_str());
      const auto v = corpus.QueryVector(q);
      for (std::size_t d = 0; d < v.size(); ++d) std::printf(d ? ",%.7g" : "%.7g", static_cast<double>(v[d]));
      std::printf("]\n");
    }
    return 0;
  }
  std::fprintf(stderr, "usage: search_seed load DSN ROWS | queries ROWS COUNT | vectors COUNT\n");
  return 2;
}
