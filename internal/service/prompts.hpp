#pragma once

// The fixed system prompts of the two model calls of the ingest pipeline.
// Each is product text kept in its own source file so it reads and reviews
// as text; the service sends it unchanged.

#include <string_view>

namespace ovrin::service {

// Fact extraction: which facts of a conversation are worth keeping, and the
// {"facts": [...]} answer.
extern const std::string_view kExtractionSystemPrompt;

// Reconciliation: ADD, UPDATE, DELETE or NOOP per fact against the numbered
// existing memories, and the {"memory": [...]} answer.
extern const std::string_view kReconcileSystemPrompt;

}  // namespace ovrin::service
