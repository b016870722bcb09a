#pragma once

// One SQLite connection (sqlite3*) with the settings every connection of
// ours runs with, a cache of prepared statements, and the typed errors of
// its failures. Used by one thread at a time.

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/platform/sql/value.hpp"

namespace ovrin::sql::sqlite {

// Runs on every connection right after it is opened (an extension to
// register, such as a tokenizer); a failure fails the open.
using ConnectionHook = std::function<errors::Status(sqlite3*)>;

// The text every time is stored as: UTC, always six fractional digits, so
// that text order is time order ("2027-01-04T09:12:54.123456Z").
std::string FormatTime(const timeutil::Time& t);

// The error of a failed call on db with result code rc, as a ServerError
// carrying the extended code and a SQLSTATE of the same meaning as the other
// drivers report (a unique violation is 23505).
// The extended result code of a failure, reachable with err.As<ResultCode>().
struct ResultCode {
  int extended = 0;
};

errors::Error ErrorOf(sqlite3* db, int rc);
errors::Error ErrorOfCode(int rc, std::string_view message);

// The SQLite extended result code of a failure in err's chain, or 0.
int ExtendedCode(const errors::Error& err);

class Handle;

// A statement borrowed from a handle's cache (or made for this use only,
// when the cached one is busy); reset and given back on destruction.
class Statement {
 public:
  Statement() = default;
  Statement(Handle* owner, sqlite3_stmt* stmt, bool cached) : owner_(owner), stmt_(stmt), cached_(cached) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  [[nodiscard]] sqlite3_stmt* get() const { return stmt_; }
  [[nodiscard]] bool ReadOnly() const { return sqlite3_stmt_readonly(stmt_) != 0; }
  errors::Status Bind(std::span<const Value> args);
  // Steps once: true with a row, false when done.
  errors::Result<bool> Step();
  [[nodiscard]] std::vector<std::string> ColumnNames() const;
  void ReadRow(std::vector<Value>& out) const;
  void Reset();

 private:
  Handle* owner_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
};

class Handle {
 public:
  struct Options {
    bool writer = false;  // sets the journal to WAL; readers are query-only
    int busy_timeout_ms = 5000;
    ConnectionHook hook{};
  };
  static errors::Result<std::unique_ptr<Handle>> Open(const std::string& path, const Options& options);
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();

  [[nodiscard]] sqlite3* raw() const { return db_; }

  // What NOW() gives until the next statement starts: one time for a whole
  // statement, as NOW() is on the other servers.
  void StampNow() { now_ = timeutil::Time::Now(); }
  [[nodiscard]] timeutil::Time Now() const { return now_.IsZero() ? timeutil::Time::Now() : now_; }

  // The statement for this text, from the cache when it is free there.
  errors::Result<Statement> Prepare(std::string_view query);
  // Runs one statement to its end; returns the rows it changed.
  errors::Result<std::int64_t> Exec(std::string_view query, std::span<const Value> args);
  // Runs a statement and keeps every row (for statements on the writer,
  // which is held only while the caller's unit lasts).
  struct Table {
    std::vector<std::string> columns;
    std::vector<std::vector<Value>> rows;
  };
  errors::Result<Table> QueryAll(std::string_view query, std::span<const Value> args);
  // Several statements in one text, without parameters.
  errors::Status Script(std::string_view script);

  // While the returned registration lives, ending ctx interrupts whatever
  // runs on this handle, also a statement that only starts after the end.
  // Only for handles whose every statement belongs to that context's caller
  // (reader connections); ClearInterrupt once the statement is done.
  ctx::CancelRegistration InterruptOn(const ctx::Context& ctx);
  void ClearInterrupt() { cancelled_.store(false, std::memory_order_relaxed); }

 private:
  friend class Statement;
  explicit Handle(sqlite3* db) : db_(db) {}
  void GiveBack(sqlite3_stmt* stmt, bool cached);

  sqlite3* db_ = nullptr;
  timeutil::Time now_;
  // Set by a cancellation; the progress handler then stops the statement,
  // closing the gap between a check of the context and sqlite3_step.
  std::atomic<bool> cancelled_{false};
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool lent = false;
    std::list<std::string>::iterator age;
  };
  std::unordered_map<std::string, Cached> cache_;
  std::list<std::string> ages_;  // most recently used first
};

}  // namespace ovrin::sql::sqlite
