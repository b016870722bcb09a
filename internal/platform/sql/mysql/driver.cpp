/*
 * Fits MySQL sessions to the generic driver interface. Opening parses the connection string,
 * connects a session and wraps it in a connection object that forwards each call to it. Errors
 * from parsing or connecting are passed up to the caller, and no connection object is made then.
 */
#include "internal/platform/sql/mysql/driver.hpp"

#include "internal/platform/sql/mysql/dsn.hpp"
#include "internal/platform/sql/mysql/session.hpp"

namespace ovrin::sql::mysql {

namespace {

class MySQLConn final : public sql::Conn {
 public:
  explicit MySQLConn(std::shared_ptr<detail::Session> session) : session_(std::move(session)) {}

  errors::Status Ping(const ctx::Context& ctx) override { return session_->Ping(ctx); }
  errors::Result<std::int64_t> Exec(const ctx::Context& ctx, std::string_view query,
                                    std::span<const Value> args) override {
    return session_->Exec(ctx, query, args);
  }
  errors::Result<std::unique_ptr<RowSource>> Query(const ctx::Context& ctx, std::string_view query,
                                                   std::span<const Value> args) override {
    return session_->Query(ctx, query, args);
  }
  errors::Status ExecScript(const ctx::Context& ctx, std::string_view script) override {
    return session_->ExecScript(ctx, script);
  }
  errors::Result<std::vector<std::int64_t>> ExecBatch(
      const ctx::Context& ctx, std::string_view query,
      std::span<const std::vector<Value>> arg_lists) override {
    return session_->ExecBatch(ctx, query, arg_lists);
  }
  errors::Status Begin(const ctx::Context& ctx) override { return session_->Begin(ctx); }
  errors::Status Commit(const ctx::Context& ctx) override { return session_->Commit(ctx); }
  errors::Status Rollback(const ctx::Context& ctx) override { return session_->Rollback(ctx); }
  [[nodiscard]] bool Broken() const override { return session_->Broken(); }
  [[nodiscard]] bool IdleIntact() override { return session_->IdleIntact(); }

 private:
  // Shared with the result streams, which may outlive this object.
  std::shared_ptr<detail::Session> session_;
};

// Holds no data members, so connections opened through one driver share nothing by way of it.
class MySQLDriver final : public sql::Driver {
 public:
  errors::Result<std::unique_ptr<Conn>> Open(const ctx::Context& ctx,
                                             std::string_view dsn) override {
    auto cfg = ParseDSN(dsn);
    // A string that does not parse ends here, before a connection is tried.
    if (!cfg) return errors::Fail(cfg.error());
    auto session = detail::Session::Connect(ctx, *cfg, /*setup=*/true);
    if (!session) return errors::Fail(session.error());
    // The session pointer is moved into the connection, which is its holder until result streams
    // take shares of their own.
    return std::unique_ptr<Conn>(std::make_unique<MySQLConn>(std::move(*session)));
  }

  [[nodiscard]] errors::Status CheckDSN(std::string_view dsn) const override {
    // Uses the same parser as Open and drops the result, so success says that the string can be
    // read, not that a server answers.
    auto cfg = ParseDSN(dsn);
    if (!cfg) return errors::Fail(cfg.error());
    return {};
  }
};

}  // namespace

std::shared_ptr<sql::Driver> NewDriver() {
  return std::make_shared<MySQLDriver>();
}

}  // namespace ovrin::sql::mysql
