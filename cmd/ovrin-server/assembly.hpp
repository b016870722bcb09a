#pragma once

// Turns the configuration into the running service behind the gate.

#include <memory>

#include "cmd/ovrin-server/startup.hpp"
#include "internal/config/config.hpp"
#include "internal/middleware/rate_limiter.hpp"
#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/sql/database.hpp"
#include "internal/repository/repository.hpp"
#include "internal/service/tenant_service.hpp"

namespace ovrin::server {

// Creates the metrics at once (they exist before anything else runs) and
// returns the assembly that the start-up task runs in the background.
// limiter must outlive the service; connections are the HTTP server's,
// shown in the metrics.
errors::Result<Assembler> NewServiceAssembler(config::Config cfg, log::Logger logger,
                                              middleware::RateLimiter& limiter,
                                              std::shared_ptr<const http::ConnectionStats> connections);

// Opens the control-plane database, trying again after a pause as the
// configuration says; gives up early when ctx ends.
errors::Result<std::shared_ptr<sql::Database>> openDatabaseWithRetry(const ctx::Context& ctx,
                                                                    const config::Config& cfg,
                                                                    const log::Logger& logger);

// Creates the single tenant of the configuration unless it exists.
errors::Status bootstrapSingleTenant(const ctx::Context& ctx, const service::TenantService& tenants,
                                     repository::TenantRepo& repo, const config::Config& cfg,
                                     const log::Logger& logger);

}  // namespace ovrin::server
