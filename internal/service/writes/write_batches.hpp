#pragma once

// Accepted writes gathered into batches per key (a tenant's services), so
// that writes arriving together share one embedding call and one insert.
//
// A key's first write waits a short window for company; a batch goes as soon
// as it is full or the window is over. Each key has at most one drainer at a
// time taking its batches: it hands the rest to another worker when there is
// more than one batch waiting, so a busy tenant keeps several workers busy,
// and it carries on itself when no worker takes it (draining at shutdown).
// The writes waiting are bounded in number: past the bound a write is refused.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/service/writes/background.hpp"
#include "internal/platform/context/context.hpp"

namespace ovrin::service::writes {

struct WriteBatchOptions {
  std::size_t max_batch = 64;
  std::chrono::microseconds window{2000};
  std::size_t capacity = 1024;  // writes waiting, all keys together
  // Told when writes are added (+1) and when their batch has been carried
  // out (-n), so that the sum counts the writes waiting and those in running
  // batches: all that only this process holds. Called on any thread, the
  // additions under the structure's lock; may be empty.
  std::function<void(std::int64_t delta)> on_pending = nullptr;
};

template <class Item>
class WriteBatches {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs a task on a background worker; false when none will take it.
  using Submit = std::function<bool(BackgroundWrites::Task)>;
  // Carries out one batch, all of one key, in the order added.
  using Run = std::function<void(const ctx::Context&, std::vector<Item>&)>;

  WriteBatches(WriteBatchOptions options, Submit submit, Run run)
      : options_(normalised(options)), submit_(std::move(submit)), run_(std::move(run)) {}
  WriteBatches(const WriteBatches&) = delete;
  WriteBatches& operator=(const WriteBatches&) = delete;

  // Queues the item under key; false (the item dropped) when the bound is
  // reached or no worker can be had for a new drainer.
  // Lock order: this structure's lock, then the workers' queue (Submit).
  bool Add(const std::string& key, Item item) {
    std::lock_guard lock(mu_);
    if (waiting_ >= options_.capacity) return false;
    Group& g = groups_[key];
    g.items.push_back(std::move(item));
    if (!g.drained) {
      g.first = Clock::now();
      if (!submit_(drainer(key))) {
        g.items.pop_back();
        if (g.items.empty()) groups_.erase(key);
        return false;
      }
      g.drained = true;
    }
    ++waiting_;
    if (options_.on_pending) options_.on_pending(1);
    if (g.items.size() >= options_.max_batch) full_.notify_all();
    return true;
  }

  [[nodiscard]] std::size_t Waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  struct Group {
    std::deque<Item> items;
    Clock::time_point first;  // when the oldest waiting item's window began
    bool drained = false;     // a drainer holds the key
  };

  static WriteBatchOptions normalised(WriteBatchOptions o) {
    if (o.max_batch == 0) o.max_batch = 1;
    if (o.capacity == 0) o.capacity = 1;
    return o;
  }

  BackgroundWrites::Task drainer(const std::string& key) {
    return [this, key](const ctx::Context& ctx) {
      drain(ctx, key);
      return true;
    };
  }

  void drain(const ctx::Context& ctx, const std::string& key) {
    while (true) {
      std::vector<Item> batch;
      bool mine = false;  // this task still holds the key after this batch
      {
        std::unique_lock lock(mu_);
        auto it = groups_.find(key);
        if (it == groups_.end()) return;
        Group& g = it->second;
        full_.wait_until(lock, g.first + options_.window,
                         [&] { return g.items.size() >= options_.max_batch || ctx.Done(); });
        const std::size_t n = std::min(g.items.size(), options_.max_batch);
        batch.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
          batch.push_back(std::move(g.items.front()));
          g.items.pop_front();
        }
        waiting_ -= n;
        if (g.items.empty()) {
          groups_.erase(it);
        } else {
          // What is left went on waiting while this batch filled: no new window.
          g.first = Clock::now() - options_.window;
          mine = !submit_(drainer(key));
        }
      }
      if (!batch.empty()) {
        const auto n = static_cast<std::int64_t>(batch.size());
        run_(ctx, batch);
        if (options_.on_pending) options_.on_pending(-n);
      }
      if (!mine) return;
    }
  }

  const WriteBatchOptions options_;
  const Submit submit_;
  const Run run_;
  mutable std::mutex mu_;
  std::condition_variable full_;
  std::unordered_map<std::string, Group> groups_;
  std::size_t waiting_ = 0;
};

}  // namespace ovrin::service::writes
