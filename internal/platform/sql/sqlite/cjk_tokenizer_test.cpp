#include "internal/platform/sql/sqlite/cjk_tokenizer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/strings/cjk.hpp"
#include "internal/platform/strings/utf8.hpp"

namespace ovrin::sql::sqlite {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Ids = std::vector<int>;

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};

// An in-memory database with the tokenizer registered and a table of the
// given rows (row i has rowid i + 1).
class Db {
 public:
  explicit Db(const std::vector<std::string>& rows, std::string_view tokenize = "ovrin_cjk") {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    db_.reset(raw);
    auto st = RegisterCjkTokenizer(db_.get());
    EXPECT_TRUE(st) << st.error().Message();
    Exec("CREATE VIRTUAL TABLE docs USING fts5(content, tokenize = '" + std::string(tokenize) +
         "')");
    for (const auto& row : rows) Insert(row);
  }

  void Exec(const std::string& sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << err << " in " << sql;
    sqlite3_free(err);
  }

  void Insert(const std::string& content) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db_.get(), "INSERT INTO docs(content) VALUES (?1)", -1, &st, nullptr),
        SQLITE_OK);
    sqlite3_bind_text(st, 1, content.data(), static_cast<int>(content.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }

  // The rowids the query finds as the search statement of a caller runs it:
  // MATCH on the expression, each CJK run confirmed with instr.
  Ids Search(std::string_view text) { return Select(text, "rowid"); }

  // The first column of a statement over the matching rows.
  template <class Out = int>
  std::vector<Out> Select(std::string_view text, const std::string& column) {
    const CjkFtsQuery q = BuildCjkFtsQuery(text);
    std::vector<Out> out;
    if (q.match.empty()) return out;
    std::string sql = "SELECT " + column + " FROM docs WHERE docs MATCH ?1";
    for (std::size_t i = 0; i < q.substrings.size(); ++i)
      sql += " AND instr(content, ?" + std::to_string(i + 2) + ") > 0";
    sql += " ORDER BY rowid";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db_.get());
      return out;
    }
    sqlite3_bind_text(st, 1, q.match.data(), static_cast<int>(q.match.size()), SQLITE_TRANSIENT);
    for (std::size_t i = 0; i < q.substrings.size(); ++i)
      sqlite3_bind_text(st, static_cast<int>(i + 2), q.substrings[i].data(),
                        static_cast<int>(q.substrings[i].size()), SQLITE_TRANSIENT);
    int rc = 0;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      if constexpr (std::is_same_v<Out, int>) {
        out.push_back(sqlite3_column_int(st, 0));
      } else {
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      }
    }
    EXPECT_EQ(rc, SQLITE_DONE) << "query " << text << " as " << q.match << ": "
                               << sqlite3_errmsg(db_.get());
    sqlite3_finalize(st);
    return out;
  }

  // The rows that hold the text as a substring.
  Ids Scan(const std::string& needle) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(
                  db_.get(), "SELECT rowid FROM docs WHERE instr(content, ?1) > 0 ORDER BY rowid",
                  -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, needle.data(), static_cast<int>(needle.size()), SQLITE_TRANSIENT);
    Ids out;
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int(st, 0));
    sqlite3_finalize(st);
    return out;
  }

  sqlite3* get() { return db_.get(); }

 private:
  std::unique_ptr<sqlite3, CloseDb> db_;
};

const std::vector<std::string> kFixture = {
    "我住在上海浦东",              // 1
    "上海是一个大城市。",          // 2
    "海上的船",                    // 3: the same characters, the other order
    "上。海",                      // 4: the characters split by a separator
    "東京の会社で働いています",    // 5
    "コーヒーを飲みます",          // 6
    "서울에 살아요",               // 7
    "学习Rust编程",                // 8
    "Rust 编程 tutorial",          // 9
    "green tea, 绿茶 and coffee",  // 10
    "人々は東京へ",                // 11
    "上海",                        // 12
};

// Every CJK text of one or two characters in the fixture, and a few that
// are in no row, is found in exactly the rows a substring scan finds.
TEST(CjkTokenizer, FindsWhatASubstringScanFinds) {
  Db db(kFixture);
  std::set<std::string> needles = {"北京", "上海人", "飲む", "서울시", "茶绿"};
  for (const auto& row : kFixture) {
    std::vector<std::string> runes;
    std::uint32_t r = 0;
    for (std::size_t i = 0; i < row.size();) {
      const std::size_t n = strings::DecodeRune(row, i, r);
      runes.push_back(strings::IsCJKWordRune(r) ? row.substr(i, n) : "");
      i += n;
    }
    for (std::size_t i = 0; i < runes.size(); ++i) {
      if (runes[i].empty()) continue;
      needles.insert(runes[i]);
      if (i + 1 < runes.size() && !runes[i + 1].empty()) needles.insert(runes[i] + runes[i + 1]);
    }
  }
  ASSERT_GT(needles.size(), 60u);
  for (const auto& needle : needles) EXPECT_EQ(db.Search(needle), db.Scan(needle)) << needle;
}

TEST(CjkTokenizer, SearchesWordsAndCjkRuns) {
  Db db(kFixture);
  struct Case {
    std::string_view query;
    Ids want;
  };
  const Case cases[] = {
      {"上海", {1, 2, 12}},                           // not 3 (海上) nor 4 (上。海)
      {"会社", {5}},                                  // Japanese word inside a sentence
      {"서울", {7}},                                  // Korean word with its particle glued on
      {"コーヒー", {6}},      {"rust 编程", {8, 9}},  // words fold case, stand next to CJK text
      {"编程 TUTORIAL", {9}}, {"rust 上海", {}},      // every part must match
      {"绿茶 coffee", {10}},  {"上海，浦东", {1}},    // CJK punctuation separates runs
      {"tea", {10}},          {"te", {}},             // other text matches whole words
  };
  for (const auto& c : cases) EXPECT_EQ(db.Search(c.query), c.want) << c.query;
}

// The tokens carry the offsets of the characters in the whole text, so
// highlighting marks exactly the matched characters in mixed text.
TEST(CjkTokenizer, TokensCarryTheirOffsets) {
  Db db({"学习Rust编程", "coffee 绿茶 and green tea"});
  EXPECT_THAT(db.Select<std::string>("编程 rust", "highlight(docs, 0, '[', ']')"),
              ElementsAre("学习[Rust][编程]"));
  EXPECT_THAT(db.Select<std::string>("绿茶 tea", "highlight(docs, 0, '[', ']')"),
              ElementsAre("coffee [绿茶] and green [tea]"));
}

// FTS5 syntax in what users type is matched as text: no statement fails and
// no operator takes effect.
TEST(CjkTokenizer, QuerySyntaxIsText) {
  Db db({"tea or coffee", "tea", "coffee", "near the sea", "content: tea \"quoted\"",
         "上海 OR 北京"});
  struct Case {
    std::string_view query;
    Ids want;
  };
  const Case cases[] = {
      {"tea OR coffee", {1}},  // OR is a word here, all three needed
      {"NOT coffee", {}},      // no row holds "not"
      {"tea -coffee", {1}},
      {"NEAR(tea coffee)", {}},  // no row holds "near" beside "tea"
      {"content:tea", {5}},      // no column filter
      {"\"quoted\"", {5}},
      {"\"", {}},
      {"tea\" OR \"coffee", {1}},  // quotes cannot close the phrase
      {"co*", {}},                 // no prefix query
      {"^tea", {1, 2, 5}},
      {"(sea", {4}},
      {"上海 OR", {6}},
      {"tea — (", {1, 2, 5}},  // a word of symbols alone adds nothing
      {"tea\x01 coffee", {1}},
      {std::string_view("tea\0coffee", 10), {1}},
  };
  for (const auto& c : cases) EXPECT_EQ(db.Search(c.query), c.want) << c.query;
}

TEST(CjkTokenizer, BuildsExpressionAndSubstrings) {
  struct Case {
    std::string_view query;
    std::string_view match;
    std::vector<std::string> substrings;
  };
  const Case cases[] = {
      {"", "", {}},
      {"  ... --- ", "", {}},
      {"上海", "\"上海\"", {"上海"}},
      {"say \"hi\" 東京 東京", "\"say\" AND \"\"\"hi\"\"\" AND \"東京\"", {"東京"}},
      {"上海。浦东 x", "\"x\" AND \"上海\" AND \"浦东\"", {"上海", "浦东"}},
  };
  for (const auto& c : cases) {
    const CjkFtsQuery q = BuildCjkFtsQuery(c.query);
    EXPECT_EQ(q.match, c.match) << c.query;
    EXPECT_EQ(q.substrings, c.substrings) << c.query;
  }
}

// Arguments after the name reach unicode61: with '-' a token character,
// "well-known" is one token, so "well" alone no longer finds it.
TEST(CjkTokenizer, PassesArgumentsToUnicode61) {
  Db plain({"a well-known 東京 shop"});
  EXPECT_EQ(plain.Search("well"), Ids{1});
  Db dashed({"a well-known 東京 shop"}, "ovrin_cjk tokenchars ''-''");
  EXPECT_EQ(dashed.Search("well"), Ids{});
  EXPECT_EQ(dashed.Search("well-known 東京"), Ids{1});

  char* err = nullptr;
  EXPECT_NE(sqlite3_exec(
                plain.get(),
                "CREATE VIRTUAL TABLE bad USING fts5(c, tokenize = 'ovrin_cjk no_such_option 1')",
                nullptr, nullptr, &err),
            SQLITE_OK);
  sqlite3_free(err);
}

TEST(CjkTokenizer, RegisterRefusesNoDatabase) {
  auto st = RegisterCjkTokenizer(nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("register cjk tokenizer"));
}

}  // namespace
}  // namespace ovrin::sql::sqlite
