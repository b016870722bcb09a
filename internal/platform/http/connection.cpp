#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <exception>
#include <functional>
#include <string_view>

#include "internal/platform/http/server_internal.hpp"
// Beast's parser is used here only, to keep its compile cost in one file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#pragma GCC diagnostic pop

#include "internal/platform/http/wire.hpp"
#include "internal/platform/log/log.hpp"

namespace ovrin::http::detail {

namespace {

namespace bhttp = boost::beast::http;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Strand>;

// Free room made before each read; one read takes what the kernel has.
constexpr std::size_t kReadChunk = 8 * 1024;
// While a handler runs, the connection keeps reading (to notice the client
// leaving) until this many pipelined bytes wait unparsed.
constexpr std::size_t kWatchLimit = 64 * 1024;
// Buffers grown past this by one large request are released afterwards.
constexpr std::size_t kKeepCapacity = 256 * 1024;
// Bodies up to this size are copied behind the head so that one buffer goes
// out; larger ones are sent from the handler's buffer in the same write.
constexpr std::size_t kCopyBodyLimit = 4 * 1024;
// After the last response on a connection, unread input is drained this
// long before closing, so that the client is not reset before it reads.
constexpr std::chrono::milliseconds kLingerTime(500);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string_view View(boost::beast::string_view s) {
  return {s.data(), s.size()};
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

void LogPanic(const char* what) noexcept {
  try {
    log::Default().Error("http: panic serving request", {{"err", what}});
  } catch (...) {  // NOLINT(bugprone-empty-catch): nowhere left to report to
  }
}

// Bytes read from the socket and not parsed yet, contiguous so that the
// parser can see a whole header at once.
class InputBuffer {
 public:
  [[nodiscard]] const char* Data() const { return buf_.get() + begin_; }
  [[nodiscard]] std::size_t Size() const { return end_ - begin_; }
  [[nodiscard]] bool Empty() const { return begin_ == end_; }
  [[nodiscard]] char* WritePtr() { return buf_.get() + end_; }
  [[nodiscard]] std::size_t Room() const { return cap_ - end_; }

  void Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  void Commit(std::size_t n) { end_ = std::min(end_ + n, cap_); }
  void Clear() { begin_ = end_ = 0; }

  // At least `want` bytes of room after the data. Never called while a read
  // into the buffer is pending: it may move the data.
  void Reserve(std::size_t want) {
    if (Room() >= want) return;
    const std::size_t size = Size();
    if (begin_ > 0 && cap_ - size >= want) {
      std::memmove(buf_.get(), Data(), size);
    } else {
      const std::size_t cap = std::max(cap_ * 2, size + want);
      auto next = std::make_unique_for_overwrite<char[]>(cap);
      if (size > 0) std::memcpy(next.get(), Data(), size);
      buf_ = std::move(next);
      cap_ = cap;
    }
    begin_ = 0;
    end_ = size;
  }

  void ShrinkIfLarge() {
    if (Empty() && cap_ > kKeepCapacity) {
      buf_.reset();
      cap_ = begin_ = end_ = 0;
    }
  }

 private:
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Beast's HTTP/1 parsing engine, filling our Request directly instead of a
// Beast message that would then be copied field by field.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}
  bool expect_continue = false;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version, ErrorCode&) override {
    req_.method.assign(View(method));
    req_.target.assign(View(target));
    req_.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, boost::beast::string_view, int, ErrorCode& ec) override {
    ec = bhttp::error::bad_version;
  }
  void on_field_impl(bhttp::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, ErrorCode&) override {
    req_.headers.Add(View(name_string), View(value));
    if (name == bhttp::field::expect && EqualFold(View(value), "100-continue")) {
      expect_continue = true;
    }
  }
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, ErrorCode&) override {
    // A declared length is only a claim until the bytes arrive.
    if (length)
      req_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 1 << 20)));
  }
  std::size_t on_body_impl(boost::beast::string_view body, ErrorCode&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 ErrorCode&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(ErrorCode&) override {}

  Request& req_;
};

// One client connection. Every member is touched only on the connection's
// strand, except req_ and resp_, which belong to the worker while a handler
// runs there (state kHandle) and to the strand otherwise.
class ClientConnection final : public Connection,
                               public std::enable_shared_from_this<ClientConnection> {
 public:
  ClientConnection(Server::Impl& srv, Socket socket, std::string remote_addr)
      : Connection(socket.get_executor()),
        srv_(srv),
        socket_(std::move(socket)),
        timer_(GetStrand()) {
    req_.remote_addr = std::move(remote_addr);
    req_.context = srv_.base.context;
  }
  ~ClientConnection() override { srv_.Unregister(this); }

  void Start() override {
    if (state_ == State::kClosed) return;  // shutdown got here first
    // The first request has read_timeout from the accept, not from its first byte.
    request_started_ = true;
    SetDeadline(srv_.opt.read_timeout);
    NewParser();
    StartRead();
  }

  void BeginShutdown() override {
    if (state_ == State::kLinger ||
        (state_ == State::kRead && in_.Empty() && (!parser_ || !parser_->got_some()))) {
      Close();
    }
  }

  void Close() override {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    ErrorCode ec;
    socket_.close(ec);
    timer_.cancel();
    CancelRequest();
  }

 private:
  enum class State : std::uint8_t { kRead, kHandle, kWrite, kLinger, kClosed };

  void NewParser() {
    parser_.emplace(req_);
    parser_->header_limit(srv_.header_limit);
    parser_->body_limit(srv_.opt.max_body_bytes);
    parser_->eager(true);
  }

  // Parses what is buffered; reads more when that is not a whole request.
  void Process() {
    while (!in_.Empty()) {
      if (!request_started_) {
        request_started_ = true;
        SetDeadline(srv_.opt.read_timeout);
      }
      ErrorCode ec;
      const std::size_t used = parser_->put(asio::const_buffer(in_.Data(), in_.Size()), ec);
      in_.Consume(used);
      if (ec == bhttp::error::need_more || (!ec && used == 0)) break;
      if (ec == bhttp::error::header_limit) return FailRequest(431);
      if (ec == bhttp::error::body_limit) return FailRequest(413);
      if (ec) return FailRequest(400);
      if (parser_->is_done()) return OnRequest();
    }
    if (parser_->expect_continue && !continue_sent_ && parser_->is_header_done() &&
        req_.version == 11) {
      SendContinue();
    }
    StartRead();
  }

  void StartRead() {
    if (read_pending_) return;  // the read already out delivers here
    in_.Reserve(kReadChunk);
    read_pending_ = true;
    socket_.async_read_some(
        asio::mutable_buffer(in_.WritePtr(), in_.Room()),
        [self = shared_from_this()](const ErrorCode& ec, std::size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(const ErrorCode& ec, std::size_t n) {
    read_pending_ = false;
    if (state_ == State::kClosed) return;
    if (ec) {
      peer_gone_ = true;
    } else {
      in_.Commit(n);
    }
    switch (state_) {
      case State::kRead:
        // The client left mid-request or between requests: nothing to answer.
        if (ec) return Close();
        return Process();
      case State::kHandle:
        // The client left while its handler runs: tell the handler.
        if (ec) return CancelRequest();
        if (in_.Size() < kWatchLimit) StartRead();
        return;
      case State::kWrite:
        // Kept for after the response (or it ends the connection then).
        return;
      case State::kLinger:
        if (ec) return Close();
        in_.Clear();
        return StartRead();
      case State::kClosed:
        return;
    }
  }

  void OnRequest() {
    wire::SplitTarget(req_.target, req_.path, req_.raw_query);
    keep_alive_ = parser_->keep_alive();
    SetDeadline(srv_.opt.write_timeout);

    bool serve_inline = false;
    try {
      serve_inline = srv_.handler->ServesInline(req_);
    } catch (...) {  // NOLINT(bugprone-empty-catch): a failing check means "not inline"
    }
    if (serve_inline) {
      RunHandler();
      return WriteResponse();
    }

    auto cc = ctx::WithCancel(srv_.base.context);
    req_.context = std::move(cc.context);
    context_replaced_ = true;
    cancel_ = std::move(cc.cancel);
    state_ = State::kHandle;
    auto task = [self = shared_from_this(), work = asio::make_work_guard(srv_.ioc)]() mutable {
      self->RunHandler();
      const Strand strand = self->GetStrand();
      asio::post(strand, [self = std::move(self)] { self->OnHandled(); });
    };
    if (!srv_.pool.Submit(std::move(task))) {
      CancelRequest();
      return FailRequest(503);
    }
    if (!peer_gone_ && in_.Size() < kWatchLimit) StartRead();
  }

  void RunHandler() {
    try {
      srv_.handler->ServeHTTP(resp_, req_);
      return;
    } catch (const std::exception& e) {
      LogPanic(e.what());
    } catch (...) {
      LogPanic("unknown exception");
    }
    resp_ = ResponseWriter{};
    resp_.WriteHeader(500);
  }

  void OnHandled() {
    CancelRequest();  // the request's context ends with its handler
    if (state_ == State::kClosed) return;
    WriteResponse();
  }

  void WriteResponse() {
    state_ = State::kWrite;
    keep_alive_ = keep_alive_ && !peer_gone_ && !srv_.stopping.load(std::memory_order_relaxed);
    out_.clear();
    body_follows_ = wire::AppendHead(out_, resp_, req_.version, req_.method == "HEAD", keep_alive_);
    if (body_follows_ && resp_.BodyView().size() <= kCopyBodyLimit) {
      out_.append(resp_.BodyView());
      body_follows_ = false;
    }
    StartWrite();
  }

  void FailRequest(int status) {
    state_ = State::kWrite;
    keep_alive_ = false;
    out_.clear();
    wire::AppendErrorResponse(out_, status);
    body_follows_ = false;
    StartWrite();
  }

  void StartWrite() {
    if (continue_inflight_) {
      write_waiting_ = true;
      return;
    }
    auto done = [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
      self->OnWrite(ec);
    };
    if (body_follows_) {
      const std::array<asio::const_buffer, 2> bufs{asio::buffer(out_),
                                                   asio::buffer(resp_.BodyView())};
      asio::async_write(socket_, bufs, std::move(done));
    } else {
      asio::async_write(socket_, asio::buffer(out_), std::move(done));
    }
  }

  void OnWrite(const ErrorCode& ec) {
    if (state_ == State::kClosed) return;
    if (ec) return Close();
    if (!keep_alive_ || peer_gone_ || srv_.stopping.load(std::memory_order_relaxed)) {
      return StartLinger();
    }
    state_ = State::kRead;
    ResetRequest();
    request_started_ = false;
    if (in_.Empty()) SetDeadline(srv_.opt.idle_timeout);
    Process();
  }

  void ResetRequest() {
    req_.method.clear();
    req_.target.clear();
    req_.path.clear();
    req_.raw_query.clear();
    req_.headers.Clear();
    req_.body.clear();
    if (req_.body.capacity() > kKeepCapacity) std::string().swap(req_.body);
    if (context_replaced_) {
      req_.context = srv_.base.context;
      context_replaced_ = false;
    }
    resp_ = ResponseWriter{};
    continue_sent_ = false;
    if (!read_pending_) in_.ShrinkIfLarge();
    NewParser();
  }

  void SendContinue() {
    continue_sent_ = true;
    continue_inflight_ = true;
    asio::async_write(socket_, asio::const_buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
                        self->OnContinueWritten(ec);
                      });
  }

  void OnContinueWritten(const ErrorCode& ec) {
    continue_inflight_ = false;
    if (state_ == State::kClosed) return;
    if (ec) return Close();
    if (write_waiting_) {
      write_waiting_ = false;
      StartWrite();
    }
  }

  // Half-closes and drains input for a moment, so that a client still
  // sending (a body we refused, a pipelined request we will not answer)
  // reads our response before the connection is reset.
  void StartLinger() {
    state_ = State::kLinger;
    ErrorCode ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    in_.Clear();
    auto linger = std::chrono::duration_cast<std::chrono::nanoseconds>(kLingerTime);
    if (srv_.opt.read_timeout.count() > 0) linger = std::min(linger, srv_.opt.read_timeout);
    SetDeadline(linger);
    StartRead();
  }

  void CancelRequest() {
    if (!cancel_) return;
    auto cancel = std::move(cancel_);
    cancel_ = nullptr;
    cancel();
  }

  void SetDeadline(std::chrono::nanoseconds timeout) {
    const auto now = Clock::now();
    deadline_ = timeout.count() > 0 && timeout < Clock::time_point::max() - now
                    ? now + timeout
                    : Clock::time_point::max();
    ArmTimer(now);
  }

  // Keeps one timer wait pending that ends no later than the deadline. The
  // wait is never longer than the smallest phase time-out, so a deadline set
  // later for a new phase always lies past it: moving from phase to phase
  // costs a clock read, not a timer re-arm. It fires, finds the deadline
  // moved, and waits again.
  void ArmTimer(Clock::time_point now) {
    if (deadline_ == Clock::time_point::max()) return;
    if (timer_waiting_ && timer_expiry_ <= deadline_) return;
    auto expiry = deadline_;
    if (srv_.min_timeout.count() > 0 && expiry - now > srv_.min_timeout) {
      expiry = now + srv_.min_timeout;
    }
    timer_expiry_ = expiry;
    timer_.expires_at(expiry);  // a wait still pending ends with a stale generation
    timer_waiting_ = true;
    timer_.async_wait(
        [self = shared_from_this(), gen = ++timer_gen_](const ErrorCode&) { self->OnTimer(gen); });
  }

  void OnTimer(std::uint64_t gen) {
    if (gen != timer_gen_) return;
    timer_waiting_ = false;
    if (state_ == State::kClosed) return;
    const auto now = Clock::now();
    if (now >= deadline_) return Close();
    ArmTimer(now);
  }

  Server::Impl& srv_;
  Socket socket_;
  Timer timer_;
  InputBuffer in_;
  std::optional<RequestParser> parser_;
  Request req_;
  ResponseWriter resp_;
  std::string out_;
  std::function<void()> cancel_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timer_expiry_;
  std::uint64_t timer_gen_ = 0;
  State state_ = State::kRead;
  bool timer_waiting_ = false;
  bool read_pending_ = false;
  bool request_started_ = false;
  bool keep_alive_ = true;
  bool peer_gone_ = false;
  bool body_follows_ = false;
  bool continue_sent_ = false;
  bool continue_inflight_ = false;
  bool write_waiting_ = false;
  bool context_replaced_ = false;
};
}  // namespace

std::shared_ptr<Connection> NewConnection(Server::Impl& srv, Socket socket,
                                          std::string remote_addr) {
  return std::make_shared<ClientConnection>(srv, std::move(socket), std::move(remote_addr));
}

}  // namespace ovrin::http::detail
