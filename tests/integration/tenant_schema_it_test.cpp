// The tenant schema sequences on real servers: each runs twice without
// error, and the table takes the defaults the repositories rely on.

#include <gtest/gtest.h>

#include "internal/repository/repository.hpp"
#include "internal/service/tenant_schema.hpp"
#include "tests/support/temp_database.hpp"
#include "tests/support/test_services.hpp"

namespace ovrin::service {
namespace {

using testing::Server;
using testing::TempDatabase;

// The name becomes the test's suffix and labels failure messages; cfg goes unchanged to
// MemorySchemaSteps.
struct Case {
  const char* name;
  SchemaConfig cfg;
};

class SchemaOnServer : public ::testing::TestWithParam<Case> {};

// Both runs work on one database, so the second meets the tables, triggers and indexes of the
// first. A step that cannot be repeated fails with "run 1" in its message.
TEST_P(SchemaOnServer, RunsTwiceAndKeepsTheDefaults) {
  const Case& c = GetParam();
  // The backend picks the server: tidb runs on the MySQL one, while postgres and stova share the
  // PostgreSQL one.
  const bool mysql = c.cfg.backend == "tidb";
  const bool sqlite = c.cfg.backend == "sqlite";
  std::string dsn;
  // SQLite needs no server, so dsn stays empty there. The macro declares server_dsn inside this
  // block, hence the copy into the outer variable.
  if (!sqlite) {
    OVRIN_REQUIRE_TEST_SERVICE(server_dsn, mysql ? "OVRIN_TEST_MYSQL_DSN" : "OVRIN_TEST_PG_DSN");
    dsn = server_dsn;
  }
  TempDatabase temp(sqlite ? Server::kSQLite : mysql ? Server::kMySQL : Server::kPostgres, dsn);
  const auto bg = ctx::Context::Background();

  for (int run = 0; run < 2; ++run) {
    for (const auto& outcome : RunSchemaSteps(bg, *temp.DB(), MemorySchemaSteps(c.cfg))) {
      // On Stova the embedding extension step may fail and is only reported.
      if (!outcome.result && !outcome.tolerated) {
        // FAIL() returns from the test body, so nothing below runs on a half-made schema.
        FAIL() << c.name << " run " << run << " step " << outcome.name << ": " << outcome.result.error().Message();
      }
    }
  }

  // Just id and content are given, so the three values read next can come from nowhere but the
  // column defaults.
  ASSERT_TRUE(temp.DB()->Exec(bg, "INSERT INTO memories (id, content) VALUES ('m1', 'hello world')"));
  auto row = temp.DB()->QueryRow(bg, "SELECT memory_type, state, version FROM memories WHERE id = 'm1'");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->Text(0), "pinned");
  EXPECT_EQ(row->Text(1), "active");
  EXPECT_EQ(row->Int(2), 1);

  if (sqlite) {
    // The full-text table follows content through insert, update and delete.
    const auto matches = [&](const char* word) {
      // The helper returns a value, which rules out ASSERT_TRUE here. A failed query is recorded
      // and gives -1, a count that none of the checks below expects.
      auto n = temp.DB()->QueryRow(bg, "SELECT COUNT(*) FROM memories_fts WHERE memories_fts MATCH ?", {word});
      EXPECT_TRUE(n) << n.error().Message();
      return n ? n->Int(0) : -1;
    };
    EXPECT_EQ(matches("hello"), 1);
    ASSERT_TRUE(temp.DB()->Exec(bg, "UPDATE memories SET content = 'goodbye moon' WHERE id = 'm1'"));
    // The old words must leave the index as the new ones enter it; a stale entry would keep this
    // count at 1.
    EXPECT_EQ(matches("hello"), 0);
    EXPECT_EQ(matches("moon"), 1);
    ASSERT_TRUE(temp.DB()->Exec(bg, "UPDATE memories SET state = 'deleted' WHERE id = 'm1'"));
    EXPECT_EQ(matches("moon"), 1) << "a change of another column leaves the index as it is";
    ASSERT_TRUE(temp.DB()->Exec(bg, "DELETE FROM memories WHERE id = 'm1'"));
    EXPECT_EQ(matches("moon"), 0);
    // FTS5 takes an insert into the column named like the table as a command. This one stores no
    // row and fails if the index is inconsistent.
    auto integrity = temp.DB()->Exec(bg, "INSERT INTO memories_fts(memories_fts) VALUES ('integrity-check')");
    EXPECT_TRUE(integrity) << integrity.error().Message();
  } else if (!mysql) {
    // The trigger keeps updated_at current on every update.
    ASSERT_TRUE(temp.DB()->Exec(bg, "UPDATE memories SET updated_at = NOW() - INTERVAL '1 day' WHERE id = 'm1'"));
    // The UPDATE above writes a day-old time itself, so a value from the last minute shows that
    // the trigger replaced it.
    auto fresh = temp.DB()->QueryRow(bg, "SELECT updated_at > NOW() - INTERVAL '1 minute' FROM memories WHERE id = 'm1'");
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->Bool(0));
  }
  // The insert gave no embedding, so a value here was made by the database. The row m1 must still
  // exist: the SQLite branch deletes it, but its case has no autoModel.
  if (!c.cfg.autoModel.empty()) {
    auto embedded = temp.DB()->QueryRow(bg, "SELECT embedding IS NOT NULL FROM memories WHERE id = 'm1'");
    ASSERT_TRUE(embedded) << embedded.error().Message();
    EXPECT_TRUE(embedded->Bool(0)) << "the generated column is computed from content";
  }
}

// The apostrophe in "it's-a-model" matters: a step that put the name into a quoted SQL literal
// without escaping it would fail. The names use letters, digits and underscores because gtest
// accepts nothing else in a test name.
INSTANTIATE_TEST_SUITE_P(
    Backends, SchemaOnServer,
    ::testing::Values(Case{"mysql_flavor", {"tidb", "mysql", "", 0, true}},
                      Case{"postgres", {"postgres", "postgres", "", 0, true}},
                      Case{"stova_client_side", {"stova", "stova", "", 0, false}},
                      Case{"stova_database_side", {"stova", "stova", "it's-a-model", 64, false}},
                      Case{"sqlite", {"sqlite", "", "", 0, true}}),
    [](const auto& p) { return std::string(p.param.name); });

// FAIL() leaves this helper and not the test that called it: the test counts as failed, but its
// body goes on.
void RunAll(sql::Database& db, const SchemaConfig& cfg) {
  for (const auto& outcome : RunSchemaSteps(ctx::Context::Background(), db, MemorySchemaSteps(cfg))) {
    if (!outcome.result && !outcome.tolerated) {
      FAIL() << cfg.backend << " step " << outcome.name << ": " << outcome.result.error().Message();
    }
  }
}

// The configured width makes the column, and the repository reads back the
// width the table was made with (none where the column has no fixed one).
TEST(SchemaWidth, TheColumnTakesTheConfiguredWidthAndTheRepositoryReadsIt) {
  struct WidthCase {
    const char* backend;
    const char* flavor;
    std::int64_t embedDims;
    std::optional<std::int64_t> read;
  };
  // A width of 0 means none is configured, and the table is then made 1536 wide. The tidb row asks
  // for 768 and still reads back no width.
  const WidthCase cases[] = {
      {"postgres", "postgres", 768, 768},
      {"postgres", "postgres", 0, 1536},
      {"postgres", "postgres", 3072, 3072},
      {"stova", "stova", 384, 384},
      {"tidb", "mysql", 768, std::nullopt},
  };
  const auto bg = ctx::Context::Background();
  for (const WidthCase& c : cases) {
    const bool mysql = std::string_view(c.backend) == "tidb";
    OVRIN_REQUIRE_TEST_SERVICE(dsn, mysql ? "OVRIN_TEST_MYSQL_DSN" : "OVRIN_TEST_PG_DSN");
    TempDatabase temp(mysql ? Server::kMySQL : Server::kPostgres, dsn);
    auto repo = repository::NewMemoryRepo(c.backend, temp.DB(), "", false);
    // A missing table is a successful answer with an empty optional, not an error. The same repo
    // object is asked again below, so it must not hold on to that answer.
    auto before = repo->EmbeddingWidth(bg);
    ASSERT_TRUE(before) << before.error().Message();
    EXPECT_FALSE(before->has_value()) << "no table yet";

    SchemaConfig cfg{c.backend, c.flavor, "", 0, false};
    cfg.embedDims = c.embedDims;
    RunAll(*temp.DB(), cfg);
    auto width = repo->EmbeddingWidth(bg);
    ASSERT_TRUE(width) << width.error().Message();
    EXPECT_EQ(*width, c.read) << c.backend << " " << c.embedDims;

    // Made before with another width, the table keeps its own.
    cfg.embedDims = 512;
    RunAll(*temp.DB(), cfg);
    // 512 is none of the widths expected above, so a column altered by the second run would show.
    // A failed read becomes 0, which matches no case either.
    EXPECT_EQ(repo->EmbeddingWidth(bg).value_or(0), c.read) << c.backend << " " << c.embedDims;
  }
}

// A tenant made before: its update_updated_at() read NEW.embedding (so no
// other table could use it) and its memories trigger ran that. The steps run
// again leave a generic function any table can use, and the memories keep
// their own rule: an embedding-only change keeps updated_at.
TEST(SchemaTriggers, TheGenericFunctionServesAnyTableAndMemoriesKeepTheirRule) {
  OVRIN_REQUIRE_TEST_SERVICE(dsn, "OVRIN_TEST_PG_DSN");
  TempDatabase temp(Server::kPostgres, dsn);
  sql::Database& db = *temp.DB();
  const auto bg = ctx::Context::Background();
  const SchemaConfig cfg{"postgres", "postgres", "", 0, false};
  // The first run makes the memories table, on which the older function and trigger are then laid.
  RunAll(db, cfg);
  // The function is overwritten under its own name, but the trigger has to be dropped first,
  // because CREATE TRIGGER fails when the name is taken on that table.
  ASSERT_TRUE(db.ExecScript(bg,
                            "CREATE OR REPLACE FUNCTION update_updated_at() RETURNS TRIGGER AS $$ BEGIN\n"
                            "  IF NEW.embedding IS DISTINCT FROM OLD.embedding THEN RETURN NEW; END IF;\n"
                            "  NEW.updated_at = NOW(); RETURN NEW; END; $$ LANGUAGE plpgsql;\n"
                            "DROP TRIGGER IF EXISTS trg_memories_updated ON memories;\n"
                            "CREATE TRIGGER trg_memories_updated BEFORE UPDATE ON memories FOR EACH ROW "
                            "EXECUTE FUNCTION update_updated_at();"));
  RunAll(db, cfg);

  // The notes table has no embedding column. Both rows start a day old, so a recent updated_at
  // later on can only be the work of a trigger.
  ASSERT_TRUE(db.ExecScript(bg,
                            "CREATE TABLE notes (id INT PRIMARY KEY, body TEXT, updated_at TIMESTAMPTZ);\n"
                            "CREATE TRIGGER trg_notes_updated BEFORE UPDATE ON notes FOR EACH ROW "
                            "EXECUTE FUNCTION update_updated_at();\n"
                            "INSERT INTO notes VALUES (1, 'a', NOW() - INTERVAL '1 day');\n"
                            "INSERT INTO memories (id, content, updated_at) VALUES ('m1', 'x', NOW() - INTERVAL '1 day');"));
  // PL/pgSQL looks up NEW.embedding when the function runs, not when the trigger is created. Had
  // the older body survived, this UPDATE would be the statement that fails.
  auto note = db.Exec(bg, "UPDATE notes SET body = 'b' WHERE id = 1");
  ASSERT_TRUE(note) << note.error().Message();
  // A failed query also returns false, but it is recorded as a failure first, so the EXPECT_FALSE
  // below cannot pass unnoticed on an error.
  const auto recent = [&](std::string_view table, std::string_view where) {
    auto row = db.QueryRow(bg, "SELECT updated_at > NOW() - INTERVAL '1 minute' FROM " + std::string(table) +
                                   " WHERE " + std::string(where));
    EXPECT_TRUE(row) << row.error().Message();
    return row && row->Bool(0);
  };
  EXPECT_TRUE(recent("notes", "id = 1"));

  // The array has 1536 elements because cfg sets no width and the column then takes that one;
  // pgvector rejects a vector of another length.
  ASSERT_TRUE(db.Exec(bg, "UPDATE memories SET embedding = array_fill(0.5, ARRAY[1536])::vector WHERE id = 'm1'"));
  EXPECT_FALSE(recent("memories", "id = 'm1'")) << "an embedding-only change keeps updated_at";
  ASSERT_TRUE(db.Exec(bg, "UPDATE memories SET content = 'y' WHERE id = 'm1'"));
  EXPECT_TRUE(recent("memories", "id = 'm1'"));

  // The backfill's own installation binds the same function.
  ASSERT_TRUE(ensureEmbeddingWriteTrigger(bg, db, "postgres"));
  // The catalog tells which function the trigger calls. Bound to the generic one, memories would
  // lose the rule that an embedding-only change keeps updated_at.
  auto bound = db.QueryRow(bg,
                           "SELECT p.proname FROM pg_trigger t JOIN pg_proc p ON p.oid = t.tgfoid "
                           "WHERE t.tgname = 'trg_memories_updated'");
  ASSERT_TRUE(bound) << bound.error().Message();
  EXPECT_EQ(bound->Text(0), "update_memories_updated_at");
}

}  // namespace
}  // namespace ovrin::service
