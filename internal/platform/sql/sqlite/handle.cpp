/*
 * Wraps one SQLite connection: opens and configures it, lends out prepared statements, converts
 * values both ways and turns result codes into typed errors. A run goes through Prepare, Bind,
 * Step and ReadRow, and the Statement's destructor hands the statement back through GiveBack,
 * which makes the cached one free again. Exec and QueryAll do this whole round for the caller,
 * while Script bypasses the cache. Bind and Script stamp the time that NOW() then returns. A
 * Statement keeps a bare pointer to its Handle and calls it on destruction, so it must not outlive
 * the Handle.
 */
#include "internal/platform/sql/sqlite/handle.hpp"

#include <cstring>

#include "internal/platform/sql/errors.hpp"

namespace ovrin::sql::sqlite {

namespace {

// Prepared statements kept per connection: the repositories' fixed
// statements and the commoner filter shapes.
constexpr std::size_t kStatementCache = 128;

// Looks at the full extended code first and falls back to the primary code in the low byte. 2067
// (19 + 8 * 256) is a unique violation and gives 23505, while a constraint code without a case of
// its own, such as 1811 for a trigger, masks to 19 and gives 23000.
std::string_view SQLStateOf(int rc) {
  switch (rc) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return "23505";  // unique violation
    case SQLITE_CONSTRAINT_NOTNULL:
      return "23502";
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      return "23503";
    case SQLITE_CONSTRAINT_CHECK:
      return "23514";
    default:
      break;
  }
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT:
      return "23000";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "55P03";  // lock not available
    case SQLITE_INTERRUPT:
      return "57014";  // statement cancelled
    case SQLITE_FULL:
      return "53100";  // disk full
    case SQLITE_TOOBIG:
      return "54000";
    case SQLITE_ERROR:
      return "42000";  // syntax or access rule
    default:
      return "HY000";
  }
}

// NOW() and NOW(precision): the current time in the stored form. Stamped
// by the database like the other backends' NOW().
void NowFunction(sqlite3_context* context, int /*argc*/, sqlite3_value** /*argv*/) {
  // The precision argument is ignored: NOW() and NOW(6) both give six digits. Reading the handle's
  // stamp instead of the clock gives all rows of one statement the same time.
  const auto* handle = static_cast<const Handle*>(sqlite3_user_data(context));
  const std::string text = FormatTime(handle->Now());
  // SQLITE_TRANSIENT makes SQLite copy the text, which is gone when this function returns.
  sqlite3_result_text(context, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

}  // namespace

// Cuts the nanoseconds down to microseconds without rounding and fills the digits from the right,
// so leading zeros are kept: 5000 ns becomes 5 and is written as ".000005Z". The fixed width of 27
// is what makes text order equal time order.
std::string FormatTime(const timeutil::Time& t) {
  std::string out;
  out.reserve(27);
  timeutil::AppendDateTime(out, t, 'T');
  int micros = t.Nanos() / 1000;
  char frac[7];
  for (int i = 5; i >= 0; --i) {
    frac[i] = static_cast<char>('0' + micros % 10);
    micros /= 10;
  }
  out.push_back('.');
  out.append(frac, 6);
  out.push_back('Z');
  return out;
}

errors::Error ErrorOfCode(int rc, std::string_view message) {
  std::string text = std::string(message) + " (sqlite " + std::to_string(rc) + ")";
  // The SQLSTATE on the error itself, as the other drivers give it; the
  // extended code one step down the chain.
  auto code = errors::Error::WithDetail(text, ResultCode{rc});
  // The text is moved only here, after the inner error has been built from it.
  return errors::Error::WithDetail(std::move(text), ServerError{std::string(SQLStateOf(rc)), 0, std::string(message)},
                                   std::move(code));
}

// The connection's extended code is used only if its low byte agrees with rc. With rc 19 and a
// stored 2067 the result is 2067; if the stored code belongs to some other failure, rc itself is
// kept.
errors::Error ErrorOf(sqlite3* db, int rc) {
  if (db == nullptr) return ErrorOfCode(rc, sqlite3_errstr(rc));
  const int extended = sqlite3_extended_errcode(db);
  const int code = (extended & 0xff) == (rc & 0xff) ? extended : rc;
  return ErrorOfCode(code, sqlite3_errmsg(db));
}

int ExtendedCode(const errors::Error& err) {
  const auto* code = err.As<ResultCode>();
  return code == nullptr ? 0 : code->extended;
}

// --- Statement ---------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : owner_(other.owner_), stmt_(other.stmt_), cached_(other.cached_) {
  // A null stmt_ marks the moved-from object as empty, so its destructor does not give the same
  // statement back twice.
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far goes back first, while owner_ still names the handle it came from.
    if (stmt_ != nullptr) owner_->GiveBack(stmt_, cached_);
    owner_ = other.owner_;
    stmt_ = other.stmt_;
    cached_ = other.cached_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) owner_->GiveBack(stmt_, cached_);
}

errors::Status Statement::Bind(std::span<const Value> args) {
  owner_->StampNow();  // every run of a statement binds first
  const int expected = sqlite3_bind_parameter_count(stmt_);
  // SQLite would treat a parameter left unbound as NULL without complaint, so a wrong count is
  // refused before anything is bound.
  if (static_cast<std::size_t>(expected) != args.size()) {
    return errors::Fail("sqlite: statement takes " + std::to_string(expected) + " parameters, got " +
                        std::to_string(args.size()));
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    // SQLite numbers parameters from 1, so args[0] is bound as parameter 1.
    const int n = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    const auto& v = args[i].Get();
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(stmt_, n);
    } else if (const auto* i64 = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt_, n, *i64);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt_, n, *d);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      // The explicit size keeps embedded NULs, and SQLITE_TRANSIENT has SQLite take a copy, so
      // args need not live until the statement is stepped.
      rc = sqlite3_bind_text64(stmt_, n, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* b = std::get_if<Bytes>(&v)) {
      rc = sqlite3_bind_blob64(stmt_, n, b->data.data(), b->data.size(), SQLITE_TRANSIENT);
    } else if (const auto* flag = std::get_if<bool>(&v)) {
      rc = sqlite3_bind_int(stmt_, n, *flag ? 1 : 0);
    } else if (const auto* t = std::get_if<timeutil::Time>(&v)) {
      const std::string text = FormatTime(*t);
      // The copy is essential here, as text ends with this branch, before the first step.
      rc = sqlite3_bind_text64(stmt_, n, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* vec = std::get_if<FloatVector>(&v)) {
      // The floats as they lie in memory (little-endian on every target).
      rc = sqlite3_bind_blob64(stmt_, n, vec->values.data(), vec->values.size() * sizeof(float), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return errors::Fail(ErrorOf(sqlite3_db_handle(stmt_), rc));
  }
  return {};
}

errors::Result<bool> Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is built before the reset so that code and message are read while they still
  // describe this step.
  auto err = ErrorOf(sqlite3_db_handle(stmt_), rc);
  sqlite3_reset(stmt_);
  return errors::Fail(std::move(err));
}

std::vector<std::string> Statement::ColumnNames() const {
  std::vector<std::string> names;
  const int n = sqlite3_column_count(stmt_);
  names.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    names.emplace_back(name == nullptr ? "" : name);
  }
  return names;
}

// Replaces the contents of out with the current row, so it is valid only after Step returned true.
// Types follow what is stored, not what was bound: a bool comes back as an integer and a time as
// text.
void Statement::ReadRow(std::vector<Value>& out) const {
  const int n = sqlite3_column_count(stmt_);
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER:
        out.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i)));
        break;
      case SQLITE_FLOAT:
        out.emplace_back(sqlite3_column_double(stmt_, i));
        break;
      case SQLITE_TEXT: {
        // The text is fetched before its size, the order SQLite asks for, since fetching may
        // convert the value. The pointer lasts only until the next step, hence the copy.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        const int size = sqlite3_column_bytes(stmt_, i);
        out.emplace_back(std::string(text == nullptr ? "" : text, static_cast<std::size_t>(size)));
        break;
      }
      case SQLITE_BLOB: {
        const void* data = sqlite3_column_blob(stmt_, i);
        const int size = sqlite3_column_bytes(stmt_, i);
        out.emplace_back(Bytes{std::string(static_cast<const char*>(data), static_cast<std::size_t>(size))});
        break;
      }
      default:
        out.emplace_back();
        break;
    }
  }
}

void Statement::Reset() {
  if (stmt_ != nullptr) sqlite3_reset(stmt_);
}

// --- Handle ----------------------------------------------------------------

errors::Result<std::unique_ptr<Handle>> Handle::Open(const std::string& path, const Options& options) {
  sqlite3* raw = nullptr;
  // NOMUTEX drops SQLite's own lock on the connection, which relies on the handle being used by
  // one thread at a time.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a connection object that holds the message, so the error
    // is read first and the object closed afterwards.
    auto err = ErrorOf(raw, rc);
    sqlite3_close_v2(raw);
    return errors::Fail(errors::Wrap("open " + path, err));
  }
  // From here on the Handle owns the connection, and each early return below closes it through the
  // destructor.
  std::unique_ptr<Handle> h(new Handle(raw));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, options.busy_timeout_ms);
  // -1 accepts any number of arguments. The Handle's address is passed as user data, which works
  // because a Handle lives on the heap and can be neither copied nor moved.
  if (const int frc = sqlite3_create_function_v2(raw, "NOW", -1, SQLITE_UTF8, h.get(), NowFunction, nullptr,
                                                 nullptr, nullptr);
      frc != SQLITE_OK) {
    return errors::Fail(ErrorOf(raw, frc));
  }
  if (options.writer) {
    // WAL stays set in the file; readers then never block the writer.
    auto mode = h->QueryAll("PRAGMA journal_mode=WAL", {});
    if (!mode) return errors::Fail(errors::Wrap("set journal mode", mode.error()));
    if (mode->rows.empty() || mode->rows[0].empty() || mode->rows[0][0] != Value("wal")) {
      return errors::Fail("set journal mode: the database refused WAL");
    }
  }
  // synchronous=FULL: a commit reported is on disk, power loss included.
  std::string setup = "PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;";
  if (!options.writer) {
    setup += " PRAGMA query_only=ON;";
    // SQLite calls this about every 1000 virtual machine instructions, and a nonzero result ends
    // the statement with SQLITE_INTERRUPT. Only readers get it, so a set flag does not stop
    // statements on the writer.
    sqlite3_progress_handler(
        raw, 1000, [](void* self) { return static_cast<Handle*>(self)->cancelled_.load(std::memory_order_relaxed) ? 1 : 0; },
        h.get());
  }
  if (auto st = h->Script(setup); !st) return errors::Fail(errors::Wrap("configure connection", st.error()));
  // The hook comes last and so sees the connection with its settings in place.
  if (options.hook) {
    if (auto st = options.hook(raw); !st) return errors::Fail(errors::Wrap("configure connection", st.error()));
  }
  return h;
}

Handle::~Handle() {
  // Closing with v2 would leave the connection alive as long as these statements exist, so they
  // are finalized first.
  for (auto& [text, cached] : cache_) sqlite3_finalize(cached.stmt);
  cache_.clear();
  // v2: statements still open elsewhere (none should be) keep it alive
  // until they finish instead of leaking it.
  sqlite3_close_v2(db_);
}

// Lends the cached statement if it is free, compiles a private one if it is already lent, and
// otherwise compiles and caches a new one. The text is the key, so two queries that differ by a
// single space take two entries.
errors::Result<Statement> Handle::Prepare(std::string_view query) {
  if (auto it = cache_.find(std::string(query)); it != cache_.end()) {
    if (!it->second.lent) {
      it->second.lent = true;
      // Moves the entry to the front of the age list without copying; the iterator stored in the
      // cache stays valid.
      ages_.splice(ages_.begin(), ages_, it->second.age);
      return Statement(this, it->second.stmt, true);
    }
    // The cached one is in use (a stream still open): a private one.
    sqlite3_stmt* stmt = nullptr;
    // No check for a second statement is needed: this same text passed it when the cached one was
    // made.
    const int rc = sqlite3_prepare_v2(db_, query.data(), static_cast<int>(query.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return errors::Fail(ErrorOf(db_, rc));
    return Statement(this, stmt, false);
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // PERSISTENT tells SQLite that the statement will be kept for long and reused.
  const int rc = sqlite3_prepare_v3(db_, query.data(), static_cast<int>(query.size()), SQLITE_PREPARE_PERSISTENT,
                                    &stmt, &tail);
  if (rc != SQLITE_OK) return errors::Fail(ErrorOf(db_, rc));
  if (stmt == nullptr) return errors::Fail("sqlite: empty statement");
  if (tail != nullptr) {
    // What follows the first statement may be only blanks and semicolons. "SELECT 1; " passes,
    // "SELECT 1; SELECT 2" is refused, and so is a comment after the semicolon.
    for (const char* p = tail; p < query.data() + query.size(); ++p) {
      if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
        sqlite3_finalize(stmt);
        return errors::Fail("sqlite: more than one statement in the text");
      }
    }
  }
  // If all entries are lent out, nothing is dropped and the cache grows past the limit for now.
  if (cache_.size() >= kStatementCache) {
    // Drop the least recently used statement that is not lent out.
    for (auto age = ages_.rbegin(); age != ages_.rend(); ++age) {
      auto victim = cache_.find(*age);
      if (victim != cache_.end() && !victim->second.lent) {
        sqlite3_finalize(victim->second.stmt);
        // A reverse iterator points one past its element, so next(age).base() is the forward
        // iterator to that same element.
        ages_.erase(std::next(age).base());
        cache_.erase(victim);
        break;
      }
    }
  }
  ages_.emplace_front(query);
  cache_.emplace(std::string(query), Cached{stmt, true, ages_.begin()});
  return Statement(this, stmt, true);
}

void Handle::GiveBack(sqlite3_stmt* stmt, bool cached) {
  // The reset ends the statement's hold on its read snapshot, and clearing the bindings frees the
  // copied values and keeps them out of the next run.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (!cached) {
    sqlite3_finalize(stmt);
    return;
  }
  for (auto& [text, entry] : cache_) {
    if (entry.stmt == stmt) {
      entry.lent = false;
      return;
    }
  }
  sqlite3_finalize(stmt);  // evicted meanwhile (cannot happen while lent)
}

errors::Result<std::int64_t> Handle::Exec(std::string_view query, std::span<const Value> args) {
  auto stmt = Prepare(query);
  if (!stmt) return errors::Fail(stmt.error());
  if (auto st = stmt->Bind(args); !st) return errors::Fail(st.error());
  // Rows the statement yields, as with RETURNING, are stepped over and dropped; the loop runs on
  // because the work is complete only at SQLITE_DONE.
  for (;;) {
    auto more = stmt->Step();
    if (!more) return errors::Fail(more.error());
    if (!*more) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

errors::Result<Handle::Table> Handle::QueryAll(std::string_view query, std::span<const Value> args) {
  auto stmt = Prepare(query);
  if (!stmt) return errors::Fail(stmt.error());
  if (auto st = stmt->Bind(args); !st) return errors::Fail(st.error());
  Table table;
  // Taken before the first step, so an empty result still has its column names.
  table.columns = stmt->ColumnNames();
  for (;;) {
    auto more = stmt->Step();
    if (!more) return errors::Fail(more.error());
    if (!*more) break;
    stmt->ReadRow(table.rows.emplace_back());
  }
  return table;
}

// Stamps the time itself because no Bind is involved, so one NOW() holds for the whole script.
// SQLite stops at the first failing statement, and what ran before it stays unless the script
// opened a transaction.
errors::Status Handle::Script(std::string_view script) {
  StampNow();
  const std::string text(script);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message is allocated by SQLite, so it is copied before being freed; freeing a null
    // pointer does nothing.
    std::string what = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    const int extended = sqlite3_extended_errcode(db_);
    return errors::Fail(ErrorOfCode((extended & 0xff) == (rc & 0xff) ? extended : rc, what));
  }
  return {};
}

ctx::CancelRegistration Handle::InterruptOn(const ctx::Context& ctx) {
  // The old flag is cleared before registering. The other way round, a cancellation arriving in
  // between would be wiped out and the statement would run on.
  ClearInterrupt();
  // sqlite3_interrupt is safe from any thread and touches only statements
  // running at that moment; the flag catches one that starts later.
  return ctx.OnCancel([this] {
    cancelled_.store(true, std::memory_order_relaxed);
    sqlite3_interrupt(db_);
  });
}

}  // namespace ovrin::sql::sqlite
