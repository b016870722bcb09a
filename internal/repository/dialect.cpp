/*
 * Fits statements written with plain "?" marks to each dialect: Rebind numbers the marks through
 * Placeholder, and RowLock drops the locking clause for SQLite.
 */
#include "internal/repository/dialect.hpp"

namespace ovrin::repository {

std::string Rebind(Dialect dialect, std::string_view query) {
  if (dialect == Dialect::kMySQL) return std::string(query);
  std::string out;
  out.reserve(query.size() + 16);
  std::size_t n = 0;
  bool quoted = false;
  for (const char c : query) {
    // A doubled quote inside a literal flips the flag twice, so the scan is still inside the
    // literal afterwards.
    if (c == '\'') quoted = !quoted;
    if (c == '?' && !quoted) {
      out += Placeholder(dialect, ++n);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Placeholder(Dialect dialect, std::size_t n) {
  if (dialect == Dialect::kMySQL) return "?";
  return (dialect == Dialect::kSQLite ? "?" : "$") + std::to_string(n);
}

std::string_view RowLock(Dialect dialect, std::string_view clause) {
  return dialect == Dialect::kSQLite ? std::string_view() : clause;
}

}  // namespace ovrin::repository
