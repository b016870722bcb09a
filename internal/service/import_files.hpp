#pragma once

// Readers of uploaded import files: files of memories and recorded
// conversation sessions. Both are lenient: what does not fit the structured
// form is taken as plain text (memories) or skipped line by line (sessions).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.hpp"
#include "internal/platform/json/raw_value.hpp"
#include "internal/platform/json/reader.hpp"
#include "internal/platform/time/time.hpp"
#include "internal/service/ingest_types.hpp"

namespace ovrin::service {

// What an exported memory carries besides its content: who it is and where
// its life stands. Restored as it is.
struct RestoredMemory {
  std::string ID;
  std::string State = "active";
  std::int64_t Version = 1;
  timeutil::Time CreatedAt;  // zero: when it is restored
  timeutil::Time UpdatedAt;  // zero: when it is restored
  std::string SupersededBy;
  std::string UpdatedBy;
};

// One memory of a memory file.
struct MemoryFileEntry {
  std::string Content;
  std::string Source;
  std::vector<std::string> Tags;
  json::RawValue Metadata;  // a JSON object as sent, or empty
  std::string MemoryType;   // empty: "insight"
  std::string AgentID;      // empty: the file's
  std::string SessionID;
  // Set for a JSON Lines entry with an "id" (a line of an export): the
  // memory is restored under that id.
  std::optional<RestoredMemory> Restored;
  // Why the entry's id, state, version, times, superseded_by or updated_by
  // cannot be restored ("version must be ..."); empty when they can.
  std::string RestoreFault;
};

struct MemoryFile {
  std::string AgentID;
  std::vector<MemoryFileEntry> Memories;
};

struct SessionFile {
  std::string AgentID;
  std::string SessionID;
  std::vector<IngestMessage> Messages;
};

const json::Schema<SessionFile>& JsonSchema(const SessionFile*);

// Longest line of a JSON Lines session file, line break excluded.
inline constexpr std::size_t kMaxSessionLineBytes = std::size_t{10} << 20;

// {"agent_id": .., "memories": [..]} with at least one entry, the agent
// defaulting to fallbackAgentID; or JSON Lines of entries (as an export
// writes them: each line an object with a content or an id; a line with an
// id is a memory to restore); anything else is one
// memory holding the whole trimmed text (none for a blank file). An entry
// may name its own agent and session. Never fails.
MemoryFile parseMemoryFile(std::string_view data, std::string_view fallbackAgentID);

// Whether s is a UUID in canonical form: 8-4-4-4-12 lower-case hex digits.
bool canonicalUUID(std::string_view s);

// A session object with messages, agent or session set; else JSON Lines of
// plain messages and OpenClaw transcript lines, mixed. Fails with
// "JSONL scan: ..." for a line over kMaxSessionLineBytes and with
// "no valid messages found in file".
errors::Result<SessionFile> parseSessionFile(std::string_view data);

// A transcript line {"type":"message","message":{"role":..,"content":..}}
// of a user or assistant with some text; nothing otherwise.
std::optional<IngestMessage> parseOpenClawLine(std::string_view line);

// A content value as text: a string as it is; of an array of blocks, the
// non-empty "text" blocks joined by a blank line; anything else empty.
std::string flattenContentBlocks(const json::RawValue& raw);

// The metadata to store: empty for none, else the object in compact form
// with keys sorted at every level. Numbers keep their text, so large
// integers keep every digit.
errors::Result<json::RawValue> marshalMetadata(const json::RawValue& metadata);

}  // namespace ovrin::service
