#pragma once

// Private to the HTTP server: the budget of request bodies held in memory.

#include <atomic>
#include <cstdint>

namespace ovrin::http::detail {

// Bytes that buffered request bodies may hold at once, process-wide.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t capacity) : capacity_(capacity) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  [[nodiscard]] std::uint64_t Capacity() const { return capacity_; }

  // Takes n bytes; false, taking nothing, when they do not fit.
  bool TryTake(std::uint64_t n) {
    std::uint64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > capacity_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Give(std::uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const std::uint64_t capacity_;
  std::atomic<std::uint64_t> used_{0};
};

// The share of the budget that one request's body holds; given back when
// the body is dropped.
class BodyLease {
 public:
  explicit BodyLease(BodyBudget& budget) : budget_(budget) {}
  BodyLease(const BodyLease&) = delete;
  BodyLease& operator=(const BodyLease&) = delete;
  ~BodyLease() { Release(); }

  [[nodiscard]] std::uint64_t Bytes() const { return bytes_; }

  // Grows the share to total bytes; false, leaving it as it was, when the
  // budget lacks the difference.
  bool GrowTo(std::uint64_t total) {
    if (total <= bytes_) return true;
    if (!budget_.TryTake(total - bytes_)) return false;
    bytes_ = total;
    return true;
  }
  // Gives back what lies above total bytes.
  void ShrinkTo(std::uint64_t total) {
    if (total >= bytes_) return;
    budget_.Give(bytes_ - total);
    bytes_ = total;
  }
  void Release() {
    if (bytes_ != 0) budget_.Give(bytes_);
    bytes_ = 0;
  }

 private:
  BodyBudget& budget_;
  std::uint64_t bytes_ = 0;
};

}  // namespace ovrin::http::detail
