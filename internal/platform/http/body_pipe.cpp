/*
 * Carries a streamed request body from the connection to a handler's blocking reads through one
 * mutex-guarded string. Push appends, Read copies out and advances an offset, and whichever of
 * Finish and Fail comes first settles how the body ends. When the window is full, WaitForRoom
 * stores a callback that a later Read runs after draining enough.
 */
#include "internal/platform/http/body_pipe.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ovrin::http::detail {

bool BodyPipe::HasRoom() const {
  std::lock_guard lock(mu_);
  return buf_.size() - off_ < window_;
}

void BodyPipe::Push(std::string_view data) {
  if (data.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (ended_ || err_) return;
    // What was read is dropped before the buffer grows past two windows.
    if (off_ == buf_.size() || off_ >= window_) {
      buf_.erase(0, off_);
      off_ = 0;
    }
    buf_.append(data);
  }
  cv_.notify_all();
}

void BodyPipe::Finish() {
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    ended_ = true;
    resume_ = nullptr;
  }
  cv_.notify_all();
}

void BodyPipe::Fail(errors::Error err) {
  {
    std::lock_guard lock(mu_);
    if (ended_ || err_) return;
    err_ = std::move(err);
    resume_ = nullptr;
  }
  cv_.notify_all();
}

bool BodyPipe::WaitForRoom(std::function<void()> resume) {
  std::lock_guard lock(mu_);
  // Checked again under the lock, since a Read after HasRoom may have drained the buffer, leaving
  // none to run resume.
  if (buf_.size() - off_ < window_ || ended_ || err_) return false;
  resume_ = std::move(resume);
  return true;
}

errors::Result<std::size_t> BodyPipe::Read(const ctx::Context& ctx, std::span<char> out) {
  if (out.empty()) return 0;
  bool cancelled = false;
  auto registration = ctx.OnCancel([this, &cancelled] {
    // Without mu_, the flag could change between the wait's check and its sleep, losing the
    // wake-up.
    std::lock_guard lock(mu_);
    cancelled = true;
    cv_.notify_all();
  });
  std::size_t n = 0;
  std::function<void()> resume;
  std::optional<errors::Error> failure;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return off_ < buf_.size() || ended_ || err_ || cancelled; });
    if (off_ < buf_.size()) {
      // Bytes that arrived before a failure are still handed out first.
      n = std::min(out.size(), buf_.size() - off_);
      std::memcpy(out.data(), buf_.data() + off_, n);
      off_ += n;
      // With window 8 and 8 unread, reading 3 leaves 5 and keeps resume_; 3 more leave 2 and take
      // it.
      if (resume_ && buf_.size() - off_ <= window_ / 2) resume = std::exchange(resume_, nullptr);
    } else if (err_) {
      failure = err_;
    } else if (!ended_) {
      failure = ctx.Err().value_or(ctx::ErrCanceled);
    }
  }
  registration.Reset();  // outside mu_: it may wait for the callback above
  if (resume) resume();
  if (failure) return std::unexpected(std::move(*failure));
  // For a non-empty out, 0 means the body ended whole.
  return n;
}

}  // namespace ovrin::http::detail
