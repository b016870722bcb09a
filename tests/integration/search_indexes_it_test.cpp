// The PostgreSQL search indexes change how fast searches are, never what they
// return: keyword and full-text searches give the same rows with and without
// the text indexes, and with the HNSW index a filtered vector search fills
// its page in distance order, close to the exact answer, through the session
// settings the tenant pool gives its connections (PostgreSQL and Stova).

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "internal/platform/sql/postgres/driver.hpp"
#include "internal/repository/repository.hpp"
#include "internal/service/tenant_schema.hpp"
#include "internal/tenant/dsn.hpp"
#include "internal/tenant/pool.hpp"
#include "tests/support/temp_database.hpp"
#include "tests/support/test_services.hpp"

namespace ovrin::service {
namespace {

using domain::Memory;
using domain::MemoryFilter;
using testing::Server;
using testing::TempDatabase;

const ctx::Context& Bg() {
  static const ctx::Context bg = ctx::Context::Background();
  return bg;
}

void RunSteps(sql::Database& db, const SchemaConfig& cfg) {
  for (const auto& o : RunSchemaSteps(Bg(), db, MemorySchemaSteps(cfg))) {
    ASSERT_TRUE(o.result) << o.name << ": " << o.result.error().Message();
  }
}

std::string Plan(sql::Database& db, const std::string& statement, const std::string& arg) {
  auto rows = db.Query(Bg(), "EXPLAIN " + statement, {sql::Value(arg)});
  EXPECT_TRUE(rows) << rows.error().Message();
  std::string plan;
  while (rows && rows->Next().value_or(false)) plan += rows->Current().Text(0) + "\n";
  return plan;
}

// --- text indexes -----------------------------------------------------------

// Ids with scores, rows of equal score in id order: the full-text statement
// leaves the order of ties to the database, which may differ by plan.
using Hits = std::vector<std::pair<std::string, double>>;

Hits Normalised(const std::vector<Memory>& ms, bool tie_order_free) {
  Hits hits;
  for (const auto& m : ms) hits.emplace_back(m.ID, m.Score.value_or(-1));
  if (tie_order_free) {
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
      return std::tie(b.second, a.first) < std::tie(a.second, b.first);
    });
  }
  return hits;
}

TEST(SearchIndexesIT, KeywordAndFullTextResultsAreTheSameWithTheTextIndexes) {
  OVRIN_REQUIRE_TEST_SERVICE(dsn, "OVRIN_TEST_PG_DSN");
  TempDatabase temp(Server::kPostgres, dsn);
  RunSteps(*temp.DB(), {"postgres", "postgres", "", 0, true});

  // Distinct update times, so the keyword search's order is fully defined.
  const std::vector<std::string> contents = {
      "Bob drinks green tea every morning", "Morning run, then tea", "Coffee at the café in Lisbon",
      "CAFÉ au lait, not a latte", "a naïve approach to résumé writing", "東京で会議がある",
      "会议在北京举行 next week", "discount of 50% on books", "5000 books in the attic",
      "file_name_v2 is the latest", "filename without underscore", "the path is C:\\temp\\x",
      "a", "ab", "go to NY", "running and runs and ran", "zymurgy is the chemistry of brewing",
      "The the THE", "tea", "ok"};
  int n = 0;
  for (const auto& c : contents) {
    for (const char* agent : {"agent-a", "agent-b"}) {
      ++n;
      ASSERT_TRUE(temp.DB()->Exec(Bg(),
                                  "INSERT INTO memories (id, content, tags, agent_id, state, updated_at) VALUES ($1, "
                                  "$2, '[]', $3, $4, NOW() - make_interval(secs => $5))",
                                  {sql::Value("m" + std::to_string(n)), sql::Value(c), sql::Value(agent),
                                   sql::Value(n % 7 == 0 ? "archived" : "active"), sql::Value(std::int64_t{n})}));
    }
  }
  for (int i = 0; i < 40; ++i) {
    ++n;
    ASSERT_TRUE(temp.DB()->Exec(Bg(),
                                "INSERT INTO memories (id, content, tags, agent_id, updated_at) VALUES ($1, $2, '[]', "
                                "'agent-a', NOW() - make_interval(secs => $3))",
                                {sql::Value("m" + std::to_string(n)),
                                 sql::Value("note " + std::to_string(i) + " about the weekly meeting and tea"),
                                 sql::Value(std::int64_t{n})}));
  }

  const std::vector<std::string> queries = {
      "zymurgy", "meeting", "tea", "the", "absentword", "café", "CAFÉ", "résumé", "東京", "会议", "50%",
      "file_name", "_", "%", "\\", "C:\\temp", "ab", "a", "NY", "running", "runs", "tea morning", "green tea", ""};
  MemoryFilter all;
  MemoryFilter agent;
  agent.AgentID = "agent-b";

  const auto search = [&](const std::shared_ptr<sql::Database>& db) {
    auto repo = repository::NewMemoryRepo("postgres", db, "", true);
    std::vector<std::vector<Hits>> out;
    for (const MemoryFilter* f : {&all, &agent}) {
      for (const auto& q : queries) {
        auto kw = repo->KeywordSearch(Bg(), q, *f, 100);
        auto fts = repo->FTSSearch(Bg(), q, *f, 100);
        EXPECT_TRUE(kw) << q << ": " << kw.error().Message();
        EXPECT_TRUE(fts) << q << ": " << fts.error().Message();
        out.push_back({kw ? Normalised(*kw, false) : Hits{}, fts ? Normalised(*fts, true) : Hits{}});
      }
    }
    return out;
  };
  const auto bare = search(temp.DB());

  RunSteps(*temp.DB(), {"postgres", "postgres", "", 0, true, true, false});
  // Only the text indexes are left to serve the searches: the btree indexes
  // of the filter columns go, and plain index scans are off.
  ASSERT_TRUE(temp.DB()->Exec(Bg(), "DROP INDEX idx_state, idx_agent"));
  ASSERT_TRUE(temp.DB()->Exec(Bg(), "ANALYZE memories"));
  // A small table is read whole unless the planner is kept from it. The
  // plans show the indexes serve the very expressions the searches use.
  sql::PoolOptions indexed_only;
  indexed_only.session_setup = {"SET enable_seqscan = off", "SET enable_indexscan = off"};
  auto indexed = sql::Database::Open(sql::postgres::NewDriver(), temp.DSN(), indexed_only);
  EXPECT_NE(Plan(*indexed,
                 "SELECT id FROM memories WHERE state = 'active' AND to_tsvector('english', content) @@ "
                 "plainto_tsquery('english', $1)",
                 "zymurgy")
                .find("idx_memory_content_fts"),
            std::string::npos);
  EXPECT_NE(Plan(*indexed, "SELECT id FROM memories WHERE state = 'active' AND content ILIKE '%' || $1 || '%'",
                 "zymurgy")
                .find("idx_memory_content_trgm"),
            std::string::npos);
  const auto with_indexes = search(indexed);
  (void)indexed->Close();

  ASSERT_EQ(bare.size(), with_indexes.size());
  std::size_t found = 0;
  for (std::size_t i = 0; i < bare.size(); ++i) {
    const auto& q = queries[i % queries.size()];
    EXPECT_EQ(bare[i][0], with_indexes[i][0]) << "keyword search for \"" << q << "\" (case " << i << ")";
    EXPECT_EQ(bare[i][1], with_indexes[i][1]) << "full-text search for \"" << q << "\" (case " << i << ")";
    found += bare[i][0].size() + bare[i][1].size();
  }
  EXPECT_GT(found, 100u) << "the fixture finds something";
}

// A prepared keyword search that first ran for a word many memories hold
// would switch, after five runs, to a generic plan made without the word:
// it walks the newest memories testing each one, which for a rare word reads
// the whole table. The tenant's sessions plan each run for its word, so the
// trigram index keeps serving.
TEST(SearchIndexesIT, KeywordSearchKeepsTheTrigramIndexPastFiveRuns) {
  OVRIN_REQUIRE_TEST_SERVICE(dsn, "OVRIN_TEST_PG_DSN");
  OVRIN_REQUIRE_TEST_SERVICE(port, "OVRIN_TEST_PG_PORT");
  TempDatabase temp(Server::kPostgres, dsn);
  RunSteps(*temp.DB(), {"postgres", "postgres", "", 0, false, true, false});
  ASSERT_TRUE(temp.DB()->ExecScript(
      Bg(),
      // The common word opens its memories, so that they sort together and
      // the column's statistics see how many there are (2 %).
      "INSERT INTO memories (id, content, tags, agent_id, updated_at) SELECT 'm' || g, CASE WHEN g % 50 = 0 THEN "
      "'lapsang souchong, memory ' || g ELSE 'memory ' || g || ' about tea and the weekly meeting' END, "
      "'[]', 'agent-' || (g % 10), NOW() - g * interval '1 second' FROM generate_series(1, 10000) AS g;\n"
      "UPDATE memories SET content = 'zymurgy is the chemistry of brewing' WHERE id = 'm7001';"));
  // Moves the rows from the index's pending list into the index proper, as
  // autovacuum would.
  ASSERT_TRUE(temp.DB()->Exec(Bg(), "VACUUM ANALYZE memories"));

  domain::Tenant t;
  t.ID = "plans-" + temp.Name();
  t.DBHost = "127.0.0.1";
  t.DBPort = std::stoll(port);
  t.DBUser = t.DBPassword = "ovrin";
  t.DBName = temp.Name();
  // One connection: the statements below see the searches' session.
  tenant::TenantPool pool({.MaxIdle = 1, .MaxOpen = 1, .Backend = "postgres"});
  auto db = pool.Get(Bg(), t.ID, *tenant::DSNForBackend(t, "postgres"));
  ASSERT_TRUE(db) << db.error().Message();
  auto repo = repository::NewMemoryRepo("postgres", *db, "", false);
  for (int run = 0; run < 6; ++run) {
    auto common = repo->KeywordSearch(Bg(), "souchong", {}, 30);
    ASSERT_TRUE(common) << common.error().Message();
    ASSERT_EQ(common->size(), 30u);
  }
  auto rare = repo->KeywordSearch(Bg(), "zymurgy", {}, 30);
  ASSERT_TRUE(rare) << rare.error().Message();
  ASSERT_EQ(rare->size(), 1u);

  auto prepared = (*db)->QueryRow(
      Bg(), "SELECT name, generic_plans, custom_plans FROM pg_prepared_statements WHERE statement LIKE '%ILIKE%'");
  ASSERT_TRUE(prepared) << prepared.error().Message();
  EXPECT_EQ(prepared->Int(1), 0) << "no run used a generic plan";
  EXPECT_EQ(prepared->Int(2), 7);
  // The plan the next run of the same prepared statement gets.
  auto rows = (*db)->Query(Bg(), "EXPLAIN EXECUTE " + prepared->Text(0) + "('zymurgy', 30)");
  ASSERT_TRUE(rows) << rows.error().Message();
  std::string plan;
  while (rows->Next().value_or(false)) plan += rows->Current().Text(0) + "\n";
  EXPECT_NE(plan.find("idx_memory_content_trgm"), std::string::npos) << plan;
  pool.Close();
}

// --- HNSW ---------------------------------------------------------------------

// 10,000 rows in 100 clusters, generated in the server: unit centres plus
// noise of about their length, normalised. agent-0 .. agent-9 hold 10 % each,
// independently of the cluster. The queries are 50 more points alike.
constexpr std::string_view kSeed =
    "SELECT setseed(0.4242);\n"
    "CREATE TEMP TABLE centres AS SELECT c AS id, l2_normalize(ARRAY(SELECT random() - 0.5 FROM "
    "generate_series(1, 1536) WHERE c >= 0)::vector(1536)) AS v FROM generate_series(0, 99) AS c;\n"
    "CREATE FUNCTION pg_temp.point(centre vector) RETURNS vector AS $$ SELECT l2_normalize(centre + "
    "ARRAY(SELECT (random() - 0.5) * 0.0866 FROM generate_series(1, 1536))::vector(1536)) $$ LANGUAGE sql "
    "VOLATILE;\n"
    "INSERT INTO memories (id, content, tags, embedding, agent_id) SELECT 'v' || g, 'row ' || g, '[]', "
    "pg_temp.point(centres.v), 'agent-' || (g % 10) FROM (SELECT g, floor(random() * 100)::int AS c FROM "
    "generate_series(1, 10000) AS g) AS d JOIN centres ON centres.id = d.c;\n"
    "CREATE TABLE queries AS SELECT q AS id, pg_temp.point(centres.v)::text AS v FROM (SELECT q, floor(random() * "
    "100)::int AS c FROM generate_series(1, 50) AS q) AS d JOIN centres ON centres.id = d.c;\n"
    "ANALYZE memories;";

std::vector<float> ParseVector(std::string_view text) {
  std::vector<float> v;
  text.remove_prefix(1);
  text.remove_suffix(1);
  while (!text.empty()) {
    const auto comma = text.find(',');
    v.push_back(std::stof(std::string(text.substr(0, comma))));
    text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
  }
  return v;
}

// --- sign-bit pre-filter ---------------------------------------------------

// Without a vector index, a search takes its candidates by the stored sign
// bits and orders them by the exact distance: the rows it returns carry
// their exact scores in order, and nearly all of the exact top 10 are among
// them, filtered or not.
TEST(SearchIndexesIT, PrefilteredVectorSearchFindsTheExactNearest) {
  OVRIN_REQUIRE_TEST_SERVICE(dsn, "OVRIN_TEST_PG_DSN");
  TempDatabase temp(Server::kPostgres, dsn);
  RunSteps(*temp.DB(), {"postgres", "postgres", "", 0, false, true, false});
  auto seeded = temp.DB()->ExecScript(Bg(), kSeed);
  ASSERT_TRUE(seeded) << seeded.error().Message();
  auto queries = temp.DB()->Query(Bg(), "SELECT v FROM queries ORDER BY id");
  ASSERT_TRUE(queries);
  std::vector<std::vector<float>> vectors;
  while (queries->Next().value_or(false)) vectors.push_back(ParseVector(queries->Current().Text(0)));
  ASSERT_EQ(vectors.size(), 50u);

  auto repo = repository::NewMemoryRepo("postgres", temp.DB(), "", false);
  MemoryFilter all;
  MemoryFilter agent;
  agent.AgentID = "agent-3";
  for (const MemoryFilter* f : {&all, &agent}) {
    std::size_t hits = 0;
    for (const auto& v : vectors) {
      auto got = repo->VectorSearch(Bg(), v, *f, 10);
      ASSERT_TRUE(got) << got.error().Message();
      ASSERT_EQ(got->size(), 10u);
      sql::Value query{sql::FloatVector{v}};
      auto exact = temp.DB()->Query(Bg(),
                                    "SELECT id, 1 - (embedding <=> $1) FROM memories WHERE ($2 = '' OR agent_id = $2) "
                                    "ORDER BY embedding <=> $1 LIMIT 10",
                                    {query, sql::Value(f->AgentID)});
      ASSERT_TRUE(exact) << exact.error().Message();
      std::map<std::string, double> want;
      while (exact->Next().value_or(false)) want[exact->Current().Text(0)] = exact->Current().Double(1);
      for (std::size_t i = 0; i < got->size(); ++i) {
        const Memory& m = (*got)[i];
        if (i > 0) {
          EXPECT_LE(*m.Score, *(*got)[i - 1].Score) << "rows in distance order";
        }
        if (!f->AgentID.empty()) {
          EXPECT_EQ(m.AgentID, f->AgentID);
        }
        if (auto it = want.find(m.ID); it != want.end()) {
          ++hits;
          EXPECT_DOUBLE_EQ(*m.Score, it->second) << "the exact distance";
        }
      }
    }
    const double recall = static_cast<double>(hits) / (10.0 * static_cast<double>(vectors.size()));
    EXPECT_GE(recall, 0.99) << (f->AgentID.empty() ? "unfiltered" : "filtered");
  }

  // The searches above read the sign bits: without them the repository
  // fails, and a new one searches exactly again.
  ASSERT_TRUE(temp.DB()->Exec(Bg(), "ALTER TABLE memories DROP COLUMN embedding_bq"));
  EXPECT_FALSE(repo->VectorSearch(Bg(), vectors[0], all, 10));
  auto fresh = repository::NewMemoryRepo("postgres", temp.DB(), "", false)->VectorSearch(Bg(), vectors[0], all, 10);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->size(), 10u);
}

struct HNSWCase {
  const char* backend;
  SchemaConfig schema;
};

class HNSWSearchIT : public ::testing::TestWithParam<HNSWCase> {};

TEST_P(HNSWSearchIT, FilteredSearchFillsThePageInDistanceOrderNearTheExactAnswer) {
  const HNSWCase& c = GetParam();
  OVRIN_REQUIRE_TEST_SERVICE(dsn, "OVRIN_TEST_PG_DSN");
  OVRIN_REQUIRE_TEST_SERVICE(port, "OVRIN_TEST_PG_PORT");
  TempDatabase temp(Server::kPostgres, dsn);
  SchemaConfig without_hnsw = c.schema;
  without_hnsw.hnswIndex = false;
  RunSteps(*temp.DB(), without_hnsw);
  // Built once over the rows, not row by row as they arrive: much faster.
  ASSERT_TRUE(temp.DB()->Exec(Bg(), "DROP INDEX IF EXISTS idx_memory_embedding"));
  auto seeded = temp.DB()->ExecScript(Bg(), kSeed);
  ASSERT_TRUE(seeded) << seeded.error().Message();
  {
    sql::PoolOptions build;
    build.session_setup = {"SET maintenance_work_mem = '256MB'"};
    auto builder = sql::Database::Open(sql::postgres::NewDriver(), temp.DSN(), build);
    RunSteps(*builder, c.schema);
    (void)builder->Close();
  }

  // The tenant's handle as the service gets it: one connection, so that the
  // test's own settings below reach the session the searches run on.
  domain::Tenant t;
  t.ID = "hnsw-" + temp.Name();
  t.DBHost = "127.0.0.1";
  t.DBPort = std::stoll(port);
  t.DBUser = t.DBPassword = "ovrin";
  t.DBName = temp.Name();
  tenant::TenantPool pool({.MaxIdle = 1, .MaxOpen = 1, .Backend = c.backend, .PGHNSWIndex = true});
  auto db = pool.Get(Bg(), t.ID, *tenant::DSNForBackend(t, c.backend));
  ASSERT_TRUE(db) << db.error().Message();
  auto settings = (*db)->QueryRow(
      Bg(), "SELECT current_setting('hnsw.iterative_scan'), current_setting('hnsw.ef_search')");
  ASSERT_TRUE(settings) << settings.error().Message();
  EXPECT_EQ(settings->Text(0), "strict_order");
  EXPECT_EQ(settings->Text(1), "100");

  // With a filter this loose the planner may rightly prefer the exact plan on
  // a table this small; the index's own behaviour is what is checked here.
  ASSERT_TRUE((*db)->Exec(Bg(), "SET enable_bitmapscan = off"));
  ASSERT_TRUE((*db)->Exec(Bg(), "SET enable_sort = off"));
  auto exact = sql::Database::Open(sql::postgres::NewDriver(), temp.DSN(),
                                   {.max_open = 1, .session_setup = {"SET enable_indexscan = off"}});

  auto queries = temp.DB()->Query(Bg(), "SELECT v FROM queries ORDER BY id");
  ASSERT_TRUE(queries);
  std::vector<std::vector<float>> vectors;
  while (queries->Next().value_or(false)) vectors.push_back(ParseVector(queries->Current().Text(0)));
  ASSERT_EQ(vectors.size(), 50u);

  auto indexed_repo = repository::NewMemoryRepo(c.backend, *db, "", false);
  auto exact_repo = repository::NewMemoryRepo(c.backend, exact, "", false);
  MemoryFilter agent;
  agent.AgentID = "agent-3";
  std::size_t hits = 0;
  std::size_t wanted = 0;
  for (const auto& v : vectors) {
    auto got = indexed_repo->VectorSearch(Bg(), v, agent, 10);
    auto want = exact_repo->VectorSearch(Bg(), v, agent, 10);
    ASSERT_TRUE(got && want);
    ASSERT_EQ(got->size(), 10u) << "a full page";
    ASSERT_EQ(want->size(), 10u);
    std::set<std::string> exact_ids;
    for (const auto& m : *want) exact_ids.insert(m.ID);
    for (std::size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].AgentID, "agent-3");
      if (i > 0) {
        EXPECT_LE(*(*got)[i].Score, *(*got)[i - 1].Score) << "rows in distance order";
      }
      hits += exact_ids.count((*got)[i].ID);
    }
    wanted += want->size();
  }
  const double recall = static_cast<double>(hits) / static_cast<double>(wanted);
  EXPECT_GE(recall, 0.95);

  auto plan = (*db)->Query(Bg(),
                           "EXPLAIN SELECT id FROM memories WHERE state = 'active' AND agent_id = 'agent-3' AND "
                           "embedding IS NOT NULL ORDER BY embedding <=> (SELECT v::vector FROM queries WHERE id = "
                           "1) LIMIT 10");
  ASSERT_TRUE(plan);
  std::string text;
  while (plan->Next().value_or(false)) text += plan->Current().Text(0) + "\n";
  EXPECT_NE(text.find("idx_memory_embedding"), std::string::npos) << text;

  // Without iterative scans the same searches come back short: the settings
  // are what fills the page.
  ASSERT_TRUE((*db)->Exec(Bg(), "SET hnsw.iterative_scan = off"));
  ASSERT_TRUE((*db)->Exec(Bg(), "SET hnsw.ef_search = 40"));
  int short_pages = 0;
  for (const auto& v : vectors) {
    auto got = indexed_repo->VectorSearch(Bg(), v, agent, 10);
    ASSERT_TRUE(got);
    short_pages += got->size() < 10 ? 1 : 0;
  }
  EXPECT_GT(short_pages, 25) << "the fixture shows the fault the settings mend";
  (void)exact->Close();
  pool.Close();
}

INSTANTIATE_TEST_SUITE_P(
    Backends, HNSWSearchIT,
    ::testing::Values(HNSWCase{"postgres", {"postgres", "postgres", "", 0, false, false, true}},
                      HNSWCase{"stova", {"stova", "stova", "", 0, false}}),
    [](const auto& p) { return std::string(p.param.backend); });

}  // namespace
}  // namespace ovrin::service
