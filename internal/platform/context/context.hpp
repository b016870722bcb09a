#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "internal/platform/errors/errors.hpp"

namespace ovrin::ctx {

using Clock = std::chrono::steady_clock;

// Why a context ended.
extern const errors::Error ErrCanceled;          // "context canceled"
extern const errors::Error ErrDeadlineExceeded;  // "context deadline exceeded"

class CancelRegistration;

// Context carries cancellation and a deadline to every operation that may
// block. It is a cheap handle: copies refer to the same state. A child ends
// when its parent ends, when its own cancel function runs, or when its
// deadline passes; it never ends its parent.
class Context {
 public:
  // A context that never ends.
  static Context Background();

  [[nodiscard]] bool Done() const;
  // Why the context ended; empty while it runs.
  [[nodiscard]] std::optional<errors::Error> Err() const;
  [[nodiscard]] std::optional<Clock::time_point> Deadline() const;

  // Runs fn once when the context ends (at once, on this thread, when it has
  // already ended). Destroying the registration before that withdraws fn; if
  // fn is running on another thread at that moment, it waits until fn ends.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // Waits for the context to end, at most d. Returns false when it ended.
  bool SleepFor(Clock::duration d) const;
  // Waits until the context ends.
  void Wait() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend struct CancelableContext;
  friend struct ContextFactory;
  std::shared_ptr<State> state_;
};

class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  // Withdraws the callback now (same guarantees as destruction).
  void Reset();

 private:
  friend class Context;
  CancelRegistration(std::shared_ptr<Context::State> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<Context::State> state_;
  std::uint64_t id_ = 0;
};

// A context with the function that ends it. The function may be called any
// number of times from any thread; only the first call has an effect.
struct CancelableContext {
  Context context;
  std::function<void()> cancel;
};

CancelableContext WithCancel(const Context& parent);
CancelableContext WithDeadline(const Context& parent, Clock::time_point deadline);
CancelableContext WithTimeout(const Context& parent, Clock::duration timeout);

// How many deadlines the timer still watches (for tests).
std::size_t PendingDeadlines();

}  // namespace ovrin::ctx
