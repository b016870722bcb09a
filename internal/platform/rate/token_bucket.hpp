#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace ovrin::rate {

// A bucket of at most burst tokens, starting full and refilled continuously
// at rate tokens per second. An infinite rate admits everything; a rate of 0
// or less leaves only the initial tokens; a burst of 0 admits nothing.
// Safe for concurrent use.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  TokenBucket(double rate, std::int64_t burst, Clock::time_point now);

  // Takes one token if one is available at now; never waits.
  bool Allow(Clock::time_point now);

 private:
  std::mutex mu_;
  double rate_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace ovrin::rate
