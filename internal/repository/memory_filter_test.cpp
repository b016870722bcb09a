/*
 * Checks the exact SQL text and the bound values that the filter builders produce. The table test
 * runs buildWhere for both dialects and compares the joined conditions and the arguments
 * separately, so a placeholder out of step with its value shows up. The second test calls
 * buildFilterConds directly to show which fields it ignores.
 */
#include "internal/repository/memory_filter.hpp"

#include <gtest/gtest.h>

namespace ovrin::repository {
namespace {

using domain::MemoryFilter;

// A value that holds no string becomes "<not text>", so a wrong type fails the comparison instead
// of dereferencing null.
std::vector<std::string> Texts(const std::vector<sql::Value>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) out.push_back(a.If<std::string>() != nullptr ? *a.If<std::string>() : "<not text>");
  return out;
}

TEST(MemoryFilter, ConditionsAndValuesPerDialect) {
  struct Case {
    const char* name;
    MemoryFilter f;
    Dialect d;
    const char* where;
    std::vector<std::string> args;
  };
  // State stays empty to bring in the default active condition. The same filter runs for both
  // dialects, whose values differ for the tags and the query.
  MemoryFilter full;
  full.MemoryType = "insight,pinned";
  full.AgentID = "a1";
  full.Tags = {"x", "y"};
  full.Query = "coffee";
  MemoryFilter all;
  all.State = "all";
  MemoryFilter single;
  single.State = "deleted";
  // The leading space has to survive, since a type without a comma is bound untrimmed.
  single.MemoryType = " insight";
  single.SessionID = "s1";
  single.Source = "import";
  MemoryFilter blanks;
  blanks.State = "all";
  // Splits into three pieces that trim to "insight", "" and "pinned", hence three placeholders.
  blanks.MemoryType = " insight , ,pinned\t";
  MemoryFilter quoted;
  quoted.State = "all";
  // The quote and "<" show that a tag is escaped as JSON before it is bound.
  quoted.Tags = {"a\"b<"};
  const Case cases[] = {
      {"worked example postgres", full, Dialect::kPostgres,
       "state = 'active' AND memory_type IN ($1,$2) AND agent_id = $3 AND tags @> $4::jsonb AND tags @> $5::jsonb "
       "AND content ILIKE '%' || $6 || '%'",
       {"insight", "pinned", "a1", "[\"x\"]", "[\"y\"]", "coffee"}},
      {"worked example mysql", full, Dialect::kMySQL,
       "state = 'active' AND memory_type IN (?,?) AND agent_id = ? AND JSON_CONTAINS(tags, ?) AND "
       "JSON_CONTAINS(tags, ?) AND content LIKE ?",
       {"insight", "pinned", "a1", "\"x\"", "\"y\"", "%coffee%"}},
      {"no condition", all, Dialect::kPostgres, "1=1", {}},
      {"single type untrimmed", single, Dialect::kPostgres,
       "state = $1 AND memory_type = $2 AND session_id = $3 AND source = $4",
       {"deleted", " insight", "s1", "import"}},
      {"list items trimmed, empty kept", blanks, Dialect::kMySQL, "memory_type IN (?,?,?)",
       {"insight", "", "pinned"}},
      {"tag as JSON text", quoted, Dialect::kPostgres, "tags @> $1::jsonb", {"[\"a\\\"b\\u003c\"]"}},
  };
  for (const auto& c : cases) {
    const FilterConds fc = buildWhere(c.d, c.f);
    EXPECT_EQ(fc.Joined(), c.where) << c.name;
    EXPECT_EQ(Texts(fc.args), c.args) << c.name;
  }
}

TEST(MemoryFilter, OnlyListsHonourTheQuery) {
  MemoryFilter f;
  f.Query = "coffee";
  f.Limit = 5;
  f.Offset = 3;
  const FilterConds fc = buildFilterConds(Dialect::kPostgres, f);
  EXPECT_EQ(fc.Joined(), "state = 'active'");
  EXPECT_TRUE(fc.args.empty());
  // No value was bound, so the next placeholder is still the first.
  EXPECT_EQ(fc.Next(Dialect::kPostgres), "$1");
}

}  // namespace
}  // namespace ovrin::repository
