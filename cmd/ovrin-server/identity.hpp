#pragma once

// Binds each API request to its tenant: by the tenant ID in the path, or by
// the API key header, whose value is the tenant ID.

#include <memory>

#include "internal/platform/http/router.hpp"
#include "internal/repository/repository.hpp"
#include "internal/tenant/pool.hpp"

namespace ovrin::server {

http::Middleware ResolveTenant(std::shared_ptr<repository::TenantRepo> tenants,
                               std::shared_ptr<tenant::TenantPool> pool);
http::Middleware ResolveApiKey(std::shared_ptr<repository::TenantRepo> tenants,
                               std::shared_ptr<tenant::TenantPool> pool);

}  // namespace ovrin::server
