#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "internal/platform/errors/errors.hpp"
#include "internal/platform/log/buffered_writer.hpp"
#include "internal/platform/time/time.hpp"

namespace ovrin::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
std::string_view LevelName(Level level);

// One attribute value. Durations are written as text ("2s", "1m30s"),
// errors as their message.
class Value {
 public:
  using Variant = std::variant<std::monostate, std::string_view, std::string, std::int64_t,
                               std::uint64_t, double, bool, std::chrono::nanoseconds,
                               timeutil::Time, errors::Error>;
  Value() = default;
  Value(const char* s) : v_(std::string_view(s)) {}  // NOLINT(google-explicit-constructor)
  Value(std::string_view s) : v_(s) {}               // NOLINT(google-explicit-constructor)
  Value(const std::string& s) : v_(std::string_view(s)) {}  // NOLINT(google-explicit-constructor)
  Value(std::string&& s) : v_(std::move(s)) {}       // NOLINT(google-explicit-constructor)
  Value(bool b) : v_(b) {}                           // NOLINT(google-explicit-constructor)
  Value(int i) : v_(std::int64_t{i}) {}              // NOLINT(google-explicit-constructor)
  Value(long i) : v_(std::int64_t{i}) {}             // NOLINT(google-explicit-constructor)
  Value(long long i) : v_(std::int64_t{i}) {}        // NOLINT(google-explicit-constructor)
  Value(unsigned i) : v_(std::uint64_t{i}) {}        // NOLINT(google-explicit-constructor)
  Value(unsigned long i) : v_(std::uint64_t{i}) {}   // NOLINT(google-explicit-constructor)
  Value(unsigned long long i) : v_(std::uint64_t{i}) {}  // NOLINT(google-explicit-constructor)
  Value(double d) : v_(d) {}                         // NOLINT(google-explicit-constructor)
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT(google-explicit-constructor)
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Value(timeutil::Time t) : v_(t) {}                 // NOLINT(google-explicit-constructor)
  Value(errors::Error e) : v_(std::move(e)) {}       // NOLINT(google-explicit-constructor)

  [[nodiscard]] const Variant& Get() const { return v_; }

 private:
  Variant v_;
};

struct Attr {
  std::string_view key;
  Value value;
};

struct Record {
  timeutil::Time time;
  Level level = Level::kInfo;
  std::string_view message;
  std::span<const Attr> attrs;
};

class Handler {
 public:
  Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  virtual ~Handler() = default;
  [[nodiscard]] virtual bool Enabled(Level level) const = 0;
  virtual void Handle(const Record& record) = 0;
  // Returns once every record handled before the call is out.
  virtual void Flush() {}
};

// How a StreamHandler's lines reach the descriptor.
enum class Delivery : std::uint8_t {
  // Handle returns once its line has been written.
  kDirect,
  // Each thread's lines gather in a buffer of its own and a writer thread
  // writes them (BufferedWriter): no lock shared by the logging threads,
  // lines still whole and in order. Flush, the handler's destruction, exit()
  // and quick_exit() write what is left.
  kBuffered,
};

// Formats records for a file descriptor. Lines are never split: each write
// holds whole lines. Delivered directly, while one thread writes, lines
// logged by others gather and go out together in its next write (up to a
// pipe's atomic size), so a busy service pays one system call for several
// lines without holding any line back: a line is written as soon as the
// write before it returns, and Handle returns only once its line has been
// written. Delivered buffered, see Delivery::kBuffered.
class StreamHandler : public Handler {
 public:
  StreamHandler(int fd, Level min_level, Delivery delivery = Delivery::kDirect);
  [[nodiscard]] bool Enabled(Level level) const override { return level >= min_level_; }
  void Handle(const Record& record) override;
  void Flush() override;

 protected:
  virtual void Format(std::string& out, const Record& record) const = 0;

 private:
  // Writes the oldest pending lines; called and returns with mu_ held.
  void WritePendingBatch(std::unique_lock<std::mutex>& lock);

  int fd_;
  Level min_level_;
  std::unique_ptr<BufferedWriter> buffered_;  // set for Delivery::kBuffered
  std::mutex mu_;
  std::condition_variable written_;
  // Guarded by mu_: whole lines waiting for the writer, whether a thread is
  // writing (and takes pending_ next), and how many lines have been queued
  // in pending_ and written from it since the start.
  std::string pending_;
  std::deque<std::size_t> pending_sizes_;  // the size of each line in pending_
  bool writing_ = false;
  std::uint64_t queued_lines_ = 0;
  std::uint64_t written_lines_ = 0;
};

// {"time":"...","level":"INFO","msg":"...",<attributes in call order>}
class JSONHandler final : public StreamHandler {
 public:
  using StreamHandler::StreamHandler;

 protected:
  void Format(std::string& out, const Record& record) const override;
};

// 2026/12/14 05:11:23 INFO message key=value key2="quoted value"
class TextHandler final : public StreamHandler {
 public:
  using StreamHandler::StreamHandler;

 protected:
  void Format(std::string& out, const Record& record) const override;
};

// A cheap handle over a shared handler; pass it by value.
class Logger {
 public:
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view m, std::initializer_list<Attr> a = {}) const { Log(Level::kDebug, m, a); }
  void Info(std::string_view m, std::initializer_list<Attr> a = {}) const { Log(Level::kInfo, m, a); }
  void Warn(std::string_view m, std::initializer_list<Attr> a = {}) const { Log(Level::kWarn, m, a); }
  void Error(std::string_view m, std::initializer_list<Attr> a = {}) const { Log(Level::kError, m, a); }

  [[nodiscard]] const std::shared_ptr<Handler>& GetHandler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
};

// The process-wide default logger: text lines on standard error, INFO and up,
// for components that are not handed a logger.
Logger Default();
void SetDefault(const Logger& logger);

}  // namespace ovrin::log
