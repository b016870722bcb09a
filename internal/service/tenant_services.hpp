#pragma once

// A tenant's services over its database handle, built once: the memory
// repository, the one IngestService, the MemoryService given it, and what
// the tenant's vector column allows of the embedder. The REST and MCP
// handlers and the upload worker take them from one cache keyed by the
// handle.

#include <array>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "internal/domain/types.hpp"
#include "internal/embed/embedder.hpp"
#include "internal/llm/client.hpp"
#include "internal/platform/context/context.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/sql/database.hpp"
#include "internal/repository/repository.hpp"
#include "internal/service/ingest_service.hpp"
#include "internal/service/memory_service.hpp"
#include "internal/service/options.hpp"

namespace ovrin::service {

struct TenantServices {
  // The handle these serve (tenantSvcKey): writes gathered into one batch
  // share it.
  std::string key;
  std::shared_ptr<repository::MemoryRepo> repo;
  std::shared_ptr<IngestService> ingest;
  std::shared_ptr<MemoryService> memories;
  // The embedder the tenant's memories get (null: none, or its column has
  // another width), and why it was withheld; empty otherwise.
  std::shared_ptr<embed::Embedder> embedder;
  std::string embeddingMisfit;
};

// What every tenant's services are built from.
struct TenantServicesConfig {
  std::string backend;
  std::shared_ptr<embed::Embedder> embedder;  // may be null
  std::shared_ptr<llm::Client> llmClient;     // may be null
  std::string autoModel;
  bool ftsEnabled = false;
  IngestMode ingestMode;
  ServiceOptions serviceOptions;
  log::Logger logger = log::Default();
};

struct BuiltTenantServices {
  std::shared_ptr<const TenantServices> services;
  // False when the column width could not be read (the database is away):
  // the services serve the caller, not a cache.
  bool settled = false;
};

// Reads the tenant's column width under ctx.
BuiltTenantServices BuildTenantServices(const ctx::Context& ctx, const TenantServicesConfig& cfg,
                                        std::shared_ptr<sql::Database> db, const std::string& tenantID,
                                        std::string key);

// The key of a tenant's services: "<tenant>-0x<handle>", or "db-0x<handle>"
// without a tenant ID.
std::string tenantSvcKey(const domain::AuthInfo& info);

// Concurrent map of services by tenant, each for the tenant's current
// handle: a tenant whose handle the pool replaced gets services over the
// new one, and the old services (with their hold on the retired handle)
// go, so the map holds one entry per tenant. Lookups of different tenants
// meet only when they hash to the same shard.
class TenantServicesCache {
 public:
  explicit TenantServicesCache(TenantServicesConfig cfg) : cfg_(std::move(cfg)) {}

  // The tenant's services, built on first use for its database handle.
  std::shared_ptr<const TenantServices> Resolve(const domain::AuthInfo& info) const;

  [[nodiscard]] const TenantServicesConfig& Config() const { return cfg_; }

 private:
  // The services stored in slot under key, if that is what the slot holds.
  std::shared_ptr<const TenantServices> find(const std::string& slot, const std::string& key) const;
  void store(const std::string& slot, std::string key, std::shared_ptr<const TenantServices> svc) const;

  struct Entry {
    std::string key;
    std::shared_ptr<const TenantServices> svc;
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, Entry> entries;
  };
  static constexpr std::size_t kShards = 32;

  const TenantServicesConfig cfg_;
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace ovrin::service
