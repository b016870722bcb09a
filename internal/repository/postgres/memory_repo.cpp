#include "internal/repository/postgres/memory_repo.hpp"

namespace ovrin::repository::postgres {

using domain::Memory;

sql::Value vecToParam(std::span<const float> v) {
  if (v.empty()) return {};
  return sql::FloatVector{std::vector<float>(v.begin(), v.end())};
}

bool isDuplicateKey(const errors::Error& err) {
  const std::string& text = err.Message();
  return text.find("23505") != std::string::npos || text.find("duplicate key") != std::string::npos;
}

MemoryRepo::MemoryRepo(std::shared_ptr<sql::Database> db, bool fts_enabled)
    : MemoryRepo(std::move(db), fts_enabled, false, vecToParam) {}

MemoryRepo::MemoryRepo(std::shared_ptr<sql::Database> db, bool fts_enabled, bool embedding_generated,
                       sql::Value (*vector_param)(std::span<const float>))
    : MemoryRepoBase(std::move(db), fts_enabled,
                     MemoryRepoOptions{.dialect = Dialect::kPostgres,
                                       .embedding_generated = embedding_generated,
                                       .vector_param = vector_param,
                                       .is_duplicate_key = isDuplicateKey,
                                       .report_prepare_failure = false}) {}

FilterConds MemoryRepo::BuildFilterConds(const domain::MemoryFilter& f) const {
  return buildFilterConds(Dialect::kPostgres, f);
}

Result<std::vector<Memory>> MemoryRepo::AutoVectorSearch(const ctx::Context& /*ctx*/, std::string_view /*query_text*/,
                                                         const domain::MemoryFilter& /*f*/, std::int64_t /*limit*/) {
  return errors::Fail(
      "auto vector search not supported with PostgreSQL; use VectorSearch with pre-computed embeddings");
}

Result<std::vector<Memory>> MemoryRepo::VectorSearch(const ctx::Context& ctx, const std::vector<float>& query_vec,
                                                     const domain::MemoryFilter& f, std::int64_t limit) {
  if (query_vec.empty()) return std::vector<Memory>{};
  FilterConds fc = BuildFilterConds(f);
  fc.conds.emplace_back("embedding IS NOT NULL");
  const std::string vec = fc.Next(Dialect::kPostgres);
  const std::string lim = Placeholder(Dialect::kPostgres, fc.args.size() + 2);
  const std::string query = "SELECT " + std::string(kMemoryColumns) + ", embedding <=> " + vec +
                            " AS distance\n\tFROM memories\n\tWHERE " + fc.Joined() + "\n\tORDER BY embedding <=> " +
                            vec + "\n\tLIMIT " + lim;
  fc.args.push_back(vectorParam(query_vec));
  fc.args.emplace_back(limit);
  return queryMemories(ctx, "vector search", query, fc.args, ScoreColumn::kDistance);
}

Result<std::vector<Memory>> MemoryRepo::KeywordSearch(const ctx::Context& ctx, std::string_view query,
                                                      const domain::MemoryFilter& f, std::int64_t limit) {
  FilterConds fc = BuildFilterConds(f);
  if (!query.empty()) {
    fc.conds.push_back(contentContains(Dialect::kPostgres, fc.Next(Dialect::kPostgres)));
    fc.args.emplace_back(query);
  }
  const std::string statement = "SELECT " + std::string(kMemoryColumns) + " FROM memories WHERE " + fc.Joined() +
                                " ORDER BY updated_at DESC LIMIT " + fc.Next(Dialect::kPostgres);
  fc.args.emplace_back(limit);
  return queryMemories(ctx, "keyword search", statement, fc.args, ScoreColumn::kNone);
}

Result<std::vector<Memory>> MemoryRepo::FTSSearch(const ctx::Context& ctx, std::string_view query,
                                                  const domain::MemoryFilter& f, std::int64_t limit) {
  const Statement st = ftsStatement("english", query, f, limit);
  return queryMemories(ctx, "fts search", st.text, st.args, ScoreColumn::kFTSScore);
}

MemoryRepo::Statement MemoryRepo::ftsStatement(std::string_view config, std::string_view query,
                                               const domain::MemoryFilter& f, std::int64_t limit) const {
  FilterConds fc = BuildFilterConds(f);
  const std::string q = fc.Next(Dialect::kPostgres);
  const std::string lim = Placeholder(Dialect::kPostgres, fc.args.size() + 2);
  const std::string cfg = "'" + std::string(config) + "'";
  Statement st;
  st.text = "SELECT " + std::string(kMemoryColumns) + ", ts_rank(to_tsvector(" + cfg + ", content), plainto_tsquery(" +
            cfg + ", " + q + ")) AS fts_score\n\tFROM memories\n\tWHERE " + fc.Joined() + " AND to_tsvector(" + cfg +
            ", content) @@ plainto_tsquery(" + cfg + ", " + q + ")\n\tORDER BY fts_score DESC\n\tLIMIT " + lim;
  st.args = std::move(fc.args);
  st.args.emplace_back(query);
  st.args.emplace_back(limit);
  return st;
}

std::shared_ptr<repository::MemoryRepo> NewMemoryRepo(std::shared_ptr<sql::Database> db, bool fts_enabled) {
  if (fts_enabled) logFTSEnabled();
  return std::make_shared<MemoryRepo>(std::move(db), fts_enabled);
}

}  // namespace ovrin::repository::postgres
