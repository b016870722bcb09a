#pragma once

// Binds each API request to its tenant: by the tenant ID in the path, or by
// the API key header, whose value is the tenant ID.

#include <memory>

#include "internal/middleware/inflight_bound.hpp"
#include "internal/platform/http/router.hpp"
#include "internal/repository/repository.hpp"
#include "internal/tenant/pool.hpp"

#include <chrono>

namespace ovrin::server {

struct IdentityOptions {
  // Bounds the tenant row's lookup in the control plane (0: no bound of its
  // own); the tenant pool bounds the check of the tenant's database.
  std::chrono::nanoseconds lookupTimeout{0};
  // Bounds everything the request then does with its tenant's database (0:
  // no bound): a server that stopped answering gets the client a 503 to
  // retry rather than a connection cut off by the write time-out.
  std::chrono::nanoseconds requestTimeout{0};
  // Requests of one tenant handled at once (none: no bound). A request past
  // it gets 503 with Retry-After before its tenant's database is touched.
  std::shared_ptr<middleware::InflightBound> inflight;
};

http::Middleware ResolveTenant(std::shared_ptr<repository::TenantRepo> tenants,
                               std::shared_ptr<tenant::TenantPool> pool, IdentityOptions options = {});
http::Middleware ResolveApiKey(std::shared_ptr<repository::TenantRepo> tenants,
                               std::shared_ptr<tenant::TenantPool> pool, IdentityOptions options = {});

}  // namespace ovrin::server
