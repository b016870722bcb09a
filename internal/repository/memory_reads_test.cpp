// What the memory reads ask the database for, on every backend: no statement
// whose rows become answers selects the stored vector (kilobytes a row, out
// of line, never shown). A vector search still orders by it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/repository/repository.hpp"
#include "tests/support/recording_driver.hpp"

namespace ovrin::repository {
namespace {

using testing::RecordedStatement;
using testing::RecordingDriver;
using testing::ScriptedAnswer;

const auto bg = ctx::Context::Background();

// The items of every select list in a statement (nested ones included),
// split at the commas outside parentheses and quotes.
std::vector<std::string> SelectedItems(const std::string& statement) {
  std::vector<std::string> items;
  for (auto at = statement.find("SELECT "); at != std::string::npos; at = statement.find("SELECT ", at + 1)) {
    std::string item;
    int depth = 0;
    bool quoted = false;
    const auto flush = [&] {
      const auto first = item.find_first_not_of(" \t\n");
      const auto last = item.find_last_not_of(" \t\n");
      if (first != std::string::npos) items.push_back(item.substr(first, last - first + 1));
      item.clear();
    };
    for (std::size_t i = at + 7; i < statement.size(); ++i) {
      const char c = statement[i];
      if (c == '\'') quoted = !quoted;
      if (!quoted) {
        if (c == '(') ++depth;
        if (c == ')' && --depth < 0) break;
        const bool boundary = i > 0 && (statement[i - 1] == ' ' || statement[i - 1] == '\t' || statement[i - 1] == '\n');
        if (depth == 0 && boundary && statement.compare(i, 5, "FROM ") == 0) break;
        if (depth == 0 && c == ',') {
          flush();
          continue;
        }
      }
      item.push_back(c);
    }
    flush();
  }
  return items;
}

// Whether a select-list item is the stored vector itself (aliased or not),
// rather than a value computed from it.
bool IsTheVector(std::string item) {
  if (const auto as = item.rfind(" AS "); as != std::string::npos) item.resize(as);
  return item == "embedding" || item.ends_with(".embedding");
}

TEST(SelectedItems, SplitsTopLevelListsOnly) {
  EXPECT_EQ(SelectedItems("SELECT id, f(a, b) AS x, 'a, FROM b' FROM t WHERE id IN (SELECT m FROM u)"),
            (std::vector<std::string>{"id", "f(a, b) AS x", "'a, FROM b'", "m"}));
}

struct Backend {
  const char* name;
  const char* auto_model;
};

class MemoryReads : public ::testing::TestWithParam<Backend> {};

TEST_P(MemoryReads, SelectNoStoredVector) {
  const Backend& b = GetParam();
  auto driver = std::make_shared<RecordingDriver>();
  driver->answer = [](const RecordedStatement& st) {
    ScriptedAnswer a;
    if (st.text.find("SELECT COUNT(*)") == 0) a.rows = {{sql::Value(std::int64_t{0})}};
    // One memory in the history's chain, with no recorded versions: its row
    // is read as its only version.
    if (st.text.find("SELECT id, superseded_by, updated_at") == 0) {
      a.rows = {{sql::Value("m1"), sql::Value(), sql::Value(timeutil::Time::FromUnix(1700000000))}};
    }
    return a;
  };
  auto repo = NewMemoryRepo(b.name, sql::Database::Open(driver, "fake"), b.auto_model, true);

  domain::MemoryFilter f;
  f.AgentID = "a1";
  domain::MemoryFilter q = f;
  q.Query = "tea";
  (void)repo->GetByID(bg, "m1");
  ASSERT_TRUE(repo->List(bg, f));
  ASSERT_TRUE(repo->List(bg, q));
  ASSERT_TRUE(repo->ListBootstrap(bg, 10));
  ASSERT_TRUE(repo->ListAfterID(bg, f, "m0", 100));
  for (const char* text : {"tea", "珈琲"}) {
    ASSERT_TRUE(repo->KeywordSearch(bg, text, f, 30));
    ASSERT_TRUE(repo->FTSSearch(bg, text, f, 30));
  }
  ASSERT_TRUE(repo->VectorSearch(bg, {0.5F, 0.25F}, f, 30));
  if (*b.auto_model != '\0') {
    ASSERT_TRUE(repo->AutoVectorSearch(bg, "tea", f, 30));
  }
  ASSERT_TRUE(repo->PagedHistory(bg, "m1", 10, ""));

  std::size_t reads = 0;
  bool ordered_by_vector = false;
  for (const auto& st : driver->Statements()) {
    if (st.kind != "query") continue;
    ordered_by_vector = ordered_by_vector || st.text.find("ORDER BY embedding <=>") != std::string::npos ||
                        st.text.find("COSINE_DISTANCE(embedding") != std::string::npos;
    for (const auto& item : SelectedItems(st.text)) {
      EXPECT_FALSE(IsTheVector(item)) << st.text;
      if (item == "content") ++reads;
    }
  }
  // Every read above reached the database: the check saw them all.
  EXPECT_GE(reads, 11u);
  EXPECT_TRUE(ordered_by_vector);
}

INSTANTIATE_TEST_SUITE_P(Backends, MemoryReads,
                         ::testing::Values(Backend{"postgres", ""}, Backend{"stova", ""}, Backend{"stova", "m"},
                                           Backend{"tidb", ""}, Backend{"tidb", "m"}),
                         [](const auto& p) { return std::string(p.param.name) + (*p.param.auto_model ? "_auto" : ""); });

}  // namespace
}  // namespace ovrin::repository
