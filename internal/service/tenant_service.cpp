// TEMPORARY STUB (replaced by the real implementation at merge)
#include "internal/service/tenant_service.hpp"
#include "internal/tenant/dsn.hpp"
#include "internal/service/tenant_schema.hpp"
namespace ovrin::service {
TenantService::TenantService(std::shared_ptr<repository::TenantRepo> tenants, std::shared_ptr<tenant::ZeroClient> zero,
                             std::shared_ptr<tenant::TenantPool> pool, log::Logger logger,
                             std::shared_ptr<const metrics::Metrics> metrics, TenantServiceOptions options)
    : tenants_(std::move(tenants)), zero_(std::move(zero)), pool_(std::move(pool)), logger_(std::move(logger)),
      metrics_(std::move(metrics)), options_(std::move(options)) {}
errors::Result<ProvisionResult> TenantService::Provision(const ctx::Context&) const { return errors::Fail("stub"); }
errors::Status TenantService::InitSchemaForTenant(const ctx::Context& ctx, const domain::Tenant& t) const { return initSchema(ctx, t); }
errors::Status TenantService::initSchema(const ctx::Context& ctx, const domain::Tenant& t) const {
  auto dsn = tenant::DSNForBackend(t, pool_->Backend());
  if (!dsn) return errors::Fail(dsn.error());
  auto db = pool_->Get(ctx, t.ID, *dsn);
  if (!db) return errors::Fail(db.error());
  auto steps = MemorySchemaSteps({.backend = pool_->Backend(), .flavor = options_.dbFlavor == "mysql" ? "mysql" : "tidb", .autoModel = options_.autoModel, .autoDims = options_.autoDims, .ftsEnabled = options_.ftsEnabled});
  auto out = RunSchemaSteps(ctx, **db, steps);
  if (!out.empty() && !out.back().result && !out.back().tolerated) return errors::Fail(out.back().result.error());
  return {};
}
std::shared_ptr<TenantService> NewTenantService(std::shared_ptr<repository::TenantRepo> tenants, std::shared_ptr<tenant::ZeroClient> zero,
                                                std::shared_ptr<tenant::TenantPool> pool, log::Logger logger,
                                                std::shared_ptr<const metrics::Metrics> metrics, TenantServiceOptions options) {
  return std::make_shared<TenantService>(std::move(tenants), std::move(zero), std::move(pool), std::move(logger), std::move(metrics), std::move(options));
}
}
namespace ovrin::tenant {
ZeroClient::ZeroClient(std::string baseURL, http::ClientOptions options) : baseURL_(std::move(baseURL)), http_(std::make_unique<http::Client>(options)) {}
errors::Result<ZeroInstance> ZeroClient::CreateInstance(const ctx::Context&, std::string_view) const { return errors::Fail("stub"); }
std::shared_ptr<ZeroClient> NewZeroClient(std::string baseURL) { return std::make_shared<ZeroClient>(std::move(baseURL)); }
}
