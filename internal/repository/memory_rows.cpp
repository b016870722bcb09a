/*
 * Turns result rows into Memories and a Memory's tags, metadata and type into the values stored
 * for them. scanMemoryRows pulls rows from the stream and hands each to scanMemory, which checks
 * the width, reads cells by position, fills defaults and passes tags and metadata through the
 * unmarshal helpers. Because cells are found by position, Column, kColumnNames and kMemoryColumns
 * must keep one order. Page limits and offsets outside their range are replaced, not refused.
 */
#include "internal/repository/memory_rows.hpp"

#include "internal/repository/columns.hpp"

#include <iterator>

#include "internal/platform/json/reader.hpp"
#include "internal/platform/json/writer.hpp"

namespace ovrin::repository {

using domain::Memory;

std::string marshalTags(const std::vector<std::string>& tags) {
  std::string out = "[";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::AppendString(out, tags[i]);
  }
  out.push_back(']');
  return out;
}

std::vector<std::string> unmarshalTags(std::string_view text) {
  std::vector<std::string> tags;
  if (text.empty()) return tags;
  // Returns a fresh vector, so nothing a failed decode may have left in tags gets out; [1,2] gives
  // no tags.
  if (!json::Decode(text, tags)) return {};
  return tags;
}

sql::Value nullJSON(const json::RawValue& metadata) {
  // The match is exact: null with spaces around it is bound as text, not as NULL.
  if (metadata.text.empty() || metadata.text == "null") return {};
  return sql::Value(metadata.text);
}

json::RawValue unmarshalRawJSON(std::string_view text) {
  if (text.empty() || text == "null") return {};
  return json::RawValue{std::string(text)};
}

std::string_view typeOrPinned(std::string_view memory_type) {
  return memory_type.empty() ? domain::kTypePinned : memory_type;
}

namespace {

// Each value indexes both a row and kColumnNames. kScore is 14, one past the memory columns, so
// that cell exists only when a score was selected.
enum Column : std::size_t {
  kID,
  kContent,
  kSource,
  kTags,
  kMetadata,
  kMemoryType,
  kAgentID,
  kSessionID,
  kState,
  kVersion,
  kUpdatedBy,
  kCreatedAt,
  kUpdatedAt,
  kSupersededBy,
  kScore,
};

constexpr const char* kColumnNames[] = {"id",         "content",    "source",     "tags",          "metadata",
                                        "memory_type", "agent_id",  "session_id", "state",         "version",
                                        "updated_by", "created_at", "updated_at", "superseded_by", "score"};
// Catches a name added or dropped, but not two names swapped.
static_assert(std::size(kColumnNames) == kMemoryColumnCount + 1);

errors::Status ReadText(const sql::Value& v, std::size_t column, bool nullable, std::string& out) {
  return readText(v, kColumnNames[column], nullable, out);
}

}  // namespace

errors::Result<Memory> scanMemory(const std::vector<sql::Value>& row, ScoreColumn score) {
  // The width must be checked before any cell is read, since row[...] has no bounds check of its
  // own.
  const std::size_t want = kMemoryColumnCount + (score == ScoreColumn::kNone ? 0 : 1);
  if (row.size() != want) {
    return errors::Fail("expected " + std::to_string(want) + " columns, got " + std::to_string(row.size()));
  }
  Memory m;
  std::string tags, metadata;
  // The whole list is built before the loop starts, so every cell is read even after one fails;
  // the loop then reports the first failure in column order.
  for (auto st : {ReadText(row[kID], kID, false, m.ID), ReadText(row[kContent], kContent, false, m.Content),
                  ReadText(row[kSource], kSource, true, m.Source), ReadText(row[kTags], kTags, true, tags),
                  ReadText(row[kMetadata], kMetadata, true, metadata),
                  ReadText(row[kMemoryType], kMemoryType, true, m.MemoryType),
                  ReadText(row[kAgentID], kAgentID, true, m.AgentID),
                  ReadText(row[kSessionID], kSessionID, true, m.SessionID),
                  ReadText(row[kState], kState, true, m.State), readInt(row[kVersion], kColumnNames[kVersion], m.Version),
                  ReadText(row[kUpdatedBy], kUpdatedBy, true, m.UpdatedBy),
                  readTime(row[kCreatedAt], kColumnNames[kCreatedAt], m.CreatedAt),
                  readTime(row[kUpdatedAt], kColumnNames[kUpdatedAt], m.UpdatedAt),
                  ReadText(row[kSupersededBy], kSupersededBy, true, m.SupersededBy)}) {
    if (!st) return errors::Fail(st.error());
  }
  // An empty type or state, which is also how NULL arrives here, takes its default.
  if (m.MemoryType.empty()) m.MemoryType = domain::kTypePinned;
  if (m.State.empty()) m.State = domain::kStateActive;
  m.Tags = unmarshalTags(tags);
  m.Metadata = unmarshalRawJSON(metadata);
  if (score != ScoreColumn::kNone) {
    double value = 0;
    if (auto st = readDouble(row[kScore], kColumnNames[kScore], value); !st) return errors::Fail(st.error());
    // A distance of 0.25 scores 0.75; one above 1 gives a negative score, as nothing clamps it.
    m.Score = score == ScoreColumn::kDistance ? 1 - value : value;
  }
  return m;
}

errors::Result<std::vector<Memory>> scanMemoryRows(sql::Rows& rows, ScoreColumn score) {
  const char* what = score == ScoreColumn::kDistance   ? "scan memory row with distance"
                     : score == ScoreColumn::kFTSScore ? "scan memory row with fts score"
                                                       : "scan memory row";
  std::vector<Memory> out;
  for (;;) {
    auto next = rows.Next();
    if (!next) return errors::Fail(next.error());
    // A good result holding false is the normal end of the stream, unlike the error above.
    if (!*next) break;
    auto m = scanMemory(rows.CurrentValues(), score);
    // The status of closing is dropped here so that the caller sees the row's error.
    if (!m) {
      (void)rows.Close();
      return errors::Fail(errors::Wrap(what, m.error()));
    }
    out.push_back(std::move(*m));
  }
  // A failed close fails the read, even with all rows collected.
  if (auto st = rows.Close(); !st) return errors::Fail(st.error());
  return out;
}

// Out of range means the default, not the nearest bound: 201 gives 50, not 200.
std::int64_t listPageSize(std::int64_t limit) { return limit >= 1 && limit <= 200 ? limit : 50; }

std::int64_t listOffset(std::int64_t offset) { return offset < 0 ? 0 : offset; }

std::int64_t bootstrapLimit(std::int64_t limit) { return limit >= 1 && limit <= 100 ? limit : 20; }

}  // namespace ovrin::repository
