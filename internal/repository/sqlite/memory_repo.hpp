#pragma once

// Memories in an embedded SQLite file: embeddings computed by the service
// and kept as blobs of floats, the vector leg behind a seam (exact scan by
// default), full-text search on an FTS5 table kept in step with content by
// triggers and ranked by bm25(), keyword search with LIKE.

#include <memory>
#include <string>

#include "internal/repository/memory_repo_base.hpp"
#include "internal/repository/sqlite/vector_leg.hpp"

namespace ovrin::repository::sqlite {

// Whether an insert failed on an existing identifier (a unique violation).
bool isDuplicateKey(const errors::Error& err);

// The FTS5 query for a user's text: every word that holds a letter or digit
// as a quoted string (so nothing in it is FTS5 syntax), all required. Empty
// when no word is left.
std::string ftsMatchExpression(std::string_view query);

struct Seams {
  // Null: the exact scan.
  std::shared_ptr<VectorLeg> vectors;
};

class MemoryRepo : public MemoryRepoBase {
 public:
  MemoryRepo(std::shared_ptr<sql::Database> db, bool fts_enabled, Seams seams = {});

  Result<std::vector<domain::Memory>> AutoVectorSearch(const ctx::Context& ctx, std::string_view query_text,
                                                       const domain::MemoryFilter& f, std::int64_t limit) override;
  Result<std::vector<domain::Memory>> FTSSearch(const ctx::Context& ctx, std::string_view query,
                                                const domain::MemoryFilter& f, std::int64_t limit) override;
  Result<std::vector<domain::Memory>> KeywordSearch(const ctx::Context& ctx, std::string_view query,
                                                    const domain::MemoryFilter& f, std::int64_t limit) override;
  Result<std::vector<domain::Memory>> VectorSearch(const ctx::Context& ctx, const std::vector<float>& query_vec,
                                                   const domain::MemoryFilter& f, std::int64_t limit) override;

 private:
  std::shared_ptr<VectorLeg> vectors_;
};

std::shared_ptr<repository::MemoryRepo> NewMemoryRepo(std::shared_ptr<sql::Database> db, bool fts_enabled);

}  // namespace ovrin::repository::sqlite
