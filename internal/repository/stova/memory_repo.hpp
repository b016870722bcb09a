#pragma once

// Memories in Stova: the PostgreSQL repository, plus database-side
// embeddings when an automatic model is configured (the embedding column is
// generated from content and search texts are embedded by the database), and
// full-text search that tries the 'jieba' configuration first and falls back
// to English for good once the database turns out not to have it.

#include <atomic>
#include <memory>
#include <string>

#include "internal/repository/postgres/memory_repo.hpp"

namespace ovrin::repository::stova {

class StovaMemoryRepo final : public postgres::MemoryRepo {
 public:
  StovaMemoryRepo(std::shared_ptr<sql::Database> db, std::string auto_model, bool fts_enabled);

  Result<std::vector<domain::Memory>> AutoVectorSearch(const ctx::Context& ctx, std::string_view query_text,
                                                       const domain::MemoryFilter& f, std::int64_t limit) override;
  Result<std::vector<domain::Memory>> FTSSearch(const ctx::Context& ctx, std::string_view query,
                                                const domain::MemoryFilter& f, std::int64_t limit) override;

  // The tokenizer probe's state: 'jieba' tried (worked or found missing),
  // and found missing.
  [[nodiscard]] bool jiebaChecked() const { return jieba_checked_.load(); }
  [[nodiscard]] bool jiebaDisabled() const { return jieba_disabled_.load(); }

 private:
  std::string auto_model_;
  std::atomic<bool> jieba_checked_{false};
  std::atomic<bool> jieba_disabled_{false};
};

// A vector as Stova receives it: NULL when empty; otherwise pgvector's text
// form with plain decimals. Stova speaks the PostgreSQL protocol, but nothing
// promises that it takes the vector type's binary form.
sql::Value vecToParam(std::span<const float> v);

// Whether a failed full-text statement says the database lacks the 'jieba'
// text-search configuration.
bool isMissingJieba(const errors::Error& err);

// The repository for the "stova" backend; logs the automatic-model line, then
// the full-text line.
std::shared_ptr<repository::MemoryRepo> NewMemoryRepo(std::shared_ptr<sql::Database> db, std::string_view auto_model,
                                                      bool fts_enabled);

}  // namespace ovrin::repository::stova
