#pragma once

// One PostgreSQL session driven through libpq's non-blocking interface: the
// calling thread waits in poll() on the session's socket and on an eventfd
// that the context's cancellation signals, so a cancelled context or a
// passed deadline ends every wait at once, even against a server that no
// longer answers.

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/platform/sql/driver.hpp"
#include "internal/platform/sql/postgres/canceller.hpp"
#include "internal/platform/sql/postgres/codec.hpp"
#include "internal/platform/sql/postgres/statement_cache.hpp"

namespace ovrin::sql::postgres {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

enum class WaitOutcome {
  kReady,     // the socket is ready (or in error: the next libpq call tells)
  kWoken,     // the wake-up descriptor was signalled (and is now cleared)
  kTimedOut,  // the deadline passed
  kFailed,    // poll itself failed
};

// Waits until sock is ready for events, wake_fd is signalled, or the
// deadline passes.
WaitOutcome WaitSocket(int sock, short events, int wake_fd,
                       std::optional<std::chrono::steady_clock::time_point> deadline);

// Fails with the context's error when it has ended or its deadline has
// passed: checked before anything is sent.
errors::Status CheckContext(const ctx::Context& ctx);

// Wakes a waiter in WaitSocket; safe from any thread.
void SignalWake(int wake_fd);

// Libpq's message for a failure, without the trailing newline and with any
// of the secrets (the session's password) blotted out.
std::string ClientMessage(const char* message, std::span<const std::string> secrets);

// The rows a command changed (or a SELECT returned), from its tag; 0 when
// the tag has no count.
std::int64_t CommandRows(const PGresult* res);

class PgRows;

// One operation's subscription to its context's end, taken when the
// operation first has to wait for the server.
using Watch = std::optional<ctx::CancelRegistration>;

class PgConn final : public sql::Conn {
 public:
  struct Parts {
    PGconn* pg = nullptr;              // connected; owned from now on
    int wake_fd = -1;                  // eventfd; owned from now on
    std::shared_ptr<PGcancel> cancel;  // may be null: no cancel requests then
    std::shared_ptr<Canceller> canceller;
    std::vector<std::string> secrets;
    std::size_t statement_cache = 0;  // 0: unnamed statements only
    bool binary_results = false;      // ask for them where every column has a reader
  };
  explicit PgConn(Parts parts);
  ~PgConn() override;

  errors::Status Ping(const ctx::Context& ctx) override;
  errors::Result<std::int64_t> Exec(const ctx::Context& ctx, std::string_view query,
                                    std::span<const Value> args) override;
  errors::Result<std::unique_ptr<RowSource>> Query(const ctx::Context& ctx, std::string_view query,
                                                   std::span<const Value> args) override;
  errors::Status ExecScript(const ctx::Context& ctx, std::string_view script) override;
  errors::Result<std::vector<std::int64_t>> ExecBatch(
      const ctx::Context& ctx, std::string_view query,
      std::span<const std::vector<Value>> arg_lists) override;
  errors::Status Begin(const ctx::Context& ctx) override;
  errors::Status Commit(const ctx::Context& ctx) override;
  errors::Status Rollback(const ctx::Context& ctx) override;
  [[nodiscard]] bool Broken() const override;
  [[nodiscard]] bool IdleIntact() override;

  // Session settings every connection starts with; run once by the driver.
  errors::Status Setup(const ctx::Context& ctx);

 private:
  friend class PgRows;

  // Whether a new statement may be sent: the context still runs, the session
  // is sound and no row stream holds it.
  errors::Status Ready(const ctx::Context& ctx);
  // Copies the statement text, which libpq wants NUL-terminated.
  errors::Status SetText(std::string_view text);

  // Flushes what is queued and reads until a result can be taken without
  // blocking.
  errors::Status Await(const ctx::Context& ctx, Watch& watch);
  // The next result of the statement in progress; null at its end.
  errors::Result<PgResult> NextResult(const ctx::Context& ctx, Watch& watch);
  // Reads and discards what is left of the statement in progress. Server
  // errors in it are dropped; only a failure of the session is returned.
  errors::Status Drain(const ctx::Context& ctx, Watch& watch);

  // Sends text_ with params_ as bound, prepared when the cache is on.
  errors::Status SendStatement(const ctx::Context& ctx, Watch& watch, bool single_row);
  // The name of the prepared statement for text_ and params_' types,
  // preparing it on a miss; null when the cache is off.
  errors::Result<const StatementCache::Statement*> Prepared(const ctx::Context& ctx, Watch& watch);
  void Deallocate(const ctx::Context& ctx, Watch& watch, const std::string& name);
  // After a failed statement: whether it failed because the server's copy of
  // our prepared statement went stale (dropped by DISCARD or DEALLOCATE, or
  // its result type changed under it). The cache forgets it; true when
  // running it again is safe, which is outside a transaction block only.
  bool RetryAfterStale(const ctx::Context& ctx, Watch& watch, const errors::Error& err);

  // Runs a parameterless command through the simple protocol; returns the
  // last command tag.
  errors::Result<std::string> Simple(const ctx::Context& ctx, std::string_view text);
  // Reads every result of the statement in progress: the rows changed by the
  // last one, or the first error. first, when given, receives the first
  // successful result.
  errors::Result<std::int64_t> Collect(const ctx::Context& ctx, Watch& watch,
                                       std::string* tag = nullptr, PgResult* first = nullptr);
  // Whether the prepared statement's results can be read in binary: every
  // column has a binary reader (looking up extension types on the server
  // once per session).
  errors::Result<bool> BinaryResults(const ctx::Context& ctx, Watch& watch, const std::string& name);
  // The binary reader for a column type; kNone when there is none. Types
  // from extensions are looked up and remembered on the first call.
  errors::Result<BinaryKind> KindOf(const ctx::Context& ctx, Watch& watch, Oid type);
  // The reader KindOf found for a type (no lookup).
  [[nodiscard]] BinaryKind KnownKind(Oid type) const;

  // The statement's context ended: ask the server to abandon it, mark the
  // session broken (its state is unknown) and say why.
  errors::Error Abort(const errors::Error& why);
  // The session failed below the statement (socket, protocol): broken.
  errors::Error LinkFailure();
  // The error a failed result carries: a server error with its SQLSTATE, or
  // a client-side failure that breaks the session.
  errors::Error ResultError(const PGresult* res);

  PGconn* pg_;
  int wake_fd_;
  std::shared_ptr<PGcancel> cancel_;
  std::shared_ptr<Canceller> canceller_;
  std::vector<std::string> secrets_;
  std::atomic<bool> broken_{false};
  PgRows* rows_ = nullptr;  // the open row stream, if any

  Params params_;
  std::string text_;
  StatementCache cache_;
  std::string key_;   // cache key of the statement being run
  std::string name_;  // its prepared name; empty when unnamed
  bool binary_results_ = false;  // whether its results come in binary
  bool binary_allowed_;
  std::unordered_map<Oid, BinaryKind> extension_kinds_;
  std::vector<Oid> batch_types_;
};

class PgRows final : public RowSource {
 public:
  PgRows(PgConn& conn, ctx::Context ctx) : conn_(&conn), ctx_(std::move(ctx)) {}
  ~PgRows() override;

  [[nodiscard]] const std::vector<std::string>& Columns() const override { return columns_; }
  errors::Result<bool> Next() override;
  [[nodiscard]] const std::vector<Value>& Row() const override { return row_; }
  errors::Status Close() override;

 private:
  friend class PgConn;
  void Describe(const PGresult* res);
  errors::Status Decode(const PGresult* res, int row);
  // Ends the stream after a failure in it, leaving the session clean.
  errors::Error Fail(errors::Error err);
  // The stream is over: the session is free for its next statement.
  void End();

  PgConn* conn_;  // null once the stream has ended
  ctx::Context ctx_;
  Watch watch_;
  std::vector<std::string> columns_;
  std::vector<Oid> types_;
  std::vector<BinaryKind> kinds_;  // kNone: the column came as text
  std::vector<Value> row_;
  PgResult current_;  // the result whose rows are being handed out
  int next_row_ = 0;  // in current_
};

}  // namespace ovrin::sql::postgres
