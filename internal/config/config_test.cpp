/*
 * Feeds Load a map of variables in place of the process environment and checks the Config it
 * builds or the exact text of its error. Each test goes through FromMap, which turns the map into
 * the lookup function that Load reads names with. The table tests run one Load per row and then
 * look at the result, so a new rule usually means a new row. No state is shared between tests, so
 * they can run in any order.
 */
#include "internal/config/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <cmath>
#include <map>

namespace ovrin::config {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string, std::less<>>;

// Keeps apart a variable that is unset (nullopt) and one set to empty text (an empty string), so a
// test can give Load either.
Lookup FromMap(const Env& vars) {
  // Captures the map by value: callers pass temporaries, and a reference would dangle if the
  // function were called after that temporary is gone.
  return [vars](std::string_view name) -> std::optional<std::string> {
    // The transparent std::less<> in Env lets find take the string_view directly, without building
    // a std::string for each lookup.
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Pins the value each listed field takes when its variable is unset. A changed default has to be
// changed here too. OVRIN_DSN is given because the default backend does not load without it.
TEST(Config, DefaultsWithOnlyDSN) {
  auto c = Load(FromMap({{"OVRIN_DSN", "root@tcp(127.0.0.1:4000)/ovrin"}}));
  // ASSERT rather than EXPECT, since the lines below dereference c. The streamed error is
  // evaluated only when the assertion fails, so c.error() is not called on a loaded config.
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Port, "8080");
  EXPECT_EQ(c->DSN, "root@tcp(127.0.0.1:4000)/ovrin");
  EXPECT_EQ(c->RateLimit, 100);
  EXPECT_EQ(c->RateBurst, 200);
  EXPECT_EQ(c->DBBackend, "tidb");
  EXPECT_EQ(c->DBFlavor, "tidb");
  EXPECT_EQ(c->EmbedAutoModel, "");
  // The two dimension defaults are independent: 1024 for EmbedAutoDims and 1536 for EmbedDims.
  EXPECT_EQ(c->EmbedAutoDims, 1024);
  EXPECT_EQ(c->EmbedDims, 1536);
  EXPECT_EQ(c->LLMModel, "gpt-4o-mini");
  // An exact comparison, which holds only while the default is the same double as the literal 0.1;
  // a value rounded through float would differ.
  EXPECT_EQ(c->LLMTemperature, 0.1);
  EXPECT_EQ(c->IngestMode, "smart");
  EXPECT_TRUE(c->TiDBZeroEnabled);
  EXPECT_EQ(c->TiDBZeroAPIURL, "https://zero.tidbapi.com/v1alpha1");
  // The expected size depends on the machine: 8 hardware threads give 16, 64 give 64.
  // hardware_concurrency may return 0 when the count is unknown, and the floor of 16 covers that.
  // The explicit template argument is needed because the two operands have different types.
  EXPECT_EQ(c->TenantPoolMaxOpen, std::max<std::int64_t>(16, std::thread::hardware_concurrency()));
  EXPECT_EQ(c->TenantPoolMaxIdle, c->TenantPoolMaxOpen);
  EXPECT_EQ(c->TenantPoolIdleTimeout, 10min);
  EXPECT_EQ(c->TenantPoolTotalLimit, 200);
  EXPECT_FALSE(c->FTSEnabled);
  EXPECT_EQ(c->WorkerConcurrency, 5);
  EXPECT_EQ(c->DBConnectMaxRetries, 30);
  EXPECT_EQ(c->DBConnectRetryDelay, 2s);
  EXPECT_EQ(c->UploadDir, "./uploads");
  EXPECT_FALSE(c->BootstrapTenantEnabled);
  // The bootstrap fields get their defaults even though bootstrapping is off.
  EXPECT_EQ(c->BootstrapTenantID, kDefaultBootstrapTenantID);
  EXPECT_EQ(c->BootstrapTenantName, "Default Space");
  EXPECT_EQ(c->BootstrapTenantDBHost, "127.0.0.1");
  // Not taken from the DSN above, which names port 4000 and database ovrin, while the defaults
  // here are 3306 and ovrins.
  EXPECT_EQ(c->BootstrapTenantDBPort, 3306);
  EXPECT_EQ(c->BootstrapTenantDBUser, "root");
  EXPECT_EQ(c->BootstrapTenantDBPass, "");
  EXPECT_EQ(c->BootstrapTenantDBName, "ovrins");
  EXPECT_FALSE(c->BootstrapTenantDBTLS);
  EXPECT_EQ(c->TenantCacheTTL, 1s);
  EXPECT_EQ(c->DBCheckTimeout, 5s);
  EXPECT_EQ(c->RequestDBTimeout, 25s);
  EXPECT_EQ(c->EmbedBatchSize, 64);
  // LLMModel has a value here, yet the flag stays false: a default does not count as a setting,
  // only a variable that was given.
  EXPECT_FALSE(c->LLMSettingsWithoutKey);
  EXPECT_EQ(c->SkillDocKey, "loopback");
  EXPECT_EQ(c->ListenAddress, "");
  EXPECT_EQ(c->EmbedConcurrency, 4);
  EXPECT_EQ(c->EmbedBatchMaxBytes, 1 << 20);
  EXPECT_EQ(c->BackfillRate, kDefaultBackfillRate);
  EXPECT_EQ(c->TaskStaleTimeout, 30min);
  EXPECT_EQ(c->EmbedTimeout, 30s);
  EXPECT_EQ(c->LLMTimeout, 120s);
  EXPECT_EQ(c->WriteRetryTimeout, 60s);
  EXPECT_EQ(c->UploadMissingFileTimeout, 1h);
  EXPECT_TRUE(c->PGTextIndexes);
  EXPECT_FALSE(c->PGHNSWIndex);
  EXPECT_EQ(c->HNSWEfSearch, 100);
  EXPECT_EQ(c->WriteReceiptsMax, 100000);
  EXPECT_EQ(c->WriteReceiptsTTL, 1h);
  EXPECT_EQ(c->UploadIdleTimeout, 10s);
  EXPECT_EQ(c->UploadMinRate, 65536);
  EXPECT_EQ(c->UploadRateWindow, 10s);
}

// Compares whole messages, so rewording an error in Load breaks a row here. Rows with several bad
// variables also fix the order of the checks: the DSN comes before the ingest mode, and the mode
// before the backend.
TEST(Config, Failures) {
  struct Case {
    const char* name;
    // The complete environment of the row, with nothing added to it, because some rows are about a
    // missing or empty OVRIN_DSN.
    Env env;
    const char* want;
  };
  // The raw strings hold the message as printed. For the backend value made of a, a quote, b and a
  // newline, the message shows a backslash before the quote and the two characters \n, so the
  // error stays on one line. In the wildcard row the first host is valid, and the message names
  // only the second, with its leading space trimmed.
  const Case cases[] = {
      {"no DSN", {{"OVRIN_INGEST_MODE", "bogus"}}, "OVRIN_DSN is required"},
      {"empty DSN", {{"OVRIN_DSN", ""}}, "OVRIN_DSN is required"},
      {"mode in capitals", {{"OVRIN_DSN", "x"}, {"OVRIN_INGEST_MODE", "SMART"}},
       R"(unsupported OVRIN_INGEST_MODE "SMART"; valid values are "smart" and "raw")"},
      {"mode reported before backend",
       {{"OVRIN_DSN", "x"}, {"OVRIN_INGEST_MODE", "fast"}, {"OVRIN_DB_BACKEND", "oracle"}},
       R"(unsupported OVRIN_INGEST_MODE "fast"; valid values are "smart" and "raw")"},
      {"mysql is a flavor, not a backend", {{"OVRIN_DSN", "x"}, {"OVRIN_DB_BACKEND", "mysql"}},
       R"(unsupported OVRIN_DB_BACKEND "mysql"; valid values are "tidb", "postgres", "stova", and "sqlite")"},
      {"backend with quotes is escaped", {{"OVRIN_DSN", "x"}, {"OVRIN_DB_BACKEND", "a\"b\n"}},
       R"(unsupported OVRIN_DB_BACKEND "a\"b\n"; valid values are "tidb", "postgres", "stova", and "sqlite")"},
      {"unknown flavor", {{"OVRIN_DSN", "x"}, {"OVRIN_DB_FLAVOR", "Postgres"}},
       R"(unsupported OVRIN_DB_FLAVOR "Postgres"; valid values are "tidb", "mysql", "postgres", and "stova")"},
      {"wildcard host", {{"OVRIN_DSN", "x"}, {"OVRIN_ALLOWED_HOSTS", "memory.example, *.example.com"}},
       R"(invalid OVRIN_ALLOWED_HOSTS entry "*.example.com"; give host names such as memory.example, without scheme, path or wildcard)"},
      {"host with a scheme", {{"OVRIN_DSN", "x"}, {"OVRIN_ALLOWED_HOSTS", "https://memory.example"}},
       R"(invalid OVRIN_ALLOWED_HOSTS entry "https://memory.example"; give host names such as memory.example, without scheme, path or wildcard)"},
  };
  for (const auto& c : cases) {
    auto got = Load(FromMap(c.env));
    // Stops the whole test if a row loads, because the next line needs an error to read; the rows
    // after it are then not run.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

// Pins how text becomes a value. A number, boolean or duration that does not parse is no error:
// the field keeps its default, so a rate limit of "fast" gives 100. The whole text has to match,
// so " 5" and "0x10" give 100 too, while "2.5e1" gives 25.
TEST(Config, ParsingRules) {
  struct Case {
    const char* var;
    // Plain text values are kept as given, with spaces: " 8080" stays a port and " p@ss " a
    // password. An unknown OVRIN_SKILL_DOC_KEY falls back to "loopback", whereas an unknown ingest
    // mode fails the load.
    const char* value;
    // Receives the loaded config and returns whether the field is right. A row tells most when its
    // expected value differs from the default: "0x10" must give 100, which shows it was not read
    // as 16.
    std::function<bool(const Config&)> check;
  };
  // Zero and negative values are treated per variable. A burst of 0 or -3 and a pool idle timeout
  // of -1h are kept, but a write retry timeout of -1s gives the default 60s. A search size of 5000
  // is cut to 1000, while 0 and -5 give the default 100. Durations need a unit except for a bare
  // 0: "5" leaves 2s, "5s" gives 5s. The tenant bound is a quarter of the handler cap and at least
  // 1: 32 gives 8, and 2 gives 1 rather than 0.
  const Case cases[] = {
      {"OVRIN_INGEST_MODE", "", [](const Config& c) { return c.IngestMode == "smart"; }},
      {"OVRIN_INGEST_MODE", "raw", [](const Config& c) { return c.IngestMode == "raw"; }},
      {"OVRIN_RATE_LIMIT", "fast", [](const Config& c) { return c.RateLimit == 100; }},
      {"OVRIN_RATE_LIMIT", "2.5e1", [](const Config& c) { return c.RateLimit == 25; }},
      {"OVRIN_RATE_LIMIT", "-Infinity", [](const Config& c) { return std::isinf(c.RateLimit) && c.RateLimit < 0; }},
      {"OVRIN_RATE_LIMIT", "NaN", [](const Config& c) { return std::isnan(c.RateLimit); }},
      {"OVRIN_RATE_LIMIT", "1e400", [](const Config& c) { return c.RateLimit == 100; }},
      {"OVRIN_RATE_LIMIT", "0x10", [](const Config& c) { return c.RateLimit == 100; }},
      {"OVRIN_RATE_LIMIT", " 5", [](const Config& c) { return c.RateLimit == 100; }},
      {"OVRIN_RATE_LIMIT", ".5", [](const Config& c) { return c.RateLimit == 0.5; }},
      {"OVRIN_RATE_LIMIT", "-0", [](const Config& c) { return c.RateLimit == 0; }},
      {"OVRIN_RATE_BURST", "+7", [](const Config& c) { return c.RateBurst == 7; }},
      {"OVRIN_RATE_BURST", "-3", [](const Config& c) { return c.RateBurst == -3; }},
      {"OVRIN_RATE_BURST", " 7", [](const Config& c) { return c.RateBurst == 200; }},
      {"OVRIN_RATE_BURST", "7.0", [](const Config& c) { return c.RateBurst == 200; }},
      {"OVRIN_RATE_BURST", "9223372036854775807", [](const Config& c) { return c.RateBurst == INT64_MAX; }},
      {"OVRIN_RATE_BURST", "-9223372036854775808", [](const Config& c) { return c.RateBurst == INT64_MIN; }},
      {"OVRIN_RATE_BURST", "9223372036854775808", [](const Config& c) { return c.RateBurst == 200; }},
      {"OVRIN_RATE_BURST", "0", [](const Config& c) { return c.RateBurst == 0; }},
      {"OVRIN_TIDB_ZERO_ENABLED", "yes", [](const Config& c) { return c.TiDBZeroEnabled; }},
      {"OVRIN_TIDB_ZERO_ENABLED", "0", [](const Config& c) { return !c.TiDBZeroEnabled; }},
      {"OVRIN_TIDB_ZERO_ENABLED", "FALSE", [](const Config& c) { return !c.TiDBZeroEnabled; }},
      {"OVRIN_TIDB_ZERO_ENABLED", "fAlse", [](const Config& c) { return c.TiDBZeroEnabled; }},
      {"OVRIN_FTS_ENABLED", "T", [](const Config& c) { return c.FTSEnabled; }},
      {"OVRIN_FTS_ENABLED", "True", [](const Config& c) { return c.FTSEnabled; }},
      {"OVRIN_FTS_ENABLED", "TRue", [](const Config& c) { return !c.FTSEnabled; }},
      {"OVRIN_DB_CONNECT_RETRY_DELAY", "5", [](const Config& c) { return c.DBConnectRetryDelay == 2s; }},
      {"OVRIN_DB_CONNECT_RETRY_DELAY", "5s", [](const Config& c) { return c.DBConnectRetryDelay == 5s; }},
      {"OVRIN_DB_CONNECT_RETRY_DELAY", "0", [](const Config& c) { return c.DBConnectRetryDelay == 0s; }},
      {"OVRIN_DB_CONNECT_RETRY_DELAY", "1m30s", [](const Config& c) { return c.DBConnectRetryDelay == 90s; }},
      // The connections kept follow those allowed, unless set.
      {"OVRIN_TENANT_POOL_MAX_OPEN", "4", [](const Config& c) { return c.TenantPoolMaxOpen == 4 && c.TenantPoolMaxIdle == 4; }},
      {"OVRIN_TENANT_POOL_MAX_OPEN", "0", [](const Config& c) { return c.TenantPoolMaxOpen == DefaultTenantPoolSize(); }},
      {"OVRIN_TENANT_POOL_MAX_IDLE", "2",
       [](const Config& c) { return c.TenantPoolMaxIdle == 2 && c.TenantPoolMaxOpen == DefaultTenantPoolSize(); }},
      {"OVRIN_TENANT_POOL_TOTAL_LIMIT", "0", [](const Config& c) { return c.TenantPoolTotalLimit == 200; }},
      {"OVRIN_TENANT_POOL_IDLE_TIMEOUT", "250\xC2\xB5s", [](const Config& c) { return c.TenantPoolIdleTimeout == 250us; }},
      {"OVRIN_TENANT_POOL_IDLE_TIMEOUT", "-1h", [](const Config& c) { return c.TenantPoolIdleTimeout == -1h; }},
      {"OVRIN_DB_CONNECT_MAX_RETRIES", "-1", [](const Config& c) { return c.DBConnectMaxRetries == -1; }},
      {"OVRIN_PORT", "abc", [](const Config& c) { return c.Port == "abc"; }},
      {"OVRIN_PORT", " 8080", [](const Config& c) { return c.Port == " 8080"; }},
      {"OVRIN_BOOTSTRAP_TENANT_DB_PASS", " p@ss ", [](const Config& c) { return c.BootstrapTenantDBPass == " p@ss "; }},
      {"OVRIN_TIDB_ZERO_API_URL", "", [](const Config& c) { return c.TiDBZeroAPIURL == kDefaultTiDBZeroAPIURL; }},
      {"OVRIN_PG_TEXT_INDEXES", "false", [](const Config& c) { return !c.PGTextIndexes; }},
      {"OVRIN_PG_TEXT_INDEXES", "no", [](const Config& c) { return c.PGTextIndexes; }},
      {"OVRIN_PG_HNSW_INDEX", "true", [](const Config& c) { return c.PGHNSWIndex; }},
      // The search list size stays in the range the server accepts.
      {"OVRIN_HNSW_EF_SEARCH", "200", [](const Config& c) { return c.HNSWEfSearch == 200; }},
      {"OVRIN_HNSW_EF_SEARCH", "0", [](const Config& c) { return c.HNSWEfSearch == 100; }},
      {"OVRIN_MAX_CONNECTIONS", "50", [](const Config& c) { return c.MaxConnections == 50; }},
      {"OVRIN_MAX_CONNECTIONS", "0", [](const Config& c) { return c.MaxConnections == 10000; }},
      {"OVRIN_MAX_CONNECTIONS", "x", [](const Config& c) { return c.MaxConnections == 10000; }},
      {"OVRIN_HNSW_EF_SEARCH", "-5", [](const Config& c) { return c.HNSWEfSearch == 100; }},
      {"OVRIN_HNSW_EF_SEARCH", "1", [](const Config& c) { return c.HNSWEfSearch == 1; }},
      {"OVRIN_HNSW_EF_SEARCH", "5000", [](const Config& c) { return c.HNSWEfSearch == 1000; }},
      {"OVRIN_HNSW_EF_SEARCH", "many", [](const Config& c) { return c.HNSWEfSearch == 100; }},
      {"OVRIN_LLM_MODEL", "m", [](const Config& c) { return c.LLMSettingsWithoutKey; }},
      {"OVRIN_LLM_BASE_URL", "http://x", [](const Config& c) { return c.LLMSettingsWithoutKey; }},
      {"OVRIN_LLM_API_KEY", "k", [](const Config& c) { return !c.LLMSettingsWithoutKey; }},
      {"OVRIN_SKILL_DOC_KEY", "always", [](const Config& c) { return c.SkillDocKey == "always"; }},
      {"OVRIN_SKILL_DOC_KEY", "never", [](const Config& c) { return c.SkillDocKey == "never"; }},
      {"OVRIN_SKILL_DOC_KEY", "everyone", [](const Config& c) { return c.SkillDocKey == "loopback"; }},
      {"OVRIN_LISTEN_ADDRESS", "127.0.0.1", [](const Config& c) { return c.ListenAddress == "127.0.0.1"; }},
      {"OVRIN_ALLOWED_HOSTS", " Memory.Example. ,memory.example:8443,, [::1]:80,10.0.0.5",
       [](const Config& c) {
         // Five entries become three. Names are trimmed, lower-cased and stripped of a final dot
         // and of the port, so the first two both become memory.example and are kept once. The
         // blank entry is dropped, and [::1]:80 loses its brackets as well as its port.
         return c.AllowedHosts == std::vector<std::string>{"memory.example", "::1", "10.0.0.5"};
       }},
      {"OVRIN_ALLOWED_HOSTS", "", [](const Config& c) { return c.AllowedHosts.empty(); }},
      {"OVRIN_CORS_ALLOWED_ORIGINS", "https://app.example",
       [](const Config& c) { return c.CORSAllowedOrigins == std::vector<std::string>{"https://app.example"}; }},
      {"OVRIN_MCP_ALLOWED_ORIGINS", " https://a.example , ,http://b:8080",
       [](const Config& c) {
         // Origins keep their scheme and port, unlike the host names above; only the surrounding
         // spaces and the blank entry go.
         return c.MCPAllowedOrigins == std::vector<std::string>{"https://a.example", "http://b:8080"};
       }},
      {"OVRIN_BACKFILL_RATE", "0", [](const Config& c) { return c.BackfillRate == 0; }},
      {"OVRIN_TASK_STALE_TIMEOUT", "200ms", [](const Config& c) { return c.TaskStaleTimeout == 200ms; }},
      {"OVRIN_TASK_STALE_TIMEOUT", "0s", [](const Config& c) { return c.TaskStaleTimeout == 30min; }},
      {"OVRIN_EMBED_TIMEOUT", "1500ms", [](const Config& c) { return c.EmbedTimeout == 1500ms; }},
      {"OVRIN_LLM_TIMEOUT", "0s", [](const Config& c) { return c.LLMTimeout == 120s; }},
      {"OVRIN_WRITE_RETRY_TIMEOUT", "-1s", [](const Config& c) { return c.WriteRetryTimeout == 60s; }},
      {"OVRIN_UPLOAD_MISSING_FILE_TIMEOUT", "10m", [](const Config& c) { return c.UploadMissingFileTimeout == 10min; }},
      {"OVRIN_WRITE_RECEIPTS_MAX", "2", [](const Config& c) { return c.WriteReceiptsMax == 2; }},
      {"OVRIN_WRITE_RECEIPTS_MAX", "0", [](const Config& c) { return c.WriteReceiptsMax == 100000; }},
      {"OVRIN_WRITE_RECEIPTS_TTL", "90s", [](const Config& c) { return c.WriteReceiptsTTL == 90s; }},
      {"OVRIN_WRITE_RECEIPTS_TTL", "-1s", [](const Config& c) { return c.WriteReceiptsTTL == 1h; }},
      {"OVRIN_UPLOAD_IDLE_TIMEOUT", "500ms", [](const Config& c) { return c.UploadIdleTimeout == 500ms; }},
      {"OVRIN_UPLOAD_IDLE_TIMEOUT", "0s", [](const Config& c) { return c.UploadIdleTimeout == 10s; }},
      {"OVRIN_UPLOAD_MIN_RATE", "1024", [](const Config& c) { return c.UploadMinRate == 1024; }},
      {"OVRIN_UPLOAD_MIN_RATE", "-1", [](const Config& c) { return c.UploadMinRate == 65536; }},
      {"OVRIN_UPLOAD_RATE_WINDOW", "2s", [](const Config& c) { return c.UploadRateWindow == 2s; }},
      // The tenant bound follows the handler cap unless set; 0 turns it off.
      {"OVRIN_MAX_HANDLERS", "32", [](const Config& c) { return c.MaxHandlers == 32 && c.TenantMaxInflight == 8; }},
      {"OVRIN_MAX_HANDLERS", "2", [](const Config& c) { return c.MaxHandlers == 2 && c.TenantMaxInflight == 1; }},
      {"OVRIN_MAX_HANDLERS", "0", [](const Config& c) { return c.MaxHandlers == 256 && c.TenantMaxInflight == 64; }},
      {"OVRIN_TENANT_MAX_INFLIGHT", "0", [](const Config& c) { return c.TenantMaxInflight == 0; }},
      {"OVRIN_TENANT_MAX_INFLIGHT", "500", [](const Config& c) { return c.TenantMaxInflight == 500; }},
      {"OVRIN_TENANT_MAX_INFLIGHT", "-2", [](const Config& c) { return c.TenantMaxInflight == 64; }},
  };
  for (const auto& c : cases) {
    // Supplies a DSN so that only the row's variable decides the outcome. A row cannot test
    // OVRIN_DSN itself, since the map holds one entry per name.
    auto got = Load(FromMap({{"OVRIN_DSN", "x"}, {c.var, c.value}}));
    ASSERT_TRUE(got) << c.var << "=" << c.value << ": " << got.error().Message();
    // EXPECT lets the remaining rows run after a mismatch, and the variable and value in the
    // message tell which row failed.
    EXPECT_TRUE(c.check(*got)) << c.var << "=" << c.value;
  }
}

// Checks the variable and HTTPBodyBudgetBytes together: the text is read as a count of MiB, and
// the function turns it into bytes. "64" gives 64 << 20, which is 67108864.
TEST(Config, HTTPBodyBudgetIsWholeMiBWithTheDefaultBelowOne) {
  struct Case {
    const char* value;
    std::uint64_t bytes;
  };
  // Values that are not whole numbers of at least 1 give 256 MiB, among them "1.5" and " 64". For
  // the largest input, shifting 2^63 - 1 left by 20 would overflow 64 bits. The expected cap is
  // instead the largest whole number of MiB that fits, 2^44 - 1, which makes 2^64 - 2^20 bytes.
  const Case cases[] = {
      {"", 256ULL << 20},   {"64", 64ULL << 20},   {"0", 256ULL << 20},
      {"-5", 256ULL << 20}, {"1.5", 256ULL << 20}, {" 64", 256ULL << 20},
      // Past what bytes can count: the most it can be, not a wrapped-around number.
      {"9223372036854775807", (~std::uint64_t{0} >> 20) << 20},
  };
  for (const auto& c : cases) {
    auto got = Load(FromMap({{"OVRIN_DSN", "x"}, {"OVRIN_HTTP_BODY_BUDGET_MIB", c.value}}));
    ASSERT_TRUE(got) << c.value;
    EXPECT_EQ(HTTPBodyBudgetBytes(*got), c.bytes) << c.value;
  }
}

TEST(Config, UploadSpoolBudgetIsWholeMiBWithTheDefaultBelowOne) {
  // Same rules as the HTTP body budget, with a default of 2048 MiB. That is 2^31 bytes, one more
  // than a signed 32-bit int holds, hence the ULL. The first element spells out std::pair so that
  // the others, in bare braces, take its type.
  for (const auto& [value, bytes] : {std::pair{"", 2048ULL << 20}, {"64", 64ULL << 20}, {"0", 2048ULL << 20},
                                     {"9223372036854775807", (~std::uint64_t{0} >> 20) << 20}}) {
    auto got = Load(FromMap({{"OVRIN_DSN", "x"}, {"OVRIN_UPLOAD_SPOOL_MIB", value}}));
    ASSERT_TRUE(got) << value;
    EXPECT_EQ(UploadSpoolBytes(*got), bytes) << value;
  }
}

// Backend and flavor are validated separately, so all 12 pairs here must load. mysql appears only
// as a flavor, since Load rejects it as a backend.
TEST(Config, EveryBackendGoesWithEveryFlavor) {
  for (const char* backend : {"tidb", "postgres", "stova"}) {
    for (const char* flavor : {"tidb", "mysql", "postgres", "stova"}) {
      auto got = Load(FromMap({{"OVRIN_DSN", "x"}, {"OVRIN_DB_BACKEND", backend}, {"OVRIN_DB_FLAVOR", flavor}}));
      ASSERT_TRUE(got) << backend << "/" << flavor;
      // Both names must come back as given: choosing postgres with mysql changes neither to match
      // the other.
      EXPECT_EQ(got->DBBackend, backend);
      EXPECT_EQ(got->DBFlavor, flavor);
    }
  }
}

}  // namespace
}  // namespace ovrin::config

namespace ovrin::config {
namespace {

// The embedded backend needs no connection string: its control plane is a
// file of the data directory, whatever OVRIN_DSN says.
TEST(Config, SQLiteTakesItsFilesFromTheDataDirectory) {
  struct Case {
    Env env;
    const char* dir;
    const char* dsn;
  };
  // The first row has no OVRIN_DSN and still loads, with ./data as the default directory. In the
  // second the given DSN is replaced by the path built from the directory,
  // /var/lib/ovrin/control.db.
  const Case cases[] = {
      {{{"OVRIN_DB_BACKEND", "sqlite"}}, "./data", "./data/control.db"},
      {{{"OVRIN_DB_BACKEND", "sqlite"}, {"OVRIN_DATA_DIR", "/var/lib/ovrin"}, {"OVRIN_DSN", "postgres://x/y"}},
       "/var/lib/ovrin", "/var/lib/ovrin/control.db"},
  };
  for (const auto& c : cases) {
    auto got = Load(FromMap(c.env));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->DataDir, c.dir);
    EXPECT_EQ(got->DSN, c.dsn);
  }
  // A data directory does not stand in for the DSN on another backend, so this load fails as it
  // would without one.
  auto other = Load(FromMap({{"OVRIN_DB_BACKEND", "postgres"}, {"OVRIN_DATA_DIR", "/d"}}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "OVRIN_DSN is required");
}

}  // namespace
}  // namespace ovrin::config
