#include "internal/platform/sql/postgres/canceller.hpp"

namespace ovrin::sql::postgres {

Canceller::~Canceller() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Canceller::Request(std::shared_ptr<PGcancel> cancel) {
  if (!cancel) return;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(cancel));
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  cv_.notify_one();
}

void Canceller::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::shared_ptr<PGcancel> cancel = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // The outcome does not matter: the session is dropped either way, and a
    // request that fails leaves the statement to end when the server next
    // writes to the closed session.
    char errbuf[256];
    (void)PQcancel(cancel.get(), errbuf, sizeof errbuf);
    cancel.reset();
    lock.lock();
  }
}

}  // namespace ovrin::sql::postgres
