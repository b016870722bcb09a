#pragma once

// Against DNS rebinding: a web page whose name an attacker points at this
// machine reaches a service bound to loopback with that name in Host, and
// its browser sends that name in Origin too. So neither is compared with
// the other; both are compared with the names this service is known by.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"

namespace ovrin::middleware {

// The names this service answers to: the loopback names (localhost,
// 127.0.0.0/8, ::1) and those an operator lists.
class HostPolicy {
 public:
  // enforced: whether requests are refused for their Host at all.
  // allowed_hosts: normalized names (see hostname::Normalize).
  HostPolicy(bool enforced, std::vector<std::string> allowed_hosts);

  // Host is checked on a loopback listener, where the rebinding attack
  // lands, and wherever the operator listed names; a service open on every
  // interface with no list keeps answering any Host.
  static HostPolicy ForListener(std::string_view listen_address, std::vector<std::string> allowed_hosts);

  [[nodiscard]] bool Enforced() const { return enforced_; }

  // A normalized host that is a loopback name or listed.
  [[nodiscard]] bool AllowsHost(std::string_view host) const;

  // Whether the request may be answered for its Host header: always when
  // not enforced; else the header must name an allowed host (any port). An
  // empty or malformed Host is refused.
  [[nodiscard]] bool AdmitsRequest(const http::Request& r) const;

  // Whether a browser's Origin ("http" or "https", "://", an allowed host,
  // an optional port, nothing else) names this service. Checked whether or
  // not Host is enforced.
  [[nodiscard]] bool AllowsOrigin(std::string_view origin) const;

 private:
  bool enforced_;
  std::vector<std::string> allowed_;
};

inline constexpr std::string_view kHostNotAllowed = "host not allowed";

// Answers 403 {"error": "host not allowed"} to a request the policy does not
// admit, before anything else looks at it; a policy that is not enforced
// adds nothing to the chain.
http::Middleware HostCheck(std::shared_ptr<const HostPolicy> policy);

}  // namespace ovrin::middleware
