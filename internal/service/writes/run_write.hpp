#pragma once

// The accepted writes, carried out: the same work and the same log lines
// whether a write runs after its REST answer or while an MCP tool call
// waits for it.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "internal/domain/types.hpp"
#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/platform/json/raw_value.hpp"
#include "internal/service/ingest_types.hpp"
#include "internal/service/tenant_services.hpp"
#include "internal/service/writes/write_budget.hpp"
#include "internal/service/writes/write_receipts.hpp"

namespace ovrin::service::writes {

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

using Write = std::variant<ContentWrite, IngestWrite>;

// What a finished write returned.
using ContentOutcome = errors::Result<std::optional<domain::Memory>>;
using IngestOutcome = errors::Result<service::IngestResult>;
using WriteOutcome = std::variant<ContentOutcome, IngestOutcome>;

// Where a write's outcome goes for whoever waits for it, and how that
// waiter is woken.
struct WriteCompletion {
  std::mutex mu;
  std::optional<WriteOutcome> outcome;
  std::function<void()> wake;

  void Complete(WriteOutcome done);
};

// Travels with the write to whoever carries it out.
struct WriteTicket {
  std::shared_ptr<WriteReceipts> receipts;
  std::string id;
  std::shared_ptr<WriteCompletion> completion;  // null: nobody waits

  void Start() const { receipts->Start(id); }
  // Records the outcome on the receipt and, copied, for the waiter if there
  // is one; then wakes it.
  template <class Outcome>
  void Finish(const std::function<void(WriteReceipt&)>& record, const Outcome& outcome) const {
    receipts->Finish(id, record);
    if (completion != nullptr) completion->Complete(WriteOutcome(std::in_place_type<Outcome>, outcome));
  }
};

// What the write would fail on, found from the request alone and with the
// text it would fail with (limits, an unsupported mode, what cannot be
// stored): asked before a write is accepted, so that the client hears of
// it instead of a write failing out of sight.
errors::Status checkWrite(const TenantServices& svc, const ContentWrite& write);
errors::Status checkWrite(const TenantServices& svc, const IngestWrite& write);
errors::Status checkWrite(const TenantServices& svc, const Write& write);

// The memory written (none when reconciliation learnt nothing new);
// reconciled, when given, receives what reconciliation did (its Status
// stays empty when the content was stored as it came).
errors::Result<std::optional<domain::Memory>> runContentWrite(const ctx::Context& ctx, const TenantServices& svc,
                                                              const ContentWrite& write,
                                                              service::IngestResult* reconciled = nullptr);
errors::Result<service::IngestResult> runIngestWrite(const ctx::Context& ctx, const TenantServices& svc,
                                                     const IngestWrite& write);

// A content write stored as it comes (no language model), carried out in
// a batch with others of its tenant.
struct RawWriteItem {
  std::shared_ptr<const TenantServices> svc;
  ContentWrite write;
  WriteTicket ticket;
  WriteBudget::Lease lease;  // the write's memory, given back when the item goes
};
// The batch, all of one tenant's services: each write gets its receipt and
// log line as if it had been written alone. The number of writes that failed.
std::size_t runRawContentBatch(const ctx::Context& ctx, std::vector<RawWriteItem>& batch);

// What a finished write's receipt shows.
void recordContentOutcome(WriteReceipt& r, const errors::Result<std::optional<domain::Memory>>& outcome,
                          const service::IngestResult& reconciled);
void recordIngestOutcome(WriteReceipt& r, const errors::Result<service::IngestResult>& outcome);

// A failed write's error as its receipt shows it: the domain's errors with
// their message; anything else only by the step that failed ("create raw
// memory: internal error"), as the log line tells the operator the rest.
std::string receiptError(const errors::Error& err);

}  // namespace ovrin::service::writes
