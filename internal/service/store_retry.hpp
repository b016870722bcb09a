#pragma once

// An accepted write stored again after the database dropped or refused its
// connection for a while (a restart, a fail-over, a stall that ended with
// the connection cut), so that what the client was told is kept is kept.

#include <chrono>

#include "internal/domain/types.hpp"
#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/repository/repository.hpp"
#include "internal/service/options.hpp"

namespace ovrin::service {

// Whether a failed store may succeed when made again unchanged: the link to
// the server failed (no answer, connection cut or refused), or the server
// said it is shutting down, starting up, out of connections, or chose this
// transaction as a deadlock's victim. A refusal of the row itself (a
// constraint, bad data) or the end of ctx is final.
bool transientStoreFailure(const errors::Error& err);

// Whether m may already be stored when CreateWithRetry begins: a caller's
// own earlier attempt (a multi-row insert) failed in a way that may have
// lost the answer of a commit that went through.
enum class EarlierAttempt { kNone, kMayHaveStored };

// Creates m, and again after a pause (doubling up to retry.maxPause) while
// the failure is transient, ctx has not ended and retry.within has not
// passed since the first attempt. A retry that finds m's ID taken by a row
// holding m's content means an earlier attempt was stored although its
// answer was lost: that counts as stored. The last failure otherwise; an ID
// taken at the first attempt, or by another row, stays a duplicate key.
errors::Status CreateWithRetry(const ctx::Context& ctx, repository::MemoryRepo& repo, const domain::Memory& m,
                               const StoreRetry& retry, EarlierAttempt earlier = EarlierAttempt::kNone);

}  // namespace ovrin::service
