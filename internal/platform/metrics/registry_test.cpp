/*
 * Checks metric definitions, series lookup, registration and scraping through the public
 * interface. Definitions go through the New functions, which return an error instead of a metric
 * when a name, help text, label or bound is refused. Series are then fetched by label values with
 * With, and the returned pointers are compared or updated. The last test runs updates and scrapes
 * side by side, then compares the final totals with numbers worked out separately.
 */
#include "internal/platform/metrics/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/metrics/counter.hpp"
#include "internal/platform/metrics/histogram.hpp"

namespace ovrin::prom {
namespace {

using ::testing::HasSubstr;

TEST(MetricDefinitionTest, BadDefinitionsAreRefused) {
  struct Case {
    std::string name;
    std::function<errors::Status()> make;
    std::string want;
  };
  // Returns a function instead of a result, so the metric is made inside the loop below, where
  // SCOPED_TRACE names the case. The metric itself is dropped and only success or the error is
  // passed on.
  auto counter = [](Opts o, std::vector<std::string> labels) {
    return [o, labels]() -> errors::Status {
      auto c = NewCounterVec(o, labels);
      if (!c) return errors::Fail(c.error());
      return {};
    };
  };
  // Name and help are fixed and valid, so a refusal can come only from the labels or the bounds.
  auto histogram = [](std::vector<std::string> labels, std::vector<double> bounds) {
    return [labels, bounds]() -> errors::Status {
      auto h = NewHistogramVec({"", "", "h", "Help."}, labels, bounds);
      if (!h) return errors::Fail(h.error());
      return {};
    };
  };
  const double inf = INFINITY;
  const std::vector<Case> cases = {
      {"digit first", counter({"", "", "1x", "Help."}, {}), "invalid metric name"},
      {"dash", counter({"ns", "", "a-b", "Help."}, {}), "invalid metric name"},
      {"no name", counter({}, {}), "invalid metric name"},
      {"no help", counter({"", "", "x", ""}, {}), "help text is empty"},
      {"reserved label", counter({"", "", "x", "Help."}, {"__name"}), "invalid label name"},
      {"colon label", counter({"", "", "x", "Help."}, {"a:b"}), "invalid label name"},
      {"label twice", counter({"", "", "x", "Help."}, {"a", "a"}), "label \"a\" twice"},
      {"le on histogram", histogram({"le"}, {1}), "invalid label name \"le\""},
      {"falling bounds", histogram({}, {1, 0.5}), "increasing"},
      {"equal bounds", histogram({}, {1, 1}), "increasing"},
      {"NaN bound", histogram({}, {std::nan("")}), "finite"},
      {"-Inf bound", histogram({}, {-inf, 1}), "finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.make();
    ASSERT_FALSE(st.has_value());
    // Matching a part of the message ties each case to its own reason, so a definition refused for
    // some other fault still fails the test.
    EXPECT_THAT(st.error().Message(), HasSubstr(c.want));
  }
  // A final +Inf is the implicit bucket, not an error.
  EXPECT_TRUE(histogram({}, {1, inf})().has_value());
  EXPECT_EQ(BuildName({"ovrin", "", "http_requests_total", ""}), "ovrin_http_requests_total");
  EXPECT_EQ(BuildName({"a", "b", "c", ""}), "a_b_c");
}

TEST(CounterVecTest, LabelValuesMustFitTheLabels) {
  auto vec = NewCounterVec({"", "", "x_total", "Help."}, {"a", "b"});
  ASSERT_TRUE(vec.has_value());
  auto few = (*vec)->With({"1"});
  ASSERT_FALSE(few.has_value());
  EXPECT_THAT(few.error().Message(), HasSubstr("x_total: 1 label values for 2 labels"));
  // The bytes 0xFF and 0xFE do not occur in valid UTF-8. The first value is fine, so one bad value
  // is enough to refuse the whole set.
  auto bad = (*vec)->With({"ok", "\xff\xfe"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), HasSubstr("not UTF-8"));

  std::vector<Family> out;
  (*vec)->Collect(out);
  EXPECT_TRUE(out.empty()) << "refused values must create no series";

  // The same values name the same series; values that only join alike do not.
  Counter* c1 = *(*vec)->With({"a", "b"});
  // Pointer equality shows that the second call found the existing series and did not make
  // another.
  EXPECT_EQ(*(*vec)->With({"a", "b"}), c1);
  // The extra bytes are valid UTF-8 for one character, so the values are accepted and name a new
  // series.
  EXPECT_NE(*(*vec)->With({"a\xc3\xbf", "b"}), c1);
  // Joined without a separator, "" and "ab" would read the same as "a" and "b".
  EXPECT_NE(*(*vec)->With({"", "ab"}), c1);
}

// Each thread remembers the series it used last: a metric made after
// another is gone, even at the same address, gets series of its own.
TEST(CounterVecTest, ALaterMetricNeverGetsTheSeriesOfOneGone) {
  for (int round = 0; round < 3; ++round) {
    // The vector is destroyed at the end of each round, so the next one may be given the same
    // address.
    auto vec = NewCounterVec({"", "", "c_total", "Help."}, {"k"});
    ASSERT_TRUE(vec.has_value());
    Counter* c = *(*vec)->With({"same"});
    // A series kept from the round before would show 1 here.
    EXPECT_EQ(c->Value(), 0) << "round " << round;
    c->Inc();
    EXPECT_EQ((*(*vec)->With({"same"}))->Value(), 1);
  }
}

TEST(CounterTest, NeverGoesDown) {
  Counter c;
  c.Add(2.5);
  c.Add(-1);
  c.Add(std::nan(""));
  c.Inc();
  // 2.5 + 1 = 3.5, with the -1 and the NaN ignored. These values are exact in binary, so plain
  // equality is enough.
  EXPECT_EQ(c.Value(), 3.5);
}

TEST(RegistryTest, NamesAreTakenOnce) {
  Registry reg;
  auto h = NewHistogramVec({"", "", "lat", "Help."}, {}, {1});
  ASSERT_TRUE(h.has_value());
  ASSERT_TRUE(reg.Register(*h).has_value());

  // A histogram takes its own name and the three derived from it, so a counter of any of these
  // names is valid by itself but cannot be registered.
  for (const std::string name : {"lat", "lat_count", "lat_bucket", "lat_sum"}) {
    auto c = NewCounterVec({"", "", name, "Help."}, {});
    ASSERT_TRUE(c.has_value());
    auto st = reg.Register(*c);
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_THAT(st.error().Message(), HasSubstr(name + " is already registered"));
  }
  auto other = NewCounterVec({"", "", "lat_total", "Help."}, {});
  EXPECT_TRUE(reg.Register(*other).has_value());
  // A null collector gives an error, not a crash.
  EXPECT_FALSE(reg.Register(nullptr).has_value());
  // Families without a series yet are not exposed.
  EXPECT_TRUE(reg.Gather().empty());
}

// Many threads update shared and own series while another scrapes: no update
// is lost, and every scrape sees a histogram whose buckets add up.
TEST(RegistryTest, ConcurrentUpdatesAndScrapes) {
  Registry reg;
  auto counter = NewCounterVec({"", "", "c_total", "Help."}, {"who"});
  auto hist = NewHistogramVec({"", "", "h", "Help."}, {"who"}, {0.5, 1.5});
  ASSERT_TRUE(counter.has_value() && hist.has_value());
  ASSERT_TRUE(reg.Register(*counter).has_value());
  ASSERT_TRUE(reg.Register(*hist).has_value());

  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  std::atomic<bool> done{false};
  // Scrapes until the workers are done. Mid-run totals cannot be predicted, so only the order of
  // the cumulative counts is checked.
  std::thread scraper([&] {
    while (!done.load()) {
      for (const Family& f : reg.Gather()) {
        for (const Sample& s : f.samples) {
          if (f.kind != Kind::kHistogram) continue;
          ASSERT_LE(s.cumulative[0], s.cumulative[1]);
          ASSERT_LE(s.cumulative[1], s.count);
        }
      }
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      const std::string own = "w" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        (*(*counter)->With({"shared"}))->Inc();
        (*(*counter)->With({own}))->Inc();
        (*(*hist)->With({"shared"}))->Observe(i % 3);
      }
    });
  }
  // The workers are joined before done is set, so the scraper is not told to stop while updates
  // are still running.
  for (auto& w : workers) w.join();
  done = true;
  scraper.join();

  const auto families = reg.Gather();
  ASSERT_EQ(families.size(), 2U);
  const Family& c = families[0];  // "c_total" sorts first
  // One shared series and one for each of the 4 threads make 5. "shared" sorts before "w0", so it
  // comes first.
  ASSERT_EQ(c.samples.size(), kThreads + 1U);
  EXPECT_EQ(c.samples[0].label_values, std::vector<std::string>{"shared"});
  // All threads added to this one: 4 * 5000 = 20000.
  EXPECT_EQ(c.samples[0].value, kThreads * kRounds);
  for (std::size_t i = 1; i < c.samples.size(); ++i) EXPECT_EQ(c.samples[i].value, kRounds);
  // Observed per thread: i % 3 for every round; 0, 1 and 2 each fall in a bucket of their own.
  std::uint64_t zeros = 0, ones = 0;
  double sum = 0;
  // Over 5000 rounds this gives 1667 zeros, 1667 ones and 1666 twos, with a sum of 1667 + 3332 =
  // 4999.
  for (int i = 0; i < kRounds; ++i) {
    zeros += i % 3 == 0;
    ones += i % 3 == 1;
    sum += i % 3;
  }
  const Sample& h = families[1].samples.at(0);
  EXPECT_EQ(h.count, std::uint64_t{kThreads} * kRounds);
  // With bounds 0.5 and 1.5 the expected counts are 4 * 1667 = 6668 and 4 * 3334 = 13336; the twos
  // appear only in the count of 20000.
  EXPECT_EQ(h.cumulative[0], kThreads * zeros);
  EXPECT_EQ(h.cumulative[1], kThreads * (zeros + ones));
  // 4 * 4999 = 19996. Sums of small whole numbers are exact in a double, so the order in which
  // threads and cells were added does not matter.
  EXPECT_EQ(h.sum, kThreads * sum);
}

}  // namespace
}  // namespace ovrin::prom
