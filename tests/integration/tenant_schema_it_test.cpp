// The tenant schema sequences on real servers: each runs twice without
// error, and the table takes the defaults the repositories rely on.

#include <gtest/gtest.h>

#include "internal/service/tenant_schema.hpp"
#include "tests/support/temp_database.hpp"
#include "tests/support/test_services.hpp"

namespace ovrin::service {
namespace {

using testing::Server;
using testing::TempDatabase;

// The name becomes the suffix of the test's name, so it may hold only letters, digits and
// underscores.
struct Case {
  const char* name;
  SchemaConfig cfg;
};

class SchemaOnServer : public ::testing::TestWithParam<Case> {};

TEST_P(SchemaOnServer, RunsTwiceAndKeepsTheDefaults) {
  const Case& c = GetParam();
  // Only "tidb" runs on the MySQL server; "postgres" and "stova" share the PostgreSQL one.
  const bool mysql = c.cfg.backend == "tidb";
  OVRIN_REQUIRE_TEST_SERVICE(dsn, mysql ? "OVRIN_TEST_MYSQL_DSN" : "OVRIN_TEST_PG_DSN");
  TempDatabase temp(mysql ? Server::kMySQL : Server::kPostgres, dsn);
  const auto bg = ctx::Context::Background();

  // The second run meets everything the first one created. A failure in run 0 points to a bad
  // statement, one in run 1 to a step that cannot be repeated.
  for (int run = 0; run < 2; ++run) {
    for (const auto& outcome : RunSchemaSteps(bg, *temp.DB(), MemorySchemaSteps(c.cfg))) {
      // On Stova the embedding extension step may fail and is only reported.
      if (!outcome.result && !outcome.tolerated) {
        FAIL() << c.name << " run " << run << " step " << outcome.name << ": " << outcome.result.error().Message();
      }
    }
  }

  // Only id and content are given, so the values read back below can come only from the column
  // defaults.
  ASSERT_TRUE(temp.DB()->Exec(bg, "INSERT INTO memories (id, content) VALUES ('m1', 'hello world')"));
  auto row = temp.DB()->QueryRow(bg, "SELECT memory_type, state, version FROM memories WHERE id = 'm1'");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->Text(0), "pinned");
  EXPECT_EQ(row->Text(1), "active");
  EXPECT_EQ(row->Int(2), 1);

  if (!mysql) {
    // The trigger keeps updated_at current on every update.
    ASSERT_TRUE(temp.DB()->Exec(bg, "UPDATE memories SET updated_at = NOW() - INTERVAL '1 day' WHERE id = 'm1'"));
    // The update itself asked for a time one day back. The row can be fresh only if the trigger
    // replaced that value; otherwise this comparison is false.
    auto fresh = temp.DB()->QueryRow(bg, "SELECT updated_at > NOW() - INTERVAL '1 minute' FROM memories WHERE id = 'm1'");
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->Bool(0));
  }
  if (!c.cfg.autoModel.empty()) {
    // The insert did not mention the embedding, so a value here was made by the database.
    auto embedded = temp.DB()->QueryRow(bg, "SELECT embedding IS NOT NULL FROM memories WHERE id = 'm1'");
    ASSERT_TRUE(embedded) << embedded.error().Message();
    EXPECT_TRUE(embedded->Bool(0)) << "the generated column is computed from content";
  }
}

// The apostrophe in "it's-a-model" is deliberate: the model name ends up in the schema's SQL, and
// the steps fail if it is not escaped there. It is also the only case with a model, and so the
// only one that checks the generated column.
INSTANTIATE_TEST_SUITE_P(
    Backends, SchemaOnServer,
    ::testing::Values(Case{"mysql_flavor", {"tidb", "mysql", "", 0, true}},
                      Case{"postgres", {"postgres", "postgres", "", 0, true}},
                      Case{"stova_client_side", {"stova", "stova", "", 0, false}},
                      Case{"stova_database_side", {"stova", "stova", "it's-a-model", 64, false}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ovrin::service
