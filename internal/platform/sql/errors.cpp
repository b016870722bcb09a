/*
 * Defines the shared SQL error values and wraps a batch failure so that both its position and the
 * server's own error stay reachable through the error chain.
 */
#include "internal/platform/sql/errors.hpp"

#include <string>

namespace ovrin::sql {

const errors::Error ErrNoRows("sql: no rows in result set");
const errors::Error ErrDBClosed("sql: database is closed");
const errors::Error ErrTxDone("sql: transaction has already been committed or rolled back");

errors::Error BatchError(std::size_t index, bool preparing, const errors::Error& cause) {
  // Passing cause on keeps its details in the chain, so SQLState can still find the server error
  // beneath the batch prefix.
  return errors::Error::WithDetail("batch statement " + std::to_string(index) + ": " + cause.Message(),
                                   BatchFailure{index, preparing}, cause);
}

std::uint32_t MySQLErrorNumber(const errors::Error& err) {
  const auto* server = err.As<ServerError>();
  return server == nullptr ? 0 : server->mysql_errno;
}

std::string SQLState(const errors::Error& err) {
  const auto* server = err.As<ServerError>();
  return server == nullptr ? std::string() : server->sqlstate;
}

}  // namespace ovrin::sql
