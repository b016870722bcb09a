#include "internal/platform/vectors/vector_index.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>

#if defined(__SANITIZE_THREAD__)
// hnswlib's insert locks in orders that would deadlock concurrent inserts,
// which the index never runs (graph.hpp).
extern "C" const char* __tsan_default_options() {
  return "detect_deadlocks=0";
}
#endif

namespace ovrin::vectors {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::size_t kDims = 16;
constexpr std::size_t kCount = 3000;
constexpr std::size_t kThreshold = 1000;

// Seeded random vectors with values from a normal distribution: their
// directions are spread evenly, the hard case for a graph.
std::vector<float> RandomVectors(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> value;
  std::vector<float> out(n * kDims);
  for (auto& x : out) x = value(gen);
  return out;
}

std::span<const float> Row(const std::vector<float>& v, std::size_t i) {
  return std::span<const float>(v).subspan(i * kDims, kDims);
}

IndexOptions Options(std::size_t threshold = kThreshold) {
  IndexOptions o;
  o.dims = kDims;
  o.graph_threshold = threshold;
  return o;
}

// An index of kCount random vectors with ids 1000, 1001, ...; a graph
// answers (the threshold is below the count).
std::unique_ptr<VectorIndex> GraphIndex(const std::vector<float>& vectors) {
  auto index = VectorIndex::New(Options());
  EXPECT_TRUE(index);
  std::vector<std::int64_t> ids(vectors.size() / kDims);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>(1000 + i);
  auto st = (*index)->AddMany(ids, vectors);
  EXPECT_TRUE(st) << st.error().Message();
  (*index)->AwaitGraphBuild();
  EXPECT_TRUE((*index)->HasGraph());
  return std::move(*index);
}

std::vector<std::int64_t> Ids(const std::vector<Hit>& hits) {
  std::vector<std::int64_t> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

// The share of the exact answers' ids that the answers hold, over queries.
double Recall(const VectorIndex& index, const std::vector<float>& queries, std::size_t k,
              const IdFilter& filter) {
  std::size_t found = 0, wanted = 0;
  for (std::size_t q = 0; q < queries.size() / kDims; ++q) {
    auto got = index.Search(Row(queries, q), k, filter);
    auto want = index.SearchExact(Row(queries, q), k, filter);
    EXPECT_TRUE(got && want);
    EXPECT_EQ(got->size(), want->size()) << "query " << q;
    const auto want_ids = Ids(*want);
    const std::set<std::int64_t> exact(want_ids.begin(), want_ids.end());
    for (const auto& h : *got) {
      EXPECT_TRUE(filter.Allows(h.id));
      found += exact.count(h.id);
    }
    wanted += want->size();
  }
  return wanted == 0 ? 1.0 : static_cast<double>(found) / static_cast<double>(wanted);
}

TEST(VectorIndex, GraphFindsWhatTheExactScanFinds) {
  const auto vectors = RandomVectors(kCount, 1);
  const auto queries = RandomVectors(100, 2);
  const auto index = GraphIndex(vectors);
  EXPECT_GE(Recall(*index, queries, 10, {}), 0.98);

  // Each hit carries the similarity the exact scan gives the same id.
  auto got = index->Search(Row(queries, 0), 10);
  ASSERT_TRUE(got);
  for (const auto& h : *got) {
    auto exact = index->SearchExact(Row(queries, 0), 1, IdFilter::AllowOnly({h.id}));
    ASSERT_TRUE(exact);
    ASSERT_EQ(exact->size(), 1u);
    EXPECT_EQ((*exact)[0].similarity, h.similarity);
  }
}

TEST(VectorIndex, ScoresAreCosineSimilarity) {
  IndexOptions o;
  o.dims = 2;
  auto index = VectorIndex::New(o);
  ASSERT_TRUE(index);
  const std::vector<std::pair<std::int64_t, std::vector<float>>> rows = {
      {1, {1, 0}}, {2, {0, 5}}, {3, {-2, 0}}, {4, {1, 1}}, {5, {30, 0}}, {6, {1, -1}}};
  for (const auto& [id, v] : rows) ASSERT_TRUE((*index)->Add(id, v));
  auto hits = (*index)->Search(std::vector<float>{0.5f, 0}, 10);
  ASSERT_TRUE(hits);
  // Length does not count, equal scores rank by id.
  const std::vector<std::pair<std::int64_t, double>> want = {
      {1, 1.0}, {5, 1.0}, {4, std::sqrt(0.5)}, {6, std::sqrt(0.5)}, {2, 0.0}, {3, -1.0}};
  ASSERT_EQ(hits->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*hits)[i].id, want[i].first) << i;
    EXPECT_NEAR((*hits)[i].similarity, want[i].second, 1e-6) << i;
  }
  auto two = (*index)->Search(std::vector<float>{0, -1}, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(Ids(*two), (std::vector<std::int64_t>{6, 1}));
}

TEST(VectorIndex, FilteredSearchFindsWhatAFilteredScanFinds) {
  const auto vectors = RandomVectors(kCount, 3);
  const auto queries = RandomVectors(40, 4);
  const auto index = GraphIndex(vectors);
  std::vector<std::int64_t> few, half;
  for (std::int64_t id = 1000; id < 1000 + static_cast<std::int64_t>(kCount); ++id) {
    if (id % 97 == 0) few.push_back(id);
    if (id % 2 == 0) half.push_back(id);
  }
  few.push_back(99);  // an id the index does not hold
  struct Case {
    std::string name;
    IdFilter filter;
    double min_recall;
  };
  const Case cases[] = {
      // Selective filters are answered as exactly as the scan.
      {"few allowed", IdFilter::AllowOnly(few), 1.0},
      {"few kept", IdFilter::Where([](std::int64_t id) { return id % 97 == 0; }), 1.0},
      {"three kept",
       IdFilter::Where([](std::int64_t id) { return id == 1000 || id == 2500 || id == 3999; }),
       1.0},
      {"none kept", IdFilter::Where([](std::int64_t) { return false; }), 1.0},
      {"none allowed", IdFilter::AllowOnly({}), 1.0},
      // Broad ones by the graph, still k hits each.
      {"half allowed", IdFilter::AllowOnly(half), 0.98},
      {"half kept", IdFilter::Where([](std::int64_t id) { return id % 2 == 0; }), 0.98},
  };
  for (const auto& c : cases)
    EXPECT_GE(Recall(*index, queries, 10, c.filter), c.min_recall) << c.name;
}

TEST(VectorIndex, RemovedIdsAreNotFound) {
  for (const std::size_t threshold : {kCount * 2, kThreshold}) {  // by scan, by graph
    const auto vectors = RandomVectors(kCount, 5);
    auto made = VectorIndex::New(Options(threshold));
    ASSERT_TRUE(made);
    auto& index = **made;
    std::vector<std::int64_t> ids(kCount);
    for (std::size_t i = 0; i < kCount; ++i) ids[i] = static_cast<std::int64_t>(i);
    ASSERT_TRUE(index.AddMany(ids, vectors));
    index.AwaitGraphBuild();
    ASSERT_EQ(index.HasGraph(), threshold == kThreshold);

    // Each query is the vector of an id, which is the first hit until removed.
    for (std::int64_t id = 0; id < 200; id += 7) {
      auto before = index.Search(Row(vectors, static_cast<std::size_t>(id)), 5);
      ASSERT_TRUE(before);
      ASSERT_EQ((*before)[0].id, id);
      EXPECT_TRUE(index.Remove(id));
      auto after = index.Search(Row(vectors, static_cast<std::size_t>(id)), 5);
      ASSERT_TRUE(after);
      EXPECT_EQ(after->size(), 5u);
      for (const auto& h : *after) EXPECT_NE(h.id, id);
    }
    EXPECT_FALSE(index.Remove(0));
    EXPECT_EQ(index.Size(), kCount - 29);

    // Added again with another vector, the id is found by the new one.
    ASSERT_TRUE(index.Add(0, Row(vectors, 2999)));
    ASSERT_TRUE(index.Add(2999, Row(vectors, 7)));  // replaced in place
    auto moved = index.Search(Row(vectors, 2999), 1);
    ASSERT_TRUE(moved);
    EXPECT_EQ(Ids(*moved), std::vector<std::int64_t>{0});
    auto replaced = index.Search(Row(vectors, 7), 1);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(Ids(*replaced), std::vector<std::int64_t>{2999});
  }
}

// The graph answers from the threshold on and goes when the count falls
// below half of it; answers are right either way.
TEST(VectorIndex, GraphComesAndGoesWithTheCount) {
  const auto vectors = RandomVectors(100, 6);
  auto made = VectorIndex::New(Options(50));
  ASSERT_TRUE(made);
  auto& index = **made;
  for (std::int64_t id = 0; id < 49; ++id)
    ASSERT_TRUE(index.Add(id, Row(vectors, static_cast<std::size_t>(id))));
  EXPECT_FALSE(index.HasGraph());
  ASSERT_TRUE(index.Add(49, Row(vectors, 49)));
  index.AwaitGraphBuild();
  EXPECT_TRUE(index.HasGraph());
  for (std::int64_t id = 0; id < 25; ++id) index.Remove(id);
  EXPECT_TRUE(index.HasGraph());
  index.Remove(25);
  EXPECT_FALSE(index.HasGraph());
  auto hits = index.Search(Row(vectors, 30), 3);
  ASSERT_TRUE(hits);
  EXPECT_EQ((*hits)[0].id, 30);
}

// Writes made while the graph is being built reach it: the build is parked
// after its first batch (the first slots), the writes run over those slots
// and others, and the graph put in place holds each id's latest vector and
// none of the removed ones.
TEST(VectorIndex, GraphBuiltBesideWritesHoldsThem) {
  constexpr std::size_t kRows = 400;
  const auto vectors = RandomVectors(kRows + 100, 11);
  std::promise<void> parked, go;
  std::atomic<int> batches{0};
  auto options = Options(100);
  options.before_build_batch = [&] {
    if (++batches != 2) return;
    parked.set_value();
    go.get_future().wait();
  };
  auto made = VectorIndex::New(options);
  ASSERT_TRUE(made);
  auto& index = **made;
  std::vector<std::int64_t> ids(kRows);
  for (std::size_t i = 0; i < kRows; ++i) ids[i] = static_cast<std::int64_t>(i);
  ASSERT_TRUE(index.AddMany(ids, std::span<const float>(vectors).first(kRows * kDims)));
  ASSERT_EQ(parked.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

  // Removed, moved to another vector, and new (taking the freed slots too).
  for (std::int64_t id = 0; id < 50; ++id) ASSERT_TRUE(index.Remove(id));
  for (std::size_t i = 50; i < 100; ++i) {
    ASSERT_TRUE(index.Add(static_cast<std::int64_t>(i), Row(vectors, i + 400)));
  }
  for (std::size_t i = 400; i < 450; ++i) {
    ASSERT_TRUE(index.Add(static_cast<std::int64_t>(i + 1000), Row(vectors, i)));
  }
  EXPECT_FALSE(index.HasGraph());
  go.set_value();
  index.AwaitGraphBuild();
  ASSERT_TRUE(index.HasGraph());

  std::map<std::size_t, std::int64_t> owner;  // row -> the id whose vector it is now
  for (std::size_t i = 100; i < 400; ++i) owner[i] = static_cast<std::int64_t>(i);
  for (std::size_t i = 400; i < 450; ++i) owner[i] = static_cast<std::int64_t>(i + 1000);
  for (std::size_t i = 50; i < 100; ++i) owner[i + 400] = static_cast<std::int64_t>(i);
  for (std::size_t row = 0; row < 500; ++row) {
    auto hits = index.Search(Row(vectors, row), 1);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 1u);
    if (owner.count(row) != 0) {
      EXPECT_EQ((*hits)[0].id, owner[row]) << "row " << row;
    } else {
      EXPECT_LT((*hits)[0].similarity, 0.9999) << "no id holds row " << row << " any more";
    }
  }
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vectors-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] std::string File(const std::string& name) const { return (path_ / name).string(); }
  [[nodiscard]] std::size_t Entries() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(path_), fs::directory_iterator()));
  }

 private:
  fs::path path_;
};

TEST(VectorIndex, SavedIndexLoadsAsItWas) {
  const auto vectors = RandomVectors(kCount, 7);
  const auto queries = RandomVectors(20, 8);
  for (const std::size_t threshold : {kCount * 2, kThreshold}) {
    TempDir dir;
    const std::string path = dir.File("tenant.db.vectors");
    auto made = VectorIndex::New(Options(threshold));
    ASSERT_TRUE(made);
    auto& index = **made;
    std::vector<std::int64_t> ids(kCount);
    for (std::size_t i = 0; i < kCount; ++i) ids[i] = static_cast<std::int64_t>(i * 3);
    ASSERT_TRUE(index.AddMany(ids, vectors));
    index.AwaitGraphBuild();
    for (std::int64_t id = 0; id < 300; id += 9) index.Remove(id);  // free slots are saved too
    const IndexStamp stamp{index.Size(), 41};
    auto saved = index.Save(path, stamp);
    ASSERT_TRUE(saved) << saved.error().Message();
    ASSERT_TRUE(index.Save(path, stamp));  // saved again: the earlier graph file goes
    EXPECT_EQ(dir.Entries(), threshold == kThreshold ? 2u : 1u);

    auto loaded = VectorIndex::Load(path, Options(threshold), stamp);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    EXPECT_EQ((*loaded)->Size(), index.Size());
    EXPECT_EQ((*loaded)->HasGraph(), index.HasGraph());
    for (std::size_t q = 0; q < 20; ++q) {
      auto a = index.Search(Row(queries, q), 10);
      auto b = (*loaded)->Search(Row(queries, q), 10);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(Ids(*a), Ids(*b));
    }
    // The loaded index goes on taking writes into its free slots and graph.
    ASSERT_TRUE((*loaded)->Add(1, Row(queries, 0)));
    auto hit = (*loaded)->Search(Row(queries, 0), 1);
    ASSERT_TRUE(hit);
    EXPECT_EQ(Ids(*hit), std::vector<std::int64_t>{1});
  }
}

TEST(VectorIndex, LoadTellsMissingStaleAndDamaged) {
  TempDir dir;
  const std::string path = dir.File("v");
  const auto vectors = RandomVectors(kCount, 9);
  const auto index = GraphIndex(vectors);
  const IndexStamp stamp{kCount, 7};
  ASSERT_TRUE(index->Save(path, stamp));

  auto other_width = Options();
  other_width.dims = kDims + 1;
  struct Case {
    std::string name;
    std::string path;
    IndexOptions options;
    IndexStamp expected;
    const errors::Error* sentinel;
  };
  const Case cases[] = {
      {"missing", dir.File("none"), Options(), stamp, &ErrIndexMissing},
      {"another count", path, Options(), {kCount + 1, 7}, &ErrIndexStale},
      {"another version", path, Options(), {kCount, 8}, &ErrIndexStale},
      {"another width", path, other_width, stamp, &ErrIndexStale},
  };
  for (const auto& c : cases) {
    auto loaded = VectorIndex::Load(c.path, c.options, c.expected);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_TRUE(errors::Is(loaded.error(), *c.sentinel))
        << c.name << ": " << loaded.error().Message();
  }

  // Without its graph file the index loads and builds the graph again.
  std::vector<fs::path> graphs;
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) {
    if (e.path() != fs::path(path)) graphs.push_back(e.path());
  }
  ASSERT_EQ(graphs.size(), 1u);
  fs::remove(graphs[0]);
  auto rebuilt = VectorIndex::Load(path, Options(), stamp);
  ASSERT_TRUE(rebuilt) << rebuilt.error().Message();
  (*rebuilt)->AwaitGraphBuild();
  EXPECT_TRUE((*rebuilt)->HasGraph());

  // A cut file and a foreign one are errors of their own, not stale.
  fs::resize_file(path, fs::file_size(path) - 5);
  std::ofstream(dir.File("foreign"), std::ios::binary) << std::string(200, 'x');
  for (const auto& damaged : {path, dir.File("foreign")}) {
    auto loaded = VectorIndex::Load(damaged, Options(), stamp);
    ASSERT_FALSE(loaded);
    EXPECT_FALSE(errors::Is(loaded.error(), ErrIndexStale));
    EXPECT_FALSE(errors::Is(loaded.error(), ErrIndexMissing));
  }
}

TEST(VectorIndex, RefusesVectorsItCannotCompare) {
  auto made = VectorIndex::New(Options());
  ASSERT_TRUE(made);
  auto& index = **made;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> v;
    std::string message;
  };
  const Case cases[] = {
      {std::vector<float>(kDims - 1, 1), "15 values, the index holds 16"},
      {std::vector<float>(kDims + 1, 1), "17 values, the index holds 16"},
      {{}, "0 values, the index holds 16"},
      {std::vector<float>(kDims, nan), "a value is not a finite number"},
      {std::vector<float>(kDims, inf), "a value is not a finite number"},
      {std::vector<float>(kDims, 0), "a vector of length 0 has no direction"},
  };
  for (const auto& c : cases) {
    auto added = index.Add(5, c.v);
    ASSERT_FALSE(added) << c.message;
    EXPECT_THAT(added.error().Message(), HasSubstr("add vector 5: " + c.message));
    if (c.message.find("length") != std::string::npos) continue;
    auto searched = index.Search(c.v, 3);
    ASSERT_FALSE(searched) << c.message;
    EXPECT_THAT(searched.error().Message(), HasSubstr("search vectors: " + c.message));
  }
  EXPECT_EQ(index.Size(), 0u);

  // A query of length 0 has no direction: nothing is like it.
  ASSERT_TRUE(index.Add(1, std::vector<float>(kDims, 1)));
  auto none = index.Search(std::vector<float>(kDims, 0), 3);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A batch stops at the refused vector and keeps the ones before it.
  std::vector<float> batch(3 * kDims, 1);
  batch[kDims + 2] = nan;
  const std::vector<std::int64_t> ids = {10, 11, 12};
  auto st = index.AddMany(ids, batch);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("add vector 11"));
  EXPECT_EQ(index.Size(), 2u);
  EXPECT_FALSE(index.AddMany(ids, std::vector<float>(kDims, 1)));

  IndexOptions zero;
  EXPECT_FALSE(VectorIndex::New(zero));
}

// Searches run while a writer adds and removes across the threshold, so the
// graph is built (in the background, beside the writes) and dropped under
// them; every answer is whole and allowed, and the graph built at last
// holds each id's latest vector and none of the removed.
TEST(VectorIndex, SearchesRunBesideAWriter) {
  constexpr std::size_t kRows = 1200;
  const auto vectors = RandomVectors(kRows, 10);
  auto made = VectorIndex::New(Options(400));
  ASSERT_TRUE(made);
  auto& index = **made;
  std::atomic<bool> writing{true};
  std::atomic<std::size_t> searches{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      const auto filter = IdFilter::Where([](std::int64_t id) { return id % 3 != 0; });
      for (std::size_t q = static_cast<std::size_t>(r); writing.load() || q < 20; q += 3) {
        auto hits = index.Search(Row(vectors, q % kRows), 5, filter);
        ASSERT_TRUE(hits) << hits.error().Message();
        for (const auto& h : *hits) ASSERT_NE(h.id % 3, 0);
        ++searches;
      }
    });
  }
  const auto add_all = [&](std::size_t shift) {
    for (std::size_t i = 0; i < kRows; ++i) {
      ASSERT_TRUE(index.Add(static_cast<std::int64_t>(i), Row(vectors, (i + shift) % kRows)));
    }
  };
  add_all(0);
  for (std::int64_t id = 0; id < 1100; ++id) index.Remove(id);
  add_all(1);  // every id moves to the next row's vector
  for (std::int64_t id = 0; id < 600; id += 2) index.Remove(id);
  writing = false;
  for (auto& t : readers) t.join();
  EXPECT_GT(searches.load(), 0u);

  index.AwaitGraphBuild();
  ASSERT_TRUE(index.HasGraph());
  EXPECT_EQ(index.Size(), kRows - 300);
  for (std::size_t i = 0; i < kRows; ++i) {
    auto hits = index.Search(Row(vectors, (i + 1) % kRows), 1);
    ASSERT_TRUE(hits);
    const bool removed = i < 600 && i % 2 == 0;
    ASSERT_EQ(hits->size(), 1u);
    if (removed) {
      EXPECT_NE((*hits)[0].id, static_cast<std::int64_t>(i));
    } else {
      EXPECT_EQ((*hits)[0].id, static_cast<std::int64_t>(i));
    }
  }
}

}  // namespace
}  // namespace ovrin::vectors
