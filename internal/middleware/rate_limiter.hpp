#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "internal/platform/http/http.hpp"
#include "internal/platform/rate/token_bucket.hpp"

namespace ovrin::middleware {

// Token buckets per client address and per API key, with idle keys
// forgotten by a clean-up task.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr std::chrono::minutes kCleanupPeriod{3};
  static constexpr std::chrono::minutes kIdleAfter{5};

  // Starts the clean-up task; Stop (or destruction) ends it.
  RateLimiter(std::int64_t burst, double rate, Now now = Clock::now,
              Clock::duration cleanup_period = kCleanupPeriod);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;
  ~RateLimiter();

  void Stop();

  // Wraps next: refuses with 429 when the address's or the key's bucket is empty.
  std::shared_ptr<http::Handler> Middleware(std::shared_ptr<http::Handler> next);

  // Takes one token for the key; false when none is left.
  bool Allow(const std::string& key);
  // One pass of the clean-up; returns how many keys were forgotten.
  std::size_t Cleanup();
  [[nodiscard]] std::size_t Size() const;

 private:
  struct Visitor {
    std::shared_ptr<rate::TokenBucket> limiter;
    Clock::time_point last_seen;
  };

  std::shared_ptr<rate::TokenBucket> getLimiter(const std::string& key);
  void cleanupLoop(Clock::duration period);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Visitor> visitors_;
  double limit_;
  std::int64_t burst_;
  Now now_;

  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread cleanup_thread_;
};

// The host of "host:port" ("[::1]:80" gives "::1"); the whole text when it
// cannot be split.
std::string HostOfAddress(std::string_view address);

}  // namespace ovrin::middleware
