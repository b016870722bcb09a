/*
 * Turns uploaded bytes into memory entries or session messages by trying the most structured
 * reading first and falling back from there. A memory file is read as one object, then as JSON
 * Lines, then as plain text; a session file as one object, then line by line. Private structs
 * mirror the JSON shapes, each paired with a JsonSchema overload that names its keys, and what
 * they hold is moved into the public types of the header. Values whose type may vary stay raw JSON
 * and are interpreted after the decode. The schemas, built on first use, are all that persists
 * between calls.
 */
#include "internal/service/import_files.hpp"

#include <cstdint>
#include <utility>

#include "internal/platform/json/reader.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/strings/trim.hpp"
#include "internal/platform/strings/utf8.hpp"

namespace ovrin::service {

namespace {

// Metadata must be an object (or null) when present: anything else makes
// the whole entry, and so the file, unreadable as a memory file.
struct ObjectValue {
  json::RawValue raw;
};

}  // namespace
}  // namespace ovrin::service

namespace ovrin::json {
// The specialization has to be declared before any schema with an ObjectValue member uses it,
// which is why the service namespace is closed and reopened around it.
template <>
struct Codec<service::ObjectValue> {
  static bool Read(ValueReader& r, service::ObjectValue& v) {
    // A null leaves raw empty, so {"metadata":null} and a missing key end up the same.
    if (r.TakeNull()) return true;
    if (!r.Raw(v.raw)) return false;
    if (v.raw.text.empty() || v.raw.text.front() != '{')
      return r.Fail("cannot unmarshal non-object into metadata");
    return true;
  }
  static std::string Name() { return "object"; }
};
}  // namespace ovrin::json

namespace ovrin::service {

namespace {

struct memoryFileEntryJSON {
  std::string Content;
  std::string Source;
  std::vector<std::string> Tags;
  ObjectValue Metadata;
  std::string MemoryType;
  std::string AgentID;
  std::string SessionID;
};

// The pointer argument is never read; its type alone selects the overload. The static is
// initialized once, even with concurrent callers.
const json::Schema<memoryFileEntryJSON>& JsonSchema(const memoryFileEntryJSON*) {
  static const auto s = json::Schema<memoryFileEntryJSON>()
                            .Field("content", &memoryFileEntryJSON::Content)
                            .Field("source", &memoryFileEntryJSON::Source)
                            .Field("tags", &memoryFileEntryJSON::Tags)
                            .Field("metadata", &memoryFileEntryJSON::Metadata)
                            .Field("memory_type", &memoryFileEntryJSON::MemoryType)
                            .Field("agent_id", &memoryFileEntryJSON::AgentID)
                            .Field("session_id", &memoryFileEntryJSON::SessionID);
  return s;
}

// A line of JSON Lines: an entry, and what an export adds to it. The
// additions are read as raw values so that a wrong one is reported for its
// line instead of turning the file into plain text.
struct memoryLineJSON {
  std::string Content;
  std::string Source;
  std::vector<std::string> Tags;
  ObjectValue Metadata;
  std::string MemoryType;
  std::string AgentID;
  std::string SessionID;
  json::RawValue ID, State, Version, CreatedAt, UpdatedAt, SupersededBy, UpdatedBy;
};

const json::Schema<memoryLineJSON>& JsonSchema(const memoryLineJSON*) {
  static const auto s = json::Schema<memoryLineJSON>()
                            .Field("content", &memoryLineJSON::Content)
                            .Field("source", &memoryLineJSON::Source)
                            .Field("tags", &memoryLineJSON::Tags)
                            .Field("metadata", &memoryLineJSON::Metadata)
                            .Field("memory_type", &memoryLineJSON::MemoryType)
                            .Field("agent_id", &memoryLineJSON::AgentID)
                            .Field("session_id", &memoryLineJSON::SessionID)
                            .Field("id", &memoryLineJSON::ID)
                            .Field("state", &memoryLineJSON::State)
                            .Field("version", &memoryLineJSON::Version)
                            .Field("created_at", &memoryLineJSON::CreatedAt)
                            .Field("updated_at", &memoryLineJSON::UpdatedAt)
                            .Field("superseded_by", &memoryLineJSON::SupersededBy)
                            .Field("updated_by", &memoryLineJSON::UpdatedBy);
  return s;
}

// One wrongly typed entry fails the decode of the whole vector, and with it the whole file. Ids
// have no field here, so an "id" inside "memories" is ignored as an unknown key.
struct memoryFileJSON {
  std::string AgentID;
  std::vector<memoryFileEntryJSON> Memories;
};

const json::Schema<memoryFileJSON>& JsonSchema(const memoryFileJSON*) {
  static const auto s = json::Schema<memoryFileJSON>()
                            .Field("agent_id", &memoryFileJSON::AgentID)
                            .Field("memories", &memoryFileJSON::Memories);
  return s;
}

// Content stays raw because it may be a string or an array of blocks; flattenContentBlocks tells
// them apart.
struct openClawMessage {
  std::string Role;
  json::RawValue Content;
};

const json::Schema<openClawMessage>& JsonSchema(const openClawMessage*) {
  static const auto s = json::Schema<openClawMessage>()
                            .Field("role", &openClawMessage::Role)
                            .Field("content", &openClawMessage::Content);
  return s;
}

struct openClawLine {
  std::string Type;
  openClawMessage Message;
};

const json::Schema<openClawLine>& JsonSchema(const openClawLine*) {
  static const auto s = json::Schema<openClawLine>()
                            .Field("type", &openClawLine::Type)
                            .Field("message", &openClawLine::Message);
  return s;
}

// Blocks of other kinds decode too, with Text left empty, and are dropped later by their Type.
struct contentBlock {
  std::string Type;
  std::string Text;
};

const json::Schema<contentBlock>& JsonSchema(const contentBlock*) {
  static const auto s = json::Schema<contentBlock>()
                            .Field("type", &contentBlock::Type)
                            .Field("text", &contentBlock::Text);
  return s;
}

// Text with every byte that is not part of valid UTF-8 replaced by U+FFFD,
// as the JSON reader does inside strings: the databases refuse invalid
// UTF-8, which would fail the whole import over a stray byte.
std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t r = 0;
    const std::size_t n = strings::DecodeRune(s, i, r);
    // A length of 0 marks an invalid byte. Stepping over just that byte keeps the loop moving and
    // loses nothing after it: in "caf\xC3 ok" the \xC3 is replaced and the space that follows is
    // kept.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// The initializer is positional, so it must follow the field order of MemoryFileEntry; two swapped
// strings would still compile. The last two values mean that nothing is restored and there is no
// fault.
MemoryFileEntry toEntry(memoryFileEntryJSON&& e) {
  return MemoryFileEntry{std::move(e.Content),    std::move(e.Source),     std::move(e.Tags),
                         std::move(e.Metadata.raw), std::move(e.MemoryType), std::move(e.AgentID),
                         std::move(e.SessionID),  std::nullopt,            {}};
}

bool absent(const json::RawValue& v) { return v.empty() || v.text == "null"; }

// A string-valued addition of an exported line: empty when absent; false
// when it is there but not a string.
bool optionalString(const json::RawValue& v, std::string& out) {
  out.clear();
  return absent(v) || json::Decode(v.text, out);
}

// Reads an optional RFC 3339 time; false when it is there but not one.
bool optionalTime(const json::RawValue& v, timeutil::Time& out) {
  std::string text;
  if (!optionalString(v, text)) return false;
  // An empty string counts as no time: out keeps its zero value, which stands for the moment of
  // restoring.
  if (text.empty()) return true;
  auto parsed = timeutil::ParseRFC3339(text);
  if (!parsed) return false;
  out = *parsed;
  return true;
}

// The restore fields of a line with an id, or why they cannot be used.
std::string readRestored(const memoryLineJSON& line, RestoredMemory& out) {
  constexpr std::string_view kUUIDForm = " must be a UUID in canonical form (8-4-4-4-12 lower-case hex digits)";
  // An id of "" gets this far, since it is neither missing nor null, and is refused here because
  // its length is not 36.
  if (!optionalString(line.ID, out.ID) || !canonicalUUID(out.ID)) return "id" + std::string(kUUIDForm);
  std::string state;
  if (!optionalString(line.State, state) ||
      (!state.empty() && state != "active" && state != "archived" && state != "deleted")) {
    return "state must be active, archived or deleted";
  }
  // A state that is missing, null or "" leaves the default "active" in place.
  if (!state.empty()) out.State = state;
  if (!absent(line.Version)) {
    // 64 bits leave room for 2147483648 to be decoded and then refused by the range check.
    std::int64_t version = 0;
    // The column is a 32-bit integer.
    if (!json::Decode(line.Version.text, version) || version < 1 || version > 2147483647) {
      return "version must be a whole number from 1 to 2147483647";
    }
    out.Version = version;
  }
  if (!optionalTime(line.CreatedAt, out.CreatedAt)) return "created_at must be an RFC 3339 time";
  if (!optionalTime(line.UpdatedAt, out.UpdatedAt)) return "updated_at must be an RFC 3339 time";
  if (!optionalString(line.SupersededBy, out.SupersededBy) ||
      (!out.SupersededBy.empty() && !canonicalUUID(out.SupersededBy))) {
    return "superseded_by" + std::string(kUUIDForm);
  }
  if (!optionalString(line.UpdatedBy, out.UpdatedBy)) return "updated_by must be a string";
  return {};
}

MemoryFileEntry lineEntry(memoryLineJSON&& l) {
  MemoryFileEntry e{std::move(l.Content),    std::move(l.Source),     std::move(l.Tags),
                    std::move(l.Metadata.raw), std::move(l.MemoryType), std::move(l.AgentID),
                    std::move(l.SessionID),  std::nullopt,            {}};
  // Only the members shared with a plain entry were moved out above; the raw additions are still
  // intact for readRestored. Without an id they are ignored, so a line with just a content and
  // "state":"archived" becomes an ordinary new entry.
  if (!absent(l.ID)) {
    RestoredMemory restored;
    e.RestoreFault = readRestored(l, restored);
    // Set even when there is a fault, so RestoreFault has to be checked before these values are
    // used.
    e.Restored = std::move(restored);
  }
  return e;
}

// JSON Lines of entries (an export's form): every non-blank line an object
// with a content or an id; anything else is not such a file.
std::optional<std::vector<MemoryFileEntry>> memoryLines(std::string_view data) {
  std::vector<MemoryFileEntry> entries;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t nl = data.find('\n', start);
    if (nl == std::string_view::npos) nl = data.size();
    const std::string_view line = strings::TrimSpace(data.substr(start, nl - start));
    start = nl + 1;
    if (line.empty()) continue;
    if (line.front() != '{') return std::nullopt;
    memoryLineJSON l;
    // An empty content is accepted along with an id, because an exported memory may have had none.
    if (!json::Decode(line, l) || (l.Content.empty() && absent(l.ID))) return std::nullopt;
    entries.push_back(lineEntry(std::move(l)));
  }
  if (entries.empty()) return std::nullopt;
  return entries;
}

}  // namespace

// The groups put hyphens at 8, 8+1+4=13, 18 and 23, and 32 digits plus 4 hyphens make 36
// characters. Only the form is checked, not the version or variant digits.
bool canonicalUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

const json::Schema<SessionFile>& JsonSchema(const SessionFile*) {
  static const auto s = json::Schema<SessionFile>()
                            .Field("agent_id", &SessionFile::AgentID)
                            .Field("session_id", &SessionFile::SessionID)
                            .Field("messages", &SessionFile::Messages);
  return s;
}

MemoryFile parseMemoryFile(std::string_view data, std::string_view fallbackAgentID) {
  MemoryFile out;
  memoryFileJSON file;
  // A single line such as {"content":"x"} also decodes here, as an object with no memories.
  // Requiring at least one entry sends it on to the JSON Lines reading.
  if (json::Decode(data, file) && !file.Memories.empty()) {
    out.AgentID = file.AgentID.empty() ? std::string(fallbackAgentID) : std::move(file.AgentID);
    out.Memories.reserve(file.Memories.size());
    for (auto& e : file.Memories) out.Memories.push_back(toEntry(std::move(e)));
    return out;
  }
  // From here on the file's own "agent_id" no longer counts, even if the object above decoded.
  out.AgentID = std::string(fallbackAgentID);
  if (auto lines = memoryLines(data)) {
    out.Memories = std::move(*lines);
    return out;
  }
  const std::string_view text = strings::TrimSpace(data);
  // Only this path needs the UTF-8 repair, since the JSON reader has already done it for decoded
  // strings.
  if (!text.empty()) out.Memories.emplace_back().Content = validUtf8(text);
  return out;
}

errors::Result<SessionFile> parseSessionFile(std::string_view data) {
  SessionFile whole;
  // A file of one message line decodes as a SessionFile with nothing set, so one of the three
  // fields must be present before the object form is accepted. An agent alone is enough, and the
  // result then has no messages.
  if (json::Decode(data, whole) &&
      (!whole.Messages.empty() || !whole.AgentID.empty() || !whole.SessionID.empty())) {
    return whole;
  }
  // Starts fresh, so nothing from the attempt above carries over; in this form agent and session
  // stay empty.
  SessionFile out;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t nl = data.find('\n', start);
    if (nl == std::string_view::npos) nl = data.size();
    std::string_view line = data.substr(start, nl - start);
    start = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Measured after the '\r' is dropped but before trimming, so padding spaces count towards the
    // limit. An overlong line fails the whole file, including messages already read.
    if (line.size() > kMaxSessionLineBytes) {
      return errors::Fail("JSONL scan: line longer than " + std::to_string(kMaxSessionLineBytes) +
                          " bytes");
    }
    line = strings::TrimSpace(line);
    if (line.empty()) continue;
    IngestMessage msg;
    if (!json::Decode(line, msg)) continue;
    // A transcript line decodes as an IngestMessage too, but with no role at its top level, so it
    // falls through to parseOpenClawLine. A line with "content":42 has already been skipped by the
    // failed decode.
    if (!msg.Role.empty() && !msg.Content.empty()) {
      out.Messages.push_back(std::move(msg));
      continue;
    }
    if (auto oc = parseOpenClawLine(line)) out.Messages.push_back(std::move(*oc));
  }
  if (out.Messages.empty()) return errors::Fail("no valid messages found in file");
  return out;
}

std::optional<IngestMessage> parseOpenClawLine(std::string_view line) {
  openClawLine l;
  if (!json::Decode(line, l)) return std::nullopt;
  if (l.Type != "message") return std::nullopt;
  const std::string& role = l.Message.Role;
  // The comparison is exact, so "Assistant" is refused. Plain messages have no such limit on their
  // role.
  if (role != "user" && role != "assistant") return std::nullopt;
  std::string text = flattenContentBlocks(l.Message.Content);
  if (text.empty()) return std::nullopt;
  return IngestMessage{role, std::move(text)};
}

std::string flattenContentBlocks(const json::RawValue& raw) {
  if (raw.empty()) return {};
  std::string s;
  if (json::Decode(raw.text, s)) return s;
  std::vector<contentBlock> blocks;
  // One block with a non-string text fails the decode of the array, so the text of its neighbours
  // is lost as well.
  if (!json::Decode(raw.text, blocks)) return {};
  std::string out;
  for (const auto& b : blocks) {
    if (b.Type != "text" || b.Text.empty()) continue;
    // Testing out rather than the index puts the separator only between kept blocks: "a", a
    // skipped block and "d" give "a\n\nd".
    if (!out.empty()) out += "\n\n";
    out += b.Text;
  }
  return out;
}

errors::Result<json::RawValue> marshalMetadata(const json::RawValue& metadata) {
  if (metadata.empty() || metadata.text == "null") return json::RawValue{};
  json::RawValue out;
  // This can fail on metadata that passed the '{' check, for example on very deep nesting, so
  // callers must handle the error.
  if (auto st = json::AppendSortedCompact(out.text, metadata.text); !st)
    return errors::Fail(st.error());
  return out;
}

}  // namespace ovrin::service
