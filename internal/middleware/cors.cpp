/*
 * Answers the CORS side of a request in front of the wrapped handler. CORS shares one immutable
 * origin list among the handlers it makes; each compares a request's Origin with it and then
 * passes the request on untouched, passes it on with headers added, or ends it as a preflight.
 * ServeHTTP and ServesInline share the same tests, so the two agree on which requests stop here.
 */
#include "internal/middleware/cors.hpp"

#include <algorithm>
#include <utility>

namespace ovrin::middleware {

namespace {

constexpr std::string_view kMethods = "GET, HEAD, POST, PUT, DELETE";
constexpr std::string_view kRequestHeaders =
    "Content-Type, X-API-Key, X-Ovrin-Agent-Id, X-Request-Id, If-Match, Authorization, MCP-Protocol-Version, Prefer";
constexpr std::string_view kExposedHeaders = "ETag, Retry-After, Preference-Applied";
constexpr std::string_view kMaxAge = "600";

class CORSHandler final : public http::ForwardingHandler {
 public:
  CORSHandler(std::shared_ptr<http::Handler> next, std::shared_ptr<const std::vector<std::string>> allowed)
      : ForwardingHandler(std::move(next)), allowed_(std::move(allowed)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    const std::string_view origin = r.headers.Get("Origin");
    if (origin.empty() || !listed(origin)) return next_->ServeHTTP(w, r);
    w.Header().Set("Vary", "Origin");
    w.Header().Set("Access-Control-Allow-Origin", origin);
    if (isPreflight(r)) {
      w.Header().Set("Access-Control-Allow-Methods", kMethods);
      w.Header().Set("Access-Control-Allow-Headers", kRequestHeaders);
      w.Header().Set("Access-Control-Max-Age", kMaxAge);
      w.WriteHeader(204);
      return;
    }
    // Set before next_ runs, so the headers are in place when the inner handler writes its answer.
    w.Header().Set("Access-Control-Expose-Headers", kExposedHeaders);
    next_->ServeHTTP(w, r);
  }

  // A preflight is answered here at once.
  [[nodiscard]] bool ServesInline(const http::Request& r) const override {
    // Must match the branch of ServeHTTP that returns 204; the other requests reach next_, so
    // next_ decides for them.
    if (isPreflight(r) && listed(r.headers.Get("Origin"))) return true;
    return next_->ServesInline(r);
  }

 private:
  static bool isPreflight(const http::Request& r) {
    return r.method == "OPTIONS" && !r.headers.Get("Access-Control-Request-Method").empty();
  }
  [[nodiscard]] bool listed(std::string_view origin) const {
    return !origin.empty() && std::find(allowed_->begin(), allowed_->end(), origin) != allowed_->end();
  }

  std::shared_ptr<const std::vector<std::string>> allowed_;
};

}  // namespace

http::Middleware CORS(std::vector<std::string> allowed_origins) {
  auto allowed = std::make_shared<const std::vector<std::string>>(std::move(allowed_origins));
  return [allowed](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    // With nothing to match, next itself is returned and requests pay for no extra handler.
    if (allowed->empty()) return next;
    return std::make_shared<CORSHandler>(std::move(next), allowed);
  };
}

}  // namespace ovrin::middleware
