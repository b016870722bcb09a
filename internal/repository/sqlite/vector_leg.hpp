#pragma once

// Where SQLite's vector search finds its nearest memories: a small seam, so
// that an in-process index can take the place of the exact scan.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/platform/sql/database.hpp"
#include "internal/repository/memory_filter.hpp"

namespace ovrin::repository::sqlite {

struct VectorHit {
  std::string id;
  double distance = 0;  // cosine distance, 0 (same direction) to 2
};

class VectorLeg {
 public:
  VectorLeg() = default;
  VectorLeg(const VectorLeg&) = delete;
  VectorLeg& operator=(const VectorLeg&) = delete;
  virtual ~VectorLeg() = default;

  // The memories nearest to query among those that meet where (conditions
  // on the memories table with their "?N" arguments, made from filter) and
  // have an embedding of query's width: nearest first, at most limit.
  virtual errors::Result<std::vector<VectorHit>> Nearest(const ctx::Context& ctx, sql::Database& db,
                                                         std::span<const float> query, const FilterConds& where,
                                                         const domain::MemoryFilter& filter, std::int64_t limit) = 0;
};

// Reads every matching embedding and ranks them all: exact, and linear in
// the tenant's memories.
std::shared_ptr<VectorLeg> NewExactScan();

// The cosine distance of two vectors of one width; 1 when either is zero.
double CosineDistance(std::span<const float> a, std::span<const float> b);

// An embedding as stored (the floats' bytes) and back; a blob whose size is
// no multiple of a float gives none.
sql::Value EmbeddingBlob(std::span<const float> v);
std::vector<float> FloatsOfBlob(std::string_view bytes);

}  // namespace ovrin::repository::sqlite
