/*
 * Counts observations into per-CPU cells and folds them into cumulative buckets at scrape time.
 * Observe touches only the cell of the calling thread's CPU, with relaxed atomics and no lock;
 * Read adds up the cells for Collect. The histograms of one HistogramVec point to its bounds, so
 * they must not outlive it.
 */
#include "internal/platform/metrics/histogram.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace ovrin::prom {

// A cell needs one word for the sum, one per bound and one for +Inf, rounded up to whole lines of
// 8. With 11 bounds that is 13 words, so (11 + 2 + 7) / 8 = 2 lines.
Histogram::Histogram(const std::vector<double>* bounds)
    : bounds_(bounds),
      lines_per_cell_((bounds->size() + 2 + 7) / 8),
      lines_(std::make_unique<Line[]>(detail::kCells * lines_per_cell_)) {}

void Histogram::Observe(double v) {
  const std::vector<double>& bounds = *bounds_;
  std::size_t i = 0;
  // Few buckets: a straight scan beats a binary search.
  while (i < bounds.size() && !(v <= bounds[i])) ++i;
  const std::size_t cell = detail::ThisThreadsCell();
  // Count and sum are two separate updates, so a scrape in between may see one without the other.
  word(cell, 1 + i).fetch_add(1, std::memory_order_relaxed);
  detail::AddToBits(word(cell, 0), v);
}

void Histogram::Read(std::vector<std::uint64_t>& cumulative, std::uint64_t& count,
                     double& sum) const {
  const std::size_t n = bounds_->size();
  std::vector<std::uint64_t> per_bucket(n + 1, 0);
  sum = 0;
  for (std::size_t cell = 0; cell < detail::kCells; ++cell) {
    for (std::size_t i = 0; i <= n; ++i) per_bucket[i] += word(cell, 1 + i).load(std::memory_order_relaxed);
    sum += std::bit_cast<double>(word(cell, 0).load(std::memory_order_relaxed));
  }
  cumulative.assign(n, 0);
  // With 2, 3 and 1 in the buckets, cumulative becomes 2, 5 and count 6. Taking count from the
  // same loaded numbers keeps it from falling below a bucket.
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < n; ++i) {
    running += per_bucket[i];
    cumulative[i] = running;
  }
  count = running + per_bucket[n];
}

// series_ is built from the members, not the parameters, which have been moved from by then.
HistogramVec::HistogramVec(std::string name, std::string help, std::vector<std::string> label_names,
                           std::vector<double> bounds)
    : name_(std::move(name)),
      help_(std::move(help)),
      label_names_(std::move(label_names)),
      bounds_(std::move(bounds)),
      series_(name_, label_names_.size()) {}

errors::Result<Histogram*> HistogramVec::With(std::span<const std::string_view> values) {
  return series_.Get(values, &bounds_);
}

std::vector<Desc> HistogramVec::Describe() const {
  return {{name_, Kind::kHistogram}};
}

void HistogramVec::Collect(std::vector<Family>& out) const {
  Family family{name_, help_, Kind::kHistogram, label_names_, bounds_, {}};
  series_.ForEach([&](const std::vector<std::string>& values, const Histogram& h) {
    Sample s;
    s.label_values = values;
    h.Read(s.cumulative, s.count, s.sum);
    family.samples.push_back(std::move(s));
  });
  if (family.samples.empty()) return;
  std::sort(family.samples.begin(), family.samples.end(),
            [](const Sample& a, const Sample& b) { return a.label_values < b.label_values; });
  out.push_back(std::move(family));
}

errors::Result<std::shared_ptr<HistogramVec>> NewHistogramVec(const Opts& opts,
                                                              std::vector<std::string> label_names,
                                                              std::vector<double> bounds) {
  std::string name = BuildName(opts);
  if (auto st = CheckFamily(name, opts.help, label_names, "le"); !st) {
    return errors::Fail(st.error());
  }
  // Must come before the loop, which would refuse +Inf: {1, +Inf} becomes {1}.
  if (!bounds.empty() && std::isinf(bounds.back()) && bounds.back() > 0) bounds.pop_back();
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    // The negated comparison refuses equal neighbours too.
    if (!std::isfinite(bounds[i]) || (i > 0 && !(bounds[i] > bounds[i - 1]))) {
      return errors::Fail("metric " + name + ": buckets must be finite and increasing");
    }
  }
  return std::make_shared<HistogramVec>(std::move(name), opts.help, std::move(label_names),
                                        std::move(bounds));
}

}  // namespace ovrin::prom
