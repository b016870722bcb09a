#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>

#include "internal/platform/http/server_internal.hpp"
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#pragma GCC diagnostic pop

#include "internal/platform/http/body_pipe.hpp"
#include "internal/platform/http/body_spool.hpp"
#include "internal/platform/http/request_parser.hpp"
#include "internal/platform/http/wire.hpp"
#include "internal/platform/log/log.hpp"

namespace ovrin::http::detail {

namespace {

using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Strand>;

// Free room made before each read; one read takes what the kernel has.
constexpr std::size_t kReadChunk = 8 * 1024;
// While a handler runs, the connection keeps reading (to notice the client
// leaving) until this many pipelined bytes wait unparsed.
constexpr std::size_t kWatchLimit = 64 * 1024;
// An input buffer grown past this by one large request is released afterwards.
constexpr std::size_t kKeepCapacity = 256 * 1024;
// A body buffer up to this size stays for the connection's next request;
// larger ones go with their request.
constexpr std::size_t kKeepBodyCapacity = 16 * 1024;
// A chunked body, whose size is not known ahead, takes its share of the
// body budget in steps of at least this (doubling as it grows).
constexpr std::uint64_t kBodyStep = 64 * 1024;
// What a connection may hold of its input buffer and of its request's head
// before they count against the body budget: about what one read needs.
constexpr std::uint64_t kFreeHeldBytes = 2 * kReadChunk;
// Bytes of a streamed body that may wait for the handler to read them.
constexpr std::size_t kStreamWindow = 256 * 1024;
// Bodies up to this size are copied behind the head so that one buffer goes
// out; larger ones are sent from the handler's buffer in the same write.
constexpr std::size_t kCopyBodyLimit = 4 * 1024;
// After the last response on a connection, unread input is drained this
// long before closing, so that the client is not reset before it reads.
constexpr std::chrono::milliseconds kLingerTime(500);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// When a client refused for lack of room in the body budget may try again.
constexpr std::string_view kRetryAfterSeconds = "1";

void LogPanic(const char* what) noexcept {
  try {
    log::Default().Error("http: panic serving request", {{"err", what}});
  } catch (...) {  // NOLINT(bugprone-empty-catch): nowhere left to report to
  }
}

// One client connection. Every member is touched only on the connection's
// strand, except req_ and resp_, which belong to the worker while a handler
// runs there (state kHandle) and to the strand otherwise. A streamed body
// goes to the worker through pipe_, never through req_; a spooled one is
// written by the strand before the handler runs and read by the worker after.
class ClientConnection final : public Connection,
                               public RequestEvents,
                               public std::enable_shared_from_this<ClientConnection> {
 public:
  ClientConnection(Server::Impl& srv, Socket socket, std::string remote_addr)
      : Connection(socket.get_executor()),
        srv_(srv),
        socket_(std::move(socket)),
        timer_(GetStrand()),
        parser_(req_, *this, srv.header_limit),
        lease_(srv.body_budget),
        held_lease_(srv.body_budget) {
    req_.remote_addr = std::move(remote_addr);
    req_.context = srv_.base.context;
    NoteIdle(true);  // from its accept, in the order of arrival
  }
  ~ClientConnection() override { srv_.Unregister(this); }

  void Start() override {
    if (state_ == State::kClosed) return;  // shutdown got here first
    // The first request has read_timeout from the accept, not from its first byte.
    request_started_ = true;
    SetDeadline(srv_.opt.read_timeout);
    StartRead();
  }

  // At shutdown a head that has begun to arrive is waited for, as any
  // request in progress is.
  // A deferred answer stops waiting and goes out now.
  void BeginShutdown() override {
    if (deferred_) return FinishDeferred();
    if (state_ == State::kLinger || (state_ == State::kRead && in_.Empty() && !parser_.GotSome())) Close();
  }

  void CloseIfIdle() override {
    if (HoldsNoRequest()) Close();
  }

  void Close() override {
    CloseSocket("read body: server shutting down");
    if (deferred_) FinishDeferred();  // answered to no one, but recorded
    CancelRequest();
  }

 private:
  enum class State : std::uint8_t { kRead, kHandle, kWrite, kLinger, kClosed };

  // Ends the connection without touching a handler that still runs: its
  // work goes on; only its answer is lost. A body it still streams fails.
  void CloseSocket(std::string_view why) {
    if (state_ == State::kClosed) return;
    // A body still spooling (or spooled and not handled) goes now; one a
    // handler reads goes when the handler is done with it.
    if (state_ != State::kHandle) ReleaseBody();
    state_ = State::kClosed;
    NoteIdle(false);
    ErrorCode ec;
    socket_.close(ec);
    timer_.cancel();
    if (streaming_) EndBody(errors::Error(std::string(why)));
  }

  // The head of a request has arrived: decide how its body is taken.
  int OnHead() override {
    NoteIdle(false);
    head_bytes_ = req_.method.size() + req_.target.size();
    for (const auto& [name, value] : req_.headers.Fields()) head_bytes_ += name.size() + value.size();
    if (!ChargeHeld()) return 503;
    wire::SplitTarget(req_.target, req_.path, req_.raw_query);
    if (const int status = wire::CheckFraming(req_); status != 0) return status;
    bool spool = false;
    try {
      spool = srv_.handler->SpoolsBody(req_);
    } catch (...) {  // NOLINT(bugprone-empty-catch): a failing check means "not spooled"
    }
    const auto declared = parser_.ContentLength();
    if (spool && (declared ? *declared > 0 : req_.headers.Has("Transfer-Encoding"))) {
      auto opened = BodySpool::Open(srv_.opt.spool_dir, srv_.spool_budget);
      if (!opened) {
        LogSpoolFailure(opened.error());
        return 503;
      }
      spool_ = std::move(*opened);
      return 0;
    }
    bool stream = false;
    try {
      stream = srv_.handler->StreamsBody(req_);
    } catch (...) {  // NOLINT(bugprone-empty-catch): a failing check means "buffered"
    }
    if (stream) {
      pipe_ = std::make_shared<BodyPipe>(kStreamWindow);
      req_.body_stream = pipe_;
      return 0;
    }
    // A declared length is refused or paid for before any of it is read.
    if (const auto length = parser_.ContentLength(); length && *length > 0) {
      if (*length > srv_.body_limit) return 413;
      if (!lease_.GrowTo(*length)) return 503;
      req_.body.reserve(static_cast<std::size_t>(*length));
    }
    return 0;
  }

  // A chunk is refused or paid for from its size line, before its data.
  int OnChunkHeader(std::uint64_t size) override {
    if (pipe_ || spool_) return 0;
    const std::uint64_t have = req_.body.size();
    if (size > srv_.body_limit - have) return 413;
    const std::uint64_t want = have + size;
    if (want <= lease_.Bytes()) return 0;
    const std::uint64_t step =
        std::min(std::max({want, lease_.Bytes() * 2, kBodyStep}), srv_.body_limit);
    if (!lease_.GrowTo(step) && !lease_.GrowTo(want)) return 503;
    req_.body.reserve(static_cast<std::size_t>(lease_.Bytes()));
    return 0;
  }

  int OnBody(std::string_view data) override {
    if (pipe_) {
      pipe_->Push(data);
      return 0;
    }
    if (spool_) return SpoolBody(data);
    req_.body.append(data);  // within the share taken for its length or chunk
    return 0;
  }

  // Nothing the server holds for a request: between requests, lingering, or
  // with only part of a head in. An unfinished head counts as idle so that
  // clients that open connections and trickle heads (or never finish them)
  // cannot hold every place under the connection limit; they are closed for
  // newcomers like idle ones, and the read time-out bounds them anyway.
  [[nodiscard]] bool HoldsNoRequest() const {
    return state_ == State::kLinger || (state_ == State::kRead && !parser_.HeadDone());
  }

  // Keeps idle_since: set when the connection has nothing of a request in
  // progress, kept while it stays so (the first bytes of a head included),
  // cleared as soon as it has.
  void NoteIdle(bool idle) {
    if (!idle) {
      idle_since.store(0, std::memory_order_relaxed);
    } else if (idle_since.load(std::memory_order_relaxed) == 0) {
      idle_since.store(std::max<Clock::rep>(1, Clock::now().time_since_epoch().count()),
                       std::memory_order_relaxed);
    }
  }

  // Parses what is buffered; reads more when that is not a whole request.
  void Process() {
    NoteIdle(HoldsNoRequest());
    while (!in_.Empty()) {
      if (!request_started_) {
        request_started_ = true;
        SetDeadline(srv_.opt.read_timeout);
      }
      const auto p = parser_.Put(in_.View());
      in_.Consume(p.used);
      if (p.state == RequestParser::State::kFailed) {
        // A body cut at the spool's limit is the handler's to answer.
        if (spool_ && spool_->IsCut()) return DispatchSpooled();
        return FailRequest(parser_.FailStatus());
      }
      if (p.state == RequestParser::State::kDone) return OnRequest();
      if (pipe_ && parser_.HeadDone()) return StartStreaming();
      if (spool_ && !spooling_ && parser_.HeadDone()) StartSpooling();
      if (p.used == 0) break;
    }
    if (parser_.ExpectContinue() && !continue_sent_ && parser_.HeadDone() && req_.version == 11) {
      SendContinue();
    }
    if (!read_pending_) {
      // A head, a chunk line or pipelined requests waiting to be parsed:
      // the room they take is paid for like a body's before it is read.
      in_.Reserve(kReadChunk);
      if (!ChargeHeld()) return FailRequest(503);
    }
    StartRead();
  }

  // Brings the budget share of the input buffer and the request's head up
  // (or down) to what they hold now; false when the budget lacks the room.
  bool ChargeHeld() {
    const std::uint64_t held = in_.Capacity() + head_bytes_;
    const std::uint64_t charge = held > kFreeHeldBytes ? held - kFreeHeldBytes : 0;
    held_lease_.ShrinkTo(charge);
    return held_lease_.GrowTo(charge);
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
      if (paced_) {
        last_input_ = Clock::now();
        window_bytes_ += n;
      }
    }
    switch (state_) {
      case State::kRead:
        // The client left mid-request or between requests: nothing to answer.
        if (ec) return CloseSocket("");
        return Process();
      case State::kHandle:
        // The client left while its handler runs: tell the handler. An
        // answer deferred for an outcome stops waiting for it.
        if (ec) {
          if (streaming_) EndBody(errors::Error("read body: unexpected EOF"));
          CancelRequest();
          if (deferred_) FinishDeferred();
          return;
        }
        if (streaming_) return PumpBody();
        if (in_.Size() < kWatchLimit) StartRead();
        return;
      case State::kWrite:
        // Kept for after the response (or it ends the connection then).
        return;
      case State::kLinger:
        if (ec) return CloseSocket("");
        in_.Clear();
        return StartRead();
      case State::kClosed:
        return;
    }
  }

  // The whole request has arrived.
  void OnRequest() {
    if (spool_) return DispatchSpooled();
    keep_alive_ = parser_.KeepAlive();
    SetDeadline(srv_.opt.write_timeout);
    if (pipe_) {
      pipe_->Finish();  // the body came whole with its head
      Dispatch();
      return;
    }
    bool serve_inline = false;
    try {
      serve_inline = srv_.handler->ServesInline(req_);
    } catch (...) {  // NOLINT(bugprone-empty-catch): a failing check means "not inline"
    }
    if (serve_inline) {
      RunHandler();
      ReleaseBody();
      if (resp_.Deferred()) return Defer();
      return WriteResponse();
    }
    Dispatch();
  }

  // The head of a request whose body the handler streams has arrived: the
  // handler starts now and reads the body as it comes.
  void StartStreaming() {
    keep_alive_ = parser_.KeepAlive();
    streaming_ = true;
    if (srv_.opt.streamed_body_pace) {
      paced_ = true;
      RestartPace(Clock::now());
    }
    if (parser_.ExpectContinue() && !continue_sent_ && req_.version == 11) SendContinue();
    if (Dispatch()) PumpBody();
  }

  // The head of a request whose body is spooled has arrived: the body is
  // held to the streamed bodies' pace from now on, as it is written to disk.
  void StartSpooling() {
    spooling_ = true;
    if (srv_.opt.streamed_body_pace) {
      paced_ = true;
      RestartPace(Clock::now());
    }
  }

  // Writes the next piece of a spooled body; past the spool's limit only
  // what fits, and the body is cut there (the parser then stops, see
  // Process). 503 when the spool budget lacks room or the disk fails.
  int SpoolBody(std::string_view data) {
    const std::uint64_t room = srv_.spool_limit - spool_->Size();
    const bool past = data.size() > room;
    if (past) data = data.substr(0, static_cast<std::size_t>(room));
    if (!spool_->Reserve(data.size())) return 503;
    if (auto st = spool_->Append(data); !st) {
      LogSpoolFailure(st.error());
      return 503;
    }
    if (!past) return 0;
    spool_->Cut("request body larger than " + std::to_string(srv_.spool_limit) + " bytes");
    return 413;
  }

  static void LogSpoolFailure(const errors::Error& err) noexcept {
    try {
      log::Default().Error("http: cannot spool request body", {{"err", err.Message()}});
    } catch (...) {  // NOLINT(bugprone-empty-catch): nowhere left to report to
    }
  }

  // A spooled body is whole (or cut at the limit): the handler runs now and
  // reads it from the file. After a cut the rest is not read: no request
  // can follow it.
  void DispatchSpooled() {
    keep_alive_ = !spool_->IsCut() && parser_.KeepAlive();
    paced_ = false;
    spooling_ = false;
    SetDeadline(srv_.opt.write_timeout);
    req_.body_stream = spool_;
    Dispatch();
  }

  // Runs the handler on a worker; false when none could take it (then the
  // request has been refused).
  bool Dispatch() {
    auto cc = ctx::WithCancel(srv_.base.context);
    req_.context = std::move(cc.context);
    context_replaced_ = true;
    cancel_ = std::move(cc.cancel);
    state_ = State::kHandle;
    handler_phase_.store(kHandlerQueued, std::memory_order_relaxed);
    auto task = [self = shared_from_this(), cancel = cancel_]() mutable {
      // A connection that timed out while its request waited for a worker
      // has nobody to answer: the handler learns it from its context and
      // starts nothing that would outlive the request (an accepted write).
      std::uint8_t queued = kHandlerQueued;
      if (!self->handler_phase_.compare_exchange_strong(queued, kHandlerRunning)) cancel();
      self->RunHandler();
      const Strand strand = self->GetStrand();
      asio::post(strand, [self = std::move(self)] { self->OnHandled(); });
    };
    if (!srv_.pool.Submit(std::move(task))) {
      CancelRequest();
      if (streaming_) EndBody(errors::Error("read body: server busy"));
      FailRequest(503);
      return false;
    }
    if (!streaming_ && !peer_gone_ && in_.Size() < kWatchLimit) StartRead();
    return true;
  }

  // Hands the buffered part of a streamed body to the handler, as far as
  // its window allows, and reads on.
  void PumpBody() {
    while (streaming_ && !in_.Empty()) {
      if (!pipe_->HasRoom() && pipe_->WaitForRoom(ResumeCallback())) {
        waiting_room_ = true;
        return;
      }
      const auto p = parser_.Put(in_.View());
      in_.Consume(p.used);
      if (p.state == RequestParser::State::kFailed) {
        EndBody(errors::Error("read body: " + parser_.FailReason()));
        break;
      }
      if (p.state == RequestParser::State::kDone) {
        EndBody(std::nullopt);
        break;
      }
      if (p.used == 0) break;
    }
    if (!peer_gone_ && (streaming_ || in_.Size() < kWatchLimit)) StartRead();
  }

  // Run by the handler's thread when it has made room in a full window.
  std::function<void()> ResumeCallback() {
    return [weak = weak_from_this(), strand = GetStrand()] {
      asio::post(strand, [weak] {
        auto self = weak.lock();
        if (self && self->state_ == State::kHandle && self->streaming_) {
          // The wait was the handler's, not the client's.
          if (self->waiting_room_ && self->paced_) self->RestartPace(Clock::now());
          self->waiting_room_ = false;
          self->PumpBody();
        }
      });
    };
  }

  void EndBody(std::optional<errors::Error> err) {
    streaming_ = false;
    paced_ = false;
    waiting_room_ = false;
    if (err) {
      pipe_->Fail(std::move(*err));
      // The rest of the body is not read: no request can follow it.
      keep_alive_ = false;
      return;
    }
    pipe_->Finish();
    SetDeadline(srv_.opt.write_timeout);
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
    if (resp_.Deferred()) return Defer();
    // The request's context ends with its handler, or with the body it streams.
    if (state_ == State::kClosed || !wire::StreamsBody(resp_, req_.method == "HEAD")) CancelRequest();
    if (streaming_) EndBody(errors::Error("read body: handler returned"));
    ReleaseBody();
    if (state_ == State::kClosed) return;
    WriteResponse();
  }

  // The handler returned without its answer: wait, on no worker and with no
  // time-out of the connection's own, for what the answer waits for. The
  // request's context stays: it ends the wait when the client leaves.
  void Defer() {
    if (streaming_) EndBody(errors::Error("read body: handler returned"));
    ReleaseBody();
    deferred_ = true;
    if (state_ == State::kClosed || peer_gone_ || srv_.stopping.load(std::memory_order_relaxed)) {
      return FinishDeferred();
    }
    state_ = State::kHandle;
    SetDeadline(std::chrono::nanoseconds(0));
    ready_reg_ = resp_.Awaited().OnCancel([weak = weak_from_this(), strand = GetStrand(), gen = defer_gen_] {
      asio::post(strand, [weak, gen] {
        if (auto self = weak.lock(); self && self->deferred_ && self->defer_gen_ == gen) self->FinishDeferred();
      });
    });
    if (in_.Size() < kWatchLimit) StartRead();  // to notice the client leaving
  }

  // Fills the deferred answer and sends it (or, with the connection gone,
  // only lets the middlewares record it).
  void FinishDeferred() {
    deferred_ = false;
    ++defer_gen_;
    ready_reg_.Reset();  // its callback only posts here: no wait on this strand
    resp_.CompleteDeferred();
    if (state_ == State::kClosed || !wire::StreamsBody(resp_, req_.method == "HEAD")) CancelRequest();
    if (state_ == State::kClosed) return;
    SetDeadline(srv_.opt.write_timeout);
    WriteResponse();
  }

  // The body has served its purpose; its memory and its share of the budget go.
  void ReleaseBody() {
    if (spool_) {
      spool_.reset();
      req_.body_stream.reset();
    }
    req_.body.clear();
    if (req_.body.capacity() > kKeepBodyCapacity) std::string().swap(req_.body);
    lease_.Release();
  }

  void WriteResponse() {
    state_ = State::kWrite;
    keep_alive_ = keep_alive_ && !peer_gone_ && !srv_.stopping.load(std::memory_order_relaxed);
    out_.clear();
    body_follows_ = wire::AppendHead(out_, resp_, req_.version, req_.method == "HEAD", keep_alive_);
    if (wire::StreamsBody(resp_, req_.method == "HEAD")) {
      source_ = resp_.TakeBodySource();
      chunked_ = req_.version != 10;
      wire::AppendChunk(out_, resp_.BodyView(), chunked_);
    } else if (resp_.Streams()) {
      (void)resp_.TakeBodySource();  // a HEAD request: nothing is produced
    }
    if (body_follows_ && resp_.BodyView().size() <= kCopyBodyLimit) {
      out_.append(resp_.BodyView());
      body_follows_ = false;
    }
    StartWrite();
  }

  // Asks the streamed body's source for its next piece, on a worker: it may
  // block. The connection waits meanwhile; nothing else touches source_.
  void NextPiece() {
    SetDeadline(srv_.opt.write_timeout);
    auto task = [self = shared_from_this(), ctx = req_.context]() mutable {
      std::string piece;
      errors::Result<bool> more = self->RunSource(ctx, piece);
      const Strand strand = self->GetStrand();
      asio::post(strand, [self = std::move(self), piece = std::move(piece), more = std::move(more)]() mutable {
        self->OnPiece(piece, std::move(more));
      });
    };
    if (!srv_.pool.Submit(std::move(task))) EndStreamEarly();
  }

  errors::Result<bool> RunSource(const ctx::Context& ctx, std::string& piece) {
    try {
      return source_(ctx, piece);
    } catch (const std::exception& e) {
      LogPanic(e.what());
    } catch (...) {
      LogPanic("unknown exception");
    }
    return errors::Fail("streamed body: source failed");
  }

  void OnPiece(std::string_view piece, errors::Result<bool> more) {
    if (state_ == State::kClosed || !more) return EndStreamEarly();
    out_.clear();
    wire::AppendChunk(out_, piece, chunked_);
    if (!*more) {
      source_ = nullptr;
      CancelRequest();
      if (chunked_) out_.append(wire::kLastChunk);
    }
    body_follows_ = false;
    StartWrite();
  }

  // A streamed body that cannot be finished: the client must not take what
  // it got for the whole, so the connection ends without the last chunk.
  void EndStreamEarly() {
    source_ = nullptr;
    CancelRequest();
    keep_alive_ = false;
    CloseSocket("");
  }

  // Answers a request that is not served and closes after it. A refusal of
  // a request whose head was read (413, 503) is worded by the handler.
  void FailRequest(int status) {
    ReleaseBody();
    state_ = State::kWrite;
    NoteIdle(false);
    keep_alive_ = false;
    out_.clear();
    body_follows_ = false;
    if (status != 413 && status != 503) {
      wire::AppendErrorResponse(out_, status);
      return StartWrite();
    }
    auto start = [this, status] {
      resp_ = ResponseWriter{};
      resp_.WriteHeader(status);
      if (status == 503) resp_.Header().Set("Retry-After", kRetryAfterSeconds);
    };
    start();
    bool worded = false;
    try {
      srv_.handler->ServeRefusal(resp_, req_);
      worded = true;
    } catch (const std::exception& e) {
      LogPanic(e.what());
    } catch (...) {
      LogPanic("unknown exception");
    }
    if (!worded) {
      start();
      srv_.handler->Handler::ServeRefusal(resp_, req_);
    }
    resp_.Header().Del("Connection");
    bool keep_alive = false;
    body_follows_ = wire::AppendHead(out_, resp_, req_.version, req_.method == "HEAD", keep_alive);
    if (body_follows_ && resp_.BodyView().size() <= kCopyBodyLimit) {
      out_.append(resp_.BodyView());
      body_follows_ = false;
    }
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
    if (state_ == State::kClosed) return EndStreamIfAny();
    if (ec) {
      EndStreamIfAny();
      return CloseSocket("");
    }
    if (source_) return NextPiece();
    if (!keep_alive_ || peer_gone_ || srv_.stopping.load(std::memory_order_relaxed)) {
      return StartLinger();
    }
    state_ = State::kRead;
    ResetRequest();
    request_started_ = false;
    if (in_.Empty()) SetDeadline(srv_.opt.idle_timeout);
    Process();
  }

  void EndStreamIfAny() {
    if (!source_) return;
    source_ = nullptr;
    CancelRequest();
  }

  void ResetRequest() {
    req_.method.clear();
    req_.target.clear();
    req_.path.clear();
    req_.raw_query.clear();
    req_.headers.Clear();
    ReleaseBody();
    req_.body_stream.reset();
    pipe_.reset();
    spooling_ = false;
    if (context_replaced_) {
      req_.context = srv_.base.context;
      context_replaced_ = false;
    }
    resp_ = ResponseWriter{};
    continue_sent_ = false;
    if (!read_pending_) in_.ShrinkIfLarger(kKeepCapacity);
    head_bytes_ = 0;
    (void)ChargeHeld();  // only gives back
    parser_.Reset();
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
    if (ec) {
      // The client is gone: a handler streaming its body learns it both ways.
      CloseSocket("read body: unexpected EOF");
      return CancelRequest();
    }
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
    NoteIdle(true);
    ErrorCode ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return CloseSocket("");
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

  // A phase ran out of time. A handler still running keeps its context: the
  // write time-out costs the client its answer, not the work half done.
  void OnTimer(std::uint64_t gen) {
    if (gen != timer_gen_) return;
    timer_waiting_ = false;
    if (state_ == State::kClosed) return;
    const auto now = Clock::now();
    if (paced_) return CheckPace(now);
    if (now >= deadline_) {
      if (state_ == State::kHandle) {
        std::uint8_t queued = kHandlerQueued;
        handler_phase_.compare_exchange_strong(queued, kHandlerCut);
      }
      return CloseSocket("read body: i/o timeout");
    }
    ArmTimer(now);
  }

  // A streamed body's pace, measured from now on.
  void RestartPace(Clock::time_point now) {
    last_input_ = now;
    window_start_ = now;
    window_bytes_ = 0;
    SetPaceDeadline(now);
  }

  void SetPaceDeadline(Clock::time_point now) {
    const BodyPace& pace = *srv_.opt.streamed_body_pace;
    deadline_ = Clock::time_point::max();
    if (pace.idle_timeout.count() > 0) deadline_ = last_input_ + pace.idle_timeout;
    if (pace.rate_window.count() > 0 && pace.min_bytes_per_second > 0) {
      deadline_ = std::min(deadline_, window_start_ + pace.rate_window);
    }
    ArmTimer(now);
  }

  // Cuts a streamed body that stalled, or that brought too little over the
  // last window; otherwise waits for the next check.
  void CheckPace(Clock::time_point now) {
    if (waiting_room_) return RestartPace(now);  // the handler is behind, not the client
    const BodyPace& pace = *srv_.opt.streamed_body_pace;
    if (pace.idle_timeout.count() > 0 && now - last_input_ >= pace.idle_timeout) {
      return CloseSocket("read body: i/o timeout");
    }
    if (pace.rate_window.count() > 0 && pace.min_bytes_per_second > 0 &&
        now - window_start_ >= pace.rate_window) {
      // Held to the nominal window: a check that runs late asks no more.
      const double need = static_cast<double>(pace.min_bytes_per_second) *
                          std::chrono::duration<double>(pace.rate_window).count();
      if (static_cast<double>(window_bytes_) < need) return CloseSocket("read body: too slow");
      window_start_ = now;
      window_bytes_ = 0;
    }
    SetPaceDeadline(now);
  }

  Server::Impl& srv_;
  Socket socket_;
  Timer timer_;
  InputBuffer in_;
  Request req_;
  RequestParser parser_;  // after req_, which it fills
  ResponseWriter resp_;
  BodyLease lease_;       // the body's share of the budget
  BodyLease held_lease_;  // the input buffer's and the head's
  std::uint64_t head_bytes_ = 0;
  std::shared_ptr<BodyPipe> pipe_;  // while a streamed body is on its way
  std::shared_ptr<BodySpool> spool_;  // a spooled body, until its handler is done
  bool spooling_ = false;             // its head is in and its body arriving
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
  bool streaming_ = false;  // the handler runs and the body is still arriving
  // A streamed body held to the server's pace: its last input, and what the
  // current window has brought.
  bool paced_ = false;
  bool waiting_room_ = false;  // the handler's window is full: reading waits
  Clock::time_point last_input_;
  Clock::time_point window_start_;
  std::uint64_t window_bytes_ = 0;
  bool body_follows_ = false;
  ResponseWriter::BodySource source_;  // the rest of a streamed body
  bool chunked_ = false;               // how its pieces are framed
  bool continue_sent_ = false;
  bool continue_inflight_ = false;
  bool write_waiting_ = false;
  bool context_replaced_ = false;
  // An answer deferred with ResponseWriter::Await: waiting for its outcome,
  // the registration that learns of it, and a generation that tells a late
  // notice from the current wait.
  bool deferred_ = false;
  std::uint64_t defer_gen_ = 0;
  ctx::CancelRegistration ready_reg_;
  // Whether the handler of the request dispatched last has begun, or was
  // cut off before it could (the write time-out closed the connection while
  // it waited for a worker). Shared with the worker.
  static constexpr std::uint8_t kHandlerQueued = 0;
  static constexpr std::uint8_t kHandlerRunning = 1;
  static constexpr std::uint8_t kHandlerCut = 2;
  std::atomic<std::uint8_t> handler_phase_{kHandlerRunning};
};

}  // namespace

std::shared_ptr<Connection> NewConnection(Server::Impl& srv, Socket socket,
                                          std::string remote_addr) {
  return std::make_shared<ClientConnection>(srv, std::move(socket), std::move(remote_addr));
}

}  // namespace ovrin::http::detail
