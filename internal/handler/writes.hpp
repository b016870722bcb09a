#pragma once

// An accepted write's bookkeeping: its receipt, and the request waiting for
// its outcome when the client asked to (Prefer: wait=N).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/service/ingest_types.hpp"
#include "internal/service/write_budget.hpp"
#include "internal/service/write_receipts.hpp"

namespace ovrin::handler {

// The memory budget's lease for a write carrying these texts: false when the
// budget cannot take it now (the client is told to retry). Without a budget
// every write is let in and the lease stays empty.
bool reserveWrite(service::WriteBudget* budget, const std::string& tenantID, std::uint64_t payloadBytes,
                  service::WriteBudget::Lease& lease);
// The texts a write carries, in bytes.
std::uint64_t contentPayload(std::string_view content, const std::vector<std::string>& tags,
                             std::string_view metadata);
std::uint64_t ingestPayload(const service::IngestRequest& request);

// Travels with the write to whoever carries it out.
struct WriteTicket {
  std::shared_ptr<service::WriteReceipts> receipts;
  std::string id;
  std::function<void()> wake;  // the waiting request, if any

  void Start() const { receipts->Start(id); }
  // Records the outcome, then wakes the waiting request.
  void Finish(const std::function<void(service::WriteReceipt&)>& record) const;
};

// The answer to a write, from its acceptance to its answer.
class AcceptedWrite {
 public:
  // A queued receipt for the tenant; wait is the client's Prefer: wait.
  static errors::Result<AcceptedWrite> Accept(std::shared_ptr<service::WriteReceipts> receipts,
                                              const std::string& tenantID, service::WriteKind kind,
                                              const ctx::Context& requestCtx,
                                              std::optional<std::chrono::seconds> wait);
  AcceptedWrite(AcceptedWrite&&) = default;
  AcceptedWrite& operator=(AcceptedWrite&&) = default;
  ~AcceptedWrite();

  [[nodiscard]] const WriteTicket& Ticket() const { return ticket_; }
  // The write could not be queued: its receipt goes.
  void Refused();
  // 202 {"status":"accepted","write_id":...}; or, when the client asked to
  // wait, the receipt once the write has finished (200) or the wait is over
  // (202), with Preference-Applied. A client that goes away ends the wait,
  // never the write. A wait defers the answer (http::ResponseWriter::Await)
  // and moves this write into it: the handler returns at once.
  void Answer(http::ResponseWriter& w);

 private:
  AcceptedWrite() = default;
  static void writeAccepted(http::ResponseWriter& w, const std::string& id);
  // The answer from the receipt as it is now; never blocks.
  void Fill(http::ResponseWriter& w) const;
  WriteTicket ticket_;
  std::string tenantID_;
  std::optional<std::chrono::seconds> wait_;
  std::optional<ctx::CancelableContext> bound_;     // the request's context, for at most wait_
  std::optional<ctx::CancelableContext> finished_;  // ends when the write has finished
};

}  // namespace ovrin::handler
