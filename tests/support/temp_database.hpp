#pragma once

// A database of its own for one test, on one of the test servers, dropped
// when the test ends, so integration tests can run side by side.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/platform/sql/database.hpp"
#include "internal/platform/sql/mysql/driver.hpp"
#include "internal/platform/sql/postgres/driver.hpp"
#include "internal/platform/sql/sqlite/cjk_tokenizer.hpp"
#include "internal/platform/sql/sqlite/driver.hpp"
#include "internal/platform/uuid/uuid.hpp"

namespace ovrin::testing {

// kSQLite needs no server: a file in a temporary directory of its own.
enum class Server { kPostgres, kMySQL, kSQLite };

class TempDatabase {
 public:
  // server_dsn is the test server's own database (OVRIN_TEST_PG_DSN or
  // OVRIN_TEST_MYSQL_DSN).
  TempDatabase(Server server, std::string server_dsn) : server_(server), server_dsn_(std::move(server_dsn)) {
    if (server_ == Server::kSQLite) {
      char dir[] = "/tmp/ovrin-sqlite-test-XXXXXX";
      EXPECT_NE(::mkdtemp(dir), nullptr);
      dir_ = dir;
      name_ = "tenant";
      dsn_ = dir_ + "/tenant.db";
      db_ = sql::Database::Open(Driver(), dsn_, {.max_open = 16, .max_idle = 4});
      return;
    }
    name_ = "t_" + uuid::NewV4().value().substr(0, 8) + uuid::NewV4().value().substr(24);
    admin_ = sql::Database::Open(Driver(), server_dsn_);
    auto created = admin_->Exec(ctx::Context::Background(), "CREATE DATABASE " + name_);
    EXPECT_TRUE(created) << (created ? "" : created.error().Message());
    dsn_ = WithDatabase(server_dsn_, name_);
    db_ = sql::Database::Open(Driver(), dsn_);
  }
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;
  ~TempDatabase() {
    (void)db_->Close();
    if (server_ == Server::kSQLite) {
      db_.reset();
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      return;
    }
    const std::string drop = server_ == Server::kPostgres ? "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"
                                                          : "DROP DATABASE IF EXISTS " + name_;
    (void)admin_->Exec(ctx::Context::Background(), drop);
    (void)admin_->Close();
  }

  [[nodiscard]] const std::shared_ptr<sql::Database>& DB() const { return db_; }
  [[nodiscard]] const std::string& DSN() const { return dsn_; }
  [[nodiscard]] const std::string& Name() const { return name_; }
  [[nodiscard]] std::shared_ptr<sql::Driver> Driver() const {
    if (server_ == Server::kSQLite) return sql::sqlite::NewDriver({.hook = sql::sqlite::RegisterCjkTokenizer});
    return server_ == Server::kPostgres ? sql::postgres::NewDriver() : sql::mysql::NewDriver();
  }

  // The connection string with its database name replaced.
  static std::string WithDatabase(const std::string& dsn, const std::string& name) {
    const auto query = dsn.find('?');
    const auto slash = dsn.rfind('/', query);
    return dsn.substr(0, slash + 1) + name + (query == std::string::npos ? "" : dsn.substr(query));
  }

 private:
  Server server_;
  std::string server_dsn_;
  std::string name_;
  std::string dsn_;
  std::string dir_;  // kSQLite: the directory of the file
  std::shared_ptr<sql::Database> admin_;
  std::shared_ptr<sql::Database> db_;
};

}  // namespace ovrin::testing
