// The history of a memory: every version of it and of the memories in its
// superseded_by chain, newest first.

#include "internal/handler/auth.hpp"
#include "internal/handler/respond.hpp"
#include "internal/handler/server.hpp"

namespace ovrin::handler {

void Server::memoryHistory(http::ResponseWriter& w, http::Request& r) const {
  const domain::AuthInfo* info = authInfo(r);
  if (info == nullptr) return handleError(w, errors::Error("memory history: no tenant identity"), cfg_.logger);
  auto svc = resolveServices(*info);
  auto versions = svc->memories->History(r.context, r.PathValue("id"));
  if (!versions) return handleError(w, versions.error(), cfg_.logger);
  respond(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("id");
    jw.String(r.PathValue("id"));
    jw.Key("versions");
    jw.BeginArray();
    for (const domain::MemoryVersion& v : *versions) domain::WriteJSON(jw, v);
    jw.EndArray();
    jw.EndObject();
  });
}

}  // namespace ovrin::handler
