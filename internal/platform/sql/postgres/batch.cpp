#include "internal/platform/sql/postgres/conn.hpp"
#include "internal/platform/sql/errors.hpp"

namespace ovrin::sql::postgres {

// The lists go out in one pipeline closed by a single sync, so the server
// runs them back to back without waiting on the network between them. Up to
// the sync they share one implicit transaction: outside a transaction block
// a failure undoes the lists before it as well, and the lists after it are
// skipped; inside a block, the failure aborts the block as any failed
// statement does.
errors::Result<std::vector<std::int64_t>> PgConn::ExecBatch(
    const ctx::Context& ctx, std::string_view query,
    std::span<const std::vector<Value>> arg_lists) {
  if (auto st = Ready(ctx); !st) return errors::Fail(st.error());
  if (auto st = SetText(query); !st) return errors::Fail(st.error());
  if (arg_lists.empty()) return std::vector<std::int64_t>{};

  const auto numbered = [](std::size_t i, const errors::Error& err) { return BatchError(i, false, err); };
  // One statement serves every list, so a parameter travels as bytea when
  // any list has bytes in its place. Lists are checked before anything is
  // sent, as a pipeline cannot be taken back half-way.
  batch_types_.assign(arg_lists[0].size(), oid::kUnknown);
  for (std::size_t i = 0; i < arg_lists.size(); ++i) {
    const auto& list = arg_lists[i];
    if (auto st = Params::Check(list); !st) return errors::Fail(numbered(i, st.error()));
    for (std::size_t k = 0; k < list.size() && k < batch_types_.size(); ++k) {
      if (Params::TypeOf(list[k]) == oid::kBytea) batch_types_[k] = oid::kBytea;
    }
  }

  Watch watch;
  for (int attempt = 0;; ++attempt) {
    name_.clear();
    if (cache_.Enabled()) {
      if (auto st = params_.Bind(arg_lists[0], batch_types_); !st) return errors::Fail(st.error());
      auto prepared = Prepared(ctx, watch);
      if (!prepared) {
        if (Broken()) return errors::Fail(prepared.error());
        return errors::Fail(BatchError(0, true, prepared.error()));
      }
      name_ = (*prepared)->name;
    }

    if (PQenterPipelineMode(pg_) == 0) return errors::Fail(LinkFailure());
    for (const auto& list : arg_lists) {
      if (auto st = params_.Bind(list, batch_types_); !st) return errors::Fail(st.error());
      const int sent =
          name_.empty()
              ? PQsendQueryParams(pg_, text_.c_str(), params_.Count(), params_.Types(),
                                  params_.Values(), params_.Lengths(), params_.Formats(), 0)
              : PQsendQueryPrepared(pg_, name_.c_str(), params_.Count(), params_.Values(),
                                    params_.Lengths(), params_.Formats(), 0);
      if (sent == 0) return errors::Fail(LinkFailure());
    }
    if (PQpipelineSync(pg_) == 0) return errors::Fail(LinkFailure());

    std::vector<std::int64_t> counts(arg_lists.size(), 0);
    std::optional<errors::Error> failure;
    std::size_t failed_at = 0;
    for (std::size_t i = 0; i < arg_lists.size(); ++i) {
      // Each list's results end with a null; a list skipped after a failure
      // yields PGRES_PIPELINE_ABORTED in place of its result. A server error
      // is kept and the rest drained; anything else leaves the session broken.
      auto rows = Collect(ctx, watch, nullptr);
      if (rows) {
        counts[i] = *rows;
      } else if (broken_.load()) {
        return errors::Fail(numbered(i, rows.error()));
      } else if (!failure) {
        failure = rows.error();
        failed_at = i;
      }
    }
    auto sync = NextResult(ctx, watch);
    if (!sync) return errors::Fail(sync.error());
    if (!*sync || PQresultStatus(sync->get()) != PGRES_PIPELINE_SYNC) {
      broken_.store(true);
      return errors::Fail("postgres: a batch ended without its sync");
    }
    sync->reset();
    if (PQexitPipelineMode(pg_) == 0) return errors::Fail(LinkFailure());

    if (failure) {
      if (attempt == 0 && failed_at == 0 && RetryAfterStale(ctx, watch, *failure)) continue;
      return errors::Fail(numbered(failed_at, *failure));
    }
    return counts;
  }
}

}  // namespace ovrin::sql::postgres
