/*
 * Pins the creation sequence of the memories table without a database server. Some tests build
 * steps or schema text from a configuration and compare names, order, error policies and fragments
 * of SQL. Others hand the steps to RunSchemaSteps over a recording driver, whose answer callback
 * picks the statements that fail, and then read the outcomes and the statements the driver kept.
 * Steps are often addressed by index, so adding or moving one in MemorySchemaSteps means
 * renumbering here as well as changing the expected name lists.
 */
#include "internal/service/tenant_schema.hpp"

#include <gtest/gtest.h>

#include "internal/repository/cjk_sql.hpp"
#include "tests/support/recording_driver.hpp"

namespace ovrin::service {
namespace {

using testing::MySQLServerError;
using testing::RecordedStatement;
using testing::RecordingDriver;
using testing::ScriptedAnswer;

// Keeps order and repeats, so comparing the result checks the whole sequence and not just which
// steps occur in it. Repeats matter: Stova has two steps named init_schema_extensions, so a name
// does not identify a single step.
std::vector<std::string> Names(const std::vector<SchemaStep>& steps) {
  std::vector<std::string> names;
  for (const auto& s : steps) names.push_back(s.name);
  return names;
}

TEST(TenantSchema, SequencePerBackendAndFlavor) {
  struct Case {
    // Filled by position: backend, flavor, autoModel, autoDims, ftsEnabled, textIndexes,
    // hnswIndex. A new bool placed among these in SchemaConfig would shift the values below and
    // could still compile. Fields left out keep their defaults, so embedDims is 0 in every case
    // here.
    SchemaConfig cfg;
    std::vector<std::string> steps;
  };
  // Every sequence ends with the versions table (on PostgreSQL and Stova
  // after the index its chains are followed by).
  const Case cases[] = {
      {{"tidb", "tidb", "", 0, false}, {"init_schema_create_table", "init_schema_history_table"}},
      {{"tidb", "tidb", "m", 1024, true},
       {"init_schema_create_table", "init_schema_vector_index", "init_schema_fts_index", "init_schema_history_table"}},
      {{"tidb", "tidb", "", 0, true}, {"init_schema_create_table", "init_schema_fts_index", "init_schema_history_table"}},
      {{"tidb", "mysql", "m", 1024, true}, {"init_schema_create_table", "init_schema_history_table"}},
      {{"postgres", "postgres", "m", 1024, true}, {"init_schema_pgvector_extension", "init_schema_create_table", "init_schema_vector_prefilter", "init_schema_superseded_index", "init_schema_history_table"}},
      {{"stova", "stova", "", 0, true},
       {"init_schema_extensions", "init_schema_extensions", "init_schema_create_table", "init_schema_hnsw_index", "init_schema_superseded_index", "init_schema_history_table"}},
      // The search indexes come after the table, in this order.
      {{"postgres", "postgres", "", 0, false, true, false},
       {"init_schema_pgvector_extension", "init_schema_create_table", "init_schema_trgm_extension",
        "init_schema_fts_gin_index", "init_schema_trgm_index", "init_schema_cjk_index", "init_schema_vector_prefilter", "init_schema_superseded_index", "init_schema_history_table"}},
      {{"postgres", "postgres", "", 0, false, false, true},
       {"init_schema_pgvector_extension", "init_schema_create_table", "init_schema_hnsw_index", "init_schema_superseded_index", "init_schema_history_table"}},
      {{"postgres", "postgres", "", 0, true, true, true},
       {"init_schema_pgvector_extension", "init_schema_create_table", "init_schema_trgm_extension",
        "init_schema_fts_gin_index", "init_schema_trgm_index", "init_schema_cjk_index",
        "init_schema_hnsw_index", "init_schema_superseded_index", "init_schema_history_table"}},
      // Only PostgreSQL knows these switches.
      {{"stova", "stova", "", 0, false, true, true},
       {"init_schema_extensions", "init_schema_extensions", "init_schema_create_table", "init_schema_hnsw_index", "init_schema_superseded_index", "init_schema_history_table"}},
      {{"tidb", "tidb", "", 0, false, true, true}, {"init_schema_create_table", "init_schema_history_table"}},
  };
  // The cases also show which switches are ignored: ftsEnabled adds a step only for the tidb
  // flavor, not for mysql, postgres or stova. On PostgreSQL the vector prefilter and the HNSW
  // index take the same place, and hnswIndex decides which of the two is there.
  for (const auto& c : cases) {
    EXPECT_EQ(Names(MemorySchemaSteps(c.cfg)), c.steps) << c.cfg.backend << "/" << c.cfg.flavor;
  }
  // A model changes nothing on PostgreSQL.
  EXPECT_EQ(MemorySchemaSteps({"postgres", "postgres", "m", 1024, false})[1].statement,
            MemorySchemaSteps({"postgres", "postgres", "", 0, false})[1].statement);
}

TEST(TenantSchema, PostgresSearchIndexesServeTheSearchStatementsAndNeverStopTheSequence) {
  const auto steps = MemorySchemaSteps({"postgres", "postgres", "", 0, false, true, true});
  // An assertion rather than an expectation, because the fixed indexes below would read past the
  // end of a shorter sequence.
  ASSERT_EQ(steps.size(), 9u);
  // Indexes 2 to 7 are the steps between the table and the versions table. They need IF NOT EXISTS
  // because kContinue, unlike kTolerateIndexExists, does not count an existing index as success:
  // without the clause each later run would report a failure.
  for (std::size_t i = 2; i < 8; ++i) {
    EXPECT_EQ(steps[i].on_error, SchemaStep::OnError::kContinue) << steps[i].name;
    EXPECT_NE(steps[i].statement.find("IF NOT EXISTS"), std::string::npos) << steps[i].name;
  }
  // The planner uses an expression index only for the very expression the
  // full-text statement matches on.
  EXPECT_NE(steps[3].statement.find("USING gin (to_tsvector('english', content))"), std::string::npos);
  // The operator class gin_trgm_ops comes from the pg_trgm extension, so step 2 must create the
  // extension before this index, and step 4 fails with it when the extension is missing.
  EXPECT_NE(steps[4].statement.find("USING gin (content gin_trgm_ops)"), std::string::npos);
  // One HNSW index, named alike on both backends; PostgreSQL's built with a
  // longer candidate list (recall).
  EXPECT_EQ(steps[5].statement, repository::CJKCharsIndexStatement());
  // Index 3 is Stova's HNSW step, after two extension steps and the table. The exact comparison
  // means that a change to the shared index text must reach both backends.
  EXPECT_EQ(steps[6].statement, std::string(MemorySchemaSteps({"stova", "stova", "", 0, false})[3].statement) +
                                    " WITH (ef_construction = 128)");

  // A server without pg_trgm: the rest of the sequence still runs.
  auto driver = std::make_shared<RecordingDriver>();
  // Fails two statements: the one that creates the extension and the one that uses its operator
  // class. The others get the default answer, which is success.
  driver->answer = [](const RecordedStatement& st) {
    ScriptedAnswer a;
    if (st.text.find("pg_trgm") != std::string::npos || st.text.find("gin_trgm_ops") != std::string::npos) {
      a.error = errors::Error("ERROR: extension \"pg_trgm\" is not available (SQLSTATE 0A000)");
    }
    return a;
  };
  auto db = sql::Database::Open(driver, "recording");
  const auto outcomes = RunSchemaSteps(ctx::Context::Background(), *db, steps);
  // Nine outcomes for nine steps show that neither failure ended the run.
  ASSERT_EQ(outcomes.size(), 9u);
  EXPECT_TRUE(outcomes[2].tolerated && outcomes[4].tolerated);
  // The English full-text index (3) and the CJK index (5) must not depend on pg_trgm; if either
  // used its operator class, the callback above would fail it too.
  EXPECT_TRUE(outcomes[3].result && outcomes[5].result && outcomes[6].result && outcomes[7].result);
}

TEST(TenantSchema, EmbeddingColumnForms) {
  // With an empty model the zero for autoDims plays no part; the width is the default argument,
  // 1536.
  const std::string plain = buildMemorySchema("", 0);
  EXPECT_NE(plain.find("  embedding VECTOR(1536) NULL,\n"), std::string::npos);
  EXPECT_TRUE(plain.starts_with("CREATE TABLE IF NOT EXISTS memories ("));

  const std::string generated = buildMemorySchema("tidbcloud_free/amazon/titan-embed-text-v2", 1024);
  EXPECT_NE(generated.find("embedding VECTOR(1024) GENERATED ALWAYS AS (EMBED_TEXT("
                           "'tidbcloud_free/amazon/titan-embed-text-v2', content, '{\"dimensions\": 1024}')) STORED,"),
            std::string::npos)
      << generated;

  // Quotes are doubled; on the MySQL protocol a backslash is escaped too,
  // since there it would otherwise swallow the quote after it.
  EXPECT_NE(buildMemorySchema("it's\\", 8).find("EMBED_TEXT('it''s\\\\', content"), std::string::npos);
  // The same model name ends in one backslash here, where the MySQL protocol text has two.
  // Doubling it for Stova as well would change the name the database receives.
  EXPECT_NE(buildStovaMemorySchema("it's\\", 8).find("EMBED_TEXT('it''s\\', content"), std::string::npos);

  EXPECT_NE(std::string(kMySQLMemorySchema).find("embedding LONGTEXT NULL,"), std::string::npos);
  EXPECT_NE(std::string(kPostgresMemorySchema).find("embedding vector(1536) NULL,"), std::string::npos);
  for (const std::string& text : {std::string(kPostgresMemorySchema), buildStovaMemorySchema("", 0)}) {
    EXPECT_NE(text.find("JSONB"), std::string::npos);
    EXPECT_NE(text.find("CREATE TRIGGER trg_memories_updated BEFORE UPDATE ON memories FOR EACH ROW "
                        "EXECUTE FUNCTION update_memories_updated_at();"),
              std::string::npos);
    // The generic function names no column but updated_at.
    const auto generic = text.find("FUNCTION update_updated_at()");
    // Must stop the test on a miss, since substr throws when it starts at npos.
    ASSERT_NE(generic, std::string::npos);
    // Cuts from the function's name to the first LANGUAGE clause after it. This keeps the
    // embedding column of the table, and the memories function that does look at the embedding,
    // out of the search below.
    const std::string body = text.substr(generic, text.find("LANGUAGE plpgsql", generic) - generic);
    EXPECT_EQ(body.find("embedding"), std::string::npos) << body;
  }
  // The source index is named differently on the two backends, so code that refers to it by name
  // cannot share one spelling.
  EXPECT_NE(buildStovaMemorySchema("", 0).find("idx_memory_source ON memories(source)"), std::string::npos);
  EXPECT_NE(std::string(kPostgresMemorySchema).find("idx_source ON memories(source)"), std::string::npos);
}

TEST(TenantSchema, TheServiceFilledColumnTakesTheConfiguredWidth) {
  struct Case {
    const char* backend;
    const char* flavor;
    const char* model;
    std::int64_t embedDims;
    const char* column;
  };
  const Case cases[] = {
      {"postgres", "postgres", "", 768, "  embedding vector(768) NULL,"},
      {"postgres", "postgres", "", 0, "  embedding vector(1536) NULL,"},
      {"stova", "stova", "", 384, "  embedding VECTOR(384) NULL,"},
      {"tidb", "tidb", "", 3072, "  embedding VECTOR(3072) NULL,"},
      // The database's model sets its own width; plain MySQL has none.
      {"tidb", "tidb", "m", 768, "  embedding VECTOR(1024) GENERATED ALWAYS AS"},
      {"stova", "stova", "m", 768, "  embedding VECTOR(1024) GENERATED ALWAYS AS"},
      {"tidb", "mysql", "", 768, "  embedding LONGTEXT NULL,"},
  };
  for (const Case& c : cases) {
    // autoDims is 1024 in every case, also without a model. The second case therefore proves that
    // an embedDims of 0 falls back to 1536 and not to autoDims.
    SchemaConfig cfg{c.backend, c.flavor, c.model, 1024, false};
    cfg.embedDims = c.embedDims;
    // Stays empty if no step has the table's name, and the search below then fails instead of
    // passing unnoticed.
    std::string table;
    for (const SchemaStep& step : MemorySchemaSteps(cfg)) {
      if (step.name == "init_schema_create_table") table = step.statement;
    }
    EXPECT_NE(table.find(c.column), std::string::npos) << c.backend << "/" << c.flavor << " " << c.embedDims;
  }

  // An HNSW graph takes at most 2000 dimensions: on Stova a wider column
  // goes without the index rather than without the tenant.
  const auto hnswOnError = [](std::int64_t width) {
    SchemaConfig cfg{"stova", "stova", "", 0, false};
    cfg.embedDims = width;
    for (const SchemaStep& step : MemorySchemaSteps(cfg)) {
      if (step.name == "init_schema_hnsw_index") return step.on_error;
    }
    // Returned when the sequence has no HNSW step. Neither expectation below accepts kFatal, so
    // dropping the step for wide columns would fail the test too.
    return SchemaStep::OnError::kFatal;
  };
  // 2000 is the last width that fits, so the limit is inclusive. Up to it only an existing index
  // is forgiven; above it any failure of the index step is.
  EXPECT_EQ(hnswOnError(2000), SchemaStep::OnError::kTolerateIndexExists);
  EXPECT_EQ(hnswOnError(3072), SchemaStep::OnError::kContinue);
}

TEST(TenantSchema, IndexExistsErrors) {
  struct Case {
    errors::Error err;
    bool want;
  };
  // When the error carries a MySQL number, the number decides and the text is ignored: 1064 is
  // refused although its message says "already exists". The wrapped case has no such words either,
  // so the number must be found through the wrapping.
  const Case cases[] = {
      {MySQLServerError(1061, "Duplicate key name 'idx_cosine'"), true},
      {MySQLServerError(1064, "index already exists, or syntax"), false},
      {errors::Error("ERROR: relation \"idx_memory_embedding\" already exists (SQLSTATE 42P07)"), true},
      {errors::Error("connection refused"), false},
      {errors::Wrap("init", MySQLServerError(1061, "Duplicate key name")), true},
  };
  for (const auto& c : cases) EXPECT_EQ(isIndexExistsError(c.err), c.want) << c.err.Message();
}

TEST(TenantSchema, RunStopsAtTheFirstFatalFailureAndToleratesExistingIndexes) {
  struct Case {
    const char* name;
    std::uint32_t vector_index_error;
    // The length counts as well: the run ends with its first fatal failure, so two entries mean
    // that the full-text and versions steps were never reached.
    std::vector<bool> ok;  // per outcome: succeeded or tolerated
    std::size_t statements_sent;
  };
  const Case cases[] = {
      {"second run: indexes exist", 1061, {true, true, true, true}, 4},
      {"unsupported syntax is fatal", 1064, {true, false}, 2},
  };
  for (const auto& c : cases) {
    auto driver = std::make_shared<RecordingDriver>();
    // Capturing c by reference is fine because the driver is created and used within one pass of
    // the loop.
    driver->answer = [&c](const RecordedStatement& st) {
      ScriptedAnswer a;
      if (st.text.find("ADD VECTOR INDEX") != std::string::npos) {
        // The message says "Duplicate key name" for 1064 too, so only the number separates the two
        // cases.
        a.error = MySQLServerError(c.vector_index_error, "Duplicate key name 'idx_cosine'");
      } else if (st.text.find("ADD FULLTEXT INDEX") != std::string::npos) {
        a.error = MySQLServerError(1061, "Duplicate key name 'idx_fts_content'");
      }
      return a;
    };
    auto db = sql::Database::Open(driver, "recording");
    const auto outcomes =
        RunSchemaSteps(ctx::Context::Background(), *db, MemorySchemaSteps({"tidb", "tidb", "m", 1024, true}));
    std::vector<bool> ok;
    for (const auto& o : outcomes) ok.push_back(o.result.has_value() || o.tolerated);
    EXPECT_EQ(ok, c.ok) << c.name;
    std::size_t sent = 0;
    // Adds 1 for each plain statement. The count checks what reached the driver, where the
    // outcomes only tell what RunSchemaSteps reported.
    for (const auto& st : driver->Statements()) sent += st.kind == "exec";
    EXPECT_EQ(sent, c.statements_sent) << c.name;
  }
}

TEST(TenantSchema, StovaGoesOnWithoutTheEmbeddingExtension) {
  auto driver = std::make_shared<RecordingDriver>();
  driver->answer = [](const RecordedStatement& st) {
    ScriptedAnswer a;
    // Compares the whole text, so the second extension statement and the table script, which may
    // contain the same word, still succeed.
    if (st.text == "CREATE EXTENSION IF NOT EXISTS embedding") {
      a.error = errors::Error("ERROR: extension \"embedding\" is not available (SQLSTATE 0A000)");
    }
    return a;
  };
  auto db = sql::Database::Open(driver, "recording");
  const auto outcomes =
      RunSchemaSteps(ctx::Context::Background(), *db, MemorySchemaSteps({"stova", "stova", "", 0, false}));
  ASSERT_EQ(outcomes.size(), 6u);
  // A tolerated step keeps its error in result; callers have to look at both fields to tell
  // success from a forgiven failure.
  EXPECT_FALSE(outcomes[0].result);
  EXPECT_TRUE(outcomes[0].tolerated);
  EXPECT_TRUE(outcomes[3].result && outcomes[4].result && outcomes[5].result);
  // Index 2 matches the step's own index because the driver records the failed extension statement
  // as well.
  EXPECT_EQ(driver->Statements()[2].kind, "script") << "the table text goes as one multi-statement call";
}

}  // namespace
}  // namespace ovrin::service
