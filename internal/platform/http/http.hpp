#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"

namespace ovrin::http {

// Header fields in arrival order; names compare without regard to letter case.
class Headers {
 public:
  // First value of the field, or empty.
  [[nodiscard]] std::string_view Get(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const;
  [[nodiscard]] std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of the field by this one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& Fields() const {
    return fields_;
  }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A request body taken as it arrives, for routes whose bodies are too large
// to hold whole (file uploads). Read it on the handler's thread.
class BodyStream {
 public:
  BodyStream() = default;
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;
  virtual ~BodyStream() = default;

  // Copies up to out.size() bytes of the body into out, waiting until some
  // arrive; 0 once the body has ended. Fails when ctx ends, or when the body
  // cannot be read to its end ("read body: <cause>": the client went away,
  // sent a malformed body, or overran the read time-out).
  virtual errors::Result<std::size_t> Read(const ctx::Context& ctx, std::span<char> out) = 0;
};

struct Request {
  std::string method;
  std::string target;     // as received: path and query
  std::string path;       // target up to "?", percent-decoded
  std::string raw_query;  // after "?", as received
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  // The whole body, unless the handler takes it as a stream (below).
  std::string body;
  // Set instead of body for a handler whose StreamsBody is true for this
  // request (the body as it arrives), or whose SpoolsBody is (the whole
  // body, read back from the server's spool file).
  std::shared_ptr<BodyStream> body_stream;
  std::string remote_addr;  // "host:port"; IPv6 hosts in brackets
  // The {name} segments of the route that matched and their percent-decoded
  // values, in pattern order; filled by the router.
  std::vector<std::pair<std::string, std::string>> path_values;
  // Ends when the client goes away or the server shuts down past its grace
  // period. A connection's own time-outs close the connection but leave the
  // handler's work to finish.
  ctx::Context context = ctx::Context::Background();

  // Values that middlewares attach for the handlers behind them (the
  // caller's identity, the request ID), each under a key object of its own.
  struct ValueKey {
    std::string_view name;
  };
  std::vector<std::pair<const ValueKey*, std::shared_ptr<const void>>> values;

  template <class T>
  void SetValue(const ValueKey& key, std::shared_ptr<const T> value) {
    for (auto& [k, v] : values) {
      if (k == &key) {
        v = std::move(value);
        return;
      }
    }
    values.emplace_back(&key, std::move(value));
  }
  // The value set under key, or null; T must be the type it was set with.
  template <class T>
  [[nodiscard]] const T* Value(const ValueKey& key) const {
    for (const auto& [k, v] : values) {
      if (k == &key) return static_cast<const T*>(v.get());
    }
    return nullptr;
  }

  // The value of the matched route's {name} segment; empty when there is none.
  [[nodiscard]] std::string_view PathValue(std::string_view name) const {
    for (const auto& [key, value] : path_values) {
      if (key == name) return value;
    }
    return {};
  }
};

// A buffered response: handlers set headers and status and append the body;
// the server sends it whole once the handler returns (or, for an answer
// deferred with Await, once it is filled). Status and body stay
// readable afterwards, so middlewares need no wrapper to learn what was written.
class ResponseWriter {
 public:
  ResponseWriter();
  ~ResponseWriter();
  ResponseWriter(ResponseWriter&&) noexcept;
  ResponseWriter& operator=(ResponseWriter&&) noexcept;

  Headers& Header() { return headers_; }
  [[nodiscard]] const Headers& Header() const { return headers_; }

  // Sets the status; only the first call (or the first write) counts.
  void WriteHeader(int status);
  // Appends to the body; sets status 200 when none was set.
  void Write(std::string_view data);
  // The body buffer for writers that append in place; sets status 200 when none was set.
  std::string& Body();

  [[nodiscard]] int Status() const { return status_ == 0 ? 200 : status_; }
  [[nodiscard]] bool WroteHeader() const { return status_ != 0; }
  [[nodiscard]] const std::string& BodyView() const { return body_; }

  // A body too large to hold, produced piece by piece after the handler has
  // returned: each call appends the next piece to out (on a worker thread,
  // so it may block on a database) and answers whether more follow. Its
  // context ends when the client leaves or the server stops; the request's
  // own context, which middlewares may bound to the handler, is over. The
  // pieces go out as they come (chunked on HTTP/1.1), one at a time, so
  // memory stays bounded by a piece. A failure after the head was sent can
  // only cut the response short: the connection is closed without the
  // final chunk, which every client reads as an incomplete body.
  using BodySource = std::move_only_function<errors::Result<bool>(const ctx::Context& ctx, std::string& out)>;
  // Sets status 200 when none was set; the buffered body, if any, goes first.
  void StreamBody(BodySource source);
  [[nodiscard]] bool Streams() const { return static_cast<bool>(source_); }
  BodySource TakeBodySource() { return std::exchange(source_, nullptr); }

  // An answer that waits for an outcome without holding a worker: the
  // handler calls Await and returns. The server then keeps the connection,
  // with no write time-out running, until ready ends, the client goes away
  // or the server begins to shut down, whichever comes first; then it calls
  // fill, which writes the answer (status, headers, body, even a
  // StreamBody) from what the outcome left behind, and sends it. fill runs
  // on the connection's I/O thread, so it must not block; its captures
  // live until it has run. The write time-out starts once it has.
  using Fill = std::move_only_function<void(ResponseWriter& w)>;
  void Await(ctx::Context ready, Fill fill);
  [[nodiscard]] bool Deferred() const;
  // What a deferred answer waits for; Background when none is deferred.
  [[nodiscard]] ctx::Context Awaited() const;
  // For the server: fills a deferred answer, then runs the AfterAnswer
  // functions in the order they were given. A fill that throws leaves the
  // answer 500 with an empty body.
  void CompleteDeferred();

  // Runs fn once the answer is final: at once when it is not deferred,
  // otherwise right after its fill. For middlewares that record what was
  // answered (the request log, metrics): they see the real status.
  using AfterAnswerFunc = std::move_only_function<void(const ResponseWriter& w)>;
  void AfterAnswer(AfterAnswerFunc fn);

  // The route pattern that served the request, recorded by the router.
  std::string route_pattern;

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
  BodySource source_;
  // A deferred answer's parts; kept apart because what they hold refers to
  // this class, which is not complete here.
  struct Deferral;
  std::unique_ptr<Deferral> deferral_;

  void FailDeferred();
};

class Handler {
 public:
  Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  virtual ~Handler() = default;

  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;

  // Whether this request can be answered at once without blocking, on the
  // connection's I/O thread; everything else runs on the worker pool.
  [[nodiscard]] virtual bool ServesInline(const Request& /*r*/) const { return false; }

  // Whether this request's body goes to the handler as a stream
  // (Request::body_stream) instead of being read whole first. Asked on the
  // I/O thread once the head has arrived; must not block. Such a handler
  // starts on the worker pool at once and reads the body as it arrives. A
  // streamed body has no size limit and no share of the buffered-body
  // budget: the handler reads what it accepts and answers; the connection
  // closes after an answer given before the body's end.
  [[nodiscard]] virtual bool StreamsBody(const Request& /*r*/) const { return false; }

  // Whether this request's body is written to a spool file on local disk
  // as it arrives, on the connection's I/O thread, and the handler called
  // only once the body is whole, reading it from Request::body_stream. So a
  // large body on a slow link holds disk (within the server's spool cap and
  // budget) but no worker while it arrives. Asked on the I/O thread from the
  // head, before StreamsBody; must not block. A body past the spool cap is
  // cut there: the handler gets what was spooled, and reading past it fails.
  [[nodiscard]] virtual bool SpoolsBody(const Request& /*r*/) const { return false; }

  // The answer to a request the server refuses before running the handler:
  // its body is larger than the server buffers (413), or buffering or
  // spooling it would overrun the budget of all buffered or all spooled
  // bodies (503, with Retry-After set).
  // w arrives with that status set; r has its head and no body. The default
  // writes the status and its reason as plain text. Runs on the I/O thread
  // (must not block); the connection closes after the answer.
  virtual void ServeRefusal(ResponseWriter& w, const Request& r) const;
};

// The handler a middleware puts in front of the next one: the questions the
// server asks before running a handler go on to next, so wrapping never
// changes where a request runs, how its body arrives or how it is refused.
class ForwardingHandler : public Handler {
 public:
  explicit ForwardingHandler(std::shared_ptr<Handler> next) : next_(std::move(next)) {}

  [[nodiscard]] bool ServesInline(const Request& r) const override { return next_->ServesInline(r); }
  [[nodiscard]] bool StreamsBody(const Request& r) const override { return next_->StreamsBody(r); }
  [[nodiscard]] bool SpoolsBody(const Request& r) const override { return next_->SpoolsBody(r); }
  void ServeRefusal(ResponseWriter& w, const Request& r) const override { next_->ServeRefusal(w, r); }

 protected:
  const std::shared_ptr<Handler> next_;
};

using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;
std::shared_ptr<Handler> MakeHandler(HandlerFunc fn);

// The reason phrase of a status code ("Not Found"), empty when unknown.
std::string_view StatusText(int status);

}  // namespace ovrin::http
