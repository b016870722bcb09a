#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.hpp"
#include "internal/platform/metrics/metric.hpp"

namespace ovrin::prom {

// One value that goes up and down, without labels; safe for concurrent use.
// Changed by Add rather than Set where several threads move it, so that
// their changes cannot overtake one another.
class Gauge final : public Collector {
 public:
  Gauge(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}

  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
  [[nodiscard]] double Value() const { return value_.load(std::memory_order_relaxed); }

  [[nodiscard]] std::vector<Desc> Describe() const override { return {{name_, Kind::kGauge}}; }
  void Collect(std::vector<Family>& out) const override;

 private:
  const std::string name_;
  const std::string help_;
  std::atomic<double> value_{0};
};

// Checks the options; fails with the reason.
errors::Result<std::shared_ptr<Gauge>> NewGauge(const Opts& opts);

}  // namespace ovrin::prom
