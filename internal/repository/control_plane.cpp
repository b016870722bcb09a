/*
 * Stores tenants and upload tasks in SQL, with table definitions for MySQL and for SQLite. Each
 * repository turns its statements into the dialect's form once, in its constructor, and the
 * methods then only bind values. Rows come back by position: the column lists fix the order, and
 * the scan functions read the same order into records, failing the whole read on a bad column.
 * Single lookups pass through ScanOne, which turns a missing row into ErrNotFound, and lists pass
 * through ReadTasks. Two operations need a transaction of several steps: claiming pending tasks,
 * and creating a task only when none of its type is queued.
 */
#include "internal/repository/control_plane.hpp"

#include <array>

#include <fmt/format.h>

#include "internal/platform/time/time.hpp"
#include "internal/repository/columns.hpp"

namespace ovrin::repository {

using domain::ErrNotFound;

// The unique index on name covers rows of every status, so a tenant whose status is 'deleted'
// still occupies its name for inserts, although the lookup by name passes over it. A column added
// here also has to go into the SQLite table, the column list and scanTenant.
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

// The index on (status, created_at) matches the claim query: it filters on one status and orders
// by created_at, so the oldest pending tasks can be read from the index without a sort.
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

// The same tables in SQLite's terms: times as the fixed-width UTC text the
// driver writes, booleans as 0 and 1.
const std::string_view kCreateSQLiteControlPlane = R"(CREATE TABLE IF NOT EXISTS tenants (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  db_host TEXT NOT NULL,
  db_port INTEGER NOT NULL,
  db_user TEXT NOT NULL,
  db_password TEXT NOT NULL,
  db_name TEXT NOT NULL,
  db_tls INTEGER NOT NULL DEFAULT 0,
  provider TEXT NOT NULL,
  cluster_id TEXT NULL,
  claim_url TEXT NULL,
  claim_expires_at TEXT NULL,
  status TEXT NOT NULL DEFAULT 'provisioning',
  schema_version INTEGER NOT NULL DEFAULT 1,
  created_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%f000Z', 'now')),
  updated_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%f000Z', 'now')),
  deleted_at TEXT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_tenant_name ON tenants (name);
CREATE INDEX IF NOT EXISTS idx_tenant_status ON tenants (status);
CREATE INDEX IF NOT EXISTS idx_tenant_provider ON tenants (provider);
CREATE TABLE IF NOT EXISTS upload_tasks (
  task_id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  file_name TEXT NOT NULL,
  file_path TEXT NOT NULL,
  agent_id TEXT NULL,
  session_id TEXT NULL,
  file_type TEXT NOT NULL,
  total_chunks INTEGER NOT NULL DEFAULT 0,
  done_chunks INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'pending',
  error_msg TEXT NULL,
  created_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%f000Z', 'now')),
  updated_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%f000Z', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_upload_tenant ON upload_tasks (tenant_id);
CREATE INDEX IF NOT EXISTS idx_upload_poll ON upload_tasks (status, created_at);
)";

namespace {

// The order here is a contract with scanTenant, which reads by index: id is r[0], deleted_at is
// r[16]. The trailing blank matters, because the constructor appends "FROM ..." directly.
constexpr std::string_view kTenantColumns =
    "SELECT id, name, db_host, db_port, db_user, db_password, db_name, db_tls, provider, "
    "cluster_id, claim_url, claim_expires_at, status, schema_version, created_at, updated_at, "
    "deleted_at ";

// Kept without SELECT so that buildFetchPendingQuery can place it in its own format string;
// TaskSelect adds the word for the other statements. The order must stay that of
// scanUploadTaskRow, r[0] to r[12].
constexpr std::string_view kTaskColumnList =
    "task_id, tenant_id, file_name, file_path, agent_id, session_id, file_type, total_chunks, "
    "done_chunks, status, error_msg, created_at, updated_at";

std::string TaskSelect() { return "SELECT " + std::string(kTaskColumnList) + " "; }

// Each column is read by its name's reader: a NULL where the table allows
// none, or a value of another kind (a timestamp delivered as text when the
// connection string lacks parseTime=true), fails the whole read.
Result<domain::Tenant> scanTenant(const std::vector<sql::Value>& r) {
  // Checked before any indexing: it keeps r[16] in range, and it catches a column list that was
  // changed without this function.
  if (r.size() != 17) return errors::Fail(fmt::format("expected 17 columns, got {}", r.size()));
  domain::Tenant t;
  // The braced list runs all seventeen readers, left to right, before the loop looks at the first
  // status. So a bad column does not stop the later reads, and the error returned is that of the
  // first failing column in list order. The half-filled record is then dropped. The flag true
  // marks the text columns the table declares NULL; the two optional times have a reader of their
  // own.
  for (auto st : {readText(r[0], "id", false, t.ID), readText(r[1], "name", false, t.Name),
                  readText(r[2], "db_host", false, t.DBHost), readInt(r[3], "db_port", t.DBPort),
                  readText(r[4], "db_user", false, t.DBUser), readText(r[5], "db_password", false, t.DBPassword),
                  readText(r[6], "db_name", false, t.DBName), readBool(r[7], "db_tls", t.DBTLS),
                  readText(r[8], "provider", false, t.Provider), readText(r[9], "cluster_id", true, t.ClusterID),
                  readText(r[10], "claim_url", true, t.ClaimURL),
                  readOptionalTime(r[11], "claim_expires_at", t.ClaimExpiresAt),
                  readText(r[12], "status", false, t.Status), readInt(r[13], "schema_version", t.SchemaVersion),
                  readTime(r[14], "created_at", t.CreatedAt), readTime(r[15], "updated_at", t.UpdatedAt),
                  readOptionalTime(r[16], "deleted_at", t.DeletedAt)}) {
    if (!st) return errors::Fail(st.error());
  }
  return t;
}

Result<domain::UploadTask> scanUploadTaskRow(const std::vector<sql::Value>& r) {
  // The same guard as for tenants, here for indexes up to r[12].
  if (r.size() != 13) return errors::Fail(fmt::format("expected 13 columns, got {}", r.size()));
  domain::UploadTask t;
  // Only agent_id, session_id and error_msg may be NULL, as in the table definition; a NULL in
  // another column fails the row, and with it the whole list when the row is part of one.
  for (auto st : {readText(r[0], "task_id", false, t.TaskID), readText(r[1], "tenant_id", false, t.TenantID),
                  readText(r[2], "file_name", false, t.FileName), readText(r[3], "file_path", false, t.FilePath),
                  readText(r[4], "agent_id", true, t.AgentID), readText(r[5], "session_id", true, t.SessionID),
                  readText(r[6], "file_type", false, t.FileType), readInt(r[7], "total_chunks", t.TotalChunks),
                  readInt(r[8], "done_chunks", t.DoneChunks), readText(r[9], "status", false, t.Status),
                  readText(r[10], "error_msg", true, t.ErrorMsg), readTime(r[11], "created_at", t.CreatedAt),
                  readTime(r[12], "updated_at", t.UpdatedAt)}) {
    if (!st) return errors::Fail(st.error());
  }
  return t;
}

// The scan function is passed as a plain pointer, and Record is deduced from it, so one body
// serves both tables. The row arrives as a Result, so a query that failed is handled here and the
// callers need no check of their own.
template <class Record>
Result<Record> ScanOne(Result<sql::Row> row, Result<Record> (*scan)(const std::vector<sql::Value>&),
                       std::string_view what) {
  if (!row) {
    // Returned bare, without the what prefix that other failures get: a missing row is an ordinary
    // answer here, not a failed query.
    if (errors::Is(row.error(), sql::ErrNoRows)) return errors::Fail(ErrNotFound);
    return errors::Fail(errors::Wrap(what, row.error()));
  }
  auto record = scan(row->Values());
  if (!record) return errors::Fail(errors::Wrap(what, record.error()));
  return record;
}

// Drops the row count that Exec gives. An UPDATE whose id matches no row therefore counts as
// success; a caller that has to know whether the row exists must look it up.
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
  // Bound by position: the fourteen values must stand in the order of the insert's columns. The
  // record's CreatedAt and UpdatedAt are not among them, since the statement sets both with NOW().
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

// Finds the tenant whatever its status, 'deleted' included, unlike GetByName.
Result<domain::Tenant> TenantRepoImpl::GetByID(const ctx::Context& ctx, std::string_view id) {
  return ScanOne(db_->QueryRow(ctx, by_id_, {id}), scanTenant, "scan tenant");
}

Result<domain::Tenant> TenantRepoImpl::GetByName(const ctx::Context& ctx, std::string_view name) {
  return ScanOne(db_->QueryRow(ctx, by_name_, {name}), scanTenant, "scan tenant");
}

// The values follow the placeholders in the statement, where SET comes before WHERE: the new
// version first, then the id.
Status TenantRepoImpl::UpdateSchemaVersion(const ctx::Context& ctx, std::string_view id, std::int64_t version) {
  return WrapStatus("update tenant schema version", db_->Exec(ctx, update_schema_version_, {version, id}));
}

Status TenantRepoImpl::UpdateStatus(const ctx::Context& ctx, std::string_view id, std::string_view status) {
  return WrapStatus("update tenant status", db_->Exec(ctx, update_status_, {status, id}));
}

// --- upload tasks ----------------------------------------------------------

std::int64_t clampFetchPendingLimit(std::int64_t limit) {
  // Zero and negative limits mean the default, not "none": 0 and -5 give 10, 37 stays 37, and 250
  // gives 100.
  if (limit <= 0) return 10;
  if (limit > 100) return 100;
  return limit;
}

// The limit is written into the text rather than bound. It is an integer already clamped to 1 to
// 100, so it adds nothing but digits. The text does not go through Rebind or RowLock, so it
// carries FOR UPDATE SKIP LOCKED whatever the dialect; the claim style that uses it needs a server
// that accepts that clause.
std::string buildFetchPendingQuery(std::int64_t limit) {
  return fmt::format(
      "SELECT {} FROM upload_tasks WHERE status = 'pending' ORDER BY created_at LIMIT {} FOR UPDATE SKIP LOCKED",
      kTaskColumnList, clampFetchPendingLimit(limit));
}

UploadTaskRepoImpl::UploadTaskRepoImpl(std::shared_ptr<sql::Database> db, Dialect d, ClaimStyle claim)
    : db_(std::move(db)),
      claim_(claim),
      sqlite_(d == Dialect::kSQLite),
      insert_(Rebind(d,
                     "INSERT INTO upload_tasks (task_id, tenant_id, file_name, file_path, agent_id, session_id, "
                     "file_type, total_chunks, done_chunks, status, error_msg, created_at, updated_at) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NOW(), NOW())")),
      by_id_(Rebind(d, TaskSelect() + "FROM upload_tasks WHERE task_id = ?")),
      by_tenant_(Rebind(d, TaskSelect() + "FROM upload_tasks WHERE tenant_id = ? ORDER BY created_at DESC")),
      update_status_(Rebind(d, "UPDATE upload_tasks SET status = ?, error_msg = ?, updated_at = NOW() WHERE task_id = ?")),
      update_progress_(Rebind(d, "UPDATE upload_tasks SET done_chunks = ?, updated_at = NOW() WHERE task_id = ?")),
      update_total_(Rebind(d, "UPDATE upload_tasks SET total_chunks = ?, updated_at = NOW() WHERE task_id = ?")),
      // On SQLite the claim's transaction holds the file's write lock from
      // its start (BEGIN IMMEDIATE on the one writer): no other claim can
      // read the rows before they are marked.
      claim_bound_(Rebind(d, TaskSelect() + "FROM upload_tasks WHERE status = 'pending' ORDER BY created_at LIMIT ?" +
                                 std::string(RowLock(d, " FOR UPDATE SKIP LOCKED")))),
      // Only a task still pending is taken: a server that parses SKIP LOCKED
      // without locking (TiDB) lets two claimers read the same row, and the
      // one whose update changes nothing did not get it.
      mark_processing_(Rebind(d, "UPDATE upload_tasks SET status = 'processing', updated_at = NOW() WHERE task_id = ? "
                                 "AND status = 'pending'")),
      reset_processing_(Rebind(d,
                               "UPDATE upload_tasks SET status = 'pending', updated_at = NOW() WHERE status = "
                               "'processing' AND updated_at < ?")),
      lock_tenant_(Rebind(d, "SELECT id FROM tenants WHERE id = ?" + std::string(RowLock(d)))),
      // A locking read: it sees what committed while the tenant's lock was
      // awaited, where a plain read may keep an older snapshot (MySQL's
      // repeatable read, TiDB).
      queued_of_type_(Rebind(d, TaskSelect() +
                                    "FROM upload_tasks WHERE tenant_id = ? AND file_type = ? AND status IN "
                                    "('pending', 'processing') ORDER BY created_at DESC LIMIT 1" +
                                    std::string(RowLock(d)))) {}

namespace {

// The values of the task insert, in its column order.
std::array<sql::Value, 11> insertTaskArgs(const domain::UploadTask& t) {
  // Eleven values for the insert's eleven placeholders; the two timestamps after them are NOW() in
  // the statement. Both Create and CreateUnlessQueued bind this array, so a new column is added
  // here and in insert_ together.
  return {t.TaskID,     t.TenantID,
          t.FileName,   t.FilePath,
          sql::Value::TextOrNull(t.AgentID), sql::Value::TextOrNull(t.SessionID),
          t.FileType,   t.TotalChunks,
          t.DoneChunks, t.Status,
          sql::Value::TextOrNull(t.ErrorMsg)};
}

}  // namespace

Status UploadTaskRepoImpl::Create(const ctx::Context& ctx, const domain::UploadTask& t) {
  const auto args = insertTaskArgs(t);
  return WrapStatus("create upload task", db_->Exec(ctx, insert_, args));
}

Result<domain::UploadTask> UploadTaskRepoImpl::GetByID(const ctx::Context& ctx, std::string_view task_id) {
  return ScanOne(db_->QueryRow(ctx, by_id_, {task_id}), scanUploadTaskRow, "scan upload task");
}

namespace {

// Reads every row of a task stream; a failing row ends it with no list.
Result<std::vector<domain::UploadTask>> ReadTasks(sql::Rows& rows, std::string_view stream_error) {
  std::vector<domain::UploadTask> tasks;
  for (;;) {
    // Next has three outcomes: an error, false at the end of the rows, or true with a current row
    // to read. A failure midway discards the tasks read so far, so a caller does not take a
    // partial list for a complete one.
    auto has = rows.Next();
    if (!has) return errors::Fail(errors::Wrap(stream_error, has.error()));
    if (!*has) break;
    auto task = scanUploadTaskRow(rows.CurrentValues());
    if (!task) {
      (void)rows.Close();
      // The scan error is the one reported; the result of closing is ignored because the read has
      // already failed.
      return errors::Fail(errors::Wrap("scan upload task", task.error()));
    }
    tasks.push_back(std::move(*task));
  }
  // Closing can fail too, and that also withholds the list.
  if (auto st = rows.Close(); !st) return errors::Fail(errors::Wrap(stream_error, st.error()));
  return tasks;
}

}  // namespace

Result<std::vector<domain::UploadTask>> UploadTaskRepoImpl::ListByTenant(const ctx::Context& ctx,
                                                                         std::string_view tenant_id) {
  // Newest first. A tenant without tasks gets an empty list, not ErrNotFound as in GetByID.
  auto rows = db_->Query(ctx, by_tenant_, {tenant_id});
  if (!rows) return errors::Fail(errors::Wrap("list upload tasks", rows.error()));
  return ReadTasks(*rows, "list upload tasks");
}

// Returns the task that is queued afterwards: the newest one of the same tenant and file type
// still 'pending' or 'processing', or else t itself once inserted. The caller can tell them apart
// by TaskID. When two callers race for one tenant and type, the second waits for the tenant's row,
// then finds the first one's task and gets that back. A task in another status does not stand in
// the way of a new one.
Result<domain::UploadTask> UploadTaskRepoImpl::CreateUnlessQueued(const ctx::Context& ctx,
                                                                   const domain::UploadTask& t) {
  auto tx = db_->Begin(ctx);
  if (!tx) return errors::Fail(errors::Wrap("create upload task begin tx", tx.error()));
  // Every look-then-insert of the tenant queues behind this lock, whichever
  // process makes it. A tenant without a row has nothing to lock; the look
  // and insert still run.
  if (auto locked = tx->QueryRow(ctx, lock_tenant_, {t.TenantID});
      !locked && !errors::Is(locked.error(), sql::ErrNoRows)) {
    return errors::Fail(errors::Wrap("lock tenant for upload task", locked.error()));
  }
  // Must come after the lock: a look made before it could miss a task that another caller is about
  // to commit, and both would insert.
  auto rows = tx->Query(ctx, queued_of_type_, {t.TenantID, t.FileType});
  if (!rows) return errors::Fail(errors::Wrap("list upload tasks", rows.error()));
  // Reads the result to its end and closes it before the insert runs in the same transaction.
  auto queued = ReadTasks(*rows, "list upload tasks");
  if (!queued) return errors::Fail(queued.error());
  if (!queued->empty()) return std::move(queued->front());  // the rollback leaves all as it was

  const auto args = insertTaskArgs(t);
  if (auto r = tx->Exec(ctx, insert_, args); !r) return errors::Fail(errors::Wrap("create upload task", r.error()));
  if (auto st = tx->Commit(ctx); !st) return errors::Fail(errors::Wrap("create upload task commit", st.error()));
  // This is the argument, not the stored row: its CreatedAt and UpdatedAt are the caller's, not
  // the times the database set.
  return t;
}

// Claims up to limit tasks, oldest first: selects them, marks each 'processing', and hands them
// out only after the commit. The records were read before the marking, so their Status still says
// 'pending' and their UpdatedAt is the earlier time.
Result<std::vector<domain::UploadTask>> UploadTaskRepoImpl::FetchPending(const ctx::Context& ctx,
                                                                         std::int64_t limit) {
  auto tx = db_->Begin(ctx);
  if (!tx) return errors::Fail(errors::Wrap("fetch pending upload tasks begin tx", tx.error()));

  // The two styles treat the limit differently. The literal one clamps, so 0 asks for 10 tasks and
  // 500 for 100; the bound one passes the number on, so 0 asks for none and 500 for 500. SQLite
  // takes a negative LIMIT as no limit at all, so there -1 is bound as 0 and does not claim the
  // whole queue.
  auto rows = claim_ == ClaimStyle::kClampedLiteral ? tx->Query(ctx, buildFetchPendingQuery(limit))
                                                    : tx->Query(ctx, claim_bound_, {sqlite_ && limit < 0 ? 0 : limit});
  if (!rows) return errors::Fail(errors::Wrap("fetch pending upload tasks", rows.error()));
  auto tasks = ReadTasks(*rows, "fetch pending upload tasks");
  if (!tasks) return tasks;

  std::vector<domain::UploadTask> claimed;
  claimed.reserve(tasks->size());
  for (auto& task : *tasks) {
    auto changed = tx->Exec(ctx, mark_processing_, {task.TaskID});
    // Leaving before the commit also undoes the marks already made in this loop, so those tasks
    // stay pending for a later claim.
    if (!changed) return errors::Fail(errors::Wrap("mark upload task processing", changed.error()));
    // The row count decides who owns the task. If three tasks were read and the update of the
    // second changes 0 rows, another claimer has it, and only the first and third are returned.
    if (*changed > 0) claimed.push_back(std::move(task));
  }
  if (auto st = tx->Commit(ctx); !st) {
    return errors::Fail(errors::Wrap("fetch pending upload tasks commit", st.error()));
  }
  return claimed;
}

// Puts tasks back to 'pending' when their row has not been updated for stale_timeout, and returns
// how many. Progress, total and status updates all set updated_at, so a worker that keeps
// reporting keeps its task. With a timeout of 10 minutes at 12:00 the cutoff is 11:50: a task last
// updated at 11:49 is reset, one updated at 11:55 is left.
Result<std::int64_t> UploadTaskRepoImpl::ResetProcessing(const ctx::Context& ctx,
                                                         std::chrono::nanoseconds stale_timeout) {
  // The cutoff comes from this process's clock, while updated_at is set by NOW() in the
  // statements, so a difference between the two clocks lengthens or shortens the effective
  // timeout. The cast is needed because the system clock's own duration may be coarser than
  // nanoseconds.
  const auto cutoff = timeutil::Time::FromSysTime(
      std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(stale_timeout));
  auto changed = db_->Exec(ctx, reset_processing_, {cutoff});
  if (!changed) return errors::Fail(errors::Wrap("reset upload task processing", changed.error()));
  return changed;
}

Status UploadTaskRepoImpl::UpdateProgress(const ctx::Context& ctx, std::string_view task_id,
                                          std::int64_t done_chunks) {
  // done_chunks is the new total, not an increment, so repeating a call does no harm, while calls
  // that arrive out of order leave the last one's number. It is not compared with total_chunks.
  return WrapStatus("update upload task progress", db_->Exec(ctx, update_progress_, {done_chunks, task_id}));
}

Status UploadTaskRepoImpl::UpdateStatus(const ctx::Context& ctx, std::string_view task_id,
                                        std::string_view status, std::string_view error_msg) {
  // The message is written together with the status, so each call replaces the earlier error_msg.
  // The task's current status is not checked.
  return WrapStatus("update upload task status",
                    db_->Exec(ctx, update_status_, {status, sql::Value::TextOrNull(error_msg), task_id}));
}

Status UploadTaskRepoImpl::UpdateTotalChunks(const ctx::Context& ctx, std::string_view task_id,
                                             std::int64_t total_chunks) {
  // Like the progress update, this refreshes updated_at and so postpones a reset of the task.
  return WrapStatus("update upload task total chunks", db_->Exec(ctx, update_total_, {total_chunks, task_id}));
}

}  // namespace ovrin::repository
