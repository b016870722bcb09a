// The endpoints outside the tenant groups.

#include <string>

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

// The console page and the agents' connection guide come with the import
// endpoints; until then both name the API and its description.
void Server::homepage(http::ResponseWriter& w, http::Request& /*r*/) const {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>ovrin-server</title></head>\n"
      "<body><h1>ovrin-server</h1><p>Long-term memory for agents. The JSON API lives under "
      "<code>/v1alpha2/nimbs</code>; health at <a href=\"/healthz\">/healthz</a>.</p></body></html>\n");
}

void Server::skillDoc(http::ResponseWriter& w, http::Request& /*r*/) const {
  w.Header().Set("Content-Type", "text/markdown; charset=utf-8");
  w.WriteHeader(200);
  w.Write(
      "# ovrin-server\n\nLong-term memory for agents over a JSON HTTP API under `/v1alpha2/nimbs`, "
      "authenticated with the `X-API-Key` header.\n");
}

}  // namespace ovrin::handler
