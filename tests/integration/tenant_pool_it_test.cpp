// Tenant databases reached through the pool with connection strings built
// from stored coordinates, passwords with reserved characters included.

#include <gtest/gtest.h>

#include "internal/tenant/dsn.hpp"
#include "internal/tenant/pool.hpp"
#include "internal/platform/sql/mysql/dsn.hpp"
#include "internal/platform/sql/postgres/driver.hpp"
#include "internal/platform/sql/mysql/driver.hpp"
#include "internal/platform/uuid/uuid.hpp"
#include "tests/support/test_services.hpp"

namespace ovrin::tenant {
namespace {

const std::string kAwkward = "p@ss:w/rd?(x)&y=z%41 ü";

std::string UniqueUser() { return "u_" + uuid::NewV4().value().substr(0, 8); }

TEST(TenantPoolOnServers, ConnectsWithAwkwardPasswords) {
  OVRIN_REQUIRE_TEST_SERVICE(pg_dsn, "OVRIN_TEST_PG_DSN");
  OVRIN_REQUIRE_TEST_SERVICE(pg_port, "OVRIN_TEST_PG_PORT");
  OVRIN_REQUIRE_TEST_SERVICE(my_dsn, "OVRIN_TEST_MYSQL_DSN");
  OVRIN_REQUIRE_TEST_SERVICE(my_port, "OVRIN_TEST_MYSQL_PORT");
  const auto bg = ctx::Context::Background();
  const std::string user = UniqueUser();
  // Single quotes do not occur in the password, so it can sit in a literal.
  auto pg_admin = sql::Database::Open(sql::postgres::NewDriver(), pg_dsn);
  ASSERT_TRUE(pg_admin->Exec(bg, "CREATE ROLE " + user + " LOGIN PASSWORD '" + kAwkward + "'"));
  auto my_admin = sql::Database::Open(sql::mysql::NewDriver(), my_dsn);
  ASSERT_TRUE(my_admin->Exec(bg, "CREATE USER '" + user + "'@'%' IDENTIFIED BY '" + kAwkward + "'"));
  ASSERT_TRUE(my_admin->Exec(bg, "GRANT ALL ON ovrin_test.* TO '" + user + "'@'%'"));

  struct Case {
    const char* backend;
    std::string port;
    std::string db;
  };
  const Case cases[] = {{"postgres", pg_port, "ovrin_test"}, {"tidb", my_port, "ovrin_test"}};
  for (const auto& c : cases) {
    PoolConfig cfg;
    cfg.Backend = c.backend;
    TenantPool pool(cfg);
    domain::Tenant t;
    t.ID = "tenant-" + user;
    t.DBHost = "127.0.0.1";
    t.DBPort = std::stoll(c.port);
    t.DBUser = user;
    t.DBPassword = kAwkward;
    t.DBName = c.db;
    auto dsn = DSNForBackend(t, pool.Backend());
    ASSERT_TRUE(dsn);
    auto db = pool.Get(bg, t.ID, *dsn);
    ASSERT_TRUE(db) << c.backend << ": " << db.error().Message();
    auto again = pool.Get(bg, t.ID, *dsn);
    ASSERT_TRUE(again);
    EXPECT_EQ(*db, *again) << "one handle per tenant";
    auto who = (*db)->QueryRow(bg, std::string(c.backend) == "tidb" ? "SELECT CURRENT_USER()" : "SELECT current_user");
    ASSERT_TRUE(who) << who.error().Message();
    EXPECT_TRUE(who->Text(0).starts_with(user)) << who->Text(0);
    pool.Close();
  }
  // An operator's control-plane string in the MySQL form, copied from
  // another tool: the password stands as it is, "%41" included.
  auto operator_db = sql::Database::Open(sql::mysql::NewDriver(), user + ":" + kAwkward + "@tcp(127.0.0.1:" +
                                                                      my_port + ")/ovrin_test?parseTime=true");
  auto who = operator_db->QueryRow(bg, "SELECT CURRENT_USER()");
  ASSERT_TRUE(who) << who.error().Message();
  EXPECT_TRUE(who->Text(0).starts_with(user)) << who->Text(0);
  (void)operator_db->Close();

  (void)pg_admin->Exec(bg, "DROP ROLE IF EXISTS " + user);
  (void)my_admin->Exec(bg, "DROP USER IF EXISTS '" + user + "'@'%'");
}

}  // namespace
}  // namespace ovrin::tenant
