/*
 * Answers clients about writes that were accepted, refused or asked about later. An accepted write
 * is answered at once with its ID, or through a deferred callback that reads the receipt when the
 * wait ends. The lookup by ID reads the same kind of receipt, under the caller's tenant.
 */
#include "internal/handler/writes.hpp"

#include <memory>
#include <string>
#include <utility>

#include "internal/domain/errors.hpp"
#include "internal/handler/auth.hpp"
#include "internal/handler/respond.hpp"
#include "internal/handler/server.hpp"

namespace ovrin::handler {

namespace {

void writeAccepted(http::ResponseWriter& w, const std::string& id) {
  respond(w, 202, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("status");
    jw.String("accepted");
    jw.Key("write_id");
    jw.String(id);
    jw.EndObject();
  });
}

// The answer from the receipt as it is now; never blocks.
void answerFromReceipt(http::ResponseWriter& w, const service::writes::AcceptedWrite& accepted,
                       std::chrono::seconds wait) {
  const std::optional<service::writes::WriteReceipt> receipt = accepted.Receipt();
  // Without a receipt the client still gets the write's ID, but no Preference-Applied, as its wait
  // yielded nothing to show.
  if (!receipt) return writeAccepted(w, accepted.ID());
  w.Header().Set("Preference-Applied", "wait=" + std::to_string(wait.count()));
  respond(w, receipt->Finished() ? 200 : 202, [&](json::Writer& jw) { service::writes::WriteJSON(jw, *receipt); });
}

}  // namespace

void answerAccepted(http::ResponseWriter& w, service::writes::AcceptedWrite accepted,
                    std::optional<std::chrono::seconds> wait) {
  if (!wait || !accepted.Waits()) return writeAccepted(w, accepted.ID());
  // The wait holds no worker: the connection answers once the write has
  // finished, the wait is over or the client has gone, from what the
  // receipt says then.
  const ctx::Context ready = accepted.Ready();
  // The capture moves accepted away, so its ready context is taken beforehand. Write and wait are
  // held by value because the callback can run after this function has returned.
  w.Await(ready, [write = std::move(accepted), wait = *wait](http::ResponseWriter& done) {
    answerFromReceipt(done, write, wait);
  });
}

void refuseBusy(http::ResponseWriter& w) {
  w.Header().Set("Retry-After", "1");
  respond(w, 503, [](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("error");
    jw.String(service::writes::ErrBusy.Message());
    jw.EndObject();
  });
}

void Server::getWrite(http::ResponseWriter& w, http::Request& r) const {
  const domain::AuthInfo* info = authInfo(r);
  // A missing identity is reported as an error of its own, not as "not found".
  if (info == nullptr) return handleError(w, errors::Error("get write: no tenant identity"), cfg_.logger);
  auto receipt = writer_->Receipts().Get(info->TenantID, r.PathValue("write_id"));
  if (!receipt) return handleError(w, domain::ErrNotFound, cfg_.logger);
  // The status is 200 even for a write still in progress; the client tells from the receipt's
  // body.
  respond(w, 200, [&](json::Writer& jw) { service::writes::WriteJSON(jw, *receipt); });
}

}  // namespace ovrin::handler
