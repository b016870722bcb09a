/*
 * Counts observations into buckets per label combination and reports them as cumulative counts at
 * scrape time. The vector owns the bounds, and its histograms share them by pointer. An
 * observation touches one bucket and the sum, while the adding up is left to the reader.
 */
#include "internal/platform/metrics/histogram.hpp"

#include <algorithm>
#include <cmath>

namespace ovrin::prom {

// The bounds are borrowed and must outlive the histogram. The extra slot is for values above the
// last bound, and make_unique starts the counts at zero.
Histogram::Histogram(const std::vector<double>* bounds)
    : bounds_(bounds),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds->size() + 1)) {}

void Histogram::Observe(double v) {
  const std::vector<double>& bounds = *bounds_;
  // With bounds 1 and 5, the value 5 stops at index 1 and 7 runs on to index 2, the +Inf slot. The
  // negated comparison sends NaN there too, since NaN fails every test.
  std::size_t i = 0;
  // Few buckets: a straight scan beats a binary search.
  while (i < bounds.size() && !(v <= bounds[i])) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

void Histogram::Read(std::vector<std::uint64_t>& cumulative, std::uint64_t& count,
                     double& sum) const {
  cumulative.assign(bounds_->size(), 0);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < bounds_->size(); ++i) {
    // Bucket counts 2, 3 and 1 give cumulative 2 and 5, and a count of 6. The sum is loaded
    // separately, so it may differ by observations made during the read.
    running += counts_[i].load(std::memory_order_relaxed);
    cumulative[i] = running;
  }
  count = running + counts_[bounds_->size()].load(std::memory_order_relaxed);
  sum = sum_.load(std::memory_order_relaxed);
}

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
  // "le" is refused as a label because the buckets use it for their upper bound.
  if (auto st = CheckFamily(name, opts.help, label_names, "le"); !st) {
    return errors::Fail(st.error());
  }
  // Must happen before the loop, which would reject the infinity as not finite.
  if (!bounds.empty() && std::isinf(bounds.back()) && bounds.back() > 0) bounds.pop_back();
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    // Equal neighbours are rejected too: 1, 5, 5 fails at the third bound.
    if (!std::isfinite(bounds[i]) || (i > 0 && !(bounds[i] > bounds[i - 1]))) {
      return errors::Fail("metric " + name + ": buckets must be finite and increasing");
    }
  }
  return std::make_shared<HistogramVec>(std::move(name), opts.help, std::move(label_names),
                                        std::move(bounds));
}

}  // namespace ovrin::prom
