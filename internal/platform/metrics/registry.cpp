/*
 * Registration claims every series name a collector yields before storing the collector, so two
 * registered collectors cannot claim the same name. Gathering copies the collector list and runs
 * the collectors outside the lock. One shared mutex guards both lists: Register holds it
 * exclusively, Gather only shares it.
 */
#include "internal/platform/metrics/registry.hpp"

#include <algorithm>
#include <mutex>

namespace ovrin::prom {

namespace {

// The names a family's samples appear under in the exposition.
std::vector<std::string> SeriesNames(const Desc& d) {
  if (d.kind != Kind::kHistogram) return {d.name};
  return {d.name, d.name + "_bucket", d.name + "_sum", d.name + "_count"};
}

}  // namespace

errors::Status Registry::Register(std::shared_ptr<const Collector> collector) {
  if (!collector) return errors::Fail("register metrics: no collector");
  std::vector<std::string> names;
  for (const Desc& d : collector->Describe()) {
    if (!ValidMetricName(d.name)) {
      return errors::Fail("register metrics: invalid metric name \"" + d.name + "\"");
    }
    for (std::string& n : SeriesNames(d)) names.push_back(std::move(n));
  }
  std::unique_lock lock(mu_);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Catches a clash within one collector: a histogram h beside a counter h_sum yields h_sum
    // twice while names_ still holds neither.
    const bool twice_here = std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i),
                                      names[i]) != names.begin() + static_cast<std::ptrdiff_t>(i);
    if (twice_here || names_.contains(names[i])) {
      return errors::Fail("register metrics: " + names[i] + " is already registered");
    }
  }
  // Reached only after every name has passed, so a refused collector leaves nothing claimed.
  names_.insert(names.begin(), names.end());
  collectors_.push_back(std::move(collector));
  return {};
}

std::vector<Family> Registry::Gather() const {
  std::vector<std::shared_ptr<const Collector>> collectors;
  {
    std::shared_lock lock(mu_);
    // The copied pointers keep the collectors alive while Collect runs without holding up
    // Register.
    collectors = collectors_;
  }
  std::vector<Family> out;
  for (const auto& c : collectors) c->Collect(out);
  std::erase_if(out, [](const Family& f) { return f.samples.empty(); });
  std::sort(out.begin(), out.end(),
            [](const Family& a, const Family& b) { return a.name < b.name; });
  return out;
}

}  // namespace ovrin::prom
