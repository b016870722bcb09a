#pragma once

// Pinning a benchmark and the PostgreSQL sessions it talks to onto one CPU
// (OVRIN_BENCH_PIN_CPU=<n>): on a loopback connection the scheduler's
// placement of the two ends otherwise moves each side by more than the
// differences measured.

#include <sched.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace ovrin::bench {

inline std::optional<int> PinCPU() {
  const char* v = std::getenv("OVRIN_BENCH_PIN_CPU");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::atoi(v);
}

// Pins pid (0: this thread, and the threads it starts later) to the chosen
// CPU, if pinning was asked for and pid is a local postgres process.
inline void Pin(int pid) {
  const auto cpu = PinCPU();
  if (!cpu) return;
  if (pid != 0) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name != "postgres") return;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<std::size_t>(*cpu), &set);
  (void)::sched_setaffinity(pid, sizeof set, &set);
}

}  // namespace ovrin::bench
