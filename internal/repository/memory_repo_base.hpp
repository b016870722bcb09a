#pragma once

// What the three memory repositories share: every operation whose statement
// differs between the backends only in its placeholders. The backends add
// their searches.

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/platform/sql/database.hpp"
#include "internal/repository/dialect.hpp"
#include "internal/repository/memory_filter.hpp"
#include "internal/repository/memory_rows.hpp"
#include "internal/repository/repository.hpp"

namespace ovrin::repository {

struct MemoryRepoOptions {
  Dialect dialect = Dialect::kMySQL;
  // The database fills the embedding column from content: the repository
  // never writes it.
  bool embedding_generated = false;
  // A non-empty vector as a parameter for this database.
  sql::Value (*vector_param)(std::span<const float>) = nullptr;
  // Whether an insert failed on an identifier that exists already.
  bool (*is_duplicate_key)(const errors::Error&) = nullptr;
  // "prepare: <cause>" when BulkCreate's statement cannot be prepared (the
  // MySQL protocol prepares it once per batch); otherwise such a failure
  // names the first memory, as any failed insert does.
  bool report_prepare_failure = false;
};

class MemoryRepoBase : public MemoryRepo {
 public:
  Status ArchiveAndCreate(const ctx::Context& ctx, std::string_view archive_id, std::string_view superseded_by,
                          const domain::Memory& new_mem) override;
  Status ArchiveMemory(const ctx::Context& ctx, std::string_view id, std::string_view superseded_by) override;
  Status BulkCreate(const ctx::Context& ctx, const std::vector<const domain::Memory*>& memories) override;
  Result<std::int64_t> Count(const ctx::Context& ctx) override;
  Status Create(const ctx::Context& ctx, const domain::Memory& m) override;
  [[nodiscard]] bool FTSAvailable() const override { return fts_available_.load(std::memory_order_relaxed); }
  Result<domain::Memory> GetByID(const ctx::Context& ctx, std::string_view id) override;
  Result<Page> List(const ctx::Context& ctx, const domain::MemoryFilter& f) override;
  Result<std::vector<domain::Memory>> ListBootstrap(const ctx::Context& ctx, std::int64_t limit) override;
  Status SetState(const ctx::Context& ctx, std::string_view id, std::string_view state) override;
  Status SoftDelete(const ctx::Context& ctx, std::string_view id, std::string_view agent_name) override;
  Status UpdateOptimistic(const ctx::Context& ctx, const domain::Memory& m, std::int64_t expected_version) override;
  Result<std::vector<domain::Memory>> ListAfterID(const ctx::Context& ctx, const domain::MemoryFilter& f,
                                          std::string_view after_id, std::int64_t limit) override;
  Result<std::vector<MemoryText>> ListWithoutEmbedding(const ctx::Context& ctx, std::string_view after_id,
                                                       std::int64_t limit) override;
  Result<std::int64_t> CountWithoutEmbedding(const ctx::Context& ctx) override;
  Result<std::int64_t> SetEmbeddings(const ctx::Context& ctx, std::span<const MemoryEmbedding> batch) override;
  Status CreateMany(const ctx::Context& ctx, std::span<const domain::Memory> memories) override;
  Result<std::int64_t> Restore(const ctx::Context& ctx, std::span<const domain::Memory* const> memories) override;
  Result<std::vector<domain::MemoryVersion>> History(const ctx::Context& ctx, std::string_view id) override;
  Result<domain::HistoryPage> PagedHistory(const ctx::Context& ctx, std::string_view id, std::size_t limit,
                                           std::string_view cursor) override;
  Result<std::optional<std::int64_t>> EmbeddingWidth(const ctx::Context& ctx) override;
  [[nodiscard]] StorageRules Rules() const override {
    if (options_.dialect == Dialect::kSQLite) return StorageRules{};
    return options_.dialect == Dialect::kPostgres ? StorageRules{.nul_allowed = false, .jsonb = true}
                                                  : StorageRules{.mysql_json = true};
  }

 protected:
  MemoryRepoBase(std::shared_ptr<sql::Database> db, bool fts_enabled, MemoryRepoOptions options);

  [[nodiscard]] Dialect dialect() const { return options_.dialect; }
  [[nodiscard]] sql::Database& db() const { return *db_; }
  [[nodiscard]] sql::Value vectorParam(std::span<const float> v) const { return options_.vector_param(v); }

  // Runs a query returning memory rows (plus the score column) and reads
  // them; a failed statement is returned as "<what>: <cause>".
  Result<std::vector<domain::Memory>> queryMemories(const ctx::Context& ctx, std::string_view what,
                                                    const std::string& query, std::span<const sql::Value> args,
                                                    ScoreColumn score) const;

 private:
  [[nodiscard]] std::vector<sql::Value> insertArgs(const domain::Memory& m) const;

  // Creates the versions table where the tenant has none yet (a tenant made
  // before versions were kept); checked once per repository.
  Status ensureVersionsTable(const ctx::Context& ctx);
  // Records the memory's row as it now is, in the change's transaction.
  Status recordVersion(const ctx::Context& ctx, sql::Tx& tx, std::string_view id, std::string_view event,
                       std::string_view agent) const;
  // Records the creation of every listed memory in one statement.
  Status recordCreated(const ctx::Context& ctx, sql::Tx& tx, std::span<const domain::Memory* const> memories) const;
  struct HistoryChain;
  Result<HistoryChain> historyChain(const ctx::Context& ctx, std::string_view id) const;

  std::shared_ptr<sql::Database> db_;
  MemoryRepoOptions options_;
  std::atomic<bool> fts_available_;
  std::atomic<bool> versions_ready_{false};
  // Statements fixed at construction (placeholders numbered for the dialect).
  std::string insert_, get_by_id_, update_with_embedding_, update_, archive_, set_state_, lock_state_,
      soft_delete_, count_active_, bootstrap_, list_unembedded_, count_unembedded_, set_embedding_;
  // Version inserts: one memory with the agent bound, one superseded memory
  // with its successor's agent, and the head of the batch of creations
  // ("... WHERE id IN (" without placeholders).
  std::string version_one_, version_superseded_, version_created_head_, version_created_row_;
  // Restore's insert of one memory that skips an id already taken, and one
  // row of its version insert.
  std::string restore_, version_restored_row_;
  // Create's statement before the row: "INSERT INTO memories (...)", and one row "(?, ..., NOW())".
  std::string insert_head_, insert_row_;
};

// Logs the full-text line every memory repository logs when built with
// full-text search on.
void logFTSEnabled();

}  // namespace ovrin::repository
