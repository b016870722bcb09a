#include "internal/platform/sql/postgres/driver.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "internal/platform/sql/postgres/canceller.hpp"
#include "internal/platform/sql/postgres/conn.hpp"
#include "internal/platform/sql/postgres/dsn.hpp"

namespace ovrin::sql::postgres {

namespace {

using Clock = std::chrono::steady_clock;

struct FinishConn {
  void operator()(PGconn* pg) const { PQfinish(pg); }
};

class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

class PgDriver final : public sql::Driver {
 public:
  explicit PgDriver(Options options)
      : options_(options), canceller_(std::make_shared<Canceller>()) {}

  [[nodiscard]] errors::Status CheckDSN(std::string_view dsn) const override {
    if (auto parsed = ParseDSN(dsn); !parsed) return errors::Fail(parsed.error());
    return {};
  }

  errors::Result<std::unique_ptr<Conn>> Open(const ctx::Context& ctx,
                                             std::string_view dsn) override;

 private:
  Options options_;
  std::shared_ptr<Canceller> canceller_;
};

errors::Result<std::unique_ptr<Conn>> PgDriver::Open(const ctx::Context& ctx,
                                                     std::string_view dsn) {
  if (auto st = CheckContext(ctx); !st) return errors::Fail(st.error());
  auto parsed = ParseDSN(dsn);
  if (!parsed) return errors::Fail(parsed.error());
  const auto failure = [&](const char* message) {
    return errors::Fail("postgres: connect: " + ClientMessage(message, parsed->secrets));
  };

  // The whole string is expanded from "dbname"; what follows it overrides.
  const char* const keys[] = {"dbname", "fallback_application_name", "client_encoding", nullptr};
  const char* const values[] = {parsed->text.c_str(), "ovrin-server", "UTF8", nullptr};
  std::unique_ptr<PGconn, FinishConn> pg(PQconnectStartParams(keys, values, 1));
  if (!pg) return errors::Fail("postgres: connect: out of memory");
  if (PQstatus(pg.get()) == CONNECTION_BAD) return failure(PQerrorMessage(pg.get()));

  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0)
    return errors::Fail(std::string("postgres: connect: eventfd: ") +
                        std::system_category().message(errno));
  FdGuard wake_owner(wake_fd);

  // With PQconnectPoll libpq leaves connect_timeout to its caller: it bounds
  // the whole connect here, together with the context's deadline.
  const auto ctx_deadline = ctx.Deadline();
  auto deadline = ctx_deadline;
  bool own_first = false;  // connect_timeout ends the wait before the caller's deadline
  if (parsed->connect_timeout > 0) {
    const auto own = Clock::now() + std::chrono::seconds(parsed->connect_timeout);
    if (!deadline || own < *deadline) {
      deadline = own;
      own_first = true;
    }
  }
  auto registration = ctx.OnCancel([wake_fd] { SignalWake(wake_fd); });

  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK) {
    if (status == PGRES_POLLING_FAILED) return failure(PQerrorMessage(pg.get()));
    const short events = status == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    switch (WaitSocket(PQsocket(pg.get()), events, wake_fd, deadline)) {
      case WaitOutcome::kFailed:
        return errors::Fail(std::string("postgres: connect: waiting for the server: ") +
                            std::system_category().message(errno));
      case WaitOutcome::kWoken:
      case WaitOutcome::kTimedOut: {
        // Which limit ended the wait is told from the deadlines themselves
        // (the earlier one that has passed), not from whether the caller's
        // timer has fired by now, which on a busy machine it may or may not.
        const auto err = ctx.Err();
        if (err && !errors::Is(*err, ctx::ErrDeadlineExceeded)) {
          return errors::Fail(errors::Wrap("postgres: connect", *err));
        }
        const auto now = Clock::now();
        const bool caller_passed = err || (ctx_deadline && now >= *ctx_deadline);
        if (own_first && now >= *deadline) {
          return errors::Fail("postgres: connect: timed out after " +
                              std::to_string(parsed->connect_timeout) + " s (connect_timeout)");
        }
        if (caller_passed) return errors::Fail(errors::Wrap("postgres: connect", ctx::ErrDeadlineExceeded));
        continue;
      }
      case WaitOutcome::kReady:
        break;
    }
    status = PQconnectPoll(pg.get());
  }
  registration.Reset();

  if (PQsetnonblocking(pg.get(), 1) != 0) return failure(PQerrorMessage(pg.get()));
  // Notices (say, "relation already exists, skipping") are not failures and
  // must not reach stderr.
  PQsetNoticeProcessor(
      pg.get(), +[](void*, const char*) {}, nullptr);
  std::shared_ptr<PGcancel> cancel;
  if (PGcancel* c = PQgetCancel(pg.get())) cancel.reset(c, PQfreeCancel);

  PgConn::Parts parts;
  parts.pg = pg.release();
  parts.wake_fd = wake_owner.release();
  parts.cancel = std::move(cancel);
  parts.canceller = canceller_;
  parts.secrets = std::move(parsed->secrets);
  parts.statement_cache = options_.statement_cache;
  parts.binary_results = options_.binary_results;
  auto conn = std::make_unique<PgConn>(std::move(parts));
  if (auto st = conn->Setup(ctx); !st)
    return errors::Fail(errors::Wrap("postgres: connect", st.error()));
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace

std::shared_ptr<sql::Driver> NewDriver() {
  return NewDriver(Options{});
}

std::shared_ptr<sql::Driver> NewDriver(Options options) {
  return std::make_shared<PgDriver>(options);
}

}  // namespace ovrin::sql::postgres
