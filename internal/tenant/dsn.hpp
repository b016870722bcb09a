#pragma once

#include <string>
#include <string_view>

#include "internal/domain/types.hpp"
#include "internal/platform/errors/errors.hpp"

namespace ovrin::tenant {

// The connection string of the tenant's database for the backend:
//   "postgres", "stova": postgres://user:password@host:port/db?sslmode=require|disable
//   "sqlite":            <db>.db, a file in the pool's directory; db must be a
//                        plain file name (letters, digits, '.', '_', '-')
//   anything else:       user:password@tcp(host:port)/db?parseTime=true[&tls=true]
// The URL form percent-encodes user, password and database name where they
// hold characters URLs reserve. The MySQL form writes user and password as
// they are, the way that form is read everywhere, and escapes only the
// database name; a user name with ":" cannot be written there and is
// refused. Either way every value reads back exactly, and ordinary values
// come out as written. An empty backend is refused.
errors::Result<std::string> DSNForBackend(const domain::Tenant& t, std::string_view backend);

}  // namespace ovrin::tenant
