/*
 * Holds the statements that create memory_versions, one set for each of PostgreSQL, MySQL and
 * SQLite. The three sets keep the same columns in the same order, so the code that writes and
 * reads versions can share its column lists. MemoryVersionsSchema picks the set by dialect, and
 * the statements are meant to run in order, the table before its index.
 */
#include "internal/repository/history_sql.hpp"

namespace ovrin::repository {

namespace {

// seq orders the changes made within one instant (a transaction that
// archives one memory and creates its successor); changed_at keeps
// microseconds so that changes within one second keep their order.
std::vector<std::string> PostgresSchema() {
  return {
      "CREATE TABLE IF NOT EXISTS memory_versions (\n"
      "  seq BIGSERIAL PRIMARY KEY,\n"
      "  memory_id VARCHAR(36) NOT NULL,\n"
      "  version INT NOT NULL,\n"
      "  event VARCHAR(20) NOT NULL,\n"
      "  content TEXT NOT NULL,\n"
      "  tags JSONB,\n"
      "  metadata JSONB,\n"
      "  memory_type VARCHAR(20) NOT NULL,\n"
      "  agent VARCHAR(100) NULL,\n"
      "  superseded_by VARCHAR(36) NULL,\n"
      "  changed_at TIMESTAMPTZ NOT NULL DEFAULT NOW()\n"
      ")",
      "CREATE INDEX IF NOT EXISTS idx_memory_versions_memory ON memory_versions(memory_id)",
  };
}

std::vector<std::string> MySQLSchema() {
  // The index sits inside CREATE TABLE because MySQL has no CREATE INDEX IF NOT EXISTS; this way
  // one statement can be repeated without failing.
  return {
      "CREATE TABLE IF NOT EXISTS memory_versions (\n"
      "  seq BIGINT AUTO_INCREMENT PRIMARY KEY,\n"
      "  memory_id VARCHAR(36) NOT NULL,\n"
      "  version INT NOT NULL,\n"
      "  event VARCHAR(20) NOT NULL,\n"
      "  content TEXT NOT NULL,\n"
      "  tags JSON,\n"
      "  metadata JSON,\n"
      "  memory_type VARCHAR(20) NOT NULL,\n"
      "  agent VARCHAR(100) NULL,\n"
      "  superseded_by VARCHAR(36) NULL,\n"
      "  changed_at TIMESTAMP(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),\n"
      "  INDEX idx_memory_versions_memory (memory_id)\n"
      ")",
  };
}

// Times are the fixed-width UTC text every SQLite time is kept as.
std::vector<std::string> SQLiteSchema() {
  // SQLite does not enforce declared lengths, hence the checks; a NULL agent passes, since a CHECK
  // fails only when it is false. %f gives milliseconds such as 07.123, and the literal 000Z pads
  // them to microseconds: 07.123000Z.
  return {
      "CREATE TABLE IF NOT EXISTS memory_versions (\n"
      "  seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  memory_id TEXT NOT NULL CHECK (length(memory_id) <= 36),\n"
      "  version INTEGER NOT NULL,\n"
      "  event TEXT NOT NULL CHECK (length(event) <= 20),\n"
      "  content TEXT NOT NULL,\n"
      "  tags TEXT,\n"
      "  metadata TEXT,\n"
      "  memory_type TEXT NOT NULL CHECK (length(memory_type) <= 20),\n"
      "  agent TEXT NULL CHECK (length(agent) <= 100),\n"
      "  superseded_by TEXT NULL CHECK (length(superseded_by) <= 36),\n"
      "  changed_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%f000Z', 'now'))\n"
      ")",
      "CREATE INDEX IF NOT EXISTS idx_memory_versions_memory ON memory_versions(memory_id)",
  };
}

}  // namespace

const std::vector<std::string>& MemoryVersionsSchema(Dialect dialect) {
  // All three lists are built once, on the first call, and live until the program ends, so the
  // returned reference stays valid.
  static const std::vector<std::string> postgres = PostgresSchema();
  static const std::vector<std::string> mysql = MySQLSchema();
  static const std::vector<std::string> sqlite = SQLiteSchema();
  if (dialect == Dialect::kSQLite) return sqlite;
  return dialect == Dialect::kPostgres ? postgres : mysql;
}

}  // namespace ovrin::repository
