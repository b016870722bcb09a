/*
 * Turns log records into single lines of JSON or text and puts them on a file descriptor.
 * Logger::Log drops records below the handler's level and hands the rest to StreamHandler::Handle,
 * which has the subclass format the line and then delivers it. With a BufferedWriter the line is
 * just appended there; otherwise the logging threads take turns as the one writer, sharing
 * pending_ and the line counters under mu_. The lock is released around each write, and writing_
 * keeps other threads queuing meanwhile. Both ways of delivery end in WriteAll.
 */
#include "internal/platform/log/log.hpp"
#include "internal/platform/log/buffered_writer.hpp"

#include <unistd.h>

#include <array>
#include <climits>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>

#include "internal/platform/json/writer.hpp"
#include "internal/platform/strings/quote.hpp"

namespace ovrin::log {

// A level between or beyond the named ones reads as INFO: a Level of 2 or 12 has no case of its
// own.
std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

namespace {

template <class T>
void AppendNumber(std::string& out, T v) {
  // Only the 64-bit integers get here, at most 20 characters with the sign, so 32 bytes always
  // suffice and the error code can be ignored.
  std::array<char, 32> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  (void)ec;
  out.append(buf.data(), end);
}

// Text of a value as both handlers show it, except for quoting.
void AppendPlain(std::string& out, const Value& value) {
  std::visit(
      [&out]<class T>(const T& v) {
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.append("<nil>");
        } else if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>) {
          out.append(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, double>) {
          if (!json::AppendDouble(out, v)) out.append(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          out.append(timeutil::FormatDuration(v));
        } else if constexpr (std::is_same_v<T, timeutil::Time>) {
          timeutil::AppendRFC3339Nano(out, v);
        } else if constexpr (std::is_same_v<T, errors::Error>) {
          out.append(v.Message());
        } else {
          AppendNumber(out, v);
        }
      },
      value.Get());
}

void AppendJSONValue(std::string& out, const Value& value) {
  std::visit(
      [&out, &value]<class T>(const T& v) {
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.append("null");
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                             std::is_same_v<T, std::uint64_t>) {
          AppendPlain(out, value);
        } else if constexpr (std::is_same_v<T, double>) {
          // NaN and infinities have no JSON number, so they go out as strings, such as "NaN".
          if (!json::AppendDouble(out, v)) {
            std::string text;
            AppendPlain(text, value);
            json::AppendString(out, text);
          }
        } else {
          std::string text;
          AppendPlain(text, value);
          json::AppendString(out, text);
        }
      },
      value.Get());
}

// Bare unless the text is empty, holds blanks, quotes, "=" or anything that
// would need an escape.
bool NeedsQuoting(std::string_view s, const std::string& quoted) {
  if (s.empty()) return true;
  for (const char ch : s) {
    // Where char is signed, the bytes of non-ASCII UTF-8 are negative and would pass for blanks
    // without this cast.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == '"' || c == '=') return true;
  }
  // The quotes alone add two bytes, so any other length means that Quote changed the text: 5 bytes
  // quoted to 7 stay bare, quoted to 8 they do not.
  return quoted.size() != s.size() + 2;
}

}  // namespace

StreamHandler::StreamHandler(int fd, Level min_level, Delivery delivery)
    : fd_(fd),
      min_level_(min_level),
      buffered_(delivery == Delivery::kBuffered ? std::make_unique<BufferedWriter>(fd) : nullptr) {}

void StreamHandler::Flush() {
  if (buffered_) buffered_->Flush();
}

void StreamHandler::Handle(const Record& record) {
  // Kept per thread to reuse its capacity, and filled before mu_ is taken so that threads format
  // in parallel. All handlers on a thread share it, so a Format that itself logged through a
  // StreamHandler would overwrite its own line.
  thread_local std::string line;
  line.clear();
  Format(line, record);
  line.push_back('\n');
  if (buffered_) {
    buffered_->Append(line);
    return;
  }
  std::unique_lock lock(mu_);
  if (writing_) {
    pending_.append(line);
    pending_sizes_.push_back(line.size());
    // The ticket is this line's position among all lines ever queued. With tickets 1 to 3 waiting
    // and a batch of two written, written_lines_ is 2: the first two callers return, and the third
    // takes over once writing_ is false.
    const std::uint64_t ticket = ++queued_lines_;
    written_.wait(lock, [&] { return written_lines_ >= ticket || !writing_; });
    if (written_lines_ >= ticket) return;
    // The writer left before reaching this line: take its place.
    writing_ = true;
    while (written_lines_ < ticket) WritePendingBatch(lock);
  } else {
    writing_ = true;
    lock.unlock();
    detail::WriteAll(fd_, line);
    lock.lock();
    // What gathered meanwhile goes out now; more than one batch is left to
    // the threads waiting on it, so no caller writes for long.
    if (!pending_.empty()) WritePendingBatch(lock);
  }
  // Cleared under the lock, then announced to all: a waiter whose line is still pending has to
  // wake to become the next writer.
  writing_ = false;
  lock.unlock();
  written_.notify_all();
}

void StreamHandler::WritePendingBatch(std::unique_lock<std::mutex>& lock) {
  thread_local std::string batch;
  // Whole lines up to PIPE_BUF bytes (at least one line), so that a write to
  // a pipe shared with another stream never interleaves with its lines.
  std::size_t take = 0;
  std::uint64_t lines = 0;
  // With a PIPE_BUF of 4096, pending lines of 3000, 1000 and 500 bytes give a batch of 4000; the
  // third would make 4500 and stays. A line of 5000 goes alone.
  while (!pending_sizes_.empty() && (lines == 0 || take + pending_sizes_.front() <= PIPE_BUF)) {
    take += pending_sizes_.front();
    pending_sizes_.pop_front();
    ++lines;
  }
  // Copied out because other threads append to pending_ while the lock is released.
  batch.assign(pending_, 0, take);
  pending_.erase(0, take);
  lock.unlock();
  detail::WriteAll(fd_, batch);
  lock.lock();
  // Counted only after the write, since a waiter returns as soon as this reaches its ticket.
  written_lines_ += lines;
  written_.notify_all();
}

void JSONHandler::Format(std::string& out, const Record& record) const {
  out.append("{\"time\":\"");
  timeutil::AppendRFC3339Nano(out, record.time);
  out.append("\",\"level\":\"");
  out.append(LevelName(record.level));
  out.append("\",\"msg\":");
  json::AppendString(out, record.message);
  for (const Attr& attr : record.attrs) {
    out.push_back(',');
    json::AppendString(out, attr.key);
    out.push_back(':');
    AppendJSONValue(out, attr.value);
  }
  out.push_back('}');
}

void TextHandler::Format(std::string& out, const Record& record) const {
  const std::time_t secs = static_cast<std::time_t>(record.time.UnixSeconds());
  std::tm tm{};
  // The reentrant form is needed, as several threads may format at once.
  localtime_r(&secs, &tm);
  std::array<char, 32> buf{};
  const std::size_t n = std::strftime(buf.data(), buf.size(), "%Y/%m/%d %H:%M:%S ", &tm);
  out.append(buf.data(), n);
  out.append(LevelName(record.level));
  out.push_back(' ');
  out.append(record.message);
  for (const Attr& attr : record.attrs) {
    out.push_back(' ');
    out.append(attr.key);
    out.push_back('=');
    std::string text;
    AppendPlain(text, attr.value);
    // Built even for values that end up bare, because NeedsQuoting compares its length.
    const std::string quoted = strings::Quote(text);
    if (NeedsQuoting(text, quoted)) {
      out.append(quoted);
    } else {
      out.append(text);
    }
  }
}

void Logger::Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) const {
  if (!handler_ || !handler_->Enabled(level)) return;
  // The record only views the caller's message and attributes, so a handler must be done with
  // them, or copy them, before Handle returns.
  const Record record{timeutil::Time::Now(), level, message,
                      std::span<const Attr>(attrs.begin(), attrs.size())};
  handler_->Handle(record);
}

namespace {

// Atomic so that SetDefault may run while other threads call Default. Loggers already handed out
// keep the handler they were made with.
std::atomic<std::shared_ptr<Handler>>& DefaultHandler() {
  static std::atomic<std::shared_ptr<Handler>> handler{
      std::make_shared<TextHandler>(STDERR_FILENO, Level::kInfo)};
  return handler;
}

}  // namespace

Logger Default() { return Logger(DefaultHandler().load()); }

void SetDefault(const Logger& logger) { DefaultHandler().store(logger.GetHandler()); }

void detail::WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    // A write may take only part: if 60 of 100 bytes went out, the next round sends the other 40.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace ovrin::log
