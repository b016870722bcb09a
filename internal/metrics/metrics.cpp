/*
 * Builds the service's metric families, registers them, and supplies the code that feeds and
 * exposes them. Construction checks each family before storing it in a shared Metrics object, then
 * hands the collectors to the registry. A wrapping handler measures requests, and the small
 * counting methods look up a series by its label values and update it, dropping a failed lookup so
 * that recording never returns an error to its caller. On a scrape, the exposition handler gathers
 * the registry and writes text; connection figures are read from shared atomics at that moment.
 */
#include "internal/metrics/metrics.hpp"

#include <array>
#include <charconv>
#include <utility>

#include "internal/platform/metrics/process_collector.hpp"
#include "internal/platform/metrics/text_format.hpp"

namespace ovrin::metrics {

namespace {

// Wraps the next handler and records one count and one duration per answer, either right after the
// inner call or, for a deferred answer, from a callback.
class MeasuringHandler final : public http::ForwardingHandler {
 public:
  MeasuringHandler(Metrics m, std::shared_ptr<http::Handler> next)
      : ForwardingHandler(std::move(next)), m_(std::move(m)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // Taken before the inner handler runs, so the duration covers that handler and, when deferred,
    // the wait for the answer.
    const auto start = m_.now();
    next_->ServeHTTP(w, r);
    if (!w.Deferred()) return Observe(m_, w, r.method, start);
    // The answer comes later: counted then, with its status and its time.
    w.AfterAnswer([m = m_, method = methodLabel(r.method), start](const http::ResponseWriter& done) {
      // The callback may run after this call has returned, so it holds its own copies of the
      // metrics and start time and takes the writer as an argument. The captured method is a view,
      // which stays valid because methodLabel returns only string literals, not text of the
      // request.
      Observe(m, done, method, start);
    });
  }

 private:
  static void Observe(const Metrics& m, const http::ResponseWriter& w, std::string_view requestMethod,
                      Metrics::Clock::time_point start) {
    const double seconds = std::chrono::duration<double>(m.now() - start).count();

    // A deferred request arrives here with its method already mapped. Mapping again changes
    // nothing: "GET" stays "GET" and "OTHER" stays "OTHER".
    const std::string_view method = methodLabel(requestMethod);
    const std::string_view route = routeLabel(w);
    int status = w.Status();
    // Keeps the label at exactly three digits, which also fits the four-byte buffer below: 404
    // gives "404", while 0 or 1000 is counted as "500".
    if (status < 100 || status > 999) status = 500;  // what the server sends for it
    char buf[4];
    const auto res = std::to_chars(buf, buf + sizeof buf, status);
    const std::string_view code(buf, static_cast<std::size_t>(res.ptr - buf));

    // The label values are plain ASCII of the right count, so these cannot fail.
    if (auto c = m.HTTPRequestsTotal->With({method, route, code})) (*c)->Inc();
    if (auto h = m.HTTPRequestDuration->With({method, route})) (*h)->Observe(seconds);
  }

  // A copy whose members point to the same collectors as the original, so counts made here appear
  // in the registered families.
  const Metrics m_;
};

class ExpositionHandler final : public http::Handler {
 public:
  explicit ExpositionHandler(std::shared_ptr<const prom::Registry> registry)
      : registry_(std::move(registry)) {}

  // Only the text format is offered, so every Accept header gets it.
  void ServeHTTP(http::ResponseWriter& w, http::Request&) override {
    const auto families = registry_->Gather();
    // The header is set before WriteHeader and the body written after it; keep this order.
    w.Header().Set("Content-Type", prom::kTextContentType);
    w.WriteHeader(200);
    prom::WriteText(families, w.Body());
  }

 private:
  const std::shared_ptr<const prom::Registry> registry_;
};

// Holds no counts of its own: each Collect turns the current connection statistics into three
// families without labels.
class ConnectionCollector final : public prom::Collector {
 public:
  explicit ConnectionCollector(std::shared_ptr<const http::ConnectionStats> stats)
      : stats_(std::move(stats)) {}

  // Names and kinds here must match the families that Collect emits; change both together.
  [[nodiscard]] std::vector<prom::Desc> Describe() const override {
    return {{Name("open"), prom::Kind::kGauge},
            {Name("refused_total"), prom::Kind::kCounter},
            {Name("idle_closed_total"), prom::Kind::kCounter}};
  }

  void Collect(std::vector<prom::Family>& out) const override {
    auto add = [&out](std::string name, std::string help, prom::Kind kind, double value) {
      prom::Family f;
      f.name = std::move(name);
      f.help = std::move(help);
      f.kind = kind;
      prom::Sample sample;
      sample.value = value;
      f.samples.push_back(std::move(sample));
      out.push_back(std::move(f));
    };
    add(Name("open"), "Client connections open now.", prom::Kind::kGauge,
        static_cast<double>(stats_->open.load(std::memory_order_relaxed)));
    // The three loads are relaxed and independent, so one scrape may combine values from slightly
    // different moments.
    add(Name("refused_total"),
        "Client connections closed on arrival: the connection limit was reached and none was idle.",
        prom::Kind::kCounter, static_cast<double>(stats_->refused.load(std::memory_order_relaxed)));
    add(Name("idle_closed_total"),
        "Idle client connections closed to make room for new ones at the connection limit.",
        prom::Kind::kCounter,
        static_cast<double>(stats_->idle_closed.load(std::memory_order_relaxed)));
  }

 private:
  // For example, "open" becomes the namespace followed by "_http_connections_open".
  static std::string Name(std::string_view suffix) {
    return std::string(kNamespace) + "_http_connections_" + std::string(suffix);
  }

  const std::shared_ptr<const http::ConnectionStats> stats_;
};

}  // namespace

// Kept apart from NewMetrics because it needs the connection statistics; the collector shares
// their ownership and so keeps them alive.
errors::Status RegisterConnectionMetrics(prom::Registry& registry,
                                         std::shared_ptr<const http::ConnectionStats> stats) {
  if (auto st = registry.Register(std::make_shared<ConnectionCollector>(std::move(stats))); !st) {
    return errors::Fail(errors::Wrap("create connection metrics", st.error()));
  }
  return {};
}

// The handler copies this object, so it does not depend on the lifetime of the Metrics it was made
// from.
std::shared_ptr<http::Handler> Metrics::Middleware(std::shared_ptr<http::Handler> next) const {
  return std::make_shared<MeasuringHandler>(*this, std::move(next));
}

void Metrics::ObserveProvisionStep(std::string_view step, double seconds) const {
  if (auto h = ProvisionStepDuration->With({step})) (*h)->Observe(seconds);
}

void Metrics::CountProvision(std::string_view result) const {
  if (auto c = ProvisionTotal->With({result})) (*c)->Inc();
}

void Metrics::CountBackgroundWrite(std::string_view outcome) const {
  if (auto c = BackgroundWritesTotal->With({outcome})) (*c)->Inc();
}

// The duration is recorded for failed calls too; an empty failure means success and ends here
// without touching the failure counter.
void Metrics::ObserveModelCall(std::string_view endpoint, double seconds, std::string_view failure) const {
  if (auto h = ModelCallDuration->With({endpoint})) (*h)->Observe(seconds);
  if (failure.empty()) return;
  if (auto c = ModelCallFailures->With({endpoint, failure})) (*c)->Inc();
}

// Counts a failure without a duration, unlike ObserveModelCall; using both for the same failure
// would count it twice.
void Metrics::CountModelCallFailure(std::string_view endpoint, std::string_view kind) const {
  if (auto c = ModelCallFailures->With({endpoint, kind})) (*c)->Inc();
}

void Metrics::CountImportTask(std::string_view outcome) const {
  if (auto c = ImportTasksTotal->With({outcome})) (*c)->Inc();
}

namespace {

// The operators' metrics, with every series whose label values are known
// shown from the start (at zero), so that a rate over them has a beginning.
errors::Status addOperatorMetrics(Metrics& m) {
  const std::string ns(kNamespace);
  auto depth = prom::NewGauge({ns, "", "background_write_queue_depth",
                               "Accepted memory writes not yet over: queued, waiting for their batch or running."});
  auto writes = prom::NewCounterVec(
      {ns, "", "background_writes_total", "Accepted memory writes by what became of them."}, {"outcome"});
  // Bucket bounds are in seconds: a 3 s call falls between 2.5 and 5. The last bound equals the
  // chat client's default timeout of 120 s.
  auto calls = prom::NewHistogramVec(
      {ns, "", "model_call_duration_seconds", "Duration of calls to the chat and embedding endpoints."},
      {"endpoint"}, {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120});
  auto failures = prom::NewCounterVec(
      {ns, "", "model_call_failures_total", "Failed calls to the chat and embedding endpoints by kind."},
      {"endpoint", "kind"});
  auto imports = prom::NewCounterVec({ns, "", "import_tasks_total", "Import tasks by outcome."}, {"outcome"});
  // Each result is checked before any is dereferenced, so on failure none of these members has
  // been assigned.
  if (!depth) return errors::Fail(depth.error());
  if (!writes) return errors::Fail(writes.error());
  if (!calls) return errors::Fail(calls.error());
  if (!failures) return errors::Fail(failures.error());
  if (!imports) return errors::Fail(imports.error());
  m.BackgroundWriteQueueDepth = *depth;
  m.BackgroundWritesTotal = *writes;
  m.ModelCallDuration = *calls;
  m.ModelCallFailures = *failures;
  m.ImportTasksTotal = *imports;
  for (std::string_view outcome : {"done", "failed", "rejected", "abandoned"}) (void)(*writes)->With({outcome});
  // Two endpoints with five kinds give ten failure series; the "dimensions" one below makes
  // eleven.
  for (std::string_view endpoint : {"chat", "embeddings"}) {
    (void)(*calls)->With({endpoint});
    for (std::string_view kind : {"timeout", "canceled", "transport", "http_status", "parse"}) {
      (void)(*failures)->With({endpoint, kind});
    }
  }
  // Embeddings refused for a length other than the configured width.
  (void)(*failures)->With({"embeddings", "dimensions"});
  for (std::string_view outcome : {"done", "failed", "requeued"}) (void)(*imports)->With({outcome});
  return {};
}

}  // namespace

errors::Result<std::shared_ptr<const Metrics>> NewMetrics(prom::Registry& registry) {
  const std::string ns(kNamespace);
  auto requests =
      prom::NewCounterVec({ns, "", "http_requests_total", "Total number of HTTP requests."},
                          {"method", "route", "status"});
  auto duration = prom::NewHistogramVec(
      {ns, "", "http_request_duration_seconds", "HTTP request duration in seconds."},
      {"method", "route"}, {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10});
  auto steps = prom::NewHistogramVec(
      {ns, "", "provision_step_duration_seconds", "Duration of each step in the provision flow."},
      {"step"}, {0.05, 0.1, 0.5, 1, 2, 5, 10, 20, 30});
  auto provisions = prom::NewCounterVec(
      {ns, "", "provision_total", "Total number of provision attempts."}, {"result"});
  if (!requests) return errors::Fail(errors::Wrap("create metrics", requests.error()));
  if (!duration) return errors::Fail(errors::Wrap("create metrics", duration.error()));
  if (!steps) return errors::Fail(errors::Wrap("create metrics", steps.error()));
  if (!provisions) return errors::Fail(errors::Wrap("create metrics", provisions.error()));

  // Made only after the four results above have proved good; the operators' metrics are then
  // filled in on the same object.
  auto m = std::make_shared<Metrics>();
  m->HTTPRequestsTotal = *requests;
  m->HTTPRequestDuration = *duration;
  m->ProvisionStepDuration = *steps;
  m->ProvisionTotal = *provisions;
  if (auto st = addOperatorMetrics(*m); !st) return errors::Fail(errors::Wrap("create metrics", st.error()));
  // The array size must follow the list: with fewer entries than ten, the rest would be null
  // pointers passed to Register.
  const std::array<std::shared_ptr<const prom::Collector>, 10> all = {
      m->HTTPRequestsTotal,         m->HTTPRequestDuration,   m->ProvisionStepDuration,
      m->ProvisionTotal,            std::make_shared<prom::ProcessCollector>(),
      m->BackgroundWriteQueueDepth, m->BackgroundWritesTotal, m->ModelCallDuration,
      m->ModelCallFailures,         m->ImportTasksTotal};
  // The first refused registration ends construction with an error, and the caller gets no
  // Metrics.
  for (const auto& c : all) {
    if (auto st = registry.Register(c); !st) {
      return errors::Fail(errors::Wrap("create metrics", st.error()));
    }
  }
  return m;
}

// Uses the matched pattern rather than the requested path, so unmatched paths share one series
// instead of each creating its own. The view may refer to the writer's own text, so use it while
// the writer lives.
std::string_view routeLabel(const http::ResponseWriter& w) {
  return w.route_pattern.empty() ? std::string_view("unmatched")
                                 : std::string_view(w.route_pattern);
}

// Limits the label to ten values whatever clients send. The comparison is exact, so "get" becomes
// "OTHER".
std::string_view methodLabel(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kMethods = {
      "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  for (std::string_view known : kMethods) {
    if (method == known) return known;
  }
  return "OTHER";
}

std::shared_ptr<http::Handler> NewHandler(std::shared_ptr<const prom::Registry> registry) {
  return std::make_shared<ExpositionHandler>(std::move(registry));
}

}  // namespace ovrin::metrics
