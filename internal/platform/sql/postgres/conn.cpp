#include "internal/platform/sql/postgres/conn.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <system_error>

#include "internal/platform/sql/errors.hpp"

namespace ovrin::sql::postgres {

namespace {

using Clock = std::chrono::steady_clock;

// How long closing a sound session waits for the server to end it.
constexpr std::chrono::milliseconds kCloseWait{500};

// While a COPY is open PQgetResult keeps returning such a status, so a loop waiting for the null
// result would not end; callers give the session up instead.
bool IsCopy(ExecStatusType status) {
  return status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH;
}

}  // namespace

// Without a deadline the wait has no limit, and a deadline already past returns without polling.
// kTimedOut and kWoken are only hints: the caller has to look at its context and the clock again.
WaitOutcome WaitSocket(int sock, short events, int wake_fd,
                       std::optional<Clock::time_point> deadline) {
  if (sock < 0) return WaitOutcome::kFailed;
  pollfd fds[2] = {{sock, events, 0}, {wake_fd, POLLIN, 0}};
  int timeout = -1;
  if (deadline) {
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) return WaitOutcome::kTimedOut;
    // Rounded up, so 0.4 ms left waits 1 ms. Rounding down would give 0, and the caller would spin
    // through empty polls until the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // A deadline too far off for an int is cut to INT_MAX; the early kTimedOut that follows makes
    // Await poll again.
    timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }
  const int n = ::poll(fds, 2, timeout);
  // An interrupting signal counts as a wake, which sends the caller round its loop after a check
  // of the context.
  if (n < 0) return errno == EINTR ? WaitOutcome::kWoken : WaitOutcome::kFailed;
  if (n == 0) return WaitOutcome::kTimedOut;
  // The wake goes before the socket: data waiting there is still reported by the next poll. The
  // read takes the signal off the descriptor, as otherwise every later poll would return at once.
  if (fds[1].revents != 0) {
    std::uint64_t count = 0;
    (void)::read(wake_fd, &count, sizeof count);
    return WaitOutcome::kWoken;
  }
  return WaitOutcome::kReady;
}

// Writes the eight bytes WaitSocket reads. A signal sent while nobody waits stays pending until
// the next poll, so Await has to tolerate stale ones.
void SignalWake(int wake_fd) {
  const std::uint64_t one = 1;
  (void)::write(wake_fd, &one, sizeof one);
}

std::string ClientMessage(const char* message, std::span<const std::string> secrets) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) {
    text.pop_back();
  }
  // Secrets are looked for in libpq's text only, never in the masks put in
  // for others: a secret such as "x" (a piece of a password) would
  // otherwise match every mask and multiply it, once per such secret.
  std::vector<bool> hidden(text.size(), false);
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1)) {
      std::fill_n(hidden.begin() + static_cast<std::ptrdiff_t>(at), secret.size(), true);
    }
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!hidden[i]) {
      out.push_back(text[i]);
    } else if (i == 0 || !hidden[i - 1]) {
      out += "xxxxx";
    }
  }
  return out;
}

// The count is the number libpq takes from the command tag: "INSERT 0 3" gives 3. Commands without
// a count give an empty text, which leaves n at 0.
std::int64_t CommandRows(const PGresult* res) {
  const char* text = PQcmdTuples(const_cast<PGresult*>(res));
  std::int64_t n = 0;
  if (text != nullptr) std::from_chars(text, text + std::strlen(text), n);
  return n;
}

// --- PgConn -----------------------------------------------------------------

PgConn::PgConn(Parts parts)
    : pg_(parts.pg),
      wake_fd_(parts.wake_fd),
      cancel_(std::move(parts.cancel)),
      canceller_(std::move(parts.canceller)),
      secrets_(std::move(parts.secrets)),
      cache_(parts.statement_cache),
      binary_allowed_(parts.binary_results) {}

PgConn::~PgConn() {
  if (rows_ != nullptr) rows_->End();  // a stream outliving its session reads nothing more
  // A sound session ends with the server's backend gone, not merely asked
  // to go, so whoever takes its place under a connection limit is not
  // counted beside it.
  const int peer = Broken() ? -1 : ::dup(PQsocket(pg_));
  PQfinish(pg_);
  if (peer >= 0) {
    AwaitPeerClose(peer, kCloseWait);
    ::close(peer);
  }
  ::close(wake_fd_);
}

// Two sources are needed: PQstatus knows of a lost link, while broken_ also covers a link that is
// up but has a statement abandoned halfway.
bool PgConn::Broken() const {
  return broken_.load() || PQstatus(pg_) == CONNECTION_BAD;
}

// More than a query: an open stream or a socket that is not quiet marks the session broken, so a
// false answer is final.
bool PgConn::IdleIntact() {
  if (Broken()) return false;
  // Between statements the server sends nothing on its own to a session
  // that listens for no notifications, except the error it sends before it
  // closes the session (a shutdown, an administrator's kill, an idle
  // time-out).
  if (rows_ == nullptr && SocketQuiet(PQsocket(pg_))) return true;
  broken_.store(true);
  return false;
}

errors::Status CheckContext(const ctx::Context& ctx) {
  if (auto err = ctx.Err()) return errors::Fail(*err);
  // The deadline timer may run a moment behind the clock: a statement that
  // could only be cancelled is not sent.
  if (auto deadline = ctx.Deadline(); deadline && Clock::now() >= *deadline) {
    return errors::Fail(ctx::ErrDeadlineExceeded);
  }
  return {};
}

// The context is checked first, so that a caller who cancelled gets that reason rather than the
// state of the session. An open stream still has results to read on this link, and libpq refuses a
// new statement until they are read.
errors::Status PgConn::Ready(const ctx::Context& ctx) {
  if (auto st = CheckContext(ctx); !st) return st;
  if (Broken()) return errors::Fail("postgres: the connection is broken");
  if (rows_ != nullptr) {
    return errors::Fail("postgres: the connection is busy with an open row stream");
  }
  return {};
}

// The copy gives libpq the terminated string it needs, which a string_view does not promise.
// Refusing NUL also keeps key_ unambiguous, since Prepared uses NUL to end the text there.
errors::Status PgConn::SetText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return errors::Fail("postgres: the statement text holds a NUL byte");
  }
  text_.assign(text);
  return {};
}

// Does not wait for the statement to stop. Its results may still be on the way, so the session is
// given up rather than brought back in step, and the request to the server only ends work nobody
// will read.
errors::Error PgConn::Abort(const errors::Error& why) {
  broken_.store(true);
  if (cancel_) canceller_->Request(cancel_);
  return errors::Wrap("canceling statement", why);
}

// For failures libpq reports on the connection, when there is no result to take the error from.
errors::Error PgConn::LinkFailure() {
  broken_.store(true);
  std::string text = ClientMessage(PQerrorMessage(pg_), secrets_);
  if (text.empty()) text = "connection lost";
  return errors::Error("postgres: " + text);
}

// Turns a failed result into an error such as "ERROR: ... (SQLSTATE 23505)", and marks the session
// broken when the failure ended it.
errors::Error PgConn::ResultError(const PGresult* res) {
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  if (state == nullptr || primary == nullptr) {
    // Made up by libpq itself: the session failed under the statement.
    broken_.store(true);
    std::string text = ClientMessage(PQresultErrorMessage(res), secrets_);
    if (text.empty()) text = "connection lost";
    return errors::Error("postgres: " + text);
  }
  // The plain severity field may be translated to the server's language, and the comparison with
  // FATAL and PANIC would then miss; it serves only where the untranslated one is absent.
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const std::string_view sev = severity != nullptr ? severity : "ERROR";
  // FATAL and PANIC end the session on the server's side.
  if (sev == "FATAL" || sev == "PANIC" || PQstatus(pg_) == CONNECTION_BAD) broken_.store(true);
  std::string message;
  message.append(sev).append(": ").append(primary).append(" (SQLSTATE ").append(state).append(")");
  // The detail carries the SQLSTATE separately, which is what RetryAfterStale looks at.
  return errors::Error::WithDetail(message, ServerError{state, 0, message});
}

// Returns once PQgetResult can be called without blocking. Every error return leaves the session
// broken, so callers need not drain after one.
errors::Status PgConn::Await(const ctx::Context& ctx, Watch& watch) {
  for (;;) {
    const int flushed = PQflush(pg_);
    if (flushed < 0) return errors::Fail(LinkFailure());
    if (!PQisBusy(pg_)) return {};
    // Registered at the first real wait, so a result already buffered costs nothing. The caller
    // owns the watch, and one registration serves all the waits of its statement.
    if (!watch) watch.emplace(ctx.OnCancel([fd = wake_fd_] { SignalWake(fd); }));
    const auto deadline = ctx.Deadline();
    // Input is watched even while sending, since the server may stop reading until its own output
    // is taken. POLLOUT is asked for only with unsent data; a socket is nearly always writable,
    // and the loop would otherwise spin.
    const auto events = static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0));
    switch (WaitSocket(PQsocket(pg_), events, wake_fd_, deadline)) {
      case WaitOutcome::kFailed:
        broken_.store(true);
        return errors::Fail(std::string("postgres: waiting for the server: ") +
                            std::system_category().message(errno));
      case WaitOutcome::kWoken:
      case WaitOutcome::kTimedOut:
        if (auto err = ctx.Err()) return errors::Fail(Abort(*err));
        // The deadline timer may run a moment behind the clock.
        if (deadline && Clock::now() >= *deadline)
          return errors::Fail(Abort(ctx::ErrDeadlineExceeded));
        break;  // a signal left over from an earlier context
      case WaitOutcome::kReady:
        if (PQconsumeInput(pg_) == 0) return errors::Fail(LinkFailure());
        break;
    }
  }
}

// A null PgResult is success and means the statement has ended; callers must tell it from an
// error.
errors::Result<PgResult> PgConn::NextResult(const ctx::Context& ctx, Watch& watch) {
  if (auto st = Await(ctx, watch); !st) return errors::Fail(st.error());
  return PgResult(PQgetResult(pg_));
}

// Discards what is left of a statement, so that the session can take the next one.
errors::Status PgConn::Drain(const ctx::Context& ctx, Watch& watch) {
  for (;;) {
    auto res = NextResult(ctx, watch);
    if (!res) return errors::Fail(res.error());
    if (!*res) return {};
    if (IsCopy(PQresultStatus(res->get()))) {
      broken_.store(true);
      return errors::Fail("postgres: COPY is not supported");
    }
  }
}

// Reads to the null result even after a failure, keeping the first error and leaving the session
// usable. With several statements in one text the count and tag are the last one's: an INSERT of 2
// rows and then a DELETE of 5 give 5 and "DELETE 5".
errors::Result<std::int64_t> PgConn::Collect(const ctx::Context& ctx, Watch& watch,
                                             std::string* tag, PgResult* first) {
  std::int64_t rows = 0;
  std::optional<errors::Error> failure;
  for (;;) {
    auto res = NextResult(ctx, watch);
    if (!res) return errors::Fail(res.error());
    if (!*res) break;
    PGresult* r = res->get();
    switch (PQresultStatus(r)) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
        rows = CommandRows(r);
        if (tag != nullptr) *tag = PQcmdStatus(r);
        // Only the first successful result is kept, and its ownership moves to the caller; r must
        // not be freed here.
        if (first != nullptr && !*first) *first = std::move(*res);
        break;
      case PGRES_EMPTY_QUERY:
      case PGRES_PIPELINE_ABORTED:  // a pipelined statement skipped after an earlier failure
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        broken_.store(true);
        return errors::Fail("postgres: COPY is not supported");
      case PGRES_PIPELINE_SYNC:
        // Collect expects no sync mark, so meeting one means the place in the result sequence is
        // lost.
        broken_.store(true);
        return errors::Fail("postgres: unexpected result in a batch");
      default:
        if (!failure) failure = ResultError(r);
        break;
    }
  }
  if (failure) return errors::Fail(*failure);
  return rows;
}

// Sends the text without parameters, which lets it hold several statements, and returns the
// command tag of the last. Commit depends on that tag.
errors::Result<std::string> PgConn::Simple(const ctx::Context& ctx, std::string_view text) {
  if (auto st = Ready(ctx); !st) return errors::Fail(st.error());
  if (auto st = SetText(text); !st) return errors::Fail(st.error());
  if (PQsendQuery(pg_, text_.c_str()) == 0) return errors::Fail(LinkFailure());
  Watch watch;
  std::string tag;
  if (auto done = Collect(ctx, watch, &tag); !done) return errors::Fail(done.error());
  return tag;
}

// --- statements ---------------------------------------------------------------

errors::Result<const StatementCache::Statement*> PgConn::Prepared(const ctx::Context& ctx,
                                                                 Watch& watch) {
  // The key is the text, a NUL and one mark per parameter, because the parameter types are fixed
  // when a statement is prepared. "SELECT $1" with a bytes argument ends in b, with any other in a
  // dot, and the two are prepared separately.
  key_.assign(text_);
  key_.push_back('\0');
  for (int i = 0; i < params_.Count(); ++i)
    key_.push_back(params_.Types()[i] == oid::kBytea ? 'b' : '.');
  if (const auto* found = cache_.Find(key_)) return found;

  StatementCache::Statement statement{cache_.NewName()};
  if (PQsendPrepare(pg_, statement.name.c_str(), text_.c_str(), params_.Count(), params_.Types()) == 0) {
    return errors::Fail(LinkFailure());
  }
  if (auto done = Collect(ctx, watch); !done) return errors::Fail(done.error());
  auto binary = BinaryResults(ctx, watch, statement.name);
  if (!binary) return errors::Fail(binary.error());
  statement.binary_results = *binary;
  if (auto evicted = cache_.Add(key_, std::move(statement))) Deallocate(ctx, watch, *evicted);
  // Looked up again because the statement was moved into the cache. The pointer belongs to the
  // cache, so SendStatement copies what it needs.
  return cache_.Find(key_);
}

// libpq takes one result format for the whole statement, so a single column without a reader turns
// all of them to text. A statement with no columns answers true, which changes nothing as there
// are no values to read.
errors::Result<bool> PgConn::BinaryResults(const ctx::Context& ctx, Watch& watch, const std::string& name) {
  if (!binary_allowed_) return false;
  if (PQsendDescribePrepared(pg_, name.c_str()) == 0) return errors::Fail(LinkFailure());
  PgResult described;
  if (auto done = Collect(ctx, watch, nullptr, &described); !done) return errors::Fail(done.error());
  if (!described) return false;
  for (int c = 0; c < PQnfields(described.get()); ++c) {
    auto kind = KindOf(ctx, watch, PQftype(described.get(), c));
    if (!kind) return errors::Fail(kind.error());
    if (*kind == BinaryKind::kNone) return false;
  }
  return true;
}

// Sends a query only for an extension type not met before on this session. It must run between
// statements, with earlier results fully read, and it leaves text_ and key_ alone because the
// statement being prepared still needs them.
errors::Result<BinaryKind> PgConn::KindOf(const ctx::Context& ctx, Watch& watch, Oid type) {
  if (const BinaryKind fixed = BinaryKindOf(type); fixed != BinaryKind::kNone || type < oid::kFirstNormal) {
    return fixed;
  }
  if (auto it = extension_kinds_.find(type); it != extension_kinds_.end()) return it->second;
  // The OID is a number the server gave: nothing outside goes into the text.
  const std::string query =
      "SELECT typname, typsend::text FROM pg_catalog.pg_type WHERE oid = " + std::to_string(type);
  if (PQsendQuery(pg_, query.c_str()) == 0) return errors::Fail(LinkFailure());
  PgResult found;
  if (auto done = Collect(ctx, watch, nullptr, &found); !done) return errors::Fail(done.error());
  BinaryKind kind = BinaryKind::kNone;
  // No row, as for a type dropped meanwhile, leaves kNone, and the column is read as text.
  if (found && PQntuples(found.get()) == 1 && PQnfields(found.get()) == 2) {
    const std::string_view type_name = PQgetvalue(found.get(), 0, 0);
    const std::string_view send = PQgetvalue(found.get(), 0, 1);
    // pgvector's type, by its name and its send function (schema-qualified
    // when the extension's schema is off the search path).
    if (type_name == "vector" && (send == "vector_send" || send.ends_with(".vector_send"))) {
      kind = BinaryKind::kVector;
    }
  }
  // kNone is remembered too, so an unreadable type is looked up once and not at every prepare.
  extension_kinds_.emplace(type, kind);
  return kind;
}

// Answers without using the link, from what KindOf has found so far; an extension type not yet
// looked up gives kNone.
BinaryKind PgConn::KnownKind(Oid type) const {
  if (const BinaryKind fixed = BinaryKindOf(type); fixed != BinaryKind::kNone) return fixed;
  auto it = extension_kinds_.find(type);
  return it == extension_kinds_.end() ? BinaryKind::kNone : it->second;
}

// Returns nothing because callers may go on regardless: if the link itself failed, broken_ is set
// and the next send or check sees it.
void PgConn::Deallocate(const ctx::Context& ctx, Watch& watch, const std::string& name) {
  // A failure here (say, inside a failed transaction) only leaves the
  // statement on the server until the session ends.
  const std::string text = "DEALLOCATE " + name;
  if (PQsendQuery(pg_, text.c_str()) == 0) {
    (void)LinkFailure();
    return;
  }
  (void)Collect(ctx, watch);
}

errors::Status PgConn::SendStatement(const ctx::Context& ctx, Watch& watch, bool single_row) {
  int sent = 0;
  // Both are reset first, as Prepared can fail and leave them. An empty name_ tells
  // RetryAfterStale that no prepared statement was sent.
  name_.clear();
  binary_results_ = false;
  if (cache_.Enabled()) {
    auto prepared = Prepared(ctx, watch);
    if (!prepared) return errors::Fail(prepared.error());
    // A copy, since RetryAfterStale needs the name after it has dropped the cache entry.
    name_ = (*prepared)->name;
    binary_results_ = (*prepared)->binary_results;
    sent = PQsendQueryPrepared(pg_, name_.c_str(), params_.Count(), params_.Values(),
                               params_.Lengths(), params_.Formats(), binary_results_ ? 1 : 0);
  } else {
    // With nothing described beforehand the column types are unknown, so results are asked for as
    // text.
    sent = PQsendQueryParams(pg_, text_.c_str(), params_.Count(), params_.Types(), params_.Values(),
                             params_.Lengths(), params_.Formats(), 0);
  }
  if (sent == 0) return errors::Fail(LinkFailure());
  // Should it not take, the rows simply arrive in one result.
  if (single_row) (void)PQsetSingleRowMode(pg_);
  return {};
}

// Decides whether a failed statement may be sent once more, and removes the stale entry so that
// the next SendStatement prepares afresh. Both errors it accepts arise before the statement runs,
// so nothing is done twice. The earlier results must be read to their end, as Deallocate sends a
// command.
bool PgConn::RetryAfterStale(const ctx::Context& ctx, Watch& watch, const errors::Error& err) {
  if (name_.empty() || Broken()) return false;
  const auto* server = err.As<ServerError>();
  if (server == nullptr) return false;
  // The quoted name must be ours: a caller's own EXECUTE of a missing statement gives the same
  // SQLSTATE.
  if (server->sqlstate == "26000" && server->message.find('"' + name_ + '"') != std::string::npos) {
    // Our statements were dropped (DISCARD ALL, DEALLOCATE ALL): all of them.
    cache_.Clear();
  } else if (server->sqlstate == "0A000" &&
             server->message.find("cached plan must not change result type") != std::string::npos) {
    cache_.Remove(key_);
    Deallocate(ctx, watch, name_);
  } else {
    return false;
  }
  // Inside a transaction the error has already aborted it, and a second try would only be refused;
  // the caller gets the first error instead.
  return !Broken() && PQtransactionStatus(pg_) == PQTRANS_IDLE;
}

// --- Conn ---------------------------------------------------------------------

errors::Status PgConn::Setup(const ctx::Context& ctx) {
  // Times are read as UTC and in the one output form the codec reads;
  // floats come back in their shortest exact form.
  return ExecScript(ctx,
                    "SET TimeZone = 'UTC'; SET DateStyle = 'ISO, MDY'; "
                    "SET bytea_output = 'hex'; SET extra_float_digits = 3");
}

// A full round trip that goes through Ready, so it also fails while a row stream is open.
errors::Status PgConn::Ping(const ctx::Context& ctx) {
  if (auto done = Simple(ctx, ""); !done) return errors::Fail(done.error());
  return {};
}

// Binds once; a retry sends the same text_ and params_ again. Rows the statement returns are read
// and dropped, and only their count comes back.
errors::Result<std::int64_t> PgConn::Exec(const ctx::Context& ctx, std::string_view query,
                                          std::span<const Value> args) {
  if (auto st = Ready(ctx); !st) return errors::Fail(st.error());
  if (auto st = SetText(query); !st) return errors::Fail(st.error());
  if (auto st = params_.Bind(args); !st) return errors::Fail(st.error());
  Watch watch;
  for (int attempt = 0;; ++attempt) {
    if (auto st = SendStatement(ctx, watch, false); !st) return errors::Fail(st.error());
    auto done = Collect(ctx, watch);
    // One retry at most, so a statement that goes stale again reports its error instead of
    // looping.
    if (!done && attempt == 0 && RetryAfterStale(ctx, watch, done.error())) continue;
    return done;
  }
}

// Waits for the first result before returning, so errors in the statement itself appear here and
// not at the first read of the stream.
errors::Result<std::unique_ptr<RowSource>> PgConn::Query(const ctx::Context& ctx,
                                                         std::string_view query,
                                                         std::span<const Value> args) {
  if (auto st = Ready(ctx); !st) return errors::Fail(st.error());
  if (auto st = SetText(query); !st) return errors::Fail(st.error());
  if (auto st = params_.Bind(args); !st) return errors::Fail(st.error());
  // Made before sending because it holds the watch, which has to last as long as the rows are
  // read.
  auto rows = std::make_unique<PgRows>(*this, ctx);
  // Until the stream is handed out it must not drain the session on its way
  // out: what could be drained has been, and a broken session is not read.
  const auto fail = [&](errors::Error err) {
    rows->End();
    return errors::Fail(std::move(err));
  };
  for (int attempt = 0;; ++attempt) {
    if (auto st = SendStatement(ctx, rows->watch_, true); !st) return fail(st.error());
    auto first = NextResult(ctx, rows->watch_);
    if (!first) return fail(first.error());
    if (!*first) {  // nothing at all
      rows->End();
      return std::unique_ptr<RowSource>(std::move(rows));
    }
    PGresult* r = first->get();
    switch (PQresultStatus(r)) {
      case PGRES_SINGLE_TUPLE:
      case PGRES_TUPLES_OK:  // no rows, or rows in one result
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY: {
        // The stream reads on from here, up to the end of the statement.
        rows->Describe(r);
        rows->current_ = std::move(*first);
        // A borrowed pointer, as the caller owns the stream. While it is set, Ready refuses other
        // statements.
        rows_ = rows.get();
        return std::unique_ptr<RowSource>(std::move(rows));
      }
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        broken_.store(true);
        return fail(errors::Error("postgres: COPY is not supported"));
      default: {
        errors::Error err = ResultError(r);
        // The end of the failed statement is still unread, and RetryAfterStale may send a
        // DEALLOCATE, which libpq would refuse until then.
        if (auto st = Drain(ctx, rows->watch_); !st) return fail(st.error());
        if (attempt == 0 && RetryAfterStale(ctx, rows->watch_, err)) continue;
        return fail(err);
      }
    }
  }
}

// Unless the script has transaction commands of its own, the server runs it as one transaction,
// and a failure undoes the statements before it.
errors::Status PgConn::ExecScript(const ctx::Context& ctx, std::string_view script) {
  if (auto done = Simple(ctx, script); !done) return errors::Fail(done.error());
  return {};
}

errors::Status PgConn::Begin(const ctx::Context& ctx) {
  if (auto done = Simple(ctx, "BEGIN"); !done) return errors::Fail(done.error());
  return {};
}

errors::Status PgConn::Commit(const ctx::Context& ctx) {
  auto tag = Simple(ctx, "COMMIT");
  if (!tag) return errors::Fail(tag.error());
  // COMMIT of a transaction that had failed succeeds, rolling back.
  if (*tag == "ROLLBACK") {
    // Reported as a failure so that the caller does not take its writes as stored. The session
    // itself stays usable.
    return errors::Fail("postgres: commit rolled back: the transaction had failed");
  }
  return {};
}

// Ready applies here too: with a context already cancelled nothing is sent and the transaction
// stays open, so the caller must pass a live one.
errors::Status PgConn::Rollback(const ctx::Context& ctx) {
  if (auto done = Simple(ctx, "ROLLBACK"); !done) return errors::Fail(done.error());
  return {};
}

}  // namespace ovrin::sql::postgres
