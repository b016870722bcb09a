/*
 * Swaps the default logger for one backed by an in-memory handler and puts the former one back on
 * destruction. Records are flattened to strings as they arrive, and readers get copies taken under
 * the handler's mutex. Captures that overlap must end in reverse order of creation, or the wrong
 * logger stays the default.
 */
#pragma once

// Records what reaches the default logger at INFO and up while it lives.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/platform/log/log.hpp"

namespace ovrin::testing {

class LogCapture {
 public:
  struct Line {
    log::Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> attrs;

    // With duplicate keys the first one wins. The marker lets a test tell a missing attribute from
    // one whose value is empty.
    [[nodiscard]] std::string Attr(std::string_view key) const {
      for (const auto& [k, v] : attrs) {
        if (k == key) return v;
      }
      return "<absent>";
    }
  };

  LogCapture() : previous_(log::Default()), handler_(std::make_shared<Handler>()) {
    log::SetDefault(log::Logger(handler_));
  }
  ~LogCapture() { log::SetDefault(previous_); }
  // A copy would restore previous_ a second time, possibly over a logger installed since.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> Lines() const {
    std::lock_guard lock(handler_->mu);
    return handler_->lines;
  }
  std::vector<Line> Lines(std::string_view message) const {
    auto lines = Lines();
    std::erase_if(lines, [&](const Line& l) { return l.message != message; });
    return lines;
  }
  std::size_t Count(std::string_view message) const { return Lines(message).size(); }
  void Clear() {
    std::lock_guard lock(handler_->mu);
    handler_->lines.clear();
  }

 private:
  struct Handler final : log::Handler {
    [[nodiscard]] bool Enabled(log::Level level) const override { return level >= log::Level::kInfo; }
    void Handle(const log::Record& r) override {
      Line line{r.level, std::string(r.message), {}};
      for (const auto& a : r.attrs) line.attrs.emplace_back(std::string(a.key), Render(a.value));
      // Taken only after the line is built, so rendering the attributes does not hold up other
      // threads.
      std::lock_guard lock(mu);
      lines.push_back(std::move(line));
    }
    static std::string Render(const log::Value& v) {
      return std::visit(
          [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>) {
              return std::string(x);
            } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> ||
                                 std::is_same_v<T, double>) {
              // Doubles come out with six decimals, so 0.5 is compared as "0.500000", while the
              // integer 42 is "42".
              return std::to_string(x);
            } else if constexpr (std::is_same_v<T, bool>) {
              return x ? "true" : "false";
            } else if constexpr (std::is_same_v<T, errors::Error>) {
              return x.Message();
            } else {
              return "?";
            }
          },
          v.Get());
    }
    mutable std::mutex mu;
    std::vector<Line> lines;
  };
  log::Logger previous_;
  std::shared_ptr<Handler> handler_;
};

}  // namespace ovrin::testing
