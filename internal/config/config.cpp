/*
 * Turns environment variables into one filled Config, or into an error that ends the start. Load
 * pulls values through a Lookup, so the same code runs on the real environment or on a function
 * that supplies made-up variables. The typed readers fetch a text, treat empty as unset, hand it
 * to a parser and use their fallback when the parser rejects it. Load then corrects some values
 * that parse but are out of range, and refuses unknown modes, backends, flavors and host names.
 * The byte-budget functions at the end work on a finished Config and apply their own defaults.
 */
#include "internal/config/config.hpp"

#include <cctype>
#include <charconv>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstdlib>
#include <limits>
#include <thread>

#include "internal/platform/hostname/hostname.hpp"
#include "internal/platform/strings/quote.hpp"
#include "internal/platform/strings/trim.hpp"

namespace ovrin::config {

using namespace std::chrono_literals;

namespace {

// The variable's text, with unset and empty alike.
std::optional<std::string> Read(const Lookup& env, std::string_view name) {
  auto value = env(name);
  // Because of this a line such as OVRIN_PORT= in an environment file gives the default port
  // rather than an empty one.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// ASCII words such as "inf" are the intended input. The size check comes first because the loop
// indexes b with a's length, and the casts are needed because std::tolower is undefined for
// negative char values.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// hardware_concurrency may return 0 when the core count is unknown; the maximum turns that into 16
// as well. A machine with 8 cores gets 16, one with 64 cores gets 64.
std::int64_t DefaultTenantPoolSize() {
  // One connection per core at least, and never fewer than 16: requests of
  // one tenant wait for a connection of its handle, and with 10 a list of 50
  // by 16 clients ran at 0.55 times the rate it reached with 16.
  return std::max<std::int64_t>(16, std::thread::hardware_concurrency());
}

Lookup ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const std::string key(name);
    // Read once at start, before any thread that could change the environment.
    const char* value = std::getenv(key.c_str());  // NOLINT(concurrency-mt-unsafe)
    // Constructing a std::string from a null pointer is undefined, so an unset variable has to
    // leave here.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

// Accepts an optional sign and decimal digits, nothing else: spaces, "1_000" and "0x10" are
// malformed. The digits are gathered as an unsigned magnitude and the sign is applied last, so
// that the most negative value, whose magnitude does not fit in int64, can still be read.
std::optional<std::int64_t> ParseInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Catches the empty text and also a lone "+" or "-", whose sign has just been removed.
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. The largest uint64
    // ends in ...1615: with ...161 gathered so far, a next digit 5 gives a bound of ...161 and
    // passes, while a 6 lowers the bound to ...160 and is refused.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative side reaches one further than the positive: 9223372036854775808 is allowed
    // after a minus and refused without one. Subtracting from zero in unsigned arithmetic avoids
    // negating an int64 that has no positive counterpart.
    if (magnitude > kMax + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Checks the grammar by hand first and leaves only the conversion to from_chars. Infinity and nan
// count as well formed, so envFloat passes them on instead of its fallback.
std::optional<double> ParseFloat(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    // from_chars takes no leading plus, so the sign is removed here and multiplied back in at the
    // end. A second sign, as in "--1", then fails because no digit is found.
    body.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (EqualsIgnoringCase(body, "inf") || EqualsIgnoringCase(body, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (EqualsIgnoringCase(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Decimal digits, an optional fraction and exponent; from_chars alone would
  // also take hexadecimal forms and "nan(...)".
  std::size_t i = 0;
  // Counts digits on both sides of the point together, so "5." and ".5" are accepted and "." alone
  // is not.
  std::size_t digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i;
    // An exponent mark must be followed by digits: "1e" and "1e+" are malformed.
    if (i == exp_start) return std::nullopt;
  }
  // Leftover characters make the whole text malformed: "0x10" stops at the x, "1.5s" at the s.
  if (i != body.size()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // from_chars leaves value untouched when out of range, so the result is chosen from the
  // exponent's sign: "1e-400" reads as 0, "1e400" as malformed, which makes envFloat use its
  // fallback.
  if (ec == std::errc::result_out_of_range) {
    // Too small to represent reads as zero; too large is out of range.
    const auto e = body.find_first_of("eE");
    if (e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-') return sign * 0.0;
    return std::nullopt;
  }
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return sign * value;
}

// Only these exact spellings count. "yes", "on" or "tRUE" are malformed, so envBool returns its
// fallback: OVRIN_PG_TEXT_INDEXES=off leaves the indexes on, because that default is true.
std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

std::vector<std::string> envList(const Lookup& env, std::string_view name) {
  std::vector<std::string> items;
  // text must stay alive through the loop, since rest is a view into it. The items are copied into
  // their own strings before it goes.
  const std::string text = envOr(env, name, "");
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = strings::TrimSpace(rest.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    // Without a further comma the view becomes empty, which ends the loop. "a, ,b" yields a and b;
    // the blank between the commas is trimmed to nothing and dropped.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return items;
}

std::string envOr(const Lookup& env, std::string_view name, std::string_view fallback) {
  auto value = Read(env, name);
  return value ? *value : std::string(fallback);
}

std::int64_t envInt(const Lookup& env, std::string_view name, std::int64_t fallback) {
  auto value = Read(env, name);
  if (!value) return fallback;
  // A malformed value is replaced without any message: OVRIN_RATE_BURST=2k runs with 200. The
  // other typed readers do the same.
  return ParseInt(*value).value_or(fallback);
}

double envFloat(const Lookup& env, std::string_view name, double fallback) {
  auto value = Read(env, name);
  if (!value) return fallback;
  return ParseFloat(*value).value_or(fallback);
}

bool envBool(const Lookup& env, std::string_view name, bool fallback) {
  auto value = Read(env, name);
  if (!value) return fallback;
  return ParseBool(*value).value_or(fallback);
}

Duration envDuration(const Lookup& env, std::string_view name, Duration fallback) {
  auto value = Read(env, name);
  if (!value) return fallback;
  // Zero and negative durations that parse are returned as they are; where Load cannot use them,
  // it checks again after the call.
  return timeutil::ParseDuration(*value).value_or(fallback);
}

// The order of the reads matters where one setting's default comes from another, as with the
// tenant pool sizes and the handler limits. The first error found is the one returned.
errors::Result<Config> Load(const Lookup& env) {
  Config c;
  c.DSN = env("OVRIN_DSN").value_or("");
  if (envOr(env, "OVRIN_DB_BACKEND", "tidb") == "sqlite") {
    // The embedded backend needs no server: its files are in the data
    // directory, the control plane among them.
    c.DataDir = envOr(env, "OVRIN_DATA_DIR", "./data");
    // Replaces whatever OVRIN_DSN held, so with sqlite that variable has no effect and the check
    // below cannot fail. With the default directory the result is ./data/control.db.
    c.DSN = (std::filesystem::path(c.DataDir) / "control.db").string();
  }
  if (c.DSN.empty()) return errors::Fail("OVRIN_DSN is required");

  // Kept as text; nothing here checks that it is a number.
  c.Port = envOr(env, "OVRIN_PORT", "8080");
  c.RateLimit = envFloat(env, "OVRIN_RATE_LIMIT", 100);
  c.RateBurst = envInt(env, "OVRIN_RATE_BURST", 200);
  c.DBBackend = envOr(env, "OVRIN_DB_BACKEND", "tidb");
  c.DBFlavor = envOr(env, "OVRIN_DB_FLAVOR", "tidb");
  c.EmbedAutoModel = env("OVRIN_EMBED_AUTO_MODEL").value_or("");
  c.EmbedAutoDims = envInt(env, "OVRIN_EMBED_AUTO_DIMS", 1024);
  c.EmbedAPIKey = env("OVRIN_EMBED_API_KEY").value_or("");
  c.EmbedBaseURL = env("OVRIN_EMBED_BASE_URL").value_or("");
  c.EmbedModel = env("OVRIN_EMBED_MODEL").value_or("");
  c.EmbedDims = envInt(env, "OVRIN_EMBED_DIMS", 1536);
  c.LLMAPIKey = env("OVRIN_LLM_API_KEY").value_or("");
  c.LLMBaseURL = env("OVRIN_LLM_BASE_URL").value_or("");
  c.LLMModel = envOr(env, "OVRIN_LLM_MODEL", "gpt-4o-mini");
  c.LLMTemperature = envFloat(env, "OVRIN_LLM_TEMPERATURE", 0.1);
  c.IngestMode = envOr(env, "OVRIN_INGEST_MODE", "smart");
  c.TiDBZeroEnabled = envBool(env, "OVRIN_TIDB_ZERO_ENABLED", true);
  c.TiDBZeroAPIURL = envOr(env, "OVRIN_TIDB_ZERO_API_URL", kDefaultTiDBZeroAPIURL);
  c.TenantPoolMaxOpen = envInt(env, "OVRIN_TENANT_POOL_MAX_OPEN", DefaultTenantPoolSize());
  // Has to run before the idle limit is read, because that one takes the corrected value as its
  // default.
  if (c.TenantPoolMaxOpen < 1) c.TenantPoolMaxOpen = DefaultTenantPoolSize();
  // As many kept as may be open: a busy tenant whose connections beyond the
  // idle cap were closed on return opens them again at once (16 clients
  // listing got 1.3 times as far with 8 open and 8 kept as with 10 open and
  // 5 kept).
  c.TenantPoolMaxIdle = envInt(env, "OVRIN_TENANT_POOL_MAX_IDLE", c.TenantPoolMaxOpen);
  c.TenantPoolIdleTimeout = envDuration(env, "OVRIN_TENANT_POOL_IDLE_TIMEOUT", 10min);
  // Connections to tenant databases across all tenants: far fewer than one
  // handle's worth per tenant, since idle ones make room for those in use.
  c.TenantPoolTotalLimit = envInt(env, "OVRIN_TENANT_POOL_TOTAL_LIMIT", 200);
  if (c.TenantPoolTotalLimit < 1) c.TenantPoolTotalLimit = 200;
  c.FTSEnabled = envBool(env, "OVRIN_FTS_ENABLED", false);
  c.PGTextIndexes = envBool(env, "OVRIN_PG_TEXT_INDEXES", true);
  c.PGHNSWIndex = envBool(env, "OVRIN_PG_HNSW_INDEX", false);
  c.HNSWEfSearch = envInt(env, "OVRIN_HNSW_EF_SEARCH", kDefaultHNSWEfSearch);
  // Outside the server's range every session would refuse the setting and
  // searches would quietly run with the server's own default of 40.
  if (c.HNSWEfSearch < 1) c.HNSWEfSearch = kDefaultHNSWEfSearch;
  // Too large a value is held at the limit instead of going back to the default: 5000 becomes
  // 1000, while 0 becomes 100.
  if (c.HNSWEfSearch > kMaxHNSWEfSearch) c.HNSWEfSearch = kMaxHNSWEfSearch;
  c.WorkerConcurrency = envInt(env, "OVRIN_WORKER_CONCURRENCY", 5);
  c.DBConnectMaxRetries = envInt(env, "OVRIN_DB_CONNECT_MAX_RETRIES", 30);
  c.DBConnectRetryDelay = envDuration(env, "OVRIN_DB_CONNECT_RETRY_DELAY", 2s);
  c.UploadDir = envOr(env, "OVRIN_UPLOAD_DIR", "./uploads");
  c.BootstrapTenantEnabled = envBool(env, "OVRIN_BOOTSTRAP_TENANT_ENABLED", false);
  c.BootstrapTenantID = envOr(env, "OVRIN_BOOTSTRAP_TENANT_ID", kDefaultBootstrapTenantID);
  c.BootstrapTenantName = envOr(env, "OVRIN_BOOTSTRAP_TENANT_NAME", "Default Space");
  c.BootstrapTenantDBHost = envOr(env, "OVRIN_BOOTSTRAP_TENANT_DB_HOST", "127.0.0.1");
  c.BootstrapTenantDBPort = envInt(env, "OVRIN_BOOTSTRAP_TENANT_DB_PORT", 3306);
  c.BootstrapTenantDBUser = envOr(env, "OVRIN_BOOTSTRAP_TENANT_DB_USER", "root");
  c.BootstrapTenantDBPass = env("OVRIN_BOOTSTRAP_TENANT_DB_PASS").value_or("");
  c.BootstrapTenantDBName = envOr(env, "OVRIN_BOOTSTRAP_TENANT_DB_NAME", "ovrins");
  c.BootstrapTenantDBTLS = envBool(env, "OVRIN_BOOTSTRAP_TENANT_DB_TLS", false);
  // This and the spool size are stored as given, even below 1; the conversions to bytes at the end
  // of the file put the defaults in, so read the budgets through those.
  c.HTTPBodyBudgetMiB = envInt(env, "OVRIN_HTTP_BODY_BUDGET_MIB", kDefaultHTTPBodyBudgetMiB);
  c.UploadSpoolMiB = envInt(env, "OVRIN_UPLOAD_SPOOL_MIB", kDefaultUploadSpoolMiB);
  c.WriteWorkers = envInt(env, "OVRIN_WRITE_WORKERS", 16);
  c.WriteQueue = envInt(env, "OVRIN_WRITE_QUEUE", 10000);
  c.WriteQueueMiB = envInt(env, "OVRIN_WRITE_QUEUE_MIB", 0);
  c.WriteDrainTimeout = envDuration(env, "OVRIN_WRITE_DRAIN_TIMEOUT", 20s);
  c.UploadPollInterval = envDuration(env, "OVRIN_UPLOAD_POLL_INTERVAL", 5s);
  c.TenantCacheTTL = envDuration(env, "OVRIN_TENANT_CACHE_TTL", 1s);
  c.DBCheckTimeout = envDuration(env, "OVRIN_DB_CHECK_TIMEOUT", 5s);
  c.RequestDBTimeout = envDuration(env, "OVRIN_REQUEST_DB_TIMEOUT", 25s);
  c.MaxConnections = envInt(env, "OVRIN_MAX_CONNECTIONS", kDefaultMaxConnections);
  if (c.MaxConnections < 1) c.MaxConnections = kDefaultMaxConnections;
  c.EmbedBatchSize = envInt(env, "OVRIN_EMBED_BATCH_SIZE", 64);
  c.EmbedBatchMaxBytes = envInt(env, "OVRIN_EMBED_BATCH_MAX_BYTES", std::int64_t{1} << 20);
  c.BackfillRate = envFloat(env, "OVRIN_BACKFILL_RATE", kDefaultBackfillRate);
  c.TaskStaleTimeout = envDuration(env, "OVRIN_TASK_STALE_TIMEOUT", 30min);
  // "0s" is well formed and gets past envDuration's fallback, so the default is applied a second
  // time. The same pattern protects the other time-outs below that must be positive.
  if (c.TaskStaleTimeout.count() <= 0) c.TaskStaleTimeout = 30min;
  // Reads the variables again instead of testing c.LLMModel, which already holds its default and
  // is never empty at this point.
  c.LLMSettingsWithoutKey =
      c.LLMAPIKey.empty() && (!envOr(env, "OVRIN_LLM_BASE_URL", "").empty() || !envOr(env, "OVRIN_LLM_MODEL", "").empty());
  c.SkillDocKey = envOr(env, "OVRIN_SKILL_DOC_KEY", "loopback");
  // An unknown word quietly becomes "loopback", so a misspelt "always" does not widen who gets the
  // key. OVRIN_IF_MATCH is treated alike, unlike the ingest mode, which ends the start.
  if (c.SkillDocKey != "always" && c.SkillDocKey != "never") c.SkillDocKey = "loopback";
  c.ListenAddress = envOr(env, "OVRIN_LISTEN_ADDRESS", "");
  // Held aside as typed; only entries that pass normalization further down reach c.AllowedHosts.
  const std::vector<std::string> allowedHosts = envList(env, "OVRIN_ALLOWED_HOSTS");
  c.MCPAllowedOrigins = envList(env, "OVRIN_MCP_ALLOWED_ORIGINS");
  c.CORSAllowedOrigins = envList(env, "OVRIN_CORS_ALLOWED_ORIGINS");
  c.EmbedConcurrency = envInt(env, "OVRIN_EMBED_CONCURRENCY", 4);
  c.EmbedTimeout = envDuration(env, "OVRIN_EMBED_TIMEOUT", 30s);
  if (c.EmbedTimeout.count() <= 0) c.EmbedTimeout = 30s;
  c.LLMTimeout = envDuration(env, "OVRIN_LLM_TIMEOUT", 120s);
  if (c.LLMTimeout.count() <= 0) c.LLMTimeout = 120s;
  c.WriteRetryTimeout = envDuration(env, "OVRIN_WRITE_RETRY_TIMEOUT", 60s);
  if (c.WriteRetryTimeout.count() <= 0) c.WriteRetryTimeout = 60s;
  c.UploadMissingFileTimeout = envDuration(env, "OVRIN_UPLOAD_MISSING_FILE_TIMEOUT", 1h);
  if (c.UploadMissingFileTimeout.count() <= 0) c.UploadMissingFileTimeout = 1h;
  c.WriteReceiptsMax = envInt(env, "OVRIN_WRITE_RECEIPTS_MAX", 100000);
  if (c.WriteReceiptsMax < 1) c.WriteReceiptsMax = 100000;
  c.WriteReceiptsTTL = envDuration(env, "OVRIN_WRITE_RECEIPTS_TTL", 1h);
  if (c.WriteReceiptsTTL.count() <= 0) c.WriteReceiptsTTL = 1h;
  c.IfMatch = envOr(env, "OVRIN_IF_MATCH", "advisory");
  if (c.IfMatch != "strict") c.IfMatch = "advisory";
  c.UploadIdleTimeout = envDuration(env, "OVRIN_UPLOAD_IDLE_TIMEOUT", 10s);
  if (c.UploadIdleTimeout.count() <= 0) c.UploadIdleTimeout = 10s;
  c.UploadMinRate = envInt(env, "OVRIN_UPLOAD_MIN_RATE", 65536);
  if (c.UploadMinRate <= 0) c.UploadMinRate = 65536;
  c.UploadRateWindow = envDuration(env, "OVRIN_UPLOAD_RATE_WINDOW", 10s);
  if (c.UploadRateWindow.count() <= 0) c.UploadRateWindow = 10s;
  c.MaxHandlers = envInt(env, "OVRIN_MAX_HANDLERS", kDefaultMaxHandlers);
  if (c.MaxHandlers < 1) c.MaxHandlers = kDefaultMaxHandlers;
  // One tenant may take a quarter of the handlers: a few such tenants at
  // once still leave room for everyone else.
  c.TenantMaxInflight = envInt(env, "OVRIN_TENANT_MAX_INFLIGHT", -1);
  // MaxHandlers must already be corrected here. With 256 handlers an unset or malformed value
  // gives 64; with 3 the division gives 0, which would mean no bound, so it is raised to 1. An
  // explicit 0 is not negative and stays.
  if (c.TenantMaxInflight < 0) c.TenantMaxInflight = std::max<std::int64_t>(1, c.MaxHandlers / 4);

  if (c.IngestMode != "smart" && c.IngestMode != "raw") {
    return errors::Fail("unsupported OVRIN_INGEST_MODE " + strings::Quote(c.IngestMode) +
                        "; valid values are \"smart\" and \"raw\"");
  }
  if (c.DBBackend != "tidb" && c.DBBackend != "postgres" && c.DBBackend != "stova" && c.DBBackend != "sqlite") {
    return errors::Fail("unsupported OVRIN_DB_BACKEND " + strings::Quote(c.DBBackend) +
                        "; valid values are \"tidb\", \"postgres\", \"stova\", and \"sqlite\"");
  }
  // "sqlite" is a backend but not a flavor: with that backend the flavor keeps its default "tidb",
  // and setting it to "sqlite" ends the start.
  if (c.DBFlavor != "tidb" && c.DBFlavor != "mysql" && c.DBFlavor != "postgres" &&
      c.DBFlavor != "stova") {
    return errors::Fail("unsupported OVRIN_DB_FLAVOR " + strings::Quote(c.DBFlavor) +
                        "; valid values are \"tidb\", \"mysql\", \"postgres\", and \"stova\"");
  }
  // A host that could never match would refuse every request, and a
  // wildcard would admit names an attacker owns: both end the start.
  for (const std::string& entry : allowedHosts) {
    auto host = hostname::Normalize(entry);
    if (!host) {
      return errors::Fail("invalid OVRIN_ALLOWED_HOSTS entry " + strings::Quote(entry) +
                          "; give host names such as memory.example, without scheme, path or wildcard");
    }
    // Compared after normalization, so two spellings of one host, differing in case for instance,
    // leave a single entry. The order of first appearance is kept.
    if (std::find(c.AllowedHosts.begin(), c.AllowedHosts.end(), *host) == c.AllowedHosts.end()) {
      c.AllowedHosts.push_back(std::move(*host));
    }
  }
  return c;
}

errors::Result<Config> Load() { return Load(ProcessEnvironment()); }

namespace {

// Converts MiB to bytes without overflow. The cap is the largest count whose shift by 20 bits
// still fits in 64, so a huge setting gives a huge budget instead of wrapping to a small one. 256
// becomes 268435456.
std::uint64_t mebibytes(std::int64_t mib, std::int64_t fallback) {
  // Must come before the cast below, which would turn a negative number into an enormous unsigned
  // one.
  if (mib < 1) mib = fallback;
  constexpr auto kMaxMiB = std::numeric_limits<std::uint64_t>::max() >> 20;
  return std::min(static_cast<std::uint64_t>(mib), kMaxMiB) << 20;
}

}  // namespace

std::uint64_t HTTPBodyBudgetBytes(const Config& c) { return mebibytes(c.HTTPBodyBudgetMiB, kDefaultHTTPBodyBudgetMiB); }

std::uint64_t UploadSpoolBytes(const Config& c) { return mebibytes(c.UploadSpoolMiB, kDefaultUploadSpoolMiB); }

}  // namespace ovrin::config
