#pragma once

#include <string>
#include <string_view>

#include "internal/domain/types.hpp"
#include "internal/platform/errors/errors.hpp"

namespace ovrin::tenant {

// The connection string of the tenant's database for the backend:
//   "postgres", "stova": postgres://user:password@host:port/db?sslmode=require|disable
//   anything else:       user:password@tcp(host:port)/db?parseTime=true[&tls=true]
// User, password and database name are percent-encoded where they hold
// characters the format reserves, so they read back exactly; ordinary values
// come out as written. An empty backend is refused.
errors::Result<std::string> DSNForBackend(const domain::Tenant& t, std::string_view backend);

}  // namespace ovrin::tenant
