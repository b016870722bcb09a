/*
 * Runs the two searches that differ from the PostgreSQL repository and leaves the others to it.
 * Automatic vector search sends the query text for the database to embed. Full-text search tries
 * 'jieba' and, once that configuration is reported missing, goes through the base class's search
 * for the rest of this object's life. Two atomic flags shared by concurrent searches hold that
 * outcome.
 */
#include "internal/repository/stova/memory_repo.hpp"

#include "internal/platform/log/log.hpp"
#include "internal/repository/vector_text.hpp"

namespace ovrin::repository::stova {

using domain::Memory;

namespace {
constexpr std::int64_t kDefaultSearchLimit = 10;
}

bool isMissingJieba(const errors::Error& err) {
  // Both texts must occur, so an error about another configuration does not turn 'jieba' off.
  const std::string& text = err.Message();
  return text.find("text search configuration") != std::string::npos && text.find("jieba") != std::string::npos;
}

sql::Value vecToParam(std::span<const float> v) {
  if (v.empty()) return {};
  return sql::Value(VectorTextPlain(v));
}

// The base is initialized first, so auto_model is tested for emptiness before it is moved from.
StovaMemoryRepo::StovaMemoryRepo(std::shared_ptr<sql::Database> db, std::string auto_model, bool fts_enabled)
    : postgres::MemoryRepo(std::move(db), fts_enabled, !auto_model.empty(), vecToParam),
      auto_model_(std::move(auto_model)) {}

Result<std::vector<Memory>> StovaMemoryRepo::AutoVectorSearch(const ctx::Context& ctx, std::string_view query_text,
                                                              const domain::MemoryFilter& f, std::int64_t limit) {
  if (auto_model_.empty()) return errors::Fail("auto vector search not enabled: autoModel not configured");
  if (query_text.empty()) return std::vector<Memory>{};
  FilterConds fc = BuildFilterConds(f);
  fc.conds.emplace_back("embedding IS NOT NULL");
  // With three filter values the text is $4 and the limit $5; the arguments must be appended in
  // that same order below.
  const std::string text = fc.Next(Dialect::kPostgres);
  const std::string lim = Placeholder(Dialect::kPostgres, fc.args.size() + 2);
  // The distance is computed once per row and ordered on.
  const std::string query = "WITH scored AS (\n\tSELECT " + std::string(kMemoryColumns) +
                            ", VEC_EMBED_COSINE_DISTANCE(embedding, " + text +
                            ") AS distance\n\tFROM memories\n\tWHERE " + fc.Joined() +
                            "\n)\nSELECT * FROM scored ORDER BY distance LIMIT " + lim;
  fc.args.emplace_back(query_text);
  fc.args.emplace_back(limit > 0 ? limit : kDefaultSearchLimit);
  return queryMemories(ctx, "stova auto vector search", query, fc.args, ScoreColumn::kDistance);
}

Result<std::vector<Memory>> StovaMemoryRepo::FTSSearch(const ctx::Context& ctx, std::string_view query,
                                                       const domain::MemoryFilter& f, std::int64_t limit) {
  if (query.empty()) return std::vector<Memory>{};
  // Done before either path is chosen, so the fallback also gets a positive limit.
  if (limit <= 0) limit = kDefaultSearchLimit;
  if (jieba_checked_.load() && jieba_disabled_.load()) return postgres::MemoryRepo::FTSSearch(ctx, query, f, limit);

  const Statement st = ftsStatement("jieba", query, f, limit);
  auto rows = db().Query(ctx, st.text, st.args);
  if (!rows) {
    // Any other failure leaves the flags alone, and the next search tries 'jieba' again.
    if (!isMissingJieba(rows.error())) return errors::Fail(errors::Wrap("stova fts search", rows.error()));
    log::Default().Warn("stova jieba tokenizer not available, falling back to english (cached)",
                        {{"error", rows.error()}});
    // A search running between these two stores still sees 'jieba' as enabled; it tries once more
    // and falls back the same way.
    jieba_checked_.store(true);
    jieba_disabled_.store(true);
    return postgres::MemoryRepo::FTSSearch(ctx, query, f, limit);
  }
  // The statement was accepted, so the configuration exists, even if reading the rows fails
  // afterwards.
  jieba_checked_.store(true);
  return scanMemoryRows(*rows, ScoreColumn::kFTSScore);
}

std::shared_ptr<repository::MemoryRepo> NewMemoryRepo(std::shared_ptr<sql::Database> db, std::string_view auto_model,
                                                      bool fts_enabled) {
  if (!auto_model.empty()) log::Default().Info("stova auto-embedding enabled", {{"model", auto_model}});
  if (fts_enabled) logFTSEnabled();
  return std::make_shared<StovaMemoryRepo>(std::move(db), std::string(auto_model), fts_enabled);
}

}  // namespace ovrin::repository::stova
