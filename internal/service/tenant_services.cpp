/*
 * Assembles one tenant's services around its database handle and keeps them for later requests.
 * Resolve derives a slot and a key, asks find, and on a miss calls BuildTenantServices, then store
 * if the result is settled. No shard lock is held while building, so simultaneous first requests
 * may each build a set, and the last one stored stays in the cache.
 */
#include "internal/service/tenant_services.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "internal/service/embedding_fit.hpp"

namespace ovrin::service {

namespace {

// How long the first request of a tenant handle waits for its column width.
constexpr auto kColumnWidthReadTimeout = std::chrono::seconds(5);

}  // namespace

BuiltTenantServices BuildTenantServices(const ctx::Context& ctx, const TenantServicesConfig& cfg,
                                        std::shared_ptr<sql::Database> db, const std::string& tenantID,
                                        std::string key) {
  auto repo = repository::NewMemoryRepo(cfg.backend, std::move(db), cfg.autoModel, cfg.ftsEnabled);
  TenantEmbedding embedding = FitTenantEmbedding(ctx, *repo, cfg.embedder, cfg.autoModel, tenantID, cfg.logger);
  auto svc = std::make_shared<TenantServices>();
  svc->key = std::move(key);
  svc->repo = repo;
  // Both services get the embedder that FitTenantEmbedding returned, not cfg.embedder, so a misfit
  // applies to ingest and direct writes alike.
  svc->ingest = NewIngestService(repo, cfg.llmClient, embedding.embedder, cfg.autoModel, cfg.ingestMode,
                                 cfg.serviceOptions);
  svc->memories =
      std::make_shared<MemoryService>(repo, embedding.embedder, cfg.autoModel, svc->ingest, cfg.serviceOptions);
  // Moved only now: the two services above needed their own copies first.
  svc->embedder = std::move(embedding.embedder);
  svc->embeddingMisfit = std::move(embedding.misfit);
  return {.services = std::move(svc), .settled = embedding.settled};
}

std::string tenantSvcKey(const domain::AuthInfo& info) {
  const void* handle = info.TenantDB.get();
  if (!info.TenantID.empty()) return fmt::format("{}-{}", info.TenantID, handle);
  return fmt::format("db-{}", handle);
}

std::shared_ptr<const TenantServices> TenantServicesCache::find(const std::string& slot,
                                                                const std::string& key) const {
  const Shard& shard = shards_[std::hash<std::string>{}(slot) % kShards];
  std::shared_lock lock(shard.mu);
  const auto it = shard.entries.find(slot);
  // A slot filled for another handle counts as a miss; its entry stays until store overwrites it.
  return it == shard.entries.end() || it->second.key != key ? nullptr : it->second.svc;
}

void TenantServicesCache::store(const std::string& slot, std::string key,
                                std::shared_ptr<const TenantServices> svc) const {
  Shard& shard = shards_[std::hash<std::string>{}(slot) % kShards];
  std::shared_ptr<const TenantServices> replaced;  // let go outside the lock
  std::unique_lock lock(shard.mu);
  Entry& entry = shard.entries[slot];
  // Taken out before the assignment below, which would otherwise drop the old reference under the
  // lock. Being declared before the lock, replaced is destroyed after the unlock.
  replaced = std::move(entry.svc);
  entry = Entry{std::move(key), std::move(svc)};
}

std::shared_ptr<const TenantServices> TenantServicesCache::Resolve(const domain::AuthInfo& info) const {
  std::string key = tenantSvcKey(info);
  // With a tenant ID the slot outlives the handle: "t1" moving from 0xa0 to 0xb0 keeps slot "t1"
  // while its key changes from "t1-0xa0" to "t1-0xb0", so find misses and store replaces the
  // entry.
  const std::string slot = info.TenantID.empty() ? key : info.TenantID;
  if (auto hit = find(slot, key)) return hit;
  // The width of the tenant's vector column, read once per handle.
  const ctx::CancelableContext widthCtx = ctx::WithTimeout(ctx::Context::Background(), kColumnWidthReadTimeout);
  // The key is copied here because store still needs it.
  BuiltTenantServices built = BuildTenantServices(widthCtx.context, cfg_, info.TenantDB, info.TenantID, key);
  // Unread (the database is away): these serve this request, the next one
  // reads again.
  if (built.settled) store(slot, std::move(key), built.services);
  return built.services;
}

}  // namespace ovrin::service
