// Which statement a PostgreSQL vector search sends, by what the tenant's
// table has: the sign-bit pre-filter only with its column and without an
// HNSW index, found out once.

#include "internal/repository/postgres/memory_repo.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "tests/support/recording_driver.hpp"

namespace ovrin::repository::postgres {
namespace {

using testing::RecordedStatement;
using testing::RecordingDriver;
using testing::ScriptedAnswer;

const auto bg = ctx::Context::Background();

// Tells the plan probe from the searches by the catalog table that only the probe reads.
bool IsProbe(const RecordedStatement& st) { return st.text.find("pg_attribute") != std::string::npos; }

TEST(PostgresVectorSearch, PrefiltersOnlyWithTheSignBitsAndNoHNSWIndex) {
  struct Case {
    const char* name;
    // The same order as the probe's SELECT list, which vectorPlan reads by position.
    std::optional<std::array<std::int64_t, 3>> probe;  // (column, hnsw, table); none: the probe fails
    bool prefiltered;
    // A plan found with the table present is stored, so the second search does not ask again. A
    // missing table or a failed probe stores nothing, so each of the two searches probes.
    int probes;  // over two searches
  };
  const Case cases[] = {
      {"sign bits", std::array<std::int64_t, 3>{1, 0, 1}, true, 1},
      {"sign bits and an HNSW index", std::array<std::int64_t, 3>{1, 1, 1}, false, 1},
      {"neither", std::array<std::int64_t, 3>{0, 0, 1}, false, 1},
      {"no table yet", std::array<std::int64_t, 3>{0, 0, 0}, false, 2},
      {"probe failed", std::nullopt, false, 2},
  };
  for (const auto& c : cases) {
    auto driver = std::make_shared<RecordingDriver>();
    // Statements other than the probe get the default answer, with no error set, so the searches
    // themselves succeed.
    driver->answer = [&c](const RecordedStatement& st) {
      ScriptedAnswer a;
      if (IsProbe(st)) {
        if (c.probe) {
          a.rows = {{sql::Value((*c.probe)[0]), sql::Value((*c.probe)[1]), sql::Value((*c.probe)[2])}};
        } else {
          // The failed probe must not fail the search: VectorSearch falls back to the ordered
          // statement.
          a.error = errors::Error("connection refused");
        }
      }
      return a;
    };
    // A new repository for each case, because the plan is remembered in the object.
    MemoryRepo repo(sql::Database::Open(driver, "fake"), false);
    domain::MemoryFilter f;
    f.AgentID = "a1";
    ASSERT_TRUE(repo.VectorSearch(bg, {0.5F}, f, 30)) << c.name;
    ASSERT_TRUE(repo.VectorSearch(bg, {0.5F}, f, 30)) << c.name;

    int probes = 0;
    std::vector<RecordedStatement> searches;
    for (const auto& st : driver->Statements()) {
      if (IsProbe(st)) {
        ++probes;
      } else if (st.kind == "query") {
        searches.push_back(st);
      }
    }
    EXPECT_EQ(probes, c.probes) << c.name;
    ASSERT_EQ(searches.size(), 2u) << c.name;
    // The second search is the one that shows a remembered plan being used.
    const auto& s = searches[1];
    if (c.prefiltered) {
      // The filter takes $1, so the vector is $2, the candidate count $3 and the limit $4. The
      // vector is bound once and used for both the sign bits and the exact distance.
      EXPECT_NE(s.text.find("WHERE id = ANY(ARRAY(SELECT id FROM memories WHERE state = 'active' AND agent_id = $1 "
                            "AND embedding_bq IS NOT NULL ORDER BY embedding_bq <~> binary_quantize($2) LIMIT $3))"),
                std::string::npos)
          << s.text;
      EXPECT_NE(s.text.find("ORDER BY embedding <=> $2\n\tLIMIT $4"), std::string::npos) << s.text;
      ASSERT_EQ(s.args.size(), 4u);
      EXPECT_EQ(s.args[0], sql::Value("a1"));
      // max(30 * 10, 200) is 300.
      EXPECT_EQ(s.args[2], sql::Value(std::int64_t{300})) << "ten candidates a row";
      EXPECT_EQ(s.args[3], sql::Value(std::int64_t{30}));
    } else {
      EXPECT_EQ(s.text.find("embedding_bq"), std::string::npos) << c.name << ": " << s.text;
      // Agent, vector and limit; the ordered statement has no candidate count.
      EXPECT_EQ(s.args.size(), 3u) << c.name;
    }
  }
}

// A limit of 1 asks for 10 and is raised to 200, 20 meets the minimum exactly, and 600 is past it,
// with no upper cap.
TEST(PostgresVectorSearch, CandidatesNeverFewerThan200) {
  EXPECT_EQ(prefilterCandidates(1), 200);
  EXPECT_EQ(prefilterCandidates(20), 200);
  EXPECT_EQ(prefilterCandidates(600), 6000);
}

}  // namespace
}  // namespace ovrin::repository::postgres
