// Prints key=value figures of the vector index on one thread: p50 and p99
// of a search by exact scan and by the graph, the graph's recall@10 against
// the scan, unfiltered and under filters that keep half and one in a
// hundred, and the time to build, save and load the index.
//
// Embeddings are not spread evenly over the sphere: they gather around
// topics. The data are points around 1,000 random centres, the queries
// near-copies of random points, which is how queries relate to content.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/support/figures.hpp"
#include "internal/platform/vectors/vector_index.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using ovrin::bench::Percentile;
using ovrin::vectors::Hit;
using ovrin::vectors::IdFilter;
using ovrin::vectors::VectorIndex;

// Read from the steady clock, so a change of the system's date cannot bend a figure.
double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// ms[q] and hits[q] belong to the same query q. Recall pairs two runs by that position, so both
// must come from the same queries in the same order.
struct Run {
  std::vector<double> ms;
  std::vector<std::vector<Hit>> hits;
};

template <class Search>
Run Measure(std::size_t queries, Search search) {
  Run run;
  for (std::size_t q = 0; q < queries; ++q) {
    const auto start = Clock::now();
    auto hits = search(q);
    // The time is taken before the result is checked or stored, so the figure leaves out the cost
    // of keeping the hits.
    run.ms.push_back(Seconds(start) * 1000);
    if (!hits) {
      std::fprintf(stderr, "search: %s\n", hits.error().Message().c_str());
      exit(1);
    }
    run.hits.push_back(std::move(*hits));
  }
  return run;
}

// The share of the scan's ids that the other run found too, summed over the queries. With 200
// queries of 10 hits, 1,900 found of 2,000 wanted gives 0.95.
double Recall(const Run& got, const Run& exact) {
  std::size_t found = 0, wanted = 0;
  for (std::size_t q = 0; q < got.hits.size(); ++q) {
    std::set<std::int64_t> want;
    for (const auto& h : exact.hits[q]) want.insert(h.id);
    for (const auto& h : got.hits[q]) found += want.count(h.id);
    // Counts what the scan returned, not k. Of 500 rows the one-in-a-hundred filter keeps 5, and
    // finding those 5 is full recall.
    wanted += want.size();
  }
  return wanted == 0 ? 1 : static_cast<double>(found) / static_cast<double>(wanted);
}

void Report(const char* name, const Run& run) {
  std::printf("vectors.%s_p50_ms=%.3f\nvectors.%s_p99_ms=%.3f\n", name, Percentile(run.ms, 0.5),
              name, Percentile(run.ms, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 100000;
  const std::size_t dims = argc > 2 ? std::stoul(argv[2]) : 1536;
  const std::size_t queries = argc > 3 ? std::stoul(argv[3]) : 200;
  // The figure names spell out "recall_at_10", so a change of k must reach them too.
  constexpr std::size_t k = 10;

  // A fixed seed repeats the same data from run to run on one standard library. Everything draws
  // from this one generator, so an added or moved draw changes all that follows it.
  std::mt19937 gen(42);
  std::normal_distribution<float> normal;
  std::vector<float> centres(1000 * dims);
  for (auto& x : centres) x = normal(gen);
  std::vector<float> data(count * dims);
  // Both bounds are inclusive, hence 999 and count - 1.
  std::uniform_int_distribution<std::size_t> pick_centre(0, 999), pick_row(0, count - 1);
  for (std::size_t i = 0; i < count; ++i) {
    const float* c = &centres[pick_centre(gen) * dims];
    // Each component has variance 1 from its centre and 0.64 from the noise, so two rows of one
    // centre have a cosine near 1 / 1.64 = 0.61, and rows of different centres one near 0.
    for (std::size_t d = 0; d < dims; ++d) data[i * dims + d] = c[d] + 0.8f * normal(gen);
  }
  std::vector<float> query_data(queries * dims);
  for (std::size_t q = 0; q < queries; ++q) {
    const float* row = &data[pick_row(gen) * dims];
    // The smaller noise keeps a query close to its row, at a cosine of about 0.97.
    for (std::size_t d = 0; d < dims; ++d) query_data[q * dims + d] = row[d] + 0.3f * normal(gen);
  }
  const auto query = [&](std::size_t q) {
    return std::span<const float>(query_data).subspan(q * dims, dims);
  };
  std::vector<std::int64_t> ids(count);
  // An id is its row number, which lets the filters below choose a known share of rows by
  // remainder.
  for (std::size_t i = 0; i < count; ++i) ids[i] = static_cast<std::int64_t>(i);

  ovrin::vectors::IndexOptions options;
  options.dims = dims;
  auto made = VectorIndex::New(options);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().Message().c_str());
    return 1;
  }
  auto& index = **made;
  auto start = Clock::now();
  if (auto st = index.AddMany(ids, data); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  // Waited for while the clock still runs, so build_s includes the graph and the searches below do
  // not compete with its construction.
  index.AwaitGraphBuild();
  std::printf("vectors.nproc=%ld\nvectors.count=%zu\nvectors.dims=%zu\nvectors.queries=%zu\n",
              sysconf(_SC_NPROCESSORS_ONLN), count, dims, queries);
  std::printf("vectors.graph=%d\nvectors.build_s=%.1f\n", index.HasGraph() ? 1 : 0, Seconds(start));

  // The scan's hits serve as the truth that Recall measures the graph against.
  const auto exact =
      Measure(queries, [&](std::size_t q) { return index.SearchExact(query(q), k); });
  const auto graph = Measure(queries, [&](std::size_t q) { return index.Search(query(q), k); });
  Report("exact", exact);
  Report("graph", graph);
  std::printf("vectors.graph_recall_at_10=%.4f\n", Recall(graph, exact));

  const auto half = IdFilter::Where([](std::int64_t id) { return id % 2 == 0; });
  const auto few = IdFilter::Where([](std::int64_t id) { return id % 100 == 0; });
  // The first pair spells out its type, and the second is built to match it.
  for (const auto& [name, filter] :
       {std::pair<const char*, const IdFilter*>{"half", &half}, {"hundredth", &few}}) {
    // The scan runs again under the same filter, since recall must compare hits drawn from the
    // same rows.
    const auto e =
        Measure(queries, [&](std::size_t q) { return index.SearchExact(query(q), k, *filter); });
    const auto g =
        Measure(queries, [&](std::size_t q) { return index.Search(query(q), k, *filter); });
    Report((std::string("exact_") + name).c_str(), e);
    Report((std::string("graph_") + name).c_str(), g);
    std::printf("vectors.graph_%s_recall_at_10=%.4f\n", name, Recall(g, e));
  }

  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char dir[] = "/tmp/vector-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string path = std::string(dir) + "/index";
  const ovrin::vectors::IndexStamp stamp{count, 1};
  start = Clock::now();
  if (auto st = index.Save(path, stamp); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  std::printf("vectors.save_s=%.2f\n", Seconds(start));
  start = Clock::now();
  auto loaded = VectorIndex::Load(path, options, stamp);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().Message().c_str());
    return 1;
  }
  std::printf("vectors.load_s=%.2f\nvectors.loaded_graph=%d\n", Seconds(start),
              (*loaded)->HasGraph() ? 1 : 0);
  std::error_code ec;
  std::uintmax_t bytes = 0;
  // Adds up the whole directory, so whatever Save puts beside the index file counts too.
  for (const auto& e : std::filesystem::directory_iterator(dir)) bytes += e.file_size();
  std::printf("vectors.saved_mib=%.0f\n", static_cast<double>(bytes) / (1 << 20));
  std::filesystem::remove_all(dir, ec);
  return 0;
}
