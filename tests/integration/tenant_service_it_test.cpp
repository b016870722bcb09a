// Provisioning end to end: the instance API fake hands out a TLS-only
// MariaDB; the tenant row lives in a control plane on the MariaDB test
// server; every step is logged, observed and counted. Schema initialisation
// runs against the real test servers for each backend.

#include "internal/service/tenant_service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "internal/domain/errors.hpp"
#include "internal/platform/metrics/registry.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_database.hpp"
#include "tests/support/test_services.hpp"
#include "tests/support/tls_mariadb.hpp"
#include "tests/support/zero_fake.hpp"

namespace ovrin::service {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::Server;
using testing::TempDatabase;

// The static lives until the process ends, so the returned reference stays valid for every caller.
const ctx::Context& Bg() {
  static const ctx::Context bg = ctx::Context::Background();
  return bg;
}

// Observations per step, and attempts per result, as a scrape reads them.
std::map<std::string, std::uint64_t> StepCounts(const metrics::Metrics& m) {
  std::vector<prom::Family> families;
  m.ProvisionStepDuration->Collect(families);
  // The key is the first label value, here the step, and count is its number of observations. The
  // tests compare whole maps, so an unexpected step fails them just as a missing one does.
  std::map<std::string, std::uint64_t> out;
  for (const auto& f : families)
    for (const auto& s : f.samples) out[s.label_values.at(0)] = s.count;
  return out;
}
// Works like StepCounts but reads the counter's value. An empty map means that no attempt was
// counted, which the schema tests below rely on.
std::map<std::string, double> Results(const metrics::Metrics& m) {
  std::vector<prom::Family> families;
  m.ProvisionTotal->Collect(families);
  std::map<std::string, double> out;
  for (const auto& f : families)
    for (const auto& s : f.samples) out[s.label_values.at(0)] = s.value;
  return out;
}
// Order and repeats are kept, so this list shows the sequence of the steps, which the map from
// StepCounts cannot.
std::vector<std::string> LoggedSteps(const LogCapture& capture) {
  std::vector<std::string> steps;
  for (const auto& line : capture.Lines("provision step")) steps.push_back(line.Attr("step"));
  return steps;
}

// Fields other than the flavor keep their defaults; InitSchemaTest switches the PostgreSQL index
// options on afterwards.
TenantServiceOptions Options(std::string flavor) {
  TenantServiceOptions o;
  o.dbFlavor = std::move(flavor);
  return o;
}

// Callers pass a new registry, so the counts start from nothing and hold one test case alone. The
// function returns a value, so it cannot use ASSERT_TRUE.
std::shared_ptr<const metrics::Metrics> FreshMetrics(prom::Registry& registry) {
  auto m = metrics::NewMetrics(registry);
  EXPECT_TRUE(m) << m.error().Message();
  return *m;
}

// Passes everything to the real control plane except the one operation a
// test makes fail.
class FailingTenantRepo final : public repository::TenantRepo {
 public:
  // op is the name of the method that is to fail. UpdateSchemaVersion and UpdateStatus are the two
  // it knows; with another string the wrapper passes everything through.
  FailingTenantRepo(std::shared_ptr<repository::TenantRepo> inner, std::string op)
      : inner_(std::move(inner)), op_(std::move(op)) {}
  errors::Status Create(const ctx::Context& c, const domain::Tenant& t) override { return inner_->Create(c, t); }
  errors::Result<domain::Tenant> GetByID(const ctx::Context& c, std::string_view id) override {
    return inner_->GetByID(c, id);
  }
  errors::Result<domain::Tenant> GetByName(const ctx::Context& c, std::string_view n) override {
    return inner_->GetByName(c, n);
  }
  errors::Status UpdateSchemaVersion(const ctx::Context& c, std::string_view id, std::int64_t v) override {
    // The failure comes before the inner call, so the stored version stays 0 while the status is
    // already active.
    if (op_ == "UpdateSchemaVersion") return errors::Fail("injected failure");
    return inner_->UpdateSchemaVersion(c, id, v);
  }
  errors::Status UpdateStatus(const ctx::Context& c, std::string_view id, std::string_view s) override {
    // The row is left untouched here too, which is why the activation case expects it to stay at
    // "provisioning".
    if (op_ == "UpdateStatus") return errors::Fail("injected failure");
    return inner_->UpdateStatus(c, id, s);
  }

 private:
  // Shared with the fixture's tenants_, so rows written through the wrapper can be read back
  // without it.
  std::shared_ptr<repository::TenantRepo> inner_;
  std::string op_;
};

// The API fake and the TLS server are started once and shared by the tests of the suite. The
// control plane, the repository and the pool are made anew by Prepare, so no tenant row or open
// handle passes from one test to the next.
class ProvisionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zero_ = std::make_unique<testing::ZeroFake>();
    tls_ = std::make_unique<testing::TLSMariaDB>();
    // Set before any thread of this process exists; tenant databases are
    // reached over TLS verified against the throw-away authority.
    if (tls_->Running()) ::setenv("SSL_CERT_FILE", tls_->Coordinates().ca_file.c_str(), 1);
  }
  // Resetting here stops both servers at the end of the suite instead of during static destruction
  // at process exit.
  static void TearDownTestSuite() {
    tls_.reset();
    zero_.reset();
  }

  // After a fatal failure in SetUp gtest skips the test body but still calls TearDown, which must
  // therefore cope with members that were not set.
  void SetUp() override { Prepare(); }
  // A fresh control plane and pool, and the fake's instance pointing at the
  // TLS MariaDB.
  void Prepare() {
    OVRIN_REQUIRE_TEST_SERVICE(dsn, "OVRIN_TEST_MYSQL_DSN");
    // SetUpTestSuite does not check that the servers came up, so a server that failed to start is
    // reported here, by each test that needs it.
    ASSERT_TRUE(zero_->Running());
    ASSERT_TRUE(tls_->Running());
    zero_->Reset();
    const auto& c = tls_->Coordinates();
    // The JSON is joined by hand: the port goes in as a bare number, and the host, user and
    // password go in unescaped, so they must contain no quote or backslash.
    zero_->SetInstance(R"({"host": ")" + c.host + R"(", "port": )" + std::to_string(c.port) +
                       R"(, "username": ")" + c.user + R"(", "password": ")" + c.password +
                       R"(", "claimUrl": "https://claim.example/c", "expiresAt": "2027-01-02T03:04:05Z"})");
    control_ = std::make_unique<TempDatabase>(Server::kMySQL, dsn);
    // The tenants table has to exist before the repository or TenantRows touches it.
    ASSERT_TRUE(repository::ensureControlPlaneSchema(Bg(), *control_->DB()));
    tenants_ = repository::NewTenantRepo("tidb", control_->DB());
    pool_ = tenant::NewPool({.Backend = "tidb"});
  }
  void TearDown() override {
    // pool_ is null when Prepare stopped early, for instance because a server was not running.
    if (pool_) pool_->Close();
  }

  // Without a second argument the service writes to the fixture's control plane; the failure test
  // passes a FailingTenantRepo instead. The "/v1alpha1" added to the URL is the first part of the
  // request path that the tests see.
  std::shared_ptr<TenantService> Service(std::shared_ptr<const metrics::Metrics> m,
                                         std::shared_ptr<repository::TenantRepo> tenants = nullptr) {
    return NewTenantService(tenants ? std::move(tenants) : tenants_, tenant::NewZeroClient(zero_->URL() + "/v1alpha1"),
                            pool_, log::Default(), std::move(m), Options("mysql"));
  }
  // A failed query gives -1, which no real count can equal.
  std::int64_t TenantRows() {
    auto row = control_->DB()->QueryRow(Bg(), "SELECT COUNT(*) FROM tenants");
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Int(0) : -1;
  }

  static std::unique_ptr<testing::ZeroFake> zero_;
  static std::unique_ptr<testing::TLSMariaDB> tls_;
  // gtest builds a new fixture object for each test, so the capture starts empty; a test that
  // loops over cases has to clear it itself.
  LogCapture capture_;
  // Members are destroyed in reverse order, so the pool and the repository built on this database
  // go before it does.
  std::unique_ptr<TempDatabase> control_;
  std::shared_ptr<repository::TenantRepo> tenants_;
  std::shared_ptr<tenant::TenantPool> pool_;
};

// Static data members that are not inline need a definition outside the class.
std::unique_ptr<testing::ZeroFake> ProvisionTest::zero_;
std::unique_ptr<testing::TLSMariaDB> ProvisionTest::tls_;

TEST_F(ProvisionTest, MakesAnActiveTenantWhoseSchemaIsReachedOverVerifiedTLS) {
  prom::Registry registry;
  auto m = FreshMetrics(registry);
  auto got = Service(m)->Provision(Bg());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_FALSE(got->ID.empty());

  // Exactly one request: the instance is created by a single call, without a retry or a later
  // poll.
  const auto reqs = zero_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1alpha1/instances");
  EXPECT_EQ(reqs[0].body, R"({"tag":"nimbs"})");

  auto t = tenants_->GetByID(Bg(), got->ID);
  ASSERT_TRUE(t) << t.error().Message();
  const auto& c = tls_->Coordinates();
  // One identifier serves three purposes: the tenant's ID, its name and its cluster ID.
  EXPECT_EQ(t->Name, got->ID);
  EXPECT_EQ(t->ClusterID, got->ID);
  EXPECT_EQ(t->DBHost, c.host);
  EXPECT_EQ(t->DBPort, c.port);
  EXPECT_EQ(t->DBUser, c.user);
  EXPECT_EQ(t->DBPassword, c.password);
  // The instance set up in Prepare names no database, so this name is filled in by provisioning.
  EXPECT_EQ(t->DBName, "test");
  EXPECT_TRUE(t->DBTLS);
  EXPECT_EQ(t->Provider, "tidb_zero");
  EXPECT_EQ(t->ClaimURL, "https://claim.example/c");
  ASSERT_TRUE(t->ClaimExpiresAt.has_value());
  // The expiry went from JSON text to a time, into the control plane and back. Equal text means
  // that no time zone shift crept in on the way, and a whole second prints without a fraction.
  EXPECT_EQ(timeutil::FormatRFC3339Nano(*t->ClaimExpiresAt), "2027-01-02T03:04:05Z");
  // The row starts as "provisioning" with version 0, as the failure cases below show; both final
  // steps must have run to give these two values.
  EXPECT_EQ(t->Status, "active");
  EXPECT_EQ(t->SchemaVersion, 1);

  // The schema step of the mysql flavor sits between the record and the
  // end of the schema step; "total" names the tenant.
  EXPECT_EQ(LoggedSteps(capture_),
            (std::vector<std::string>{"tidb_zero_create_instance", "create_tenant_record", "init_schema_create_table",
                                      "init_schema_history_table", "init_schema", "update_status", "update_schema_version", "total"}));
  const auto lines = capture_.Lines("provision step");
  // The ID is also the tenant's API key: the log shows only its first characters.
  EXPECT_EQ(lines.back().Attr("tenant_id"), domain::LoggableTenantID(got->ID));
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, log::Level::kInfo);
    // Ordinary lines carry step and duration_ms; the "total" line adds tenant_id, which makes
    // three.
    EXPECT_EQ(line.attrs.size(), line.Attr("step") == "total" ? 3u : 2u);
    // std::stoll throws on text that does not start with a number, so this checks the format as
    // well. Zero is allowed, because a fast step can take less than a millisecond.
    EXPECT_GE(std::stoll(line.Attr("duration_ms")), 0);
  }
  // This goes through every captured line, not just the provisioning steps: the tenant's database
  // password must appear in no attribute value.
  for (const auto& line : capture_.Lines())
    for (const auto& [k, v] : line.attrs) EXPECT_EQ(v.find(c.password), std::string::npos) << k;

  // The metric uses the same step names as the log, and each step is observed once.
  EXPECT_EQ(StepCounts(*m), (std::map<std::string, std::uint64_t>{{"tidb_zero_create_instance", 1},
                                                                   {"create_tenant_record", 1},
                                                                   {"init_schema_create_table", 1},
                                                                   {"init_schema_history_table", 1},
                                                                   {"init_schema", 1},
                                                                   {"update_status", 1},
                                                                   {"update_schema_version", 1},
                                                                   {"total", 1}}));
  EXPECT_EQ(Results(*m), (std::map<std::string, double>{{"success", 1}}));

  // The pool keeps the handle: the table is there, and the session is TLS.
  auto db = pool_->Get(Bg(), got->ID, "");
  ASSERT_TRUE(db) << db.error().Message();
  // Both facts come from one statement and so from one connection. The count fails if the memories
  // table is missing, and SESSION_STATUS describes the session that runs the query: Ssl_version is
  // empty on an unencrypted one.
  auto row = (*db)->QueryRow(Bg(),
                             "SELECT (SELECT COUNT(*) FROM memories), VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                             "WHERE VARIABLE_NAME = 'Ssl_version'");
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->Int(0), 0);
  EXPECT_TRUE(row->Text(1).starts_with("TLS")) << row->Text(1);
}

TEST_F(ProvisionTest, AFailingStepEndsTheCallAndLeavesWhatWasDoneBefore) {
  struct Case {
    std::string name;
    std::string script;      // the fake's answer; empty: the TLS MariaDB instance
    std::string repo_fails;  // a control-plane operation that fails
    bool id_taken = false;   // a tenant with the instance's id exists already
    std::string want_error;  // the message, or its prefix when it ends in ": "
    // The instance step is observed even when the API refuses it. The later steps are observed
    // once they succeed: with a taken id, create_tenant_record is missing from the set. "total"
    // appears in no failure case.
    std::set<std::string> want_steps;
    std::string want_status;  // of the new row; empty: no new row
    std::int64_t want_version = 0;
  };
  const std::set<std::string> through_record = {"tidb_zero_create_instance", "create_tenant_record"};
  const std::set<std::string> through_schema = {"tidb_zero_create_instance", "create_tenant_record",
                                                "init_schema_create_table", "init_schema_history_table",
                                                "init_schema"};
  // Grows from the set before it: activation has succeeded by the time the schema version is
  // written.
  auto through_status = through_schema;
  through_status.insert("update_status");
  // The cases follow the order of the steps, so each one leaves more behind. Up to the taken id no
  // new row exists; the unreachable database leaves a row in "provisioning"; the failing version
  // update leaves one that is already "active" with version 0. Nothing is rolled back.
  const std::vector<Case> cases = {
      {"instance refused", R"([{"status": 500, "body": "boom"}])", "", false,
       "provision TiDB Zero instance: zero api create instance: status 500: boom", {"tidb_zero_create_instance"}, ""},
      {"instance without id", R"([{"status": 201, "json": {"instance": {"connection": {"host": "h"}}}}])", "", false,
       "provision TiDB Zero instance: the instance has no id", {"tidb_zero_create_instance"}, ""},
      {"instance id already a tenant", R"([{"status": 201, "json": {"instance": {"id": "taken-1"}}}])", "", true,
       "create tenant record: ", {"tidb_zero_create_instance"}, ""},
      {"tenant database unreachable",
       R"([{"status": 201, "json": {"instance": {"id": "unreach-1", "connection": {"host": "127.0.0.1", "port": 1}}}}])",
       "", false, "init tenant schema: ", through_record, "provisioning", 0},
      {"activation fails", "", "UpdateStatus", false, "activate tenant: injected failure", through_schema,
       "provisioning", 0},
      {"schema version fails", "", "UpdateSchemaVersion", false, "update schema version: injected failure",
       through_status, "active", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp has already called this once, but each case needs an empty control plane, because the
    // row check at the end of the loop reads the table without a WHERE.
    Prepare();
    // One capture serves the whole loop, so the lines of the previous case must go. Clearing after
    // Prepare also drops whatever the setup logged.
    capture_.Clear();
    prom::Registry registry;
    auto m = FreshMetrics(registry);
    // The existing row has its own host, status and version, so an overwrite by the new instance
    // would be visible in the checks further down.
    if (c.id_taken) {
      domain::Tenant existing;
      existing.ID = existing.Name = "taken-1";
      existing.DBHost = "orig.example";
      existing.DBPort = 4000;
      existing.DBName = "test";
      existing.Provider = "tidb_zero";
      existing.Status = "active";
      existing.SchemaVersion = 1;
      ASSERT_TRUE(tenants_->Create(Bg(), existing));
    }
    if (!c.script.empty()) zero_->Script(c.script);
    // Counted after the existing tenant is inserted: the base is 1 in the taken-id case and 0 in
    // the others.
    const auto rows_before = TenantRows();

    // Just the service sees the failing wrapper; the checks below read through tenants_ or the
    // database directly.
    auto repo = c.repo_fails.empty() ? tenants_ : std::make_shared<FailingTenantRepo>(tenants_, c.repo_fails);
    auto got = Service(m, repo)->Provision(Bg());
    ASSERT_FALSE(got);
    const std::string& msg = got.error().Message();
    // A message ending in ": " is compared as a prefix, since the cause after it comes from the
    // database or the network layer. "create tenant record: " must be followed by at least one
    // more character.
    if (c.want_error.ends_with(": ")) {
      EXPECT_TRUE(msg.starts_with(c.want_error)) << msg;
      EXPECT_GT(msg.size(), c.want_error.size()) << "the cause follows";
    } else {
      EXPECT_EQ(msg, c.want_error);
    }
    // None of these failures is the caller's doing, so code that tests for ErrValidation must not
    // take them for bad input.
    EXPECT_FALSE(errors::Is(got.error(), domain::ErrValidation));

    std::set<std::string> observed;
    for (const auto& [step, count] : StepCounts(*m)) {
      // A count above 1 would mean that a step was repeated within one call.
      EXPECT_EQ(count, 1u) << step;
      observed.insert(step);
    }
    EXPECT_EQ(observed, c.want_steps);
    const auto logged = LoggedSteps(capture_);
    // Compared as a set, because want_steps has no order; the sequence itself is checked by the
    // success test above.
    EXPECT_EQ(std::set<std::string>(logged.begin(), logged.end()), c.want_steps);
    EXPECT_EQ(Results(*m), (std::map<std::string, double>{{"error", 1}}));

    // A schema failure has its own error line besides the returned error; the other failures must
    // not produce one.
    const auto schema_failures = capture_.Lines("tenant schema init failed");
    if (c.want_error.starts_with("init tenant schema")) {
      ASSERT_EQ(schema_failures.size(), 1u);
      EXPECT_EQ(schema_failures[0].level, log::Level::kError);
      EXPECT_EQ(schema_failures[0].Attr("tenant_id"), domain::LoggableTenantID("unreach-1"));
      // The logged err is the cause before the prefix is added, so prefix and cause together must
      // give the returned message exactly.
      EXPECT_EQ("init tenant schema: " + schema_failures[0].Attr("err"), msg);
    } else {
      EXPECT_TRUE(schema_failures.empty());
    }

    if (c.id_taken) {
      auto kept = tenants_->GetByID(Bg(), "taken-1");
      ASSERT_TRUE(kept) << kept.error().Message();
      EXPECT_EQ(kept->DBHost, "orig.example");
      EXPECT_EQ(kept->Status, "active");
      EXPECT_EQ(kept->SchemaVersion, 1);
    }
    // Without a new row there is no status or version left to check, so the case ends here.
    if (c.want_status.empty()) {
      EXPECT_EQ(TenantRows(), rows_before);
      continue;
    }
    EXPECT_EQ(TenantRows(), rows_before + 1);
    // No WHERE is needed: the cases that get this far started with an empty table, so the new row
    // is the only one.
    auto row = control_->DB()->QueryRow(Bg(), "SELECT id, status, schema_version FROM tenants");
    ASSERT_TRUE(row) << row.error().Message();
    EXPECT_EQ(row->Text(1), c.want_status);
    EXPECT_EQ(row->Int(2), c.want_version);
  }
}

// --- schema initialisation of an existing tenant ---------------------------

struct SchemaCase {
  const char* name;
  std::string backend;
  std::string flavor;
  bool block_embedding_extension;
  // A step whose failure is tolerated is listed too, because it is logged and observed all the
  // same.
  std::vector<std::string> want_steps;  // per run
  bool search_indexes = false;  // the PostgreSQL text and HNSW indexes
  bool block_trgm = false;      // pg_trgm cannot be created in the database
};

class InitSchemaTest : public ::testing::TestWithParam<SchemaCase> {};

TEST_P(InitSchemaTest, RunsTwiceLoggingAndObservingEachStep) {
  const SchemaCase& c = GetParam();
  const bool mysql = c.backend == "tidb";
  OVRIN_REQUIRE_TEST_SERVICE(dsn, mysql ? "OVRIN_TEST_MYSQL_DSN" : "OVRIN_TEST_PG_DSN");
  // The tenant record takes host and port as separate fields, so the port is needed besides the
  // DSN.
  OVRIN_REQUIRE_TEST_SERVICE(port, mysql ? "OVRIN_TEST_MYSQL_PORT" : "OVRIN_TEST_PG_PORT");
  TempDatabase temp(mysql ? Server::kMySQL : Server::kPostgres, dsn);
  if (c.block_embedding_extension) {
    // A function the extension would create makes CREATE EXTENSION fail.
    ASSERT_TRUE(temp.DB()->Exec(
        Bg(), "CREATE FUNCTION embedding_words(content text) RETURNS SETOF text AS 'SELECT NULL::text' LANGUAGE sql"));
  }
  if (c.block_trgm) {
    // pg_trgm defines similarity(text, text) itself, so a function with that signature makes its
    // CREATE EXTENSION fail, in the same way as above.
    ASSERT_TRUE(temp.DB()->Exec(Bg(), "CREATE FUNCTION similarity(text, text) RETURNS real AS 'SELECT 0::real' LANGUAGE sql"));
  }
  domain::Tenant t;
  // The pool is asked for this ID again further down, so the ID is built from the temporary
  // database's name.
  t.ID = "schema-" + temp.Name();
  t.DBHost = "127.0.0.1";
  t.DBPort = std::stoll(port);
  t.DBUser = t.DBPassword = "ovrin";
  t.DBName = temp.Name();
  LogCapture capture;
  prom::Registry registry;
  auto m = FreshMetrics(registry);
  auto pool = tenant::NewPool({.Backend = c.backend});
  TenantServiceOptions options = Options(c.flavor);
  // Both switches follow one flag. A stova case sets it as well, to show that its steps stay the
  // same.
  options.pgTextIndexes = options.pgHNSWIndex = c.search_indexes;
  // The tenant repository and the API client are null: initialising the schema of a given tenant
  // must work without either.
  auto svc = NewTenantService(nullptr, nullptr, pool, log::Default(), m, options);

  for (int run = 0; run < 2; ++run) {
    auto st = svc->InitSchemaForTenant(Bg(), t);
    ASSERT_TRUE(st) << "run " << run << ": " << st.error().Message();
  }
  std::vector<std::string> want = c.want_steps;
  // The expected list is the steps of one run followed by the same steps again: a, b, a, b and not
  // a, a, b, b. The second run skips nothing.
  want.insert(want.end(), c.want_steps.begin(), c.want_steps.end());
  EXPECT_EQ(LoggedSteps(capture), want);
  std::map<std::string, std::uint64_t> want_counts;
  // Two runs with one observation each, also for the steps that fail and are tolerated.
  for (const auto& s : c.want_steps) want_counts[s] = 2;
  EXPECT_EQ(StepCounts(*m), want_counts);
  EXPECT_TRUE(Results(*m).empty()) << "schema initialisation counts no provisioning attempt";

  const auto warnings = capture.Lines("stova embedding extension not available");
  if (c.block_embedding_extension) {
    // One warning per run, so the second run tries the extension again. The error text must name
    // the clashing function, which shows that the failure is the one set up above.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].level, log::Level::kWarn);
    EXPECT_NE(warnings[0].Attr("error").find("embedding_words"), std::string::npos) << warnings[0].Attr("error");
  } else {
    EXPECT_TRUE(warnings.empty());
  }
  // A search index the server cannot make is reported, once per run, and
  // the sequence goes on.
  const auto index_warnings = capture.Lines("search index not created");
  std::vector<std::string> unindexed;
  for (const auto& w : index_warnings) unindexed.push_back(w.Attr("step"));
  // The trigram index needs the operator class that pg_trgm brings, so a blocked extension makes
  // two steps fail in each run, four warnings in all. The other indexes raise none.
  if (c.block_trgm) {
    EXPECT_EQ(unindexed, (std::vector<std::string>{"init_schema_trgm_extension", "init_schema_trgm_index",
                                                   "init_schema_trgm_extension", "init_schema_trgm_index"}));
  } else {
    EXPECT_TRUE(unindexed.empty());
  }
  auto db = pool->Get(Bg(), t.ID, "");
  ASSERT_TRUE(db) << db.error().Message();
  // The schema must be usable even when an extension was blocked, and a second run must not have
  // left a row with this id.
  EXPECT_TRUE((*db)->Exec(Bg(), "INSERT INTO memories (id, content) VALUES ('m1', 'x')"));
  if (!mysql) {
    // The names are sorted so that the joined text is predictable, and other indexes on the table
    // are filtered out. With no match string_agg gives NULL, which is expected to read as an empty
    // string.
    auto indexes = (*db)->QueryRow(
        Bg(), "SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE tablename = 'memories' "
              "AND indexname IN ('idx_memory_content_fts', 'idx_memory_content_trgm', 'idx_memory_embedding')");
    ASSERT_TRUE(indexes) << indexes.error().Message();
    // Stova gets the embedding index whatever the switches say; plain PostgreSQL gets none of the
    // three unless they are on.
    std::string want_indexes = c.backend == "stova" ? "idx_memory_embedding" : "";
    if (c.search_indexes && c.backend == "postgres") {
      // A blocked pg_trgm costs the trigram index alone; the full-text and embedding indexes are
      // still made.
      want_indexes = c.block_trgm ? "idx_memory_content_fts,idx_memory_embedding"
                          : "idx_memory_content_fts,idx_memory_content_trgm,idx_memory_embedding";
    }
    EXPECT_EQ(indexes->Text(0), want_indexes);
  }
  // PostgreSQL refuses a plain DROP DATABASE while sessions are connected, so the pool's
  // connections end before temp is destroyed.
  pool->Close();
}

// Without the search indexes the postgres sequence contains init_schema_vector_prefilter; with
// them that step gives way to the extension, text index and HNSW steps. The last two flags,
// search_indexes and block_trgm, are false where a case leaves them out.
INSTANTIATE_TEST_SUITE_P(
    Backends, InitSchemaTest,
    ::testing::Values(
        SchemaCase{"mysql_flavor", "tidb", "mysql", false, {"init_schema_create_table", "init_schema_history_table"}},
        SchemaCase{"postgres", "postgres", "", false, {"init_schema_pgvector_extension", "init_schema_create_table", "init_schema_vector_prefilter", "init_schema_superseded_index", "init_schema_history_table"}},
        SchemaCase{"postgres_search_indexes", "postgres", "", false,
                   {"init_schema_pgvector_extension", "init_schema_create_table", "init_schema_trgm_extension",
                    "init_schema_fts_gin_index", "init_schema_trgm_index", "init_schema_cjk_index",
                    "init_schema_hnsw_index", "init_schema_superseded_index", "init_schema_history_table"},
                   true},
        SchemaCase{"postgres_without_pg_trgm", "postgres", "", false,
                   {"init_schema_pgvector_extension", "init_schema_create_table", "init_schema_trgm_extension",
                    "init_schema_fts_gin_index", "init_schema_trgm_index", "init_schema_cjk_index",
                    "init_schema_hnsw_index", "init_schema_superseded_index", "init_schema_history_table"},
                   true, true},
        // The switches concern PostgreSQL only.
        SchemaCase{"stova_ignores_postgres_indexes", "stova", "", false,
                   {"init_schema_extensions", "init_schema_create_table", "init_schema_hnsw_index", "init_schema_superseded_index", "init_schema_history_table"}, true},
        SchemaCase{"stova_without_embedding_extension", "stova", "", true,
                   {"init_schema_extensions", "init_schema_create_table", "init_schema_hnsw_index", "init_schema_superseded_index", "init_schema_history_table"}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ovrin::service
