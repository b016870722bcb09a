/*
 * Counts requests in progress per key, in separately locked shards: TryEnter raises a count, and
 * the Slot it returns lowers it through Leave. Slots point back here, so the InflightBound must
 * outlive them.
 */
#include "internal/middleware/inflight_bound.hpp"

#include <functional>

namespace ovrin::middleware {

InflightBound::Shard& InflightBound::ShardOf(std::string_view key) {
  return shards_[std::hash<std::string_view>{}(key) % kShards];
}

const InflightBound::Shard& InflightBound::ShardOf(std::string_view key) const {
  return shards_[std::hash<std::string_view>{}(key) % kShards];
}

InflightBound::Slot InflightBound::TryEnter(std::string_view key) {
  if (limit_ == 0) return Slot(this, nullptr);
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  auto it = shard.counts.find(std::string(key));
  if (it == shard.counts.end()) it = shard.counts.emplace(std::string(key), 0).first;
  // A new entry starts at 0 and the limit is at least 1 here, so a refusal never leaves a zero
  // count behind.
  if (it->second >= limit_) return Slot();
  ++it->second;
  // A node's address stays while it is in the map, rehashing or not.
  return Slot(this, &*it);
}

std::size_t InflightBound::InProgress(std::string_view key) const {
  const Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  const auto it = shard.counts.find(std::string(key));
  return it == shard.counts.end() ? 0 : it->second;
}

void InflightBound::Slot::Leave() {
  InflightBound* bound = std::exchange(bound_, nullptr);
  Entry* entry = std::exchange(entry_, nullptr);
  if (bound == nullptr || entry == nullptr) return;
  // The key is read before locking: it is const, and this slot's own count keeps the entry in the
  // map.
  Shard& shard = bound->ShardOf(entry->first);
  std::lock_guard lock(shard.mu);
  if (--entry->second == 0) shard.counts.erase(shard.counts.find(entry->first));
}

}  // namespace ovrin::middleware
