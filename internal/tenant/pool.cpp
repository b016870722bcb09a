#include "internal/tenant/pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "internal/platform/sql/mysql/driver.hpp"
#include "internal/platform/sql/postgres/driver.hpp"
#include "internal/platform/sql/sqlite/cjk_tokenizer.hpp"
#include "internal/platform/sql/sqlite/driver.hpp"

namespace ovrin::tenant {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds kPingTrustsRecentUse{1};

template <class T>
T OrDefault(T value, T fallback) {
  return value == T{} ? fallback : value;
}

std::shared_ptr<sql::Driver> DefaultDriverFor(std::string_view backend) {
  static const auto postgres = sql::postgres::NewDriver();
  static const auto stova = sql::postgres::NewDriver({.binary_results = false});
  static const auto mysql = sql::mysql::NewDriver();
  if (backend == "postgres") return postgres;
  return backend == "stova" ? stova : mysql;
}

// SQLite's driver is the pool's own: it opens files of its directory only.
TenantPool::DriverFor DefaultDrivers(std::string_view backend, const std::string& sqlite_dir) {
  if (backend == "sqlite") {
    return [d = sql::sqlite::NewDriver({.directory = sqlite_dir, .hook = sql::sqlite::RegisterCjkTokenizer})](std::string_view) { return d; };
  }
  return DefaultDriverFor;
}

}  // namespace

std::vector<std::string> SearchSessionSetup(std::string_view backend, bool pg_hnsw_index, std::int64_t ef_search) {
  if (backend != "stova" && backend != "postgres") return {};
  // plan_cache_mode: the service prepares its statements, and after five
  // runs PostgreSQL may switch a statement to a generic plan made without
  // the parameter values. For a keyword search that plan cannot know the
  // word is rare: it walks the newest memories testing each one instead of
  // asking the trigram index (9.9 ms instead of 0.26 ms at 10,000 rows, 93
  // ms at 100,000). For the filtered vector search it assumes an average
  // agent (about 1 % of the rows), so for an agent holding 10 % it keeps
  // the exact plan: 155 ms instead of 3 ms on the index at 100,000 rows.
  // Custom plans cost a fraction of a millisecond of planning each, and
  // only statements with parameters are planned again.
  const std::string custom_plans = "SET plan_cache_mode = force_custom_plan";
  if (backend == "postgres" && !pg_hnsw_index) return {custom_plans};
  // Without iterative scans a filtered search gets only what survives the
  // filter among the first ef_search candidates: often fewer rows than asked
  // for, sometimes none. strict_order keeps the rows in distance order
  // (relaxed_order would not). Both are session settings: a rollback does
  // not undo them, and nothing else in the service changes them, so every
  // statement on the connection runs with them, as intended. A server
  // without them refuses the statements and the pool goes on without.
  //
  // random_page_cost: the planner costs an HNSW scan as random reads of the
  // graph, and the exact plan (the rows of a filter column's btree index,
  // then a sort) as if each row's distance were free, while in truth each
  // means reading and decompressing a 6 KB vector. At the default of 4 it
  // takes the exact plan for filters that keep 10 % or even 25 % of 100,000
  // rows, 3 to 30 times slower than the index; at 1.1, the usual value for
  // data in memory or on SSDs, it takes the index there and still takes the
  // exact plan for selective filters, where the exact plan is the faster.
  // Plans change, results do not (only the index's approximation).
  return {"SET hnsw.iterative_scan = strict_order",
          fmt::format("SET hnsw.ef_search = {}", ef_search < 1 ? 100 : ef_search),
          "SET random_page_cost = 1.1", custom_plans};
}

TenantPool::TenantPool(PoolConfig cfg, Now now, DriverFor drivers, Clock::duration sweep_period)
    : max_idle_(OrDefault<std::int64_t>(cfg.MaxIdle, 5)),
      max_open_(OrDefault<std::int64_t>(cfg.MaxOpen, 10)),
      lifetime_(OrDefault<std::chrono::nanoseconds>(cfg.Lifetime, 30min)),
      idle_timeout_(OrDefault<std::chrono::nanoseconds>(cfg.IdleTimeout, 10min)),
      total_limit_(cfg.TotalLimit < 1 ? 200 : std::min<std::int64_t>(cfg.TotalLimit, 1'000'000)),
      backend_(cfg.Backend.empty() ? "tidb" : cfg.Backend),
      session_setup_(SearchSessionSetup(backend_, cfg.PGHNSWIndex, cfg.HNSWEfSearch)),
      ping_timeout_(OrDefault<std::chrono::nanoseconds>(cfg.PingTimeout, 5s)),
      now_(std::move(now)),
      drivers_(drivers ? std::move(drivers) : DefaultDrivers(backend_, cfg.SQLiteDir)),
      budget_(sql::ConnBudget::New(static_cast<int>(total_limit_))) {
  budget_->SetMakeRoom([this] { return MakeRoom(); });
  sweeper_ = std::thread([this, sweep_period] { SweepLoop(sweep_period); });
}

TenantPool::~TenantPool() { Close(); }

errors::Result<std::shared_ptr<sql::Database>> TenantPool::Get(const ctx::Context& ctx,
                                                               std::string_view tenant_id,
                                                               std::string_view dsn) {
  const std::string id(tenant_id);
  // One bound for the check and, when needed, the fresh open: a frozen
  // server costs the caller at most ping_timeout_, not twice that.
  const auto bounded = ctx::WithTimeout(ctx, ping_timeout_);
  struct EndTimer {
    const std::function<void()>& cancel;
    ~EndTimer() { cancel(); }
  } end_timer{bounded.cancel};
  const ctx::Context& check_ctx = bounded.context;

  std::shared_ptr<sql::Database> cached;
  std::shared_ptr<Opening> opening;
  {
    std::shared_lock lock(mu_);
    if (auto it = conns_.find(id); it != conns_.end()) {
      cached = it->second.db;
      opening = it->second.opening;
    }
  }
  if (opening) return AwaitOpening(check_ctx, *opening);
  if (cached) {
    auto st = cached->Ping(check_ctx);
    if (st) {
      std::unique_lock lock(mu_);
      if (auto it = conns_.find(id); it != conns_.end() && it->second.db) {
        it->second.last_used = now_();
        return it->second.db;
      }
      return cached;
    }
    // A check that ran out of time learnt nothing certain about the handle,
    // which others may be using this very moment: its caller gave up, or the
    // server (or the wait for a free connection) is slow. Replacing the
    // handle then would only add connections to a server already behind;
    // connections a time-out left in doubt are dropped one by one anyway.
    if (ctx.Done() || errors::Is(st.error(), ctx::ErrDeadlineExceeded) ||
        errors::Is(st.error(), ctx::ErrCanceled)) {
      return errors::Fail(LimitError(st.error()));
    }
    // Gone away: new callers get a fresh handle.
    RemoveIfCurrent(id, cached);
    Retire(cached);
  }
  return Open(check_ctx, id, dsn);
}

TenantPool::Opened TenantPool::Open(const ctx::Context& ctx, const std::string& tenant_id, std::string_view dsn) {
  std::shared_ptr<Opening> opening;
  {
    std::unique_lock lock(mu_);
    if (closed_) return errors::Fail(sql::ErrDBClosed);
    if (auto it = conns_.find(tenant_id); it != conns_.end()) {
      if (it->second.db) {
        it->second.last_used = now_();
        return it->second.db;
      }
      // Another caller opens this tenant right now: its outcome is ours.
      opening = it->second.opening;
      lock.unlock();
      return AwaitOpening(ctx, *opening);
    }
    opening = std::make_shared<Opening>();
    conns_.emplace(tenant_id, Entry{nullptr, now_(), opening});
  }

  // Outside the lock: connecting takes a round trip or more, and may wait
  // for a connection to come free; other tenants go on meanwhile.
  Opened result = OpenHandle(ctx, dsn);
  std::shared_ptr<sql::Database> unclaimed;  // opened for a pool that let the tenant go meanwhile
  {
    std::unique_lock lock(mu_);
    auto it = conns_.find(tenant_id);
    const bool mine = it != conns_.end() && it->second.opening == opening;
    if (mine && result) {
      it->second = Entry{*result, now_(), nullptr};
    } else if (mine) {
      conns_.erase(it);
    } else if (result) {
      unclaimed = *result;
      if (closed_) result = errors::Fail(sql::ErrDBClosed);
    }
  }
  if (unclaimed) {
    // Removed while it opened: its callers keep it, nobody else gets it. At
    // shutdown nobody gets it at all.
    if (result) {
      Retire(unclaimed);
    } else {
      (void)unclaimed->Close();
    }
  }
  {
    std::lock_guard lock(opening->mu);
    opening->result = result;
    opening->done = true;
  }
  opening->cv.notify_all();
  return result;
}

TenantPool::Opened TenantPool::AwaitOpening(const ctx::Context& ctx, Opening& opening) {
  // Set up before taking the lock: an ended context runs it at once.
  ctx::CancelRegistration wake = ctx.OnCancel([&opening] {
    { std::lock_guard guard(opening.mu); }
    opening.cv.notify_all();
  });
  std::unique_lock lock(opening.mu);
  opening.cv.wait(lock, [&] { return opening.done || ctx.Done(); });
  if (opening.done) return opening.result;
  lock.unlock();
  return errors::Fail(ctx.Err().value_or(ctx::ErrCanceled));
}

TenantPool::Opened TenantPool::OpenHandle(const ctx::Context& ctx, std::string_view dsn) {
  auto driver = drivers_(backend_);
  if (auto st = driver->CheckDSN(dsn); !st) return errors::Fail(st.error());
  auto db = sql::Database::Open(std::move(driver), std::string(dsn),
                                {.max_open = static_cast<int>(max_open_),
                                 .max_idle = static_cast<int>(max_idle_),
                                 .max_lifetime = lifetime_,
                                 // Every request pings its tenant's handle first; on a busy
                                 // handle the socket check answers that without a round trip.
                                 .ping_trusts_recent_use = kPingTrustsRecentUse,
                                 .session_setup = session_setup_,
                                 .budget = budget_});
  if (auto st = db->Ping(ctx); !st) {
    (void)db->Close();
    return errors::Fail(LimitError(st.error()));
  }
  return db;
}

errors::Error TenantPool::LimitError(errors::Error err) const {
  if (err.As<sql::ConnLimitReached>() == nullptr) return err;
  return errors::Wrap(fmt::format("tenant pool: total limit {} reached", total_limit_), std::move(err));
}

bool TenantPool::MakeRoom() {
  // One pass under the shared lock for the handle handed out longest ago
  // among those with an idle connection; its lock is taken only after ours
  // is let go. Another borrower may take that connection first: then the
  // next candidate is looked for, a few times at most.
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string tenant_id;
    std::shared_ptr<sql::Database> db;
    {
      std::shared_lock lock(mu_);
      const Entry* lru = nullptr;
      const std::string* lru_id = nullptr;
      for (const auto& [id, entry] : conns_) {
        if (entry.db && entry.db->IdleHint() > 0 && (lru == nullptr || entry.last_used < lru->last_used)) {
          lru = &entry;
          lru_id = &id;
        }
      }
      if (lru == nullptr) return false;
      tenant_id = *lru_id;
      db = lru->db;
    }
    if (db->CloseIdle(1) == 0) continue;
    // A handle left with no connection at all is retired: the tenant opens
    // afresh when it comes back.
    if (db->GetStats().open == 0) {
      RemoveIfCurrent(tenant_id, db);
      Retire(db);
    }
    return true;
  }
  return false;
}

void TenantPool::RemoveIfCurrent(const std::string& tenant_id, const std::shared_ptr<sql::Database>& db) {
  std::unique_lock lock(mu_);
  if (auto it = conns_.find(tenant_id); it != conns_.end() && it->second.db == db) conns_.erase(it);
}

void TenantPool::Retire(const std::shared_ptr<sql::Database>& db) {
  // No idle connection stays open; those still lent out close when they come
  // back, and the handle itself closes when its last holder lets go.
  db->SetMaxIdleConns(0);
}

void TenantPool::Remove(std::string_view tenant_id) {
  std::shared_ptr<sql::Database> db;
  {
    std::unique_lock lock(mu_);
    auto it = conns_.find(std::string(tenant_id));
    if (it == conns_.end()) return;
    // An opening in progress is dropped too: what it opens is not cached.
    db = std::move(it->second.db);
    conns_.erase(it);
  }
  if (db) Retire(db);
}

void TenantPool::Sweep() {
  std::vector<std::shared_ptr<sql::Database>> idle;
  {
    std::unique_lock lock(mu_);
    const auto cutoff = now_() - idle_timeout_;
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->second.db && it->second.last_used < cutoff) {
        idle.push_back(std::move(it->second.db));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& db : idle) Retire(db);
}

void TenantPool::SweepLoop(Clock::duration period) {
  std::unique_lock lock(stop_mu_);
  while (!stop_cv_.wait_for(lock, period, [this] { return stopped_; })) {
    lock.unlock();
    Sweep();
    lock.lock();
  }
}

void TenantPool::Close() {
  {
    std::lock_guard lock(stop_mu_);
    stopped_ = true;
  }
  stop_cv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
  // Handles outlive the pool in their holders' hands; from now on they only
  // take and give back permits.
  budget_->ClearMakeRoom();
  std::unordered_map<std::string, Entry> old;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    old.swap(conns_);
  }
  for (auto& [id, entry] : old) {
    if (entry.db) (void)entry.db->Close();
  }
}

std::size_t TenantPool::Size() const {
  std::shared_lock lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(conns_.begin(), conns_.end(), [](const auto& kv) { return kv.second.db != nullptr; }));
}

std::shared_ptr<TenantPool> NewPool(PoolConfig cfg) { return std::make_shared<TenantPool>(std::move(cfg)); }

}  // namespace ovrin::tenant
