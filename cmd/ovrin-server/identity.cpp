#include "cmd/ovrin-server/identity.hpp"

#include <functional>
#include <string>
#include <utility>

#include "internal/domain/errors.hpp"
#include "internal/handler/auth.hpp"
#include "internal/handler/work_bound.hpp"
#include "internal/middleware/api_key.hpp"
#include "internal/middleware/rate_limiter.hpp"
#include "internal/middleware/write_error.hpp"
#include "internal/tenant/dsn.hpp"

namespace ovrin::server {

namespace {

// A path names a resource, so an unknown tenant gets 404 and an inactive one 403. A key is a
// credential: both cases get the same 400, which does not reveal that the tenant exists.
enum class Naming { kPath, kAPIKey };

class IdentityHandler final : public http::ForwardingHandler {
 public:
  IdentityHandler(std::shared_ptr<http::Handler> next, Naming naming,
                  std::shared_ptr<repository::TenantRepo> tenants, std::shared_ptr<tenant::TenantPool> pool,
                  IdentityOptions options)
      : ForwardingHandler(std::move(next)),
        naming_(naming),
        tenants_(std::move(tenants)),
        pool_(std::move(pool)),
        options_(options) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // A client that has gone away reads no answer: spare the databases.
    if (r.context.Done()) return middleware::WriteError(w, 503, "request cut short");
    std::string id;
    if (naming_ == Naming::kPath) {
      id = std::string(r.PathValue("tenantID"));
      if (id.empty()) return middleware::WriteError(w, 400, "missing tenant ID in path");
    } else {
      id = std::string(middleware::RequestAPIKey(r.headers));
      if (id.empty()) return middleware::WriteError(w, 400, "missing API key");
    }

    auto t = lookup(r.context, id);
    if (naming_ == Naming::kPath) {
      if (!t) return middleware::WriteError(w, 404, "tenant not found");
      if (t->Status != domain::kTenantActive) return middleware::WriteError(w, 403, "tenant not active");
    } else if (!t || t->Status != domain::kTenantActive) {
      return middleware::WriteError(w, 400, "invalid API key");
    }
    // The rate limiter charges a key only once it named a tenant.
    if (!middleware::ChargeResolvedKey(r, t->ID)) return middleware::WriteError(w, 429, "rate limit exceeded");
    // Its place among the tenant's requests, held until the handler returns
    // (an answer deferred for a write's outcome holds none while it waits).
    middleware::InflightBound::Slot place;
    if (options_.inflight) {
      place = options_.inflight->TryEnter(t->ID);
      if (!place) {
        w.Header().Set("Retry-After", "1");
        return middleware::WriteError(w, 503, "too many requests in progress, retry later");
      }
    }

    // A tenant whose coordinates cannot even be written down is as
    // unreachable as one whose server is down.
    auto dsn = tenant::DSNForBackend(*t, pool_->Backend());
    if (!dsn) return middleware::WriteError(w, 503, "cannot connect to tenant database");
    auto db = pool_->Get(r.context, t->ID, *dsn);
    if (!db) return middleware::WriteError(w, 503, "cannot connect to tenant database");

    handler::setAuthInfo(r, domain::AuthInfo{.AgentName = std::string(r.headers.Get("X-Ovrin-Agent-Id")),
                                             .TenantID = t->ID,
                                             .TenantDB = std::move(*db)});
    if (options_.requestTimeout.count() <= 0) return next_->ServeHTTP(w, r);
    // The bound is on the database and model work; a handler that waits
    // for a write or reads a long upload does so on the request's own
    // context and bounds what follows anew.
    handler::setWorkBound(r, {.request = r.context, .limit = options_.requestTimeout});
    const auto bounded = ctx::WithTimeout(r.context, options_.requestTimeout);
    const ctx::Context outer = std::exchange(r.context, bounded.context);
    struct Restore {
      http::Request& r;
      const ctx::Context& outer;
      const std::function<void()>& cancel;
      ~Restore() {
        r.context = outer;
        cancel();
      }
    } restore{r, outer, bounded.cancel};
    next_->ServeHTTP(w, r);
  }

  // Looking the tenant up blocks: never on the I/O thread.
  [[nodiscard]] bool ServesInline(const http::Request& /*r*/) const override { return false; }

 private:
  // The tenant named by id, byte for byte: a control plane whose collation
  // ignores case or trailing blanks may return a row for another spelling,
  // and an API key must match exactly.
  errors::Result<domain::Tenant> lookup(const ctx::Context& ctx, const std::string& id) const {
    // Starts as a failure just to have a value to assign to; both branches below replace it.
    errors::Result<domain::Tenant> t = errors::Fail(domain::ErrNotFound);
    if (options_.lookupTimeout.count() > 0) {
      const auto bounded = ctx::WithTimeout(ctx, options_.lookupTimeout);
      t = tenants_->GetByID(bounded.context, id);
      // Ends the time limit as soon as the query is back, rather than leaving it to run out.
      bounded.cancel();
    } else {
      t = tenants_->GetByID(ctx, id);
    }
    // With a collation that ignores case, asking for "acme" may return the row "ACME"; the IDs
    // differ, so the result is the same as for no row at all.
    if (t && t->ID != id) return errors::Fail(domain::ErrNotFound);
    return t;
  }

  // One handler object serves many requests, perhaps at once, so these members stay fixed after
  // construction; what belongs to a single request lives in locals or in r.
  const Naming naming_;
  const std::shared_ptr<repository::TenantRepo> tenants_;
  const std::shared_ptr<tenant::TenantPool> pool_;
  const IdentityOptions options_;
};

http::Middleware identity(Naming naming, std::shared_ptr<repository::TenantRepo> tenants,
                          std::shared_ptr<tenant::TenantPool> pool, IdentityOptions options) {
  // Captures by value because the returned function outlives this call's parameters. Each wrapped
  // handler shares the same repository and pool and keeps them alive.
  return [=](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    return std::make_shared<IdentityHandler>(std::move(next), naming, tenants, pool, options);
  };
}

}  // namespace

// For routes whose path carries the ID as the parameter tenantID.
http::Middleware ResolveTenant(std::shared_ptr<repository::TenantRepo> tenants,
                               std::shared_ptr<tenant::TenantPool> pool, IdentityOptions options) {
  return identity(Naming::kPath, std::move(tenants), std::move(pool), options);
}

// For routes that name the tenant in the X-API-Key header; the path is not consulted.
http::Middleware ResolveApiKey(std::shared_ptr<repository::TenantRepo> tenants,
                               std::shared_ptr<tenant::TenantPool> pool, IdentityOptions options) {
  return identity(Naming::kAPIKey, std::move(tenants), std::move(pool), options);
}

}  // namespace ovrin::server
