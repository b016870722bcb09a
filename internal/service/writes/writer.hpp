#pragma once

// Where an accepted write goes after its request has been answered, for
// REST and MCP alike: it is checked, given room in the write budget and a
// receipt, then queued (content stored as sent in a batch with its
// tenant's other writes, anything else on its own), and whoever asked to
// wait is woken when it has finished.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/service/tenant_services.hpp"
#include "internal/service/writes/background.hpp"
#include "internal/service/writes/run_write.hpp"
#include "internal/service/writes/write_batches.hpp"
#include "internal/service/writes/write_budget.hpp"
#include "internal/service/writes/write_receipts.hpp"

namespace ovrin::service::writes {

// Accept's refusal of a write there is no room for now: the client is to
// retry (its message is the text clients read).
extern const errors::Error ErrBusy;  // "too many writes in progress, retry later"

// The texts a write carries, in bytes.
std::uint64_t contentPayload(std::string_view content, const std::vector<std::string>& tags,
                             std::string_view metadata);
std::uint64_t ingestPayload(const service::IngestRequest& request);

// How long the caller waits for the write's outcome, at most, under its
// own context (a caller that goes away ends the wait, never the write).
struct WriteWait {
  ctx::Context ctx = ctx::Context::Background();
  std::optional<std::chrono::steady_clock::duration> limit;  // none: no wait
};

// A write accepted: its receipt's ID, and what its waiter reads.
class AcceptedWrite {
 public:
  AcceptedWrite(AcceptedWrite&&) = default;
  AcceptedWrite& operator=(AcceptedWrite&&) = default;
  // Releases the wait's timer at once instead of when it would fire.
  ~AcceptedWrite();

  [[nodiscard]] const std::string& ID() const { return ticket_.id; }
  [[nodiscard]] bool Waits() const { return finished_.has_value(); }
  // Ends once the write has finished, the wait is over or the waiter has
  // gone; without a wait, ended already.
  [[nodiscard]] ctx::Context Ready() const;
  // The tenant's receipt as it is now (none once it has gone).
  [[nodiscard]] std::optional<WriteReceipt> Receipt() const;
  // What the write returned; none while it still runs.
  [[nodiscard]] std::optional<WriteOutcome> Outcome() const;

 private:
  friend class Writer;
  AcceptedWrite() = default;
  WriteTicket ticket_;
  std::string tenantID_;
  std::optional<ctx::CancelableContext> bound_;     // the waiter's context, for at most the wait
  std::optional<ctx::CancelableContext> finished_;  // ends when the write has finished
};

struct WriterOptions {
  // Where writes run; the assembly owns it and drains it at shutdown.
  // Null: every write is refused as busy.
  std::shared_ptr<BackgroundWrites> background;
  std::shared_ptr<WriteReceipts> receipts;  // null: a store with the defaults
  std::shared_ptr<WriteBudget> budget;      // null: no bound but the queue's
  WriteBatchOptions batches;
};

class Writer {
 public:
  explicit Writer(WriterOptions options);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // What the write would fail on, found from the write alone: asked before
  // it is accepted, so that the client hears of it instead of a write
  // failing out of sight.
  [[nodiscard]] errors::Status Check(const TenantServices& svc, const Write& write) const;

  // Takes the write on for the tenant: ErrBusy when the budget or the queue
  // has no room for it; another error when no receipt could be made.
  errors::Result<AcceptedWrite> Accept(std::shared_ptr<const TenantServices> svc, const std::string& tenantID,
                                       Write write, const WriteWait& wait);

  [[nodiscard]] WriteReceipts& Receipts() const { return *receipts_; }

 private:
  bool reserve(const std::string& tenantID, const Write& write, WriteBudget::Lease& lease) const;
  bool queue(std::shared_ptr<const TenantServices> svc, Write write, const WriteTicket& ticket,
             WriteBudget::Lease lease);

  std::shared_ptr<BackgroundWrites> background_;
  std::shared_ptr<WriteReceipts> receipts_;
  std::shared_ptr<WriteBudget> budget_;
  // Content writes without a language model, batched per tenant's services.
  std::unique_ptr<WriteBatches<RawWriteItem>> rawBatches_;
};

}  // namespace ovrin::service::writes
