#pragma once

// The PostgreSQL driver of the sql layer, on libpq.
//
// Connection strings are libpq's: a URL (postgres://user:pass@host:port/db
// ?sslmode=disable) or key=value pairs. Each session runs with TimeZone UTC,
// so timestamps are read as UTC instants.
//
// Values: parameters go as text with their type inferred by the server,
// except bytes (binary bytea); a text holding a NUL byte is refused before
// anything is sent. Columns come back by type: int2/int4/int8 as int64,
// float4/float8 as double, bool, timestamptz and timestamp (taken as UTC) as
// times with microseconds, bytea as bytes, everything else (numeric, json,
// jsonb, vector, uuid, ...) as text.
//
// Statements are prepared once per session and kept in a bounded cache (a
// copy the server dropped or invalidated is prepared again, and the
// statement rerun when outside a transaction block). Query streams rows
// (single-row mode); the session stays busy until the stream is read to its
// end or closed, and Close reads and drops the rest. ExecBatch sends every
// list in one pipeline closed by one sync (see batch.cpp for what that means
// for transactions). Commit of a transaction in which a statement failed
// returns an error: the server rolled it back. A context that ends while a statement runs
// gets the statement cancelled on the server; the call returns at once with
// an error wrapping the context's and the session is reported Broken.
// Server errors read "ERROR: <message> (SQLSTATE <code>)" and carry a
// ServerError; a batch failure is prefixed "batch statement <i>: " with i
// counted from 0.

#include <cstddef>
#include <memory>

#include "internal/platform/sql/driver.hpp"

namespace ovrin::sql::postgres {

struct Options {
  // Statements each session keeps prepared on the server. 0 sends every
  // statement unnamed, for servers and poolers that keep none.
  std::size_t statement_cache = 256;
  // Prepared statements whose every column has a binary reader take their
  // results in binary (see codec.hpp). Off for servers that only claim the
  // PostgreSQL protocol: nothing promises their binary forms match.
  bool binary_results = true;
};

std::shared_ptr<sql::Driver> NewDriver();
std::shared_ptr<sql::Driver> NewDriver(Options options);

}  // namespace ovrin::sql::postgres
