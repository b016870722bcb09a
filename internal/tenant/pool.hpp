#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/platform/sql/database.hpp"
#include "internal/platform/sql/driver.hpp"

namespace ovrin::tenant {

struct PoolConfig {
  std::int64_t MaxIdle = 0;                // per tenant handle; 0: 5
  std::int64_t MaxOpen = 0;                // per tenant handle; 0: 10
  std::chrono::nanoseconds Lifetime{0};    // of one connection; 0: 30 minutes
  std::chrono::nanoseconds IdleTimeout{0};  // of a tenant handle; 0: 10 minutes
  // Connections open at once across all tenant handles (each connection
  // counts from before it is opened until after it is closed); below 1: 200.
  std::int64_t TotalLimit = 0;
  std::string Backend;                     // empty: "tidb"
  // Sessions of tenants whose vector search runs on an HNSW index ("stova"
  // always, "postgres" with PGHNSWIndex) scan the index iteratively in
  // strict distance order with a candidate list of HNSWEfSearch (0: 100).
  bool PGHNSWIndex = false;
  std::int64_t HNSWEfSearch = 0;
  // Bounds the liveness check of a cached handle and the opening of a new
  // one, whatever time the caller allows (0: 5 seconds): a server that
  // stopped answering is reported promptly instead of holding every request.
  // The wait for a connection to come free at the total limit is part of it.
  std::chrono::nanoseconds PingTimeout{0};
  // "sqlite": the directory the tenants' database files are in.
  std::string SQLiteDir{};
};

// The statements every new connection of a PostgreSQL or Stova tenant runs
// first: statements planned for their values, and with an HNSW index the
// index's settings; none for other backends.
std::vector<std::string> SearchSessionSetup(std::string_view backend, bool pg_hnsw_index, std::int64_t ef_search);

// One open database handle per tenant, opened on first use, checked on every
// later use, and let go after a while without use. The connections of all
// handles together stay within the total limit: at the limit, a handle that
// needs one more closes the idle connection of the handle least recently
// handed out (a handle left with no connection is retired), or waits, within
// its caller's bounds, for one to come free.
//
// A tenant is opened outside the pool's lock, once at a time: others asking
// for that tenant meanwhile wait for that opening and share its outcome,
// while every other tenant is served as usual.
//
// Handles are shared, and a handle the pool lets go (a failed liveness check,
// idleness, Remove) is only retired: new callers get a fresh one, while those
// still holding the old one (a queued background write, an import, another
// request) keep using it; it keeps no idle connection and closes with its
// last holder. A liveness check that ends in a time-out or because its
// caller gave up says nothing certain about the handle and changes nothing. Only Close, at shutdown,
// closes handles under their holders, whose operations then fail with an
// error, never crash.
class TenantPool {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  // The client library for a backend: PostgreSQL for "postgres" and "stova",
  // the MySQL protocol otherwise.
  using DriverFor = std::function<std::shared_ptr<sql::Driver>(std::string_view backend)>;

  static constexpr std::chrono::seconds kSweepPeriod{60};

  // Starts the eviction sweep; Close (or destruction) stops it.
  explicit TenantPool(PoolConfig cfg, Now now = Clock::now, DriverFor drivers = nullptr,
                      Clock::duration sweep_period = kSweepPeriod);
  TenantPool(const TenantPool&) = delete;
  TenantPool& operator=(const TenantPool&) = delete;
  ~TenantPool();

  // The tenant's handle; dsn is used only when a new handle must be opened.
  errors::Result<std::shared_ptr<sql::Database>> Get(const ctx::Context& ctx, std::string_view tenant_id,
                                                     std::string_view dsn);
  // Retires the tenant's handle, if any: its next Get opens a fresh one.
  void Remove(std::string_view tenant_id);
  void Close();
  [[nodiscard]] const std::string& Backend() const { return backend_; }

  // One pass of the eviction sweep, as the background task runs it.
  void Sweep();
  // Tenant handles cached (openings in progress not counted).
  [[nodiscard]] std::size_t Size() const;
  // The permits of every connection of the pool's handles.
  [[nodiscard]] const sql::ConnBudget& Connections() const { return *budget_; }

 private:
  using Opened = errors::Result<std::shared_ptr<sql::Database>>;
  // A tenant being opened: its outcome, once there, for all who waited.
  struct Opening {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Opened result{nullptr};
  };
  // A cached handle (db), or an opening in progress (opening).
  struct Entry {
    std::shared_ptr<sql::Database> db;
    Clock::time_point last_used;
    std::shared_ptr<Opening> opening;
  };

  Opened Open(const ctx::Context& ctx, const std::string& tenant_id, std::string_view dsn);
  static Opened AwaitOpening(const ctx::Context& ctx, Opening& opening);
  Opened OpenHandle(const ctx::Context& ctx, std::string_view dsn);
  // Closes one idle connection of the handle least recently handed out.
  bool MakeRoom();
  // Says so when an error came from waiting at the total limit.
  errors::Error LimitError(errors::Error err) const;

  void SweepLoop(Clock::duration period);
  // Takes the tenant's entry out of the map if it still holds db.
  void RemoveIfCurrent(const std::string& tenant_id, const std::shared_ptr<sql::Database>& db);
  static void Retire(const std::shared_ptr<sql::Database>& db);

  const std::int64_t max_idle_;
  const std::int64_t max_open_;
  const std::chrono::nanoseconds lifetime_;
  const std::chrono::nanoseconds idle_timeout_;
  const std::int64_t total_limit_;
  const std::string backend_;
  const std::vector<std::string> session_setup_;
  const std::chrono::nanoseconds ping_timeout_;
  Now now_;
  DriverFor drivers_;

  const std::shared_ptr<sql::ConnBudget> budget_;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> conns_;
  bool closed_ = false;  // guarded by mu_

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;
  std::thread sweeper_;
};

std::shared_ptr<TenantPool> NewPool(PoolConfig cfg);

}  // namespace ovrin::tenant
