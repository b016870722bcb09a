#pragma once

// Running a piece of work beside the caller on an Executor without ever
// waiting for a thread that may not come. Spawn offers the work to the
// executor; Join runs it on the caller's own thread when no executor thread
// has started it yet (the executor is busy, its queue is full, it is shut
// down, or there is none). So a task that spawns and joins work on the very
// executor it runs on cannot starve it, and a saturated executor only costs
// concurrency, never progress.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "internal/platform/executor/executor.hpp"

namespace ovrin::executor {

namespace detail {

template <class R>
struct JoinState {
  enum Phase : int { kPending, kRunning, kAbandoned };

  explicit JoinState(std::move_only_function<R()> f) : fn(std::move(f)) {}

  // Whoever wins this runs the function: an executor thread or the joiner.
  bool Claim(Phase to) {
    int expected = kPending;
    return phase.compare_exchange_strong(expected, to);
  }
  void Run() {
    R value = fn();
    fn = nullptr;
    {
      std::lock_guard lock(mu);
      result.emplace(std::move(value));
      finished = true;
    }
    cv.notify_all();
  }
  void WaitFinished() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return finished; });
  }

  std::atomic<int> phase{kPending};
  std::move_only_function<R()> fn;
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::optional<R> result;
};

}  // namespace detail

// The pending outcome of Spawn. Destroying it unjoined withdraws the work if
// it has not started, else waits for it to end, so the work never outlives
// what it refers to.
template <class R>
class Joinable {
 public:
  Joinable(Joinable&&) noexcept = default;
  Joinable& operator=(Joinable&& other) noexcept {
    if (this != &other) {
      Abandon();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Joinable(const Joinable&) = delete;
  Joinable& operator=(const Joinable&) = delete;
  ~Joinable() { Abandon(); }

  // The work's result: computed here if no thread has started it, else
  // waited for. Call once.
  R Join() {
    auto state = std::move(state_);
    if (state->Claim(detail::JoinState<R>::kRunning)) {
      state->Run();
    } else {
      state->WaitFinished();
    }
    return std::move(*state->result);
  }

 private:
  template <class F>
  friend auto Spawn(Executor* exec, F&& fn);
  explicit Joinable(std::shared_ptr<detail::JoinState<R>> state) : state_(std::move(state)) {}

  void Abandon() {
    if (!state_) return;
    if (!state_->Claim(detail::JoinState<R>::kAbandoned)) state_->WaitFinished();
    state_.reset();
  }

  std::shared_ptr<detail::JoinState<R>> state_;
};

// Offers fn to exec (which may be null: fn then runs at Join). A function
// returning void yields Joinable<std::monostate>.
template <class F>
auto Spawn(Executor* exec, F&& fn) {
  using Raw = std::invoke_result_t<std::decay_t<F>&>;
  using R = std::conditional_t<std::is_void_v<Raw>, std::monostate, Raw>;
  std::move_only_function<R()> wrapped;
  if constexpr (std::is_void_v<Raw>) {
    wrapped = [f = std::forward<F>(fn)]() mutable {
      f();
      return std::monostate{};
    };
  } else {
    wrapped = std::forward<F>(fn);
  }
  auto state = std::make_shared<detail::JoinState<R>>(std::move(wrapped));
  if (exec != nullptr) {
    Executor::Task task = [state] {
      if (state->Claim(detail::JoinState<R>::kRunning)) state->Run();
    };
    (void)exec->TrySubmit(std::move(task));  // refused: Join runs it
  }
  return Joinable<R>(std::move(state));
}

// Calls fn(i) for every i in [0, n), at most `parallelism` at a time: the
// caller works through the indices together with up to parallelism - 1
// helpers offered to exec. Returns when every call has returned. The order
// in which indices are visited is not fixed; callers that need an order
// store results by index.
template <class Fn>
void ForEach(Executor* exec, std::size_t n, std::size_t parallelism, Fn&& fn) {
  if (n == 0) return;
  std::atomic<std::size_t> next{0};
  auto work = [&next, n, &fn] {
    for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
  };
  const std::size_t helpers = exec == nullptr ? 0 : std::min(std::max<std::size_t>(parallelism, 1), n) - 1;
  std::vector<Joinable<std::monostate>> joins;
  joins.reserve(helpers);
  for (std::size_t h = 0; h < helpers; ++h) joins.push_back(Spawn(exec, [&work] { work(); }));
  work();
  for (auto& j : joins) j.Join();
}

}  // namespace ovrin::executor
