#pragma once

// Counters that many threads bump at once, kept in cells of their own so
// that the threads do not fight over one cache line: each update goes to
// the cell of the CPU it runs on, and a read adds the cells up.

#include <sched.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace ovrin::prom::detail {

inline constexpr std::size_t kCells = 16;

// The cell of the CPU the calling thread runs on (a thread that moves on
// merely shares a cell for a while); a thread for which the CPU is unknown
// keeps a cell dealt to it in turn.
std::size_t ThisThreadsCell();

// Adds to a double held as its bits.
inline void AddToBits(std::atomic<std::uint64_t>& bits, double v) {
  std::uint64_t old = bits.load(std::memory_order_relaxed);
  while (!bits.compare_exchange_weak(old, std::bit_cast<std::uint64_t>(std::bit_cast<double>(old) + v),
                                     std::memory_order_relaxed)) {
  }
}

// One double per cell, summed when read.
class DoubleCells {
 public:
  void Add(double v) { AddToBits(cells_[ThisThreadsCell()].bits, v); }
  [[nodiscard]] double Sum() const {
    double sum = 0;
    for (const Cell& c : cells_) sum += std::bit_cast<double>(c.bits.load(std::memory_order_relaxed));
    return sum;
  }

 private:
  struct alignas(64) Cell {
    std::atomic<std::uint64_t> bits{0};  // 0.0
  };
  std::array<Cell, kCells> cells_;
};

}  // namespace ovrin::prom::detail
