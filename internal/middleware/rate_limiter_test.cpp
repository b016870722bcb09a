/*
 * Checks RateLimiter and HostOfAddress by sending requests through the middleware or by calling
 * Allow, AllowKey and Cleanup directly. Time comes from a clock the tests advance by hand, so the
 * number of requests that pass is exact. A request pays the address bucket first and the key
 * bucket once Identity calls ChargeResolvedKey, so several tests vary the address to tell the two
 * apart. Serve reduces a request to its status: 204 passed, 429 refused, 400 for a key Identity
 * does not know.
 */
#include "internal/middleware/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ovrin::middleware {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

// A clock the test moves by hand.
struct ManualClock {
  Clock::time_point now = Clock::time_point() + 1h;
  RateLimiter::Now Fn() {
    // The lambda holds a pointer to this clock, so the clock must outlive the limiter. The tests
    // declare it first, which destroys it last.
    return [this] { return now; };
  }
};

// A key is sent in the header, or (path_key) as the tenant of the path form.
int Serve(http::Handler& h, const std::string& addr, const std::string& key = "", const std::string& path_key = "") {
  http::Request r;
  r.remote_addr = addr;
  if (!key.empty()) r.headers.Set("X-API-Key", key);
  if (!path_key.empty()) r.headers.Set("X-Test-Path-Tenant", path_key);
  http::ResponseWriter w;
  h.ServeHTTP(w, r);
  return w.Status();
}

std::shared_ptr<http::Handler> Ok() {
  return http::MakeHandler([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
}

// What the identity check does: keys of the known tenants are charged once
// resolved; any other key is answered 400 as invalid. Without a key the
// request goes through, as to a route outside the tenant groups.
std::shared_ptr<http::Handler> Identity(std::set<std::string> tenants) {
  return http::MakeHandler([tenants = std::move(tenants)](http::ResponseWriter& w, http::Request& r) {
    const std::string path_key(r.headers.Get("X-Test-Path-Tenant"));
    // The path's key wins over the header's, so a request naming two keys is charged to the
    // path's.
    const std::string key = path_key.empty() ? std::string(r.headers.Get("X-API-Key")) : path_key;
    if (key.empty()) return w.WriteHeader(204);
    // Unknown keys leave before the charge, so they get no bucket.
    if (!tenants.contains(key)) return w.WriteHeader(400);
    if (!ChargeResolvedKey(r, key)) return w.WriteHeader(429);
    w.WriteHeader(204);
  });
}

TEST(RateLimiter, BurstThenRefillPerSecond) {
  ManualClock clock;
  // Burst 200, refill 100 tokens a second. While the clock stands still, 201 requests from one
  // address pass 200 times.
  RateLimiter limiter(200, 100, clock.Fn());
  auto h = limiter.Middleware(Ok());
  int passed = 0;
  for (int i = 0; i < 201; ++i) passed += Serve(*h, "10.0.0.1:5000") == 204;
  EXPECT_EQ(passed, 200);
  EXPECT_EQ(Serve(*h, "10.0.0.1:5001"), 429) << "the port is not part of the key";
  EXPECT_EQ(Serve(*h, "10.0.0.2:5000"), 204) << "another address has its own bucket";

  // The bucket is empty here, so one second adds 100 tokens and 100 of the 150 requests pass.
  clock.now += 1s;
  passed = 0;
  for (int i = 0; i < 150; ++i) passed += Serve(*h, "10.0.0.1:5000") == 204;
  EXPECT_EQ(passed, 100);
}

TEST(RateLimiter, KeyBucketRefusesAndTheAddressTokenStaysSpent) {
  ManualClock clock;
  // Rate 0 refills nothing, so each bucket has two tokens for the whole test. Addresses ::1 and
  // ::2 spend both tokens of k.
  RateLimiter limiter(2, 0, clock.Fn());
  auto h = limiter.Middleware(Identity({"k"}));
  EXPECT_EQ(Serve(*h, "[::1]:1", "k"), 204);
  EXPECT_EQ(Serve(*h, "[::2]:1", "k"), 204);
  EXPECT_EQ(Serve(*h, "[::3]:1", "k"), 429) << "key bucket empty";
  // Without a key the address alone decides. The refused request took one of the two tokens of
  // ::3, this one takes the second, and the next finds none.
  EXPECT_EQ(Serve(*h, "[::3]:1"), 204);
  EXPECT_EQ(Serve(*h, "[::3]:1"), 429) << "the refused request spent an address token";
}

TEST(RateLimiter, ThePathFormSharesItsKeysBucket) {
  ManualClock clock;
  RateLimiter limiter(3, 0, clock.Fn());
  auto h = limiter.Middleware(Identity({"k", "other"}));
  // Each request comes from a new address with a full bucket, so a 429 can only come from the key.
  EXPECT_EQ(Serve(*h, "10.0.0.1:1", "", "k"), 204);
  EXPECT_EQ(Serve(*h, "10.0.0.2:1", "k"), 204);
  EXPECT_EQ(Serve(*h, "10.0.0.3:1", "", "k"), 204);
  EXPECT_EQ(Serve(*h, "10.0.0.4:1", "", "k"), 429) << "the key's three tokens are spent, by path or header";
  EXPECT_EQ(Serve(*h, "10.0.0.5:1", "k"), 429);
  // A header naming another key does not move the path's charge elsewhere.
  EXPECT_EQ(Serve(*h, "10.0.0.6:1", "other", "k"), 429);
  EXPECT_EQ(Serve(*h, "10.0.0.7:1", "", "other"), 204);
}

TEST(RateLimiter, BucketEdges) {
  struct Case {
    const char* name;
    std::int64_t burst;
    double rate;
    int want_passed_of_10;
  };
  // The requests are a second apart, so a refill would show. Burst caps it: at burst 0 even 100
  // per second leaves no token to take, while an infinite rate admits requests regardless.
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
  // At rate 0 a spent token does not come back, so this pass shows that the bucket is new.
  EXPECT_EQ(Serve(*h, "1.1.1.1:1"), 204) << "a forgotten key starts with a full bucket";
}

TEST(RateLimiter, OnlyResolvedKeysGetBucketsOfAFixedSize) {
  ManualClock clock;
  RateLimiter limiter(1000, 0, clock.Fn());
  auto h = limiter.Middleware(Identity({"tenant-a"}));
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(Serve(*h, "10.0.0.1:1", std::string(100000, 'x') + std::to_string(i)), 400);
  }
  EXPECT_EQ(limiter.Size(), 1u) << "unknown keys share the address bucket";
  const std::string long_key(100000, 'k');
  EXPECT_TRUE(limiter.AllowKey(long_key));
  EXPECT_EQ(Serve(*h, "10.0.0.1:1", "tenant-a"), 204);
  EXPECT_EQ(limiter.Size(), 3u);
  EXPECT_EQ(Serve(*h, "10.0.0.1:1", "tenant-a"), 204);
  EXPECT_EQ(limiter.Size(), 3u) << "the same key finds its bucket again";
}

TEST(RateLimiter, AFullTableForgetsTheLeastRecentlySeen) {
  ManualClock clock;
  RateLimiter limiter(1, 0, clock.Fn(), RateLimiter::kCleanupPeriod, 3);
  EXPECT_TRUE(limiter.Allow("a"));
  // Moving the clock between calls gives the entries distinct last-seen times, which settles which
  // one is oldest.
  clock.now += 1s;
  EXPECT_TRUE(limiter.AllowKey("k"));
  clock.now += 1s;
  EXPECT_TRUE(limiter.Allow("c"));
  clock.now += 1s;
  EXPECT_FALSE(limiter.Allow("a")) << "seen again: now the most recent";
  // Last seen: k at 1 s, c at 2 s, a at 3 s. The table is full with three entries, so adding d
  // drops k.
  EXPECT_TRUE(limiter.Allow("d"));
  EXPECT_EQ(limiter.Size(), 3u);
  EXPECT_FALSE(limiter.Allow("a")) << "kept";
  EXPECT_TRUE(limiter.AllowKey("k")) << "the least recently seen was forgotten";
  for (int i = 0; i < 1000; ++i) limiter.Allow("addr" + std::to_string(i));
  EXPECT_EQ(limiter.Size(), 3u);
}

// Requests of one key from many threads at once take from its one bucket:
// exactly burst pass, as a single bucket decides, while keys spread over
// the table keep buckets of their own; a full table stays within its bound.
TEST(RateLimiter, ConcurrentRequestsDecideAsOneBucketPerKey) {
  ManualClock clock;
  constexpr int kThreads = 8;
  constexpr int kBurst = 1000;
  RateLimiter limiter(kBurst, 0, clock.Fn());
  RateLimiter small_table(kBurst, 0, clock.Fn(), RateLimiter::kCleanupPeriod, 50);
  std::atomic<int> shared_passed{0};
  // Plain ints are enough: each thread writes its own slot, and the main thread reads them after
  // the joins.
  std::array<int, kThreads> own_passed{};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "10.1.0." + std::to_string(t);
      // The shared address gets 8 x 1500 = 12000 attempts and each own key 1500; both pass 1000.
      // small_table sees 12000 different addresses for its 50 places.
      for (int i = 0; i < 3 * kBurst / 2; ++i) {
        if (limiter.Allow("10.0.0.1")) ++shared_passed;
        if (limiter.AllowKey(own)) ++own_passed[static_cast<std::size_t>(t)];
        small_table.Allow(own + "." + std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared_passed, kBurst);
  for (int passed : own_passed) EXPECT_EQ(passed, kBurst);
  EXPECT_EQ(limiter.Size(), static_cast<std::size_t>(kThreads + 1));
  EXPECT_EQ(small_table.Size(), 50u);
}

TEST(RateLimiter, HostOfAddress) {
  // Brackets go with the port. A bare ::1 has several colons and no brackets, so it comes back
  // whole, like text without a colon.
  const std::pair<const char*, const char*> cases[] = {
      {"1.2.3.4:80", "1.2.3.4"}, {"[::1]:80", "::1"}, {"::1", "::1"}, {"pipe", "pipe"}, {"", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(HostOfAddress(in), want) << in;
}

}  // namespace
}  // namespace ovrin::middleware
