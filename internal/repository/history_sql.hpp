#pragma once

// The table that keeps every version of a tenant's memories, one row per
// change, written in the transaction of the change. The tenant schema
// creates it with the memories table; a repository creates it on first use
// when a tenant made before it has none.

#include <string>
#include <string_view>
#include <vector>

#include "internal/repository/dialect.hpp"

namespace ovrin::repository {

inline constexpr std::string_view kVersionsTable = "memory_versions";

// The statements that create the table and its index; each one succeeds when
// its object exists already.
const std::vector<std::string>& MemoryVersionsSchema(Dialect dialect);

}  // namespace ovrin::repository
