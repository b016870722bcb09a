#pragma once

// Creates tenants and prepares their databases: a whole new tenant on a
// freshly provisioned instance, or the memories schema of a tenant whose
// database already exists. Every step is timed, logged and observed.

#include <cstdint>
#include <memory>
#include <string>

#include "internal/domain/types.hpp"
#include "internal/metrics/metrics.hpp"
#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/repository/repository.hpp"
#include "internal/tenant/pool.hpp"
#include "internal/tenant/zero_client.hpp"

namespace ovrin::service {

struct ProvisionResult {
  std::string ID;  // JSON "id"
};

struct TenantServiceOptions {
  std::string autoModel;  // database-side embedding model; empty: none
  std::int64_t autoDims = 0;
  bool ftsEnabled = false;
  std::string dbFlavor;   // only "mysql" changes the schema
  // PostgreSQL tenants only: the text-search indexes and the HNSW index.
  bool pgTextIndexes = false;
  bool pgHNSWIndex = false;
  // The width of the vector column of tables created from now on, when the
  // service computes the embeddings (below 1: the default width).
  std::int64_t embedDims = 0;
};

class TenantService {
 public:
  // zero and pool may be null (provisioning off; no pool configured);
  // metrics may be null (nothing observed).
  TenantService(std::shared_ptr<repository::TenantRepo> tenants, std::shared_ptr<tenant::ZeroClient> zero,
                std::shared_ptr<tenant::TenantPool> pool, log::Logger logger,
                std::shared_ptr<const metrics::Metrics> metrics, TenantServiceOptions options);

  // A new tenant on a new instance; its ID is also its API key.
  errors::Result<ProvisionResult> Provision(const ctx::Context& ctx) const;
  // The memories schema in the tenant's database; safe to run again.
  errors::Status InitSchemaForTenant(const ctx::Context& ctx, const domain::Tenant& t) const;

 private:
  errors::Status initSchema(const ctx::Context& ctx, const domain::Tenant& t) const;

  std::shared_ptr<repository::TenantRepo> tenants_;
  std::shared_ptr<tenant::ZeroClient> zero_;
  std::shared_ptr<tenant::TenantPool> pool_;
  log::Logger logger_;
  std::shared_ptr<const metrics::Metrics> metrics_;
  TenantServiceOptions options_;
};

std::shared_ptr<TenantService> NewTenantService(std::shared_ptr<repository::TenantRepo> tenants,
                                                std::shared_ptr<tenant::ZeroClient> zero,
                                                std::shared_ptr<tenant::TenantPool> pool, log::Logger logger,
                                                std::shared_ptr<const metrics::Metrics> metrics,
                                                TenantServiceOptions options);

}  // namespace ovrin::service
