// SQLite's vector search on the in-process index against the exact scan of
// the same file: the same memories in the same order under every filter, in
// step with writes made by any client of the file, and across a restart
// (loaded when its file matches the tenant file, built again when stale).

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/repository/sqlite/indexed_vectors.hpp"
#include "internal/repository/sqlite/memory_repo.hpp"
#include "internal/service/tenant_schema.hpp"
#include "tests/support/temp_database.hpp"

namespace ovrin::repository::sqlite {
namespace {

using domain::Memory;
using domain::MemoryFilter;
using testing::Server;
using testing::TempDatabase;

const ctx::Context& Bg() {
  static const ctx::Context bg = ctx::Context::Background();
  return bg;
}

constexpr std::size_t kDims = 8;

// Spread over the sphere, with the nearest neighbours of any query not tied.
std::vector<float> Vector(int i) {
  std::vector<float> v(kDims);
  for (std::size_t d = 0; d < kDims; ++d) v[d] = static_cast<float>(std::sin(i * 1.37 + static_cast<double>(d) * 0.91));
  return v;
}

std::vector<std::string> Ids(const Result<std::vector<Memory>>& found) {
  std::vector<std::string> ids;
  EXPECT_TRUE(found) << found.error().Message();
  if (found) {
    for (const auto& m : *found) ids.push_back(m.ID);
  }
  return ids;
}

class SQLiteVectorIndexIT : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& o : service::RunSchemaSteps(Bg(), *temp_.DB(),
                                                 service::MemorySchemaSteps({"sqlite", "", "", 0, true}))) {
      ASSERT_TRUE(o.result) << o.name << ": " << o.result.error().Message();
    }
    exact_ = std::make_shared<MemoryRepo>(temp_.DB(), true, Seams{.vectors = NewExactScan()});
    for (int i = 0; i < 120; ++i) {
      Memory m;
      m.ID = "m" + std::to_string(i);
      m.Content = "memory " + std::to_string(i);
      m.MemoryType = i % 3 == 0 ? "pinned" : "insight";
      m.AgentID = i % 2 == 0 ? "even" : "odd";
      if (i % 5 == 0) m.Tags = {"fifth"};
      m.Embedding = Vector(i);
      m.Version = 1;
      ASSERT_TRUE(exact_->Create(Bg(), m));
    }
  }

  // A repository over an index of its own, as a new process has, whose
  // index is ready: the first search starts the load or build, SaveAll
  // waits for it.
  std::shared_ptr<MemoryRepo> Indexed(std::shared_ptr<IndexedVectors>& leg) {
    leg = std::make_shared<IndexedVectors>();
    auto repo = std::make_shared<MemoryRepo>(temp_.DB(), true, Seams{.vectors = leg});
    EXPECT_TRUE(repo->VectorSearch(Bg(), Vector(0), {}, 5));
    leg->SaveAll();
    return repo;
  }

  // Every case's answer from the index equals the exact scan's.
  void ExpectSameAsExact(MemoryRepo& indexed, IndexedVectors& leg) {
    struct Case {
      const char* name;
      MemoryFilter filter;
      int query;
      std::int64_t limit;
    };
    MemoryFilter even, fifth, pinned_odd, all_states, none;
    even.AgentID = "even";
    fifth.Tags = {"fifth"};
    pinned_odd.MemoryType = "pinned";
    pinned_odd.AgentID = "odd";
    all_states.State = "all";
    none.AgentID = "nobody";
    const Case cases[] = {
        {"unfiltered", {}, 7, 10},      {"agent", even, 7, 10},   {"tag", fifth, 3, 5},
        {"type and agent", pinned_odd, 11, 50}, {"every state", all_states, 2, 10}, {"no match", none, 2, 10},
        {"more than there are", fifth, 1, 500},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto want = Ids(exact_->VectorSearch(Bg(), Vector(c.query), c.filter, c.limit));
      const auto before = leg.Counts().indexed_searches;
      auto got = indexed.VectorSearch(Bg(), Vector(c.query), c.filter, c.limit);
      EXPECT_EQ(Ids(got), want);
      if (got && !got->empty()) {
        auto exact = exact_->VectorSearch(Bg(), Vector(c.query), c.filter, c.limit);
        ASSERT_TRUE(exact && !exact->empty());
        EXPECT_NEAR(got->front().Score.value_or(-9), exact->front().Score.value_or(9), 1e-5);
      }
      if (c.filter.State.empty() && !want.empty()) {
        EXPECT_EQ(leg.Counts().indexed_searches, before + 1) << "the index answers";
      }
    }
  }

  TempDatabase temp_{Server::kSQLite, ""};
  std::shared_ptr<MemoryRepo> exact_;
};

TEST_F(SQLiteVectorIndexIT, AnswersAsTheExactScanDoesAndFollowsEveryWrite) {
  std::shared_ptr<IndexedVectors> leg;
  auto indexed = Indexed(leg);
  EXPECT_EQ(leg->Counts().builds, 1u);
  ExpectSameAsExact(*indexed, *leg);

  // Writes behind the repository's back (another client of the file): a
  // new embedding, a memory archived, one deleted, one inserted.
  auto& db = *temp_.DB();
  ASSERT_TRUE(db.Exec(Bg(), "UPDATE memories SET embedding = ?1 WHERE id = 'm8'", {EmbeddingBlob(Vector(1000))}));
  ASSERT_TRUE(db.Exec(Bg(), "UPDATE memories SET state = 'archived' WHERE id = 'm7'"));
  ASSERT_TRUE(db.Exec(Bg(), "DELETE FROM memories WHERE id = 'm3'"));
  Memory m;
  m.ID = "new";
  m.Content = "new";
  m.MemoryType = "insight";
  m.AgentID = "even";
  m.Embedding = Vector(2000);
  m.Version = 1;
  ASSERT_TRUE(exact_->Create(Bg(), m));
  for (const auto& [query, first] : std::vector<std::pair<int, const char*>>{{1000, "m8"}, {2000, "new"}}) {
    auto ids = Ids(indexed->VectorSearch(Bg(), Vector(query), {}, 3));
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), first);
  }
  for (const char* gone : {"m7", "m3"}) {
    const auto ids = Ids(indexed->VectorSearch(Bg(), Vector(std::stoi(gone + 1)), {}, 3));
    EXPECT_EQ(std::find(ids.begin(), ids.end(), gone), ids.end()) << gone << " is not active";
  }
  ExpectSameAsExact(*indexed, *leg);
}

TEST_F(SQLiteVectorIndexIT, ARestartLoadsTheSavedIndexAndRebuildsAStaleOne) {
  const std::string path = IndexPathFor(std::filesystem::path(temp_.DSN()).string());
  {
    std::shared_ptr<IndexedVectors> leg;
    Indexed(leg);  // built and saved
    ASSERT_TRUE(std::filesystem::exists(path));
    std::filesystem::copy_file(path, path + ".old");
  }
  // Changed while no index was open, then saved by the next process.
  ASSERT_TRUE(temp_.DB()->Exec(Bg(), "DELETE FROM memories WHERE id = 'm7'"));
  {
    std::shared_ptr<IndexedVectors> leg;
    auto indexed = Indexed(leg);
    EXPECT_EQ(leg->Counts().loads, 1u);
    EXPECT_EQ(leg->Counts().builds, 0u) << "loaded, not built";
    ExpectSameAsExact(*indexed, *leg);
    ASSERT_TRUE(temp_.DB()->Exec(Bg(), "DELETE FROM memories WHERE id = 'm9'"));
    ASSERT_TRUE(indexed->VectorSearch(Bg(), Vector(9), {}, 3));  // takes the change in
    leg->SaveAll();
  }
  // The index file of before the last save: its stamp is not the file's.
  std::filesystem::rename(path + ".old", path);
  std::shared_ptr<IndexedVectors> leg;
  auto indexed = Indexed(leg);
  EXPECT_EQ(leg->Counts().loads, 0u);
  EXPECT_EQ(leg->Counts().builds, 1u) << "a stale index is built again";
  ExpectSameAsExact(*indexed, *leg);
  const auto ids = Ids(indexed->VectorSearch(Bg(), Vector(9), {}, 3));
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "m9"), ids.end());
}

}  // namespace
}  // namespace ovrin::repository::sqlite
