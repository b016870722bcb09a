/*
 * Writes domain records as JSON objects through a streaming writer, so the order of the calls is
 * the order of the keys in the output. Each Key must be followed by its value, which is why a
 * field that may be absent is tested before its key is written.
 */
#include "internal/domain/types.hpp"

namespace ovrin::domain {

namespace {

void OptionalString(json::Writer& w, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  w.Key(key);
  w.String(value);
}

}  // namespace

void WriteJSON(json::Writer& w, const Memory& m) {
  w.BeginObject();
  w.Key("id");
  w.String(m.ID);
  w.Key("content");
  w.String(m.Content);
  w.Key("memory_type");
  w.String(m.MemoryType);
  OptionalString(w, "source", m.Source);
  if (!m.Tags.empty()) {
    w.Key("tags");
    w.BeginArray();
    for (const auto& tag : m.Tags) w.String(tag);
    w.EndArray();
  }
  // Metadata already holds JSON text, so it goes out through Raw; String would turn it into a
  // quoted string.
  if (!m.Metadata.empty()) {
    w.Key("metadata");
    w.Raw(m.Metadata.text);
  }
  OptionalString(w, "agent_id", m.AgentID);
  OptionalString(w, "session_id", m.SessionID);
  OptionalString(w, "updated_by", m.UpdatedBy);
  OptionalString(w, "superseded_by", m.SupersededBy);
  w.Key("state");
  w.String(m.State);
  w.Key("version");
  w.Int(m.Version);
  w.Key("created_at");
  w.Time(m.CreatedAt);
  w.Key("updated_at");
  w.Time(m.UpdatedAt);
  // Tests whether a score is present, not its value, so a score of 0 is still written.
  if (m.Score) {
    w.Key("score");
    w.Double(*m.Score);
  }
  OptionalString(w, "relative_age", m.RelativeAge);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const MemoryVersion& v) {
  w.BeginObject();
  w.Key("memory_id");
  w.String(v.MemoryID);
  w.Key("version");
  w.Int(v.Version);
  w.Key("event");
  w.String(v.Event);
  w.Key("content");
  w.String(v.Content);
  // Written even when there are no tags, as an empty array, whereas a Memory without tags has no
  // such key.
  w.Key("tags");
  w.BeginArray();
  for (const auto& tag : v.Tags) w.String(tag);
  w.EndArray();
  if (!v.Metadata.empty()) {
    w.Key("metadata");
    w.Raw(v.Metadata.text);
  }
  w.Key("memory_type");
  w.String(v.MemoryType);
  OptionalString(w, "agent", v.Agent);
  OptionalString(w, "superseded_by", v.SupersededBy);
  w.Key("changed_at");
  w.Time(v.ChangedAt);
  w.EndObject();
}

// The claim expiry and deletion time are left out too, along with the connection details.
void WriteJSON(json::Writer& w, const Tenant& t) {
  w.BeginObject();
  w.Key("id");
  w.String(t.ID);
  w.Key("name");
  w.String(t.Name);
  w.Key("provider");
  w.String(t.Provider);
  OptionalString(w, "cluster_id", t.ClusterID);
  w.Key("status");
  w.String(t.Status);
  w.Key("schema_version");
  w.Int(t.SchemaVersion);
  w.Key("created_at");
  w.Time(t.CreatedAt);
  w.Key("updated_at");
  w.Time(t.UpdatedAt);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const UploadTask& t) {
  w.BeginObject();
  w.Key("task_id");
  w.String(t.TaskID);
  w.Key("tenant_id");
  w.String(t.TenantID);
  w.Key("file_name");
  w.String(t.FileName);
  OptionalString(w, "agent_id", t.AgentID);
  OptionalString(w, "session_id", t.SessionID);
  w.Key("file_type");
  w.String(t.FileType);
  w.Key("total_chunks");
  w.Int(t.TotalChunks);
  w.Key("done_chunks");
  w.Int(t.DoneChunks);
  w.Key("status");
  w.String(t.Status);
  OptionalString(w, "error_msg", t.ErrorMsg);
  w.Key("created_at");
  w.Time(t.CreatedAt);
  w.Key("updated_at");
  w.Time(t.UpdatedAt);
  w.EndObject();
}

std::string LoggableTenantID(std::string_view id) {
  // Four characters would be half or more of an ID this short, so it is masked whole: "abcdefgh"
  // gives "***", and "abcdefghi" gives "abcd***".
  if (id.size() <= 8) return "***";
  return std::string(id.substr(0, 4)) + "***";
}

}  // namespace ovrin::domain
