#pragma once

// The accepted writes, carried out: the same work and the same log lines
// whether a write runs after its REST answer or while an MCP tool call
// waits for it.

#include <optional>
#include <string>
#include <vector>

#include "internal/domain/types.hpp"
#include "internal/handler/server.hpp"
#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/platform/json/raw_value.hpp"
#include "internal/service/ingest_types.hpp"

namespace ovrin::handler {

struct ContentWrite {
  std::string agent;  // whose memory it becomes
  std::string actor;  // who asked (the agent header)
  std::string content;
  std::vector<std::string> tags;
  json::RawValue metadata;
};

struct IngestWrite {
  std::string actor;
  service::IngestRequest request;
};

// The memory written (none when reconciliation learnt nothing new).
errors::Result<std::optional<domain::Memory>> runContentWrite(const ctx::Context& ctx, const resolvedSvc& svc,
                                                              const ContentWrite& write);
errors::Result<service::IngestResult> runIngestWrite(const ctx::Context& ctx, const resolvedSvc& svc,
                                                     const IngestWrite& write);

}  // namespace ovrin::handler
