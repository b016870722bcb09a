/*
 * Runs the vector, keyword and full-text searches over memories kept in SQLite, and gives the
 * shared base class its SQLite settings. The three searches that reach the database start from the
 * conditions made from the caller's filter, add their own, and pass the finished statement to
 * queryMemories. Placeholders and arguments must be added in the same order, one argument per
 * placeholder, or values land on the wrong parameter. Vector search takes two steps: the vector
 * leg names the nearest ids, then their rows are read and put back in the leg's order.
 */
#include "internal/repository/sqlite/memory_repo.hpp"

#include <unordered_map>

#include "internal/platform/sql/errors.hpp"
#include "internal/platform/sql/sqlite/cjk_tokenizer.hpp"
#include "internal/platform/strings/cjk.hpp"
#include "internal/repository/sqlite/indexed_vectors.hpp"

namespace ovrin::repository::sqlite {

using domain::Memory;

namespace {

constexpr Dialect kD = Dialect::kSQLite;

// Whitespace-separated words that hold a letter, a digit or any non-ASCII
// character: a word of punctuation alone matches nothing anywhere.
std::vector<std::string_view> Words(std::string_view text) {
  // The views point into text, so they are usable only as long as the caller's string lives.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    const std::size_t start = i;
    bool meaningful = false;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r') {
      // Where char is signed, a UTF-8 byte would be negative and fail the 0x80 test without this
      // cast.
      const auto c = static_cast<unsigned char>(text[i]);
      // Setting bit 0x20 folds capitals onto small letters, so 'Q' (0x51) is tested as 'q' (0x71).
      if (c >= 0x80 || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) meaningful = true;
      ++i;
    }
    // After trailing blanks the word loop does not run, so meaningful is still false and no empty
    // word is added.
    if (meaningful) words.push_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace

bool isDuplicateKey(const errors::Error& err) { return sql::SQLState(err) == "23505"; }

std::string ftsMatchExpression(std::string_view query) {
  std::string out;
  for (const std::string_view word : Words(query)) {
    // A space between two strings is FTS5's implicit AND, which is what makes every word required.
    if (!out.empty()) out.push_back(' ');
    out.push_back('"');
    for (const char c : word) {
      // Inside an FTS5 string a quote is written twice: "hi with its opening quote becomes """hi".
      if (c == '"') out.push_back('"');
      // NUL bytes are dropped. The quotes still never end up empty, since Words keeps only words
      // with a letter, digit or non-ASCII byte.
      if (c != '\0') out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

// vectors_ is never left null by a missing seam: the exact scan steps in, so VectorSearch uses it
// without a check.
MemoryRepo::MemoryRepo(std::shared_ptr<sql::Database> db, bool fts_enabled, Seams seams)
    : MemoryRepoBase(std::move(db), fts_enabled,
                     MemoryRepoOptions{.dialect = kD,
                                       .embedding_generated = false,
                                       .vector_param = EmbeddingBlob,
                                       .is_duplicate_key = isDuplicateKey,
                                       .report_prepare_failure = false}),
      vectors_(seams.vectors ? std::move(seams.vectors) : NewExactScan()) {}

// Fails for every input without running a statement, so callers must embed the text themselves and
// use VectorSearch.
Result<std::vector<Memory>> MemoryRepo::AutoVectorSearch(const ctx::Context& /*ctx*/, std::string_view /*query_text*/,
                                                         const domain::MemoryFilter& /*f*/, std::int64_t /*limit*/) {
  return errors::Fail("auto vector search not supported with SQLite; use VectorSearch with pre-computed embeddings");
}

Result<std::vector<Memory>> MemoryRepo::VectorSearch(const ctx::Context& ctx, const std::vector<float>& query_vec,
                                                     const domain::MemoryFilter& f, std::int64_t limit) {
  if (query_vec.empty()) return std::vector<Memory>{};
  FilterConds fc = buildFilterConds(kD, f);
  // The leg gets the conditions before the ids are added to them, so it sees the filter's
  // arguments alone.
  auto hits = vectors_->Nearest(ctx, db(), query_vec, fc, f, limit);
  if (!hits) return errors::Fail(errors::Wrap("vector search", hits.error()));
  if (hits->empty()) return std::vector<Memory>{};
  // The rows of the hits, still under the filter (a memory may have
  // changed since its embedding was read). Found by id: the filter is
  // wrapped in +(...) so that the planner cannot walk an index of the
  // filter's (every active memory) instead of looking up the few ids.
  const std::string filtered = fc.Joined();
  // If the filter took ?1 and ?2, three hits give ?3, ?4 and ?5. The list stands before the filter
  // in the statement, but numbered placeholders tie each value to its place whatever the text
  // order.
  std::string in = "id IN (";
  for (std::size_t i = 0; i < hits->size(); ++i) {
    if (i > 0) in += ", ";
    in += fc.Next(kD);
    fc.args.emplace_back((*hits)[i].id);
  }
  auto rows = queryMemories(ctx, "vector search",
                            "SELECT " + std::string(kMemoryColumns) + " FROM memories WHERE " + in + ") AND +(" +
                                filtered + ")",
                            fc.args, ScoreColumn::kNone);
  if (!rows) return errors::Fail(rows.error());
  // The pointers lead into rows, which must not grow or shrink while the map is in use.
  std::unordered_map<std::string, Memory*> byID;
  for (Memory& m : *rows) byID.emplace(m.ID, &m);
  std::vector<Memory> out;
  out.reserve(rows->size());
  for (const VectorHit& hit : *hits) {
    auto it = byID.find(hit.id);
    // A hit whose row is gone or no longer meets the filter is dropped, so the result can be
    // shorter than limit.
    if (it == byID.end()) continue;
    // The row is moved out, so the leg must name an id only once; the map's keys are copies and
    // stay intact.
    Memory m = std::move(*it->second);
    // Turns distance into similarity, higher being better: a distance of 0.25 scores 0.75, and a
    // distance of 2 scores -1.
    m.Score = 1 - hit.distance;
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<Memory>> MemoryRepo::KeywordSearch(const ctx::Context& ctx, std::string_view query,
                                                      const domain::MemoryFilter& f, std::int64_t limit) {
  FilterConds fc = buildFilterConds(kD, f);
  // An empty query adds no condition, so the call lists the filter's memories, last updated first.
  if (!query.empty()) {
    fc.conds.push_back(contentContains(kD, fc.Next(kD)));
    fc.args.emplace_back(query);
  }
  const std::string statement = "SELECT " + std::string(kMemoryColumns) + " FROM memories WHERE " + fc.Joined() +
                                " ORDER BY updated_at DESC LIMIT " + fc.Next(kD);
  fc.args.emplace_back(limit);
  return queryMemories(ctx, "keyword search", statement, fc.args, ScoreColumn::kNone);
}

Result<std::vector<Memory>> MemoryRepo::FTSSearch(const ctx::Context& ctx, std::string_view query,
                                                  const domain::MemoryFilter& f, std::int64_t limit) {
  FilterConds fc = buildFilterConds(kD, f);
  // CJK text: each CJK run is a phrase of its characters (the tokenizer
  // makes every CJK character a token), confirmed as a substring, since the
  // phrase also matches characters a separator splits.
  std::string match;
  std::vector<std::string> substrings;
  if (strings::HasCJK(query)) {
    sql::sqlite::CjkFtsQuery built = sql::sqlite::BuildCjkFtsQuery(query);
    match = std::move(built.match);
    substrings = std::move(built.substrings);
  } else {
    match = ftsMatchExpression(query);
  }
  // A query of punctuation alone, such as "- *", ends here with no rows and no statement.
  if (match.empty()) return std::vector<Memory>{};
  // This placeholder belongs to the MATCH in the inner select, so it is kept aside and not added
  // to the conditions on memories.
  const std::string q = fc.Next(kD);
  fc.args.emplace_back(match);
  for (const std::string& run : substrings) {
    // instr counts positions from 1 and gives 0 when the run is absent.
    fc.conds.push_back("instr(memories.content, " + fc.Next(kD) + ") > 0");
    fc.args.emplace_back(run);
  }
  // bm25() is lower for a better match: its negation is the score.
  const std::string statement =
      "SELECT " + std::string(kMemoryColumns) +
      ", f.fts_score FROM memories JOIN (SELECT rowid AS fts_rowid, -bm25(memories_fts) AS fts_score "
      "FROM memories_fts WHERE memories_fts MATCH " + q + ") f ON memories.seq = f.fts_rowid WHERE " +
      fc.Joined() + " ORDER BY f.fts_score DESC LIMIT " + fc.Next(kD);
  // The limit applies after the join and the filter, so full-text matches that the filter rejects
  // do not use it up.
  fc.args.emplace_back(limit);
  return queryMemories(ctx, "fts search", statement, fc.args, ScoreColumn::kFTSScore);
}

std::shared_ptr<repository::MemoryRepo> NewMemoryRepo(std::shared_ptr<sql::Database> db, bool fts_enabled) {
  if (fts_enabled) logFTSEnabled();
  // Repositories made here share the indexed vector leg; one constructed directly without seams
  // gets the exact scan.
  return std::make_shared<MemoryRepo>(std::move(db), fts_enabled, Seams{.vectors = SharedIndexedVectors()});
}

}  // namespace ovrin::repository::sqlite
