/*
 * Admits a call by first crediting the tokens earned since the last one, then spending one if a
 * whole token is there.
 */
#include "internal/platform/rate/token_bucket.hpp"

#include <algorithm>
#include <cmath>

namespace ovrin::rate {

TokenBucket::TokenBucket(double rate, std::int64_t burst, Clock::time_point now)
    : rate_(rate), burst_(static_cast<double>(burst)), tokens_(static_cast<double>(burst)), last_(now) {}

bool TokenBucket::Allow(Clock::time_point now) {
  if (std::isinf(rate_) && rate_ > 0) return true;
  std::lock_guard lock(mu_);
  // An earlier or equal time earns nothing and leaves last_ alone, so no interval is credited
  // twice.
  if (now > last_) {
    if (rate_ > 0) {
      const double elapsed = std::chrono::duration<double>(now - last_).count();
      tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
    }
    last_ = now;
  }
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return true;
  }
  return false;
}

}  // namespace ovrin::rate
