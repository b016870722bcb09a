#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/platform/metrics/metric.hpp"

namespace ovrin::prom {

// The process metrics every Prometheus client exposes, read from the proc
// file system at each scrape: process_cpu_seconds_total,
// process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds and process_start_time_seconds. A value
// that cannot be read is left out of that scrape.
class ProcessCollector final : public Collector {
 public:
  // proc_root is "/proc" outside tests; the process is its "self".
  explicit ProcessCollector(std::string proc_root = "/proc");

  [[nodiscard]] std::vector<Desc> Describe() const override;
  void Collect(std::vector<Family>& out) const override;

 private:
  const std::string root_;
  const double ticks_per_second_;
  const double page_size_;
};

}  // namespace ovrin::prom
