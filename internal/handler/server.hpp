#pragma once

// Everything the HTTP handlers need, built once by the service assembly,
// and the router with the whole middleware chain.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/types.hpp"
#include "internal/embed/embedder.hpp"
#include "internal/llm/client.hpp"
#include "internal/middleware/host_check.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/repository/repository.hpp"
#include "internal/service/ingest_service.hpp"
#include "internal/service/memory_service.hpp"
#include "internal/service/options.hpp"
#include "internal/service/tenant_service.hpp"
#include "internal/service/tenant_services.hpp"
#include "internal/service/writes/writer.hpp"

namespace ovrin::handler {

// Who gets the single tenant's key in /SKILL.md.
enum class SkillDocKey { kLoopback, kAlways, kNever };

struct ServerConfig {
  std::shared_ptr<service::TenantService> tenant;
  std::shared_ptr<repository::UploadTaskRepo> uploadTasks;
  std::string uploadDir;
  std::shared_ptr<embed::Embedder> embedder;  // may be null
  std::shared_ptr<llm::Client> llmClient;     // may be null
  std::string autoModel;
  bool ftsEnabled = false;
  service::IngestMode ingestMode;
  std::string dbBackend;
  std::string apiKey;  // the single tenant's ID, shown to agents
  log::Logger logger = log::Default();
  // Shared by every tenant's services (the concurrent legs of a search).
  service::ServiceOptions serviceOptions;
  // Where accepted writes run; the assembly owns it and drains it at shutdown.
  std::shared_ptr<service::writes::BackgroundWrites> background;
  // Browser origins besides the service's own that may call the MCP endpoint.
  std::vector<std::string> mcpAllowedOrigins;
  SkillDocKey skillDocKey = SkillDocKey::kLoopback;
  // Browser origins that may call the API across origins (CORS); they may
  // call the MCP endpoint too.
  std::vector<std::string> corsAllowedOrigins;
  // The receipts of accepted writes (null: a store with the defaults).
  std::shared_ptr<service::writes::WriteReceipts> receipts;
  // The memory accepted writes may hold (null: no bound but the queue's).
  std::shared_ptr<service::writes::WriteBudget> writeBudget;
  // How raw content writes are gathered into batches per tenant.
  service::writes::WriteBatchOptions writeBatches;
  // If-Match on an update is a precondition (412 when stale), not advice.
  bool strictIfMatch = false;
  // The names the service answers to: Host of every request (when
  // enforced) and Origin of MCP calls are checked against them.
  std::shared_ptr<const middleware::HostPolicy> hosts =
      std::make_shared<const middleware::HostPolicy>(false, std::vector<std::string>{});
};

// The middlewares and handlers the router takes from outside.
struct RouterParts {
  http::Middleware resolveTenant;   // "/v1alpha1/nimbs/{tenantID}"
  http::Middleware resolveApiKey;   // "/v1alpha2/nimbs"
  http::Middleware rateLimit;
  http::Middleware metrics;
  std::shared_ptr<http::Handler> metricsHandler;  // GET /metrics
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(ServerConfig cfg);

  // The router: crash recovery, request ID, request log, rate limiter and
  // metrics around the route table.
  errors::Result<std::shared_ptr<http::Router>> Router(const RouterParts& parts);

  // The tenant's services, built on first use for its database handle.
  std::shared_ptr<const service::TenantServices> resolveServices(const domain::AuthInfo& info) const {
    return services_->Resolve(info);
  }

  [[nodiscard]] const ServerConfig& Config() const { return cfg_; }
  // The tenants' services, built from the configuration above; the upload
  // worker takes its tenants' from here too.
  [[nodiscard]] std::shared_ptr<const service::TenantServicesCache> Services() const { return services_; }

  // Endpoints (memories.cpp, system.cpp, imports.cpp).
  void createMemory(http::ResponseWriter& w, http::Request& r) const;
  void listMemories(http::ResponseWriter& w, http::Request& r) const;
  void getMemory(http::ResponseWriter& w, http::Request& r) const;
  void memoryHistory(http::ResponseWriter& w, http::Request& r) const;
  void exportMemories(http::ResponseWriter& w, http::Request& r) const;
  void updateMemory(http::ResponseWriter& w, http::Request& r) const;
  void deleteMemory(http::ResponseWriter& w, http::Request& r) const;
  // imports.cpp; createTask takes its body as a stream.
  void createTask(http::ResponseWriter& w, http::Request& r) const;
  void listTasks(http::ResponseWriter& w, http::Request& r) const;
  void getTask(http::ResponseWriter& w, http::Request& r) const;
  // backfill.cpp
  void startBackfill(http::ResponseWriter& w, http::Request& r) const;
  void provisionNimbs(http::ResponseWriter& w, http::Request& r) const;
  void homepage(http::ResponseWriter& w, http::Request& r) const;
  void skillDoc(http::ResponseWriter& w, http::Request& r) const;
  // mcp.cpp: the Model Context Protocol endpoint.
  void mcp(http::ResponseWriter& w, http::Request& r) const;
  // writes.cpp: an accepted write's receipt.
  void getWrite(http::ResponseWriter& w, http::Request& r) const;

 private:
  [[nodiscard]] bool mcpOriginAllowed(const http::Request& r) const;

  ServerConfig cfg_;
  std::shared_ptr<const service::TenantServicesCache> services_;
  // Where accepted writes go, REST's and MCP's.
  std::shared_ptr<service::writes::Writer> writer_;
};

std::shared_ptr<Server> NewServer(ServerConfig cfg);

// The status of a tenant's tasks as a whole: "empty", "partial" (one
// failed), "processing" (not all done) or "done".
std::string_view aggregateTaskStatus(const std::vector<domain::UploadTask>& tasks);

// 202 {"id": ..., "status": ...}: the answer to a queued task (upload, backfill).
void writeTaskAccepted(http::ResponseWriter& w, const domain::UploadTask& task);

// The JSON answer to a request the HTTP layer refuses before its handler
// runs (413: body too large; 503: too many bodies held), for API routes.
void jsonRefusal(http::ResponseWriter& w);

}  // namespace ovrin::handler
