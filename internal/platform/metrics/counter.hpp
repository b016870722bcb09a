#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.hpp"
#include "internal/platform/metrics/cells.hpp"
#include "internal/platform/metrics/metric.hpp"
#include "internal/platform/metrics/series_table.hpp"

namespace ovrin::prom {

// A value that only goes up; safe for concurrent use. Threads on different
// CPUs add to cells of their own; the value is their sum.
class Counter {
 public:
  void Inc() { Add(1); }
  // A negative or NaN amount is ignored: a counter never goes down.
  void Add(double amount) {
    if (!(amount >= 0)) return;
    cells_.Add(amount);
  }
  [[nodiscard]] double Value() const { return cells_.Sum(); }

 private:
  detail::DoubleCells cells_;
};

// Counters told apart by label values.
class CounterVec final : public Collector {
 public:
  CounterVec(std::string name, std::string help, std::vector<std::string> label_names);

  // The counter of these label values (in label order), created on first
  // use. The pointer stays valid as long as the vector.
  errors::Result<Counter*> With(std::span<const std::string_view> values);
  errors::Result<Counter*> With(std::initializer_list<std::string_view> values) {
    return With(std::span<const std::string_view>(values.begin(), values.size()));
  }

  [[nodiscard]] std::vector<Desc> Describe() const override;
  void Collect(std::vector<Family>& out) const override;

 private:
  const std::string name_;
  const std::string help_;
  const std::vector<std::string> label_names_;
  detail::SeriesTable<Counter> series_;
};

// Checks the options and label names; fails with the reason.
errors::Result<std::shared_ptr<CounterVec>> NewCounterVec(const Opts& opts,
                                                          std::vector<std::string> label_names);

}  // namespace ovrin::prom
