#pragma once

// Memories in PostgreSQL with pgvector: embeddings computed by the service,
// cosine distance with "<=>", full-text search with the 'english'
// configuration, keyword search with ILIKE.

#include <atomic>
#include <memory>
#include <string>

#include "internal/repository/memory_repo_base.hpp"

namespace ovrin::repository::postgres {

// A vector as pgvector receives it: NULL when empty; otherwise the vector
// type's binary form, which carries exactly the floats sent and spares both
// sides turning 1536 of them into decimals and back.
sql::Value vecToParam(std::span<const float> v);

// Whether an insert failed on an existing identifier: unique violation
// (SQLSTATE 23505) or "duplicate key" in the error's text.
bool isDuplicateKey(const errors::Error& err);

class MemoryRepo : public MemoryRepoBase {
 public:
  MemoryRepo(std::shared_ptr<sql::Database> db, bool fts_enabled);

  // The filter's conditions with "$1", "$2", ... placeholders.
  [[nodiscard]] FilterConds BuildFilterConds(const domain::MemoryFilter& f) const;

  Result<std::vector<domain::Memory>> AutoVectorSearch(const ctx::Context& ctx, std::string_view query_text,
                                                       const domain::MemoryFilter& f, std::int64_t limit) override;
  Result<std::vector<domain::Memory>> FTSSearch(const ctx::Context& ctx, std::string_view query,
                                                const domain::MemoryFilter& f, std::int64_t limit) override;
  Result<std::vector<domain::Memory>> KeywordSearch(const ctx::Context& ctx, std::string_view query,
                                                    const domain::MemoryFilter& f, std::int64_t limit) override;
  Result<std::vector<domain::Memory>> VectorSearch(const ctx::Context& ctx, const std::vector<float>& query_vec,
                                                   const domain::MemoryFilter& f, std::int64_t limit) override;

 protected:
  // For servers that speak this dialect: vector_param binds vectors their
  // way; embedding_generated: the database fills the embedding column from
  // content (Stova with an automatic model), so it is never written. Such
  // servers search by their own index, never through the pre-filter below.
  MemoryRepo(std::shared_ptr<sql::Database> db, bool fts_enabled, bool embedding_generated,
             sql::Value (*vector_param)(std::span<const float>));

  struct Statement {
    std::string text;
    std::vector<sql::Value> args;
  };
  // The full-text statement for a text-search configuration: the filter's
  // values, then the query (used twice), then the limit.
  [[nodiscard]] Statement ftsStatement(std::string_view config, std::string_view query,
                                       const domain::MemoryFilter& f, std::int64_t limit) const;
  // The full-text statement for a query with CJK characters: its CJK runs
  // are looked up through the CJK characters of content and must occur as
  // they are; its other words are English words, as in ftsStatement.
  [[nodiscard]] Statement cjkFTSStatement(std::string_view query, const domain::MemoryFilter& f,
                                          std::int64_t limit) const;

 private:
  // How a vector search reads the table, found out once from its columns
  // and indexes.
  enum class VectorPlan : int {
    kUnknown,
    // ORDER BY the distance over the filtered rows: exact, or the HNSW
    // index's answer where the table has one.
    kOrdered,
    // Candidates by the Hamming distance of the stored sign bits
    // (embedding_bq, a few hundred bytes kept in the row), then the exact
    // distance of those only: each stored vector is kilobytes kept out of
    // line, and fetching them all is what an exact scan spends its time on.
    kPrefiltered,
  };
  VectorPlan vectorPlan(const ctx::Context& ctx);

  std::atomic<VectorPlan> vector_plan_;
};

// The vector search statement of a table with the sign-bit column: the
// filter's conditions ($1..$n), then the query vector, the number of
// candidates and the limit.
std::string prefilteredVectorSearch(const FilterConds& fc);
// Candidates the pre-filter passes on for a search of limit rows.
std::int64_t prefilterCandidates(std::int64_t limit);

// The repository for the "postgres" backend; logs the full-text line when
// fts_enabled.
std::shared_ptr<repository::MemoryRepo> NewMemoryRepo(std::shared_ptr<sql::Database> db, bool fts_enabled);

}  // namespace ovrin::repository::postgres
