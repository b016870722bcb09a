/*
 * Puts a map of tenant rows with expiry times in front of another tenant repository. GetByID
 * answers from the map under a shared lock; on a miss it asks the inner repository with no lock
 * held, then stores an active row under an exclusive lock. The two update methods write first and
 * drop the row afterwards, so the next read goes to the inner repository. Lookups by name pass
 * straight through.
 */
#include "internal/repository/tenant_cache.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace ovrin::repository {

namespace {

using Clock = std::chrono::steady_clock;

class CachedTenantRepo final : public TenantRepo {
 public:
  CachedTenantRepo(std::shared_ptr<TenantRepo> inner, TenantCacheOptions options)
      : inner_(std::move(inner)), options_(std::move(options)) {
    if (!options_.now) options_.now = [] { return Clock::now(); };
  }

  Status Create(const ctx::Context& ctx, const domain::Tenant& t) override {
    Forget(t.ID);
    return inner_->Create(ctx, t);
  }

  Result<domain::Tenant> GetByID(const ctx::Context& ctx, std::string_view id) override {
    // Read once, before the inner call, so a row's lifetime counts from the start of its read and
    // a slow read does not lengthen it.
    const auto now = options_.now();
    {
      std::shared_lock lock(mu_);
      // The row is copied out while the lock is held. A row whose expiry equals now is already a
      // miss.
      if (auto it = rows_.find(id); it != rows_.end() && now < it->second.expires) return it->second.row;
    }
    auto row = inner_->GetByID(ctx, id);
    if (row && row->Status == domain::kTenantActive) Remember(*row, now);
    return row;
  }

  Result<domain::Tenant> GetByName(const ctx::Context& ctx, std::string_view name) override {
    return inner_->GetByName(ctx, name);
  }

  Status UpdateSchemaVersion(const ctx::Context& ctx, std::string_view id, std::int64_t version) override {
    auto st = inner_->UpdateSchemaVersion(ctx, id, version);
    // Runs whether or not the write succeeded, since a failed call may still have changed the row.
    Forget(id);
    return st;
  }

  Status UpdateStatus(const ctx::Context& ctx, std::string_view id, std::string_view status) override {
    auto st = inner_->UpdateStatus(ctx, id, status);
    Forget(id);
    return st;
  }

 private:
  struct Entry {
    domain::Tenant row;
    Clock::time_point expires;
  };
  // With is_transparent and equal_to<>, find takes a string_view without building a std::string
  // for each lookup.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void Remember(const domain::Tenant& row, Clock::time_point now) {
    std::unique_lock lock(mu_);
    if (rows_.size() >= options_.max_entries) {
      // Expired rows are swept only when the map is full, so the full scan is not paid on every
      // store.
      std::erase_if(rows_, [now](const auto& kv) { return kv.second.expires <= now; });
      if (rows_.size() >= options_.max_entries) return;  // every entry is fresh: read through
    }
    rows_.insert_or_assign(row.ID, Entry{row, now + options_.ttl});
  }

  void Forget(std::string_view id) {
    std::unique_lock lock(mu_);
    if (auto it = rows_.find(id); it != rows_.end()) rows_.erase(it);
  }

  const std::shared_ptr<TenantRepo> inner_;
  TenantCacheOptions options_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> rows_;
};

}  // namespace

std::shared_ptr<TenantRepo> NewCachedTenantRepo(std::shared_ptr<TenantRepo> inner, TenantCacheOptions options) {
  if (options.ttl.count() <= 0 || options.max_entries == 0) return inner;
  return std::make_shared<CachedTenantRepo>(std::move(inner), std::move(options));
}

}  // namespace ovrin::repository
