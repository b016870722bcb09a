/*
 * Maps the ingest types to JSON: the schemas name the keys read into messages and requests, and
 * the writers put out a result, WriteJSON being WriteJSONFields inside an object of its own.
 */
#include "internal/service/ingest_types.hpp"

namespace ovrin::service {

const json::Schema<IngestMessage>& JsonSchema(const IngestMessage*) {
  // Built once, on the first call, even when several threads arrive together; the returned
  // reference stays good until the program ends.
  static const auto s =
      json::Schema<IngestMessage>().Field("role", &IngestMessage::Role).Field("content", &IngestMessage::Content);
  return s;
}

const json::Schema<IngestRequest>& JsonSchema(const IngestRequest*) {
  static const auto s = json::Schema<IngestRequest>()
                            .Field("messages", &IngestRequest::Messages)
                            .Field("session_id", &IngestRequest::SessionID)
                            .Field("agent_id", &IngestRequest::AgentID)
                            .Field("mode", &IngestRequest::Mode);
  return s;
}

void WriteJSON(json::Writer& w, const IngestResult& r) {
  w.BeginObject();
  WriteJSONFields(w, r);
  w.EndObject();
}

void WriteJSONFields(json::Writer& w, const IngestResult& r) {
  w.Key("status");
  w.String(r.Status);
  w.Key("memories_changed");
  w.Int(r.MemoriesChanged);
  if (!r.InsightIDs.empty()) {
    // The key is written inside the test, so an empty list leaves no dangling key.
    w.Key("insight_ids");
    w.BeginArray();
    for (const auto& id : r.InsightIDs) w.String(id);
    w.EndArray();
  }
  if (r.Warnings != 0) {
    w.Key("warnings");
    w.Int(r.Warnings);
  }
  if (!r.Error.empty()) {
    w.Key("error");
    w.String(r.Error);
  }
}

}  // namespace ovrin::service
