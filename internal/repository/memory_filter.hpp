#pragma once

// A MemoryFilter as SQL conditions with their bound values.

#include <string>
#include <vector>

#include "internal/domain/types.hpp"
#include "internal/platform/sql/value.hpp"
#include "internal/repository/dialect.hpp"

namespace ovrin::repository {

struct FilterConds {
  std::vector<std::string> conds;  // all required at once
  std::vector<sql::Value> args;    // one per placeholder, in order

  // The next placeholder of the dialect, for a value appended after these.
  [[nodiscard]] std::string Next(Dialect d) const { return Placeholder(d, args.size() + 1); }
  // The conditions joined with " AND ".
  [[nodiscard]] std::string Joined() const;
};

// State, memory type, agent, session, source and tags, in that order; "1=1"
// when nothing applies. Query, Limit, Offset and MinScore play no part.
FilterConds buildFilterConds(Dialect d, const domain::MemoryFilter& f);

// The filter's conditions plus, for a non-empty Query, the substring match
// on content ("%" and "_" in the query act as wildcards).
FilterConds buildWhere(Dialect d, const domain::MemoryFilter& f);

// The substring condition of keyword search for the value at placeholder ph.
std::string contentContains(Dialect d, const std::string& ph);

}  // namespace ovrin::repository
