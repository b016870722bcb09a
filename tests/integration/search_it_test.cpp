// Search against PostgreSQL with vectors and full-text search: the fused
// ranking end to end, paging and ages with an injected clock, concurrent legs
// against sequential ones, and failures reported in the sequential order.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/domain/errors.hpp"
#include "internal/platform/executor/executor.hpp"
#include "internal/service/memory_service.hpp"
#include "tests/support/failpoint_repo.hpp"
#include "tests/support/fake_models.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/memory_db.hpp"

namespace ovrin::service {
namespace {

using domain::Memory;
using domain::MemoryFilter;
using testing::FailpointRepo;
using testing::FakeEmbedder;
using testing::LogCapture;
using testing::MemoryDB;

const ctx::Context& Bg() {
  static const ctx::Context bg = ctx::Context::Background();
  return bg;
}

std::vector<std::string> Contents(const std::vector<Memory>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Content);
  return out;
}

class SearchIT : public ::testing::Test {
 protected:
  void SetUp() override {
    OVRIN_REQUIRE_TEST_SERVICE(dsn, "OVRIN_TEST_PG_DSN");
    db_ = std::make_unique<MemoryDB>(testing::kPostgresBackend, dsn);
    repo_ = std::make_shared<FailpointRepo>(db_->Repo());
    embedder_ = std::make_shared<FakeEmbedder>();
    embedder_->Axis("tea", 0);
    embedder_->Axis("morning", 1);
    embedder_->Axis("pinned", 2, 2);
    // The query "green tea" points along the tea axis. Vector similarities:
    // "drinks tea" 1, "green tea every morning" 0.71, "pinned: tea" 0.45,
    // "coffee" about 0 (under the threshold). Only "green tea every
    // morning" matches the full-text query.
    Seed("green tea every morning", "insight", "agent-a", "s1");
    Seed("drinks tea", "insight", "agent-a", "elsewhere");
    Seed("pinned: tea", "pinned", "agent-a", "s1");
    Seed("coffee", "insight", "agent-a", "s1");
    Seed("green tea of another agent", "insight", "agent-b", "s1");
  }

  void Seed(std::string content, std::string type, std::string agent, std::string session) const {
    Memory m;
    m.ID = uuid::NewV4().value();
    m.Content = std::move(content);
    m.MemoryType = std::move(type);
    m.AgentID = std::move(agent);
    m.SessionID = std::move(session);
    m.Source = "src-" + m.SessionID;
    m.Version = 1;
    m.Embedding = embedder_->Embed(Bg(), m.Content).value();
    ASSERT_TRUE(db_->Repo()->Create(Bg(), m));
  }

  std::shared_ptr<MemoryService> Service(std::shared_ptr<executor::Executor> exec, timeutil::Time now = {},
                                         std::shared_ptr<repository::MemoryRepo> repo = nullptr) const {
    ServiceOptions options;
    options.executor = std::move(exec);
    if (!now.IsZero()) options.now = [now] { return now; };
    return NewMemoryService(repo ? repo : repo_, nullptr, embedder_, "", "", options);
  }

  static MemoryFilter Query(std::string q) {
    MemoryFilter f;
    f.Query = std::move(q);
    f.AgentID = "agent-a";
    return f;
  }

  std::unique_ptr<MemoryDB> db_;
  std::shared_ptr<FailpointRepo> repo_;
  std::shared_ptr<FakeEmbedder> embedder_;
};

TEST_F(SearchIT, HybridSearchFusesBothLegs) {
  auto exec = std::make_shared<executor::Executor>(executor::Options{.threads = 2});
  // Ninety minutes after the memories were written.
  const timeutil::Time later = timeutil::Time::FromUnix(timeutil::Time::Now().UnixSeconds() + 90 * 60);
  auto svc = Service(exec, later);
  MemoryFilter f = Query("green tea");
  f.Source = "src-s1";  // a relevance search ignores source and session
  f.SessionID = "s1";
  LogCapture logs;
  auto page = svc->Search(Bg(), f);
  ASSERT_TRUE(page) << page.error().Message();
  // "green tea every morning": 1/61 + 1/62; "pinned: tea": 1.5/63;
  // "drinks tea": 1/61.
  EXPECT_EQ(Contents(page->memories),
            (std::vector<std::string>{"green tea every morning", "pinned: tea", "drinks tea"}));
  EXPECT_EQ(page->total, 3);
  ASSERT_EQ(page->memories.size(), 3u);
  // A full-text record keeps its relevance; vector-only ones their similarity.
  auto fts = db_->Repo()->FTSSearch(Bg(), "green tea", Query("green tea"), 5);
  ASSERT_TRUE(fts && fts->size() == 1u);
  EXPECT_EQ(page->memories[0].Score, fts->at(0).Score);
  EXPECT_NEAR(*page->memories[1].Score, 1 / std::sqrt(5.0), 1e-6);
  EXPECT_NEAR(*page->memories[2].Score, 1.0, 1e-6);
  for (const auto& m : page->memories) EXPECT_EQ(m.RelativeAge, "1 hour ago") << m.Content;
  const auto done = logs.Lines("hybrid search completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Attr("vec_results"), "3");
  EXPECT_EQ(done[0].Attr("kw_results"), "1");

  // Paging in memory: the last record, then past the end.
  f.Limit = 2;
  f.Offset = 2;
  page = svc->Search(Bg(), f);
  ASSERT_TRUE(page);
  EXPECT_EQ(Contents(page->memories), std::vector<std::string>{"drinks tea"});
  EXPECT_EQ(page->total, 3);
  f.Offset = 20;
  page = svc->Search(Bg(), f);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->memories.empty());
  EXPECT_EQ(page->total, 3);

  // A threshold of 0.8 leaves one vector hit, which ties with the full-text
  // hit: keyword hits come first.
  f = Query("green tea");
  f.MinScore = 0.8;
  page = svc->Search(Bg(), f);
  ASSERT_TRUE(page);
  EXPECT_EQ(Contents(page->memories), (std::vector<std::string>{"green tea every morning", "drinks tea"}));
  EXPECT_NEAR(*page->memories[1].Score, 1.0, 1e-6);

  // Limit 0 means pages of 10: each leg fetches 30.
  const auto before = repo_->Searches().size();
  ASSERT_TRUE(svc->Search(Bg(), Query("tea")));
  const auto searches = repo_->Searches();
  ASSERT_EQ(searches.size(), before + 2);
  for (std::size_t i = before; i < searches.size(); ++i) EXPECT_EQ(searches[i].second, 30) << searches[i].first;
}

TEST_F(SearchIT, ConcurrentLegsGiveTheSameListAsSequentialOnes) {
  const timeutil::Time now = timeutil::Time::Now();
  auto sequential = Service(nullptr, now);
  // One thread shared by four callers: legs run beside the caller when the
  // thread is free and on the caller when it is not.
  auto exec = std::make_shared<executor::Executor>(executor::Options{.threads = 1});
  auto concurrent = Service(exec, now);
  std::vector<MemoryFilter> filters;
  for (const char* q : {"green tea", "tea", "coffee", "morning", "pinned", "nothing at all"}) {
    for (double minScore : {0.0, -1.0, 0.5}) {
      MemoryFilter f = Query(q);
      f.MinScore = minScore;
      filters.push_back(f);
      f.AgentID.clear();
      filters.push_back(f);
    }
  }
  auto key = [](const SearchPage& p) {
    std::string out = std::to_string(p.total);
    for (const auto& m : p.memories) out += "|" + m.ID + "@" + std::to_string(m.Score.value_or(-1));
    return out;
  };
  std::vector<std::string> want;
  for (const auto& f : filters) {
    auto p = sequential->Search(Bg(), f);
    ASSERT_TRUE(p) << p.error().Message();
    want.push_back(key(*p));
  }
  std::vector<std::thread> callers;
  std::vector<std::vector<std::string>> got(4);
  for (std::size_t t = 0; t < got.size(); ++t) {
    callers.emplace_back([&, t] {
      for (const auto& f : filters) {
        auto p = concurrent->Search(Bg(), f);
        got[t].push_back(p ? key(*p) : p.error().Message());
      }
    });
  }
  for (auto& c : callers) c.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

TEST_F(SearchIT, LegFailuresAreReportedInTheSequentialOrder) {
  struct Case {
    const char* name;
    bool embedFails;
    const char* vectorFails;
    const char* keywordFails;
    const char* want;
  };
  const Case cases[] = {
      {"embedding and keyword leg fail", true, nullptr, "fts down", "embed query for search: embedder down"},
      {"vector and keyword leg fail", false, "vectors down", "fts down", "vector search: vectors down"},
      {"vector leg fails", false, "vectors down", nullptr, "vector search: vectors down"},
      {"keyword leg fails", false, nullptr, "fts down", "FTS search: fts down"},
  };
  auto exec = std::make_shared<executor::Executor>(executor::Options{.threads = 2});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto repo = std::make_shared<FailpointRepo>(db_->Repo());
    if (c.vectorFails) repo->Fail("VectorSearch", c.vectorFails);
    if (c.keywordFails) repo->Fail("FTSSearch", c.keywordFails);
    embedder_->FailOn(c.embedFails ? "green" : "\x01never", "embedder down");
    for (int round = 0; round < 5; ++round) {
      auto r = Service(exec, {}, repo)->Search(Bg(), Query("green tea"));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
      auto s = Service(nullptr, {}, repo)->Search(Bg(), Query("green tea"));
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.want) << "sequential";
    }
    embedder_ = std::make_shared<FakeEmbedder>();
    embedder_->Axis("tea", 0);
  }
}

TEST_F(SearchIT, ModesWithoutVectors) {
  LogCapture logs;
  // No embedder, full-text search: pages of 50, the leg fetches 150.
  auto fts = NewMemoryService(repo_, nullptr, nullptr, "", "");
  auto page = fts->Search(Bg(), Query("green tea"));
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(Contents(page->memories), std::vector<std::string>{"green tea every morning"});
  EXPECT_EQ(repo_->Searches().back(), (std::pair<std::string, std::int64_t>{"FTSSearch", 150}));
  EXPECT_EQ(logs.Count("fts search completed"), 1u);

  // Neither: keyword search, with a warning.
  auto plain = std::make_shared<FailpointRepo>(repository::NewMemoryRepo("postgres", db_->DB(), "", false));
  auto kw = NewMemoryService(plain, nullptr, nullptr, "", "");
  MemoryFilter f = Query("tea");
  f.Limit = 1;
  page = kw->Search(Bg(), f);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->memories.size(), 1u);
  EXPECT_EQ(page->total, 3) << "rows returned before paging";
  EXPECT_FALSE(page->memories[0].Score.has_value());
  EXPECT_EQ(plain->Searches().back(), (std::pair<std::string, std::int64_t>{"KeywordSearch", 3}));
  EXPECT_EQ(logs.Count("search: FTS not yet available, falling back to keyword search"), 1u);

  // A database-side model: the automatic vector search, whose failure here
  // fails the search.
  auto autoSvc = NewMemoryService(repo_, nullptr, embedder_, "db-model", "");
  auto r = autoSvc->Search(Bg(), Query("tea"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("auto vector search: auto vector search not supported", 0), 0u)
      << r.error().Message();

  // No query: the repository's listing, source filter included.
  MemoryFilter list;
  list.Source = "src-elsewhere";
  page = autoSvc->Search(Bg(), list);
  ASSERT_TRUE(page);
  EXPECT_EQ(Contents(page->memories), std::vector<std::string>{"drinks tea"});
  EXPECT_TRUE(page->memories[0].RelativeAge.empty());
}

}  // namespace
}  // namespace ovrin::service
