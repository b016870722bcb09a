#pragma once

// The accepted writes, carried out: the same work and the same log lines
// whether a write runs after its REST answer or while an MCP tool call
// waits for it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/types.hpp"
#include "internal/handler/server.hpp"
#include "internal/handler/writes.hpp"
#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/platform/json/raw_value.hpp"
#include "internal/service/ingest_types.hpp"
#include "internal/service/write_receipts.hpp"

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

// What the write would fail on, found from the request alone and with the
// text it would fail with (limits, an unsupported mode, what cannot be
// stored): asked before a write is accepted, so that the client hears of
// it instead of a write failing out of sight.
errors::Status checkWrite(const resolvedSvc& svc, const ContentWrite& write);
errors::Status checkWrite(const resolvedSvc& svc, const IngestWrite& write);

// The memory written (none when reconciliation learnt nothing new);
// reconciled, when given, receives what reconciliation did (its Status
// stays empty when the content was stored as it came).
errors::Result<std::optional<domain::Memory>> runContentWrite(const ctx::Context& ctx, const resolvedSvc& svc,
                                                              const ContentWrite& write,
                                                              service::IngestResult* reconciled = nullptr);
errors::Result<service::IngestResult> runIngestWrite(const ctx::Context& ctx, const resolvedSvc& svc,
                                                     const IngestWrite& write);

// A content write stored as it comes (no language model), carried out in
// a batch with others of its tenant.
struct RawWriteItem {
  std::shared_ptr<const resolvedSvc> svc;
  ContentWrite write;
  WriteTicket ticket;
  service::WriteBudget::Lease lease;  // the write's memory, given back when the item goes
};
// The batch, all of one tenant's services: each write gets its receipt and
// log line as if it had been written alone. The number of writes that failed.
std::size_t runRawContentBatch(const ctx::Context& ctx, std::vector<RawWriteItem>& batch);

// What a finished write's receipt shows.
void recordContentOutcome(service::WriteReceipt& r, const errors::Result<std::optional<domain::Memory>>& outcome,
                          const service::IngestResult& reconciled);
void recordIngestOutcome(service::WriteReceipt& r, const errors::Result<service::IngestResult>& outcome);

// A failed write's error as its receipt shows it: the domain's errors with
// their message; anything else only by the step that failed ("create raw
// memory: internal error"), as the log line tells the operator the rest.
std::string receiptError(const errors::Error& err);

}  // namespace ovrin::handler
