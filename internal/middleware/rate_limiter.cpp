#include "internal/middleware/rate_limiter.hpp"

#include "internal/middleware/write_error.hpp"

namespace ovrin::middleware {

RateLimiter::RateLimiter(std::int64_t burst, double rate, Now now, Clock::duration cleanup_period)
    : limit_(rate), burst_(burst), now_(std::move(now)) {
  cleanup_thread_ = std::thread([this, cleanup_period] { cleanupLoop(cleanup_period); });
}

RateLimiter::~RateLimiter() { Stop(); }

void RateLimiter::Stop() {
  {
    std::lock_guard lock(done_mu_);
    done_ = true;
  }
  done_cv_.notify_all();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
}

void RateLimiter::cleanupLoop(Clock::duration period) {
  std::unique_lock lock(done_mu_);
  while (!done_) {
    if (done_cv_.wait_for(lock, period, [this] { return done_; })) break;
    lock.unlock();
    Cleanup();
    lock.lock();
  }
}

std::shared_ptr<rate::TokenBucket> RateLimiter::getLimiter(const std::string& key) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  auto it = visitors_.find(key);
  if (it != visitors_.end()) {
    it->second.last_seen = now;
    return it->second.limiter;
  }
  auto bucket = std::make_shared<rate::TokenBucket>(limit_, burst_, now);
  visitors_.emplace(key, Visitor{bucket, now});
  return bucket;
}

bool RateLimiter::Allow(const std::string& key) { return getLimiter(key)->Allow(now_()); }

std::size_t RateLimiter::Cleanup() {
  const auto now = now_();
  std::lock_guard lock(mu_);
  return std::erase_if(visitors_, [&](const auto& entry) {
    return now - entry.second.last_seen > kIdleAfter;
  });
}

std::size_t RateLimiter::Size() const {
  std::lock_guard lock(mu_);
  return visitors_.size();
}

std::string HostOfAddress(std::string_view address) {
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close != std::string_view::npos && close + 1 < address.size() && address[close + 1] == ':' &&
        address.find(':', close + 2) == std::string_view::npos) {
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
      : ForwardingHandler(std::move(next)), limiter_(limiter) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (!limiter_.Allow(HostOfAddress(r.remote_addr))) {
      WriteError(w, 429, "rate limit exceeded");
      return;
    }
    const std::string key(r.headers.Get("X-API-Key"));
    if (!key.empty() && !limiter_.Allow(key)) {
      WriteError(w, 429, "rate limit exceeded");
      return;
    }
    next_->ServeHTTP(w, r);
  }

 private:
  RateLimiter& limiter_;
};

}  // namespace

std::shared_ptr<http::Handler> RateLimiter::Middleware(std::shared_ptr<http::Handler> next) {
  return std::make_shared<LimitingHandler>(*this, std::move(next));
}

}  // namespace ovrin::middleware
