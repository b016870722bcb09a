/*
 * Drives requests through a real router and the measuring middleware, then scrapes the registry
 * and compares the text with exact expected lines. The Service fixture replaces the clock, so
 * durations are known in advance, and promtool checks the format independently. Further tests
 * cover how the middleware passes on the inline question and what a second registration in one
 * registry returns.
 */
#include "internal/metrics/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/platform/http/router.hpp"

namespace ovrin::metrics {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Returns the first executable promtool among the PATH directories, or an empty string when there
// is none. Without a PATH only /usr/bin is searched.
std::string FindPromtool() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::filesystem::path p = std::filesystem::path(dir) / "promtool";
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// Runs `promtool check metrics` on text; returns its exit status and output.
std::pair<int, std::string> Promtool(const std::string& text) {
  const std::string promtool = FindPromtool();
  // A missing tool gives -1, which fails the caller's check for status 0 instead of skipping it,
  // and the text says why.
  if (promtool.empty()) return {-1, "promtool not found: scripts/install-deps installs it"};
  // mkstemp replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/ovrin-exposition-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) return {-1, "mkstemp failed"};
  close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it.
  std::ofstream(tmpl) << text;
  // Errors are merged into standard output, so promtool's complaints end up in out and can be
  // shown by the failing test.
  const std::string cmd = "'" + promtool + "' check metrics < '" + tmpl + "' 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  char buf[512];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the command and returns a wait status, not an exit code. A command ended by a
  // signal has no exit code and is reported as -1.
  const int status = pclose(p);
  std::remove(tmpl);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The service's route table in small, behind the measuring middleware, with
// a clock that moves 0.3 s during every request.
struct Service {
  std::shared_ptr<prom::Registry> registry = std::make_shared<prom::Registry>();
  std::shared_ptr<http::Router> router;
  std::shared_ptr<const Metrics> metrics;

  Service() {
    auto m = NewMetrics(*registry);
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    // NewMetrics hands out a const object, so the clock is replaced in a copy. The copy points to
    // the same collectors, so what it measures still shows up in the registry.
    Metrics timed = **m;
    // The time lives behind a shared pointer because the function is copied along with Metrics
    // into the handler; every copy must advance the same clock.
    auto t = std::make_shared<Metrics::Clock::time_point>();
    // Each call moves the clock first and then returns it. The middleware calls it twice per
    // request, for example at 0.3 s and 0.6 s, so each request lasts 0.3 s.
    timed.now = [t] { return *t += std::chrono::milliseconds(300); };
    metrics = std::make_shared<const Metrics>(std::move(timed));

    auto ok = http::MakeHandler([](http::ResponseWriter& w, http::Request&) { w.Write("ok"); });
    http::Routes routes;
    // The lambda reads the metrics member, which therefore has to be set before the routes are
    // built into a router.
    routes.Use([this](std::shared_ptr<http::Handler> next) { return metrics->Middleware(next); });
    routes.Handle("GET", "/healthz", ok);
    routes.Handle("GET", "/metrics", NewHandler(registry));
    auto& group = routes.Group("/v1alpha2/nimbs");
    group.Handle("GET", "/memories/{id}", ok);
    group.Handle("PUT", "/memories/{id}", ok);
    auto r = http::NewRouter(routes);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    router = *r;
  }

  // Calls the router directly, with no server or connection, and returns the finished response for
  // inspection.
  http::ResponseWriter Do(std::string method, std::string target) {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    http::ResponseWriter w;
    router->ServeHTTP(w, r);
    return w;
  }
};

// The requests cover a repeated route, one pattern with two ids, a wrong method inside and outside
// the group, an unknown path and an unknown method.
TEST(MetricsTest, ExpositionAfterKnownRequestsPassesPromtool) {
  Service s;
  s.Do("GET", "/healthz");
  s.Do("GET", "/healthz");
  s.Do("GET", "/v1alpha2/nimbs/memories/m-1");
  s.Do("GET", "/v1alpha2/nimbs/memories/m-2");
  s.Do("PATCH", "/v1alpha2/nimbs/memories/m-1");
  s.Do("GET", "/nowhere");
  s.Do("POST", "/healthz");
  s.Do("BREW", "/healthz");
  s.metrics->ObserveProvisionStep("tidb_zero_create_instance", 0.2);
  s.metrics->CountProvision("error");
  s.Do("GET", "/metrics");  // counted once it has answered: in the next scrape

  http::ResponseWriter w = s.Do("GET", "/metrics");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // This refers to the body inside w, so w has to live as long as text is used.
  const std::string& text = w.BodyView();

  const auto [status, output] = Promtool(text);
  EXPECT_EQ(status, 0) << output << "\n" << text;
  // Empty output matters as well as status 0: promtool should have nothing to remark on.
  EXPECT_EQ(output, "");

  // The ids m-1 and m-2 must fall into one series with the value 2, since the label is the pattern
  // and not the path. The two negative matches at the end make sure that no client-chosen text got
  // into a label.
  const std::string req = "ovrin_http_requests_total";
  EXPECT_THAT(text,
              AllOf(HasSubstr("# HELP " + req +
                              " Total number of HTTP requests.\n"
                              "# TYPE " +
                              req + " counter\n"),
                    HasSubstr(req + "{method=\"GET\",route=\"/healthz\",status=\"200\"} 2\n"),
                    HasSubstr(req + "{method=\"GET\",route=\"/metrics\",status=\"200\"} 1\n"),
                    HasSubstr(req + "{method=\"GET\",route=\"/v1alpha2/nimbs/memories/{id}\","
                                    "status=\"200\"} 2\n"),
                    HasSubstr(req + "{method=\"PATCH\",route=\"/v1alpha2/nimbs/*\","
                                    "status=\"405\"} 1\n"),
                    HasSubstr(req + "{method=\"GET\",route=\"unmatched\",status=\"404\"} 1\n"),
                    HasSubstr(req + "{method=\"POST\",route=\"unmatched\",status=\"405\"} 1\n"),
                    HasSubstr(req + "{method=\"OTHER\",route=\"unmatched\",status=\"405\"} 1\n"),
                    Not(HasSubstr("m-1")), Not(HasSubstr("BREW"))));

  // Every request took 0.3 s by the test's clock: above 0.25, within 0.5.
  const std::string dur = "ovrin_http_request_duration_seconds";
  // The histogram is built as one string and matched as a whole, so the order of its lines is
  // checked too, and GET /healthz has to be the first series after the header.
  std::string want =
      "# HELP " + dur + " HTTP request duration in seconds.\n# TYPE " + dur + " histogram\n";
  const std::string healthz = "{method=\"GET\",route=\"/healthz\"";
  for (const char* le : {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25"}) {
    want += dur + "_bucket" + healthz + ",le=\"" + le + "\"} 0\n";
  }
  // Buckets are cumulative: both requests of 0.3 s count in 0.5 and again in every larger bucket
  // up to +Inf. The sum is 0.3 + 0.3 = 0.6.
  for (const char* le : {"0.5", "1", "2.5", "5", "10", "+Inf"}) {
    want += dur + "_bucket" + healthz + ",le=\"" + le + "\"} 2\n";
  }
  want += dur + "_sum" + healthz + "} 0.6\n" + dur + "_count" + healthz + "} 2\n";
  EXPECT_THAT(text, HasSubstr(want));

  const std::string step = "ovrin_provision_step_duration_seconds";
  want = "# HELP " + step + " Duration of each step in the provision flow.\n# TYPE " + step +
         " histogram\n";
  const std::string create = "{step=\"tidb_zero_create_instance\"";
  // The single step of 0.2 s lies above 0.1 and within 0.5, so the count changes from 0 to 1
  // there.
  for (const char* le : {"0.05", "0.1"})
    want += step + "_bucket" + create + ",le=\"" + le + "\"} 0\n";
  for (const char* le : {"0.5", "1", "2", "5", "10", "20", "30", "+Inf"}) {
    want += step + "_bucket" + create + ",le=\"" + le + "\"} 1\n";
  }
  want += step + "_sum" + create + "} 0.2\n" + step + "_count" + create + "} 1\n";
  EXPECT_THAT(text, HasSubstr(want));
  EXPECT_THAT(text, HasSubstr("# HELP ovrin_provision_total Total number of provision attempts.\n"
                              "# TYPE ovrin_provision_total counter\n"
                              "ovrin_provision_total{result=\"error\"} 1\n"));

  // Only names and types are compared, because the values depend on the running process.
  for (const char* name :
       {"process_cpu_seconds_total counter", "process_resident_memory_bytes gauge",
        "process_virtual_memory_bytes gauge", "process_open_fds gauge", "process_max_fds gauge",
        "process_start_time_seconds gauge"}) {
    EXPECT_THAT(text, HasSubstr(std::string("# TYPE ") + name + "\n"));
  }
}

// The wrapper must give the wrapped handler's own answer: true for Inline, false for a handler
// from MakeHandler. A fixed answer in the middleware would fail one of the two checks.
TEST(MetricsTest, MiddlewareAsksTheChainWhetherItBlocks) {
  class Inline final : public http::Handler {
   public:
    void ServeHTTP(http::ResponseWriter&, http::Request&) override {}
    [[nodiscard]] bool ServesInline(const http::Request&) const override { return true; }
  };
  prom::Registry registry;
  auto m = NewMetrics(registry);
  ASSERT_TRUE(m.has_value());
  http::Request r;
  EXPECT_TRUE((*m)->Middleware(std::make_shared<Inline>())->ServesInline(r));
  EXPECT_FALSE((*m)->Middleware(http::MakeHandler([](auto&, auto&) {}))->ServesInline(r));
}

// The second call builds new collectors under the same names, and the registry refuses the first
// of them. The expected text also checks the order of the prefixes, with the outermost cause
// first.
TEST(MetricsTest, RegisteredOncePerRegistry) {
  prom::Registry registry;
  ASSERT_TRUE(NewMetrics(registry).has_value());
  auto again = NewMetrics(registry);
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().Message(),
              HasSubstr("create metrics: register metrics: ovrin_http_requests_total is already"));
}

}  // namespace
}  // namespace ovrin::metrics
