#pragma once

// Reading a libpq connection string (a postgres:// URL or key=value pairs)
// before connecting: whether libpq accepts it, the secrets its messages must
// never repeat, and the connect time-out it asks for.

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.hpp"

namespace ovrin::sql::postgres {

struct ParsedDSN {
  std::string text;  // NUL-terminated for libpq
  // The password and, for a URL, the pieces libpq may quote of it; longest
  // first, so that a piece never masks part of the whole.
  std::vector<std::string> secrets;
  int connect_timeout = 0;  // seconds; 0: none
};

// Fails with one fixed message that quotes nothing of dsn.
errors::Result<ParsedDSN> ParseDSN(std::string_view dsn);

}  // namespace ovrin::sql::postgres
