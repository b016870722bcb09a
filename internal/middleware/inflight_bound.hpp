#pragma once

// How many requests each tenant has in progress, with a bound: one tenant
// that keeps many requests busy at once (slow uploads, slow reads) cannot
// take every handler from the others.

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace ovrin::middleware {

class InflightBound {
 public:
  // limit 0: no bound (every request gets its place).
  explicit InflightBound(std::size_t limit) : limit_(limit) {}
  InflightBound(const InflightBound&) = delete;
  InflightBound& operator=(const InflightBound&) = delete;

  // One request's place; it is given back when the slot goes.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept
        : bound_(std::exchange(other.bound_, nullptr)), entry_(std::exchange(other.entry_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        Leave();
        bound_ = std::exchange(other.bound_, nullptr);
        entry_ = std::exchange(other.entry_, nullptr);
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { Leave(); }

    // Whether the request got its place.
    explicit operator bool() const { return bound_ != nullptr; }

   private:
    friend class InflightBound;
    using Entry = std::pair<const std::string, std::size_t>;
    Slot(InflightBound* bound, Entry* entry) : bound_(bound), entry_(entry) {}
    void Leave();

    InflightBound* bound_ = nullptr;
    Entry* entry_ = nullptr;  // null when the bound is off
  };

  // A place for one more request of key; an empty slot when key already
  // has limit requests in progress.
  [[nodiscard]] Slot TryEnter(std::string_view key);

  // Requests of key in progress now.
  [[nodiscard]] std::size_t InProgress(std::string_view key) const;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::mutex mu;
    // Only keys with a request in progress: an entry goes with its last one.
    std::unordered_map<std::string, std::size_t> counts;
  };
  Shard& ShardOf(std::string_view key);
  const Shard& ShardOf(std::string_view key) const;

  const std::size_t limit_;
  std::array<Shard, kShards> shards_;
};

}  // namespace ovrin::middleware
