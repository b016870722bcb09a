#pragma once

// A stand-in for a database client that records every statement it is
// given and answers from a script: for checking statement texts and bound
// values where no real server can run them.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/sql/database.hpp"
#include "internal/platform/sql/driver.hpp"
#include "internal/platform/sql/errors.hpp"

namespace ovrin::testing {

struct RecordedStatement {
  std::string kind;  // "exec", "query", "script", "batch", "begin", "commit", "rollback", "ping"
  std::string text;
  std::vector<sql::Value> args;
};

// What a statement answers: an error, or rows (for queries) and a count.
struct ScriptedAnswer {
  // When set, it wins: rows and rows_affected are then ignored.
  std::optional<errors::Error> error;
  std::vector<std::vector<sql::Value>> rows;
  std::int64_t rows_affected = 0;
};

class RecordingDriver : public sql::Driver, public std::enable_shared_from_this<RecordingDriver> {
 public:
  // Decides the answer to each statement; the default answers success.
  std::function<ScriptedAnswer(const RecordedStatement&)> answer = [](const RecordedStatement&) {
    return ScriptedAnswer{};
  };
  // Whether an idle session still looks open from its socket; the default
  // says yes.
  std::function<bool()> idle_intact = [] { return true; };
  std::atomic<bool> fail_open{false};
  std::atomic<int> opens{0};  // sessions opened
  std::atomic<int> open_now{0};   // sessions opened and not yet closed
  std::atomic<int> most_open{0};  // the most open_now has been
  // Runs first in every Open (a test may hold an opening there).
  std::function<void(std::string_view dsn)> on_open;

  std::vector<RecordedStatement> Statements() const {
    std::lock_guard lock(mu_);
    return log_;
  }

  ScriptedAnswer Record(RecordedStatement st) {
    // The callback runs before the lock is taken, so it may call Statements() without deadlock;
    // the log it sees does not yet hold the current statement. With several threads, callbacks can
    // overlap and log order can differ from answer order.
    ScriptedAnswer a = answer(st);
    std::lock_guard lock(mu_);
    log_.push_back(std::move(st));
    return a;
  }

  errors::Result<std::unique_ptr<sql::Conn>> Open(const ctx::Context&, std::string_view) override;

 private:
  mutable std::mutex mu_;
  std::vector<RecordedStatement> log_;
};

// A server error the way the MySQL-protocol client reports one.
inline errors::Error MySQLServerError(std::uint32_t number, std::string message) {
  // Built before message is moved into the ServerError below; number 7 with "x" gives "Error 7:
  // x".
  std::string text = "Error " + std::to_string(number) + ": " + message;
  return errors::Error::WithDetail(text, sql::ServerError{"HY000", number, std::move(message)});
}

namespace detail {

class RecordedRows final : public sql::RowSource {
 public:
  explicit RecordedRows(std::vector<std::vector<sql::Value>> rows) : rows_(std::move(rows)) {}
  const std::vector<std::string>& Columns() const override { return columns_; }
  errors::Result<bool> Next() override {
    if (next_ >= rows_.size()) return false;
    // A copy, so Row() stays unchanged until the next successful Next(); it is empty before the
    // first and keeps the last row after the end.
    current_ = rows_[next_++];
    return true;
  }
  const std::vector<sql::Value>& Row() const override { return current_; }
  errors::Status Close() override { return {}; }

 private:
  std::vector<std::vector<sql::Value>> rows_;
  std::size_t next_ = 0;
  std::vector<std::string> columns_;
  std::vector<sql::Value> current_;
};

class RecordingConn final : public sql::Conn {
 public:
  explicit RecordingConn(std::shared_ptr<RecordingDriver> d) : d_(std::move(d)) {}
  ~RecordingConn() override { --d_->open_now; }

  errors::Status Ping(const ctx::Context&) override { return Status(Run("ping", "", {})); }
  errors::Result<std::int64_t> Exec(const ctx::Context&, std::string_view q,
                                    std::span<const sql::Value> args) override {
    auto a = Run("exec", q, args);
    if (a.error) return errors::Fail(*a.error);
    return a.rows_affected;
  }
  errors::Result<std::unique_ptr<sql::RowSource>> Query(const ctx::Context&, std::string_view q,
                                                        std::span<const sql::Value> args) override {
    auto a = Run("query", q, args);
    if (a.error) return errors::Fail(*a.error);
    return std::make_unique<RecordedRows>(std::move(a.rows));
  }
  errors::Status ExecScript(const ctx::Context&, std::string_view script) override {
    return Status(Run("script", script, {}));
  }
  errors::Result<std::vector<std::int64_t>> ExecBatch(const ctx::Context&, std::string_view q,
                                                      std::span<const std::vector<sql::Value>> lists) override {
    std::vector<std::int64_t> counts;
    // Each list is logged as its own "batch" statement, and the first error ends the loop. If the
    // second of three lists fails, two statements are logged, the error carries index 1 and the
    // count already gathered is dropped.
    for (std::size_t i = 0; i < lists.size(); ++i) {
      auto a = Run("batch", q, lists[i]);
      if (a.error) return errors::Fail(sql::BatchError(i, false, *a.error));
      counts.push_back(a.rows_affected);
    }
    return counts;
  }
  errors::Status Begin(const ctx::Context&) override { return Status(Run("begin", "", {})); }
  errors::Status Commit(const ctx::Context&) override { return Status(Run("commit", "", {})); }
  errors::Status Rollback(const ctx::Context&) override { return Status(Run("rollback", "", {})); }
  bool Broken() const override { return false; }
  bool IdleIntact() override { return d_->idle_intact(); }

 private:
  ScriptedAnswer Run(const char* kind, std::string_view text, std::span<const sql::Value> args) {
    // Copies the text and arguments, because the log outlives the caller's views.
    return d_->Record({kind, std::string(text), std::vector<sql::Value>(args.begin(), args.end())});
  }
  static errors::Status Status(const ScriptedAnswer& a) {
    if (a.error) return errors::Fail(*a.error);
    return {};
  }
  std::shared_ptr<RecordingDriver> d_;
};

}  // namespace detail

inline errors::Result<std::unique_ptr<sql::Conn>> RecordingDriver::Open(const ctx::Context&, std::string_view dsn) {
  if (on_open) on_open(dsn);
  if (fail_open) return errors::Fail("dial tcp 127.0.0.1:1: connect: connection refused");
  ++opens;
  const int now_open = ++open_now;
  for (int most = most_open.load(); now_open > most && !most_open.compare_exchange_weak(most, now_open);) {
  }
  return std::make_unique<detail::RecordingConn>(shared_from_this());
}

}  // namespace ovrin::testing
