#include "internal/platform/metrics/cells.hpp"

namespace ovrin::prom::detail {

std::size_t ThisThreadsCell() {
  // The C library reads the CPU from the thread's restartable-sequence
  // area: one load, no system call.
  const int cpu = ::sched_getcpu();
  if (cpu >= 0) return static_cast<std::size_t>(cpu) % kCells;
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t dealt = next.fetch_add(1, std::memory_order_relaxed) % kCells;
  return dealt;
}

}  // namespace ovrin::prom::detail
