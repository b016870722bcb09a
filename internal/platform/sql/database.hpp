#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/platform/sql/conn_budget.hpp"
#include "internal/platform/sql/driver.hpp"
#include "internal/platform/sql/errors.hpp"
#include "internal/platform/sql/value.hpp"

namespace ovrin::sql {

namespace detail {
struct Pool;
struct Lease;
}  // namespace detail

using Args = std::initializer_list<Value>;

// One result row, read by column index.
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<Value> values) : values_(std::move(values)) {}
  [[nodiscard]] std::size_t Size() const { return values_.size(); }
  [[nodiscard]] const Value& operator[](std::size_t i) const { return values_.at(i); }
  [[nodiscard]] const std::vector<Value>& Values() const { return values_; }

  // Typed reads; NULL gives the zero value (empty text, 0, false, zero time).
  [[nodiscard]] std::string Text(std::size_t i) const;
  [[nodiscard]] std::int64_t Int(std::size_t i) const;
  [[nodiscard]] double Double(std::size_t i) const;
  [[nodiscard]] bool Bool(std::size_t i) const;
  [[nodiscard]] timeutil::Time Time(std::size_t i) const;
  [[nodiscard]] bool IsNull(std::size_t i) const { return values_.at(i).IsNull(); }

 private:
  std::vector<Value> values_;
};

// A stream of rows holding one connection until it ends or is destroyed.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  [[nodiscard]] const std::vector<std::string>& Columns() const;
  // Moves to the next row: true with a row, false at the end; an error ends
  // the stream (and the connection is given back).
  errors::Result<bool> Next();
  // The current row.
  [[nodiscard]] Row Current() const;
  [[nodiscard]] const std::vector<Value>& CurrentValues() const;
  // Gives the connection back; safe to call twice.
  errors::Status Close();

 private:
  friend class Database;
  friend class Tx;
  Rows(std::unique_ptr<RowSource> source, std::shared_ptr<detail::Lease> lease);
  std::unique_ptr<RowSource> source_;
  std::shared_ptr<detail::Lease> lease_;
};

// A transaction on one connection. The rollback is armed when it begins: a
// Tx destroyed without Commit rolls back.
class Tx {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  errors::Result<std::int64_t> Exec(const ctx::Context& ctx, std::string_view query, Args args = {});
  errors::Result<std::int64_t> Exec(const ctx::Context& ctx, std::string_view query,
                                    std::span<const Value> args);
  errors::Result<Rows> Query(const ctx::Context& ctx, std::string_view query, Args args = {});
  errors::Result<Rows> Query(const ctx::Context& ctx, std::string_view query,
                             std::span<const Value> args);
  // The first row, or ErrNoRows.
  errors::Result<Row> QueryRow(const ctx::Context& ctx, std::string_view query, Args args = {});
  errors::Result<Row> QueryRow(const ctx::Context& ctx, std::string_view query,
                               std::span<const Value> args);
  errors::Result<std::vector<std::int64_t>> ExecBatch(const ctx::Context& ctx, std::string_view query,
                                                      std::span<const std::vector<Value>> arg_lists);

  errors::Status Commit(const ctx::Context& ctx);
  errors::Status Rollback(const ctx::Context& ctx);

 private:
  friend class Database;
  explicit Tx(std::shared_ptr<detail::Lease> lease);
  std::shared_ptr<detail::Lease> lease_;
  bool done_ = false;
};

struct PoolOptions {
  int max_open = 0;  // 0: no limit
  int max_idle = 2;  // 0 or less: none kept
  std::chrono::nanoseconds max_lifetime{0};  // 0: forever
  // A connection idle at least this long is checked for a server that closed
  // it before it is lent out again (no round trip; 0: every time).
  std::chrono::nanoseconds idle_check_after = std::chrono::milliseconds(100);
  // Ping answers without a round trip when the connection it would use came
  // back sound less than this long ago and its socket shows the session is
  // still open (0: Ping always asks the server). For callers that ping
  // before every use of a busy handle, where the round trip buys nothing
  // the socket check does not.
  std::chrono::nanoseconds ping_trusts_recent_use{0};
  // Statements run in order on every new connection before it is first lent
  // out (session settings such as "SET x = y"), each on its own without
  // parameters. One the server refuses leaves the connection usable: the
  // pool logs one warning and sends it on no later connection. A failure of
  // the connection itself fails the borrower's call like a failed connect.
  std::vector<std::string> session_setup{};
  // Shared with other Databases: every connection, while opened, open and
  // being closed, holds one of its permits, and a borrower that needs a new
  // connection at the budget's limit waits for one as long as its context
  // allows (see ConnBudget). None: no limit beyond max_open.
  std::shared_ptr<ConnBudget> budget{};
  // With every permit of the budget taken, a borrower whose database has
  // connections in use waits up to this long for one of them before it
  // makes room by closing another database's idle connection.
  std::chrono::nanoseconds own_wait_at_limit = std::chrono::milliseconds(50);
};

// A thread-safe pool of connections to one database. Connections are opened
// on demand. Closing it makes every later operation fail with ErrDBClosed;
// connections still lent out are closed when they come back, so a borrower
// never sees its connection destroyed under it.
//
// A connection the server closed while it sat idle (a server restart, a
// proxy's idle cut) is found by looking at its socket before it is lent out
// again, and replaced, so the statement goes to a sound connection. A
// statement that fails once sent is never sent again: neither client library
// can say for sure whether it reached the server, and it may have run. Ping,
// which changes nothing, is tried once more on a new connection when an idle
// one breaks under it.
class Database : public std::enable_shared_from_this<Database> {
 public:
  // Nothing is connected yet; use Ping to check the database is there.
  static std::shared_ptr<Database> Open(std::shared_ptr<Driver> driver, std::string dsn,
                                        PoolOptions options = {});
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  void SetConnMaxLifetime(std::chrono::nanoseconds d);

  errors::Status Ping(const ctx::Context& ctx);
  errors::Result<std::int64_t> Exec(const ctx::Context& ctx, std::string_view query, Args args = {});
  errors::Result<std::int64_t> Exec(const ctx::Context& ctx, std::string_view query,
                                    std::span<const Value> args);
  errors::Result<Rows> Query(const ctx::Context& ctx, std::string_view query, Args args = {});
  errors::Result<Rows> Query(const ctx::Context& ctx, std::string_view query,
                             std::span<const Value> args);
  errors::Result<Row> QueryRow(const ctx::Context& ctx, std::string_view query, Args args = {});
  errors::Result<Row> QueryRow(const ctx::Context& ctx, std::string_view query,
                               std::span<const Value> args);
  errors::Status ExecScript(const ctx::Context& ctx, std::string_view script);
  errors::Result<Tx> Begin(const ctx::Context& ctx);

  // Closes up to n idle connections, those idle longest first, giving their
  // permits back to the budget before it returns; returns how many.
  int CloseIdle(int n);

  // Closes idle connections and refuses new work; idempotent.
  errors::Status Close();

  struct Stats {
    int open = 0;
    int in_use = 0;
    int idle = 0;
    std::int64_t wait_count = 0;
  };
  [[nodiscard]] Stats GetStats() const;
  // How many connections sit idle, read without waiting for the pool's lock
  // (it may change at once): for choosing among many databases cheaply.
  [[nodiscard]] int IdleHint() const;

 private:
  explicit Database(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<detail::Pool> pool_;
};

}  // namespace ovrin::sql
