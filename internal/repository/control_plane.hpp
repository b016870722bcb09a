#pragma once

// The tenant and upload-task repositories over the control-plane database, in
// the two SQL dialects: the MySQL one ("?" placeholders) and the PostgreSQL
// one ("$1", "$2", ...). Stova differs only in how it claims pending tasks.

#include <memory>
#include <string>

#include "internal/platform/sql/database.hpp"
#include "internal/repository/dialect.hpp"
#include "internal/repository/repository.hpp"

namespace ovrin::repository {


// The two CREATE TABLE statements, tenants first.
extern const std::string_view kCreateTenantsTable;
extern const std::string_view kCreateUploadTasksTable;
// Both tables and their indexes for SQLite, as one script.
extern const std::string_view kCreateSQLiteControlPlane;

class TenantRepoImpl final : public TenantRepo {
 public:
  TenantRepoImpl(std::shared_ptr<sql::Database> db, Dialect dialect);

  Status Create(const ctx::Context& ctx, const domain::Tenant& t) override;
  Result<domain::Tenant> GetByID(const ctx::Context& ctx, std::string_view id) override;
  Result<domain::Tenant> GetByName(const ctx::Context& ctx, std::string_view name) override;
  Status UpdateSchemaVersion(const ctx::Context& ctx, std::string_view id, std::int64_t version) override;
  Status UpdateStatus(const ctx::Context& ctx, std::string_view id, std::string_view status) override;

 private:
  std::shared_ptr<sql::Database> db_;
  std::string insert_, by_id_, by_name_, update_status_, update_schema_version_;
};

enum class ClaimStyle {
  kBoundLimit,    // the limit is a bound parameter, passed unchanged
  kClampedLiteral  // the limit is clamped to 1..100 (0 or less: 10) and written into the text
};

class UploadTaskRepoImpl final : public UploadTaskRepo {
 public:
  UploadTaskRepoImpl(std::shared_ptr<sql::Database> db, Dialect dialect, ClaimStyle claim);

  Status Create(const ctx::Context& ctx, const domain::UploadTask& task) override;
  Result<domain::UploadTask> CreateUnlessQueued(const ctx::Context& ctx, const domain::UploadTask& task) override;
  Result<std::vector<domain::UploadTask>> FetchPending(const ctx::Context& ctx, std::int64_t limit) override;
  Result<domain::UploadTask> GetByID(const ctx::Context& ctx, std::string_view task_id) override;
  Result<std::vector<domain::UploadTask>> ListByTenant(const ctx::Context& ctx,
                                                       std::string_view tenant_id) override;
  Result<std::int64_t> ResetProcessing(const ctx::Context& ctx, std::chrono::nanoseconds stale_timeout) override;
  Status UpdateProgress(const ctx::Context& ctx, std::string_view task_id, std::int64_t done_chunks) override;
  Status UpdateStatus(const ctx::Context& ctx, std::string_view task_id, std::string_view status,
                      std::string_view error_msg) override;
  Status UpdateTotalChunks(const ctx::Context& ctx, std::string_view task_id, std::int64_t total_chunks) override;

 private:
  std::shared_ptr<sql::Database> db_;
  ClaimStyle claim_;
  bool sqlite_;  // reads a negative LIMIT as no limit
  std::string insert_, by_id_, by_tenant_, update_status_, update_progress_, update_total_,
      claim_bound_, mark_processing_, reset_processing_, lock_tenant_, queued_of_type_;
};

// Stova's claim limit: 0 or less becomes 10, above 100 becomes 100.
std::int64_t clampFetchPendingLimit(std::int64_t limit);
// Stova's claim statement with the clamped limit written as a number.
std::string buildFetchPendingQuery(std::int64_t limit);

}  // namespace ovrin::repository
