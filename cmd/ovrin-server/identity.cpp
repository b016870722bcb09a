#include "cmd/ovrin-server/identity.hpp"

#include <string>
#include <utility>

#include "internal/handler/auth.hpp"
#include "internal/middleware/rate_limiter.hpp"
#include "internal/middleware/write_error.hpp"
#include "internal/tenant/dsn.hpp"

namespace ovrin::server {

namespace {

enum class Naming { kPath, kAPIKey };

class IdentityHandler final : public http::ForwardingHandler {
 public:
  IdentityHandler(std::shared_ptr<http::Handler> next, Naming naming,
                  std::shared_ptr<repository::TenantRepo> tenants, std::shared_ptr<tenant::TenantPool> pool)
      : ForwardingHandler(std::move(next)), naming_(naming), tenants_(std::move(tenants)), pool_(std::move(pool)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    std::string id;
    if (naming_ == Naming::kPath) {
      id = std::string(r.PathValue("tenantID"));
      if (id.empty()) return middleware::WriteError(w, 400, "missing tenant ID in path");
    } else {
      id = std::string(r.headers.Get("X-API-Key"));
      if (id.empty()) return middleware::WriteError(w, 400, "missing API key");
    }

    auto t = tenants_->GetByID(r.context, id);
    if (naming_ == Naming::kPath) {
      if (!t) return middleware::WriteError(w, 404, "tenant not found");
      if (t->Status != domain::kTenantActive) return middleware::WriteError(w, 403, "tenant not active");
    } else if (!t || t->Status != domain::kTenantActive) {
      return middleware::WriteError(w, 400, "invalid API key");
    }
    // The rate limiter charges a key only once it named a tenant.
    if (!middleware::ChargeResolvedKey(r, t->ID)) return middleware::WriteError(w, 429, "rate limit exceeded");

    // A tenant whose coordinates cannot even be written down is as
    // unreachable as one whose server is down.
    auto dsn = tenant::DSNForBackend(*t, pool_->Backend());
    if (!dsn) return middleware::WriteError(w, 503, "cannot connect to tenant database");
    auto db = pool_->Get(r.context, t->ID, *dsn);
    if (!db) return middleware::WriteError(w, 503, "cannot connect to tenant database");

    handler::setAuthInfo(r, domain::AuthInfo{.AgentName = std::string(r.headers.Get("X-Ovrin-Agent-Id")),
                                             .TenantID = t->ID,
                                             .TenantDB = std::move(*db)});
    next_->ServeHTTP(w, r);
  }

  // Looking the tenant up blocks: never on the I/O thread.
  [[nodiscard]] bool ServesInline(const http::Request& /*r*/) const override { return false; }

 private:
  const Naming naming_;
  const std::shared_ptr<repository::TenantRepo> tenants_;
  const std::shared_ptr<tenant::TenantPool> pool_;
};

http::Middleware identity(Naming naming, std::shared_ptr<repository::TenantRepo> tenants,
                          std::shared_ptr<tenant::TenantPool> pool) {
  return [=](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    return std::make_shared<IdentityHandler>(std::move(next), naming, tenants, pool);
  };
}

}  // namespace

http::Middleware ResolveTenant(std::shared_ptr<repository::TenantRepo> tenants,
                               std::shared_ptr<tenant::TenantPool> pool) {
  return identity(Naming::kPath, std::move(tenants), std::move(pool));
}

http::Middleware ResolveApiKey(std::shared_ptr<repository::TenantRepo> tenants,
                               std::shared_ptr<tenant::TenantPool> pool) {
  return identity(Naming::kAPIKey, std::move(tenants), std::move(pool));
}

}  // namespace ovrin::server
