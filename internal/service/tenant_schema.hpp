#pragma once

// The memories table of a tenant database, per backend and flavor, and the
// sequence of statements that creates it. Every statement is conditional or
// tolerated when its object exists, so the sequence can run again safely.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/platform/sql/database.hpp"

namespace ovrin::service {

// The TiDB table statement; with a model, the embedding column is generated
// by EMBED_TEXT with autoDims dimensions.
std::string buildMemorySchema(std::string_view autoModel, std::int64_t autoDims);
// The Stova multi-statement text: table, indexes and the updated_at trigger.
std::string buildStovaMemorySchema(std::string_view autoModel, std::int64_t autoDims);

extern const std::string_view kMySQLMemorySchema;     // plain MySQL: LONGTEXT embedding
extern const std::string_view kPostgresMemorySchema;  // multi-statement text

// The cosine HNSW index of the embedding column: Stova's, and PostgreSQL's
// (on demand), whose graph is built with a longer candidate list.
extern const std::string_view kHNSWIndexStatement;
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
};

struct SchemaConfig {
  std::string backend;  // "tidb", "postgres", "stova"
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
};

// The statements for the backend and flavor, in order.
std::vector<SchemaStep> MemorySchemaSteps(const SchemaConfig& cfg);

struct StepOutcome {
  std::string name;
  std::chrono::nanoseconds elapsed{0};
  errors::Status result;  // the statement's own outcome
  bool tolerated = false;  // failed in a way that does not stop the sequence
};

// The updated_at trigger function of PostgreSQL and Stova that leaves the
// time alone when an update changes nothing but the embedding (the embedding
// backfill's write-back); every other update still stamps NOW(). It replaces
// the function the table's script creates, under the same name.
extern const std::string_view kKeepTimeOnEmbeddingOnlyTrigger;

// Installs that function where the backend has the trigger (PostgreSQL,
// Stova); nothing to do on the MySQL protocol.
errors::Status ensureEmbeddingWriteTrigger(const ctx::Context& ctx, sql::Database& db, std::string_view backend);

// Runs the steps in order and reports each one run; stops after the first
// failure that is not tolerated, which is then the last outcome.
std::vector<StepOutcome> RunSchemaSteps(const ctx::Context& ctx, sql::Database& db,
                                        const std::vector<SchemaStep>& steps);

}  // namespace ovrin::service
