/*
 * Turns a MemoryFilter into SQL text with placeholders and a parallel list of values, so the
 * filter's values are bound and not written into the statement. buildFilterConds lays down the
 * plain conditions, buildWhere adds the text match, and Joined gives the WHERE clause. Throughout,
 * a placeholder is taken from Next before its value is appended, because its number is the count
 * of values so far plus one.
 */
#include "internal/repository/memory_filter.hpp"

#include "internal/platform/json/writer.hpp"
#include "internal/platform/strings/trim.hpp"

namespace ovrin::repository {

std::string FilterConds::Joined() const {
  std::string out;
  for (std::size_t i = 0; i < conds.size(); ++i) {
    if (i > 0) out += " AND ";
    out += conds[i];
  }
  return out;
}

namespace {

void Equals(Dialect d, FilterConds& fc, std::string_view column, std::string_view value) {
  fc.conds.push_back(std::string(column) + " = " + fc.Next(d));
  fc.args.emplace_back(value);
}

// Splitting a,,b gives a, an empty piece and b; text without a comma, even empty text, gives one
// piece.
std::vector<std::string_view> SplitCommas(std::string_view s) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto comma = s.find(',');
    pieces.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return pieces;
    s.remove_prefix(comma + 1);
  }
}

}  // namespace

FilterConds buildFilterConds(Dialect d, const domain::MemoryFilter& f) {
  FilterConds fc;
  if (f.State.empty()) {
    fc.conds.emplace_back("state = 'active'");
  } else if (f.State != "all") {
    Equals(d, fc, "state", f.State);
  }
  if (!f.MemoryType.empty()) {
    const auto pieces = SplitCommas(f.MemoryType);
    if (pieces.size() == 1) {
      Equals(d, fc, "memory_type", f.MemoryType);  // as written, untrimmed
    } else {
      std::string cond = "memory_type IN (";
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) cond += ",";
        cond += fc.Next(d);
        fc.args.emplace_back(strings::TrimSpace(pieces[i]));
      }
      fc.conds.push_back(cond + ")");
    }
  }
  if (!f.AgentID.empty()) Equals(d, fc, "agent_id", f.AgentID);
  if (!f.SessionID.empty()) Equals(d, fc, "session_id", f.SessionID);
  if (!f.Source.empty()) Equals(d, fc, "source", f.Source);
  for (const auto& tag : f.Tags) {
    std::string encoded;
    if (d == Dialect::kSQLite) {
      // json_each yields decoded values, so the tag is bound raw here. The other dialects compare
      // JSON, so tea is bound as ["tea"] or as "tea" with its quotes.
      encoded = tag;
      fc.conds.push_back("EXISTS (SELECT 1 FROM json_each(tags) WHERE json_each.value = " + fc.Next(d) + ")");
    } else if (d == Dialect::kPostgres) {
      encoded = "[";
      json::AppendString(encoded, tag);
      encoded += "]";
      fc.conds.push_back("tags @> " + fc.Next(d) + "::jsonb");
    } else {
      json::AppendString(encoded, tag);
      fc.conds.push_back("JSON_CONTAINS(tags, " + fc.Next(d) + ")");
    }
    fc.args.emplace_back(std::move(encoded));
  }
  // Reached with State "all" and no other filter. Callers can rely on a clause that is never empty
  // and append AND to it.
  if (fc.conds.empty()) fc.conds.emplace_back("1=1");
  return fc;
}

FilterConds buildWhere(Dialect d, const domain::MemoryFilter& f) {
  FilterConds fc = buildFilterConds(d, f);
  if (f.Query.empty()) return fc;
  if (d == Dialect::kPostgres || d == Dialect::kSQLite) {
    fc.conds.push_back(contentContains(d, fc.Next(d)));
    fc.args.emplace_back(f.Query);
  } else {
    // The wildcards travel inside the bound value here: tea becomes %tea%.
    fc.conds.push_back("content LIKE " + fc.Next(d));
    fc.args.emplace_back("%" + f.Query + "%");
  }
  return fc;
}

std::string contentContains(Dialect d, const std::string& ph) {
  if (d == Dialect::kPostgres) return "content ILIKE '%' || " + ph + " || '%'";
  // SQLite's LIKE ignores the case of ASCII letters, as MySQL's collation does.
  if (d == Dialect::kSQLite) return "content LIKE '%' || " + ph + " || '%'";
  return "content LIKE CONCAT('%', " + ph + ", '%')";
}

}  // namespace ovrin::repository
