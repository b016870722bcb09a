// Statement-level checks of the TiDB repository through a recording fake:
// what no server here can run (database-side embeddings) and the one value
// written into a statement instead of bound (the full-text search text).

#include "internal/repository/tidb/memory_repo.hpp"

#include <gtest/gtest.h>

#include "tests/support/recording_driver.hpp"

namespace ovrin::repository::tidb {
namespace {

using testing::RecordedStatement;
using testing::RecordingDriver;
using testing::ScriptedAnswer;

// One background context for the whole file; no test here cancels or times out.
const auto bg = ctx::Context::Background();

// The three embedding values exercise both number forms of the vector text: 0.5 stays plain,
// 0.00001 becomes 1e-05 and 1500000 becomes 1.5e+06. Source, metadata, agent and session are left
// unset, so the expected arguments show them as empty values.
domain::Memory Sample(std::string id) {
  domain::Memory m;
  m.ID = std::move(id);
  m.Content = "likes coffee";
  m.Tags = {"drink"};
  m.Embedding = {0.5F, 0.00001F, 1500000.0F};
  m.Version = 1;
  return m;
}

struct Fake {
  // Must stay declared before db, whose initializer uses it. Both hold the same driver, so what
  // the repository sends through db can be read back here.
  std::shared_ptr<RecordingDriver> driver = std::make_shared<RecordingDriver>();
  std::shared_ptr<sql::Database> db = sql::Database::Open(driver, "fake");
  // This is only the default answer; a test may replace driver->answer after construction to
  // script a failure.
  Fake() {
    // Every statement succeeds and changes one row.
    driver->answer = [](const RecordedStatement&) {
      ScriptedAnswer a;
      a.rows_affected = 1;
      return a;
    };
  }
  // Copies of the recorded statements of one kind ("exec", "batch", "query", "commit",
  // "rollback"), in the order the driver lists them. Tests index into the result, so a new
  // statement of the same kind on the memories table shifts their expectations.
  std::vector<RecordedStatement> Sent(std::string_view kind) const {
    std::vector<RecordedStatement> out;
    for (auto& s : driver->Statements()) {
      // The memory's versions are the history's business, tested with it.
      if (s.kind == kind && s.text.find("memory_versions") == std::string::npos) out.push_back(s);
    }
    return out;
  }
};

TEST(TiDBStatements, DatabaseSideModeNeverSendsVectors) {
  Fake fake;
  // The non-empty model name is what selects database-side embedding; the client-side test passes
  // "" instead.
  MemoryRepo repo(fake.db, "tidbcloud_free/amazon/titan-embed-text-v2", false);
  const domain::Memory m = Sample("m1");
  ASSERT_TRUE(repo.Create(bg, m));
  // Expected version 0 asks for no version check: the statement expected below has only "WHERE id
  // = ?", without a condition on version.
  ASSERT_TRUE(repo.UpdateOptimistic(bg, m, 0));
  const domain::Memory* batch[] = {&m};
  ASSERT_TRUE(repo.BulkCreate(bg, {std::begin(batch), std::end(batch)}));
  domain::MemoryFilter f;
  f.AgentID = "a1";
  ASSERT_TRUE(repo.AutoVectorSearch(bg, "coffee", f, 5));

  const auto execs = fake.Sent("exec");
  // Create and UpdateOptimistic give one exec each; BulkCreate goes out under the kind "batch" and
  // is counted apart. Sample does carry an embedding, so its absence from both texts shows that it
  // was left out.
  ASSERT_EQ(execs.size(), 2u);
  const std::string insert =
      "INSERT INTO memories (id, content, source, tags, metadata, memory_type, agent_id, session_id, state, "
      "version, updated_by, created_at, updated_at)\n\tVALUES (?, ?, ?, ?, ?, ?, ?, ?, 'active', ?, ?, NOW(), NOW())";
  EXPECT_EQ(execs[0].text, insert);
  EXPECT_EQ(execs[0].args,
            (std::vector<sql::Value>{"m1", "likes coffee", {}, "[\"drink\"]", {}, "pinned", {}, {}, 1, {}}));
  EXPECT_EQ(execs[1].text,
            "UPDATE memories SET content = ?, tags = ?, metadata = ?, version = version + 1, updated_by = ?, "
            "updated_at = NOW()\n\tWHERE id = ?");
  ASSERT_EQ(fake.Sent("batch").size(), 1u);
  EXPECT_EQ(fake.Sent("batch")[0].text, insert);

  const auto queries = fake.Sent("query");
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].text,
            "SELECT id, content, source, tags, metadata, memory_type, agent_id, session_id, state, "
            "version, updated_by, created_at, updated_at, superseded_by, VEC_EMBED_COSINE_DISTANCE(embedding, ?) AS "
            "distance\n\tFROM memories\n\tWHERE state = 'active' AND agent_id = ? AND embedding IS NOT NULL\n\t"
            "ORDER BY VEC_EMBED_COSINE_DISTANCE(embedding, ?)\n\tLIMIT ?");
  // Arguments follow the placeholders from left to right: the search text for the selected
  // distance, the agent filter, the search text again for ORDER BY, then the limit.
  EXPECT_EQ(queries[0].args, (std::vector<sql::Value>{"coffee", "a1", "coffee", 5}));
}

TEST(TiDBStatements, ClientSideModeSendsVectorTextsWithExponents) {
  Fake fake;
  MemoryRepo repo(fake.db, "", false);
  domain::Memory m = Sample("m1");
  ASSERT_TRUE(repo.Create(bg, m));
  // The second Create has no vector, to see what is then bound in the embedding's place.
  m.Embedding.clear();
  ASSERT_TRUE(repo.Create(bg, m));
  EXPECT_TRUE(repo.VectorSearch(bg, {}, {}, 5)->empty());
  ASSERT_TRUE(repo.VectorSearch(bg, {0.25F, -1e-7F}, {}, 3));

  const auto execs = fake.Sent("exec");
  ASSERT_EQ(execs.size(), 2u);
  EXPECT_NE(execs[0].text.find("metadata, embedding, memory_type"), std::string::npos);
  // The ten arguments of the database-side insert plus the vector text, which sits at index 5
  // because its column comes between metadata and memory_type.
  ASSERT_EQ(execs[0].args.size(), 11u);
  EXPECT_EQ(execs[0].args[5], sql::Value("[0.5,1e-05,1.5e+06]"));
  EXPECT_TRUE(execs[1].args[5].IsNull()) << "no vector is stored as NULL";

  const auto queries = fake.Sent("query");
  ASSERT_EQ(queries.size(), 1u) << "an empty query vector reaches no database";
  // The vector text is bound twice, for the distance and for the ordering, and the default filter
  // adds no argument between them and the limit.
  EXPECT_EQ(queries[0].args, (std::vector<sql::Value>{"[0.25,-1e-07]", "[0.25,-1e-07]", 3}));
}

TEST(TiDBStatements, FullTextSearchTextStaysInsideItsLiteral) {
  struct Case {
    std::string query;
    std::string literal;
  };
  const Case cases[] = {
      {"coffee", "'coffee'"},
      {"it's", "'it''s'"},
      {R"(back\slash)", R"('back\\slash')"},
      {R"(trailing\)", R"('trailing\\')"},
      {R"(\')", R"('\\''')"},
      {std::string("nul\0byte", 8), R"('nul\0byte')"},
      {"'); DROP TABLE memories; --", "'''); DROP TABLE memories; --'"},
      {"珈琲が好き", "'珈琲が好き'"},
  };
  for (const auto& c : cases) {
    Fake fake;
    MemoryRepo repo(fake.db, "", true);
    domain::MemoryFilter f;
    f.Source = "chat";
    ASSERT_TRUE(repo.FTSSearch(bg, c.query, f, 7));
    const auto queries = fake.Sent("query");
    // CJK text: a second statement looks for the runs as they are (bound).
    const bool cjk = c.query == "珈琲が好き";
    ASSERT_EQ(queries.size(), cjk ? 2u : 1u);
    if (cjk) {
      EXPECT_EQ(queries[1].args, (std::vector<sql::Value>{"chat", "珈琲が好き", 7}));
    }
    // The same expression stands three times in the statement, as score, as condition and as sort
    // key, so the literal has to be right in each.
    const std::string match = "fts_match_word(" + c.literal + ", content)";
    EXPECT_EQ(queries[0].text, "SELECT id, content, source, tags, metadata, memory_type, agent_id, "
                               "session_id, state, version, updated_by, created_at, updated_at, superseded_by, " +
                                   match + " AS fts_score\n\tFROM memories\n\tWHERE state = 'active' AND source = ? AND " +
                                   match + "\n\tORDER BY " + match + " DESC\n\tLIMIT ?")
        << c.literal;
    EXPECT_EQ(queries[0].args, (std::vector<sql::Value>{"chat", 7})) << "the text is never bound";
  }
}

TEST(TiDBStatements, BulkCreateNamesTheFailingMemory) {
  struct Case {
    const char* name;
    errors::Error failure;
    bool duplicate;
    const char* message;
  };
  const Case cases[] = {
      {"duplicate", testing::MySQLServerError(1062, "Duplicate entry 'm2' for key 'PRIMARY'"), true,
       "bulk insert memory m2: duplicate key"},
      {"other", testing::MySQLServerError(1406, "Data too long for column 'source'"), false,
       "bulk insert memory m2: Error 1406: Data too long for column 'source'"},
  };
  for (const auto& c : cases) {
    Fake fake;
    // Replaces the default answer: the batch statement whose first argument, the id, is m2 fails
    // and the rest succeed. The kind is tested first so that args[0] is not read on statements of
    // other kinds, which may have no arguments.
    fake.driver->answer = [&](const RecordedStatement& st) {
      ScriptedAnswer a;
      if (st.kind == "batch" && st.args[0] == sql::Value("m2")) a.error = c.failure;
      return a;
    };
    MemoryRepo repo(fake.db, "", false);
    const domain::Memory m1 = Sample("m1"), m2 = Sample("m2"), m3 = Sample("m3");
    auto st = repo.BulkCreate(bg, {&m1, &m2, &m3});
    ASSERT_FALSE(st) << c.name;
    // Error 1062 is turned into the domain's duplicate-key error and its server text is dropped;
    // another code keeps its text behind the prefix that names the memory.
    EXPECT_EQ(st.error().Message(), c.message) << c.name;
    EXPECT_EQ(errors::Is(st.error(), domain::ErrDuplicateKey), c.duplicate) << c.name;
    // m1 was accepted before m2 failed, so the single rollback without a commit is what keeps the
    // bulk insert all or nothing.
    EXPECT_TRUE(fake.Sent("commit").empty()) << c.name;
    EXPECT_EQ(fake.Sent("rollback").size(), 1u) << c.name;
  }
}

TEST(TiDBStatements, BulkCreateRefusesAMissingMemoryBeforeSendingAnything) {
  Fake fake;
  MemoryRepo repo(fake.db, "", false);
  const domain::Memory m1 = Sample("m1");
  auto st = repo.BulkCreate(bg, {&m1, nullptr});
  ASSERT_FALSE(st);
  // A null entry has no id to report, so the message gives its position counted from 0: #1 is the
  // second entry.
  EXPECT_EQ(st.error().Message(), "bulk insert memory #1: no memory given");
  // Looks at the unfiltered list, so a transaction opened and rolled back would fail the test too.
  EXPECT_TRUE(fake.driver->Statements().empty());
}

}  // namespace
}  // namespace ovrin::repository::tidb
