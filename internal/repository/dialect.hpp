#pragma once

#include <string>
#include <string_view>

namespace ovrin::repository {

// The two SQL dialects: MySQL ("?" placeholders) and PostgreSQL ("$1", "$2", ...).
enum class Dialect { kMySQL, kPostgres };

// The statement with its "?" placeholders numbered for the dialect.
std::string Rebind(Dialect dialect, std::string_view query);

// The placeholder for the n-th bound value (1-based).
std::string Placeholder(Dialect dialect, std::size_t n);

}  // namespace ovrin::repository
