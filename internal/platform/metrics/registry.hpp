#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/platform/errors/errors.hpp"
#include "internal/platform/metrics/metric.hpp"

namespace ovrin::prom {

// The collectors one process exposes. The process creates it and hands it
// to whoever registers or scrapes; there is no global instance.
class Registry {
 public:
  // Fails when a name the collector yields (or one of the series names a
  // histogram derives from it) is already taken.
  errors::Status Register(std::shared_ptr<const Collector> collector);

  // Every family with at least one sample, sorted by name.
  [[nodiscard]] std::vector<Family> Gather() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const Collector>> collectors_;
  std::unordered_set<std::string> names_;  // every series name in use
};

}  // namespace ovrin::prom
