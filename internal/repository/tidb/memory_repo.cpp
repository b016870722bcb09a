/*
 * Builds the MySQL-dialect search statements for memories and hands them to the shared base class
 * to run; the base also does the writes, steered by the options passed to its constructor. Each
 * search starts from the filter's conditions and appends its own, keeping the bound values in the
 * order of their placeholders. Full-text search is the exception: its text is escaped into the
 * statement, and a query with CJK text runs a second, exact search whose hits are merged into the
 * first.
 */
#include "internal/repository/tidb/memory_repo.hpp"

#include <algorithm>

#include "internal/platform/sql/errors.hpp"
#include "internal/platform/strings/cjk.hpp"
#include "internal/repository/vector_text.hpp"

namespace ovrin::repository::tidb {

using domain::Memory;

namespace {
constexpr std::uint32_t kErDupEntry = 1062;
}

// Works byte by byte, which leaves UTF-8 text intact because its multi-byte characters contain no
// byte equal to a quote, backslash or NUL. For example, it's becomes it''s. The caller adds the
// surrounding quotes.
std::string ftsSafeLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    if (c == '\0') {
      // A raw NUL can end the statement text early in some clients and
      // servers; the escape reads back as the same byte.
      out += "\\0";
      continue;
    }
    // These two are written twice. A single trailing backslash would otherwise escape the closing
    // quote, and a single quote would end the literal early.
    if (c == '\\' || c == '\'') out.push_back(c);
    out.push_back(c);
  }
  return out;
}

sql::Value vecToString(std::span<const float> v) {
  if (v.empty()) return {};
  return VectorTextExponent(v);
}

bool isDuplicateKey(const errors::Error& err) { return sql::MySQLErrorNumber(err) == kErDupEntry; }

// The base is initialized before auto_model_, so auto_model.empty() is read before the string is
// moved away. A model name marks the embedding as generated, which keeps the column out of inserts
// and updates.
MemoryRepo::MemoryRepo(std::shared_ptr<sql::Database> db, std::string auto_model, bool fts_enabled)
    : MemoryRepoBase(std::move(db), fts_enabled,
                     MemoryRepoOptions{.dialect = Dialect::kMySQL,
                                       .embedding_generated = !auto_model.empty(),
                                       .vector_param = vecToString,
                                       .is_duplicate_key = isDuplicateKey,
                                       .report_prepare_failure = true}),
      auto_model_(std::move(auto_model)) {}

// The probe is bound twice, in the select list and in ORDER BY, with the filter's values between
// and the limit last. For the text "coffee", the agent filter "a1" and limit 5 the values are
// coffee, a1, coffee, 5. distance_fn becomes part of the statement text, so it must be a fixed
// function name, as it is in both callers.
Result<std::vector<Memory>> MemoryRepo::distanceSearch(const ctx::Context& ctx, std::string_view what,
                                                       std::string_view distance_fn, std::string probe,
                                                       const domain::MemoryFilter& f, std::int64_t limit) {
  FilterConds fc = buildFilterConds(Dialect::kMySQL, f);
  // A row without an embedding has no distance, and MySQL sorts NULL first in ascending order, so
  // such rows would come out ahead of the nearest ones.
  fc.conds.emplace_back("embedding IS NOT NULL");
  const std::string fn(distance_fn);
  const std::string query = "SELECT " + std::string(kMemoryColumns) + ", " + fn +
                            "(embedding, ?) AS distance\n\tFROM memories\n\tWHERE " + fc.Joined() + "\n\tORDER BY " +
                            fn + "(embedding, ?)\n\tLIMIT ?";
  std::vector<sql::Value> args;
  args.reserve(fc.args.size() + 3);
  // Copied here because the last use below moves the string away.
  args.emplace_back(probe);
  for (auto& v : fc.args) args.push_back(std::move(v));
  args.emplace_back(std::move(probe));
  args.emplace_back(limit);
  return queryMemories(ctx, what, query, args, ScoreColumn::kDistance);
}

Result<std::vector<Memory>> MemoryRepo::VectorSearch(const ctx::Context& ctx, const std::vector<float>& query_vec,
                                                     const domain::MemoryFilter& f, std::int64_t limit) {
  // An empty vector has no direction to compare, so the answer is no hits and no statement is
  // sent.
  if (query_vec.empty()) return std::vector<Memory>{};
  return distanceSearch(ctx, "vector search", "VEC_COSINE_DISTANCE", VectorTextExponent(query_vec), f, limit);
}

Result<std::vector<Memory>> MemoryRepo::AutoVectorSearch(const ctx::Context& ctx, std::string_view query_text,
                                                         const domain::MemoryFilter& f, std::int64_t limit) {
  return distanceSearch(ctx, "auto vector search", "VEC_EMBED_COSINE_DISTANCE", std::string(query_text), f, limit);
}

Result<std::vector<Memory>> MemoryRepo::KeywordSearch(const ctx::Context& ctx, std::string_view query,
                                                      const domain::MemoryFilter& f, std::int64_t limit) {
  FilterConds fc = buildFilterConds(Dialect::kMySQL, f);
  // An empty query adds no condition: the result is then the most recently updated memories that
  // pass the filter.
  if (!query.empty()) {
    fc.conds.push_back(contentContains(Dialect::kMySQL, "?"));
    fc.args.emplace_back(query);
  }
  const std::string statement =
      "SELECT " + std::string(kMemoryColumns) + " FROM memories WHERE " + fc.Joined() + " ORDER BY updated_at DESC LIMIT ?";
  fc.args.emplace_back(limit);
  return queryMemories(ctx, "keyword search", statement, fc.args, ScoreColumn::kNone);
}

Result<std::vector<Memory>> MemoryRepo::FTSSearch(const ctx::Context& ctx, std::string_view query,
                                                  const domain::MemoryFilter& f, std::int64_t limit) {
  FilterConds fc = buildFilterConds(Dialect::kMySQL, f);
  // The same match expression is used to score, to filter and to sort, so the literal appears
  // three times and only the filter's values and the limit are bound.
  const std::string match = "fts_match_word('" + ftsSafeLiteral(query) + "', content)";
  const std::string statement = "SELECT " + std::string(kMemoryColumns) + ", " + match +
                                " AS fts_score\n\tFROM memories\n\tWHERE " + fc.Joined() + " AND " + match +
                                "\n\tORDER BY " + match + " DESC\n\tLIMIT ?";
  fc.args.emplace_back(limit);
  auto hits = queryMemories(ctx, "fts search", statement, fc.args, ScoreColumn::kFTSScore);
  // An error, or a query without CJK text, ends here with the word match alone.
  if (!hits || !strings::HasCJK(query)) return hits;
  return addExactCJKHits(ctx, std::move(*hits), strings::SplitCJK(query).runs, f, limit);
}

// Both lists are scored on one scale. With two runs, a full-text hit scored 1.5 that also holds
// both runs rises to 3.5, while a memory found only by the exact search enters with 2.
Result<std::vector<Memory>> MemoryRepo::addExactCJKHits(const ctx::Context& ctx, std::vector<Memory> hits,
                                                        const std::vector<std::string>& runs,
                                                        const domain::MemoryFilter& f, std::int64_t limit) {
  FilterConds fc = buildFilterConds(Dialect::kMySQL, f);
  // The conditions are joined with AND, so a memory must contain every run. The runs are bound
  // values and need no escaping.
  for (const auto& run : runs) {
    fc.conds.push_back(contentContains(Dialect::kMySQL, "?"));
    fc.args.emplace_back(run);
  }
  const std::string statement =
      "SELECT " + std::string(kMemoryColumns) + " FROM memories WHERE " + fc.Joined() + " ORDER BY updated_at DESC LIMIT ?";
  fc.args.emplace_back(limit);
  auto exact = queryMemories(ctx, "fts search", statement, fc.args, ScoreColumn::kNone);
  // A failure of the second statement fails the whole search; the full-text hits are not returned
  // by themselves.
  if (!exact) return exact;
  // Each run found as it is counts as one more matched word.
  const auto bonus = static_cast<double>(runs.size());
  for (auto& m : *exact) {
    const auto it = std::find_if(hits.begin(), hits.end(), [&](const Memory& h) { return h.ID == m.ID; });
    if (it != hits.end()) {
      it->Score = it->Score.value_or(0) + bonus;
    } else {
      m.Score = bonus;
      hits.push_back(std::move(m));
    }
  }
  // Stable, so equal scores keep their order: full-text hits before added ones, and added ones
  // with the latest update first.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Memory& a, const Memory& b) { return a.Score.value_or(0) > b.Score.value_or(0); });
  // Each statement returns up to limit rows, so the merged list can be twice as long. The sign is
  // tested first because a negative limit would turn into a huge size.
  if (limit >= 0 && hits.size() > static_cast<std::size_t>(limit)) hits.resize(static_cast<std::size_t>(limit));
  return hits;
}

std::shared_ptr<repository::MemoryRepo> NewMemoryRepo(std::shared_ptr<sql::Database> db, std::string_view auto_model,
                                                      bool fts_enabled) {
  if (fts_enabled) logFTSEnabled();
  return std::make_shared<MemoryRepo>(std::move(db), std::string(auto_model), fts_enabled);
}

}  // namespace ovrin::repository::tidb
