/*
 * Refuses requests whose Host is not a name of this service, and judges Origin values by the same
 * names. ForListener decides whether Host is enforced; HostCheck then wraps the next handler only
 * if it is, and the wrapper puts each question to AdmitsRequest. Both header checks normalize the
 * host before AllowsHost compares it, so ports and letter case make no difference.
 */
#include "internal/middleware/host_check.hpp"

#include <algorithm>
#include <utility>

#include "internal/middleware/write_error.hpp"
#include "internal/platform/hostname/hostname.hpp"

namespace ovrin::middleware {

namespace {

// Folds ASCII letters only; texts of different length are unequal.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

class HostCheckHandler final : public http::ForwardingHandler {
 public:
  HostCheckHandler(std::shared_ptr<http::Handler> next, std::shared_ptr<const HostPolicy> policy)
      : ForwardingHandler(std::move(next)), policy_(std::move(policy)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (!policy_->AdmitsRequest(r)) return WriteError(w, 403, kHostNotAllowed);
    next_->ServeHTTP(w, r);
  }

  // The refusal is answered at once, with whatever body came read whole.
  [[nodiscard]] bool ServesInline(const http::Request& r) const override {
    return !policy_->AdmitsRequest(r) || next_->ServesInline(r);
  }
  // Asks the same question as ServeHTTP, so a request about to be refused is never announced as a
  // stream.
  [[nodiscard]] bool StreamsBody(const http::Request& r) const override {
    return policy_->AdmitsRequest(r) && next_->StreamsBody(r);
  }
  [[nodiscard]] bool SpoolsBody(const http::Request& r) const override {
    return policy_->AdmitsRequest(r) && next_->SpoolsBody(r);
  }

 private:
  std::shared_ptr<const HostPolicy> policy_;
};

}  // namespace

HostPolicy::HostPolicy(bool enforced, std::vector<std::string> allowed_hosts)
    : enforced_(enforced), allowed_(std::move(allowed_hosts)) {}

HostPolicy HostPolicy::ForListener(std::string_view listen_address, std::vector<std::string> allowed_hosts) {
  const bool enforced = hostname::IsLoopbackAddress(listen_address) || !allowed_hosts.empty();
  return HostPolicy(enforced, std::move(allowed_hosts));
}

bool HostPolicy::AllowsHost(std::string_view host) const {
  // Loopback names pass even beside an operator's list. Listed names are matched exactly, so both
  // sides must already be normalized.
  return hostname::IsLoopback(host) || std::find(allowed_.begin(), allowed_.end(), host) != allowed_.end();
}

bool HostPolicy::AdmitsRequest(const http::Request& r) const {
  if (!enforced_) return true;
  // Two Host fields could be read two ways by this service and a proxy.
  if (r.headers.Values("Host").size() != 1) return false;
  const auto host = hostname::Normalize(r.headers.Get("Host"));
  return host && AllowsHost(*host);
}

bool HostPolicy::AllowsOrigin(std::string_view origin) const {
  const std::size_t sep = origin.find("://");
  // "null", which browsers send for an opaque origin, stops here.
  if (sep == std::string_view::npos) return false;
  const std::string_view scheme = origin.substr(0, sep);
  if (!EqualsIgnoringCase(scheme, "http") && !EqualsIgnoringCase(scheme, "https")) return false;
  // Normalize refuses a path, user information or anything else after the host.
  const auto host = hostname::Normalize(origin.substr(sep + 3));
  return host && AllowsHost(*host);
}

http::Middleware HostCheck(std::shared_ptr<const HostPolicy> policy) {
  return [policy = std::move(policy)](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    // Decided once, as the chain is built: a null policy counts as not enforced, and next is
    // returned unwrapped.
    if (!policy || !policy->Enforced()) return next;
    return std::make_shared<HostCheckHandler>(std::move(next), policy);
  };
}

}  // namespace ovrin::middleware
