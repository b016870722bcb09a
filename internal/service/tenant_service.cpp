#include "internal/service/tenant_service.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "internal/domain/errors.hpp"
#include "internal/platform/strings/quote.hpp"
#include "internal/service/tenant_schema.hpp"
#include "internal/tenant/dsn.hpp"

namespace ovrin::service {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kProvisionTag = "nimbs";
constexpr std::string_view kProvider = "tidb_zero";
constexpr std::string_view kTenantDBName = "test";

// What a fatal failure of a schema step is called in the error message.
std::string_view SchemaStepSubject(std::string_view step) {
  if (step == "init_schema_create_table") return "memories";
  if (step == "init_schema_vector_index") return "vector index";
  if (step == "init_schema_fts_index") return "fulltext index";
  if (step == "init_schema_pgvector_extension") return "pgvector extension";
  // On Stova only the "vector" extension can fail this step.
  if (step == "init_schema_extensions") return "vector extension";
  if (step == "init_schema_hnsw_index") return "hnsw index";
  if (step == "init_schema_history_table") return "memory_versions";
  // The search-index steps of PostgreSQL are only reported, never fatal.
  return step;
}

bool KnownBackend(std::string_view backend) {
  return backend == "tidb" || backend == "postgres" || backend == "stova" || backend == "sqlite";
}

}  // namespace

TenantService::TenantService(std::shared_ptr<repository::TenantRepo> tenants, std::shared_ptr<tenant::ZeroClient> zero,
                             std::shared_ptr<tenant::TenantPool> pool, log::Logger logger,
                             std::shared_ptr<const metrics::Metrics> metrics, TenantServiceOptions options)
    : tenants_(std::move(tenants)),
      zero_(std::move(zero)),
      pool_(std::move(pool)),
      logger_(std::move(logger)),
      metrics_(std::move(metrics)),
      options_(std::move(options)) {}

namespace {

// Logs one completed step ("provision step", its name and whole
// milliseconds, plus any extra attribute) and observes it in seconds.
void RecordStep(const log::Logger& logger, const metrics::Metrics* metrics, std::string_view step,
                std::chrono::nanoseconds elapsed, std::string_view tenant_id = {}) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (tenant_id.empty()) {
    logger.Info("provision step", {{"step", step}, {"duration_ms", ms}});
  } else {
    logger.Info("provision step",
                {{"step", step}, {"duration_ms", ms}, {"tenant_id", domain::LoggableTenantID(tenant_id)}});
  }
  if (metrics != nullptr) metrics->ObserveProvisionStep(step, std::chrono::duration<double>(elapsed).count());
}

}  // namespace

errors::Result<ProvisionResult> TenantService::Provision(const ctx::Context& ctx) const {
  // Refusals before any step: neither logged nor counted.
  if (!pool_) return errors::Fail("tenant pool not configured");
  if (pool_->Backend() != "tidb") {
    return errors::Fail(domain::NewValidationError(
        "", fmt::format("auto-provisioning requires tidb backend; got {}", strings::Quote(pool_->Backend()))));
  }
  if (!zero_) return errors::Fail(domain::NewValidationError("", "provisioning disabled (TiDB Zero not configured)"));

  const metrics::Metrics* metrics = metrics_.get();
  const auto failed = [&](std::string_view context, errors::Error cause) {
    if (metrics != nullptr) metrics->CountProvision("error");
    return errors::Fail(errors::Wrap(context, std::move(cause)));
  };

  const auto total_start = Clock::now();
  auto step_start = total_start;
  auto instance = zero_->CreateInstance(ctx, kProvisionTag);
  RecordStep(logger_, metrics, "tidb_zero_create_instance", Clock::now() - step_start);
  if (!instance) return failed("provision TiDB Zero instance", std::move(instance).error());
  // The id becomes the tenant's id and API key: an instance without one
  // would hand the caller an empty key.
  if (instance->ID.empty()) {
    return failed("provision TiDB Zero instance", errors::Error("the instance has no id"));
  }

  domain::Tenant t;
  t.ID = instance->ID;
  t.Name = instance->ID;
  t.DBHost = std::move(instance->Host);
  t.DBPort = instance->Port;
  t.DBUser = std::move(instance->Username);
  t.DBPassword = std::move(instance->Password);
  t.DBName = kTenantDBName;
  t.DBTLS = true;
  t.Provider = kProvider;
  t.ClusterID = instance->ID;
  t.ClaimURL = std::move(instance->ClaimURL);
  t.ClaimExpiresAt = instance->ClaimExpiresAt;
  t.Status = domain::kTenantProvisioning;
  t.SchemaVersion = 0;

  step_start = Clock::now();
  if (auto st = tenants_->Create(ctx, t); !st) return failed("create tenant record", std::move(st).error());
  RecordStep(logger_, metrics, "create_tenant_record", Clock::now() - step_start);

  step_start = Clock::now();
  if (auto st = initSchema(ctx, t); !st) {
    logger_.Error("tenant schema init failed", {{"tenant_id", domain::LoggableTenantID(t.ID)}, {"err", st.error()}});
    return failed("init tenant schema", std::move(st).error());
  }
  RecordStep(logger_, metrics, "init_schema", Clock::now() - step_start);

  step_start = Clock::now();
  if (auto st = tenants_->UpdateStatus(ctx, t.ID, domain::kTenantActive); !st) {
    return failed("activate tenant", std::move(st).error());
  }
  RecordStep(logger_, metrics, "update_status", Clock::now() - step_start);

  step_start = Clock::now();
  if (auto st = tenants_->UpdateSchemaVersion(ctx, t.ID, 1); !st) {
    return failed("update schema version", std::move(st).error());
  }
  RecordStep(logger_, metrics, "update_schema_version", Clock::now() - step_start);

  RecordStep(logger_, metrics, "total", Clock::now() - total_start, t.ID);
  if (metrics != nullptr) metrics->CountProvision("success");
  return ProvisionResult{t.ID};
}

errors::Status TenantService::InitSchemaForTenant(const ctx::Context& ctx, const domain::Tenant& t) const {
  return initSchema(ctx, t);
}

errors::Status TenantService::initSchema(const ctx::Context& ctx, const domain::Tenant& t) const {
  if (!pool_) return errors::Fail("tenant pool not configured");
  const std::string& backend = pool_->Backend();

  // Failures to reach the database are the pool's own, passed on as they are.
  auto dsn = tenant::DSNForBackend(t, backend);
  if (!dsn) return errors::Fail(std::move(dsn).error());
  auto db = pool_->Get(ctx, t.ID, *dsn);
  if (!db) return errors::Fail(std::move(db).error());

  if (!KnownBackend(backend)) return errors::Fail(fmt::format("init tenant schema: unsupported backend {}", strings::Quote(backend)));

  SchemaConfig cfg;
  cfg.backend = backend;
  cfg.flavor = options_.dbFlavor == "mysql" ? "mysql" : "tidb";
  cfg.autoModel = options_.autoModel;
  cfg.autoDims = options_.autoDims;
  cfg.ftsEnabled = options_.ftsEnabled;
  cfg.textIndexes = backend == "postgres" && options_.pgTextIndexes;
  cfg.hnswIndex = backend == "postgres" && options_.pgHNSWIndex;
  cfg.embedDims = options_.embedDims;
  const std::vector<SchemaStep> steps = MemorySchemaSteps(cfg);
  const std::vector<StepOutcome> outcomes = RunSchemaSteps(ctx, **db, steps);

  // Outcomes come in the order of the steps. Consecutive statements under
  // one step name (Stova's two extensions) are one step: timed together,
  // logged once, and only when none of them failed fatally.
  for (std::size_t i = 0; i < outcomes.size();) {
    const std::string& name = outcomes[i].name;
    std::chrono::nanoseconds elapsed{0};
    for (; i < outcomes.size() && outcomes[i].name == name; ++i) {
      const StepOutcome& o = outcomes[i];
      elapsed += o.elapsed;
      if (o.result) continue;
      if (!o.tolerated) {
        return errors::Fail(
            errors::Wrap(fmt::format("init tenant schema: {}", SchemaStepSubject(name)), o.result.error()));
      }
      // Statements whose failure is only reported: the Stova embedding
      // extension, without which the database-side model is unavailable,
      // and the PostgreSQL search and lookup indexes, without which the
      // same rows come back, only slower.
      if (steps[i].on_error == SchemaStep::OnError::kContinue) {
        if (name == "init_schema_extensions") {
          logger_.Warn("stova embedding extension not available", {{"error", o.result.error()}});
        } else {
          logger_.Warn("search index not created", {{"step", name}, {"error", o.result.error()}});
        }
      }
    }
    RecordStep(logger_, metrics_.get(), name, elapsed);
  }
  return {};
}

std::shared_ptr<TenantService> NewTenantService(std::shared_ptr<repository::TenantRepo> tenants,
                                                std::shared_ptr<tenant::ZeroClient> zero,
                                                std::shared_ptr<tenant::TenantPool> pool, log::Logger logger,
                                                std::shared_ptr<const metrics::Metrics> metrics,
                                                TenantServiceOptions options) {
  return std::make_shared<TenantService>(std::move(tenants), std::move(zero), std::move(pool), std::move(logger),
                                         std::move(metrics), std::move(options));
}

}  // namespace ovrin::service
