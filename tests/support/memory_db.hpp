#pragma once

// A tenant memory database of its own for one test: a temporary database on
// one of the test servers with the memories table created as the tenant
// service creates it, and the memory repository over it.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "internal/domain/types.hpp"
#include "internal/platform/context/context.hpp"
#include "internal/repository/repository.hpp"
#include "internal/service/tenant_schema.hpp"
#include "tests/support/temp_database.hpp"
#include "tests/support/test_services.hpp"

namespace ovrin::testing {

struct MemoryBackend {
  const char* name;
  Server server;
  service::SchemaConfig schema;
  const char* repo_backend;
  bool fts;
  bool service_vectors;  // the service computes embeddings (an Embedder is configured)

  [[nodiscard]] const char* DSNVariable() const {
    return server == Server::kMySQL ? "OVRIN_TEST_MYSQL_DSN" : "OVRIN_TEST_PG_DSN";
  }
};

inline void PrintTo(const MemoryBackend& b, std::ostream* os) { *os << b.name; }

// PostgreSQL with pgvector and full-text search, embeddings from the service.
inline const MemoryBackend kPostgresBackend{
    "postgres", Server::kPostgres, {"postgres", "postgres", "", 0, true}, "postgres", true, true};
// Plain MySQL on MariaDB: no vectors, no full-text search, keyword search only.
inline const MemoryBackend kMariaDBBackend{
    "mariadb", Server::kMySQL, {"tidb", "mysql", "", 0, false}, "tidb", false, false};

class MemoryDB {
 public:
  MemoryDB(const MemoryBackend& backend, const std::string& dsn)
      : backend_(backend), temp_(std::make_unique<TempDatabase>(backend.server, dsn)) {
    for (const auto& outcome :
         service::RunSchemaSteps(ctx::Context::Background(), *temp_->DB(), service::MemorySchemaSteps(backend.schema))) {
      EXPECT_TRUE(outcome.result || outcome.tolerated)
          << outcome.name << ": " << (outcome.result ? "" : outcome.result.error().Message());
    }
    repo_ = repository::NewMemoryRepo(backend.repo_backend, temp_->DB(), "", backend.fts);
  }

  [[nodiscard]] const std::shared_ptr<repository::MemoryRepo>& Repo() const { return repo_; }
  [[nodiscard]] const std::shared_ptr<sql::Database>& DB() const { return temp_->DB(); }

  void Clear() const {
    auto r = DB()->Exec(ctx::Context::Background(), "DELETE FROM memories");
    ASSERT_TRUE(r) << r.error().Message();
  }

  // Every memory in any state, newest first (at most 200).
  [[nodiscard]] std::vector<domain::Memory> All() const {
    domain::MemoryFilter f;
    f.State = "all";
    f.Limit = 200;
    auto page = repo_->List(ctx::Context::Background(), f);
    EXPECT_TRUE(page) << page.error().Message();
    return page ? page->memories : std::vector<domain::Memory>{};
  }

 private:
  MemoryBackend backend_;
  std::unique_ptr<TempDatabase> temp_;
  std::shared_ptr<repository::MemoryRepo> repo_;
};

}  // namespace ovrin::testing
