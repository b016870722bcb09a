#include "internal/handler/writes.hpp"

#include <utility>

#include "internal/domain/errors.hpp"
#include "internal/handler/auth.hpp"
#include "internal/handler/respond.hpp"
#include "internal/handler/server.hpp"

namespace ovrin::handler {

bool reserveWrite(service::WriteBudget* budget, const std::string& tenantID, std::uint64_t payloadBytes,
                  service::WriteBudget::Lease& lease) {
  if (budget == nullptr) return true;
  lease = budget->Reserve(tenantID, service::AcceptedWriteCost(payloadBytes));
  return lease != nullptr;
}

std::uint64_t contentPayload(std::string_view content, const std::vector<std::string>& tags,
                             std::string_view metadata) {
  std::uint64_t bytes = content.size() + metadata.size();
  for (const std::string& tag : tags) bytes += tag.size();
  return bytes;
}

std::uint64_t ingestPayload(const service::IngestRequest& request) {
  std::uint64_t bytes = request.SessionID.size() + request.AgentID.size() + request.Mode.size();
  for (const service::IngestMessage& m : request.Messages) bytes += m.Role.size() + m.Content.size();
  return bytes;
}

void WriteTicket::Finish(const std::function<void(service::WriteReceipt&)>& record) const {
  receipts->Finish(id, record);
  if (wake) wake();
}

errors::Result<AcceptedWrite> AcceptedWrite::Accept(std::shared_ptr<service::WriteReceipts> receipts,
                                                    const std::string& tenantID, service::WriteKind kind,
                                                    const ctx::Context& requestCtx,
                                                    std::optional<std::chrono::seconds> wait) {
  auto id = receipts->Accept(tenantID, kind);
  if (!id) return errors::Fail(id.error());
  AcceptedWrite a;
  a.ticket_.receipts = std::move(receipts);
  a.ticket_.id = std::move(*id);
  a.tenantID_ = tenantID;
  a.wait_ = wait;
  if (wait) {
    a.bound_ = ctx::WithTimeout(requestCtx, *wait);
    a.finished_ = ctx::WithCancel(a.bound_->context);
    a.ticket_.wake = a.finished_->cancel;
  }
  return a;
}

AcceptedWrite::~AcceptedWrite() {
  // Releases the deadline's timer at once instead of when it would fire
  // (a moved-from write holds no functions).
  if (finished_ && finished_->cancel) finished_->cancel();
  if (bound_ && bound_->cancel) bound_->cancel();
}

void AcceptedWrite::Refused() {
  if (ticket_.receipts) ticket_.receipts->Forget(ticket_.id);
}

void AcceptedWrite::Answer(http::ResponseWriter& w) {
  if (!finished_) return writeAccepted(w, ticket_.id);
  // The wait holds no worker: the connection answers once the write has
  // finished, the wait is over or the client has gone, from what the
  // receipt says then.
  const ctx::Context ready = finished_->context;
  w.Await(ready, [write = std::move(*this)](http::ResponseWriter& done) { write.Fill(done); });
}

void AcceptedWrite::writeAccepted(http::ResponseWriter& w, const std::string& id) {
  respond(w, 202, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("status");
    jw.String("accepted");
    jw.Key("write_id");
    jw.String(id);
    jw.EndObject();
  });
}

void AcceptedWrite::Fill(http::ResponseWriter& w) const {
  const std::optional<service::WriteReceipt> receipt = ticket_.receipts->Get(tenantID_, ticket_.id);
  if (!receipt) return writeAccepted(w, ticket_.id);
  w.Header().Set("Preference-Applied", "wait=" + std::to_string(wait_->count()));
  respond(w, receipt->Finished() ? 200 : 202, [&](json::Writer& jw) { service::WriteJSON(jw, *receipt); });
}

void Server::getWrite(http::ResponseWriter& w, http::Request& r) const {
  const domain::AuthInfo* info = authInfo(r);
  if (info == nullptr) return handleError(w, errors::Error("get write: no tenant identity"), cfg_.logger);
  auto receipt = cfg_.receipts->Get(info->TenantID, r.PathValue("write_id"));
  if (!receipt) return handleError(w, domain::ErrNotFound, cfg_.logger);
  respond(w, 200, [&](json::Writer& jw) { service::WriteJSON(jw, *receipt); });
}

}  // namespace ovrin::handler
