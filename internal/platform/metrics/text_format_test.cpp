/*
 * Checks the text output at two levels: single numbers through AppendFloat, then a full scrape
 * that goes from live metrics through the registry to WriteText. The second test compares the
 * whole string, so order, escaping, line ends and number format are all pinned at once.
 */
#include "internal/platform/metrics/text_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "internal/platform/metrics/counter.hpp"
#include "internal/platform/metrics/histogram.hpp"
#include "internal/platform/metrics/registry.hpp"

namespace ovrin::prom {
namespace {

TEST(TextFormatTest, FloatsAsPrometheusClientsWriteThem) {
  struct Case {
    double v;
    std::string want;
  };
  // The cases sit on both sides of each switch in notation: 1e-4 is plain and 1e-5 is not,
  // 999999.5 is plain and 1e6 is not. The sum 0.1 + 0.2 needs all 17 digits to read back, and
  // 5e-324 is the smallest positive double.
  const std::vector<Case> cases = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {3, "3"},
      {100, "100"},
      {0.1, "0.1"},
      {0.005, "0.005"},
      {2.5, "2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-4, "0.0001"},
      {0.000123, "0.000123"},
      {1e-5, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {123456, "123456"},
      {999999.5, "999999.5"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    // A fresh string for each case, because AppendFloat adds to what is already there.
    std::string out;
    AppendFloat(out, c.v);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

TEST(TextFormatTest, WholeExposition) {
  Registry reg;
  // The help text holds a real line feed and a backslash, both of which must come out escaped on
  // one line.
  auto requests =
      NewCounterVec({"app", "", "requests_total", "Requests.\nBy \\ path."}, {"method", "path"});
  ASSERT_TRUE(requests.has_value()) << requests.error().Message();
  auto latency =
      NewHistogramVec({"app", "http", "latency_seconds", "Latency."}, {"route"}, {0.005, 0.01, 1});
  ASSERT_TRUE(latency.has_value()) << latency.error().Message();
  // The whole name is given in one piece here, and with no labels its line must have no braces.
  auto plain = NewCounterVec({"", "", "app_restarts_total", "Restarts."}, {});
  ASSERT_TRUE(plain.has_value());
  // Registered in a different order from the expected output, where latency comes first, so the
  // sorting by name is tested too.
  ASSERT_TRUE(reg.Register(*requests).has_value());
  ASSERT_TRUE(reg.Register(*latency).has_value());
  ASSERT_TRUE(reg.Register(*plain).has_value());

  (*(*requests)->With({"GET", "/a"}))->Inc();
  (*(*requests)->With({"GET", "/a"}))->Inc();
  (*(*requests)->With({"POST", "q\"uote\\back\nline"}))->Add(0.5);
  (*(*requests)->With({"DELETE", "/a"}))->Inc();
  (*(*plain)->With({}))->Add(1e6);
  // The three observations give cumulative counts of 1, 2, 2 and 3: the second falls between 0.005
  // and 0.01, none lands between 0.01 and 1, and +Inf takes in the last. Their sum is 3.012.
  Histogram* h = *(*latency)->With({"/x"});
  h->Observe(0.005);  // on a bound: that bucket
  h->Observe(0.007);
  h->Observe(3);  // past every bound: +Inf only
  (*(*latency)->With({""}))->Observe(0.5);

  std::string out;
  WriteText(reg.Gather(), out);
  // Samples are expected in order of label values, not of creation: the empty route precedes "/x",
  // and DELETE precedes GET. An empty label value is still written out.
  EXPECT_EQ(out,
            "# HELP app_http_latency_seconds Latency.\n"
            "# TYPE app_http_latency_seconds histogram\n"
            "app_http_latency_seconds_bucket{route=\"\",le=\"0.005\"} 0\n"
            "app_http_latency_seconds_bucket{route=\"\",le=\"0.01\"} 0\n"
            "app_http_latency_seconds_bucket{route=\"\",le=\"1\"} 1\n"
            "app_http_latency_seconds_bucket{route=\"\",le=\"+Inf\"} 1\n"
            "app_http_latency_seconds_sum{route=\"\"} 0.5\n"
            "app_http_latency_seconds_count{route=\"\"} 1\n"
            "app_http_latency_seconds_bucket{route=\"/x\",le=\"0.005\"} 1\n"
            "app_http_latency_seconds_bucket{route=\"/x\",le=\"0.01\"} 2\n"
            "app_http_latency_seconds_bucket{route=\"/x\",le=\"1\"} 2\n"
            "app_http_latency_seconds_bucket{route=\"/x\",le=\"+Inf\"} 3\n"
            "app_http_latency_seconds_sum{route=\"/x\"} 3.012\n"
            "app_http_latency_seconds_count{route=\"/x\"} 3\n"
            "# HELP app_requests_total Requests.\\nBy \\\\ path.\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{method=\"DELETE\",path=\"/a\"} 1\n"
            "app_requests_total{method=\"GET\",path=\"/a\"} 2\n"
            "app_requests_total{method=\"POST\",path=\"q\\\"uote\\\\back\\nline\"} 0.5\n"
            "# HELP app_restarts_total Restarts.\n"
            "# TYPE app_restarts_total counter\n"
            "app_restarts_total 1e+06\n");
}

}  // namespace
}  // namespace ovrin::prom
