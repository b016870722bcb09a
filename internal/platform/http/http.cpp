/*
 * Implements the header list, the buffered answer and its deferral, and the plain-text refusal
 * that handlers and the server share. A handler fills a ResponseWriter whose status stays 0 until
 * WriteHeader or the first body call fixes it. Await stores a context and a fill, AfterAnswer
 * queues its functions beside them, and CompleteDeferred later runs the fill and then that queue.
 * Nothing here takes a lock, so two threads must not use one writer at the same time.
 */
#include "internal/platform/http/http.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <string>

#include "internal/platform/log/log.hpp"
#include "internal/platform/strings/fold.hpp"

namespace ovrin::http {

namespace {

bool EqualFold(std::string_view a, std::string_view b) { return strings::EqualFoldASCII(a, b); }

// Overrides only ServeHTTP, so a wrapped function keeps the defaults of Handler: it runs on the
// worker pool and gets its body whole. An empty fn throws std::bad_function_call when the request
// is served, not when it is wrapped.
class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(HandlerFunc fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { fn_(w, r); }

 private:
  HandlerFunc fn_;
};

}  // namespace

// The view points into fields_ and must not be used after the headers change. A missing field and
// one with an empty value both give an empty view; Has tells them apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (EqualFold(key, name)) return value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& field) { return EqualFold(field.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [key, value] : fields_) {
    if (EqualFold(key, name)) out.emplace_back(value);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // The field keeps the place of its first occurrence, so a handler that
  // overrides a default does not reorder the response.
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const auto& field) { return EqualFold(field.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  // Only the value changes, so the name keeps its first spelling. With A:1, B:2, a:3, Set("a",
  // "9") leaves A:9, B:2.
  first->second.assign(value);
  // The search starts after first, or the field just updated would be erased too.
  fields_.erase(std::remove_if(std::next(first), fields_.end(),
                               [&](const auto& field) { return EqualFold(field.first, name); }),
                fields_.end());
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& field) { return EqualFold(field.first, name); }),
                fields_.end());
}

// After WriteHeader(404), a later WriteHeader(200) changes nothing.
void ResponseWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  body_.append(data);
}

void ResponseWriter::StreamBody(BodySource source) {
  if (status_ == 0) status_ = 200;
  source_ = std::move(source);
}

// Asking for the buffer fixes the status at 200 even if nothing is appended, so another status has
// to be set before this call.
std::string& ResponseWriter::Body() {
  if (status_ == 0) status_ = 200;
  return body_;
}

struct ResponseWriter::Deferral {
  ctx::Context ready = ctx::Context::Background();
  Fill fill;
  std::vector<AfterAnswerFunc> after;
};

// These are defaulted here because destroying the unique_ptr needs the complete Deferral, which
// the header only declares.
ResponseWriter::ResponseWriter() = default;
ResponseWriter::~ResponseWriter() = default;
ResponseWriter::ResponseWriter(ResponseWriter&&) noexcept = default;
ResponseWriter& ResponseWriter::operator=(ResponseWriter&&) noexcept = default;

// A second call replaces the context and the fill but keeps the functions AfterAnswer has already
// queued.
void ResponseWriter::Await(ctx::Context ready, Fill fill) {
  if (!deferral_) deferral_ = std::make_unique<Deferral>();
  deferral_->ready = std::move(ready);
  deferral_->fill = std::move(fill);
}

bool ResponseWriter::Deferred() const { return deferral_ && deferral_->fill; }

ctx::Context ResponseWriter::Awaited() const {
  return deferral_ ? deferral_->ready : ctx::Context::Background();
}

// Does nothing when no answer is deferred, and so nothing on a repeated call, since the first one
// empties deferral_.
void ResponseWriter::CompleteDeferred() {
  if (!deferral_) return;
  // Taken whole: its captures (timers, leases) go once it has run, and the
  // functions after it may not defer again.
  const std::unique_ptr<Deferral> d = std::move(deferral_);
  if (d->fill) {
    // Catching here keeps the exception from the calling thread and lets the queued functions
    // still run; they then see status 500.
    try {
      d->fill(*this);
    } catch (const std::exception& e) {
      log::Default().Error("http: panic filling deferred answer", {{"err", e.what()}});
      FailDeferred();
    } catch (...) {
      log::Default().Error("http: panic filling deferred answer", {{"err", "unknown exception"}});
      FailDeferred();
    }
    // Destroys the captures before the queued functions run, rather than when d goes out of scope.
    d->fill = nullptr;
    deferral_.reset();  // a fill that deferred again is not waited for
  }
  // These calls lie outside the try, so one that throws skips the rest and its exception reaches
  // the caller.
  for (AfterAnswerFunc& fn : d->after) fn(*this);
}

// Assigns the status directly because WriteHeader would keep one the fill had already set. Headers
// set before Await are dropped as well.
void ResponseWriter::FailDeferred() {
  headers_.Clear();
  body_.clear();
  source_ = nullptr;
  status_ = 500;
}

// Order matters: registered after Await, fn sees the filled status, say 202; registered before it
// with no status set, fn runs at once and sees 200.
void ResponseWriter::AfterAnswer(AfterAnswerFunc fn) {
  if (!Deferred()) return fn(*this);
  deferral_->after.push_back(std::move(fn));
}

void Handler::ServeRefusal(ResponseWriter& w, const Request& /*r*/) const {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  // The status is already set on arrival, so Body leaves it alone; 413 gives "413 Request Entity
  // Too Large".
  std::string& body = w.Body();
  body.append(std::to_string(w.Status()));
  body.push_back(' ');
  body.append(StatusText(w.Status()));
}

std::shared_ptr<Handler> MakeHandler(HandlerFunc fn) {
  return std::make_shared<FuncHandler>(std::move(fn));
}

// The views refer to string literals, so they stay valid for the whole program. Codes not listed,
// such as 306, give an empty view.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

}  // namespace ovrin::http
