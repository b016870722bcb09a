#include "internal/service/store_retry.hpp"

#include <algorithm>
#include <string>

#include "internal/domain/errors.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/sql/errors.hpp"

namespace ovrin::service {

bool transientStoreFailure(const errors::Error& err) {
  if (errors::Is(err, ctx::ErrCanceled) || errors::Is(err, ctx::ErrDeadlineExceeded)) return false;
  if (errors::Is(err, domain::ErrValidation) || errors::Is(err, domain::ErrDuplicateKey) ||
      errors::Is(err, domain::ErrConflict) || errors::Is(err, domain::ErrNotFound)) {
    return false;
  }
  // A handle its pool closed stays closed; the next request gets a new one.
  if (errors::Is(err, sql::ErrDBClosed)) return false;
  const auto* server = err.As<sql::ServerError>();
  // No answer from the server at all: the connection failed under the statement.
  if (server == nullptr) return true;
  const std::string& state = server->sqlstate;
  if (state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03" || state == "53300" ||
      state == "40001" || state == "40P01") {
    return true;
  }
  switch (server->mysql_errno) {
    case 1040:  // too many connections
    case 1053:  // server shutdown in progress
    case 1205:  // lock wait timeout
    case 1213:  // deadlock
    case 2002:  // cannot connect (socket)
    case 2003:  // cannot connect (TCP)
    case 2006:  // server has gone away
    case 2013:  // lost connection during query
      return true;
    default:
      return false;
  }
}

errors::Status CreateWithRetry(const ctx::Context& ctx, repository::MemoryRepo& repo, const domain::Memory& m,
                               const StoreRetry& retry) {
  const auto giveUpAt = ctx::Clock::now() + retry.within;
  auto pause = std::chrono::duration_cast<ctx::Clock::duration>(retry.firstPause);
  const auto maxPause = std::chrono::duration_cast<ctx::Clock::duration>(retry.maxPause);
  for (int attempt = 1;; ++attempt) {
    auto stored = repo.Create(ctx, m);
    if (stored || (attempt > 1 && errors::Is(stored.error(), domain::ErrDuplicateKey))) {
      if (attempt > 1) {
        log::Default().Info("memory stored after retrying", {{"memory_id", m.ID}, {"attempts", attempt}});
      }
      return {};
    }
    const errors::Error& err = stored.error();
    if (!transientStoreFailure(err) || ctx.Done()) return stored;
    if (ctx::Clock::now() + pause > giveUpAt) {
      log::Default().Warn("gave up storing memory", {{"memory_id", m.ID}, {"attempts", attempt}, {"err", err}});
      return stored;
    }
    if (attempt == 1) log::Default().Warn("memory store failed, retrying", {{"memory_id", m.ID}, {"err", err}});
    if (!ctx.SleepFor(pause)) return stored;
    pause = std::min(pause * 2, maxPause);
  }
}

}  // namespace ovrin::service
