// libFuzzer target for the router on the service's route table.
//
// Beyond "no crash, no sanitizer report": an answer is a route's, a 404 or a
// 405 with its "Allow"; a route answers only a path with as many segments
// as its pattern (an escaped "/" never adds or removes one), and each of its
// parameters is non-empty.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/http/router.hpp"

namespace {

using namespace ovrin;

std::shared_ptr<http::Router> ServiceRouter() {
  auto ok = http::MakeHandler([](http::ResponseWriter& w, http::Request&) { w.Write("ok"); });
  http::Routes routes;
  for (const char* p : {"/", "/SKILL.md", "/healthz", "/metrics"}) routes.Handle("GET", p, ok);
  routes.Handle("POST", "/v1alpha1/nimbs", ok);
  for (const char* prefix : {"/v1alpha1/nimbs/{tenantID}", "/v1alpha2/nimbs"}) {
    auto& g = routes.Group(prefix);
    g.Handle("POST", "/memories", ok).Handle("GET", "/memories", ok);
    g.Handle("GET", "/memories/{id}", ok).Handle("PUT", "/memories/{id}", ok);
    g.Handle("DELETE", "/memories/{id}", ok);
    g.Handle("POST", "/imports", ok).Handle("GET", "/imports", ok);
    g.Handle("GET", "/imports/{id}", ok);
    g.Handle("GET", "/a/{x}/b", ok).Handle("GET", "/a/c/{y}", ok);
  }
  auto router = http::NewRouter(routes);
  if (!router) std::abort();
  return *router;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<http::Router> router = ServiceRouter();
  if (size == 0) return 0;
  static constexpr const char* kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"};
  http::Request r;
  r.method = kMethods[data[0] % 6];
  r.target.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  r.path = r.target;

  (void)router->ServesInline(r);
  http::ResponseWriter w;
  router->ServeHTTP(w, r);

  const int status = w.Status();
  Check(status == 200 || status == 404 || status == 405);
  if (status == 405) Check(!w.Header().Get("Allow").empty());
  if (status != 200) return 0;

  const std::string_view pattern = w.route_pattern;
  Check(!pattern.empty() && !pattern.ends_with("/*"));
  for (const auto& [name, value] : r.path_values) Check(!name.empty() && !value.empty());
  std::string_view raw = r.target;
  raw = raw.substr(0, raw.find('?'));
  if (raw.starts_with('/') && pattern != "/") {
    std::size_t raw_slashes = 0, pattern_slashes = 0;
    for (char c : raw) raw_slashes += c == '/';
    for (char c : pattern) pattern_slashes += c == '/';
    Check(raw_slashes == pattern_slashes);
  }
  return 0;
}
