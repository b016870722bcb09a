#pragma once

// What the ingest pipeline takes and gives back.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json/reader.hpp"
#include "internal/platform/json/writer.hpp"

namespace ovrin::service {

// "smart": extract facts and reconcile them; "raw": store the conversation
// as one memory.
using IngestMode = std::string;
inline constexpr std::string_view kModeSmart = "smart";
inline constexpr std::string_view kModeRaw = "raw";

inline constexpr std::string_view kStatusComplete = "complete";
inline constexpr std::string_view kStatusPartial = "partial";
inline constexpr std::string_view kStatusFailed = "failed";

struct IngestMessage {
  std::string Role;
  std::string Content;
};

struct IngestRequest {
  std::vector<IngestMessage> Messages;
  std::string SessionID;
  std::string AgentID;
  IngestMode Mode;
  // Raw mode only: the ID the stored memory takes, so that a request
  // repeated after a crash finds the memory it wrote the first time instead
  // of writing it twice. Empty: a new random ID. Never read from a body.
  std::string RawMemoryID = {};
};

struct IngestResult {
  std::string Status;
  std::int64_t MemoriesChanged = 0;
  std::vector<std::string> InsightIDs;  // in the order they were written
  std::int64_t Warnings = 0;            // failed sub-steps that did not stop the run
  // Of Warnings, the model's decisions this service would not carry out (a
  // DELETE of a pinned memory): the model answered, nothing failed. Not in
  // the JSON form.
  std::int64_t RefusedDecisions = 0;
  std::string Error;                    // never filled by the pipeline
  // InsightIDs by what they did, and the memories deleted; not in the JSON
  // form (write receipts show them).
  std::vector<std::string> Added;    // new memories
  std::vector<std::string> Updated;  // successors of archived memories
  std::vector<std::string> Deleted;
};

const json::Schema<IngestMessage>& JsonSchema(const IngestMessage*);
const json::Schema<IngestRequest>& JsonSchema(const IngestRequest*);

// {"status":..,"memories_changed":..,"insight_ids":[..],"warnings":..,"error":..}
// with the last three left out when empty.
void WriteJSON(json::Writer& w, const IngestResult& r);
// The same keys, written into an object the caller has begun.
void WriteJSONFields(json::Writer& w, const IngestResult& r);

}  // namespace ovrin::service
