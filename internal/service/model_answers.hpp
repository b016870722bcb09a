#pragma once

// Reading what a language model answers in the ingest pipeline: the facts
// of an extraction and the decisions of a reconciliation. The answers are
// outside text: read leniently (see llm::ParseJSON) and held to the limits
// a client's input meets.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.hpp"

namespace ovrin::service {

// One decision of a reconciliation answer, as the model wrote it.
struct ReconcileEvent {
  std::string ID;
  std::string Text;
  std::string Event;
  std::string OldMemory;
};

// The facts of an extraction answer ({"facts": [..]}): each trimmed and held
// to the content limit, blank ones left out. Fails with "invalid JSON: ..."
// when the answer holds no such object.
errors::Result<std::vector<std::string>> parseFactsAnswer(std::string_view answer);

// The decisions of a reconciliation answer ({"memory": [..]}), in the
// model's order, the texts of ADD and UPDATE decisions held to the content
// limit. Fails with "invalid JSON: ..." when the answer holds no such object.
errors::Result<std::vector<ReconcileEvent>> parseReconcileAnswer(std::string_view answer);

// The decision's event in upper case ("add" and "Add" mean ADD).
std::string eventName(const ReconcileEvent& ev);

// The decimal integer the model wrote as an identifier (an optional sign
// allowed), or -1 for anything that does not read as one.
std::int64_t parseIntID(std::string_view s);

}  // namespace ovrin::service
