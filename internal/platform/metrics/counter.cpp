/*
 * Keeps one counter per combination of label values and turns them into a single family at scrape
 * time. Callers build the vector through the checking factory, fetch a counter by its label values
 * and update it directly; collecting only reads.
 */
#include "internal/platform/metrics/counter.hpp"

#include <algorithm>

namespace ovrin::prom {

CounterVec::CounterVec(std::string name, std::string help, std::vector<std::string> label_names)
    : name_(std::move(name)),
      help_(std::move(help)),
      label_names_(std::move(label_names)),
      series_(name_, label_names_.size()) {}

errors::Result<Counter*> CounterVec::With(std::span<const std::string_view> values) {
  return series_.Get(values);
}

std::vector<Desc> CounterVec::Describe() const {
  return {{name_, Kind::kCounter}};
}

void CounterVec::Collect(std::vector<Family>& out) const {
  Family family{name_, help_, Kind::kCounter, label_names_, {}, {}};
  series_.ForEach([&](const std::vector<std::string>& values, const Counter& c) {
    Sample s;
    s.label_values = values;
    s.value = c.Value();
    family.samples.push_back(std::move(s));
  });
  // Without any series yet, the family is left out entirely.
  if (family.samples.empty()) return;
  // Ordering by label values makes the output independent of the table's iteration order.
  std::sort(family.samples.begin(), family.samples.end(),
            [](const Sample& a, const Sample& b) { return a.label_values < b.label_values; });
  out.push_back(std::move(family));
}

errors::Result<std::shared_ptr<CounterVec>> NewCounterVec(const Opts& opts,
                                                          std::vector<std::string> label_names) {
  std::string name = BuildName(opts);
  if (auto st = CheckFamily(name, opts.help, label_names); !st) return errors::Fail(st.error());
  return std::make_shared<CounterVec>(std::move(name), opts.help, std::move(label_names));
}

}  // namespace ovrin::prom
