#include "internal/middleware/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ovrin::middleware {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

// A clock the test moves by hand.
struct ManualClock {
  Clock::time_point now = Clock::time_point() + 1h;
  RateLimiter::Now Fn() {
    return [this] { return now; };
  }
};

int Serve(http::Handler& h, const std::string& addr, const std::string& key = "") {
  http::Request r;
  r.remote_addr = addr;
  if (!key.empty()) r.headers.Set("X-API-Key", key);
  http::ResponseWriter w;
  h.ServeHTTP(w, r);
  return w.Status();
}

std::shared_ptr<http::Handler> Ok() {
  return http::MakeHandler([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
}

TEST(RateLimiter, BurstThenRefillPerSecond) {
  ManualClock clock;
  RateLimiter limiter(200, 100, clock.Fn());
  auto h = limiter.Middleware(Ok());
  int passed = 0;
  for (int i = 0; i < 201; ++i) passed += Serve(*h, "10.0.0.1:5000") == 204;
  EXPECT_EQ(passed, 200);
  EXPECT_EQ(Serve(*h, "10.0.0.1:5001"), 429) << "the port is not part of the key";
  EXPECT_EQ(Serve(*h, "10.0.0.2:5000"), 204) << "another address has its own bucket";

  clock.now += 1s;
  passed = 0;
  for (int i = 0; i < 150; ++i) passed += Serve(*h, "10.0.0.1:5000") == 204;
  EXPECT_EQ(passed, 100);
}

TEST(RateLimiter, KeyBucketRefusesAndTheAddressTokenStaysSpent) {
  ManualClock clock;
  RateLimiter limiter(2, 0, clock.Fn());
  auto h = limiter.Middleware(Ok());
  EXPECT_EQ(Serve(*h, "[::1]:1", "k"), 204);
  EXPECT_EQ(Serve(*h, "[::2]:1", "k"), 204);
  EXPECT_EQ(Serve(*h, "[::3]:1", "k"), 429) << "key bucket empty";
  EXPECT_EQ(Serve(*h, "[::3]:1"), 204);
  EXPECT_EQ(Serve(*h, "[::3]:1"), 429) << "the refused request spent an address token";
}

TEST(RateLimiter, BucketEdges) {
  struct Case {
    const char* name;
    std::int64_t burst;
    double rate;
    int want_passed_of_10;
  };
  const Case cases[] = {
      {"burst 0 refuses everything", 0, 100, 0},
      {"infinite rate admits everything", 0, std::numeric_limits<double>::infinity(), 10},
      {"rate 0 leaves the initial tokens", 3, 0, 3},
      {"negative rate leaves the initial tokens", 3, -5, 3},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    RateLimiter limiter(c.burst, c.rate, clock.Fn());
    auto h = limiter.Middleware(Ok());
    int passed = 0;
    for (int i = 0; i < 10; ++i) {
      passed += Serve(*h, "1.2.3.4:1") == 204;
      clock.now += 1s;
    }
    EXPECT_EQ(passed, c.want_passed_of_10) << c.name;
  }
}

TEST(RateLimiter, CleanupForgetsIdleKeysOnly) {
  ManualClock clock;
  RateLimiter limiter(1, 0, clock.Fn());
  auto h = limiter.Middleware(Ok());
  EXPECT_EQ(Serve(*h, "1.1.1.1:1"), 204);
  EXPECT_EQ(Serve(*h, "2.2.2.2:1"), 204);
  clock.now += 4min;
  EXPECT_EQ(Serve(*h, "2.2.2.2:1"), 429) << "a refused lookup still refreshes the key";
  clock.now += 2min;
  EXPECT_EQ(limiter.Cleanup(), 1u);
  EXPECT_EQ(limiter.Size(), 1u);
  EXPECT_EQ(Serve(*h, "1.1.1.1:1"), 204) << "a forgotten key starts with a full bucket";
}

TEST(RateLimiter, HostOfAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.2.3.4:80", "1.2.3.4"}, {"[::1]:80", "::1"}, {"::1", "::1"}, {"pipe", "pipe"}, {"", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(HostOfAddress(in), want) << in;
}

}  // namespace
}  // namespace ovrin::middleware
