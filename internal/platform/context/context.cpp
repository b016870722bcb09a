/*
 * Carries cancellation and deadlines from parent contexts to their children. Each context shares a
 * State, which ends once, through Cancel, with the first reason given. WithCancel registers a
 * callback on the parent that cancels the child, and WithDeadline adds an entry in the queue of
 * one timer thread. Callbacks run with no lock held, and a State's mu is never held together with
 * the timer's mu_, which keeps the two from deadlocking.
 */
#include "internal/platform/context/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace ovrin::ctx {

const errors::Error ErrCanceled("context canceled");
const errors::Error ErrDeadlineExceeded("context deadline exceeded");

struct Context::State {
  // Guards the fields below; cv is used with it.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<errors::Error> err;
  std::optional<Clock::time_point> deadline;
  std::uint64_t next_id = 1;
  // Ids rise, so callbacks run in the order they were registered.
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // While callbacks run after cancellation, the thread running them; a
  // withdrawal from another thread waits for them to finish.
  bool running_callbacks = false;
  std::thread::id callback_thread;
  // Keeps this context tied to its parent's end.
  CancelRegistration parent_link;
  // Its entry in the deadline timer's queue, withdrawn when it ends early
  // or goes away, so short-lived contexts with long deadlines do not pile up.
  std::optional<std::pair<Clock::time_point, std::uint64_t>> timer_entry;

  ~State();
  void WithdrawTimer();

  void Cancel(const errors::Error& why) {
    std::map<std::uint64_t, std::function<void()>> to_run;
    {
      std::lock_guard lock(mu);
      // A later cancel changes nothing: the first reason stays and callbacks run once.
      if (done) return;
      done = true;
      err = why;
      // Taken out of the table so they can run without mu; a callback may then call Err or
      // withdraw a registration on this same context.
      to_run.swap(callbacks);
      running_callbacks = true;
      callback_thread = std::this_thread::get_id();
    }
    // Wakes SleepFor and Wait before the callbacks, however long those take.
    cv.notify_all();
    for (auto& [id, fn] : to_run) fn();
    {
      std::lock_guard lock(mu);
      running_callbacks = false;
    }
    // Wakes a Reset that waits for the callbacks to finish.
    cv.notify_all();
    // Takes mu itself, so it must come after the lock above is released.
    WithdrawTimer();
  }
};

namespace {

// One thread ends contexts whose deadline has passed. It holds only weak
// references, so a context dropped by its owner is not kept alive by a
// far-away deadline.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer timer;
    return timer;
  }

  std::uint64_t Schedule(Clock::time_point when, const std::shared_ptr<Context::State>& state) {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      // The thread starts with the first deadline, so a program without deadlines has none.
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
      id = ++next_id_;
      queue_.emplace(when, Entry{id, state});
    }
    // The new deadline may be the earliest, and Run must then shorten its wait.
    cv_.notify_one();
    return id;
  }

  std::size_t Size() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  void Unschedule(Clock::time_point when, std::uint64_t id) {
    std::lock_guard lock(mu_);
    // Several contexts can share one deadline; the id picks the right entry.
    auto [first, last] = queue_.equal_range(when);
    for (auto it = first; it != last; ++it) {
      if (it->second.id == id) {
        queue_.erase(it);
        return;
      }
    }
  }

  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  DeadlineTimer() = default;

  void Run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (const Clock::time_point when = first->first; Clock::now() < when) {
        // A copy: the entry may be withdrawn while this waits.
        cv_.wait_until(lock, when);
        // Starts over at the front, since an earlier entry may have arrived or this one may be
        // gone.
        continue;
      }
      std::weak_ptr<Context::State> weak = first->second.state;
      queue_.erase(first);
      // Cancel withdraws the timer entry, and so can a State whose last reference is dropped here;
      // both may need mu_.
      lock.unlock();
      if (auto state = weak.lock()) state->Cancel(ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  struct Entry {
    std::uint64_t id;
    std::weak_ptr<Context::State> state;
  };
  std::multimap<Clock::time_point, Entry> queue_;
  std::uint64_t next_id_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

// Defined here because WithdrawTimer needs the complete DeadlineTimer.
Context::State::~State() { WithdrawTimer(); }

void Context::State::WithdrawTimer() {
  std::optional<std::pair<Clock::time_point, std::uint64_t>> entry;
  {
    std::lock_guard lock(mu);
    // Moved out under mu, so only one caller withdraws the entry, and does so with mu released.
    entry.swap(timer_entry);
  }
  if (entry) DeadlineTimer::Instance().Unschedule(entry->first, entry->second);
}

struct ContextFactory {
  static Context Make(std::shared_ptr<Context::State> state) { return Context(std::move(state)); }
  static const std::shared_ptr<Context::State>& StateOf(const Context& c) { return c.state_; }
};

Context Context::Background() {
  // Shared by all callers; no cancel function is handed out for it.
  static const auto background = std::make_shared<State>();
  return Context(background);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<errors::Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    // Tested and registered under one lock, so fn is either in the table when Cancel swaps it or
    // run below on the caller's thread, never lost.
    if (!state_->done) {
      const std::uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  fn();
  return {};
}

bool Context::SleepFor(Clock::duration d) const {
  std::unique_lock lock(state_->mu);
  // True when the whole time passed, false when the context ended first or had already ended.
  return !state_->cv.wait_for(lock, d, [&] { return state_->done; });
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    // Withdraws the callback held so far before taking over the other one.
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { Reset(); }

void CancelRegistration::Reset() {
  if (!state_) return;
  // Declared before the lock, so the mutex outlives it even if this was the last reference.
  auto state = std::move(state_);
  std::unique_lock lock(state->mu);
  // Nothing erased means Cancel already took the callback. Waiting here lets the owner free what
  // the callback uses once Reset returns; the callback thread itself must not wait, or it would
  // wait for itself.
  if (state->callbacks.erase(id_) == 0 && state->running_callbacks &&
      state->callback_thread != std::this_thread::get_id()) {
    state->cv.wait(lock, [&] { return !state->running_callbacks; });
  }
  id_ = 0;
}

CancelableContext WithCancel(const Context& parent) {
  auto state = std::make_shared<Context::State>();
  const auto& parent_state = ContextFactory::StateOf(parent);
  {
    std::lock_guard lock(parent_state->mu);
    // Inherited for Deadline() alone: the parent's own end cancels the child, so no timer entry is
    // needed.
    state->deadline = parent_state->deadline;
  }
  std::weak_ptr<Context::State> weak = state;
  // The parent runs this callback itself, so a plain pointer to it is safe
  // (and a shared one would keep the parent alive through its own table).
  Context::State* parent_raw = parent_state.get();
  auto link = parent.OnCancel([weak, parent_raw] {
    if (auto child = weak.lock()) {
      std::optional<errors::Error> why;
      {
        std::lock_guard lock(parent_raw->mu);
        // The child ends with the parent's reason, so a passed deadline does not turn into a plain
        // cancel.
        why = parent_raw->err;
      }
      child->Cancel(why.value_or(ErrCanceled));
    }
  });
  {
    std::lock_guard lock(state->mu);
    // Empty when the parent had already ended, because OnCancel then canceled the child at once.
    state->parent_link = std::move(link);
  }
  // Holds a weak reference, so keeping the function does not keep the context alive, and calling
  // it late does nothing.
  std::function<void()> cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled);
  };
  return {ContextFactory::Make(std::move(state)), std::move(cancel)};
}

CancelableContext WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto parent_deadline = parent.Deadline();
  // The parent ends no later: with 5 s left on the parent and 10 s asked for, the parent's
  // deadline stands.
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  auto result = WithCancel(parent);
  const auto& state = ContextFactory::StateOf(result.context);
  {
    std::lock_guard lock(state->mu);
    state->deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    state->Cancel(ErrDeadlineExceeded);
  } else {
    const std::uint64_t id = DeadlineTimer::Instance().Schedule(deadline, state);
    std::lock_guard lock(state->mu);
    // The context may have ended since Schedule, so the entry is recorded only while it is live.
    if (!state->done) state->timer_entry = std::make_pair(deadline, id);
  }
  return result;
}

std::size_t PendingDeadlines() { return DeadlineTimer::Instance().Size(); }

CancelableContext WithTimeout(const Context& parent, Clock::duration timeout) {
  // A zero timeout gives a deadline that counts as passed, so the context comes back already
  // ended.
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace ovrin::ctx
