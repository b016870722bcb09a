// Statements on a session: the per-connection cache of server-side prepared
// statements, execution with bound parameters, and results streamed row by
// row off the wire.

#include <iterator>

#include "internal/platform/sql/errors.hpp"
#include "internal/platform/sql/mysql/session.hpp"

namespace ovrin::sql::mysql::detail {

namespace {

constexpr unsigned int kErUnsupportedPS =
    1295;  // "not supported in the prepared statement protocol"
constexpr unsigned int kErMaxPreparedStmtCount =
    1461;                                        // the server's max_prepared_stmt_count reached
constexpr unsigned int kErNeedReprepare = 1615;  // "Prepared statement needs to be re-prepared"

class EmptyRows final : public RowSource {
 public:
  [[nodiscard]] const std::vector<std::string>& Columns() const override { return columns_; }
  errors::Result<bool> Next() override { return false; }
  [[nodiscard]] const std::vector<Value>& Row() const override { return row_; }
  errors::Status Close() override { return {}; }

 private:
  std::vector<std::string> columns_;
  std::vector<Value> row_;
};

// One execution's result, fetched a row at a time under the context of the
// query that produced it. It keeps the session alive, so it may outlive the
// Conn that made it.
class StmtRows final : public RowSource, public ActiveResult {
 public:
  // The decoder belongs to the statement's cache entry, which cannot be
  // reused or evicted while this result is unread: every other call on the
  // session first discards it.
  StmtRows(std::shared_ptr<Session> session, ctx::Context ctx, MYSQL_STMT* stmt,
           RowDecoder* decoder)
      : session_(std::move(session)),
        ctx_(std::move(ctx)),
        stmt_(stmt),
        decoder_(decoder),
        shape_(decoder->Shape()) {}
  StmtRows(const StmtRows&) = delete;
  StmtRows& operator=(const StmtRows&) = delete;
  ~StmtRows() override { (void)Close(); }

  errors::Status Bind() {
    if (mysql_stmt_bind_result(stmt_, decoder_->Binds()) != 0) {
      return errors::Fail(session_->StmtError(stmt_));
    }
    return {};
  }

  [[nodiscard]] const std::vector<std::string>& Columns() const override { return shape_->names; }
  [[nodiscard]] const std::vector<Value>& Row() const override { return row_; }

  errors::Result<bool> Next() override {
    if (discarded_) {
      return errors::Fail(
          "mysql: rows discarded: the connection ran another statement before they were read");
    }
    if (done_) return false;
    if (auto err = Ended(ctx_)) {
      // Rows are left on the wire: the session cannot run anything else.
      session_->MarkBroken();
      Finish();
      return errors::Fail(errors::Wrap("mysql: fetch", *err));
    }
    int ret = 0;
    auto st = session_->Run(
        ctx_, Phase::kStatement, "fetch", [&] { return mysql_stmt_fetch_start(&ret, stmt_); },
        [&](int ready) { return mysql_stmt_fetch_cont(&ret, stmt_, ready); });
    if (!st) {
      Finish();
      return errors::Fail(st.error());
    }
    if (ret == MYSQL_NO_DATA) {
      auto rest = session_->DrainStatement(ctx_, stmt_, false);
      Finish();
      if (!rest) return errors::Fail(rest.error());
      return false;
    }
    if (ret != 0 && ret != MYSQL_DATA_TRUNCATED) {
      // An error packet ends the result.
      auto err = session_->StmtError(stmt_);
      Finish();
      return errors::Fail(err);
    }
    if (auto decoded = decoder_->Decode(stmt_, row_); !decoded) {
      (void)Close();
      return errors::Fail(decoded.error());
    }
    return true;
  }

  errors::Status Close() override { return DiscardRest(ctx_); }

  // The session runs another statement while this result is unread.
  errors::Status Discard(const ctx::Context& ctx) override {
    discarded_ = !done_;
    return DiscardRest(ctx);
  }

 private:
  errors::Status DiscardRest(const ctx::Context& ctx) {
    if (done_) return {};
    errors::Status st;
    if (session_->Broken()) {
      // Nothing more can be read: the session will be dropped, not reused.
    } else if (auto err = Ended(ctx)) {
      session_->MarkBroken();
      st = errors::Fail(errors::Wrap("mysql: discard rows", *err));
    } else {
      st = session_->DrainStatement(ctx, stmt_, true);
    }
    Finish();
    return st;
  }

  void Finish() {
    done_ = true;
    if (session_->Active() == this) session_->SetActive(nullptr);
  }

  std::shared_ptr<Session> session_;
  ctx::Context ctx_;
  MYSQL_STMT* stmt_;
  RowDecoder* decoder_;
  std::shared_ptr<const ResultShape> shape_;
  std::vector<Value> row_;
  bool done_ = false;
  bool discarded_ = false;
};

}  // namespace

errors::Status Session::CloseStmt(const ctx::Context& ctx, MYSQL_STMT* handle) {
  my_bool ret = 0;
  auto st = Run(
      ctx, Phase::kOther, "close statement", [&] { return mysql_stmt_close_start(&ret, handle); },
      [&](int ready) { return mysql_stmt_close_cont(&ret, handle, ready); });
  if (!st) return st;
  if (ret != 0) {
    // The handle is freed whatever happened; a failure here is the network's.
    MarkBroken();
    return errors::Fail("mysql: closing a cached statement failed");
  }
  return {};
}

errors::Status Session::Evict(const ctx::Context& ctx, std::list<Stmt>::iterator it) {
  MYSQL_STMT* handle = it->handle;
  cache_.erase(std::string_view(it->query));
  lru_.erase(it);
  return CloseStmt(ctx, handle);
}

errors::Result<Stmt*> Session::Prepare(const ctx::Context& ctx, std::string_view query) {
  if (auto it = cache_.find(query); it != cache_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return &*it->second;
  }
  while (lru_.size() >= kStmtCacheSize) {
    if (auto st = Evict(ctx, std::prev(lru_.end())); !st) return errors::Fail(st.error());
  }
  for (int attempt = 0;; ++attempt) {
    MYSQL_STMT* handle = mysql_stmt_init(mysql_);
    if (handle == nullptr) return errors::Fail(ConnError());
    int ret = 0;
    auto st = Run(
        ctx, Phase::kStatement, "prepare",
        [&] { return mysql_stmt_prepare_start(&ret, handle, query.data(), query.size()); },
        [&](int ready) { return mysql_stmt_prepare_cont(&ret, handle, ready); });
    if (!st || ret != 0) {
      std::optional<errors::Error> err;
      if (!st) {
        err = st.error();
      } else {
        err = StmtError(handle);
      }
      mysql_stmt_close(handle);  // never prepared: nothing to tell the server
      // The server's limit on prepared statements is shared by all its
      // sessions; ours give theirs back and try once more.
      if (MySQLErrorNumber(*err) == kErMaxPreparedStmtCount && attempt == 0 && !lru_.empty()) {
        while (!lru_.empty()) {
          if (auto ev = Evict(ctx, std::prev(lru_.end())); !ev) return errors::Fail(ev.error());
        }
        continue;
      }
      return errors::Fail(*err);
    }
    lru_.push_front(Stmt{std::string(query), handle, nullptr, nullptr});
    cache_.emplace(std::string_view(lru_.front().query), lru_.begin());
    return &lru_.front();
  }
}

errors::Status Session::Execute(const ctx::Context& ctx, Stmt& stmt, std::span<const Value> args) {
  MYSQL_STMT* h = stmt.handle;
  const unsigned long expected = mysql_stmt_param_count(h);
  if (expected != args.size()) {
    return errors::Fail("mysql: the statement takes " + std::to_string(expected) + " arguments, " +
                        std::to_string(args.size()) + " given");
  }
  if (expected > 0 && mysql_stmt_bind_param(h, params_.Bind(args)) != 0) {
    return errors::Fail(StmtError(h));
  }
  int ret = 0;
  auto st = Run(
      ctx, Phase::kStatement, "exec", [&] { return mysql_stmt_execute_start(&ret, h); },
      [&](int ready) { return mysql_stmt_execute_cont(&ret, h, ready); });
  if (!st) return st;
  if (ret != 0) return errors::Fail(StmtError(h));
  return {};
}

errors::Result<Stmt*> Session::PrepareAndExecute(const ctx::Context& ctx, std::string_view query,
                                                 std::span<const Value> args) {
  for (int attempt = 0;; ++attempt) {
    auto stmt = Prepare(ctx, query);
    if (!stmt) return stmt;
    auto st = Execute(ctx, **stmt, args);
    if (st) return stmt;
    if (attempt == 0 && !Broken() && MySQLErrorNumber(st.error()) == kErNeedReprepare) {
      if (auto it = cache_.find(query); it != cache_.end()) {
        if (auto ev = Evict(ctx, it->second); !ev) return errors::Fail(ev.error());
      }
      continue;
    }
    return errors::Fail(st.error());
  }
}

std::int64_t Session::AffectedRows(MYSQL_STMT* stmt) const {
  const unsigned long long n = mysql_stmt_affected_rows(stmt);
  return n == ~0ULL ? 0 : static_cast<std::int64_t>(n);
}

errors::Status Session::DrainStatement(const ctx::Context& ctx, MYSQL_STMT* stmt,
                                       bool rows_pending) {
  for (;;) {
    const unsigned int columns = mysql_stmt_field_count(stmt);
    if (rows_pending && columns > 0) {
      // Rebinding between fetches is allowed; the rows are read and dropped.
      RowDecoder scratch(ResultShape::Of(stmt->fields, columns), false);
      if (mysql_stmt_bind_result(stmt, scratch.Binds()) != 0) return errors::Fail(StmtError(stmt));
      for (;;) {
        int ret = 0;
        auto st = Run(
            ctx, Phase::kStatement, "discard rows",
            [&] { return mysql_stmt_fetch_start(&ret, stmt); },
            [&](int ready) { return mysql_stmt_fetch_cont(&ret, stmt, ready); });
        if (!st) return st;
        if (ret == MYSQL_NO_DATA) break;
        if (ret != 0 && ret != MYSQL_DATA_TRUNCATED) return errors::Fail(StmtError(stmt));
      }
    }
    if (mysql_stmt_more_results(stmt) == 0) return {};
    int next = 0;
    auto st = Run(
        ctx, Phase::kStatement, "next result",
        [&] { return mysql_stmt_next_result_start(&next, stmt); },
        [&](int ready) { return mysql_stmt_next_result_cont(&next, stmt, ready); });
    if (!st) return st;
    if (next > 0) return errors::Fail(StmtError(stmt));
    if (next < 0) return {};
    rows_pending = true;
  }
}

errors::Result<std::int64_t> Session::Exec(const ctx::Context& ctx, std::string_view query,
                                           std::span<const Value> args) {
  if (auto st = Check(ctx, "exec"); !st) return errors::Fail(st.error());
  auto stmt = PrepareAndExecute(ctx, query, args);
  if (!stmt) {
    // A few statements (some DDL) exist only in the text protocol.
    if (args.empty() && !Broken() && MySQLErrorNumber(stmt.error()) == kErUnsupportedPS) {
      std::int64_t affected = 0;
      if (auto st = RunText(ctx, Phase::kStatement, "exec", query, nullptr, &affected); !st) {
        return errors::Fail(st.error());
      }
      return affected;
    }
    return errors::Fail(stmt.error());
  }
  MYSQL_STMT* h = (*stmt)->handle;
  const std::int64_t affected = AffectedRows(h);
  const bool rows = mysql_stmt_field_count(h) > 0;
  if (rows || mysql_stmt_more_results(h) != 0) {
    if (auto st = DrainStatement(ctx, h, rows); !st) return errors::Fail(st.error());
  }
  return affected;
}

errors::Result<std::unique_ptr<RowSource>> Session::Query(const ctx::Context& ctx,
                                                          std::string_view query,
                                                          std::span<const Value> args) {
  if (auto st = Check(ctx, "query"); !st) return errors::Fail(st.error());
  auto stmt = PrepareAndExecute(ctx, query, args);
  if (!stmt) return errors::Fail(stmt.error());
  Stmt& s = **stmt;
  MYSQL_STMT* h = s.handle;
  const unsigned int columns = mysql_stmt_field_count(h);
  if (columns == 0) {
    if (mysql_stmt_more_results(h) != 0) {
      if (auto st = DrainStatement(ctx, h, false); !st) return errors::Fail(st.error());
    }
    return std::unique_ptr<RowSource>(std::make_unique<EmptyRows>());
  }
  if (!s.decoder || !s.shape->Matches(h->fields, columns)) {
    s.shape = ResultShape::Of(h->fields, columns);
    s.decoder = std::make_unique<RowDecoder>(s.shape, cfg_.parse_time);
  }
  auto rows = std::make_unique<StmtRows>(shared_from_this(), ctx, h, s.decoder.get());
  if (auto st = rows->Bind(); !st) return errors::Fail(st.error());  // rows' destructor drains
  active_ = rows.get();
  return std::unique_ptr<RowSource>(std::move(rows));
}

errors::Result<std::vector<std::int64_t>> Session::ExecBatch(
    const ctx::Context& ctx, std::string_view query,
    std::span<const std::vector<Value>> arg_lists) {
  if (auto st = Check(ctx, "exec batch"); !st) return errors::Fail(st.error());
  std::vector<std::int64_t> changed;
  changed.reserve(arg_lists.size());
  // The protocol has no pipelining: one round trip per list, on one
  // statement prepared once (before the first list, so that a statement
  // the server refuses is told apart from a list that fails).
  if (auto prepared = Prepare(ctx, query); !prepared) return errors::Fail(BatchError(0, true, prepared.error()));
  for (std::size_t i = 0; i < arg_lists.size(); ++i) {
    auto stmt = PrepareAndExecute(ctx, query, arg_lists[i]);
    if (!stmt) return errors::Fail(BatchError(i, false, stmt.error()));
    MYSQL_STMT* h = (*stmt)->handle;
    changed.push_back(AffectedRows(h));
    const bool rows = mysql_stmt_field_count(h) > 0;
    if (rows || mysql_stmt_more_results(h) != 0) {
      if (auto st = DrainStatement(ctx, h, rows); !st) return errors::Fail(BatchError(i, false, st.error()));
    }
  }
  return changed;
}

}  // namespace ovrin::sql::mysql::detail
