// What routing and measuring add to every request: the service's route
// table, a request reused as a connection reuses it, and the heap
// allocations per request counted beside the time.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "internal/metrics/metrics.hpp"
#include "internal/platform/http/router.hpp"

namespace {

// Never reset, so Run reports the difference between two readings.
std::atomic<long> g_allocs{0};

}  // namespace

// Replaces the global operator new for the whole program, so allocations made inside the router
// and the metrics code count too. A zero size becomes 1 because malloc(0) may return null, which
// would be taken for exhausted memory. Relaxed order is enough for a plain tally.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Memory comes from malloc above, so it must go back through free.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace ovrin;

std::shared_ptr<http::Router> ServiceRouter(const metrics::Metrics* m) {
  auto ok = http::MakeHandler([](http::ResponseWriter& w, http::Request&) { w.Write("{}"); });
  http::Routes routes;
  if (m != nullptr) {
    // The lambda keeps a raw pointer, so the metrics object must outlive the router; Run declares
    // it first, which destroys it last.
    routes.Use([m](std::shared_ptr<http::Handler> next) { return m->Middleware(next); });
  }
  for (const char* p : {"/", "/SKILL.md", "/healthz", "/metrics"}) routes.Handle("GET", p, ok);
  routes.Handle("POST", "/v1alpha1/nimbs", ok);
  // Each prefix gets eight routes, so the table holds 4 + 1 + 2 * 8 = 21.
  for (const char* prefix : {"/v1alpha1/nimbs/{tenantID}", "/v1alpha2/nimbs"}) {
    auto& g = routes.Group(prefix);
    g.Handle("POST", "/memories", ok).Handle("GET", "/memories", ok);
    g.Handle("GET", "/memories/{id}", ok).Handle("PUT", "/memories/{id}", ok);
    g.Handle("DELETE", "/memories/{id}", ok);
    g.Handle("POST", "/imports", ok).Handle("GET", "/imports", ok);
    g.Handle("GET", "/imports/{id}", ok);
  }
  return *http::NewRouter(routes);
}

void Run(benchmark::State& state, const std::string& method, const std::string& target,
         bool measured) {
  ovrin::prom::Registry registry;
  auto m = metrics::NewMetrics(registry);
  auto router = ServiceRouter(measured ? m->get() : nullptr);
  http::Request r;
  r.method = method;
  r.target = target;
  // Read after set-up, so building the router and filling the request are not counted.
  const long before = g_allocs.load();
  for (auto _ : state) {
    // A fresh writer each time charges its allocations to every request.
    http::ResponseWriter w;
    router->ServeHTTP(w, r);
    benchmark::DoNotOptimize(w.BodyView().data());
  }
  // kAvgIterations divides by the iteration count: 3000 allocations over 1000 iterations show as
  // 3.
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before),
                                                   benchmark::Counter::kAvgIterations);
}

void BM_Healthz(benchmark::State& s) {
  Run(s, "GET", "/healthz", false);
}
void BM_HealthzMeasured(benchmark::State& s) {
  Run(s, "GET", "/healthz", true);
}
void BM_MemoryById(benchmark::State& s) {
  Run(s, "GET", "/v1alpha2/nimbs/memories/0b6f4a52-3c1e-4a8e-9d1c-3f3c2b1a0e9d", false);
}
void BM_MemoryByIdMeasured(benchmark::State& s) {
  Run(s, "GET", "/v1alpha2/nimbs/memories/0b6f4a52-3c1e-4a8e-9d1c-3f3c2b1a0e9d", true);
}
// Matches two path parameters, tenantID and id, where BM_MemoryById matches one.
void BM_TenantPathMeasured(benchmark::State& s) {
  Run(s, "GET", "/v1alpha1/nimbs/ovrin-default-space/memories/0b6f4a52-3c1e-4a8e-9d1c-3f3c2b1a0e9d",
      true);
}
void BM_NotFoundMeasured(benchmark::State& s) {
  Run(s, "GET", "/no/such/path", true);
}

BENCHMARK(BM_Healthz);
BENCHMARK(BM_HealthzMeasured);
BENCHMARK(BM_MemoryById);
BENCHMARK(BM_MemoryByIdMeasured);
BENCHMARK(BM_TenantPathMeasured);
BENCHMARK(BM_NotFoundMeasured);
// Each thread calls Run and builds its own registry and router.
BENCHMARK(BM_HealthzMeasured)->Threads(2)->Name("BM_HealthzMeasured/2threads");

}  // namespace

BENCHMARK_MAIN();
