/*
 * Wraps handlers in crash recovery, request IDs and request logging, and masks tenants in logged
 * paths. The ID handler stores its value on the request before calling the next handler, so
 * handlers inside it, the logger among them, can read it with requestID. The logger acts after the
 * inner handler returns, or later still when the answer is deferred. Generated IDs join a prefix
 * made once per RequestID call with a counter shared by the whole process.
 */
#include "internal/handler/pipeline.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "internal/domain/types.hpp"
#include "internal/platform/uuid/uuid.hpp"

namespace ovrin::handler {

namespace {

void writeStderr(std::string_view text) {
  // write may take only part of the text, so the rest is sent again. An error or a zero result
  // ends the attempt and drops what is left.
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void reportPanic(std::string_view what) {
  writeStderr(fmt::format("panic: {}\n", what));
  std::array<void*, 64> frames{};
  // backtrace_symbols_fd writes straight to the descriptor and does not allocate its result, so it
  // suits a process that has just failed. At most 64 frames are shown.
  const int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  ::backtrace_symbols_fd(frames.data(), n, STDERR_FILENO);
}

class RecoveringHandler final : public http::ForwardingHandler {
 public:
  using ForwardingHandler::ForwardingHandler;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    try {
      next_->ServeHTTP(w, r);
      return;
    } catch (const std::exception& e) {
      reportPanic(e.what());
    } catch (...) {
      reportPanic("unknown exception");
    }
    // The fresh writer discards any status, headers and body the failed handler had already set.
    // The route pattern is carried over, so that code further out can still tell which route it
    // was.
    std::string route = std::move(w.route_pattern);
    w = http::ResponseWriter{};
    w.route_pattern = std::move(route);
    w.WriteHeader(500);
  }
};

class RequestIDHandler final : public http::ForwardingHandler {
 public:
  RequestIDHandler(std::shared_ptr<http::Handler> next, std::shared_ptr<const std::string> prefix)
      : ForwardingHandler(std::move(next)), prefix_(std::move(prefix)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    const std::string_view given = r.headers.Get("X-Request-Id");
    std::string id;
    if (!given.empty()) {
      id.assign(given);
    } else {
      // One counter serves all instances of this handler, so two chains never reuse a number.
      // Relaxed order is enough, because only the distinct values matter. The first number is 1,
      // written 000001; past 999999 it simply grows wider.
      static std::atomic<std::uint64_t> sequence{0};
      const std::uint64_t n = sequence.fetch_add(1, std::memory_order_relaxed) + 1;
      id = fmt::format("{}{:06d}", *prefix_, n);
    }
    // Has to come before the next handler runs, or requestID would return an empty view there.
    r.SetValue<std::string>(kRequestIDKey, std::make_shared<const std::string>(std::move(id)));
    next_->ServeHTTP(w, r);
  }

 private:
  std::shared_ptr<const std::string> prefix_;
};

class RequestLogHandler final : public http::ForwardingHandler {
 public:
  RequestLogHandler(std::shared_ptr<http::Handler> next, log::Logger logger)
      : ForwardingHandler(std::move(next)), logger_(std::move(logger)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    const auto start = std::chrono::steady_clock::now();
    next_->ServeHTTP(w, r);
    if (!w.Deferred()) return logRequest(logger_, w, r.method, r.path, requestID(r), start);
    // The answer comes later: logged then, with its status and its time.
    w.AfterAnswer([logger = logger_, method = r.method, path = r.path, id = std::string(requestID(r)),
                   start](const http::ResponseWriter& done) { logRequest(logger, done, method, path, id, start); });
  }

 private:
  static void logRequest(const log::Logger& logger, const http::ResponseWriter& w, std::string_view method,
                         std::string_view rawPath, std::string_view id,
                         std::chrono::steady_clock::time_point start) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // A route pattern names no tenant; a raw path may (the rate limiter
    // answers before routing, and a path may match nothing).
    std::string masked;
    std::string_view path = w.route_pattern;
    if (path.empty()) {
      masked = loggablePath(rawPath);
      // path now views masked, which is declared outside this block so that it lives until the
      // Info call.
      path = masked;
    }
    logger.Info("request", {{"method", method},
                            {"path", path},
                            {"status", w.Status()},
                            {"duration_ms", static_cast<std::int64_t>(ms)},
                            {"request_id", id}});
  }

  log::Logger logger_;
};

}  // namespace

const http::Request::ValueKey kRequestIDKey{"requestID"};

std::shared_ptr<http::Handler> Recoverer(std::shared_ptr<http::Handler> next) {
  return std::make_shared<RecoveringHandler>(std::move(next));
}

std::string loggablePath(std::string_view path) {
  auto equal_fold = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // tolower is undefined for negative values, so a char above 127 has to be made unsigned
      // first.
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  };
  // The first three non-empty segments, where they start in path.
  std::array<std::string_view, 3> segs{};
  std::size_t found = 0;
  // Repeated slashes give end equal to pos and are skipped, so "//V1ALPHA1//Nimbs//key" still
  // yields three segments. A last segment without a slash ends at path.size().
  for (std::size_t pos = 0; pos < path.size() && found < segs.size();) {
    const std::size_t end = std::min(path.find('/', pos), path.size());
    if (end > pos) segs[found++] = path.substr(pos, end - pos);
    pos = end + 1;
  }
  if (found < 2 || !equal_fold(segs[0], "v1alpha1")) return std::string(path);
  std::string_view tenant = segs[1];
  if (equal_fold(tenant, "nimbs")) {
    // "/v1alpha1/nimbs/" has only two segments and names no tenant.
    if (found < 3) return std::string(path);
    tenant = segs[2];
  }
  // The segments are views into path, so their addresses give the exact offset. Searching for the
  // text could hit an earlier match: in "/v1alpha1/nimbs/nimbs" the tenant starts at 16, but a
  // search would find 10.
  const auto at = static_cast<std::size_t>(tenant.data() - path.data());
  std::string out(path.substr(0, at));
  out += domain::LoggableTenantID(tenant);
  out += path.substr(at + tenant.size());
  return out;
}

std::string requestIDPrefix() {
  std::array<char, 256> host{};
  std::string hostname = "localhost";
  // The last byte stays zero, so a name cut to fit is still terminated.
  if (::gethostname(host.data(), host.size() - 1) == 0 && host[0] != '\0') hostname = host.data();
  // Ten characters of base64 from random bytes, "+" and "/" left out.
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string random;
  while (random.size() < 10) {
    std::array<std::uint8_t, 16> bytes{};
    if (!uuid::RandomBytes(bytes.data(), bytes.size())) break;
    for (std::uint8_t b : bytes) {
      if (random.size() == 10) break;
      // Six bits give 0 to 63, and 62 and 63 are dropped instead of wrapped, which keeps all 62
      // characters equally likely: 0xc1 gives 1, a "B", while 0x7f gives 63 and is skipped. If
      // random bytes run out, the rest is filled with "0".
      const std::uint8_t six = b & 0x3f;
      if (six < kAlphabet.size()) random.push_back(kAlphabet[six]);
    }
  }
  while (random.size() < 10) random.push_back('0');
  return hostname + "/" + random + "-";
}

http::Middleware RequestID() {
  // Made once here and shared by the handlers this middleware creates, so their IDs begin alike.
  auto prefix = std::make_shared<const std::string>(requestIDPrefix());
  return [prefix](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    return std::make_shared<RequestIDHandler>(std::move(next), prefix);
  };
}

// The view is valid only as long as the string stored on the request.
std::string_view requestID(const http::Request& r) {
  const auto* id = r.Value<std::string>(kRequestIDKey);
  return id == nullptr ? std::string_view() : std::string_view(*id);
}

http::Middleware RequestLogger(log::Logger logger) {
  return [logger = std::move(logger)](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    return std::make_shared<RequestLogHandler>(std::move(next), logger);
  };
}

}  // namespace ovrin::handler
