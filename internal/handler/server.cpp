/*
 * Builds the service's HTTP side: a Server holding the configuration, the tenants' services and
 * the writer, and a router whose handlers call back into it. Router registers the shared
 * middlewares, then the public routes, then the same tenant endpoints under two prefixes that
 * differ in how the tenant is identified. EndpointHandler binds a route to a Server method and
 * tells the HTTP layer how to run it, while the refusal hooks lead to jsonRefusal. The Server must
 * be owned by a shared_ptr before Router is called, which NewServer sees to.
 */
#include "internal/handler/server.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "internal/handler/auth.hpp"
#include "internal/handler/pipeline.hpp"
#include "internal/handler/respond.hpp"
#include "internal/middleware/cors.hpp"
#include "internal/middleware/write_error.hpp"

namespace ovrin::handler {

// setAuthInfo and authInfo must agree on both this key and the stored type.
const http::Request::ValueKey kAuthInfoKey{"authInfo"};

// The info moves into a shared const object, so code that reads it back through authInfo cannot
// alter it.
void setAuthInfo(http::Request& r, domain::AuthInfo info) {
  r.SetValue<domain::AuthInfo>(kAuthInfoKey, std::make_shared<const domain::AuthInfo>(std::move(info)));
}

const domain::AuthInfo* authInfo(const http::Request& r) { return r.Value<domain::AuthInfo>(kAuthInfoKey); }

namespace {

using Endpoint = void (Server::*)(http::ResponseWriter&, http::Request&) const;

// An endpoint of the Server; the Server outlives the router it built.
class EndpointHandler final : public http::Handler {
 public:
  // SpoolsBody reports this choice to the HTTP layer; createTask is the one endpoint registered as
  // kSpooled.
  enum class Body : std::uint8_t { kBuffered, kSpooled };
  EndpointHandler(std::shared_ptr<const Server> server, Endpoint endpoint, bool inline_answer,
                  Body body = Body::kBuffered)
      : server_(std::move(server)), endpoint_(endpoint), inline_(inline_answer), body_(body) {}

  // The extra parentheses are needed: a call binds tighter than .*, so the member pointer has to
  // be joined to its object first.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override { ((*server_).*endpoint_)(w, r); }
  [[nodiscard]] bool ServesInline(const http::Request& /*r*/) const override { return inline_; }
  // Uploads are spooled to disk as they arrive, never held whole in
  // memory, and hold no handler until they are in.
  [[nodiscard]] bool SpoolsBody(const http::Request& /*r*/) const override { return body_ == Body::kSpooled; }
  void ServeRefusal(http::ResponseWriter& w, const http::Request& /*r*/) const override { jsonRefusal(w); }

 private:
  // Each handler's share keeps the Server alive for as long as its route exists, even after the
  // code that created it lets go.
  std::shared_ptr<const Server> server_;
  Endpoint endpoint_;
  bool inline_;
  Body body_;
};

// Gives every request under a tenant group the API's JSON refusals, the
// group's own 404 and 405 included.
class JSONRefusalHandler final : public http::ForwardingHandler {
 public:
  using ForwardingHandler::ForwardingHandler;
  // Ordinary requests pass straight through; the wrapper exists for the refusal override below.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override { next_->ServeHTTP(w, r); }
  void ServeRefusal(http::ResponseWriter& w, const http::Request& /*r*/) const override { jsonRefusal(w); }
};

std::shared_ptr<http::Handler> JSONRefusals(std::shared_ptr<http::Handler> next) {
  return std::make_shared<JSONRefusalHandler>(std::move(next));
}

// Answers with fixed text and consults neither the Server nor its database, so a 200 says that the
// process serves requests and nothing about its dependencies. With no work to wait for, it can be
// answered inline.
class HealthHandler final : public http::Handler {
 public:
  void ServeHTTP(http::ResponseWriter& w, http::Request& /*r*/) override {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write("{\"status\":\"ok\"}\n");
  }
  [[nodiscard]] bool ServesInline(const http::Request& /*r*/) const override { return true; }
};

}  // namespace

// Takes the status from the writer, so it must be set there before this runs. 413 and 503 get
// wording of their own; another status, such as 404, gets its standard phrase.
void jsonRefusal(http::ResponseWriter& w) {
  const int status = w.Status();
  const std::string_view message =
      status == 413 ? "request body too large" : status == 503 ? "server busy, retry later" : http::StatusText(status);
  middleware::WriteError(w, status, message);
}

namespace {

service::TenantServicesConfig tenantServicesConfig(const ServerConfig& cfg) {
  return {.backend = cfg.dbBackend,
          .embedder = cfg.embedder,
          .llmClient = cfg.llmClient,
          .autoModel = cfg.autoModel,
          .ftsEnabled = cfg.ftsEnabled,
          .ingestMode = cfg.ingestMode,
          .serviceOptions = cfg.serviceOptions,
          .logger = cfg.logger};
}

}  // namespace

// Members are initialised in the order they are declared, with cfg_ first. The services and the
// writer therefore read cfg_, since the cfg parameter has been moved from by then; moving cfg_
// below them in the class would break this.
Server::Server(ServerConfig cfg)
    : cfg_(std::move(cfg)),
      services_(std::make_shared<const service::TenantServicesCache>(tenantServicesConfig(cfg_))),
      writer_(std::make_shared<service::writes::Writer>(service::writes::WriterOptions{.background = cfg_.background,
                                                                                      .receipts = cfg_.receipts,
                                                                                      .budget = cfg_.writeBudget,
                                                                                      .batches = cfg_.writeBatches})) {
  // ServerConfig has a default policy already; this covers a caller that set hosts to null, so
  // that HostCheck is handed a policy either way.
  if (cfg_.hosts == nullptr) cfg_.hosts = std::make_shared<const middleware::HostPolicy>(false, std::vector<std::string>{});
}

std::shared_ptr<Server> NewServer(ServerConfig cfg) { return std::make_shared<Server>(std::move(cfg)); }

errors::Result<std::shared_ptr<http::Router>> Server::Router(const RouterParts& parts) {
  // Throws std::bad_weak_ptr if the Server is not owned by a shared_ptr, for example when it was
  // built on the stack.
  std::shared_ptr<const Server> self = shared_from_this();
  auto endpoint = [&self](Endpoint e, bool inline_answer = false) {
    return std::make_shared<EndpointHandler>(self, e, inline_answer);
  };

  http::Routes routes;
  routes.Use(Recoverer);
  routes.Use(RequestID());
  routes.Use(RequestLogger(cfg_.logger));
  routes.Use(middleware::HostCheck(cfg_.hosts));
  // The rate limiter, the metrics middleware and the metrics handler are optional: when one is
  // empty, nothing is registered for it.
  if (parts.rateLimit) routes.Use(parts.rateLimit);
  if (parts.metrics) routes.Use(parts.metrics);
  routes.Use(middleware::CORS(cfg_.corsAllowedOrigins));

  routes.Handle("GET", "/", endpoint(&Server::homepage, true));
  routes.Handle("GET", "/SKILL.md", endpoint(&Server::skillDoc, true));
  routes.Handle("GET", "/healthz", std::make_shared<HealthHandler>());
  if (parts.metricsHandler) routes.Handle("GET", "/metrics", parts.metricsHandler);
  // Stands outside the tenant groups because it creates the tenant: the caller has no ID to
  // present until this answers with one.
  routes.Handle("POST", "/v1alpha1/nimbs", endpoint(&Server::provisionNimbs));

  // Registers one set of endpoints under the given prefix, so GET
  // /v1alpha1/nimbs/{tenantID}/memories and GET /v1alpha2/nimbs/memories both reach listMemories.
  // A route added here appears in both API versions.
  auto addGroup = [&](std::string_view prefix, const http::Middleware& identity) {
    http::Routes& g = routes.Group(prefix);
    g.Use(JSONRefusals);
    if (identity) g.Use(identity);
    g.Handle("POST", "/memories", endpoint(&Server::createMemory));
    g.Handle("GET", "/memories", endpoint(&Server::listMemories));
    g.Handle("GET", "/memories/export", endpoint(&Server::exportMemories));
    g.Handle("GET", "/memories/{id}", endpoint(&Server::getMemory));
    g.Handle("PUT", "/memories/{id}", endpoint(&Server::updateMemory));
    g.Handle("DELETE", "/memories/{id}", endpoint(&Server::deleteMemory));
    // Built by hand because the endpoint helper has no parameter for the body mode and would leave
    // it buffered.
    g.Handle("POST", "/imports",
             std::make_shared<EndpointHandler>(self, &Server::createTask, false, EndpointHandler::Body::kSpooled));
    g.Handle("GET", "/imports", endpoint(&Server::listTasks));
    g.Handle("GET", "/imports/{id}", endpoint(&Server::getTask));
    g.Handle("POST", "/mcp", endpoint(&Server::mcp));
    g.Handle("POST", "/embeddings/backfill", endpoint(&Server::startBackfill));
    g.Handle("GET", "/writes/{write_id}", endpoint(&Server::getWrite));
    g.Handle("GET", "/memories/{id}/history", endpoint(&Server::memoryHistory));
  };
  // Here the path names the tenant; the second prefix has no such segment, so its middleware has
  // to find the tenant from the rest of the request.
  addGroup("/v1alpha1/nimbs/{tenantID}", parts.resolveTenant);
  addGroup("/v1alpha2/nimbs", parts.resolveApiKey);

  return http::NewRouter(routes);
}

}  // namespace ovrin::handler
