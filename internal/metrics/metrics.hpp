#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/platform/errors/errors.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/metrics/counter.hpp"
#include "internal/platform/metrics/gauge.hpp"
#include "internal/platform/metrics/histogram.hpp"
#include "internal/platform/metrics/registry.hpp"

namespace ovrin::metrics {

inline constexpr std::string_view kNamespace = "ovrin";

// The service's own metrics. The process creates them once at start, in
// the registry it scrapes, and hands them to whoever measures.
struct Metrics {
  using Clock = std::chrono::steady_clock;

  // ovrin_http_requests_total{method, route, status}
  std::shared_ptr<prom::CounterVec> HTTPRequestsTotal;
  // ovrin_http_request_duration_seconds{method, route}
  std::shared_ptr<prom::HistogramVec> HTTPRequestDuration;
  // ovrin_provision_step_duration_seconds{step}
  std::shared_ptr<prom::HistogramVec> ProvisionStepDuration;
  // ovrin_provision_total{result}
  std::shared_ptr<prom::CounterVec> ProvisionTotal;
  // Tests step time by hand.
  std::function<Clock::time_point()> now = Clock::now;

  // For operators; none carries a tenant, so their series stay few.
  // ovrin_background_write_queue_depth: accepted writes not yet carried out
  // (queued, waiting for their batch, or running): what a SIGKILL would lose.
  std::shared_ptr<prom::Gauge> BackgroundWriteQueueDepth;
  // ovrin_background_writes_total{outcome}: "done", "failed", "rejected"
  // (queue full or shutting down), "abandoned" (cut off at shutdown).
  std::shared_ptr<prom::CounterVec> BackgroundWritesTotal;
  // ovrin_model_call_duration_seconds{endpoint}: "chat" or "embeddings".
  std::shared_ptr<prom::HistogramVec> ModelCallDuration;
  // ovrin_model_call_failures_total{endpoint, kind}: kind as
  // http::CallFailureKind names it, or "http_status", "parse", "api_error";
  // "dimensions" for an embedding of another length than configured.
  std::shared_ptr<prom::CounterVec> ModelCallFailures;
  // ovrin_import_tasks_total{outcome}: "done", "failed", "requeued".
  std::shared_ptr<prom::CounterVec> ImportTasksTotal;

  // Wraps next: once it has answered, counts the request by method, route
  // and status, and observes its duration by method and route.
  [[nodiscard]] std::shared_ptr<http::Handler> Middleware(
      std::shared_ptr<http::Handler> next) const;

  // For the provisioning flow: one step's duration, and an attempt's
  // outcome ("success" or "error").
  void ObserveProvisionStep(std::string_view step, double seconds) const;
  void CountProvision(std::string_view result) const;

  void CountBackgroundWrite(std::string_view outcome) const;
  // One call to a model endpoint; failure is empty for a call that worked.
  void ObserveModelCall(std::string_view endpoint, double seconds, std::string_view failure) const;
  // A call that answered but whose answer could not be used (no duration).
  void CountModelCallFailure(std::string_view endpoint, std::string_view kind) const;
  void CountImportTask(std::string_view outcome) const;
};

// Creates the service's metrics and registers them, with the process
// metrics, in registry.
errors::Result<std::shared_ptr<const Metrics>> NewMetrics(prom::Registry& registry);

// The HTTP server's connections: ovrin_http_connections_open (gauge),
// ovrin_http_connections_refused_total and
// ovrin_http_connections_idle_closed_total (counters), read at scrape time.
errors::Status RegisterConnectionMetrics(prom::Registry& registry,
                                         std::shared_ptr<const http::ConnectionStats> stats);

// The route pattern the router recorded for the request, or "unmatched".
std::string_view routeLabel(const http::ResponseWriter& w);

// The method label: the request method as received when it is one of the
// methods HTTP defines, "OTHER" for anything else. Clients choose the
// method text freely, and each new label value would be a new series kept
// for the life of the process.
std::string_view methodLabel(std::string_view method);

// GET /metrics: every metric of the registry in the text exposition format.
std::shared_ptr<http::Handler> NewHandler(std::shared_ptr<const prom::Registry> registry);

}  // namespace ovrin::metrics
