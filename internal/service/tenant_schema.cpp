#include "internal/service/tenant_schema.hpp"

#include <fmt/format.h>

#include "internal/platform/sql/errors.hpp"
#include "internal/repository/cjk_sql.hpp"
#include "internal/repository/history_sql.hpp"

namespace ovrin::service {

namespace {

// Columns shared by every dialect after the embedding column.
constexpr std::string_view kMySQLColumnsHead =
    "CREATE TABLE IF NOT EXISTS memories (\n"
    "  id VARCHAR(36) PRIMARY KEY,\n"
    "  content TEXT NOT NULL,\n"
    "  source VARCHAR(100),\n"
    "  tags JSON,\n"
    "  metadata JSON,\n";

// Opens with a line break because the embedding column text before it ends at its comma. There is
// no closing semicolon: with the indexes inside the table definition, the whole text is a single
// statement.
constexpr std::string_view kMySQLColumnsTail =
    "\n  memory_type VARCHAR(20) NOT NULL DEFAULT 'pinned',\n"
    "  agent_id VARCHAR(100) NULL,\n"
    "  session_id VARCHAR(100) NULL,\n"
    "  state VARCHAR(20) NOT NULL DEFAULT 'active',\n"
    "  version INT DEFAULT 1,\n"
    "  updated_by VARCHAR(100),\n"
    "  superseded_by VARCHAR(36) NULL,\n"
    "  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,\n"
    "  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,\n"
    "  INDEX idx_memory_type (memory_type),\n"
    "  INDEX idx_source (source),\n"
    "  INDEX idx_state (state),\n"
    "  INDEX idx_agent (agent_id),\n"
    "  INDEX idx_session (session_id),\n"
    "  INDEX idx_updated (updated_at)\n"
    ")";

constexpr std::string_view kPostgresColumnsHead =
    "CREATE TABLE IF NOT EXISTS memories (\n"
    "  id VARCHAR(36) PRIMARY KEY,\n"
    "  content TEXT NOT NULL,\n"
    "  source VARCHAR(100),\n"
    "  tags JSONB,\n"
    "  metadata JSONB,\n";

// PostgreSQL takes neither plain indexes inside CREATE TABLE nor ON UPDATE on a column, so the
// statement is closed here and Indexes and the trigger supply both afterwards.
constexpr std::string_view kPostgresColumnsTail =
    "\n  memory_type VARCHAR(20) NOT NULL DEFAULT 'pinned',\n"
    "  agent_id VARCHAR(100) NULL,\n"
    "  session_id VARCHAR(100) NULL,\n"
    "  state VARCHAR(20) NOT NULL DEFAULT 'active',\n"
    "  version INT DEFAULT 1,\n"
    "  updated_by VARCHAR(100),\n"
    "  superseded_by VARCHAR(36) NULL,\n"
    "  created_at TIMESTAMPTZ DEFAULT NOW(),\n"
    "  updated_at TIMESTAMPTZ DEFAULT NOW()\n"
    ");\n";

// updated_at follows every change of a row: the trigger function for any
// table with an updated_at column.
constexpr std::string_view kGenericTriggerFunction =
    "CREATE OR REPLACE FUNCTION update_updated_at() RETURNS TRIGGER AS $$ BEGIN\n"
    "  NEW.updated_at = NOW();\n"
    "  RETURN NEW;\n"
    "END; $$ LANGUAGE plpgsql;\n";

// For memories alone: a change that only fills in the embedding (the
// embedding backfill) keeps updated_at, so that it does not move the memory
// in the lists ordered by time; every other change stamps NOW().
constexpr std::string_view kMemoriesTriggerFunction =
    "CREATE OR REPLACE FUNCTION update_memories_updated_at() RETURNS TRIGGER AS $$ BEGIN\n"
    "  IF NEW.embedding IS DISTINCT FROM OLD.embedding AND\n"
    "     (NEW.id, NEW.content, NEW.source, NEW.tags, NEW.metadata, NEW.memory_type, NEW.agent_id, NEW.session_id,\n"
    "      NEW.state, NEW.version, NEW.updated_by, NEW.superseded_by, NEW.created_at, NEW.updated_at)\n"
    "     IS NOT DISTINCT FROM\n"
    "     (OLD.id, OLD.content, OLD.source, OLD.tags, OLD.metadata, OLD.memory_type, OLD.agent_id, OLD.session_id,\n"
    "      OLD.state, OLD.version, OLD.updated_by, OLD.superseded_by, OLD.created_at, OLD.updated_at) THEN\n"
    "    RETURN NEW;\n"
    "  END IF;\n"
    "  NEW.updated_at = NOW();\n"
    "  RETURN NEW;\n"
    "END; $$ LANGUAGE plpgsql;\n";

// Tenants made before had the memories rule in update_updated_at() itself
// and their trigger bound to it: the binding is made again each time.
constexpr std::string_view kDropTrigger = "DROP TRIGGER IF EXISTS trg_memories_updated ON memories;\n";
constexpr std::string_view kCreateTrigger =
    "CREATE TRIGGER trg_memories_updated BEFORE UPDATE ON memories FOR EACH ROW EXECUTE FUNCTION "
    "update_memories_updated_at();";

std::string Triggers() {
  return std::string(kGenericTriggerFunction) + std::string(kMemoriesTriggerFunction) + std::string(kDropTrigger) +
         std::string(kCreateTrigger);
}

// The names are parameters because the two PostgreSQL dialects use different ones. IF NOT EXISTS
// goes by name alone, so a changed name would give existing tables a second index on the same
// column.
std::string Indexes(std::string_view source, std::string_view state, std::string_view agent,
                    std::string_view session, std::string_view updated) {
  return fmt::format(
      "CREATE INDEX IF NOT EXISTS idx_memory_type ON memories(memory_type);\n"
      "CREATE INDEX IF NOT EXISTS {} ON memories(source);\n"
      "CREATE INDEX IF NOT EXISTS {} ON memories(state);\n"
      "CREATE INDEX IF NOT EXISTS {} ON memories(agent_id);\n"
      "CREATE INDEX IF NOT EXISTS {} ON memories(session_id);\n"
      "CREATE INDEX IF NOT EXISTS {} ON memories(updated_at);\n",
      source, state, agent, session, updated);
}

// The model name inside a single-quoted literal: quotes doubled and, where
// the server reads backslash escapes (the MySQL protocol), backslashes too.
std::string QuoteModel(std::string_view model, bool backslash_escapes) {
  // With backslash_escapes, a'b\c becomes a''b\\c; without it, the backslash stays single.
  std::string out;
  for (const char c : model) {
    if (c == '\'') out.push_back('\'');
    if (c == '\\' && backslash_escapes) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::int64_t ColumnWidth(std::int64_t embedDims) { return embedDims < 1 ? kDefaultEmbeddingWidth : embedDims; }

std::string EmbeddingColumn(std::string_view model, std::int64_t dims, std::int64_t embedDims,
                            bool backslash_escapes) {
  if (model.empty()) return fmt::format("  embedding VECTOR({}) NULL,", ColumnWidth(embedDims));
  return fmt::format(
      "  embedding VECTOR({}) GENERATED ALWAYS AS (EMBED_TEXT('{}', content, '{{\"dimensions\": {}}}')) STORED,",
      dims, QuoteModel(model, backslash_escapes), dims);
}

std::string MakeMySQLSchema() {
  return std::string(kMySQLColumnsHead) + "  embedding LONGTEXT NULL," + std::string(kMySQLColumnsTail);
}


// The static string lives until the program ends, so the exported string_view can point into it; a
// view of the temporary that MakeMySQLSchema returns would dangle at once.
const std::string& MySQLSchemaText() {
  static const std::string text = MakeMySQLSchema();
  return text;
}

const std::string& PostgresSchemaText() {
  static const std::string text = buildPostgresMemorySchema(kDefaultEmbeddingWidth);
  return text;
}

}  // namespace

const std::string_view kHNSWIndexStatement =
    "CREATE INDEX IF NOT EXISTS idx_memory_embedding ON memories USING hnsw (embedding vector_cosine_ops)";
// ef_construction 128 (pgvector's default is 64): on clustered embeddings at
// 100,000 rows the default graph finds 95 of the exact top 100 at an
// ef_search of 100, this one 99, at the same search time; it takes about
// twice as long to build, and each insert about twice the work.
const std::string_view kPostgresHNSWIndexStatement =
    "CREATE INDEX IF NOT EXISTS idx_memory_embedding ON memories USING hnsw (embedding vector_cosine_ops) "
    "WITH (ef_construction = 128)";
// The sign bits of each embedding, kept in the row, for vector searches
// without an index (see the PostgreSQL memory repository). Made only in a
// table that holds no memories yet: adding a stored column rewrites the
// table under an exclusive lock, which an operator schedules for a tenant
// that has memories (README, Search indexes). pgvector before 0.7 has no
// binary_quantize: the step fails, is reported, and searches stay exact.
const std::string_view kPostgresVectorPrefilterStatement =
    "DO $$ BEGIN\n"
    "  IF NOT EXISTS (SELECT 1 FROM memories) THEN\n"
    "    ALTER TABLE memories ADD COLUMN IF NOT EXISTS embedding_bq bit varying\n"
    "      GENERATED ALWAYS AS (binary_quantize(embedding)) STORED;\n"
    "  END IF;\n"
    "END $$";
const std::string_view kKeepTimeOnEmbeddingOnlyTrigger = kMemoriesTriggerFunction;
const std::string_view kMySQLMemorySchema = MySQLSchemaText();
const std::string_view kPostgresMemorySchema = PostgresSchemaText();

std::string buildMemorySchema(std::string_view autoModel, std::int64_t autoDims, std::int64_t embedDims) {
  return std::string(kMySQLColumnsHead) + EmbeddingColumn(autoModel, autoDims, embedDims, true) +
         std::string(kMySQLColumnsTail);
}

std::string buildStovaMemorySchema(std::string_view autoModel, std::int64_t autoDims, std::int64_t embedDims) {
  return std::string(kPostgresColumnsHead) + EmbeddingColumn(autoModel, autoDims, embedDims, false) +
         std::string(kPostgresColumnsTail) +
         Indexes("idx_memory_source", "idx_memory_state", "idx_memory_agent", "idx_memory_session",
                 "idx_memory_updated") +
         Triggers();
}

std::string buildPostgresMemorySchema(std::int64_t embedDims) {
  return std::string(kPostgresColumnsHead) + fmt::format("  embedding vector({}) NULL,", ColumnWidth(embedDims)) +
         std::string(kPostgresColumnsTail) +
         Indexes("idx_source", "idx_state", "idx_agent", "idx_session", "idx_updated") + Triggers();
}

std::string buildSQLiteMemorySchema() {
  // seq is the rowid the full-text table refers to: declared, so that a
  // VACUUM cannot renumber it under the index.
  // The widths the other servers' VARCHAR columns refuse past, as checks:
  // the same value is refused everywhere.
  return "CREATE TABLE IF NOT EXISTS memories (\n"
         "  seq INTEGER PRIMARY KEY,\n"
         "  id TEXT NOT NULL UNIQUE CHECK (length(id) <= 36),\n"
         "  content TEXT NOT NULL,\n"
         "  source TEXT CHECK (length(source) <= 100),\n"
         "  tags TEXT,\n"
         "  metadata TEXT,\n"
         "  embedding BLOB NULL,\n"
         "  memory_type TEXT NOT NULL DEFAULT 'pinned' CHECK (length(memory_type) <= 20),\n"
         "  agent_id TEXT NULL CHECK (length(agent_id) <= 100),\n"
         "  session_id TEXT NULL CHECK (length(session_id) <= 100),\n"
         "  state TEXT NOT NULL DEFAULT 'active' CHECK (length(state) <= 20),\n"
         "  version INTEGER DEFAULT 1,\n"
         "  updated_by TEXT CHECK (length(updated_by) <= 100),\n"
         "  superseded_by TEXT NULL CHECK (length(superseded_by) <= 36),\n"
         "  created_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%f000Z', 'now')),\n"
         "  updated_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%f000Z', 'now'))\n"
         ");\n" +
         Indexes("idx_source", "idx_state", "idx_agent", "idx_session", "idx_updated") +
         // Lists (newest first among one state) read their page from here:
         // the row's later columns sit behind its embedding's overflow pages,
         // so sorting every active row by updated_at would read all of them.
         "CREATE INDEX IF NOT EXISTS idx_state_updated ON memories(state, updated_at);\n" +
         // updated_at follows every change that does not set it, except one
         // that only fills in the embedding (the backfill), as on PostgreSQL.
         "CREATE TRIGGER IF NOT EXISTS trg_memories_updated AFTER UPDATE ON memories\n"
         "  WHEN new.updated_at IS old.updated_at AND (new.id IS NOT old.id OR new.content IS NOT old.content\n"
         "    OR new.source IS NOT old.source OR new.tags IS NOT old.tags OR new.metadata IS NOT old.metadata\n"
         "    OR new.memory_type IS NOT old.memory_type OR new.agent_id IS NOT old.agent_id\n"
         "    OR new.session_id IS NOT old.session_id OR new.state IS NOT old.state OR new.version IS NOT old.version\n"
         "    OR new.updated_by IS NOT old.updated_by OR new.superseded_by IS NOT old.superseded_by\n"
         "    OR new.created_at IS NOT old.created_at)\n"
         // SQLite's own clock, not NOW(): the trigger also runs for other
         // clients of the file (the sqlite3 shell), which lack our function.
         "BEGIN\n"
         "  UPDATE memories SET updated_at = strftime('%Y-%m-%dT%H:%M:%f000Z', 'now') WHERE seq = new.seq;\n"
         "END;\n" +
         "CREATE INDEX IF NOT EXISTS idx_memory_superseded_by ON memories (superseded_by) "
         "WHERE superseded_by IS NOT NULL;\n";
}

namespace {

std::string sqliteFTSTable(std::string_view tokenizer) {
  return fmt::format(
      "CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(content, content='memories', "
      "content_rowid='seq', tokenize='{}');\n",
      tokenizer);
}

}  // namespace

errors::Status ensureSQLiteFTSTokenizer(const ctx::Context& ctx, sql::Database& db) {
  auto rows = db.Query(ctx, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'memories_fts'");
  if (!rows) return errors::Fail(errors::Wrap("read full-text table", rows.error()));
  std::string definition;
  auto next = rows->Next();
  if (!next) return errors::Fail(errors::Wrap("read full-text table", next.error()));
  if (*next && !rows->CurrentValues().empty()) {
    if (const auto* text = rows->CurrentValues()[0].If<std::string>()) definition = *text;
  }
  (void)rows->Close();
  if (definition.empty() || definition.find(fmt::format("tokenize='{}'", kSQLiteFTSTokenizer)) != std::string::npos) {
    return {};
  }
  // One savepoint: a failure leaves the old table as it was. The triggers
  // name the table, so they serve the new one as they are.
  const std::string script = "DROP TABLE memories_fts;\n" + sqliteFTSTable(kSQLiteFTSTokenizer) +
                             "INSERT INTO memories_fts(memories_fts) VALUES ('rebuild');\n";
  if (auto st = db.ExecScript(ctx, script); !st) {
    return errors::Fail(errors::Wrap("rebuild full-text table", st.error()));
  }
  return {};
}

std::string buildSQLiteFTSSchema(std::string_view tokenizer) {
  return sqliteFTSTable(tokenizer) +
         std::string(
      "CREATE TRIGGER IF NOT EXISTS memories_fts_insert AFTER INSERT ON memories BEGIN\n"
      "  INSERT INTO memories_fts(rowid, content) VALUES (new.seq, new.content);\n"
      "END;\n"
      "CREATE TRIGGER IF NOT EXISTS memories_fts_delete AFTER DELETE ON memories BEGIN\n"
      "  INSERT INTO memories_fts(memories_fts, rowid, content) VALUES ('delete', old.seq, old.content);\n"
      "END;\n"
      "CREATE TRIGGER IF NOT EXISTS memories_fts_update AFTER UPDATE OF content ON memories BEGIN\n"
      "  INSERT INTO memories_fts(memories_fts, rowid, content) VALUES ('delete', old.seq, old.content);\n"
      "  INSERT INTO memories_fts(rowid, content) VALUES (new.seq, new.content);\n"
      "END;\n");
}

std::string buildSQLiteVectorLogSchema() {
  return "CREATE TABLE IF NOT EXISTS memory_vector_log (\n"
         "  change INTEGER PRIMARY KEY AUTOINCREMENT,\n"
         "  seq INTEGER NOT NULL\n"
         ");\n"
         "CREATE TABLE IF NOT EXISTS memory_vector_state (\n"
         "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
         "  saved_change INTEGER NOT NULL,\n"
         "  saved_count INTEGER NOT NULL\n"
         ");\n"
         "CREATE TRIGGER IF NOT EXISTS memory_vector_log_insert AFTER INSERT ON memories\n"
         "  WHEN new.embedding IS NOT NULL\n"
         "BEGIN\n"
         "  INSERT INTO memory_vector_log(seq) VALUES (new.seq);\n"
         "END;\n"
         "CREATE TRIGGER IF NOT EXISTS memory_vector_log_update AFTER UPDATE OF embedding, state ON memories\n"
         "  WHEN (old.embedding IS NOT NULL OR new.embedding IS NOT NULL)\n"
         "    AND (old.state IS NOT new.state OR old.embedding IS NOT new.embedding)\n"
         "BEGIN\n"
         "  INSERT INTO memory_vector_log(seq) VALUES (new.seq);\n"
         "END;\n"
         "CREATE TRIGGER IF NOT EXISTS memory_vector_log_delete AFTER DELETE ON memories\n"
         "  WHEN old.embedding IS NOT NULL\n"
         "BEGIN\n"
         "  INSERT INTO memory_vector_log(seq) VALUES (old.seq);\n"
         "END;\n";
}

// A MySQL error number decides alone when there is one: 1061 is a duplicate key name. Otherwise
// the message is all there is to go by, and "already exists" counts whatever object it speaks of.
bool isIndexExistsError(const errors::Error& err) {
  if (const auto* server = err.As<sql::ServerError>(); server != nullptr && server->mysql_errno != 0) {
    return server->mysql_errno == 1061;
  }
  return err.Message().find("already exists") != std::string::npos;
}

// The versions table, last: conditional, so tenants made before it gain it
// when the steps run again, and the repositories create it the same way on
// first use.
SchemaStep HistoryTableStep(repository::Dialect dialect) {
  const std::vector<std::string>& statements = repository::MemoryVersionsSchema(dialect);
  std::string text;
  for (const std::string& statement : statements) {
    if (!text.empty()) text += ";\n";
    text += statement;
  }
  return {"init_schema_history_table", std::move(text), statements.size() > 1};
}

std::vector<SchemaStep> MemorySchemaSteps(const SchemaConfig& cfg) {
  using OnError = SchemaStep::OnError;
  std::vector<SchemaStep> steps;
  if (cfg.backend == "postgres") {
    steps.push_back({"init_schema_pgvector_extension", "CREATE EXTENSION IF NOT EXISTS vector"});
    steps.push_back({"init_schema_create_table", buildPostgresMemorySchema(cfg.embedDims), true});
    if (cfg.textIndexes) {
      // The full-text index is on exactly the expression the full-text
      // statement matches on, or the planner cannot use it. It is made
      // whether or not full-text search is on, so turning that on later
      // needs no rebuild. The trigram index serves the ILIKE keyword search.
      steps.push_back({"init_schema_trgm_extension", "CREATE EXTENSION IF NOT EXISTS pg_trgm", false,
                       OnError::kContinue});
      steps.push_back({"init_schema_fts_gin_index",
                       "CREATE INDEX IF NOT EXISTS idx_memory_content_fts ON memories USING gin "
                       "(to_tsvector('english', content))",
                       false, OnError::kContinue});
      steps.push_back({"init_schema_trgm_index",
                       "CREATE INDEX IF NOT EXISTS idx_memory_content_trgm ON memories USING gin (content "
                       "gin_trgm_ops)",
                       false, OnError::kContinue});
      // CJK words: the text-search parser keeps a run of CJK characters as
      // one word, so keyword and full-text searches for CJK text look up its
      // characters here (tenants made before get it at their next run).
      steps.push_back({"init_schema_cjk_index", repository::CJKCharsIndexStatement(), false, OnError::kContinue});
    }
    if (cfg.hnswIndex) {
      steps.push_back({"init_schema_hnsw_index", std::string(kPostgresHNSWIndexStatement), false, OnError::kContinue});
    } else {
      steps.push_back({"init_schema_vector_prefilter", std::string(kPostgresVectorPrefilterStatement), false,
                       OnError::kContinue});
    }
  } else if (cfg.backend == "stova") {
    steps.push_back({"init_schema_extensions", "CREATE EXTENSION IF NOT EXISTS embedding", false, OnError::kContinue});
    steps.push_back({"init_schema_extensions", "CREATE EXTENSION IF NOT EXISTS vector"});
    steps.push_back(
        {"init_schema_create_table", buildStovaMemorySchema(cfg.autoModel, cfg.autoDims, cfg.embedDims), true});
    // pgvector builds HNSW graphs of at most 2000 dimensions: a wider column
    // the service fills is searched by exact scan, and a failed index is
    // only reported.
    const bool wide = cfg.autoModel.empty() && ColumnWidth(cfg.embedDims) > kWidestHNSWColumn;
    steps.push_back({"init_schema_hnsw_index", std::string(kHNSWIndexStatement), false,
                     wide ? OnError::kContinue : OnError::kTolerateIndexExists});
  } else if (cfg.backend == "sqlite") {
    steps.push_back({"init_schema_create_table", buildSQLiteMemorySchema(), true});
    // Made whether or not full-text search is on, as PostgreSQL's index is:
    // turning it on later needs no rebuild.
    steps.push_back({"init_schema_fts_index", buildSQLiteFTSSchema(kSQLiteFTSTokenizer), true});
    // Files made before the CJK tokenizer: their table is made again. Only
    // full-text search depends on it, so a failure is reported and the
    // tenant serves on.
    steps.push_back({"init_schema_fts_tokenizer", "", false, OnError::kContinue, ensureSQLiteFTSTokenizer});
    // Without it vector search scans the table (tenants made before get it at
    // their next run).
    steps.push_back({"init_schema_vector_log", buildSQLiteVectorLogSchema(), true, OnError::kContinue});
    steps.push_back(HistoryTableStep(repository::Dialect::kSQLite));
    return steps;
  } else if (cfg.flavor == "mysql") {
    steps.push_back({"init_schema_create_table", std::string(kMySQLMemorySchema)});
  } else {
    steps.push_back({"init_schema_create_table", buildMemorySchema(cfg.autoModel, cfg.autoDims, cfg.embedDims)});
    if (!cfg.autoModel.empty()) {
      steps.push_back({"init_schema_vector_index",
                       "ALTER TABLE memories ADD VECTOR INDEX idx_cosine ((VEC_COSINE_DISTANCE(embedding))) "
                       "ADD_COLUMNAR_REPLICA_ON_DEMAND",
                       false, OnError::kTolerateIndexExists});
    }
    if (cfg.ftsEnabled) {
      steps.push_back({"init_schema_fts_index",
                       "ALTER TABLE memories ADD FULLTEXT INDEX idx_fts_content (content) WITH PARSER "
                       "MULTILINGUAL ADD_COLUMNAR_REPLICA_ON_DEMAND",
                       false, OnError::kTolerateIndexExists});
    }
  }
  const bool postgres = cfg.backend == "postgres" || cfg.backend == "stova";
  if (postgres) {
    // A memory's history follows superseded_by back to the memories it
    // replaced; only archived memories have one, so the index stays small
    // and costs the inserts nothing. (Tenants made before get it at their
    // next run.)
    steps.push_back({"init_schema_superseded_index",
                     "CREATE INDEX IF NOT EXISTS idx_memory_superseded_by ON memories (superseded_by) "
                     "WHERE superseded_by IS NOT NULL",
                     false, OnError::kContinue});
  }
  steps.push_back(HistoryTableStep(postgres ? repository::Dialect::kPostgres : repository::Dialect::kMySQL));
  return steps;
}

namespace {

// The body of the trigger function as the server keeps it (pg_proc.prosrc).
std::string_view triggerFunctionBody() {
  const std::string_view text = kMemoriesTriggerFunction;
  const std::size_t begin = text.find("$$") + 2;
  return text.substr(begin, text.rfind("$$") - begin);
}

// A statement of a script without its closing semicolon and line break,
// to be sent on its own.
std::string_view withoutEnd(std::string_view statement) {
  while (!statement.empty() && (statement.back() == '\n' || statement.back() == ';')) statement.remove_suffix(1);
  return statement;
}

// Any fixed key does: the lock only keeps this service's own replaces of
// the function in one database apart.
constexpr std::string_view kLockTriggerFunction = "SELECT pg_advisory_xact_lock(7423110925)";

}  // namespace

errors::Status ensureEmbeddingWriteTrigger(const ctx::Context& ctx, sql::Database& db, std::string_view backend) {
  if (backend != "postgres" && backend != "stova") return {};
  // Nothing to write when the function is already this one and the trigger
  // bound to it. A replace updates the function's catalog row, and two at
  // once (backfills or schema runs of two replicas) fail one with "tuple
  // concurrently updated": they take their turns under a lock.
  auto current = db.QueryRow(ctx,
                             "SELECT (SELECT prosrc FROM pg_proc WHERE oid = "
                             "to_regprocedure('update_memories_updated_at()')), "
                             "EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = 'trg_memories_updated' AND tgfoid = "
                             "to_regprocedure('update_memories_updated_at()'))::int");
  if (current && current->Text(0) == triggerFunctionBody() && current->Int(1) == 1) return {};
  auto tx = db.Begin(ctx);
  if (!tx) return errors::Fail(tx.error());
  if (auto r = tx->QueryRow(ctx, kLockTriggerFunction); !r) return errors::Fail(r.error());
  for (const std::string_view statement : {withoutEnd(kMemoriesTriggerFunction), withoutEnd(kDropTrigger),
                                           withoutEnd(kCreateTrigger)}) {
    if (auto r = tx->Exec(ctx, statement); !r) return errors::Fail(r.error());
  }
  return tx->Commit(ctx);
}

std::vector<StepOutcome> RunSchemaSteps(const ctx::Context& ctx, sql::Database& db,
                                        const std::vector<SchemaStep>& steps) {
  std::vector<StepOutcome> outcomes;
  for (const SchemaStep& step : steps) {
    const auto start = std::chrono::steady_clock::now();
    errors::Status result;
    if (step.run) {
      result = step.run(ctx, db);
    } else if (step.script) {
      result = db.ExecScript(ctx, step.statement);
    } else if (auto r = db.Exec(ctx, step.statement); !r) {
      result = errors::Fail(r.error());
    }
    StepOutcome outcome{step.name, std::chrono::steady_clock::now() - start, result, false};
    if (!result) {
      outcome.tolerated = step.on_error == SchemaStep::OnError::kContinue ||
                          (step.on_error == SchemaStep::OnError::kTolerateIndexExists &&
                           isIndexExistsError(result.error()));
    }
    const bool stop = !result && !outcome.tolerated;
    outcomes.push_back(std::move(outcome));
    if (stop) break;
  }
  return outcomes;
}

}  // namespace ovrin::service
