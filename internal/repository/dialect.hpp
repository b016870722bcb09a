#pragma once

#include <string>
#include <string_view>

namespace ovrin::repository {

// The SQL dialects: MySQL ("?" placeholders), PostgreSQL ("$1", "$2", ...)
// and SQLite ("?1", "?2", ...: numbered, so that one value can be used
// twice as in PostgreSQL).
enum class Dialect { kMySQL, kPostgres, kSQLite };

// " FOR UPDATE" (or the given locking clause) where the dialect has row
// locks; nothing on SQLite, whose transactions hold the one write lock of
// the file from their start.
std::string_view RowLock(Dialect dialect, std::string_view clause = " FOR UPDATE");

// The statement with its "?" placeholders numbered for the dialect.
std::string Rebind(Dialect dialect, std::string_view query);

// The placeholder for the n-th bound value (1-based).
std::string Placeholder(Dialect dialect, std::size_t n);

}  // namespace ovrin::repository
