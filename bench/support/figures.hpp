#pragma once

// Printing a benchmark's figures the one way bench/run-all reads them.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace ovrin::bench {

// The p-th quantile (0..1) of the samples, the nearest rank; 0 for none.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(k, v.size() - 1)];
}

// "key=value" on a line of its own, flushed at once so that a long run shows
// its figures as they come.
inline void Print(const std::string& key, double value, int decimals = 2) {
  std::printf("%s=%.*f\n", key.c_str(), decimals, value);
  std::fflush(stdout);
}

}  // namespace ovrin::bench
