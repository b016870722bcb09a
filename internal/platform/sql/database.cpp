#include "internal/platform/sql/database.hpp"

#include <condition_variable>
#include <deque>
#include <atomic>
#include <mutex>
#include <optional>

#include "internal/platform/log/log.hpp"

namespace ovrin::sql {

using Clock = std::chrono::steady_clock;

namespace detail {

struct PooledConn {
  ConnBudget::Permit permit;  // first: given back only once conn is closed
  std::unique_ptr<Conn> conn;
  Clock::time_point created;
  Clock::time_point returned;  // when it last came back to the pool
};

struct Pool : std::enable_shared_from_this<Pool> {
  Pool(std::shared_ptr<Driver> d, std::string s, PoolOptions o)
      : driver(std::move(d)),
        dsn(std::move(s)),
        setup(std::move(o.session_setup)),
        setup_refused(setup.size(), false),
        budget(o.budget),
        options(std::move(o)) {}

  std::shared_ptr<Driver> driver;
  const std::string dsn;
  const std::vector<std::string> setup;  // the session setup statements
  std::vector<bool> setup_refused;       // guarded by mu
  const std::shared_ptr<ConnBudget> budget;  // may be null

  // Runs the session setup on a connection just opened. A statement the
  // server refuses is dropped for good, with one warning for the pool; a
  // failure that leaves the session in doubt fails the connect.
  errors::Status SetUp(const ctx::Context& ctx, Conn& conn);

  mutable std::mutex mu;
  std::condition_variable cv;
  PoolOptions options;
  std::deque<PooledConn> idle;  // most recently returned at the back
  std::atomic<int> idle_count{0};  // idle.size(), for readers without the lock
  void IdleChangedLocked() { idle_count.store(static_cast<int>(idle.size()), std::memory_order_relaxed); }
  int open = 0;                 // idle, lent out, or being opened
  int in_use = 0;
  std::int64_t wait_count = 0;
  bool closed = false;

  [[nodiscard]] int MaxIdleLocked() const {
    int n = options.max_idle;
    if (options.max_open > 0 && n > options.max_open) n = options.max_open;
    return n < 0 ? 0 : n;
  }

  [[nodiscard]] bool ExpiredLocked(const PooledConn& pc, Clock::time_point now) const {
    return options.max_lifetime.count() > 0 && now - pc.created >= options.max_lifetime;
  }

  // Drops idle connections beyond the idle limit; returns them for closing
  // outside the lock.
  std::vector<PooledConn> TrimIdleLocked() {
    std::vector<PooledConn> excess;
    const auto max_idle = static_cast<std::size_t>(MaxIdleLocked());
    while (idle.size() > max_idle) {
      excess.push_back(std::move(idle.front()));
      idle.pop_front();
      --open;
    }
    IdleChangedLocked();
    return excess;
  }

  // Which connection a borrower gets.
  enum class Pick {
    kAny,    // an idle one that still looks sound, else a new one
    kFresh,  // a newly opened one (taking an idle one's place under max_open)
  };
  errors::Result<std::shared_ptr<Lease>> Acquire(const ctx::Context& ctx, Pick pick = Pick::kAny);
  void Release(PooledConn pc);
};

// A connection lent out by the pool, given back when the last holder (a
// call, a Rows, a Tx) lets go.
struct Lease {
  Lease(std::shared_ptr<Pool> p, PooledConn c, bool was_idle)
      : pool(std::move(p)), pc(std::move(c)), reused(was_idle) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { pool->Release(std::move(pc)); }
  Conn& conn() { return *pc.conn; }

  std::shared_ptr<Pool> pool;
  PooledConn pc;
  bool reused;  // it had sat idle in the pool before this borrower
};

errors::Result<std::shared_ptr<Lease>> Pool::Acquire(const ctx::Context& ctx, Pick pick) {
  // Declared before the lock so that both end after it is released: closing
  // connections and withdrawing the wake-up (which takes mu) never happen
  // under it.
  std::vector<PooledConn> dropped;
  ctx::CancelRegistration wake;  // set up only when this call has to wait
  // Until when this call waits for a connection of its own at the budget's
  // limit (see below); set when it starts to.
  std::optional<Clock::time_point> own_wait_until;
  std::unique_lock lock(mu);
  // Closes the connections dropped so far, outside the lock; or, with none,
  // waits (until the given time, if any) for a change: a connection back,
  // the limit raised, the caller giving up. The loop then looks again.
  const auto awaitChange = [&](std::optional<Clock::time_point> until) {
    if (!dropped.empty()) {
      lock.unlock();
      dropped.clear();
      lock.lock();
      return;
    }
    ++wait_count;
    lock.unlock();
    wake = ctx.OnCancel([this] {
      { std::lock_guard guard(mu); }
      cv.notify_all();
    });
    lock.lock();
    if (ctx.Done()) return;
    if (until) {
      cv.wait_until(lock, *until);
    } else {
      cv.wait(lock);
    }
  };
  for (;;) {
    if (closed) return errors::Fail(ErrDBClosed);
    if (auto err = ctx.Err()) return errors::Fail(own_wait_until ? budget->LimitError(*err) : *err);

    const auto now = Clock::now();
    bool looked = false;  // the lock was let go to look at a connection
    while (pick == Pick::kAny && !idle.empty()) {
      PooledConn pc = std::move(idle.back());
      idle.pop_back();
      IdleChangedLocked();
      if (ExpiredLocked(pc, now)) {
        --open;
        dropped.push_back(std::move(pc));
        continue;
      }
      ++in_use;
      lock.unlock();
      dropped.clear();
      wake.Reset();
      // A server restart or a proxy's idle cut closes connections while they
      // sit here; one poll of the socket finds such before anything is sent
      // on them, so the borrower's statement goes to a sound one instead and
      // is never sent twice. One back for less than idle_check_after is taken
      // as it is: a busy connection is spared the system call, and a server
      // is not restarted in that time.
      if (now - pc.returned < options.idle_check_after || pc.conn->IdleIntact()) {
        return std::make_shared<Lease>(shared_from_this(), std::move(pc), true);
      }
      { PooledConn gone = std::move(pc); }  // closed, and its permit given back, outside the lock
      lock.lock();
      --in_use;
      --open;
      cv.notify_all();
      looked = true;
      break;
    }
    if (looked) continue;  // the pool may have closed meanwhile
    if (pick == Pick::kFresh && options.max_open > 0 && open >= options.max_open && !idle.empty()) {
      // The new connection takes the place of the oldest idle one.
      dropped.push_back(std::move(idle.front()));
      idle.pop_front();
      IdleChangedLocked();
      --open;
    }

    // At the shared budget's limit, a borrower whose database has
    // connections in use waits a moment for one of them instead of taking
    // another database's idle connection: its own statements end sooner
    // than a connection opens (a round trip or three, and a password
    // exchange that costs the client milliseconds of CPU), and the other
    // database keeps the connection its next statement needs. A search's
    // two legs then share one connection while connections are scarce. The
    // wait is short, so a borrower that holds the connection it waits for
    // (a statement run beside an open transaction) still gets one.
    if (budget && pick == Pick::kAny && in_use > 0 && budget->Full() &&
        (!own_wait_until || Clock::now() < *own_wait_until)) {
      if (!own_wait_until) {
        own_wait_until = Clock::now() + std::chrono::duration_cast<Clock::duration>(options.own_wait_at_limit);
      }
      awaitChange(own_wait_until);
      continue;
    }

    if (options.max_open <= 0 || open < options.max_open) {
      ++open;
      ++in_use;
      lock.unlock();
      dropped.clear();
      wake.Reset();
      ConnBudget::Permit permit;
      if (budget) {
        auto taken = budget->Take(ctx);
        if (!taken || !*taken) {
          lock.lock();
          --open;
          --in_use;
          lock.unlock();
          cv.notify_all();
          if (!taken) return errors::Fail(taken.error());
          // Something changed while this call waited for a permit: a
          // connection of its own may have come back meanwhile.
          lock.lock();
          continue;
        }
        permit = std::move(*taken);
      }
      auto conn = driver->Open(ctx, dsn);
      if (conn) {
        if (auto st = SetUp(ctx, **conn); !st) conn = errors::Fail(st.error());
      }
      if (!conn) {
        lock.lock();
        --open;
        --in_use;
        lock.unlock();
        cv.notify_all();
        return errors::Fail(conn.error());
      }
      return std::make_shared<Lease>(shared_from_this(),
                                     PooledConn{std::move(permit), std::move(*conn), Clock::now(), {}}, false);
    }

    // Every connection is lent out: wait for one to come back, for the
    // limit to rise, or for the caller to give up.
    awaitChange(std::nullopt);
  }
}

errors::Status Pool::SetUp(const ctx::Context& ctx, Conn& conn) {
  for (std::size_t i = 0; i < setup.size(); ++i) {
    {
      std::lock_guard lock(mu);
      if (setup_refused[i]) continue;
    }
    // The simple protocol: a setting is no statement worth preparing.
    auto st = conn.ExecScript(ctx, setup[i]);
    if (st) continue;
    // A server error alone leaves the session sound (an unknown setting,
    // a server that lacks the feature); anything else does not.
    if (conn.Broken() || st.error().As<ServerError>() == nullptr) return st;
    bool first = false;
    {
      std::lock_guard lock(mu);
      first = !setup_refused[i];
      setup_refused[i] = true;
    }
    if (first) log::Default().Warn("session setting refused", {{"statement", setup[i]}, {"error", st.error()}});
  }
  return {};
}

void Pool::Release(PooledConn pc) {
  PooledConn to_close;
  bool kept = false;
  {
    std::lock_guard lock(mu);
    --in_use;
    const auto now = Clock::now();
    const bool keep = !closed && !pc.conn->Broken() && !ExpiredLocked(pc, now) &&
                      static_cast<int>(idle.size()) < MaxIdleLocked();
    if (keep) {
      pc.returned = now;
      idle.push_back(std::move(pc));
      IdleChangedLocked();
      kept = true;
    } else {
      --open;
      to_close = std::move(pc);
    }
  }
  cv.notify_all();
  // Whoever waits for a permit of the shared budget may now make room.
  if (kept && budget) budget->Notify();
  // to_close goes out of scope here, closing its connection outside the lock.
}

}  // namespace detail

namespace {

errors::Status CheckContext(const ctx::Context& ctx) {
  if (auto err = ctx.Err()) return errors::Fail(*err);
  return {};
}

}  // namespace

// --- Database ---------------------------------------------------------------

std::shared_ptr<Database> Database::Open(std::shared_ptr<Driver> driver, std::string dsn,
                                         PoolOptions options) {
  auto pool = std::make_shared<detail::Pool>(std::move(driver), std::move(dsn), options);
  return std::shared_ptr<Database>(new Database(std::move(pool)));
}

Database::~Database() { (void)Close(); }

void Database::SetMaxOpenConns(int n) {
  std::vector<detail::PooledConn> excess;
  {
    std::lock_guard lock(pool_->mu);
    pool_->options.max_open = n;
    excess = pool_->TrimIdleLocked();
  }
  pool_->cv.notify_all();
}

void Database::SetMaxIdleConns(int n) {
  std::vector<detail::PooledConn> excess;
  {
    std::lock_guard lock(pool_->mu);
    pool_->options.max_idle = n;
    excess = pool_->TrimIdleLocked();
  }
}

void Database::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  std::lock_guard lock(pool_->mu);
  pool_->options.max_lifetime = d;
}

errors::Status Database::Ping(const ctx::Context& ctx) {
  if (auto st = CheckContext(ctx); !st) return st;
  auto lease = pool_->Acquire(ctx);
  if (!lease) return errors::Fail(lease.error());
  if (const auto trust = pool_->options.ping_trusts_recent_use; trust.count() > 0 && (*lease)->reused &&
      Clock::now() - (*lease)->pc.returned < trust && (*lease)->conn().IdleIntact()) {
    return {};
  }
  auto st = (*lease)->conn().Ping(ctx);
  if (st || !(*lease)->reused || !(*lease)->conn().Broken() || ctx.Done()) return st;
  // An idle connection that broke under the ping had gone bad before its
  // socket showed it. A ping changes nothing, so unlike a statement it may
  // run again: once, on a new connection, which answers for the database.
  lease->reset();
  auto fresh = pool_->Acquire(ctx, detail::Pool::Pick::kFresh);
  if (!fresh) return errors::Fail(fresh.error());
  return (*fresh)->conn().Ping(ctx);
}

errors::Result<std::int64_t> Database::Exec(const ctx::Context& ctx, std::string_view query, Args args) {
  return Exec(ctx, query, std::span<const Value>(args.begin(), args.size()));
}

errors::Result<std::int64_t> Database::Exec(const ctx::Context& ctx, std::string_view query,
                                            std::span<const Value> args) {
  auto lease = pool_->Acquire(ctx);
  if (!lease) return errors::Fail(lease.error());
  return (*lease)->conn().Exec(ctx, query, args);
}

errors::Result<Rows> Database::Query(const ctx::Context& ctx, std::string_view query, Args args) {
  return Query(ctx, query, std::span<const Value>(args.begin(), args.size()));
}

errors::Result<Rows> Database::Query(const ctx::Context& ctx, std::string_view query,
                                     std::span<const Value> args) {
  auto lease = pool_->Acquire(ctx);
  if (!lease) return errors::Fail(lease.error());
  auto source = (*lease)->conn().Query(ctx, query, args);
  if (!source) return errors::Fail(source.error());
  return Rows(std::move(*source), std::move(*lease));
}

namespace {

errors::Result<Row> FirstRow(errors::Result<Rows> rows) {
  if (!rows) return errors::Fail(rows.error());
  auto has = rows->Next();
  if (!has) return errors::Fail(has.error());
  if (!*has) return errors::Fail(ErrNoRows);
  Row row = rows->Current();
  if (auto st = rows->Close(); !st) return errors::Fail(st.error());
  return row;
}

}  // namespace

errors::Result<Row> Database::QueryRow(const ctx::Context& ctx, std::string_view query, Args args) {
  return FirstRow(Query(ctx, query, args));
}

errors::Result<Row> Database::QueryRow(const ctx::Context& ctx, std::string_view query,
                                       std::span<const Value> args) {
  return FirstRow(Query(ctx, query, args));
}

errors::Status Database::ExecScript(const ctx::Context& ctx, std::string_view script) {
  auto lease = pool_->Acquire(ctx);
  if (!lease) return errors::Fail(lease.error());
  return (*lease)->conn().ExecScript(ctx, script);
}

errors::Result<Tx> Database::Begin(const ctx::Context& ctx) {
  auto lease = pool_->Acquire(ctx);
  if (!lease) return errors::Fail(lease.error());
  if (auto st = (*lease)->conn().Begin(ctx); !st) return errors::Fail(st.error());
  return Tx(std::move(*lease));
}

int Database::CloseIdle(int n) {
  std::vector<detail::PooledConn> closing;
  {
    std::lock_guard lock(pool_->mu);
    while (n-- > 0 && !pool_->idle.empty()) {
      closing.push_back(std::move(pool_->idle.front()));
      pool_->idle.pop_front();
      --pool_->open;
    }
    pool_->IdleChangedLocked();
  }
  pool_->cv.notify_all();
  const int closed = static_cast<int>(closing.size());
  closing.clear();
  return closed;
}

errors::Status Database::Close() {
  std::deque<detail::PooledConn> idle;
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->closed) return {};
    pool_->closed = true;
    idle.swap(pool_->idle);
    pool_->IdleChangedLocked();
    pool_->open -= static_cast<int>(idle.size());
  }
  pool_->cv.notify_all();
  return {};  // idle connections close as `idle` goes out of scope
}

int Database::IdleHint() const { return pool_->idle_count.load(std::memory_order_relaxed); }

Database::Stats Database::GetStats() const {
  std::lock_guard lock(pool_->mu);
  return Stats{pool_->open, pool_->in_use, static_cast<int>(pool_->idle.size()), pool_->wait_count};
}

// --- Rows ------------------------------------------------------------------

Rows::Rows(std::unique_ptr<RowSource> source, std::shared_ptr<detail::Lease> lease)
    : source_(std::move(source)), lease_(std::move(lease)) {}

Rows::Rows(Rows&&) noexcept = default;

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    (void)Close();
    source_ = std::move(other.source_);
    lease_ = std::move(other.lease_);
  }
  return *this;
}

Rows::~Rows() { (void)Close(); }

const std::vector<std::string>& Rows::Columns() const {
  static const std::vector<std::string> kNone;
  return source_ ? source_->Columns() : kNone;
}

errors::Result<bool> Rows::Next() {
  if (!source_) return false;
  auto has = source_->Next();
  if (!has || !*has) {
    auto closed = Close();
    if (!has) return has;
    if (!closed) return errors::Fail(closed.error());
  }
  return has;
}

Row Rows::Current() const { return Row(source_ ? source_->Row() : std::vector<Value>{}); }

const std::vector<Value>& Rows::CurrentValues() const {
  static const std::vector<Value> kNone;
  return source_ ? source_->Row() : kNone;
}

errors::Status Rows::Close() {
  errors::Status st;
  if (source_) {
    st = source_->Close();
    source_.reset();
  }
  lease_.reset();
  return st;
}

// --- Tx --------------------------------------------------------------------

Tx::Tx(std::shared_ptr<detail::Lease> lease) : lease_(std::move(lease)) {}

Tx::Tx(Tx&& other) noexcept : lease_(std::move(other.lease_)), done_(other.done_) {
  other.done_ = true;
}

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    if (!done_) (void)Rollback(ctx::Context::Background());
    lease_ = std::move(other.lease_);
    done_ = other.done_;
    other.done_ = true;
  }
  return *this;
}

Tx::~Tx() {
  if (!done_) {
    // The caller's context may have ended already; the rollback still gets
    // a bounded chance to run.
    auto bounded = ctx::WithTimeout(ctx::Context::Background(), std::chrono::seconds(10));
    (void)Rollback(bounded.context);
  }
}

errors::Result<std::int64_t> Tx::Exec(const ctx::Context& ctx, std::string_view query, Args args) {
  return Exec(ctx, query, std::span<const Value>(args.begin(), args.size()));
}

errors::Result<std::int64_t> Tx::Exec(const ctx::Context& ctx, std::string_view query,
                                      std::span<const Value> args) {
  if (done_) return errors::Fail(ErrTxDone);
  return lease_->conn().Exec(ctx, query, args);
}

errors::Result<Rows> Tx::Query(const ctx::Context& ctx, std::string_view query, Args args) {
  return Query(ctx, query, std::span<const Value>(args.begin(), args.size()));
}

errors::Result<Rows> Tx::Query(const ctx::Context& ctx, std::string_view query,
                               std::span<const Value> args) {
  if (done_) return errors::Fail(ErrTxDone);
  auto source = lease_->conn().Query(ctx, query, args);
  if (!source) return errors::Fail(source.error());
  return Rows(std::move(*source), lease_);
}

errors::Result<Row> Tx::QueryRow(const ctx::Context& ctx, std::string_view query, Args args) {
  return FirstRow(Query(ctx, query, args));
}

errors::Result<Row> Tx::QueryRow(const ctx::Context& ctx, std::string_view query,
                                 std::span<const Value> args) {
  return FirstRow(Query(ctx, query, args));
}

errors::Result<std::vector<std::int64_t>> Tx::ExecBatch(const ctx::Context& ctx, std::string_view query,
                                                        std::span<const std::vector<Value>> arg_lists) {
  if (done_) return errors::Fail(ErrTxDone);
  return lease_->conn().ExecBatch(ctx, query, arg_lists);
}

errors::Status Tx::Commit(const ctx::Context& ctx) {
  if (done_) return errors::Fail(ErrTxDone);
  done_ = true;
  auto st = lease_->conn().Commit(ctx);
  lease_.reset();
  return st;
}

errors::Status Tx::Rollback(const ctx::Context& ctx) {
  if (done_) return errors::Fail(ErrTxDone);
  done_ = true;
  auto st = lease_->conn().Rollback(ctx);
  lease_.reset();
  return st;
}

}  // namespace ovrin::sql
