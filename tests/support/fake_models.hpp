#pragma once

// Stand-ins for the outside model endpoints, for tests and benchmarks: a chat
// model scripted call by call that records what it was asked, and an
// embedder whose vectors follow keywords, so that a test decides which texts
// are near each other. Both may answer after a fixed delay, which the
// caller's context cuts short.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/embed/embedder.hpp"
#include "internal/llm/client.hpp"

namespace ovrin::testing {

class FakeLLM final : public llm::Client {
 public:
  struct Call {
    std::string system;
    std::string user;
    bool json = false;
  };
  struct Answer {
    errors::Result<std::string> result;
    std::function<void()> before;  // runs when the call arrives, before it answers
  };

  void Push(std::string text, std::function<void()> before = {}) {
    std::lock_guard lock(mu_);
    answers_.push_back({std::move(text), std::move(before)});
  }
  void PushError(std::string message) {
    std::lock_guard lock(mu_);
    answers_.push_back({errors::Fail(std::move(message)), {}});
  }
  // Answers every call that finds no scripted answer.
  void SetResponder(std::function<errors::Result<std::string>(const Call&)> responder) {
    std::lock_guard lock(mu_);
    responder_ = std::move(responder);
  }
  void SetDelay(std::chrono::nanoseconds d) { delay_ = d; }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  errors::Result<std::string> Complete(const ctx::Context& ctx, std::string_view system,
                                       std::string_view user) override {
    return Next(ctx, {std::string(system), std::string(user), false});
  }
  errors::Result<std::string> CompleteJSON(const ctx::Context& ctx, std::string_view system,
                                           std::string_view user) override {
    return Next(ctx, {std::string(system), std::string(user), true});
  }

 private:
  errors::Result<std::string> Next(const ctx::Context& ctx, Call call) {
    Answer answer{errors::Fail("fake model: no scripted answer"), {}};
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.pop_front();
      } else if (responder_) {
        answer.result = responder_(call);
      }
    }
    if (answer.before) answer.before();
    if (delay_.count() > 0 && !ctx.SleepFor(delay_)) return errors::Fail(*ctx.Err());
    return answer.result;
  }

  mutable std::mutex mu_;
  std::deque<Answer> answers_;
  std::function<errors::Result<std::string>(const Call&)> responder_;
  std::vector<Call> calls_;
  std::chrono::nanoseconds delay_{0};
};

class FakeEmbedder final : public embed::Embedder {
 public:
  explicit FakeEmbedder(std::size_t dims = 1536) : dims_(dims) {}

  // Texts that contain keyword get weight along axis (axes below 64).
  void Axis(std::string keyword, std::size_t axis, float weight = 1) {
    std::lock_guard lock(mu_);
    axes_.push_back({std::move(keyword), axis, weight});
  }
  // Texts that contain `substring` fail with `message`.
  void FailOn(std::string substring, std::string message) {
    std::lock_guard lock(mu_);
    failures_.emplace_back(std::move(substring), std::move(message));
  }
  void SetDelay(std::chrono::nanoseconds d) { delay_ = d; }
  [[nodiscard]] std::int64_t CallCount() const { return calls_.load(); }

  // A text with no keyword points along an axis of its own from 64 on, picked
  // by its hash: unrelated to every keyword and (mostly) to each other.
  errors::Result<std::vector<float>> Embed(const ctx::Context& ctx, std::string_view text) override {
    calls_.fetch_add(1);
    std::vector<float> v(dims_, 0.0f);
    bool any = false;
    {
      std::lock_guard lock(mu_);
      for (const auto& [sub, message] : failures_) {
        if (text.find(sub) != std::string_view::npos) return errors::Fail(message);
      }
      for (const auto& a : axes_) {
        if (text.find(a.keyword) != std::string_view::npos) {
          v[a.axis] += a.weight;
          any = true;
        }
      }
    }
    if (!any) v[64 + std::hash<std::string_view>{}(text) % (dims_ - 64)] = 1;
    if (delay_.count() > 0 && !ctx.SleepFor(delay_)) return errors::Fail(*ctx.Err());
    return v;
  }
  [[nodiscard]] std::int64_t Dims() const override { return static_cast<std::int64_t>(dims_); }

 private:
  struct AxisRule {
    std::string keyword;
    std::size_t axis;
    float weight;
  };
  const std::size_t dims_;
  mutable std::mutex mu_;
  std::vector<AxisRule> axes_;
  std::vector<std::pair<std::string, std::string>> failures_;
  std::chrono::nanoseconds delay_{0};
  std::atomic<std::int64_t> calls_{0};
};

}  // namespace ovrin::testing
