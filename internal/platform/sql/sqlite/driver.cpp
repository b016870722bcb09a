/*
 * Runs SQL on SQLite files through one writer per file, shared across the process, and one reader
 * handle per connection. Opening resolves the database name to a path, finds or opens that path's
 * writer in a process-wide registry, and pairs it with a new reader. Outside a transaction,
 * read-only queries stream from the reader, while changes acquire a unit of the writer, run in it
 * and finish it with their outcome. Begin keeps such a unit behind a savepoint; until Commit or
 * Rollback, the connection's queries, changes, scripts and batches run in it, and query results
 * are read into memory.
 */
#include "internal/platform/sql/sqlite/driver.hpp"

#include <filesystem>
#include <map>
#include <mutex>

#include "internal/platform/sql/errors.hpp"

namespace ovrin::sql::sqlite {

namespace {

errors::Status CheckContext(const ctx::Context& ctx) {
  if (auto err = ctx.Err()) return errors::Fail(*err);
  return {};
}

// Rows read to the end already (a statement that ran on the writer).
class TableRows final : public RowSource {
 public:
  explicit TableRows(Handle::Table table) : table_(std::move(table)) {}
  [[nodiscard]] const std::vector<std::string>& Columns() const override { return table_.columns; }
  errors::Result<bool> Next() override {
    if (next_ >= table_.rows.size()) return false;
    // Each row is moved out of the table, so the rows can be walked once; the reference Row()
    // gives shows the new row after the next call.
    row_ = std::move(table_.rows[next_++]);
    return true;
  }
  [[nodiscard]] const std::vector<Value>& Row() const override { return row_; }
  errors::Status Close() override {
    next_ = table_.rows.size();
    return {};
  }

 private:
  Handle::Table table_;
  std::size_t next_ = 0;
  std::vector<Value> row_;
};

// A read streamed from a reader connection; ending the caller's context
// interrupts it.
class StreamRows final : public RowSource {
 public:
  // The members are initialized in the order of their declaration: the registration needs ctx_,
  // and the column names need stmt_, so both must stay declared ahead of them.
  StreamRows(Handle& reader, Statement stmt, ctx::Context ctx)
      : reader_(reader), stmt_(std::move(stmt)), ctx_(std::move(ctx)), interrupt_(reader.InterruptOn(ctx_)),
        columns_(stmt_.ColumnNames()) {}
  ~StreamRows() override { (void)Close(); }
  [[nodiscard]] const std::vector<std::string>& Columns() const override { return columns_; }
  errors::Result<bool> Next() override {
    if (done_) return false;
    auto more = stmt_.Step();
    if (!more) {
      done_ = true;
      // An interrupted step fails with SQLite's own error, so the context is asked first and its
      // error, if it has one, is what the caller gets.
      auto err = ctx_.Err();
      finish();
      if (err) return errors::Fail(*err);
      return errors::Fail(more.error());
    }
    if (!*more) {
      done_ = true;
      finish();
      return false;
    }
    stmt_.ReadRow(row_);
    return true;
  }
  [[nodiscard]] const std::vector<Value>& Row() const override { return row_; }
  errors::Status Close() override {
    done_ = true;
    finish();
    return {};
  }

 private:
  // Ends the read on exhaustion, failure or Close. The registration is dropped before the
  // interrupt is cleared, so that a late cancellation does not reach the reader after the clearing
  // and hit its next statement.
  void finish() {
    stmt_ = Statement();  // reset: the read transaction ends
    interrupt_.Reset();
    reader_.ClearInterrupt();
  }
  // Borrowed from the connection. The destructor still uses it through finish(), so the rows must
  // not outlive the connection that made them.
  Handle& reader_;
  Statement stmt_;
  ctx::Context ctx_;
  ctx::CancelRegistration interrupt_;
  std::vector<std::string> columns_;
  std::vector<Value> row_;
  bool done_ = false;
};

class Conn final : public sql::Conn {
 public:
  Conn(std::shared_ptr<Writer> writer, std::unique_ptr<Handle> reader)
      : writer_(std::move(writer)), reader_(std::move(reader)) {}
  ~Conn() override {
    if (unit_) (void)Rollback(ctx::Context::Background());
  }

  errors::Status Ping(const ctx::Context& ctx) override {
    if (auto st = CheckContext(ctx); !st) return st;
    auto r = reader_->QueryAll("SELECT 1", {});
    if (!r) return errors::Fail(r.error());
    return {};
  }

  errors::Result<std::int64_t> Exec(const ctx::Context& ctx, std::string_view query,
                                    std::span<const Value> args) override {
    if (auto st = CheckContext(ctx); !st) return errors::Fail(st.error());
    // Inside a transaction the statement joins the unit already held; a unit of its own is
    // acquired just for a statement standing alone.
    if (unit_) return unit_.handle().Exec(query, args);
    auto unit = writer_->Acquire(ctx);
    if (!unit) return errors::Fail(unit.error());
    auto changed = unit->handle().Exec(query, args);
    // The unit is finished after a failure too, with false. The statement's own error is returned
    // ahead of any error from finishing.
    auto st = unit->Finish(changed.has_value());
    if (!changed) return changed;
    if (!st) return errors::Fail(st.error());
    return changed;
  }

  errors::Result<std::unique_ptr<RowSource>> Query(const ctx::Context& ctx, std::string_view query,
                                                   std::span<const Value> args) override {
    if (auto st = CheckContext(ctx); !st) return errors::Fail(st.error());
    // The reader does not see uncommitted changes, so a query inside a transaction runs on the
    // writer, and its rows are read to the end before the call returns.
    if (unit_) return tableOf(unit_.handle().QueryAll(query, args));
    // Preparing runs nothing; it lets SQLite tell whether the query writes, which the text alone
    // would not show reliably.
    auto stmt = reader_->Prepare(query);
    if (!stmt) return errors::Fail(stmt.error());
    if (!stmt->ReadOnly()) {
      // A write that returns rows (RETURNING) goes to the writer like any.
      *stmt = Statement();
      auto unit = writer_->Acquire(ctx);
      if (!unit) return errors::Fail(unit.error());
      auto table = unit->handle().QueryAll(query, args);
      auto st = unit->Finish(table.has_value());
      if (table && !st) return errors::Fail(st.error());
      return tableOf(std::move(table));
    }
    if (auto st = stmt->Bind(args); !st) return errors::Fail(st.error());
    return std::unique_ptr<RowSource>(std::make_unique<StreamRows>(*reader_, std::move(*stmt), ctx));
  }

  errors::Status ExecScript(const ctx::Context& ctx, std::string_view script) override {
    if (auto st = CheckContext(ctx); !st) return st;
    // Here the script gets no savepoint of its own: undoing a script that failed halfway is left
    // to the transaction's Rollback.
    if (unit_) return unit_.handle().Script(script);
    auto unit = writer_->Acquire(ctx);
    if (!unit) return errors::Fail(unit.error());
    // All of the script or none of it.
    auto st = unit->handle().Script("SAVEPOINT ovrin_script");
    if (st) st = unit->handle().Script(script);
    if (st) {
      st = unit->handle().Script("RELEASE ovrin_script");
    } else if (sqlite3_get_autocommit(unit->handle().raw()) == 0) {
      (void)unit->handle().Script("ROLLBACK TO ovrin_script; RELEASE ovrin_script");
    }
    // Finish is told whether the script and its RELEASE succeeded; the script's error takes
    // precedence over the one from finishing.
    auto done = unit->Finish(st.has_value());
    if (!st) return st;
    return done;
  }

  errors::Result<std::vector<std::int64_t>> ExecBatch(const ctx::Context& ctx, std::string_view query,
                                                      std::span<const std::vector<Value>> arg_lists) override {
    if (auto st = CheckContext(ctx); !st) return errors::Fail(st.error());
    if (unit_) return runBatch(ctx, unit_.handle(), query, arg_lists);
    auto unit = writer_->Acquire(ctx);
    if (!unit) return errors::Fail(unit.error());
    auto changed = runBatch(ctx, unit->handle(), query, arg_lists);
    auto st = unit->Finish(changed.has_value());
    if (changed && !st) return errors::Fail(st.error());
    return changed;
  }

  // Transactions do not nest. The unit moves into unit_ after the savepoint exists, so a failed
  // Begin leaves the connection without a transaction.
  errors::Status Begin(const ctx::Context& ctx) override {
    if (unit_) return errors::Fail("sqlite: a transaction is open on this connection already");
    auto unit = writer_->Acquire(ctx);
    if (!unit) return errors::Fail(unit.error());
    if (auto st = unit->handle().Script("SAVEPOINT ovrin_tx"); !st) return st;
    unit_ = std::move(*unit);
    return {};
  }

  errors::Status Commit(const ctx::Context& /*ctx*/) override {
    if (!unit_) return errors::Fail(ErrTxDone);
    // Taken out of the member first, so that the transaction is over on every path below and a
    // second Commit gets ErrTxDone. This relies on a moved-from unit testing as false.
    Writer::Unit unit = std::move(unit_);
    // Autocommit is on when no transaction is open. SQLite rolls back the whole transaction itself
    // on some errors, such as a full disk; the savepoint is then gone, and its changes must not be
    // reported as committed.
    if (sqlite3_get_autocommit(unit.handle().raw()) != 0) {
      (void)unit.Finish(false);
      return errors::Fail("sqlite: the transaction was rolled back by a failed statement");
    }
    if (auto st = unit.handle().Script("RELEASE ovrin_tx"); !st) {
      (void)unit.handle().Script("ROLLBACK TO ovrin_tx; RELEASE ovrin_tx");
      (void)unit.Finish(false);
      return st;
    }
    // The commit is the batch's: reported once it is on disk.
    return unit.Finish(true);
  }

  // The context is ignored, so a cancelled caller can still undo its work; the destructor relies
  // on this call as well.
  errors::Status Rollback(const ctx::Context& /*ctx*/) override {
    if (!unit_) return errors::Fail(ErrTxDone);
    Writer::Unit unit = std::move(unit_);
    errors::Status st;
    if (sqlite3_get_autocommit(unit.handle().raw()) == 0) {
      // ROLLBACK TO undoes the changes but leaves the savepoint on the stack, so RELEASE has to
      // follow. When SQLite has rolled back already, this is skipped and the result is success.
      st = unit.handle().Script("ROLLBACK TO ovrin_tx; RELEASE ovrin_tx");
    }
    (void)unit.Finish(false);
    return st;
  }

  [[nodiscard]] bool Broken() const override { return false; }

 private:
  static errors::Result<std::unique_ptr<RowSource>> tableOf(errors::Result<Handle::Table> table) {
    if (!table) return errors::Fail(table.error());
    return std::unique_ptr<RowSource>(std::make_unique<TableRows>(std::move(*table)));
  }

  // Prepares the query once and runs it for each argument list, returning one change count per
  // list. The first failure ends the batch and drops the counts so far: if the second of three
  // lists fails, the error carries index 1 and the third is not run. With no lists the query is
  // still prepared, so bad SQL fails even then.
  static errors::Result<std::vector<std::int64_t>> runBatch(const ctx::Context& ctx, Handle& h, std::string_view query,
                                                            std::span<const std::vector<Value>> arg_lists) {
    auto stmt = h.Prepare(query);
    if (!stmt) return errors::Fail(BatchError(0, true, stmt.error()));
    std::vector<std::int64_t> changed;
    changed.reserve(arg_lists.size());
    for (std::size_t i = 0; i < arg_lists.size(); ++i) {
      if (auto err = ctx.Err()) return errors::Fail(BatchError(i, false, *err));
      // SQLite refuses to bind to a statement that has been stepped and not reset.
      stmt->Reset();
      if (auto st = stmt->Bind(arg_lists[i]); !st) return errors::Fail(BatchError(i, false, st.error()));
      // Stepped to the end because a statement with RETURNING yields rows first; they are skipped
      // here, and the change count is read once the statement is complete.
      for (;;) {
        auto more = stmt->Step();
        if (!more) return errors::Fail(BatchError(i, false, more.error()));
        if (!*more) break;
      }
      changed.push_back(static_cast<std::int64_t>(sqlite3_changes64(h.raw())));
    }
    return changed;
  }

  // Declared before unit_ and therefore destroyed after it, so the writer is still there when a
  // held unit goes away.
  std::shared_ptr<Writer> writer_;
  std::unique_ptr<Handle> reader_;
  Writer::Unit unit_;  // held while a transaction is open
};

// The writers of the files this process has open, whichever driver opened
// them: two writers of one file would wait on each other's locks. An entry
// lives while connections use its writer.
struct WriterRegistry {
  // Guards the map, and is held while a writer is being opened, so two threads opening one file
  // end up with the same writer.
  std::mutex mu;
  std::map<std::string, std::weak_ptr<Writer>> writers;
};

WriterRegistry& Writers() {
  static WriterRegistry* registry = new WriterRegistry();  // never destroyed: used until exit
  return *registry;
}

class SqliteDriver final : public sql::Driver {
 public:
  explicit SqliteDriver(DriverOptions options) : options_(std::move(options)) {}

  [[nodiscard]] errors::Status CheckDSN(std::string_view dsn) const override {
    if (dsn.empty()) return errors::Fail("sqlite: the database path is empty");
    // With a directory set, names are confined to it: a slash is refused, since joining an
    // absolute path would replace the directory altogether. Without one, any non-empty path is
    // accepted.
    if (!options_.directory.empty() && !IsPlainFileName(dsn)) {
      return errors::Fail("sqlite: the database name is not a plain file name");
    }
    return {};
  }

  errors::Result<std::unique_ptr<sql::Conn>> Open(const ctx::Context& ctx, std::string_view dsn) override {
    if (auto st = CheckContext(ctx); !st) return errors::Fail(st.error());
    if (auto st = CheckDSN(dsn); !st) return errors::Fail(st.error());
    const std::string path = canonical(dsn);
    auto writer = writerFor(path, /*create=*/true);
    if (!writer) return errors::Fail(writer.error());
    auto reader = Handle::Open(path, {.writer = false, .busy_timeout_ms = options_.busy_timeout_ms, .hook = options_.hook});
    if (!reader) return errors::Fail(reader.error());
    return std::unique_ptr<sql::Conn>(std::make_unique<Conn>(std::move(*writer), std::move(*reader)));
  }

  std::shared_ptr<Writer> existing(const std::string& dsn) {
    auto w = writerFor(canonical(dsn), false);
    return w ? *w : nullptr;
  }

 private:
  // Gives different spellings of a path one registry key: "/data/./a.db" and "/data/a.db" both
  // become "/data/a.db". If the path cannot be resolved, the spelling given is used.
  [[nodiscard]] std::string canonical(std::string_view dsn) const {
    std::error_code ec;
    const std::filesystem::path given =
        options_.directory.empty() ? std::filesystem::path(dsn) : std::filesystem::path(options_.directory) / dsn;
    auto p = std::filesystem::weakly_canonical(given, ec);
    if (ec) return given.string();
    return p.string();
  }

  errors::Result<std::shared_ptr<Writer>> writerFor(const std::string& path, bool create) {
    WriterRegistry& registry = Writers();
    std::lock_guard lock(registry.mu);
    auto& writers = registry.writers;
    for (auto it = writers.begin(); it != writers.end();) {
      it = it->second.expired() ? writers.erase(it) : std::next(it);
    }
    if (auto it = writers.find(path); it != writers.end()) {
      // The last connection can let go of the writer between the sweep above and this lock, as
      // that does not take the mutex. A new writer is then opened and replaces the entry.
      if (auto w = it->second.lock()) return w;
    }
    if (!create) return std::shared_ptr<Writer>();
    // The options of whichever driver opens the file first apply to the shared writer; later
    // connections take it as it is.
    auto handle = Handle::Open(path, {.writer = true, .busy_timeout_ms = options_.busy_timeout_ms, .hook = options_.hook});
    if (!handle) return errors::Fail(handle.error());
    auto w = std::make_shared<Writer>(std::move(*handle));
    writers[path] = w;
    return w;
  }

  DriverOptions options_;
};

}  // namespace

// Accepts 1 to 255 ASCII letters, digits, dots, underscores and hyphens, not starting with a dot.
// So "team-1.db" passes, while "..", ".db" and "a/b.db" do not.
bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::shared_ptr<Driver> NewDriver(DriverOptions options) { return std::make_shared<SqliteDriver>(std::move(options)); }

// Looks up a writer without opening one: null when no connection keeps that file's writer alive,
// or when the driver is null or of another kind. The pointer returned keeps the writer alive while
// the caller holds it.
std::shared_ptr<Writer> WriterFor(const std::shared_ptr<Driver>& driver, const std::string& path) {
  auto* d = dynamic_cast<SqliteDriver*>(driver.get());
  return d == nullptr ? nullptr : d->existing(path);
}

}  // namespace ovrin::sql::sqlite
