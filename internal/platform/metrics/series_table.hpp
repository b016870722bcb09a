#pragma once

// The series of one labelled metric: a map from label values to the
// series' atomics, split into shards so that concurrent requests seldom
// meet on one lock. Series are never removed, so a pointer handed out
// stays valid as long as the table; each thread keeps the series it used
// last in a small cache of its own, so that a series in use is found
// without touching anything another thread writes.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/platform/errors/errors.hpp"
#include "internal/platform/metrics/metric.hpp"

namespace ovrin::prom::detail {

template <class Series>
class SeriesTable {
 public:
  SeriesTable(std::string name, std::size_t arity) : name_(std::move(name)), arity_(arity), id_(NextTableID()) {}

  // The series for these label values, built from args on first use.
  // Fails for a wrong number of values or a value that is not UTF-8.
  template <class... Args>
  errors::Result<Series*> Get(std::span<const std::string_view> values, const Args&... args) {
    if (values.size() != arity_) {
      return errors::Fail("metric " + name_ + ": " + std::to_string(values.size()) +
                          " label values for " + std::to_string(arity_) + " labels");
    }
    // 0xFF never occurs in UTF-8, so joined values name one series only;
    // a value holding it is refused below before it could be stored.
    thread_local std::string key;
    key.clear();
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) key.push_back('\xff');
      key.append(values[i]);
    }
    const std::size_t hash = std::hash<std::string_view>{}(key);
    // Tables are told apart by an ID never used again, so an entry of a
    // table gone cannot be taken for one of a table made later.
    thread_local std::array<CacheSlot, kCacheSlots> cache{};
    CacheSlot& slot = cache[(hash >> 7) % kCacheSlots];
    if (slot.table_id == id_ && slot.key == key) return static_cast<Series*>(slot.series);
    Shard& shard = shards_[(hash ^ (hash >> 29)) % kShards];
    const auto remember = [&](Series* series) {
      slot.table_id = id_;
      slot.key = key;
      slot.series = series;
      return series;
    };
    {
      std::shared_lock lock(shard.mu);
      if (auto it = shard.map.find(std::string_view(key)); it != shard.map.end()) {
        return remember(&it->second->series);
      }
    }
    for (std::string_view v : values) {
      if (!ValidUtf8(v)) return errors::Fail("metric " + name_ + ": label value is not UTF-8");
    }
    std::unique_lock lock(shard.mu);
    auto [it, inserted] = shard.map.try_emplace(key, nullptr);
    if (inserted) {
      it->second =
          std::make_unique<Entry>(std::vector<std::string>(values.begin(), values.end()), args...);
    }
    return remember(&it->second->series);
  }

  // Calls fn(label_values, series) for every series.
  template <class Fn>
  void ForEach(const Fn& fn) const {
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mu);
      for (const auto& [key, entry] : shard.map) fn(entry->label_values, entry->series);
    }
  }

 private:
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kCacheSlots = 32;

  struct CacheSlot {
    std::uint64_t table_id = 0;
    std::string key;
    void* series = nullptr;
  };

  static std::uint64_t NextTableID() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  struct Entry {
    template <class... Args>
    explicit Entry(std::vector<std::string> values, const Args&... args)
        : label_values(std::move(values)), series(args...) {}
    std::vector<std::string> label_values;
    Series series;
  };

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::unique_ptr<Entry>, Hash, std::equal_to<>> map;
  };

  const std::string name_;
  const std::size_t arity_;
  const std::uint64_t id_;
  std::array<Shard, kShards> shards_;
};

}  // namespace ovrin::prom::detail
