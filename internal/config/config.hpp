#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "internal/platform/errors/errors.hpp"
#include "internal/platform/time/time.hpp"

namespace ovrin::config {

using timeutil::Duration;

inline constexpr std::string_view kDefaultTiDBZeroAPIURL = "https://zero.tidbapi.com/v1alpha1";
// The single tenant's identifier doubles as its API key; a deployment that
// enables the single tenant sets its own.
inline constexpr std::string_view kDefaultBootstrapTenantID = "ovrin-default-space";

// Everything the service reads from its environment, filled once at start.
struct Config {
  std::string Port;
  std::string DSN;
  double RateLimit = 0;
  std::int64_t RateBurst = 0;
  std::string DBBackend;
  std::string DBFlavor;
  std::string EmbedAutoModel;
  std::int64_t EmbedAutoDims = 0;
  std::string EmbedAPIKey;
  std::string EmbedBaseURL;
  std::string EmbedModel;
  std::int64_t EmbedDims = 0;
  std::string LLMAPIKey;
  std::string LLMBaseURL;
  std::string LLMModel;
  double LLMTemperature = 0;
  std::string IngestMode;
  bool TiDBZeroEnabled = false;
  std::string TiDBZeroAPIURL;
  std::int64_t TenantPoolMaxIdle = 0;   // default: TenantPoolMaxOpen
  std::int64_t TenantPoolMaxOpen = 0;   // default: DefaultTenantPoolSize()
  Duration TenantPoolIdleTimeout{};
  std::int64_t TenantPoolTotalLimit = 0;
  bool FTSEnabled = false;
  // Search indexes of PostgreSQL tenants: the full-text and trigram indexes
  // (on by default) and the HNSW vector index (off by default), created by
  // the tenant schema sequence. HNSWEfSearch is the candidate list size of
  // HNSW sessions (PostgreSQL with the index, and Stova); Load keeps it in
  // 1..1000, the range the server accepts, with 100 for a value below 1.
  bool PGTextIndexes = true;
  bool PGHNSWIndex = false;
  std::int64_t HNSWEfSearch = 100;
  std::int64_t WorkerConcurrency = 0;
  std::int64_t DBConnectMaxRetries = 0;
  Duration DBConnectRetryDelay{};
  std::string UploadDir;
  // "sqlite": the directory of the control plane (control.db), the tenants'
  // files (tenants/) and the lock that keeps it to one process (LOCK).
  std::string DataDir;
  bool BootstrapTenantEnabled = false;
  std::string BootstrapTenantID;
  std::string BootstrapTenantName;
  std::string BootstrapTenantDBHost;
  std::int64_t BootstrapTenantDBPort = 0;
  std::string BootstrapTenantDBUser;
  std::string BootstrapTenantDBPass;
  std::string BootstrapTenantDBName;
  bool BootstrapTenantDBTLS = false;
  // MiB of request bodies the HTTP server buffers at once, across all
  // requests; below 1 means the default.
  std::int64_t HTTPBodyBudgetMiB = 0;
  // MiB of upload bodies spooled to disk at once, across all requests;
  // below 1 means the default.
  std::int64_t UploadSpoolMiB = 0;
  // Accepted memory writes: the workers that carry them out, how many may
  // wait for one (below 1 means the default), and how long the shutdown
  // waits for those still pending.
  std::int64_t WriteWorkers = 0;
  std::int64_t WriteQueue = 0;
  // MiB of memory the accepted writes may hold together (one tenant half of
  // it); below 1 means the default, an eighth of the machine's memory
  // within 16 and 256 MiB.
  std::int64_t WriteQueueMiB = 0;
  Duration WriteDrainTimeout{};
  // How often the import worker looks for pending uploads.
  Duration UploadPollInterval{};
  // How long an active tenant's row is answered from memory by the request
  // identity check; 0 or less reads it on every request.
  Duration TenantCacheTTL{};
  // Bounds a request's lookup of its tenant in the control plane and the
  // check (or opening) of the tenant's database.
  Duration DBCheckTimeout{};
  // Bounds what a request then does with its tenant's database; kept below
  // the HTTP write time-out so that the client gets its 503 to retry.
  Duration RequestDBTimeout{};
  // Client connections the HTTP server keeps open at once; below 1 means
  // the default.
  std::int64_t MaxConnections = 0;
  // Inputs and bytes of text one batched call to the embedding endpoint
  // carries at most (below 1: 64 and 1 MiB).
  std::int64_t EmbedBatchSize = 0;
  std::int64_t EmbedBatchMaxBytes = 0;
  // Browser origins (comma-separated, e.g. "https://agent.example.com") that
  // may call the MCP endpoint besides the service's own.
  std::vector<std::string> MCPAllowedOrigins;
  // Memories per second an embedding backfill writes at most; 0 or less:
  // no pause between its pages.
  double BackfillRate = 0;
  // Age of the last update after which a "processing" import task is put
  // back in the queue at start-up; 0 or less means the default.
  Duration TaskStaleTimeout{};
  // OVRIN_LLM_BASE_URL or OVRIN_LLM_MODEL is set but OVRIN_LLM_API_KEY is
  // not: the model stays off, which start-up says.
  bool LLMSettingsWithoutKey = false;
  // Who gets the single tenant's key in /SKILL.md: "loopback" (clients on
  // this machine, not through a proxy), "always" or "never".
  std::string SkillDocKey;
  // The interface address to listen on (empty: all interfaces).
  std::string ListenAddress;
  // Host names (besides the loopback ones) that requests may name in Host
  // and browsers in Origin, normalized: lower case, no port, no trailing dot.
  // Checked on every request when the listener is a loopback one or the
  // list is not empty.
  std::vector<std::string> AllowedHosts;
  // Browser origins (comma-separated) that may call the API across origins.
  std::vector<std::string> CORSAllowedOrigins;
  // Calls to the embedding endpoint one batch of many texts may have in
  // flight at once (below 1: one after the other).
  std::int64_t EmbedConcurrency = 0;
  // How long one call of the embedding endpoint and of the chat model may
  // take before it is given up (0 or less: 30 s and 120 s).
  Duration EmbedTimeout{};
  Duration LLMTimeout{};
  // How long an accepted write keeps trying to store its memory while the
  // database is unreachable before it is logged as lost (0 or less: 60 s).
  Duration WriteRetryTimeout{};
  // How old an import task whose file is on no replica's disk may grow
  // before it fails (0 or less: one hour).
  Duration UploadMissingFileTimeout{};
  // Receipts of accepted writes kept at most, and for how long after
  // acceptance (below 1 / not positive: the defaults).
  std::int64_t WriteReceiptsMax = 0;
  timeutil::Duration WriteReceiptsTTL{};
  // What If-Match on an update means: "advisory" (a stale version is logged
  // and the update applies: last writer wins) or "strict" (a precondition:
  // a stale version is refused with 412).
  std::string IfMatch;
  // How slowly an upload's body may arrive: no wait for its next bytes
  // longer than UploadIdleTimeout, and at least UploadMinRate bytes a second
  // over every UploadRateWindow. 0 or less means the default.
  Duration UploadIdleTimeout{};
  std::int64_t UploadMinRate = 0;
  Duration UploadRateWindow{};
  // Requests the HTTP server handles at once (one thread each); below 1
  // means the default.
  std::int64_t MaxHandlers = 0;
  // Requests of one tenant handled at once, uploads included; more get 503.
  // 0: no bound; unset or below 0: a quarter of MaxHandlers (at least 1).
  std::int64_t TenantMaxInflight = 0;
};

inline constexpr std::int64_t kDefaultHTTPBodyBudgetMiB = 256;
inline constexpr std::int64_t kDefaultUploadSpoolMiB = 2048;
// The largest upload body spooled: the upload route's limit on a whole body
// (50 MiB) and a margin past it, so that the route, not the spool, finds
// the limit passed and answers as it always has.
inline constexpr std::uint64_t kUploadSpoolBodyBytes = 52428800 + (std::uint64_t{64} << 10);
// Measured with eight clients' searches keeping the database busy: on 15
// cores a backfill at 2500 memories a second left the searches 0.97 of their
// throughput (unbounded, about 10,000 a second, 0.93); on two shared cores
// even an unbounded one reaches only 400 to 650 a second and leaves them
// about 0.6, and 250 a second is what leaves them 0.8.
inline constexpr double kDefaultBackfillRate = 2500;
inline constexpr std::int64_t kDefaultHNSWEfSearch = 100;
inline constexpr std::int64_t kDefaultMaxConnections = 10000;
inline constexpr std::int64_t kDefaultMaxHandlers = 256;
inline constexpr std::int64_t kMaxHNSWEfSearch = 1000;

// The body budget in bytes, with the default in place of a value below 1.
std::uint64_t HTTPBodyBudgetBytes(const Config& c);
// The upload spool budget in bytes, with the default in place of a value below 1.
std::uint64_t UploadSpoolBytes(const Config& c);

// Connections per tenant database when OVRIN_TENANT_POOL_MAX_OPEN is not
// set: the machine's cores, at least 16.
std::int64_t DefaultTenantPoolSize();

// Reads one variable; nullopt when unset.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
Lookup ProcessEnvironment();

// Builds the configuration from the variables; fails only for a missing
// OVRIN_DSN or an unknown ingest mode, backend or flavor. Malformed numbers,
// booleans and durations silently fall back to their defaults.
errors::Result<Config> Load(const Lookup& env);
errors::Result<Config> Load();

// The typed readers: the default when the variable is unset, empty or malformed.
std::string envOr(const Lookup& env, std::string_view name, std::string_view fallback);
std::int64_t envInt(const Lookup& env, std::string_view name, std::int64_t fallback);
double envFloat(const Lookup& env, std::string_view name, double fallback);
bool envBool(const Lookup& env, std::string_view name, bool fallback);
// A comma-separated list, items trimmed, empty items dropped.
std::vector<std::string> envList(const Lookup& env, std::string_view name);
Duration envDuration(const Lookup& env, std::string_view name, Duration fallback);

// The parsers behind them: nullopt for malformed text.
std::optional<std::int64_t> ParseInt(std::string_view text);
std::optional<double> ParseFloat(std::string_view text);
std::optional<bool> ParseBool(std::string_view text);

}  // namespace ovrin::config
