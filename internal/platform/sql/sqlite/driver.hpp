#pragma once

// The embedded SQLite client of the sql layer. The connection string is the
// path of the database file (created when missing). Every connection of the
// pool reads on a connection of its own (WAL: readers run beside the
// writer); every write, from any connection and any thread, is carried by
// the one Writer of that file, which commits in groups (see writer.hpp).

#include <memory>

#include "internal/platform/sql/driver.hpp"
#include "internal/platform/sql/sqlite/handle.hpp"
#include "internal/platform/sql/sqlite/writer.hpp"

namespace ovrin::sql::sqlite {

struct DriverOptions {
  // When set, connection strings are plain file names (IsPlainFileName) of
  // files in this directory, and anything else is refused: a name taken
  // from a table row can never point elsewhere.
  std::string directory{};
  int busy_timeout_ms = 5000;
  // Run on every new connection, reader and writer (a tokenizer to register).
  ConnectionHook hook{};
};

std::shared_ptr<Driver> NewDriver(DriverOptions options = {});

// Letters, digits, '.', '_' and '-', at most 255 bytes, not starting with a
// dot: a name that stays inside its directory.
bool IsPlainFileName(std::string_view name);

// The writer of the file this process has open through any driver, or null
// (tests look at its counts).
std::shared_ptr<Writer> WriterFor(const std::shared_ptr<Driver>& driver, const std::string& path);

}  // namespace ovrin::sql::sqlite
