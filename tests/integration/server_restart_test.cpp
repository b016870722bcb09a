// Pools that outlive a restart of their database server: connections the
// server closed while they sat idle are left behind, and the next statement,
// transaction, ping and tenant lookup succeed on new ones. Each test restarts
// a server of its own, started by scripts/test-services in a private
// directory, so that the shared test servers, and the tests using them at the
// same time, never notice.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/platform/sql/database.hpp"
#include "internal/platform/sql/mysql/driver.hpp"
#include "internal/platform/sql/postgres/driver.hpp"
#include "internal/tenant/pool.hpp"
#include "tests/support/test_services.hpp"

namespace ovrin {
namespace {

const ctx::Context& Bg() {
  static const ctx::Context bg = ctx::Context::Background();
  return bg;
}

// One server of scripts/test-services ("postgres" or "mysql") in a directory
// of its own, stopped and removed with this object.
class PrivateServer {
 public:
  explicit PrivateServer(std::string name) : name_(std::move(name)) {
    char dir[] = "/tmp/ovrin-restart-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    ::chmod(dir, 0755);  // the postgres OS user works below it
    if (!Script("start " + name_)) return;
    std::ifstream env(dir_ + "/env");
    for (std::string line; std::getline(env, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) vars_[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;
  ~PrivateServer() {
    if (!dir_.empty()) (void)Script("stop");
  }

  [[nodiscard]] std::string Var(const std::string& key) const {
    auto it = vars_.find(key);
    return it == vars_.end() ? std::string() : it->second;
  }
  // Stops the server and starts it again on the same port from the same data.
  bool Restart() { return Script("restart " + name_); }

 private:
  [[nodiscard]] bool Script(const std::string& args) const {
    const std::string command = "OVRIN_TEST_SERVICES_DIR='" + dir_ + "' '" + OVRIN_SOURCE_DIR +
                                "/scripts/test-services' " + args;
    return std::system(command.c_str()) == 0;
  }

  std::string name_;
  std::string dir_;
  std::map<std::string, std::string> vars_;
};

class ServerRestart : public ::testing::TestWithParam<std::string> {};

TEST_P(ServerRestart, PoolsCarryOnOnNewConnections) {
  const bool pg = GetParam() == "postgres";
  // Only where the shared servers run could a private one start.
  OVRIN_REQUIRE_TEST_SERVICE(shared, pg ? "OVRIN_TEST_PG_DSN" : "OVRIN_TEST_MYSQL_DSN");
  PrivateServer server(GetParam());
  const std::string dsn = server.Var(pg ? "OVRIN_TEST_PG_DSN" : "OVRIN_TEST_MYSQL_DSN");
  ASSERT_FALSE(dsn.empty()) << "the private " << GetParam() << " server did not start";
  const auto driver = pg ? sql::postgres::NewDriver() : sql::mysql::NewDriver();

  // One pool per kind of use, each left with idle connections that have run
  // (and, on the MySQL protocol, prepared) a statement before the restart.
  struct Use {
    const char* name;
    std::function<errors::Status(sql::Database&)> run;
  };
  const auto status = [](auto result) -> errors::Status {
    if (result) return {};
    return errors::Fail(result.error());
  };
  const std::vector<Use> uses = {
      {"exec", [&](sql::Database& db) { return status(db.Exec(Bg(), "INSERT INTO kept (n) VALUES (2)")); }},
      {"query", [&](sql::Database& db) { return status(db.QueryRow(Bg(), "SELECT COUNT(*) FROM kept")); }},
      {"transaction",
       [&](sql::Database& db) -> errors::Status {
         auto tx = db.Begin(Bg());
         if (!tx) return errors::Fail(tx.error());
         if (auto n = tx->Exec(Bg(), "INSERT INTO kept (n) VALUES (3)"); !n) return errors::Fail(n.error());
         return tx->Commit(Bg());
       }},
      {"ping", [&](sql::Database& db) { return db.Ping(Bg()); }},
  };
  auto setup = sql::Database::Open(driver, dsn);
  ASSERT_TRUE(setup->Exec(Bg(), "CREATE TABLE kept (n INT)"));
  ASSERT_TRUE(setup->Exec(Bg(), "INSERT INTO kept (n) VALUES (1)"));
  std::vector<std::shared_ptr<sql::Database>> pools;
  for (const auto& use : uses) {
    auto db = sql::Database::Open(driver, dsn, {.max_open = 4, .max_idle = 4});
    {
      auto first = db->Query(Bg(), "SELECT n FROM kept");
      auto second = db->Query(Bg(), "SELECT n FROM kept WHERE n > 0");
      ASSERT_TRUE(first && second);
    }
    ASSERT_TRUE(use.run(*db)) << use.name;
    ASSERT_EQ(db->GetStats().idle, 2) << use.name;
    pools.push_back(db);
  }
  tenant::PoolConfig cfg;
  cfg.Backend = pg ? "postgres" : "tidb";
  tenant::TenantPool tenants(cfg);
  auto handle = tenants.Get(Bg(), "tenant-1", dsn);
  ASSERT_TRUE(handle) << handle.error().Message();
  ASSERT_TRUE((*handle)->Exec(Bg(), "INSERT INTO kept (n) VALUES (4)"));

  ASSERT_TRUE(server.Restart());

  for (std::size_t i = 0; i < uses.size(); ++i) {
    auto st = uses[i].run(*pools[i]);
    EXPECT_TRUE(st) << uses[i].name << ": " << (st ? "" : st.error().Message());
  }
  auto again = tenants.Get(Bg(), "tenant-1", dsn);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *handle) << "the tenant's handle, shared with its other users, stays open";
  auto count = (*handle)->QueryRow(Bg(), "SELECT COUNT(*) FROM kept");
  ASSERT_TRUE(count) << count.error().Message();
  EXPECT_EQ(count->Int(0), 6) << "every write ran exactly once";
  tenants.Close();
  for (auto& db : pools) (void)db->Close();
  (void)setup->Close();
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerRestart, ::testing::Values("postgres", "mysql"),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace
}  // namespace ovrin
