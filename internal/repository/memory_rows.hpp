#pragma once

// How a Memory becomes statement parameters and how rows become Memories,
// the same on every backend.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/types.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/platform/json/raw_value.hpp"
#include "internal/platform/sql/database.hpp"

namespace ovrin::repository {

// The fourteen columns every memory query reads, in this order. The
// embedding is not among them: no answer shows it, and a stored vector is
// kilobytes kept out of line that a list or a search would fetch and drop
// (a list of 50 took ten times as long with it). Statements that need a
// vector name the column themselves.
inline constexpr std::string_view kMemoryColumns =
    "id, content, source, tags, metadata, memory_type, agent_id, session_id, state, version, "
    "updated_by, created_at, updated_at, superseded_by";
inline constexpr std::size_t kMemoryColumnCount = 14;

// The tags as a JSON array of strings; "[]" for none, never NULL.
std::string marshalTags(const std::vector<std::string>& tags);
// The tags of a stored text; NULL, empty or anything but an array of strings
// gives none.
std::vector<std::string> unmarshalTags(std::string_view text);
// NULL for empty metadata or the JSON literal null, else the text unchanged.
sql::Value nullJSON(const json::RawValue& metadata);
// Empty text and "null" read as no metadata; anything else as stored.
json::RawValue unmarshalRawJSON(std::string_view text);
// The type to store: "pinned" for an empty one.
std::string_view typeOrPinned(std::string_view memory_type);

// What a search adds after the memory columns.
enum class ScoreColumn {
  kNone,
  kDistance,  // Score = 1 - distance
  kFTSScore,  // Score = the relevance value
};

// One row (the memory columns, then the score column if any) as a Memory,
// without an embedding.
errors::Result<domain::Memory> scanMemory(const std::vector<sql::Value>& row, ScoreColumn score);

// Every row of the stream. A row that cannot be read fails the whole read
// with "scan memory row[ with distance| with fts score]: <cause>"; an error
// the stream reports is returned as it is. The stream is closed either way.
errors::Result<std::vector<domain::Memory>> scanMemoryRows(sql::Rows& rows, ScoreColumn score);

// List pages hold 1..200 memories (anything else: 50); offsets are >= 0;
// bootstrap lists hold 1..100 (anything else: 20).
std::int64_t listPageSize(std::int64_t limit);
std::int64_t listOffset(std::int64_t offset);
std::int64_t bootstrapLimit(std::int64_t limit);

}  // namespace ovrin::repository
