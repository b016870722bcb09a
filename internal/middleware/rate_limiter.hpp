#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "internal/platform/http/http.hpp"
#include "internal/platform/rate/token_bucket.hpp"

namespace ovrin::middleware {

// Token buckets per client address and per API key, with idle keys
// forgotten by a clean-up task.
//
// Every request takes a token from its address's bucket before routing. An
// API key (sent in the header or as the path's tenant) is charged later, by
// the identity check, and only once the key named a tenant
// (ChargeResolvedKey): a key nobody holds costs its sender
// the address token alone, and the table never grows by what a client
// makes up. Key buckets are filed under a keyed digest of the key, so an
// entry has a fixed size whatever the key's length, and the table holds at
// most max_entries of them: when it is full, the least recently seen entry
// makes room.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr std::chrono::minutes kCleanupPeriod{3};
  static constexpr std::chrono::minutes kIdleAfter{5};
  // About 10 MiB of entries at most.
  static constexpr std::size_t kDefaultMaxEntries = 65536;

  // Starts the clean-up task; Stop (or destruction) ends it.
  RateLimiter(std::int64_t burst, double rate, Now now = Clock::now,
              Clock::duration cleanup_period = kCleanupPeriod,
              std::size_t max_entries = kDefaultMaxEntries);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;
  ~RateLimiter();

  void Stop();

  // Wraps next: refuses with 429 when the address's bucket is empty, and
  // leaves the request's API key to be charged by ChargeResolvedKey.
  std::shared_ptr<http::Handler> Middleware(std::shared_ptr<http::Handler> next);

  // Takes one token for the client address; false when none is left.
  bool Allow(const std::string& address);
  // Takes one token for the API key; false when none is left.
  bool AllowKey(std::string_view api_key);
  // One pass of the clean-up; returns how many keys were forgotten.
  std::size_t Cleanup();
  [[nodiscard]] std::size_t Size() const;

 private:
  struct Visitor {
    Visitor(std::string k, double rate, std::int64_t burst, Clock::time_point now)
        : key(std::move(k)), limiter(rate, burst, now), last_seen(now) {}
    std::string key;
    rate::TokenBucket limiter;
    Clock::time_point last_seen;
  };
  using Recency = std::list<Visitor>;  // most recently seen first

  // Keys are spread over shards by their hash, each shard with its own
  // lock, so that requests of different clients seldom meet on one; a key
  // lives in one shard only, so its bucket decides as the one table did.
  // The table's bound and its least-recently-seen eviction span all shards.
  static constexpr std::size_t kShards = 32;
  struct alignas(64) Shard {
    mutable std::mutex mu;
    Recency recency;
    std::unordered_map<std::string_view, Recency::iterator> visitors;  // views of Visitor::key
  };

  // Takes a token from the key's bucket, creating the bucket full when the
  // key is new.
  bool take(std::string key);
  Shard& shardOf(std::string_view key);
  // Forgets the least recently seen key of the whole table; one shard's
  // lock at a time.
  void evictOldest();
  void cleanupLoop(Clock::duration period);

  std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> size_{0};
  double limit_;
  std::int64_t burst_;
  Now now_;
  const std::size_t max_entries_;
  std::array<std::uint64_t, 2> digest_key_{};

  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread cleanup_thread_;
};

// For the identity check, once the request's tenant is known: takes a token
// from the bucket of the tenant's key (its ID), named by "X-API-Key", a
// bearer token or the path's tenant segment alike, once per request. True
// when the request may go on (also when no limiter ran); false when the key
// is over its rate: answer 429 "rate limit exceeded".
bool ChargeResolvedKey(http::Request& r, std::string_view tenant_id);

// The host of "host:port" ("[::1]:80" gives "::1"); the whole text when it
// cannot be split.
std::string HostOfAddress(std::string_view address);

}  // namespace ovrin::middleware
