/*
 * Checks writes, carries them out through a tenant's memory and ingest services, and turns the
 * results into log lines and receipt fields. The single-write functions log and hand the result
 * back, leaving the receipt to their caller, while the raw batch also starts and finishes each
 * item's ticket. Failures take two routes: the log gets the whole error, the receipt only what
 * receiptError lets through.
 */
#include "internal/service/writes/run_write.hpp"

#include <algorithm>
#include <utility>

#include "internal/domain/errors.hpp"
#include "internal/platform/log/log.hpp"

namespace ovrin::service::writes {

namespace {

// Success has two forms: a memory, or an empty optional when nothing was written, which is logged
// with an empty memory_id.
void logContentOutcome(const ContentWrite& write, const errors::Result<std::optional<domain::Memory>>& created) {
  if (!created) {
    log::Default().Error("async memory create failed",
                         {{"agent", write.agent}, {"actor", write.actor}, {"err", created.error()}});
    return;
  }
  const std::string id = created->has_value() ? (*created)->ID : std::string();
  log::Default().Info("async memory create complete",
                      {{"agent", write.agent}, {"actor", write.actor}, {"memory_id", id}});
}

}  // namespace

errors::Status checkWrite(const TenantServices& svc, const ContentWrite& write) {
  return svc.memories->CheckCreate(write.agent, write.content, write.tags, write.metadata);
}

errors::Status checkWrite(const TenantServices& svc, const IngestWrite& write) {
  return svc.ingest->CheckIngest(write.actor, write.request);
}

// Overload resolution picks the check for the alternative held. A new alternative needs its own
// overload: without one it would convert back to Write and call this function again without end.
errors::Status checkWrite(const TenantServices& svc, const Write& write) {
  return std::visit([&](const auto& w) { return checkWrite(svc, w); }, write);
}

void WriteCompletion::Complete(WriteOutcome done) {
  std::function<void()> waker;
  {
    std::lock_guard lock(mu);
    outcome = std::move(done);
    // Copied under the lock but called after it is released, so the waker may take mu itself. It
    // is read only once: a waiter that sets wake later must look at outcome under the same lock,
    // or it misses a completion already made.
    waker = wake;
  }
  if (waker) waker();
}

errors::Result<std::optional<domain::Memory>> runContentWrite(const ctx::Context& ctx, const TenantServices& svc,
                                                              const ContentWrite& write,
                                                              service::IngestResult* reconciled) {
  auto created = svc.memories->Create(ctx, write.agent, write.content, write.tags, write.metadata, reconciled);
  logContentOutcome(write, created);
  return created;
}

// Results are matched to items by position, and the first item's services serve the whole batch,
// so all items must belong to one tenant. A failed write does not stop the others: with three
// items and the second failing, all three tickets are finished and 1 is returned.
std::size_t runRawContentBatch(const ctx::Context& ctx, std::vector<RawWriteItem>& batch) {
  if (batch.empty()) return 0;
  std::vector<service::RawContent> inputs;
  inputs.reserve(batch.size());
  for (RawWriteItem& item : batch) {
    item.ticket.Start();
    // The write is not moved from, since its agent and actor are logged after the call.
    inputs.push_back({item.write.agent, item.write.content, item.write.tags, item.write.metadata});
  }
  const auto outcomes = batch.front().svc->memories->CreateRawBatch(ctx, inputs);
  // Its empty Status makes recordContentOutcome report a stored write as "created".
  const service::IngestResult none;
  std::size_t failed = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    logContentOutcome(batch[i].write, outcomes[i]);
    batch[i].ticket.Finish([&](WriteReceipt& r) { recordContentOutcome(r, outcomes[i], none); }, outcomes[i]);
    if (!outcomes[i]) ++failed;
  }
  return failed;
}

errors::Result<service::IngestResult> runIngestWrite(const ctx::Context& ctx, const TenantServices& svc,
                                                     const IngestWrite& write) {
  const service::IngestRequest& req = write.request;
  auto result = svc.ingest->Ingest(ctx, write.actor, req);
  // Only an error counts as failure here; a result whose Status says failed is still logged as
  // complete, with that status.
  if (!result) {
    log::Default().Error("async memories ingest failed",
                         {{"agent", req.AgentID}, {"session", req.SessionID}, {"err", result.error()}});
    return result;
  }
  log::Default().Info("async memories ingest complete", {{"agent", req.AgentID},
                                                          {"session", req.SessionID},
                                                          {"status", result->Status},
                                                          {"memories_changed", result->MemoriesChanged}});
  return result;
}

std::string receiptError(const errors::Error& err) {
  if (errors::Is(err, domain::ErrValidation) || errors::Is(err, domain::ErrNotFound) ||
      errors::Is(err, domain::ErrConflict) || errors::Is(err, domain::ErrDuplicateKey) ||
      errors::Is(err, domain::ErrWriteConflict)) {
    return err.Message();
  }
  if (errors::Is(err, ctx::ErrDeadlineExceeded) || errors::Is(err, ctx::ErrCanceled)) {
    return "write cut short at shutdown";
  }
  const std::string& message = err.Message();
  // Cuts at the first separator, so "a: b: c" becomes "a: internal error" and nested causes stay
  // out of the receipt.
  const std::size_t colon = message.find(": ");
  if (colon == std::string::npos) return message;
  return message.substr(0, colon) + ": internal error";
}

void recordContentOutcome(WriteReceipt& r, const errors::Result<std::optional<domain::Memory>>& outcome,
                          const service::IngestResult& reconciled) {
  if (!outcome) {
    r.Error = receiptError(outcome.error());
    return;
  }
  if (outcome->has_value()) r.MemoryID = (*outcome)->ID;
  // A memory the model neither added nor made the successor of another is
  // the content as sent: the model could not be asked.
  const bool keptAsSent = !r.MemoryID.empty() && std::ranges::find(reconciled.Added, r.MemoryID) == reconciled.Added.end() &&
                          std::ranges::find(reconciled.Updated, r.MemoryID) == reconciled.Updated.end();
  // With a Status set, memory "m1" listed in Added gives "reconciled", "m2" in neither list gives
  // "created" with Added replaced by "m2", and no memory gives "unchanged".
  if (reconciled.Status.empty() || keptAsSent) {
    r.Outcome = "created";
    r.Added = {r.MemoryID};
    return;
  }
  r.Outcome = r.MemoryID.empty() ? "unchanged" : "reconciled";
  r.Added = reconciled.Added;
  r.Updated = reconciled.Updated;
  r.Deleted = reconciled.Deleted;
}

// A result with the failed status still has its status and lists copied before Error is set, so
// the receipt shows both.
void recordIngestOutcome(WriteReceipt& r, const errors::Result<service::IngestResult>& outcome) {
  if (!outcome) {
    r.Error = receiptError(outcome.error());
    return;
  }
  r.IngestStatus = outcome->Status;
  r.Added = outcome->Added;
  r.Updated = outcome->Updated;
  r.Deleted = outcome->Deleted;
  // The pipeline reports a model it could not use by its status alone.
  if (outcome->Status == service::kStatusFailed) r.Error = "ingest failed";
}

}  // namespace ovrin::service::writes
