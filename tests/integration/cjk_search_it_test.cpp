// Keyword and full-text searches find CJK words inside longer CJK text on
// every backend: PostgreSQL with and without the text indexes (the indexed
// run kept from reading the table whole, so the CJK index serves it), Stova
// without a 'jieba' configuration (English full-text search), the TiDB
// stand-in's word match, plain MySQL's LIKE and SQLite's FTS5 with the CJK
// tokenizer (files made with unicode61 rebuilt by the schema steps).

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/platform/sql/postgres/driver.hpp"
#include "internal/repository/cjk_sql.hpp"
#include "internal/repository/repository.hpp"
#include "internal/service/tenant_schema.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/temp_database.hpp"
#include "tests/support/test_services.hpp"

namespace ovrin::repository {
namespace {

using domain::Memory;
using testing::Server;
using testing::TempDatabase;

const ctx::Context& Bg() {
  static const ctx::Context bg = ctx::Context::Background();
  return bg;
}

struct Config {
  const char* name;
  Server server;
  service::SchemaConfig schema;
  const char* backend;
  bool fts;             // FTSSearch runs on this backend
  bool exact_fts;       // full-text hits are exactly the memories holding every CJK run
  bool tidb_functions;  // the TiDB stand-in functions are applied
  bool indexes_only;    // sessions may not read the table whole
};

void PrintTo(const Config& c, std::ostream* os) {
  *os << c.name;
}

// clang-format off
const Config kConfigs[] = {
    {"postgres", Server::kPostgres, {"postgres", "postgres", "", 0, true}, "postgres", true, true, false, false},
    {"postgres_text_indexes", Server::kPostgres, {"postgres", "postgres", "", 0, true, true, false}, "postgres",
     true, true, false, true},
    {"stova_without_jieba", Server::kPostgres, {"stova", "stova", "", 0, true}, "stova", true, true, false, false},
    {"tidb_standin", Server::kMySQL, {"tidb", "mysql", "", 0, true}, "tidb", true, false, true, false},
    {"mysql", Server::kMySQL, {"tidb", "mysql", "", 0, false}, "tidb", false, false, false, false},
    {"sqlite", Server::kSQLite, {"sqlite", "sqlite", "", 0, true}, "sqlite", true, true, false, false},
};
// clang-format on

std::set<std::string> Words(const char* text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

class CJKSearchIT : public ::testing::TestWithParam<Config> {};

TEST_P(CJKSearchIT, FindsCJKWordsInsideLongerText) {
  const Config& c = GetParam();
  std::string dsn;
  if (c.server != Server::kSQLite) {
    OVRIN_REQUIRE_TEST_SERVICE(
        server_dsn, c.server == Server::kMySQL ? "OVRIN_TEST_MYSQL_DSN" : "OVRIN_TEST_PG_DSN");
    dsn = server_dsn;
  }
  TempDatabase temp(c.server, dsn);
  for (const auto& o :
       service::RunSchemaSteps(Bg(), *temp.DB(), service::MemorySchemaSteps(c.schema))) {
    ASSERT_TRUE(o.result || o.tolerated) << o.name << ": " << o.result.error().Message();
  }
  if (c.tidb_functions) {
    for (const auto& statement : testing::TiDBStandinStatements())
      ASSERT_TRUE(temp.DB()->Exec(Bg(), statement));
  }
  auto db = temp.DB();
  if (c.indexes_only) {
    ASSERT_TRUE(temp.DB()->Exec(Bg(), "DROP INDEX idx_state"));
    sql::PoolOptions options;
    options.session_setup = {"SET enable_seqscan = off", "SET enable_indexscan = off"};
    db = sql::Database::Open(sql::postgres::NewDriver(), temp.DSN(), options);
  }
  auto repo = NewMemoryRepo(c.backend, db, "", c.fts);

  const char* rows[][2] = {
      {"zh_tea", "我每天早上喝绿茶，不喝咖啡"},
      {"zh_city", "用户住在上海浦东新区"},
      {"ja_work", "東京の会社で働いている"},
      {"ja_kana", "コーヒーが好き"},
      {"ko", "서울에 살아요"},
      {"digits", "会议定在２０２４年３月"},
      {"mixed", "我在上海 office 工作"},
      {"red_tea", "红茶也不错，茶很好"},
      {"en", "green tea every morning"},
  };
  for (const auto& [id, content] : rows) {
    Memory m;
    m.ID = id;
    m.Content = content;
    m.MemoryType = "insight";
    m.Version = 1;
    ASSERT_TRUE(repo->Create(Bg(), m));
  }
  if (c.indexes_only) {
    ASSERT_TRUE(temp.DB()->Exec(Bg(), "ANALYZE memories"));
    auto plan = db->Query(
        Bg(), "EXPLAIN SELECT id FROM memories WHERE " + CJKCharsExpression() + " @> $1::text[]",
        {sql::Value("{绿,茶}")});
    ASSERT_TRUE(plan) << plan.error().Message();
    std::string text;
    while (plan->Next().value_or(false)) text += plan->Current().Text(0) + "\n";
    EXPECT_NE(text.find("idx_memory_content_cjk"), std::string::npos) << text;
  }

  struct Case {
    const char* query;
    const char* keyword;  // what the substring match finds
    const char* fts;      // what full-text search finds; nullptr: not asserted
  };
  const Case cases[] = {
      {"绿茶", "zh_tea", "zh_tea"},                // two characters inside a run
      {"茶", "zh_tea red_tea", "zh_tea red_tea"},  // one character
      {"我每", "zh_tea", "zh_tea"},                // at the start of the text
      {"咖啡", "zh_tea", "zh_tea"},                // at the end
      {"上海", "zh_city mixed", "zh_city mixed"},
      {"浦东", "zh_city", "zh_city"},
      {"会社", "ja_work", "ja_work"},
      {"の", "ja_work", "ja_work"},  // one kana
      {"コーヒー", "ja_kana", "ja_kana"},
      {"서울", "ko", "ko"},                // Korean: a particle follows the word
      {"绿茶，不喝", "zh_tea", "zh_tea"},  // punctuation in the query
      {"茶不", "", ""},                    // across punctuation in the text
      {"２０２４年", "digits", "digits"},  // full-width digits next to a CJK word
      {"２０２４", "digits", nullptr},     // full-width digits alone: substring match only
      {"上海 office", "mixed", "mixed"},   // mixed query
      {"没有", "", ""},                    // nothing
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    auto kw = repo->KeywordSearch(Bg(), k.query, {}, 50);
    ASSERT_TRUE(kw) << kw.error().Message();
    std::set<std::string> found;
    for (const auto& m : *kw) found.insert(m.ID);
    EXPECT_EQ(found, Words(k.keyword)) << "keyword search";
    if (!c.fts || k.fts == nullptr) continue;
    auto fts = repo->FTSSearch(Bg(), k.query, {}, 50);
    ASSERT_TRUE(fts) << fts.error().Message();
    found.clear();
    for (const auto& m : *fts) found.insert(m.ID);
    const auto want = Words(k.fts);
    if (c.exact_fts) {
      EXPECT_EQ(found, want) << "full-text search";
    } else {
      // The word match also finds texts sharing only some of the characters.
      for (const auto& id : want) EXPECT_TRUE(found.count(id)) << "full-text search misses " << id;
      if (!want.empty() && !fts->empty()) {
        EXPECT_TRUE(want.count(fts->front().ID))
            << "an exact match ranks first, not " << fts->front().ID;
      }
    }
  }

  if (c.fts) {
    // Two occurrences of the word rank above one.
    auto ranked = repo->FTSSearch(Bg(), "茶", {}, 50);
    ASSERT_TRUE(ranked && !ranked->empty());
    EXPECT_EQ(ranked->front().ID, "red_tea");
  }
  if (c.indexes_only) (void)db->Close();
}

std::string ConfigName(const ::testing::TestParamInfo<Config>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Backends, CJKSearchIT, ::testing::ValuesIn(kConfigs), ConfigName);

std::set<std::string> FTSIds(MemoryRepo& repo, const char* query) {
  std::set<std::string> found;
  auto hits = repo.FTSSearch(Bg(), query, {}, 50);
  EXPECT_TRUE(hits) << hits.error().Message();
  if (hits) {
    for (const auto& m : *hits) found.insert(m.ID);
  }
  return found;
}

// A file whose full-text table was made with unicode61 (a CJK run one
// token) gets the CJK tokenizer when the schema steps run again: its rows
// are indexed anew, and rows written afterwards too.
TEST(CJKSearchSQLite, OldFullTextTableIsRebuiltWithTheCJKTokenizer) {
  TempDatabase temp(Server::kSQLite, "");
  ASSERT_TRUE(temp.DB()->ExecScript(Bg(), service::buildSQLiteMemorySchema()));
  ASSERT_TRUE(temp.DB()->ExecScript(Bg(), service::buildSQLiteFTSSchema("unicode61")));
  auto repo = NewMemoryRepo("sqlite", temp.DB(), "", true);
  Memory old;
  old.ID = "old";
  old.Content = "我每天早上喝绿茶 tea";
  old.MemoryType = "insight";
  old.Version = 1;
  ASSERT_TRUE(repo->Create(Bg(), old));
  ASSERT_EQ(FTSIds(*repo, "绿茶"), std::set<std::string>{}) << "unicode61 keeps the run as one token";

  const auto steps = service::MemorySchemaSteps({"sqlite", "sqlite", "", 0, true});
  for (int run = 0; run < 2; ++run) {  // the second run finds nothing to do
    for (const auto& o : service::RunSchemaSteps(Bg(), *temp.DB(), steps)) {
      ASSERT_TRUE(o.result) << o.name << ": " << o.result.error().Message();
    }
  }
  Memory later = old;
  later.ID = "later";
  later.Content = "红茶和绿茶";
  ASSERT_TRUE(repo->Create(Bg(), later));
  EXPECT_EQ(FTSIds(*repo, "绿茶"), (std::set<std::string>{"old", "later"}));
  EXPECT_EQ(FTSIds(*repo, "tea"), std::set<std::string>{"old"});
  auto definition = temp.DB()->Query(Bg(), "SELECT sql FROM sqlite_master WHERE name = 'memories_fts'");
  ASSERT_TRUE(definition && definition->Next().value_or(false));
  EXPECT_NE(definition->Current().Text(0).find("ovrin_cjk"), std::string::npos);
}

}  // namespace
}  // namespace ovrin::repository
