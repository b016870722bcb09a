#pragma once

// Memories in TiDB or plain MySQL over the MySQL protocol. Without an
// automatic model the service computes embeddings and the repository writes
// them; with one, the database generates the column from content and embeds
// search texts itself.

#include <memory>
#include <string>

#include "internal/repository/memory_repo_base.hpp"

namespace ovrin::repository::tidb {

// The search text as the body of a single-quoted string literal: every
// backslash doubled, then every single quote doubled, and a NUL byte written
// as the escape \0. This is the one value
// written into a statement instead of bound (the full-text function takes
// only a literal).
std::string ftsSafeLiteral(std::string_view text);

// A vector as its text with exponents (VectorTextExponent); NULL when empty.
sql::Value vecToString(std::span<const float> v);

// Whether an insert failed on an existing identifier: MySQL error 1062.
bool isDuplicateKey(const errors::Error& err);

class MemoryRepo final : public MemoryRepoBase {
 public:
  MemoryRepo(std::shared_ptr<sql::Database> db, std::string auto_model, bool fts_enabled);

  Result<std::vector<domain::Memory>> AutoVectorSearch(const ctx::Context& ctx, std::string_view query_text,
                                                       const domain::MemoryFilter& f, std::int64_t limit) override;
  Result<std::vector<domain::Memory>> FTSSearch(const ctx::Context& ctx, std::string_view query,
                                                const domain::MemoryFilter& f, std::int64_t limit) override;
  Result<std::vector<domain::Memory>> KeywordSearch(const ctx::Context& ctx, std::string_view query,
                                                    const domain::MemoryFilter& f, std::int64_t limit) override;
  Result<std::vector<domain::Memory>> VectorSearch(const ctx::Context& ctx, const std::vector<float>& query_vec,
                                                   const domain::MemoryFilter& f, std::int64_t limit) override;

 private:
  // Nearest first by distance_fn(embedding, probe), probe bound before and
  // after the filter's values.
  Result<std::vector<domain::Memory>> distanceSearch(const ctx::Context& ctx, std::string_view what,
                                                     std::string_view distance_fn, std::string probe,
                                                     const domain::MemoryFilter& f, std::int64_t limit);
  // The word match keeps a run of Hangul (and, on some servers, of other
  // CJK text) as one word, so a word inside it is not found: the memories
  // holding every CJK run of the query as it is are added to the full-text
  // hits, each run counting as one more matched word, best first.
  Result<std::vector<domain::Memory>> addExactCJKHits(const ctx::Context& ctx, std::vector<domain::Memory> hits,
                                                      const std::vector<std::string>& runs,
                                                      const domain::MemoryFilter& f, std::int64_t limit);

  std::string auto_model_;
};

// The repository for the "tidb" backend; logs the full-text line when
// fts_enabled.
std::shared_ptr<repository::MemoryRepo> NewMemoryRepo(std::shared_ptr<sql::Database> db, std::string_view auto_model,
                                                      bool fts_enabled);

}  // namespace ovrin::repository::tidb
