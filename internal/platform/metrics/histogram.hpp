#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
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

// Observations counted into fixed buckets, with their sum; safe for
// concurrent use. Each bucket counts only its own range; the scrape adds
// them up, so the +Inf bucket and the count always agree. Threads on
// different CPUs count in cells of their own (detail::kCells), which the
// scrape adds up as well.
class Histogram {
 public:
  explicit Histogram(const std::vector<double>* bounds);

  // A value goes into the first bucket whose upper bound is at least the
  // value; a NaN into +Inf (and the sum becomes NaN).
  void Observe(double v);

  // Cumulative counts per upper bound, the total, and the sum.
  void Read(std::vector<std::uint64_t>& cumulative, std::uint64_t& count, double& sum) const;

 private:
  struct alignas(64) Line {
    std::array<std::atomic<std::uint64_t>, 8> words{};
  };
  // Word 0 of a cell holds the bits of its sum, words 1 to bounds + 1 its
  // counts (one per bound, then +Inf).
  std::atomic<std::uint64_t>& word(std::size_t cell, std::size_t i) const {
    return lines_[cell * lines_per_cell_ + i / 8].words[i % 8];
  }

  const std::vector<double>* bounds_;
  const std::size_t lines_per_cell_;
  std::unique_ptr<Line[]> lines_;
};

class HistogramVec final : public Collector {
 public:
  HistogramVec(std::string name, std::string help, std::vector<std::string> label_names,
               std::vector<double> bounds);

  errors::Result<Histogram*> With(std::span<const std::string_view> values);
  errors::Result<Histogram*> With(std::initializer_list<std::string_view> values) {
    return With(std::span<const std::string_view>(values.begin(), values.size()));
  }

  [[nodiscard]] std::vector<Desc> Describe() const override;
  void Collect(std::vector<Family>& out) const override;

 private:
  const std::string name_;
  const std::string help_;
  const std::vector<std::string> label_names_;
  const std::vector<double> bounds_;
  detail::SeriesTable<Histogram> series_;
};

// Bounds must be finite and strictly increasing; a final +Inf is dropped
// (every histogram has it).
errors::Result<std::shared_ptr<HistogramVec>> NewHistogramVec(const Opts& opts,
                                                              std::vector<std::string> label_names,
                                                              std::vector<double> bounds);

}  // namespace ovrin::prom
