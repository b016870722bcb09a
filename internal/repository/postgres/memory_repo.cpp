#include "internal/repository/postgres/memory_repo.hpp"

#include <algorithm>

#include "internal/platform/strings/cjk.hpp"
#include "internal/platform/strings/trim.hpp"
#include "internal/repository/cjk_sql.hpp"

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
    : MemoryRepo(std::move(db), fts_enabled, false, vecToParam) {
  vector_plan_.store(VectorPlan::kUnknown);
}

MemoryRepo::MemoryRepo(std::shared_ptr<sql::Database> db, bool fts_enabled, bool embedding_generated,
                       sql::Value (*vector_param)(std::span<const float>))
    : MemoryRepoBase(std::move(db), fts_enabled,
                     MemoryRepoOptions{.dialect = Dialect::kPostgres,
                                       .embedding_generated = embedding_generated,
                                       .vector_param = vector_param,
                                       .is_duplicate_key = isDuplicateKey,
                                       .report_prepare_failure = false}),
      vector_plan_(VectorPlan::kOrdered) {}

namespace {

// Ten candidates for each row asked for, and never fewer than 200: for 300
// queries over 10,000 clustered 1536-wide vectors the candidates' exact
// distances found every one of the exact top 10 and top 30 (half as many
// candidates found 99.6 % of the top 10). A filter that leaves no more rows
// than that is answered exactly.
constexpr std::int64_t kCandidatesPerRow = 10;
constexpr std::int64_t kMinCandidates = 200;

}  // namespace

std::int64_t prefilterCandidates(std::int64_t limit) {
  return std::max(limit * kCandidatesPerRow, kMinCandidates);
}

std::string prefilteredVectorSearch(const FilterConds& fc) {
  FilterConds inner = fc;
  inner.conds.emplace_back("embedding_bq IS NOT NULL");
  const std::string vec = Placeholder(Dialect::kPostgres, fc.args.size() + 1);
  const std::string candidates = Placeholder(Dialect::kPostgres, fc.args.size() + 2);
  const std::string lim = Placeholder(Dialect::kPostgres, fc.args.size() + 3);
  return "SELECT " + std::string(kMemoryColumns) + ", embedding <=> " + vec +
         " AS distance\n\tFROM memories\n\tWHERE id = ANY(ARRAY(SELECT id FROM memories WHERE " + inner.Joined() +
         " ORDER BY embedding_bq <~> binary_quantize(" + vec + ") LIMIT " + candidates + "))\n\tORDER BY embedding <=> " +
         vec + "\n\tLIMIT " + lim;
}

MemoryRepo::VectorPlan MemoryRepo::vectorPlan(const ctx::Context& ctx) {
  const VectorPlan known = vector_plan_.load(std::memory_order_relaxed);
  if (known != VectorPlan::kUnknown) return known;
  // An HNSW index answers the ordered statement faster still; the sign bits
  // are there only where the tenant's schema made them.
  auto row = db().QueryRow(
      ctx,
      "SELECT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass('memories') AND attname = "
      "'embedding_bq' AND NOT attisdropped)::int, EXISTS (SELECT 1 FROM pg_index i JOIN pg_class c ON c.oid = "
      "i.indexrelid JOIN pg_am a ON a.oid = c.relam WHERE i.indrelid = to_regclass('memories') AND a.amname = "
      "'hnsw')::int, (to_regclass('memories') IS NOT NULL)::int");
  // Not known this time (the table is not made yet, the server is busy):
  // the exact statement serves, and the next search asks again.
  if (!row || row->Int(2) != 1) return VectorPlan::kOrdered;
  const VectorPlan plan = row->Int(0) == 1 && row->Int(1) == 0 ? VectorPlan::kPrefiltered : VectorPlan::kOrdered;
  vector_plan_.store(plan, std::memory_order_relaxed);
  return plan;
}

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
  if (limit > 0 && vectorPlan(ctx) == VectorPlan::kPrefiltered) {
    const std::string query = prefilteredVectorSearch(fc);
    fc.args.push_back(vectorParam(query_vec));
    fc.args.emplace_back(prefilterCandidates(limit));
    fc.args.emplace_back(limit);
    return queryMemories(ctx, "vector search", query, fc.args, ScoreColumn::kDistance);
  }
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
    if (!strings::HasCJK(query)) {
      fc.conds.push_back(contentContains(Dialect::kPostgres, fc.Next(Dialect::kPostgres)));
      fc.args.emplace_back(query);
    } else {
      // The same substring match, but on an expression the trigram index
      // does not cover: one or two CJK characters give no trigram, and a
      // generic plan that still asks the index reads all of it. The CJK
      // index serves instead, with a condition the match implies (a matching
      // text holds every CJK character of the query).
      fc.conds.push_back("(content || '') ILIKE '%' || " + fc.Next(Dialect::kPostgres) + " || '%'");
      fc.args.emplace_back(query);
      fc.conds.push_back(CJKCharsExpression() + " @> " + fc.Next(Dialect::kPostgres) + "::text[]");
      fc.args.emplace_back(TextArrayLiteral(strings::SplitCJK(query).chars));
    }
  }
  const std::string statement = "SELECT " + std::string(kMemoryColumns) + " FROM memories WHERE " + fc.Joined() +
                                " ORDER BY updated_at DESC LIMIT " + fc.Next(Dialect::kPostgres);
  fc.args.emplace_back(limit);
  return queryMemories(ctx, "keyword search", statement, fc.args, ScoreColumn::kNone);
}

Result<std::vector<Memory>> MemoryRepo::FTSSearch(const ctx::Context& ctx, std::string_view query,
                                                  const domain::MemoryFilter& f, std::int64_t limit) {
  const Statement st = strings::HasCJK(query) ? cjkFTSStatement(query, f, limit) : ftsStatement("english", query, f, limit);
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

MemoryRepo::Statement MemoryRepo::cjkFTSStatement(std::string_view query, const domain::MemoryFilter& f,
                                                  std::int64_t limit) const {
  const strings::CJKSplit split = strings::SplitCJK(query);
  FilterConds fc = BuildFilterConds(f);
  const auto bind = [&fc](sql::Value v) {
    fc.args.push_back(std::move(v));
    return Placeholder(Dialect::kPostgres, fc.args.size());
  };
  // The index finds the rows holding every CJK character of the query; the
  // runs must then occur as they are.
  fc.conds.push_back(CJKCharsExpression() + " @> " + bind(TextArrayLiteral(split.chars)) + "::text[]");
  std::string score;
  for (const auto& run : split.runs) {
    const std::string ph = bind(run) + "::text";
    fc.conds.push_back("strpos(content, " + ph + ") > 0");
    // A run found n times adds n / (n + 1): (L + removed) / L is n + 1 when
    // removing the n occurrences of a run of L bytes took away `removed`.
    if (!score.empty()) score += " + ";
    score += "(1 - octet_length(" + ph + ")::float8 / (octet_length(" + ph +
             ") + octet_length(content) - octet_length(replace(content, " + ph + ", ''))))";
  }
  // The other words go through the English analysis of content with its CJK
  // text blanked out, so that a word next to CJK characters is a word; words
  // the analysis drops (stop words) leave no condition.
  if (!strings::TrimSpace(split.rest).empty()) {
    const std::string tsq = "plainto_tsquery('english', " + bind(split.rest) + ")";
    const std::string tsv = "to_tsvector('english', " + CJKStrippedContent() + ")";
    fc.conds.push_back("(numnode(" + tsq + ") = 0 OR " + tsv + " @@ " + tsq + ")");
    score += " + ts_rank(" + tsv + ", " + tsq + ")";
  }
  const std::string lim = bind(limit);
  Statement st;
  st.text = "SELECT " + std::string(kMemoryColumns) + ", " + score + " AS fts_score\n\tFROM memories\n\tWHERE " +
            fc.Joined() + "\n\tORDER BY fts_score DESC\n\tLIMIT " + lim;
  st.args = std::move(fc.args);
  return st;
}

std::shared_ptr<repository::MemoryRepo> NewMemoryRepo(std::shared_ptr<sql::Database> db, bool fts_enabled) {
  if (fts_enabled) logFTSEnabled();
  return std::make_shared<MemoryRepo>(std::move(db), fts_enabled);
}

}  // namespace ovrin::repository::postgres
