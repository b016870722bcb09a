// Tenant databases reached through the pool with connection strings built
// from stored coordinates, passwords with reserved characters included.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/tenant/dsn.hpp"
#include "internal/tenant/pool.hpp"
#include "internal/platform/sql/mysql/dsn.hpp"
#include "internal/platform/sql/postgres/driver.hpp"
#include "internal/platform/sql/mysql/driver.hpp"
#include "internal/platform/uuid/uuid.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_database.hpp"
#include "tests/support/test_services.hpp"

namespace ovrin::tenant {
namespace {

using namespace std::chrono_literals;

// Holds characters that connection strings use as separators or escapes: @ : / ? ( ) & =, a space,
// a non-ASCII letter and "%41". The last tells decoding from copying: a parser that unescapes a
// password written raw would read it as "A", and the login would be refused.
const std::string kAwkward = "p@ss:w/rd?(x)&y=z%41 ü";

// The random part keeps runs that share a server from creating the same role. The "u_" prefix puts
// a letter first, so the name can stand unquoted in CREATE ROLE even when the UUID starts with a
// digit.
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
  // MySQL refuses a login that names a database the user has no rights on, so the grant must come
  // before the pool connects. PostgreSQL lets every role connect to a database by default and
  // needs no counterpart.
  ASSERT_TRUE(my_admin->Exec(bg, "GRANT ALL ON ovrin_test.* TO '" + user + "'@'%'"));

  struct Case {
    const char* backend;
    std::string port;
    std::string db;
  };
  // The "tidb" backend is run against the MySQL server, whose protocol it shares.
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
    // Compares the handles themselves: a second Get with the same tenant and string has to return
    // the first database, not an equal one.
    EXPECT_EQ(*db, *again) << "one handle per tenant";
    auto who = (*db)->QueryRow(bg, std::string(c.backend) == "tidb" ? "SELECT CURRENT_USER()" : "SELECT current_user");
    ASSERT_TRUE(who) << who.error().Message();
    // A prefix test serves both servers: PostgreSQL returns the bare role name, MySQL appends the
    // host pattern, as in "u_1234abcd@%".
    EXPECT_TRUE(who->Text(0).starts_with(user)) << who->Text(0);
    pool.Close();
  }
  // An operator's control-plane string in the MySQL form, copied from
  // another tool: the password stands as it is, "%41" included.
  auto operator_db = sql::Database::Open(sql::mysql::NewDriver(), user + ":" + kAwkward + "@tcp(127.0.0.1:" +
                                                                      my_port + ")/ovrin_test?parseTime=true");
  // A row comes back only if the server accepted the password, so this query is what proves the
  // string was parsed correctly.
  auto who = operator_db->QueryRow(bg, "SELECT CURRENT_USER()");
  ASSERT_TRUE(who) << who.error().Message();
  EXPECT_TRUE(who->Text(0).starts_with(user)) << who->Text(0);
  (void)operator_db->Close();

  (void)pg_admin->Exec(bg, "DROP ROLE IF EXISTS " + user);
  (void)my_admin->Exec(bg, "DROP USER IF EXISTS '" + user + "'@'%'");
}

// Every new connection runs the session setup before anyone uses it; a
// setting the server refuses is reported once and the connection serves on.
TEST(TenantPoolOnServers, SessionSetupOnEveryConnectionAndRefusedSettingsDropped) {
  OVRIN_REQUIRE_TEST_SERVICE(pg_dsn, "OVRIN_TEST_PG_DSN");
  const auto bg = ctx::Context::Background();
  testing::LogCapture logs;
  auto db = sql::Database::Open(
      sql::postgres::NewDriver(), pg_dsn,
      {.max_open = 3, .max_idle = 3, .session_setup = {"SET no_such_setting = 1", "SET application_name = 'setup-b'"}});
  // An open transaction keeps its connection, so each Begin in the loop has to take a new one.
  // Without holding them, one connection could serve all three rounds and the setup of the others
  // would go untested.
  std::vector<sql::Tx> held;  // three connections at once
  for (int i = 0; i < 3; ++i) {
    auto tx = db->Begin(bg);
    ASSERT_TRUE(tx) << tx.error().Message();
    auto name = tx->QueryRow(bg, "SELECT current_setting('application_name')");
    ASSERT_TRUE(name) << name.error().Message();
    EXPECT_EQ(name->Text(0), "setup-b") << "the statement after the refused one still runs";
    held.push_back(std::move(*tx));
  }
  held.clear();
  const auto refused = logs.Lines("session setting refused");
  // The refused statement ran on three connections, yet a single line is logged.
  ASSERT_EQ(refused.size(), 1u) << "one warning per pool";
  EXPECT_EQ(refused[0].level, log::Level::kWarn);
  EXPECT_EQ(refused[0].Attr("statement"), "SET no_such_setting = 1");
  EXPECT_NE(refused[0].Attr("error").find("no_such_setting"), std::string::npos) << refused[0].Attr("error");
  (void)db->Close();

  // The tenant pool sets HNSW sessions up for "stova" always and for
  // "postgres" only with the index; every PostgreSQL-protocol session plans
  // its statements for their values.
  struct Case {
    const char* backend;
    bool pg_hnsw;
    std::int64_t ef_search;
    // With ef_search 0 the session is expected to show 100; a given value such as 64 passes
    // through unchanged.
    const char* want_scan;  // empty: not set
    const char* want_ef;
  };
  const Case cases[] = {
      {"stova", false, 0, "strict_order", "100"},
      {"postgres", true, 64, "strict_order", "64"},
      {"postgres", false, 64, "", ""},
  };
  for (const auto& c : cases) {
    TenantPool pool({.Backend = c.backend, .PGHNSWIndex = c.pg_hnsw, .HNSWEfSearch = c.ef_search});
    auto tenant_db = pool.Get(bg, std::string("t-") + c.backend, pg_dsn);
    ASSERT_TRUE(tenant_db) << tenant_db.error().Message();
    // With true as its second argument, current_setting yields NULL for an unknown setting instead
    // of an error, and coalesce turns that into an empty string. The query thus works in sessions
    // where nothing has defined the hnsw settings.
    auto row = (*tenant_db)->QueryRow(bg, "SELECT coalesce(current_setting('hnsw.iterative_scan', true), ''), "
                                          "coalesce(current_setting('hnsw.ef_search', true), ''), "
                                          "current_setting('random_page_cost'), current_setting('plan_cache_mode')");
    ASSERT_TRUE(row) << row.error().Message();
    // Tests for "not strict_order" rather than for empty, since pgvector, once loaded in a
    // session, supplies a default of its own. A random_page_cost of 4 is PostgreSQL's default,
    // which shows that the setup left it alone.
    if (*c.want_scan == '\0') {
      EXPECT_NE(row->Text(0), "strict_order") << c.backend;
      EXPECT_EQ(row->Text(2), "4") << c.backend;
    } else {
      EXPECT_EQ(row->Text(0), c.want_scan) << c.backend;
      EXPECT_EQ(row->Text(1), c.want_ef) << c.backend;
      EXPECT_EQ(row->Text(2), "1.1") << c.backend;
    }
    EXPECT_EQ(row->Text(3), "force_custom_plan") << c.backend;
    pool.Close();
  }
  // The capture spans the whole test, so the one line is the warning from the first pool; a
  // refused HNSW setting would raise the count.
  EXPECT_EQ(logs.Count("session setting refused"), 1u) << "PostgreSQL with pgvector takes the HNSW settings";
}

// More tenants than connections: every request is served, by idle
// connections of other tenants making room, and the server never sees more
// connections of these tenants than the total limit.
TEST(TenantPoolOnServers, ManyTenantsShareTheTotalLimit) {
  OVRIN_REQUIRE_TEST_SERVICE(pg_dsn, "OVRIN_TEST_PG_DSN");
  constexpr int kTenants = 8;
  constexpr int kLimit = 4;
  const auto bg = ctx::Context::Background();
  std::vector<std::unique_ptr<testing::TempDatabase>> dbs;
  std::string names;  // generated names, safe to write into the statement
  for (int i = 0; i < kTenants; ++i) {
    dbs.push_back(std::make_unique<testing::TempDatabase>(testing::Server::kPostgres, pg_dsn));
    // Builds a quoted list for IN, such as 'a','b'; only the first name goes without a comma.
    names += (i ? ",'" : "'") + dbs.back()->Name() + "'";
  }
  PoolConfig cfg;
  cfg.Backend = "postgres";
  // One tenant may use the whole total, so idle connections of one can block the other seven
  // unless the pool closes them.
  cfg.MaxOpen = kLimit;
  cfg.MaxIdle = kLimit;
  cfg.TotalLimit = kLimit;
  cfg.PingTimeout = 60s;
  TenantPool pool(cfg);

  auto observer = sql::Database::Open(sql::postgres::NewDriver(), pg_dsn, {.max_open = 1});
  const std::string count = "SELECT count(*) FROM pg_stat_activity WHERE datname IN (" + names + ")";
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  // This and samples need no atomics: only the sampler writes them, and they are read after it is
  // joined.
  std::int64_t most = 0;
  int samples = 0;
  std::thread sampler([&] {
    while (!done) {
      auto row = observer->QueryRow(bg, count);
      if (!row) {
        ADD_FAILURE() << row.error().Message();
        return;
      }
      most = std::max(most, row->Int(0));
      ++samples;
    }
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 40; ++i) {
        // Since 3 and 8 share no factor, the eight clients start on different tenants (0, 3, 6, 1,
        // ...) and stay apart while in step. In 40 rounds each client visits every tenant five
        // times.
        const auto& db = dbs[static_cast<std::size_t>((c * 3 + i) % kTenants)];
        auto handle = pool.Get(bg, db->Name(), db->DSN());
        if (!handle) {
          ADD_FAILURE() << handle.error().Message();
          ++failures;
          continue;
        }
        // The short sleep keeps the connection busy, so that eight clients really compete for four
        // connections.
        if (auto st = (*handle)->Exec(bg, "SELECT pg_sleep(0.002)"); !st) {
          ADD_FAILURE() << st.error().Message();
          ++failures;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  // Set only after the clients are joined, so that sampling covers the whole load.
  done = true;
  sampler.join();
  EXPECT_EQ(failures, 0);
  // Without a sample, most would still be 0 and the limit check below would pass without having
  // measured anything.
  EXPECT_GT(samples, 0);
  EXPECT_LE(most, kLimit) << "connections of these tenants on the server";
  pool.Close();
  (void)observer->Close();
}

}  // namespace
}  // namespace ovrin::tenant
