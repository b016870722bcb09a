#pragma once

// Room for the bytes that streamed answers have handed to their connections
// and that are not written yet. A stream takes room before it produces a
// piece and gives it back once the connection asks for the next one (which
// it does only after the last one was written), so a reader that stops
// reading stalls its stream at one piece, and all streams together stay
// within the budget's capacity.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

#include "internal/platform/context/context.hpp"

namespace ovrin::handler {

class StreamBudget {
 public:
  explicit StreamBudget(std::size_t capacity) : capacity_(capacity) {}
  StreamBudget(const StreamBudget&) = delete;
  StreamBudget& operator=(const StreamBudget&) = delete;

  // Takes bytes of room (at most the capacity), waiting while others hold
  // it. False when neither came within wait nor before ctx ended.
  bool Acquire(const ctx::Context& ctx, std::size_t bytes, std::chrono::nanoseconds wait);
  void Release(std::size_t bytes);

  [[nodiscard]] std::size_t Capacity() const { return capacity_; }
  [[nodiscard]] std::size_t InUse() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::size_t used_ = 0;
};

// A stream's share of a budget: the room for its piece in flight.
class StreamLease {
 public:
  explicit StreamLease(StreamBudget& budget) : budget_(&budget) {}
  ~StreamLease() { Release(); }
  StreamLease(StreamLease&& other) noexcept : budget_(other.budget_), held_(std::exchange(other.held_, 0)) {}
  StreamLease& operator=(StreamLease&&) = delete;
  StreamLease(const StreamLease&) = delete;
  StreamLease& operator=(const StreamLease&) = delete;

  // Gives back what is held, then takes bytes anew.
  bool Renew(const ctx::Context& ctx, std::size_t bytes, std::chrono::nanoseconds wait);
  void Release();

 private:
  StreamBudget* budget_;
  std::size_t held_ = 0;
};

// What one streamed answer hands its connection at a time, and how long it
// waits for room in the shared budget: as long as the connection waits for
// a write, after which a stalled reader is let go anyway.
inline constexpr std::size_t kStreamPieceBytes = 1 << 20;
inline constexpr std::chrono::seconds kStreamRoomWait{30};

// The budget that the server's streamed answers (exports, histories) share.
StreamBudget& sharedStreamBudget();

}  // namespace ovrin::handler
