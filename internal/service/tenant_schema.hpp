#pragma once

// The memories table of a tenant database, per backend and flavor, and the
// sequence of statements that creates it. Every statement is conditional or
// tolerated when its object exists, so the sequence can run again safely.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/platform/sql/database.hpp"

namespace ovrin::service {

// The width of the vector column the service fills when none is configured.
inline constexpr std::int64_t kDefaultEmbeddingWidth = 1536;
// The widest column pgvector builds an HNSW index on.
inline constexpr std::int64_t kWidestHNSWColumn = 2000;

// The TiDB table statement; with a model, the embedding column is generated
// by EMBED_TEXT with autoDims dimensions, otherwise it is VECTOR(embedDims)
// (below 1: the default width).
std::string buildMemorySchema(std::string_view autoModel, std::int64_t autoDims,
                              std::int64_t embedDims = kDefaultEmbeddingWidth);
// The Stova multi-statement text: table, indexes and the updated_at trigger.
std::string buildStovaMemorySchema(std::string_view autoModel, std::int64_t autoDims,
                                   std::int64_t embedDims = kDefaultEmbeddingWidth);
// The PostgreSQL multi-statement text, with a vector(embedDims) column.
std::string buildPostgresMemorySchema(std::int64_t embedDims);

// The SQLite script: table (embeddings as blobs, times as fixed-width UTC
// text) and indexes.
std::string buildSQLiteMemorySchema();
// The SQLite full-text script: an FTS5 table over content (external
// content, rowid = memories.seq) and the triggers that keep it in step.
std::string buildSQLiteFTSSchema(std::string_view tokenizer);
// The SQLite change log of the embeddings that vector search sees: a row per
// insert with an embedding, change of embedding or state, and delete, made
// by triggers (so any writer of the file is seen), read by the in-process
// vector index to stay in step; and the stamp of the index saved last.
std::string buildSQLiteVectorLogSchema();
// Files made while the full-text table used another tokenizer get it
// rebuilt with this one (all rows indexed again), so CJK words inside
// sentences are found in old files too; nothing to do for a table that
// uses it already or for a file without the table.
errors::Status ensureSQLiteFTSTokenizer(const ctx::Context& ctx, sql::Database& db);
// The tokenizer new SQLite tenants' full-text table is made with.
inline constexpr std::string_view kSQLiteFTSTokenizer = "ovrin_cjk";

extern const std::string_view kMySQLMemorySchema;     // plain MySQL: LONGTEXT embedding
extern const std::string_view kPostgresMemorySchema;  // the PostgreSQL text at the default width

// The cosine HNSW index of the embedding column: Stova's, and PostgreSQL's
// (on demand), whose graph is built with a longer candidate list.
extern const std::string_view kHNSWIndexStatement;
extern const std::string_view kPostgresVectorPrefilterStatement;
extern const std::string_view kPostgresHNSWIndexStatement;

// Whether a failed index statement only says the index is there already:
// error 1061 on the MySQL protocol, "already exists" in the text elsewhere.
bool isIndexExistsError(const errors::Error& err);

struct SchemaStep {
  enum class OnError {
    kFatal,               // stops the sequence
    kTolerateIndexExists,  // an existing index counts as success
    kContinue,            // reported, and the sequence goes on
  };
  std::string name;       // the label the step is timed and logged under
  std::string statement;
  bool script = false;    // several statements in one parameterless text
  OnError on_error = OnError::kFatal;
  // When set, run instead of the statement: a step that must look at the
  // database before it knows what to change.
  std::function<errors::Status(const ctx::Context&, sql::Database&)> run{};
};

struct SchemaConfig {
  std::string backend;  // "tidb", "postgres", "stova", "sqlite"
  std::string flavor;   // for "tidb": "tidb" or "mysql"
  std::string autoModel;
  std::int64_t autoDims = 0;
  bool ftsEnabled = false;
  // PostgreSQL only, both after the table: the full-text and trigram
  // indexes that serve the full-text and keyword searches, and the HNSW
  // index that serves vector search. Steps that only make searches faster:
  // a failure is reported and the sequence goes on.
  bool textIndexes = false;
  bool hnswIndex = false;
  // The width of the vector column when the service computes the
  // embeddings (no autoModel); below 1: the default width. Only tables
  // created from now on take it: an existing table keeps its own.
  std::int64_t embedDims = 0;
};

// The statements for the backend and flavor, in order.
std::vector<SchemaStep> MemorySchemaSteps(const SchemaConfig& cfg);

struct StepOutcome {
  std::string name;
  std::chrono::nanoseconds elapsed{0};
  errors::Status result;  // the statement's own outcome
  bool tolerated = false;  // failed in a way that does not stop the sequence
};

// The memories' updated_at trigger function of PostgreSQL and Stova,
// update_memories_updated_at(), that leaves the time alone when an update
// changes nothing but the embedding (the embedding backfill's write-back);
// every other update still stamps NOW(). The table's script creates it
// beside the generic update_updated_at() that any table can use.
extern const std::string_view kKeepTimeOnEmbeddingOnlyTrigger;

// Installs that function and binds the memories trigger to it where the
// backend has the trigger (PostgreSQL, Stova), for tenants whose trigger
// still runs the function of before; nothing to do on the MySQL protocol.
errors::Status ensureEmbeddingWriteTrigger(const ctx::Context& ctx, sql::Database& db, std::string_view backend);

// Runs the steps in order and reports each one run; stops after the first
// failure that is not tolerated, which is then the last outcome.
std::vector<StepOutcome> RunSchemaSteps(const ctx::Context& ctx, sql::Database& db,
                                        const std::vector<SchemaStep>& steps);

}  // namespace ovrin::service
