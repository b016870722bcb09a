#include "internal/middleware/rate_limiter.hpp"

#include <cstring>

#include "internal/middleware/api_key.hpp"
#include "internal/middleware/write_error.hpp"
#include "internal/platform/uuid/uuid.hpp"

namespace ovrin::middleware {

namespace {

// b must stay within 1 to 63, since shifting a 64-bit value by 64 is undefined.
constexpr std::uint64_t Rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-2-4: a 64-bit digest under a secret key, so that nobody can choose
// an API key whose entry lands on another's.
std::uint64_t SipHash(const std::array<std::uint64_t, 2>& k, std::string_view data) {
  std::uint64_t v0 = k[0] ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = k[1] ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k[0] ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = k[1] ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  };
  auto absorb = [&](std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t m = 0;
    // Reads eight bytes with the lowest address least significant, whatever the machine's byte
    // order: bytes 01 00 00 00 00 00 00 00 give 1.
    for (int i = 7; i >= 0; --i) m = (m << 8) | p[i];
    absorb(m);
  }
  // The length's low byte fills the top byte and the 0 to 7 leftover bytes lie below it. For "abc"
  // that is 3 << 56 | 0x636261.
  std::uint64_t last = static_cast<std::uint64_t>(data.size()) << 56;
  for (std::size_t i = 0; i < n; ++i) last |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  absorb(last);
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// What the limiter leaves on a request that names an API key, for the
// identity check to charge once the key named a tenant.
struct PendingKeyCharge {
  RateLimiter* limiter;
};

const http::Request::ValueKey kPendingKeyChargeKey{"rateLimitKeyCharge"};

}  // namespace

// A max_entries of 0 becomes 1, because getLimiter evicts from the back of the list when the table
// is full and an empty list has no back.
RateLimiter::RateLimiter(std::int64_t burst, double rate, Now now, Clock::duration cleanup_period,
                         std::size_t max_entries)
    : limit_(rate), burst_(burst), now_(std::move(now)), max_entries_(max_entries == 0 ? 1 : max_entries) {
  // Without the system's randomness the digest is still fixed-size; only
  // aiming a key at another's entry gets easier.
  (void)uuid::RandomBytes(digest_key_.data(), sizeof digest_key_);
  // Started last, when the fields the loop uses are ready.
  cleanup_thread_ = std::thread([this, cleanup_period] { cleanupLoop(cleanup_period); });
}

RateLimiter::~RateLimiter() { Stop(); }

void RateLimiter::Stop() {
  {
    std::lock_guard lock(done_mu_);
    // Set under done_mu_, so the loop cannot miss it between testing done_ and going to sleep.
    done_ = true;
  }
  done_cv_.notify_all();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
}

void RateLimiter::cleanupLoop(Clock::duration period) {
  std::unique_lock lock(done_mu_);
  while (!done_) {
    if (done_cv_.wait_for(lock, period, [this] { return done_; })) break;
    // Released during the pass, so Stop can set done_ meanwhile; its join still waits for the pass
    // to end.
    lock.unlock();
    Cleanup();
    lock.lock();
  }
}

RateLimiter::Shard& RateLimiter::shardOf(std::string_view key) {
  const std::size_t hash = std::hash<std::string_view>{}(key);
  return shards_[(hash ^ (hash >> 32)) % kShards];
}

bool RateLimiter::take(std::string key) {
  const auto now = now_();
  Shard& shard = shardOf(key);
  const auto seen = [&](Recency::iterator it) {
    it->last_seen = now;
    shard.recency.splice(shard.recency.begin(), shard.recency, it);
    return it->limiter.Allow(now);
  };
  {
    std::lock_guard lock(shard.mu);
    if (auto it = shard.visitors.find(key); it != shard.visitors.end()) return seen(it->second);
  }
  // A new key: when the table is full, the least recently seen makes room.
  if (size_.fetch_add(1, std::memory_order_relaxed) >= max_entries_) evictOldest();
  std::lock_guard lock(shard.mu);
  if (auto it = shard.visitors.find(key); it != shard.visitors.end()) {
    size_.fetch_sub(1, std::memory_order_relaxed);  // another request made it meanwhile
    return seen(it->second);
  }
  shard.recency.emplace_front(std::move(key), limit_, burst_, now);
  shard.visitors.emplace(shard.recency.front().key, shard.recency.begin());
  return shard.recency.front().limiter.Allow(now);
}

void RateLimiter::evictOldest() {
  // A shard's least recently seen key is at its back; the oldest of those
  // goes. Should that shard empty meanwhile, look again.
  for (;;) {
    Shard* oldest = nullptr;
    Clock::time_point when{};
    for (Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      if (!s.recency.empty() && (oldest == nullptr || s.recency.back().last_seen < when)) {
        oldest = &s;
        when = s.recency.back().last_seen;
      }
    }
    if (oldest == nullptr) return;
    std::lock_guard lock(oldest->mu);
    if (oldest->recency.empty()) continue;
    oldest->visitors.erase(oldest->recency.back().key);
    oldest->recency.pop_back();
    size_.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
}

bool RateLimiter::Allow(const std::string& address) { return take(address); }

bool RateLimiter::AllowKey(std::string_view api_key) {
  // A NUL first byte keeps digests apart from addresses, which never hold one.
  const std::uint64_t digest = SipHash(digest_key_, api_key);
  std::string entry(1 + sizeof digest, '\0');
  std::memcpy(entry.data() + 1, &digest, sizeof digest);
  return take(std::move(entry));
}

std::size_t RateLimiter::Cleanup() {
  const auto now = now_();
  std::size_t removed = 0;
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    // The least recently seen are at the back: stop at the first one still in use.
    while (!s.recency.empty() && now - s.recency.back().last_seen > kIdleAfter) {
      s.visitors.erase(s.recency.back().key);
      s.recency.pop_back();
      size_.fetch_sub(1, std::memory_order_relaxed);
      ++removed;
    }
  }
  return removed;
}

std::size_t RateLimiter::Size() const {
  std::size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.visitors.size();
  }
  return n;
}

bool ChargeResolvedKey(http::Request& r, std::string_view tenant_id) {
  const auto* pending = r.Value<PendingKeyCharge>(kPendingKeyChargeKey);
  if (pending == nullptr || tenant_id.empty()) return true;
  RateLimiter* limiter = pending->limiter;
  // Once per request, whichever identity check gets here.
  r.SetValue<PendingKeyCharge>(kPendingKeyChargeKey, nullptr);
  // A tenant's ID is its key, whether the header or the path named it: the
  // path form shares the header form's bucket.
  return limiter->AllowKey(tenant_id);
}

std::string HostOfAddress(std::string_view address) {
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close != std::string_view::npos && close + 1 < address.size() && address[close + 1] == ':' &&
        address.find(':', close + 2) == std::string_view::npos) {
      // For "[::1]:80" close is 4, so three characters from index 1 give "::1".
      return std::string(address.substr(1, close - 1));
    }
    return std::string(address);
  }
  const auto colon = address.find(':');
  if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) {
    return std::string(address);
  }
  return std::string(address.substr(0, colon));
}

namespace {

class LimitingHandler final : public http::ForwardingHandler {
 public:
  LimitingHandler(RateLimiter& limiter, std::shared_ptr<http::Handler> next)
      : ForwardingHandler(std::move(next)),
        limiter_(limiter),
        charge_(std::make_shared<const PendingKeyCharge>(PendingKeyCharge{&limiter})) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (!limiter_.Allow(HostOfAddress(r.remote_addr))) {
      WriteError(w, 429, "rate limit exceeded");
      return;
    }
    // Charged only if a tenant's identity check resolves the request.
    r.SetValue(kPendingKeyChargeKey, charge_);
    next_->ServeHTTP(w, r);
  }

 private:
  // Held by reference, so the limiter must outlive the handlers it makes.
  RateLimiter& limiter_;
  // One object serves all requests through this handler, so marking a request builds no new one.
  const std::shared_ptr<const PendingKeyCharge> charge_;
};

}  // namespace

std::shared_ptr<http::Handler> RateLimiter::Middleware(std::shared_ptr<http::Handler> next) {
  return std::make_shared<LimitingHandler>(*this, std::move(next));
}

}  // namespace ovrin::middleware
