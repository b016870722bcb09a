#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/platform/errors/errors.hpp"

namespace ovrin::sql {

// A failure reported by the database server, reachable with
// err.As<ServerError>() anywhere along the chain. The error's message is the
// server's text (PostgreSQL: "ERROR: ... (SQLSTATE 23505)"; MySQL:
// "Error 1062 (23000): Duplicate entry ...").
struct ServerError {
  std::string sqlstate;         // five characters, both protocols
  std::uint32_t mysql_errno = 0;  // MySQL protocol only
  std::string message;          // the server's own text
};

// Where a batch stopped, reachable with err.As<BatchFailure>() on a failed
// ExecBatch: the index of the argument list that failed, and whether the
// statement could not even be prepared (no list ran then).
struct BatchFailure {
  std::size_t index = 0;
  bool preparing = false;
};

// "batch statement <index>: <cause>", carrying a BatchFailure.
errors::Error BatchError(std::size_t index, bool preparing, const errors::Error& cause);

extern const errors::Error ErrNoRows;    // "sql: no rows in result set"
extern const errors::Error ErrDBClosed;  // "sql: database is closed"
extern const errors::Error ErrTxDone;    // "sql: transaction has already been committed or rolled back"

// The MySQL error number of a server error in err's chain, or 0.
std::uint32_t MySQLErrorNumber(const errors::Error& err);
// The SQLSTATE of a server error in err's chain, or empty.
std::string SQLState(const errors::Error& err);

}  // namespace ovrin::sql
