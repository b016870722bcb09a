#pragma once

// Ranking of search results: the score threshold, reciprocal-rank fusion of
// the vector and keyword legs, the weight of pinned memories, paging and the
// age shown beside each result. Pure functions over in-memory lists.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/domain/types.hpp"
#include "internal/platform/time/time.hpp"

namespace ovrin::service {

inline constexpr double kDefaultMinScore = 0.3;
inline constexpr double kRRFConstant = 60.0;
inline constexpr double kPinnedWeight = 1.5;

// The vector hits that pass the filter's MinScore: 0 means the default 0.3,
// a negative value keeps everything; a hit without a score, or with one that
// is not a number, fails any threshold. Order is kept.
std::vector<domain::Memory> applyThreshold(std::vector<domain::Memory> hits, double minScore);

// One fused list: each memory scores 1/(rank + 60) per list it is in (rank
// counted from 1), a memory found by both legs keeps its keyword-leg record,
// and pinned memories weigh 1.5 times. Highest score first; equal scores keep
// the order keyword hits first, then vector-only hits, each in its list's
// order, so the same inputs always give the same list. `fused` receives the
// score of each record, position by position.
std::vector<domain::Memory> fuseResults(std::vector<domain::Memory> keyword, std::vector<domain::Memory> vector,
                                        std::vector<double>& fused);

// The records from offset up to offset + limit, cut at the end of the list;
// empty once offset reaches the end.
template <class T>
std::vector<T> paginate(std::vector<T> results, std::int64_t offset, std::int64_t limit) {
  const auto n = static_cast<std::int64_t>(results.size());
  if (offset >= n || limit <= 0) return {};
  const std::int64_t end = limit > n - offset ? n : offset + limit;
  return std::vector<T>(std::make_move_iterator(results.begin() + offset),
                        std::make_move_iterator(results.begin() + end));
}

// "just now", "3 minutes ago", "1 week ago", ... for the time elapsed from t
// to now (see the table in ranking.cpp).
std::string relativeAge(const timeutil::Time& t, const timeutil::Time& now);

}  // namespace ovrin::service
