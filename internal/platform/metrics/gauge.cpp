/*
 * Turns a gauge into a family with one unlabelled sample at scrape time, and builds gauges only
 * from options that pass CheckFamily.
 */
#include "internal/platform/metrics/gauge.hpp"

namespace ovrin::prom {

void Gauge::Collect(std::vector<Family>& out) const {
  Family family{name_, help_, Kind::kGauge, {}, {}, {}};
  Sample s;
  s.value = Value();
  family.samples.push_back(std::move(s));
  out.push_back(std::move(family));
}

errors::Result<std::shared_ptr<Gauge>> NewGauge(const Opts& opts) {
  std::string name = BuildName(opts);
  // The label list is empty because a gauge has no labels.
  if (auto st = CheckFamily(name, opts.help, {}); !st) return errors::Fail(st.error());
  return std::make_shared<Gauge>(std::move(name), opts.help);
}

}  // namespace ovrin::prom
