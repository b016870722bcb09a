#pragma once

// One server session on MariaDB Connector/C's non-blocking API. Every library
// call that may touch the network is started with its *_start function and
// driven with *_cont while this thread polls the socket together with an
// eventfd that the caller's context signals when it ends, so a cancellation
// or a deadline ends the wait at once, whatever the server does.
//
// When a wait is abandoned, a statement still running on the server gets a
// KILL QUERY from a short-lived second connection, the socket is shut down
// and the library call is driven to its (failing) end with time-outs, which
// leaves the library's state consistent; the session is then broken.
//
// Threads: Connector/C 3 is initialised once per process (std::call_once on
// mysql_library_init); every thread that calls into it gets
// mysql_thread_init on first use and mysql_thread_end when it exits (a
// thread_local guard; both are cheap no-ops in Connector/C 3, kept for
// libraries that need them). One thread uses a session at a time; the only
// thing another thread ever does is the cancellation callback writing to the
// eventfd.

#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/platform/sql/driver.hpp"
#include "internal/platform/sql/mysql/codec.hpp"
#include "internal/platform/sql/mysql/dsn.hpp"
#include "internal/platform/sql/value.hpp"

namespace ovrin::sql::mysql::detail {

// What a call was doing: running a statement that the server may go on with
// after we stop waiting (worth a KILL QUERY), or anything else.
enum class Phase { kStatement, kOther };

// A prepared statement kept for reuse on its connection.
struct Stmt {
  std::string query;
  MYSQL_STMT* handle = nullptr;
  // How the last execution with a result was read, reused while the shape
  // stays the same; lent to one result stream at a time.
  std::shared_ptr<const ResultShape> shape;
  std::unique_ptr<RowDecoder> decoder;
};

// A result being streamed; the session asks it to discard its rows when the
// next call comes before it was read to the end or closed.
class ActiveResult {
 public:
  virtual errors::Status Discard(const ctx::Context& ctx) = 0;

 protected:
  ~ActiveResult() = default;
};

// Why ctx has ended, or nothing while it runs; a deadline already past
// counts even before the context's timer has fired, so that no statement is
// sent that could not finish in time.
std::optional<errors::Error> Ended(const ctx::Context& ctx);

class Session : public std::enable_shared_from_this<Session> {
 public:
  static constexpr std::size_t kStmtCacheSize = 256;

  // setup: put the session in UTC and utf8mb4 and learn its connection id;
  // false only for the short-lived connection that sends KILL QUERY.
  static errors::Result<std::shared_ptr<Session>> Connect(const ctx::Context& ctx,
                                                          const Config& cfg, bool setup);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  errors::Status Ping(const ctx::Context& ctx);
  errors::Result<std::int64_t> Exec(const ctx::Context& ctx, std::string_view query,
                                    std::span<const Value> args);
  errors::Result<std::unique_ptr<RowSource>> Query(const ctx::Context& ctx, std::string_view query,
                                                   std::span<const Value> args);
  errors::Status ExecScript(const ctx::Context& ctx, std::string_view script);
  errors::Result<std::vector<std::int64_t>> ExecBatch(
      const ctx::Context& ctx, std::string_view query,
      std::span<const std::vector<Value>> arg_lists);
  errors::Status Begin(const ctx::Context& ctx);
  errors::Status Commit(const ctx::Context& ctx);
  errors::Status Rollback(const ctx::Context& ctx);
  [[nodiscard]] bool Broken() const { return broken_.load(std::memory_order_relaxed); }
  // Between statements: false (and broken from now on) once the server has
  // closed the session or sent anything since the last statement.
  bool IdleIntact();

  // For the result streams of this session (statements.cpp).
  template <class Start, class Cont>
  errors::Status Run(const ctx::Context& ctx, Phase phase, std::string_view what, Start&& start,
                     Cont&& cont);
  errors::Error StmtError(MYSQL_STMT* stmt);
  // Reads what is left of the current result and of any further results.
  errors::Status DrainStatement(const ctx::Context& ctx, MYSQL_STMT* stmt, bool rows_pending);
  void SetActive(ActiveResult* r) { active_ = r; }
  [[nodiscard]] ActiveResult* Active() const { return active_; }
  void MarkBroken() { broken_.store(true, std::memory_order_relaxed); }

 private:
  explicit Session(Config cfg) : cfg_(std::move(cfg)) {}

  // Type-erased continuation: int(int ready) -> status.
  struct ContRef {
    void* obj;
    int (*call)(void*, int);
    int operator()(int ready) const { return call(obj, ready); }
  };
  errors::Status Await(const ctx::Context& ctx, Phase phase, std::string_view what, int status,
                       ContRef cont);
  int WaitOnce(const ctx::Context& ctx, int status,
               std::optional<std::chrono::steady_clock::time_point> deadline,
               std::optional<errors::Error>& interrupted);
  void Interrupt(Phase phase);
  void KillRunningQuery();

  // Fails without touching the network when ctx has ended or the session is
  // broken; ends a result left unread.
  errors::Status Check(const ctx::Context& ctx, std::string_view what);
  errors::Error ConnError();
  errors::Error MakeError(unsigned int code, const char* sqlstate, const char* message);

  // Text protocol: runs text and reads every result it produces. first gets
  // the first column of the first row of the first result set, affected the
  // rows changed by the last statement.
  errors::Status RunText(const ctx::Context& ctx, Phase phase, std::string_view what,
                         std::string_view text, std::string* first, std::int64_t* affected);

  errors::Result<Stmt*> Prepare(const ctx::Context& ctx, std::string_view query);
  errors::Status CloseStmt(const ctx::Context& ctx, MYSQL_STMT* handle);
  errors::Status Evict(const ctx::Context& ctx, std::list<Stmt>::iterator it);
  errors::Status Execute(const ctx::Context& ctx, Stmt& stmt, std::span<const Value> args);
  // Prepares (from the cache) and executes, re-preparing once if the server
  // asks for it.
  errors::Result<Stmt*> PrepareAndExecute(const ctx::Context& ctx, std::string_view query,
                                          std::span<const Value> args);
  std::int64_t AffectedRows(MYSQL_STMT* stmt) const;

  Config cfg_;
  MYSQL* mysql_ = nullptr;
  int cancel_fd_ = -1;
  std::atomic<bool> cancel_signalled_{false};
  std::uint64_t connection_id_ = 0;
  std::atomic<bool> broken_{false};
  ActiveResult* active_ = nullptr;

  std::list<Stmt> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Stmt>::iterator> cache_;  // keys view lru_'s texts
  ParamBinder params_;
};

template <class Start, class Cont>
errors::Status Session::Run(const ctx::Context& ctx, Phase phase, std::string_view what,
                            Start&& start, Cont&& cont) {
  const int status = start();
  if (status == 0) return {};
  ContRef ref{&cont, [](void* obj, int ready) {
                return (*static_cast<std::remove_reference_t<Cont>*>(obj))(ready);
              }};
  return Await(ctx, phase, what, status, ref);
}

}  // namespace ovrin::sql::mysql::detail
