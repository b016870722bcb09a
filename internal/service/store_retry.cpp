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

namespace {

enum class Found { kOurs, kOther, kUnknown };

// Whether the row holding m's ID is m as this write sent it (the IDs are
// random, so another row under it would be a fault of its own).
Found whoseRow(const ctx::Context& ctx, repository::MemoryRepo& repo, const domain::Memory& m,
               errors::Error& readErr) {
  auto row = repo.GetByID(ctx, m.ID);
  if (!row) {
    if (errors::Is(row.error(), domain::ErrNotFound)) return Found::kOther;  // gone again: not ours to claim
    readErr = row.error();
    return Found::kUnknown;
  }
  return row->Content == m.Content && row->AgentID == m.AgentID ? Found::kOurs : Found::kOther;
}

}  // namespace

errors::Status CreateWithRetry(const ctx::Context& ctx, repository::MemoryRepo& repo, const domain::Memory& m,
                               const StoreRetry& retry, EarlierAttempt earlier) {
  const auto giveUpAt = ctx::Clock::now() + retry.within;
  auto pause = std::chrono::duration_cast<ctx::Clock::duration>(retry.firstPause);
  const auto maxPause = std::chrono::duration_cast<ctx::Clock::duration>(retry.maxPause);
  // Set once an attempt may have committed without saying so.
  bool mayBeStored = earlier == EarlierAttempt::kMayHaveStored;
  for (int attempt = 1;; ++attempt) {
    errors::Status stored = repo.Create(ctx, m);
    if (!stored && mayBeStored && errors::Is(stored.error(), domain::ErrDuplicateKey)) {
      errors::Error readErr("");
      switch (whoseRow(ctx, repo, m, readErr)) {
        case Found::kOurs:
          stored = {};
          break;
        case Found::kOther:
          return stored;
        case Found::kUnknown:
          // Could not tell: asked again, the insert finds the row again.
          stored = errors::Fail(errors::Wrap("create memory: read back", readErr));
          break;
      }
    }
    if (stored) {
      if (attempt > 1 || earlier == EarlierAttempt::kMayHaveStored) {
        log::Default().Info("memory stored after retrying", {{"memory_id", m.ID}, {"attempts", attempt}});
      }
      return {};
    }
    const errors::Error& err = stored.error();
    if (!transientStoreFailure(err) || ctx.Done()) return stored;
    mayBeStored = true;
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
