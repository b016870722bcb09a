#pragma once

// The data model the registry gathers and the exposition writes: metric
// families of one kind, each with named labels and one sample per series.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.hpp"

namespace ovrin::prom {

enum class Kind { kCounter, kGauge, kHistogram };

// The name is namespace, subsystem and name joined by "_", empty parts left out.
struct Opts {
  std::string ns;
  std::string subsystem;
  std::string name;
  std::string help;
};

std::string BuildName(const Opts& opts);

// One series as read at scrape time.
struct Sample {
  std::vector<std::string> label_values;  // in the family's label order
  double value = 0;                       // counter, gauge
  // Histogram: observations at or below each upper bound, cumulative; the
  // +Inf bucket is count.
  std::vector<std::uint64_t> cumulative;
  std::uint64_t count = 0;
  double sum = 0;
};

struct Family {
  std::string name;
  std::string help;
  Kind kind = Kind::kCounter;
  std::vector<std::string> label_names;
  std::vector<double> bounds;  // histogram upper bounds, +Inf left implicit
  std::vector<Sample> samples;
};

// What a collector will yield, checked once at registration.
struct Desc {
  std::string name;
  Kind kind = Kind::kCounter;
};

// Anything that yields families at scrape time. Collect runs concurrently
// with updates and other scrapes.
class Collector {
 public:
  Collector() = default;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;
  virtual ~Collector() = default;

  [[nodiscard]] virtual std::vector<Desc> Describe() const = 0;
  virtual void Collect(std::vector<Family>& out) const = 0;
};

// Metric names: [a-zA-Z_:][a-zA-Z0-9_:]*. Label names: [a-zA-Z_][a-zA-Z0-9_]*,
// not beginning with "__" (reserved for the scraper).
bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);
bool ValidUtf8(std::string_view s);

// Checks a family's name, help and label names; reserved lists label names a
// kind keeps for itself ("le" for histograms).
errors::Status CheckFamily(std::string_view name, std::string_view help,
                           const std::vector<std::string>& label_names,
                           std::string_view reserved = {});

}  // namespace ovrin::prom
