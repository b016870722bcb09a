// The endpoints outside the tenant groups.

#include <string>

#include "internal/handler/page_templates.hpp"
#include "internal/handler/respond.hpp"
#include "internal/handler/server.hpp"

namespace ovrin::handler {

void Server::provisionNimbs(http::ResponseWriter& w, http::Request& r) const {
  if (!cfg_.tenant) return handleError(w, errors::Error("tenant service not configured"), cfg_.logger);
  auto result = cfg_.tenant->Provision(r.context);
  if (!result) return handleError(w, result.error(), cfg_.logger);
  respond(w, 201, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("id");
    jw.String(result->ID);
    jw.EndObject();
  });
}

void Server::homepage(http::ResponseWriter& w, http::Request& r) const {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(renderHomepage(currentBaseURL(r)));
}

// The guide carries the tenant's key and reflects request headers: no cache
// may keep it (a shared cache would hand the key, or one client's forged
// X-Forwarded-Host, to others), and no browser may read it as anything but text.
void Server::skillDoc(http::ResponseWriter& w, http::Request& r) const {
  w.Header().Set("Content-Type", "text/markdown; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  // The key is the tenant's whole access: handed out only where the setting
  // allows (by default to clients on this machine, that call it by a
  // loopback name: a page of another name rebound to this machine is on it
  // too, and a proxy that passes its public name on serves everyone).
  const bool showKey = cfg_.skillDocKey == SkillDocKey::kAlways ||
                       (cfg_.skillDocKey == SkillDocKey::kLoopback && fromLoopbackDirectly(r) &&
                        namesLoopback(r.headers.Get("Host")));
  w.Write(renderSkillDoc(currentBaseURL(r),
                         showKey ? std::optional<std::string_view>(cfg_.apiKey) : std::nullopt));
}

}  // namespace ovrin::handler
