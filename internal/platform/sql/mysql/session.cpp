#include "internal/platform/sql/mysql/session.hpp"

#include <errmsg.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "internal/platform/sql/errors.hpp"

namespace ovrin::sql::mysql::detail {

namespace {

using Clock = std::chrono::steady_clock;

// The coroutine stack each connection's non-blocking calls run on; name
// resolution and TLS run there too.
constexpr std::size_t kAsyncStackSize = std::size_t{256} * 1024;
// How long the side connection sending KILL QUERY may take, and how long a
// polite COM_QUIT may take before the socket is simply shut.
constexpr auto kKillBudget = std::chrono::milliseconds(500);
constexpr auto kCloseBudget = std::chrono::seconds(1);
constexpr const char* kCACertificates = "/etc/ssl/certs/ca-certificates.crt";

// The certificate authorities a verified connection trusts: the PEM bundle
// named by SSL_CERT_FILE (the variable OpenSSL itself honours) when set,
// else the system bundle. A set but unreadable file is still passed on, so
// that the handshake fails instead of trusting something else.
const char* TrustedCAFile() {
  const char* custom = std::getenv("SSL_CERT_FILE");
  if (custom != nullptr && *custom != '\0') return custom;
  return ::access(kCACertificates, R_OK) == 0 ? kCACertificates : nullptr;
}

// Connector/C 3 keeps nothing per thread, but its API asks for
// mysql_thread_init in each thread that uses it and mysql_thread_end before
// that thread exits.
struct ThreadUse {
  ThreadUse() { mysql_thread_init(); }
  ~ThreadUse() { mysql_thread_end(); }
  ThreadUse(const ThreadUse&) = delete;
  ThreadUse& operator=(const ThreadUse&) = delete;
};

errors::Status EnsureLibrary() {
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] { rc = mysql_library_init(0, nullptr, nullptr); });
  if (rc != 0) return errors::Fail("mysql: the client library failed to initialise");
  thread_local ThreadUse use;
  return {};
}

unsigned int CeilSeconds(timeutil::Duration d) {
  const auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return s <= 0 ? 0U : static_cast<unsigned int>(s);
}

void SignalFd(int fd) {
  const std::uint64_t one = 1;
  // A full counter already says "cancelled"; nothing to do on failure.
  [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
}

void DrainFd(int fd) {
  std::uint64_t value = 0;
  [[maybe_unused]] const auto n = ::read(fd, &value, sizeof value);
}

}  // namespace

std::optional<errors::Error> Ended(const ctx::Context& ctx) {
  if (auto err = ctx.Err()) return err;
  if (auto deadline = ctx.Deadline(); deadline && Clock::now() >= *deadline)
    return ctx::ErrDeadlineExceeded;
  return std::nullopt;
}

errors::Error Session::MakeError(unsigned int code, const char* sqlstate, const char* message) {
  const std::string text = message != nullptr ? message : "";
  if (code == 0 || (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) ||
      (code >= CER_MIN_ERROR && code <= CER_MAX_ERROR)) {
    // The client library lost the connection or its state: nothing more can
    // be trusted on this session.
    MarkBroken();
    return errors::Error("mysql: " + (text.empty() ? std::string("unknown client error") : text));
  }
  // The server closing the session from its side.
  if (code == 1053 || code == 1927 || code == 4031) MarkBroken();
  const std::string state = sqlstate != nullptr ? sqlstate : "HY000";
  return errors::Error::WithDetail("Error " + std::to_string(code) + " (" + state + "): " + text,
                                   ServerError{state, code, text});
}

errors::Error Session::ConnError() {
  return MakeError(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_));
}

errors::Error Session::StmtError(MYSQL_STMT* stmt) {
  return MakeError(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

errors::Result<std::shared_ptr<Session>> Session::Connect(const ctx::Context& ctx,
                                                          const Config& cfg, bool setup) {
  const std::string where = "mysql: connect to " + Address(cfg);
  if (auto err = Ended(ctx)) return errors::Fail(errors::Wrap(where, *err));
  if (auto st = EnsureLibrary(); !st) return errors::Fail(st.error());

  // The timeout parameter bounds the whole opening (TCP, TLS, authentication,
  // session set-up), not only the TCP handshake.
  std::optional<ctx::CancelableContext> bounded;
  std::optional<Clock::time_point> own_deadline;
  if (cfg.timeout.count() > 0) {
    own_deadline = Clock::now() + cfg.timeout;
    bounded = ctx::WithDeadline(ctx, *own_deadline);
  }
  const ctx::Context& open_ctx = bounded ? bounded->context : ctx;
  // When a deadline ended the opening, which limit it was is told from the
  // two deadlines themselves (the earlier one), never from which context's
  // timer has fired by now: on a busy machine the timers run late.
  auto failed = [&](const errors::Error& err) {
    const auto caller_deadline = ctx.Deadline();
    if (own_deadline && errors::Is(err, ctx::ErrDeadlineExceeded) &&
        (!caller_deadline || *own_deadline < *caller_deadline)) {
      return errors::Fail(where + ": timed out after " + timeutil::FormatDuration(cfg.timeout));
    }
    return errors::Fail(errors::Wrap(where, err));
  };

  std::shared_ptr<Session> s(new Session(cfg));
  s->cancel_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->cancel_fd_ < 0)
    return errors::Fail(where + ": eventfd: " + std::system_category().message(errno));
  s->mysql_ = mysql_init(nullptr);
  if (s->mysql_ == nullptr) return errors::Fail(where + ": out of memory");
  MYSQL* m = s->mysql_;

  const std::size_t stack = kAsyncStackSize;
  const my_bool no = 0;
  const my_bool yes = 1;
  const unsigned int zero = 0;
  const unsigned int protocol = cfg.net == "unix" ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_NONBLOCK, &stack);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &zero);
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &no);
  if (cfg.timeout.count() > 0) {
    const unsigned int secs = CeilSeconds(cfg.timeout);
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &secs);
  }
  if (cfg.read_timeout.count() > 0) {
    const unsigned int secs = CeilSeconds(cfg.read_timeout);
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &secs);
  }
  if (cfg.write_timeout.count() > 0) {
    const unsigned int secs = CeilSeconds(cfg.write_timeout);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &secs);
  }
  switch (cfg.tls) {
    case TLSMode::kDisabled:
      break;
    case TLSMode::kVerify:
      mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &yes);
      mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
      if (const char* ca = TrustedCAFile(); ca != nullptr) mysql_optionsv(m, MYSQL_OPT_SSL_CA, ca);
      break;
    case TLSMode::kSkipVerify:
      mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &yes);
      mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
      break;
    case TLSMode::kPreferred:
      // Asks for TLS without insisting: a server without it is used in clear.
      mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
      mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
      break;
  }

  const bool unix_socket = cfg.net == "unix";
  const char* host = unix_socket ? "localhost" : cfg.host.c_str();
  const char* socket_path = unix_socket ? cfg.socket.c_str() : nullptr;
  const auto port = static_cast<unsigned int>(unix_socket ? 0 : cfg.port);
  const char* db = cfg.db.empty() ? nullptr : cfg.db.c_str();
  // Scripts may hold several statements; parameterised statements always go
  // through server-side prepared statements, which never accept more than
  // one, so this opens no door to injected statements.
  const unsigned long flags = CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS;
  MYSQL* connected = nullptr;
  auto st = s->Run(
      open_ctx, Phase::kOther, "connect",
      [&] {
        return mysql_real_connect_start(&connected, m, host, cfg.user.c_str(), cfg.password.c_str(),
                                        db, port, socket_path, flags);
      },
      [&](int ready) { return mysql_real_connect_cont(&connected, m, ready); });
  if (!st) return failed(st.error());
  if (connected == nullptr) return failed(s->ConnError());

  if (setup) {
    std::string session_sql = "SET NAMES utf8mb4";
    if (!cfg.collation.empty()) session_sql += " COLLATE " + cfg.collation;
    session_sql += ", time_zone = '+00:00'; SELECT CONNECTION_ID()";
    std::string id;
    if (auto set = s->RunText(open_ctx, Phase::kOther, "session setup", session_sql, &id, nullptr);
        !set) {
      return failed(set.error());
    }
    std::uint64_t parsed = 0;
    auto [ptr, ec] = std::from_chars(id.data(), id.data() + id.size(), parsed);
    s->connection_id_ =
        ec == std::errc() && ptr == id.data() + id.size() ? parsed : mysql_thread_id(m);
  }
  return s;
}

Session::~Session() {
  if (mysql_ != nullptr) {
    if (Broken()) {
      if (const int fd = static_cast<int>(mysql_get_socket(mysql_)); fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    }
    // COM_QUIT lets the server end the session cleanly; a server that does
    // not take it within the budget gets the socket shut instead. A sound
    // session ends with the server's side of it gone, not merely asked to
    // go, so whoever takes its place under a connection limit is not
    // counted beside it.
    const int peer = Broken() ? -1 : ::dup(static_cast<int>(mysql_get_socket(mysql_)));
    auto budget = ctx::WithTimeout(ctx::Context::Background(), kCloseBudget);
    MYSQL* m = mysql_;
    (void)Run(
        budget.context, Phase::kOther, "close", [m] { return mysql_close_start(m); },
        [m](int ready) { return mysql_close_cont(m, ready); });
    mysql_ = nullptr;
    if (peer >= 0) {
      AwaitPeerClose(peer, std::chrono::duration_cast<std::chrono::milliseconds>(kCloseBudget) / 2);
      ::close(peer);
    }
  }
  // mysql_close detached the statements from the connection: closing them
  // now frees their memory without another word to the server.
  for (auto& stmt : lru_) mysql_stmt_close(stmt.handle);
  if (cancel_fd_ >= 0) ::close(cancel_fd_);
}

errors::Status Session::Await(const ctx::Context& ctx, Phase phase, std::string_view what,
                              int status, ContRef cont) {
  // Only a cancellation seen by an earlier call leaves a count to clear; the
  // flag spares every other call a read(2).
  if (cancel_signalled_.exchange(false, std::memory_order_acquire)) DrainFd(cancel_fd_);
  auto registration = ctx.OnCancel([this] {
    cancel_signalled_.store(true, std::memory_order_release);
    SignalFd(cancel_fd_);
  });
  const auto deadline = ctx.Deadline();
  std::optional<errors::Error> interrupted;
  while (status != 0) {
    int ready = MYSQL_WAIT_TIMEOUT;
    if (!interrupted) {
      ready = WaitOnce(ctx, status, deadline, interrupted);
      if (interrupted) {
        Interrupt(phase);
        ready = MYSQL_WAIT_TIMEOUT;
      }
    }
    // After an interruption every wait "times out": the library gives up
    // the call with an error, which leaves its own state consistent.
    status = cont(ready);
  }
  if (interrupted) {
    MarkBroken();
    return errors::Fail(errors::Wrap("mysql: " + std::string(what), *interrupted));
  }
  return {};
}

int Session::WaitOnce(const ctx::Context& ctx, int status,
                      std::optional<Clock::time_point> deadline,
                      std::optional<errors::Error>& interrupted) {
  pollfd fds[2] = {};
  fds[0].fd = static_cast<int>(mysql_get_socket(mysql_));
  if ((status & MYSQL_WAIT_READ) != 0) fds[0].events |= POLLIN;
  if ((status & MYSQL_WAIT_WRITE) != 0) fds[0].events |= POLLOUT;
  if ((status & MYSQL_WAIT_EXCEPT) != 0) fds[0].events |= POLLPRI;
  fds[1].fd = cancel_fd_;
  fds[1].events = POLLIN;

  std::optional<Clock::time_point> library_end;
  if ((status & MYSQL_WAIT_TIMEOUT) != 0) {
    library_end = Clock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql_));
  }
  for (;;) {
    const auto now = Clock::now();
    std::optional<Clock::time_point> end = deadline;
    if (library_end && (!end || *library_end < *end)) end = library_end;
    int timeout_ms = -1;
    if (end) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - now).count();
      timeout_ms = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      interrupted = errors::Error(std::string("poll: ") + std::system_category().message(errno));
      return 0;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      interrupted = ctx.Err().value_or(ctx::ErrCanceled);
      return 0;
    }
    if (n == 0) {
      const auto after = Clock::now();
      if (deadline && after >= *deadline) {
        interrupted = ctx.Err().value_or(ctx::ErrDeadlineExceeded);
        return 0;
      }
      if (library_end && after >= *library_end) return MYSQL_WAIT_TIMEOUT;
      continue;
    }
    const short ev = fds[0].revents;
    int ready = 0;
    if ((ev & (POLLIN | POLLHUP | POLLERR)) != 0) ready |= status & MYSQL_WAIT_READ;
    if ((ev & (POLLOUT | POLLHUP | POLLERR)) != 0) ready |= status & MYSQL_WAIT_WRITE;
    if ((ev & POLLPRI) != 0) ready |= status & MYSQL_WAIT_EXCEPT;
    // POLLNVAL or an event not asked for: let the library look for itself.
    if (ready == 0) ready = status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
    if (ready == 0) ready = MYSQL_WAIT_TIMEOUT;
    return ready;
  }
}

void Session::Interrupt(Phase phase) {
  MarkBroken();
  // The server would otherwise run the statement to its end (holding its
  // locks) even though nobody waits for it any more.
  if (phase == Phase::kStatement && connection_id_ != 0) KillRunningQuery();
  if (const int fd = static_cast<int>(mysql_get_socket(mysql_)); fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void Session::KillRunningQuery() {
  auto budget = ctx::WithTimeout(ctx::Context::Background(), kKillBudget);
  auto killer = Connect(budget.context, cfg_, /*setup=*/false);
  if (!killer) return;
  // Our own session is still open, so its id cannot belong to anyone else.
  (void)(*killer)->RunText(budget.context, Phase::kOther, "kill query",
                           "KILL QUERY " + std::to_string(connection_id_), nullptr, nullptr);
}

bool Session::IdleIntact() {
  if (Broken()) return false;
  // The protocol never has the server speak first between statements; it
  // does only to say why it closes the session (a shutdown, a KILL, the
  // wait_timeout), just before it does.
  if (active_ == nullptr && SocketQuiet(static_cast<int>(mysql_get_socket(mysql_)))) return true;
  MarkBroken();
  return false;
}

errors::Status Session::Check(const ctx::Context& ctx, std::string_view what) {
  if (auto err = Ended(ctx)) return errors::Fail(errors::Wrap("mysql: " + std::string(what), *err));
  if (Broken()) return errors::Fail("mysql: " + std::string(what) + ": the connection is broken");
  if (auto st = EnsureLibrary(); !st) return st;
  if (active_ != nullptr) {
    ActiveResult* r = active_;
    active_ = nullptr;
    if (auto st = r->Discard(ctx); !st) return st;
  }
  return {};
}

errors::Status Session::RunText(const ctx::Context& ctx, Phase phase, std::string_view what,
                                std::string_view text, std::string* first, std::int64_t* affected) {
  MYSQL* m = mysql_;
  int ret = 0;
  auto st = Run(
      ctx, phase, what, [&] { return mysql_real_query_start(&ret, m, text.data(), text.size()); },
      [&](int ready) { return mysql_real_query_cont(&ret, m, ready); });
  if (!st) return st;
  if (ret != 0) return errors::Fail(ConnError());
  bool first_seen = false;
  for (;;) {
    if (mysql_field_count(m) > 0) {
      MYSQL_RES* res = nullptr;
      st = Run(
          ctx, phase, what, [&] { return mysql_store_result_start(&res, m); },
          [&](int ready) { return mysql_store_result_cont(&res, m, ready); });
      if (!st) return st;
      if (res == nullptr) return errors::Fail(ConnError());
      if (first != nullptr && !first_seen) {
        first_seen = true;
        MYSQL_ROW row = mysql_fetch_row(res);
        if (row != nullptr && row[0] != nullptr) *first = row[0];
      }
      mysql_free_result(res);  // a stored result: no network
    } else if (affected != nullptr) {
      const auto n = mysql_affected_rows(m);
      *affected = n == ~0ULL ? 0 : static_cast<std::int64_t>(n);
    }
    if (mysql_more_results(m) == 0) break;
    int next = 0;
    st = Run(
        ctx, phase, what, [&] { return mysql_next_result_start(&next, m); },
        [&](int ready) { return mysql_next_result_cont(&next, m, ready); });
    if (!st) return st;
    if (next > 0) return errors::Fail(ConnError());
    if (next < 0) break;
  }
  return {};
}

errors::Status Session::Ping(const ctx::Context& ctx) {
  if (auto st = Check(ctx, "ping"); !st) return st;
  MYSQL* m = mysql_;
  int ret = 0;
  auto st = Run(
      ctx, Phase::kOther, "ping", [&] { return mysql_ping_start(&ret, m); },
      [&](int ready) { return mysql_ping_cont(&ret, m, ready); });
  if (!st) return st;
  if (ret != 0) {
    auto err = ConnError();
    MarkBroken();
    return errors::Fail(err);
  }
  return {};
}

errors::Status Session::ExecScript(const ctx::Context& ctx, std::string_view script) {
  if (auto st = Check(ctx, "exec script"); !st) return st;
  return RunText(ctx, Phase::kStatement, "exec script", script, nullptr, nullptr);
}

errors::Status Session::Begin(const ctx::Context& ctx) {
  if (auto st = Check(ctx, "begin"); !st) return st;
  return RunText(ctx, Phase::kOther, "begin", "START TRANSACTION", nullptr, nullptr);
}

errors::Status Session::Commit(const ctx::Context& ctx) {
  // A transaction that could not be ended leaves the session inside it: the
  // pool must not hand it out again.
  auto st = Check(ctx, "commit");
  if (st) {
    MYSQL* m = mysql_;
    my_bool ret = 0;
    st = Run(
        ctx, Phase::kOther, "commit", [&] { return mysql_commit_start(&ret, m); },
        [&](int ready) { return mysql_commit_cont(&ret, m, ready); });
    if (st && ret != 0) st = errors::Fail(ConnError());
  }
  if (!st) MarkBroken();
  return st;
}

errors::Status Session::Rollback(const ctx::Context& ctx) {
  auto st = Check(ctx, "rollback");
  if (st) {
    MYSQL* m = mysql_;
    my_bool ret = 0;
    st = Run(
        ctx, Phase::kOther, "rollback", [&] { return mysql_rollback_start(&ret, m); },
        [&](int ready) { return mysql_rollback_cont(&ret, m, ready); });
    if (st && ret != 0) st = errors::Fail(ConnError());
  }
  if (!st) MarkBroken();
  return st;
}

}  // namespace ovrin::sql::mysql::detail
