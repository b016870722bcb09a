#pragma once

// The storage contracts the services see. No SQL is written outside the
// storage layer; the implementations are picked by backend name.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/errors.hpp"
#include "internal/domain/types.hpp"
#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"

namespace ovrin::sql {
class Database;
}

namespace ovrin::repository {

using errors::Result;
using errors::Status;

// What a backend's text and JSON columns can hold besides valid UTF-8 text.
// PostgreSQL (and Stova, which speaks its protocol) refuses U+0000 in text
// and in jsonb strings, and keeps JSON numbers as its numeric type, which
// has bounded weight and scale; the MySQL protocol stores both as sent.
// The MySQL protocol's JSON column (MariaDB's, checked by JSON_VALID) in turn
// refuses arrays and objects nested more than mysqlJSONMaxDepth deep and
// string escapes of unpaired UTF-16 surrogates.
struct StorageRules {
  bool nul_allowed = true;
  bool jsonb = false;
  bool mysql_json = false;
};

// The deepest nesting of arrays and objects a MySQL-protocol JSON column
// takes: MariaDB's JSON_VALID refuses 32 levels.
inline constexpr int mysqlJSONMaxDepth = 31;

// A memory's text, as the embedding backfill reads it.
struct MemoryText {
  std::string id;
  std::string content;
};

// An embedding to write on the memory it was computed for.
struct MemoryEmbedding {
  std::string id;
  std::vector<float> embedding;
};

// The memories of one tenant, kept in that tenant's own database.
class MemoryRepo {
 public:
  MemoryRepo() = default;
  MemoryRepo(const MemoryRepo&) = delete;
  MemoryRepo& operator=(const MemoryRepo&) = delete;
  virtual ~MemoryRepo() = default;

  virtual Status ArchiveAndCreate(const ctx::Context& ctx, std::string_view archive_id,
                                  std::string_view superseded_by, const domain::Memory& new_mem) = 0;
  virtual Status ArchiveMemory(const ctx::Context& ctx, std::string_view id,
                               std::string_view superseded_by) = 0;
  virtual Result<std::vector<domain::Memory>> AutoVectorSearch(const ctx::Context& ctx,
                                                               std::string_view query_text,
                                                               const domain::MemoryFilter& f,
                                                               std::int64_t limit) = 0;
  virtual Status BulkCreate(const ctx::Context& ctx, const std::vector<const domain::Memory*>& memories) = 0;
  virtual Result<std::int64_t> Count(const ctx::Context& ctx) = 0;
  virtual Status Create(const ctx::Context& ctx, const domain::Memory& m) = 0;
  [[nodiscard]] virtual bool FTSAvailable() const = 0;
  virtual Result<std::vector<domain::Memory>> FTSSearch(const ctx::Context& ctx, std::string_view query,
                                                        const domain::MemoryFilter& f,
                                                        std::int64_t limit) = 0;
  virtual Result<domain::Memory> GetByID(const ctx::Context& ctx, std::string_view id) = 0;
  virtual Result<std::vector<domain::Memory>> KeywordSearch(const ctx::Context& ctx,
                                                            std::string_view query,
                                                            const domain::MemoryFilter& f,
                                                            std::int64_t limit) = 0;
  struct Page {
    std::vector<domain::Memory> memories;
    std::int64_t total = 0;
  };
  virtual Result<Page> List(const ctx::Context& ctx, const domain::MemoryFilter& f) = 0;
  virtual Result<std::vector<domain::Memory>> ListBootstrap(const ctx::Context& ctx, std::int64_t limit) = 0;
  virtual Status SetState(const ctx::Context& ctx, std::string_view id, std::string_view state) = 0;
  virtual Status SoftDelete(const ctx::Context& ctx, std::string_view id, std::string_view agent_name) = 0;
  virtual Status UpdateOptimistic(const ctx::Context& ctx, const domain::Memory& m,
                                  std::int64_t expected_version) = 0;
  virtual Result<std::vector<domain::Memory>> VectorSearch(const ctx::Context& ctx,
                                                           const std::vector<float>& query_vec,
                                                           const domain::MemoryFilter& f,
                                                           std::int64_t limit) = 0;
  // What the memories table can hold; the services refuse input beyond it
  // before anything is written.
  [[nodiscard]] virtual StorageRules Rules() const { return {}; }

  // Memories of any state that have content but no embedding, by ascending
  // id after after_id (empty: from the first), at most limit of them.
  virtual Result<std::vector<MemoryText>> ListWithoutEmbedding(const ctx::Context& ctx, std::string_view after_id,
                                                               std::int64_t limit) = 0;
  // How many memories ListWithoutEmbedding would go through.
  virtual Result<std::int64_t> CountWithoutEmbedding(const ctx::Context& ctx) = 0;
  // Writes each embedding on its memory where that memory still has none,
  // all in one transaction, and changes nothing else of it: updated_at and
  // version stay. The number of memories written. Fails where the database
  // computes the embedding column itself.
  virtual Result<std::int64_t> SetEmbeddings(const ctx::Context& ctx, std::span<const MemoryEmbedding> batch) = 0;
  // Inserts the memories as Create does, all in one statement: all or
  // nothing. For writes that arrive together; keep batches small (tens).
  virtual Status CreateMany(const ctx::Context& ctx, std::span<const domain::Memory> memories) = 0;

  // Inserts memories as an export shows them: each under its own id with
  // its state, version, superseded_by and updated_by, and with its
  // created_at and updated_at (a zero time: the database's current time).
  // A memory whose id the tenant has already is left as it is. Each one
  // inserted gets one version row, the memory as restored (event by its
  // state, at its updated_at). All in one transaction: all or nothing. The
  // number inserted.
  virtual Result<std::int64_t> Restore(const ctx::Context& ctx, std::span<const domain::Memory* const> memories) = 0;

  // Memories matching f (its Limit and Offset play no part) with an id
  // after after_id (empty: from the first), by ascending id, at most limit
  // of them, without their embeddings: every matching memory, page by page.
  virtual Result<std::vector<domain::Memory>> ListAfterID(const ctx::Context& ctx, const domain::MemoryFilter& f,
                                                          std::string_view after_id, std::int64_t limit) = 0;

  // Every version of the memory, in any state, and of the memories in its
  // superseded_by chain (those it replaced and those that replaced it),
  // newest first. A memory written before versions were kept shows its
  // current row as its one version. ErrNotFound when no memory has the id.
  virtual Result<std::vector<domain::MemoryVersion>> History(const ctx::Context& ctx, std::string_view id) = 0;
  // The same history a page at a time: at most limit versions after the
  // position cursor names (empty: from the newest). A cursor no page gave
  // fails validation. Truncated, without a cursor, when the chain is longer
  // than one reading follows.
  virtual Result<domain::HistoryPage> PagedHistory(const ctx::Context& ctx, std::string_view id, std::size_t limit,
                                                   std::string_view cursor) = 0;

  // The width the embedding column was created with: the N of vector(N).
  // None where the column has no fixed width (the LONGTEXT of plain MySQL
  // and of a server without vector types, an unconstrained vector) or the
  // tenant has no memories table yet.
  virtual Result<std::optional<std::int64_t>> EmbeddingWidth(const ctx::Context& ctx) = 0;
};

// The tenant list, in the control-plane database.
class TenantRepo {
 public:
  TenantRepo() = default;
  TenantRepo(const TenantRepo&) = delete;
  TenantRepo& operator=(const TenantRepo&) = delete;
  virtual ~TenantRepo() = default;

  virtual Status Create(const ctx::Context& ctx, const domain::Tenant& t) = 0;
  virtual Result<domain::Tenant> GetByID(const ctx::Context& ctx, std::string_view id) = 0;
  virtual Result<domain::Tenant> GetByName(const ctx::Context& ctx, std::string_view name) = 0;
  virtual Status UpdateSchemaVersion(const ctx::Context& ctx, std::string_view id, std::int64_t version) = 0;
  virtual Status UpdateStatus(const ctx::Context& ctx, std::string_view id, std::string_view status) = 0;
};

// The import queue, in the control-plane database.
class UploadTaskRepo {
 public:
  UploadTaskRepo() = default;
  UploadTaskRepo(const UploadTaskRepo&) = delete;
  UploadTaskRepo& operator=(const UploadTaskRepo&) = delete;
  virtual ~UploadTaskRepo() = default;

  virtual Status Create(const ctx::Context& ctx, const domain::UploadTask& task) = 0;
  // Inserts task unless its tenant already has a task of its file type that
  // is pending or processing, and returns the one the tenant now has: that
  // task, or the new one. Holds across every process on the control plane:
  // the tenant's row stays locked from the look to the insert.
  virtual Result<domain::UploadTask> CreateUnlessQueued(const ctx::Context& ctx, const domain::UploadTask& task) = 0;
  // Claims up to limit pending tasks, oldest first; the records come back as
  // read (still "pending") while the rows now say "processing".
  virtual Result<std::vector<domain::UploadTask>> FetchPending(const ctx::Context& ctx, std::int64_t limit) = 0;
  virtual Result<domain::UploadTask> GetByID(const ctx::Context& ctx, std::string_view task_id) = 0;
  virtual Result<std::vector<domain::UploadTask>> ListByTenant(const ctx::Context& ctx,
                                                               std::string_view tenant_id) = 0;
  virtual Result<std::int64_t> ResetProcessing(const ctx::Context& ctx,
                                               std::chrono::nanoseconds stale_timeout) = 0;
  virtual Status UpdateProgress(const ctx::Context& ctx, std::string_view task_id, std::int64_t done_chunks) = 0;
  virtual Status UpdateStatus(const ctx::Context& ctx, std::string_view task_id, std::string_view status,
                              std::string_view error_msg) = 0;
  virtual Status UpdateTotalChunks(const ctx::Context& ctx, std::string_view task_id,
                                   std::int64_t total_chunks) = 0;
};

// Opens the control-plane database for the backend: the MySQL protocol for
// "tidb", PostgreSQL for "postgres" and "stova"; 25 open and 5 idle
// connections, each retired after 5 minutes; pinged before it is returned.
Result<std::shared_ptr<sql::Database>> NewDB(const ctx::Context& ctx, std::string_view backend,
                                             std::string_view dsn);

// The memory repository for a tenant handle: Stova for "stova", PostgreSQL
// for "postgres" (auto_model unused), TiDB/MySQL for anything else.
// auto_model names the database-side embedding model (empty: the service
// computes embeddings); fts_enabled becomes FTSAvailable. Never fails.
std::shared_ptr<MemoryRepo> NewMemoryRepo(std::string_view backend, std::shared_ptr<sql::Database> db,
                                          std::string_view auto_model, bool fts_enabled);

std::shared_ptr<TenantRepo> NewTenantRepo(std::string_view backend, std::shared_ptr<sql::Database> db);
std::shared_ptr<UploadTaskRepo> NewUploadTaskRepo(std::string_view backend,
                                                  std::shared_ptr<sql::Database> db);

// The storage rules of a backend name, for the memory tables and the
// control-plane tables alike.
StorageRules StorageRulesFor(std::string_view backend);

// Creates the two control-plane tables when they do not exist; the first
// failure is returned as the database reports it.
Status ensureControlPlaneSchema(const ctx::Context& ctx, sql::Database& db);
// The same for the embedded SQLite control plane (its own column types).
Status ensureSQLiteControlPlaneSchema(const ctx::Context& ctx, sql::Database& db);

}  // namespace ovrin::repository
