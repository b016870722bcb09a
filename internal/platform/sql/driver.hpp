#pragma once

// What a database client library implements to serve the pool. One Conn is
// one server session, used by one thread at a time; the pool does the rest.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/platform/sql/value.hpp"

namespace ovrin::sql {

// A result being read row by row. The connection stays busy until the
// source has been read to its end or closed.
class RowSource {
 public:
  RowSource() = default;
  RowSource(const RowSource&) = delete;
  RowSource& operator=(const RowSource&) = delete;
  virtual ~RowSource() = default;

  [[nodiscard]] virtual const std::vector<std::string>& Columns() const = 0;
  // Moves to the next row; false at the end. Errors end the stream.
  virtual errors::Result<bool> Next() = 0;
  // The current row's values, one per column.
  [[nodiscard]] virtual const std::vector<Value>& Row() const = 0;
  // Discards what is left so the connection can run its next statement.
  virtual errors::Status Close() = 0;
};

class Conn {
 public:
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  virtual ~Conn() = default;

  virtual errors::Status Ping(const ctx::Context& ctx) = 0;
  // Runs one statement; returns the rows it changed.
  virtual errors::Result<std::int64_t> Exec(const ctx::Context& ctx, std::string_view query,
                                            std::span<const Value> args) = 0;
  virtual errors::Result<std::unique_ptr<RowSource>> Query(const ctx::Context& ctx,
                                                           std::string_view query,
                                                           std::span<const Value> args) = 0;
  // Several statements in one text, without parameters.
  virtual errors::Status ExecScript(const ctx::Context& ctx, std::string_view script) = 0;
  // The same statement once per argument list, in order, in as few round
  // trips as the protocol allows; stops at the first failure, which names
  // the index of the failing list. Returns the rows changed by each.
  virtual errors::Result<std::vector<std::int64_t>> ExecBatch(
      const ctx::Context& ctx, std::string_view query,
      std::span<const std::vector<Value>> arg_lists) = 0;

  virtual errors::Status Begin(const ctx::Context& ctx) = 0;
  virtual errors::Status Commit(const ctx::Context& ctx) = 0;
  virtual errors::Status Rollback(const ctx::Context& ctx) = 0;

  // True once the session's state is unknown (a client-library failure, a
  // time-out or a cancellation in the middle of a statement): the pool then
  // drops the connection instead of handing it out again. A server error
  // alone does not make a connection broken.
  [[nodiscard]] virtual bool Broken() const = 0;

  // Asked, without a round trip, before the pool lends out a connection that
  // sat idle: false once the server has closed the session or sent anything
  // unasked since the last statement (a server that shuts down, or kills an
  // idle session, says why and closes). The pool then drops the connection,
  // which has seen nothing of the borrower's statement, and takes another.
  // A client that cannot tell keeps the default.
  [[nodiscard]] virtual bool IdleIntact() { return true; }
};

// For drivers: true while nothing can be read from the connected socket fd
// and its peer has not closed it, which is the state of a sound session
// between statements.
[[nodiscard]] bool SocketQuiet(int fd);

// For drivers closing a sound session: waits, at most bound, until the peer
// has closed the socket fd (a duplicate kept open past the client library's
// own close), reading and dropping whatever comes before. A server counts a
// session until its end has gone, so a connection that waits for this before
// it gives its place up is never counted beside the one that takes it.
void AwaitPeerClose(int fd, std::chrono::milliseconds bound);

class Driver {
 public:
  Driver() = default;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  virtual ~Driver() = default;

  // Checks the connection string's form without connecting; the message
  // never repeats the string (it may hold a password).
  [[nodiscard]] virtual errors::Status CheckDSN(std::string_view /*dsn*/) const { return {}; }

  // Opens one session for the connection string; honours ctx while connecting.
  virtual errors::Result<std::unique_ptr<Conn>> Open(const ctx::Context& ctx,
                                                     std::string_view dsn) = 0;
};

}  // namespace ovrin::sql
