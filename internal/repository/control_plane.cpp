#include "internal/repository/control_plane.hpp"

#include <fmt/format.h>

#include "internal/platform/time/time.hpp"

namespace ovrin::repository {

using domain::ErrNotFound;

const std::string_view kCreateTenantsTable = R"(CREATE TABLE IF NOT EXISTS tenants (
  id VARCHAR(36) PRIMARY KEY,
  name VARCHAR(255) NOT NULL,
  db_host VARCHAR(255) NOT NULL,
  db_port INT NOT NULL,
  db_user VARCHAR(255) NOT NULL,
  db_password VARCHAR(255) NOT NULL,
  db_name VARCHAR(255) NOT NULL,
  db_tls TINYINT(1) NOT NULL DEFAULT 0,
  provider VARCHAR(50) NOT NULL,
  cluster_id VARCHAR(255) NULL,
  claim_url TEXT NULL,
  claim_expires_at TIMESTAMP NULL,
  status VARCHAR(20) NOT NULL DEFAULT 'provisioning',
  schema_version INT NOT NULL DEFAULT 1,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  deleted_at TIMESTAMP NULL,
  UNIQUE INDEX idx_tenant_name (name),
  INDEX idx_tenant_status (status),
  INDEX idx_tenant_provider (provider)
))";

const std::string_view kCreateUploadTasksTable = R"(CREATE TABLE IF NOT EXISTS upload_tasks (
  task_id VARCHAR(36) PRIMARY KEY,
  tenant_id VARCHAR(36) NOT NULL,
  file_name VARCHAR(255) NOT NULL,
  file_path TEXT NOT NULL,
  agent_id VARCHAR(100) NULL,
  session_id VARCHAR(100) NULL,
  file_type VARCHAR(20) NOT NULL,
  total_chunks INT NOT NULL DEFAULT 0,
  done_chunks INT NOT NULL DEFAULT 0,
  status VARCHAR(20) NOT NULL DEFAULT 'pending',
  error_msg TEXT NULL,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
  updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  INDEX idx_upload_tenant (tenant_id),
  INDEX idx_upload_poll (status, created_at)
))";

namespace {

constexpr std::string_view kTenantColumns =
    "SELECT id, name, db_host, db_port, db_user, db_password, db_name, db_tls, provider, "
    "cluster_id, claim_url, claim_expires_at, status, schema_version, created_at, updated_at, "
    "deleted_at ";

constexpr std::string_view kTaskColumnList =
    "task_id, tenant_id, file_name, file_path, agent_id, session_id, file_type, total_chunks, "
    "done_chunks, status, error_msg, created_at, updated_at";

std::string TaskSelect() { return "SELECT " + std::string(kTaskColumnList) + " "; }

std::optional<timeutil::Time> OptionalTime(const sql::Row& row, std::size_t i) {
  if (row.IsNull(i)) return std::nullopt;
  return row.Time(i);
}

domain::Tenant scanTenant(const sql::Row& r) {
  domain::Tenant t;
  t.ID = r.Text(0);
  t.Name = r.Text(1);
  t.DBHost = r.Text(2);
  t.DBPort = r.Int(3);
  t.DBUser = r.Text(4);
  t.DBPassword = r.Text(5);
  t.DBName = r.Text(6);
  t.DBTLS = r.Bool(7);
  t.Provider = r.Text(8);
  t.ClusterID = r.Text(9);
  t.ClaimURL = r.Text(10);
  t.ClaimExpiresAt = OptionalTime(r, 11);
  t.Status = r.Text(12);
  t.SchemaVersion = r.Int(13);
  t.CreatedAt = r.Time(14);
  t.UpdatedAt = r.Time(15);
  t.DeletedAt = OptionalTime(r, 16);
  return t;
}

domain::UploadTask scanUploadTaskRow(const sql::Row& r) {
  domain::UploadTask t;
  t.TaskID = r.Text(0);
  t.TenantID = r.Text(1);
  t.FileName = r.Text(2);
  t.FilePath = r.Text(3);
  t.AgentID = r.Text(4);
  t.SessionID = r.Text(5);
  t.FileType = r.Text(6);
  t.TotalChunks = r.Int(7);
  t.DoneChunks = r.Int(8);
  t.Status = r.Text(9);
  t.ErrorMsg = r.Text(10);
  t.CreatedAt = r.Time(11);
  t.UpdatedAt = r.Time(12);
  return t;
}

// A row whose column count is off cannot be read into the record.
errors::Status CheckWidth(const sql::Row& row, std::size_t want) {
  if (row.Size() == want) return {};
  return errors::Fail(fmt::format("expected {} columns, got {}", want, row.Size()));
}

template <class Record>
Result<Record> ScanOne(Result<sql::Row> row, std::size_t width, Record (*scan)(const sql::Row&),
                       std::string_view what) {
  if (!row) {
    if (errors::Is(row.error(), sql::ErrNoRows)) return errors::Fail(ErrNotFound);
    return errors::Fail(errors::Wrap(what, row.error()));
  }
  if (auto st = CheckWidth(*row, width); !st) return errors::Fail(errors::Wrap(what, st.error()));
  return scan(*row);
}

Status WrapStatus(std::string_view what, const Result<std::int64_t>& r) {
  if (r) return {};
  return errors::Fail(errors::Wrap(what, r.error()));
}

}  // namespace

// --- tenants ---------------------------------------------------------------

TenantRepoImpl::TenantRepoImpl(std::shared_ptr<sql::Database> db, Dialect d)
    : db_(std::move(db)),
      insert_(Rebind(d,
                     "INSERT INTO tenants (id, name, db_host, db_port, db_user, db_password, db_name, "
                     "db_tls, provider, cluster_id, claim_url, claim_expires_at, status, schema_version, "
                     "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NOW(), NOW())")),
      by_id_(Rebind(d, std::string(kTenantColumns) + "FROM tenants WHERE id = ?")),
      by_name_(Rebind(d, std::string(kTenantColumns) + "FROM tenants WHERE name = ? AND status != 'deleted'")),
      update_status_(Rebind(d, "UPDATE tenants SET status = ?, updated_at = NOW() WHERE id = ?")),
      update_schema_version_(Rebind(d, "UPDATE tenants SET schema_version = ?, updated_at = NOW() WHERE id = ?")) {}

Status TenantRepoImpl::Create(const ctx::Context& ctx, const domain::Tenant& t) {
  const sql::Value args[] = {t.ID,
                             t.Name,
                             t.DBHost,
                             t.DBPort,
                             t.DBUser,
                             t.DBPassword,
                             t.DBName,
                             t.DBTLS,
                             t.Provider,
                             sql::Value::TextOrNull(t.ClusterID),
                             sql::Value::TextOrNull(t.ClaimURL),
                             sql::Value(t.ClaimExpiresAt),
                             t.Status,
                             t.SchemaVersion};
  return WrapStatus("create tenant", db_->Exec(ctx, insert_, args));
}

Result<domain::Tenant> TenantRepoImpl::GetByID(const ctx::Context& ctx, std::string_view id) {
  return ScanOne(db_->QueryRow(ctx, by_id_, {id}), 17, scanTenant, "scan tenant");
}

Result<domain::Tenant> TenantRepoImpl::GetByName(const ctx::Context& ctx, std::string_view name) {
  return ScanOne(db_->QueryRow(ctx, by_name_, {name}), 17, scanTenant, "scan tenant");
}

Status TenantRepoImpl::UpdateSchemaVersion(const ctx::Context& ctx, std::string_view id, std::int64_t version) {
  return WrapStatus("update tenant schema version", db_->Exec(ctx, update_schema_version_, {version, id}));
}

Status TenantRepoImpl::UpdateStatus(const ctx::Context& ctx, std::string_view id, std::string_view status) {
  return WrapStatus("update tenant status", db_->Exec(ctx, update_status_, {status, id}));
}

// --- upload tasks ----------------------------------------------------------

std::int64_t clampFetchPendingLimit(std::int64_t limit) {
  if (limit <= 0) return 10;
  if (limit > 100) return 100;
  return limit;
}

std::string buildFetchPendingQuery(std::int64_t limit) {
  return fmt::format(
      "SELECT {} FROM upload_tasks WHERE status = 'pending' ORDER BY created_at LIMIT {} FOR UPDATE SKIP LOCKED",
      kTaskColumnList, clampFetchPendingLimit(limit));
}

UploadTaskRepoImpl::UploadTaskRepoImpl(std::shared_ptr<sql::Database> db, Dialect d, ClaimStyle claim)
    : db_(std::move(db)),
      claim_(claim),
      insert_(Rebind(d,
                     "INSERT INTO upload_tasks (task_id, tenant_id, file_name, file_path, agent_id, session_id, "
                     "file_type, total_chunks, done_chunks, status, error_msg, created_at, updated_at) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NOW(), NOW())")),
      by_id_(Rebind(d, TaskSelect() + "FROM upload_tasks WHERE task_id = ?")),
      by_tenant_(Rebind(d, TaskSelect() + "FROM upload_tasks WHERE tenant_id = ? ORDER BY created_at DESC")),
      update_status_(Rebind(d, "UPDATE upload_tasks SET status = ?, error_msg = ?, updated_at = NOW() WHERE task_id = ?")),
      update_progress_(Rebind(d, "UPDATE upload_tasks SET done_chunks = ?, updated_at = NOW() WHERE task_id = ?")),
      update_total_(Rebind(d, "UPDATE upload_tasks SET total_chunks = ?, updated_at = NOW() WHERE task_id = ?")),
      claim_bound_(Rebind(d, TaskSelect() +
                                 "FROM upload_tasks WHERE status = 'pending' ORDER BY created_at LIMIT ? FOR "
                                 "UPDATE SKIP LOCKED")),
      mark_processing_(Rebind(d, "UPDATE upload_tasks SET status = 'processing', updated_at = NOW() WHERE task_id = ?")),
      reset_processing_(Rebind(d,
                               "UPDATE upload_tasks SET status = 'pending', updated_at = NOW() WHERE status = "
                               "'processing' AND updated_at < ?")) {}

Status UploadTaskRepoImpl::Create(const ctx::Context& ctx, const domain::UploadTask& t) {
  const sql::Value args[] = {t.TaskID,    t.TenantID,
                             t.FileName,  t.FilePath,
                             sql::Value::TextOrNull(t.AgentID), sql::Value::TextOrNull(t.SessionID),
                             t.FileType,  t.TotalChunks,
                             t.DoneChunks, t.Status,
                             sql::Value::TextOrNull(t.ErrorMsg)};
  return WrapStatus("create upload task", db_->Exec(ctx, insert_, args));
}

Result<domain::UploadTask> UploadTaskRepoImpl::GetByID(const ctx::Context& ctx, std::string_view task_id) {
  return ScanOne(db_->QueryRow(ctx, by_id_, {task_id}), 13, scanUploadTaskRow, "scan upload task");
}

namespace {

// Reads every row of a task stream; a failing row ends it with no list.
Result<std::vector<domain::UploadTask>> ReadTasks(sql::Rows& rows, std::string_view stream_error) {
  std::vector<domain::UploadTask> tasks;
  for (;;) {
    auto has = rows.Next();
    if (!has) return errors::Fail(errors::Wrap(stream_error, has.error()));
    if (!*has) break;
    const sql::Row row = rows.Current();
    if (auto st = CheckWidth(row, 13); !st) return errors::Fail(errors::Wrap("scan upload task", st.error()));
    tasks.push_back(scanUploadTaskRow(row));
  }
  if (auto st = rows.Close(); !st) return errors::Fail(errors::Wrap(stream_error, st.error()));
  return tasks;
}

}  // namespace

Result<std::vector<domain::UploadTask>> UploadTaskRepoImpl::ListByTenant(const ctx::Context& ctx,
                                                                         std::string_view tenant_id) {
  auto rows = db_->Query(ctx, by_tenant_, {tenant_id});
  if (!rows) return errors::Fail(errors::Wrap("list upload tasks", rows.error()));
  return ReadTasks(*rows, "list upload tasks");
}

Result<std::vector<domain::UploadTask>> UploadTaskRepoImpl::FetchPending(const ctx::Context& ctx,
                                                                         std::int64_t limit) {
  auto tx = db_->Begin(ctx);
  if (!tx) return errors::Fail(errors::Wrap("fetch pending upload tasks begin tx", tx.error()));

  auto rows = claim_ == ClaimStyle::kClampedLiteral ? tx->Query(ctx, buildFetchPendingQuery(limit))
                                                    : tx->Query(ctx, claim_bound_, {limit});
  if (!rows) return errors::Fail(errors::Wrap("fetch pending upload tasks", rows.error()));
  auto tasks = ReadTasks(*rows, "fetch pending upload tasks");
  if (!tasks) return tasks;

  for (const auto& task : *tasks) {
    if (auto r = tx->Exec(ctx, mark_processing_, {task.TaskID}); !r) {
      return errors::Fail(errors::Wrap("mark upload task processing", r.error()));
    }
  }
  if (auto st = tx->Commit(ctx); !st) {
    return errors::Fail(errors::Wrap("fetch pending upload tasks commit", st.error()));
  }
  return tasks;
}

Result<std::int64_t> UploadTaskRepoImpl::ResetProcessing(const ctx::Context& ctx,
                                                         std::chrono::nanoseconds stale_timeout) {
  const auto cutoff = timeutil::Time::FromSysTime(
      std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(stale_timeout));
  auto changed = db_->Exec(ctx, reset_processing_, {cutoff});
  if (!changed) return errors::Fail(errors::Wrap("reset upload task processing", changed.error()));
  return changed;
}

Status UploadTaskRepoImpl::UpdateProgress(const ctx::Context& ctx, std::string_view task_id,
                                          std::int64_t done_chunks) {
  return WrapStatus("update upload task progress", db_->Exec(ctx, update_progress_, {done_chunks, task_id}));
}

Status UploadTaskRepoImpl::UpdateStatus(const ctx::Context& ctx, std::string_view task_id,
                                        std::string_view status, std::string_view error_msg) {
  return WrapStatus("update upload task status",
                    db_->Exec(ctx, update_status_, {status, sql::Value::TextOrNull(error_msg), task_id}));
}

Status UploadTaskRepoImpl::UpdateTotalChunks(const ctx::Context& ctx, std::string_view task_id,
                                             std::int64_t total_chunks) {
  return WrapStatus("update upload task total chunks", db_->Exec(ctx, update_total_, {total_chunks, task_id}));
}

}  // namespace ovrin::repository
