/*
 * Maps a backend name to a driver, a connection pool and the repositories that speak its SQL.
 * NewDB rejects a name it does not know, whereas the repository factories and StorageRulesFor
 * treat such a name as the MySQL family, so they need the same name that NewDB accepted. The
 * schema functions create the control-plane tables through an open database, as one script for
 * SQLite or as separate statements.
 */
#include <chrono>

#include "internal/platform/sql/database.hpp"
#include "internal/platform/sql/mysql/driver.hpp"
#include "internal/platform/sql/postgres/driver.hpp"
#include "internal/repository/control_plane.hpp"
#include "internal/platform/sql/sqlite/driver.hpp"
#include "internal/repository/postgres/memory_repo.hpp"
#include "internal/repository/sqlite/memory_repo.hpp"
#include "internal/repository/repository.hpp"
#include "internal/repository/stova/memory_repo.hpp"
#include "internal/repository/tidb/memory_repo.hpp"

namespace ovrin::repository {

namespace {

// NewTenantRepo and StorageRulesFor depend on this test; NewDB, NewMemoryRepo and
// NewUploadTaskRepo compare the names themselves, so a further PostgreSQL-like backend needs a
// branch there too.
bool IsPostgresProtocol(std::string_view backend) { return backend == "postgres" || backend == "stova"; }

}  // namespace

Result<std::shared_ptr<sql::Database>> NewDB(const ctx::Context& ctx, std::string_view backend,
                                             std::string_view dsn) {
  std::shared_ptr<sql::Driver> driver;
  if (backend == "tidb") {
    driver = sql::mysql::NewDriver();
  } else if (backend == "postgres") {
    driver = sql::postgres::NewDriver();
  } else if (backend == "stova") {
    driver = sql::postgres::NewDriver({.binary_results = false});
  } else if (backend == "sqlite") {
    driver = sql::sqlite::NewDriver();
  } else {
    return errors::Fail("unsupported DB backend: " + std::string(backend));
  }
  // Connections open lazily, so "open" can only fail for a malformed
  // string; the ping below makes the first connection.
  if (auto st = driver->CheckDSN(dsn); !st) return errors::Fail(errors::Wrap("open database", st.error()));
  // The driver is moved into the pool here, so CheckDSN has to run before this line.
  auto db = sql::Database::Open(std::move(driver), std::string(dsn),
                                {.max_open = 25, .max_idle = 5, .max_lifetime = std::chrono::minutes(5)});
  // On a failed ping the pool is closed before returning, and the result of Close is dropped so
  // that the caller sees the ping error.
  if (auto st = db->Ping(ctx); !st) {
    (void)db->Close();
    return errors::Fail(errors::Wrap("ping database", st.error()));
  }
  return db;
}

std::shared_ptr<MemoryRepo> NewMemoryRepo(std::string_view backend, std::shared_ptr<sql::Database> db,
                                          std::string_view auto_model, bool fts_enabled) {
  // The auto_model argument reaches the stova and tidb repositories; the postgres and sqlite ones
  // are built without it.
  if (backend == "stova") return stova::NewMemoryRepo(std::move(db), auto_model, fts_enabled);
  if (backend == "postgres") return postgres::NewMemoryRepo(std::move(db), fts_enabled);
  if (backend == "sqlite") return sqlite::NewMemoryRepo(std::move(db), fts_enabled);
  return tidb::NewMemoryRepo(std::move(db), auto_model, fts_enabled);
}

std::shared_ptr<TenantRepo> NewTenantRepo(std::string_view backend, std::shared_ptr<sql::Database> db) {
  if (backend == "sqlite") return std::make_shared<TenantRepoImpl>(std::move(db), Dialect::kSQLite);
  return std::make_shared<TenantRepoImpl>(std::move(db),
                                          IsPostgresProtocol(backend) ? Dialect::kPostgres : Dialect::kMySQL);
}

std::shared_ptr<UploadTaskRepo> NewUploadTaskRepo(std::string_view backend, std::shared_ptr<sql::Database> db) {
  if (backend == "stova") {
    // Same dialect as postgres but another claim style: a requested limit of 500 is written into
    // the statement as 100, while the postgres branch below binds 500 as given.
    return std::make_shared<UploadTaskRepoImpl>(std::move(db), Dialect::kPostgres, ClaimStyle::kClampedLiteral);
  }
  if (backend == "postgres") {
    return std::make_shared<UploadTaskRepoImpl>(std::move(db), Dialect::kPostgres, ClaimStyle::kBoundLimit);
  }
  if (backend == "sqlite") {
    return std::make_shared<UploadTaskRepoImpl>(std::move(db), Dialect::kSQLite, ClaimStyle::kBoundLimit);
  }
  return std::make_shared<UploadTaskRepoImpl>(std::move(db), Dialect::kMySQL, ClaimStyle::kBoundLimit);
}

StorageRules StorageRulesFor(std::string_view backend) {
  if (backend == "sqlite") return StorageRules{};
  // PostgreSQL text cannot hold a NUL character, hence nul_allowed is false for both backends.
  if (IsPostgresProtocol(backend)) return StorageRules{.nul_allowed = false, .jsonb = true};
  return StorageRules{.mysql_json = true};
}

Status ensureSQLiteControlPlaneSchema(const ctx::Context& ctx, sql::Database& db) {
  return db.ExecScript(ctx, kCreateSQLiteControlPlane);
}

Status ensureControlPlaneSchema(const ctx::Context& ctx, sql::Database& db) {
  // Stops at the first failure, so an error in the second statement leaves the tenants table in
  // place.
  for (const std::string_view statement : {kCreateTenantsTable, kCreateUploadTasksTable}) {
    if (auto r = db.Exec(ctx, statement); !r) return errors::Fail(r.error());
  }
  return {};
}

}  // namespace ovrin::repository
