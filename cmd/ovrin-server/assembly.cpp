/*
 * Builds the service in two stages. The first runs at once: it creates the metrics and, for
 * SQLite, locks the data directory, then returns a function. Calling that function opens the
 * control-plane database, sets up its schema, picks the embedding and language-model clients,
 * makes the tenant pool, bootstraps the single tenant, builds the router and last starts the
 * upload worker. What is opened on the way is closed again on failure; on success it passes to the
 * shutdown hooks, which hold shared pointers to the parts they stop or close.
 */
#include "cmd/ovrin-server/assembly.hpp"

#include "cmd/ovrin-server/data_dir.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

#include "cmd/ovrin-server/embedding_probe.hpp"
#include "cmd/ovrin-server/identity.hpp"
#include "internal/embed/embedder.hpp"
#include "internal/embed/width_check.hpp"
#include "internal/handler/server.hpp"
#include "internal/handler/upload_paths.hpp"
#include "internal/llm/client.hpp"
#include "internal/metrics/metrics.hpp"
#include "internal/platform/executor/executor.hpp"
#include "internal/platform/metrics/registry.hpp"
#include "internal/repository/sqlite/indexed_vectors.hpp"
#include "internal/repository/tenant_cache.hpp"
#include "internal/service/upload_worker.hpp"
#include "internal/service/writes/background.hpp"
#include "internal/service/writes/write_budget.hpp"
#include "internal/service/writes/write_receipts.hpp"
#include "internal/tenant/pool.hpp"
#include "internal/tenant/zero_client.hpp"

namespace ovrin::server {

namespace {

using namespace std::chrono_literals;

// Threads that run the independent legs of single requests (the two legs of
// a hybrid search, reconciliation's searches); a leg that finds them busy
// runs on its request's own thread.
constexpr unsigned kLegThreads = 4;
constexpr std::size_t kLegQueue = 64;

// The memory accepted writes may hold: the setting, or a share of the
// machine's memory.
std::uint64_t writeBudgetBytes(const config::Config& cfg) {
  // The setting is in MiB, and the shift by 20 turns it into bytes: 256 becomes 268,435,456.
  if (cfg.WriteQueueMiB >= 1) return static_cast<std::uint64_t>(cfg.WriteQueueMiB) << 20;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  // sysconf gives -1 for what it cannot tell, and the size then goes on as 0. The factors are
  // widened before they are multiplied: 4,194,304 pages of 4,096 bytes make 17,179,869,184.
  const std::uint64_t physical =
      pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 0;
  return service::writes::WriteBudget::DefaultTotal(physical);
}

// The metrics are registered in this registry, which the metrics handler reads. Callbacks copy the
// shared pointers, so the metrics outlast whatever still reports to them.
struct Observability {
  std::shared_ptr<prom::Registry> registry;
  std::shared_ptr<const metrics::Metrics> metrics;
};

// What the assembly has opened so far, closed again when it fails.
struct Opened {
  // There is no destructor that closes these: a failing step must call CloseAll itself before it
  // returns, while on success the handles pass to the hooks.
  std::shared_ptr<sql::Database> db;
  std::shared_ptr<tenant::TenantPool> pool;
  // Callable at any stage, as what is not open yet is null. Tenant handles close before the
  // control-plane database, and an error from closing is dropped because the caller already has
  // one to report.
  void CloseAll() const {
    if (pool) pool->Close();
    if (db) (void)db->Close();
  }
};

// Takes its own copy of the configuration, because it clears the auto-embedding fields when the
// backend cannot use them. Every step that can fail comes before the worker thread starts; a new
// one belongs there too, since dropping a thread that was not joined ends the process.
errors::Result<AssembledService> buildReadyHandler(const ctx::Context& ctx, config::Config cfg,
                                                   const log::Logger& logger, middleware::RateLimiter& limiter,
                                                   const Observability& obs) {
  Opened opened;
  // Waits on ctx, so a shutdown during start-up ends the retries.
  auto db = openDatabaseWithRetry(ctx, cfg, logger);
  if (!db) return errors::Fail(db.error());
  opened.db = *db;
  logger.Info("database connected", {{"backend", cfg.DBBackend}, {"flavor", cfg.DBFlavor}});

  if (cfg.DBBackend == "tidb") {
    // Runs on a background context, so the end of ctx does not cut the schema statements off
    // halfway.
    if (auto st = repository::ensureControlPlaneSchema(ctx::Context::Background(), **db); !st) {
      opened.CloseAll();
      return errors::Fail(st.error());
    }
  }
  if (cfg.DBBackend == "sqlite") {
    if (auto st = repository::ensureSQLiteControlPlaneSchema(ctx::Context::Background(), **db); !st) {
      opened.CloseAll();
      return errors::Fail(st.error());
    }
  }

  // The width of the vector column of every tenant table created from now
  // on, and the only length of embedding stored.
  const std::int64_t embedDims = cfg.EmbedDims < 1 ? 1536 : cfg.EmbedDims;
  // Stays null when client-side embedding is off; the server and the worker are both handed that
  // null.
  std::shared_ptr<embed::Embedder> embedder;
  // The probe's own client: its call is no traffic the metrics count.
  std::shared_ptr<embed::Embedder> probeClient;
  // Either setting is enough, so an endpoint that needs no key can be given by its address alone.
  if (!cfg.EmbedAPIKey.empty() || !cfg.EmbedBaseURL.empty()) {
    probeClient = embed::New({.APIKey = cfg.EmbedAPIKey,
                              .BaseURL = cfg.EmbedBaseURL,
                              .Model = cfg.EmbedModel,
                              .Dims = embedDims,
                              .Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.EmbedTimeout)});
    // Same endpoint, model, width and time-out as the probe's client, plus the batching limits and
    // the metrics callback. The probe's client also stays outside the width check below.
    auto endpoint = embed::New({.APIKey = cfg.EmbedAPIKey,
                                .BaseURL = cfg.EmbedBaseURL,
                                .Model = cfg.EmbedModel,
                                .Dims = embedDims,
                                .BatchMaxInputs = cfg.EmbedBatchSize,
                                .BatchMaxBytes = cfg.EmbedBatchMaxBytes,
                                .BatchConcurrency = cfg.EmbedConcurrency,
                                .Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.EmbedTimeout),
                                .Observe = [m = obs.metrics](double seconds, std::string_view failure) {
                                  m->ObserveModelCall("embeddings", seconds, failure);
                                }});
    // Wraps the endpoint so that an embedding of the wrong length is counted as a failed call
    // under "dimensions". The rest of the service holds the wrapper, not the bare endpoint.
    embedder = embed::NewWidthChecked(endpoint, [m = obs.metrics](std::int64_t) {
      m->CountModelCallFailure("embeddings", "dimensions");
    });
  }

  if (!cfg.EmbedAutoModel.empty()) {
    // TiDB qualifies unless its flavor is "mysql", and stova qualifies with any flavor. With
    // "sqlite", for example, a configured auto model is dropped and the start goes on.
    const bool usable = (cfg.DBBackend == "tidb" && cfg.DBFlavor != "mysql") || cfg.DBBackend == "stova";
    if (usable) {
      logger.Info("auto-embedding enabled (EMBED_TEXT)", {{"model", cfg.EmbedAutoModel}, {"dims", cfg.EmbedAutoDims}});
    } else {
      logger.Warn(
          "auto-embedding (EMBED_TEXT) is only supported with TiDB or stova; clearing and falling back to "
          "client-side embedding",
          {{"model", cfg.EmbedAutoModel}, {"backend", cfg.DBBackend}, {"flavor", cfg.DBFlavor}});
      // Cleared before the probe, the tenant service, the server and the worker are made, as they
      // all read these fields and must agree on which side embeds.
      cfg.EmbedAutoModel.clear();
      cfg.EmbedAutoDims = 0;
    }
  } else if (embedder) {
    logger.Info("client-side embedding configured", {{"model", cfg.EmbedModel}, {"dims", cfg.EmbedDims}});
  } else {
    logger.Info("no embedding configured, keyword-only search active");
  }

  // Has to come before the embedder is handed out below: resetting it here turns client-side
  // embedding off for the probe, the server and the worker together.
  if (cfg.DBBackend == "tidb" && cfg.DBFlavor == "mysql" && embedder) {
    logger.Warn("plain MySQL mode disables semantic vector search; ignoring embedding provider configuration");
    embedder.reset();
  }
  std::shared_ptr<EmbeddingProbe> probe;
  // The probe is made when client-side embedding is in use and no auto model has taken its place.
  // Otherwise it stays null, which stop_worker allows for.
  if (embedder && cfg.EmbedAutoModel.empty()) {
    probe = std::make_shared<EmbeddingProbe>(probeClient, embedDims, logger);
  }

  auto chat = llm::New({.APIKey = cfg.LLMAPIKey,
                        .BaseURL = cfg.LLMBaseURL,
                        .Model = cfg.LLMModel,
                        .Temperature = cfg.LLMTemperature,
                        .Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.LLMTimeout),
                        .Observe = [m = obs.metrics](double seconds, std::string_view failure) {
                          m->ObserveModelCall("chat", seconds, failure);
                        }});
  // Without a client the service still starts, and ingest runs in raw mode.
  if (chat) {
    logger.Info("LLM configured for smart ingest", {{"model", cfg.LLMModel}});
  } else {
    if (cfg.LLMSettingsWithoutKey) {
      logger.Warn("OVRIN_LLM_BASE_URL or OVRIN_LLM_MODEL is set but OVRIN_LLM_API_KEY is not; the language model "
                  "stays off");
    }
    logger.Info("no LLM configured, ingest will use raw mode");
  }

  // One cached repository serves the bootstrap, the tenant service, both resolvers and the upload
  // worker, so they share its entries.
  auto tenants = repository::NewCachedTenantRepo(repository::NewTenantRepo(cfg.DBBackend, *db),
                                                 {.ttl = cfg.TenantCacheTTL});
  auto uploadTasks = repository::NewUploadTaskRepo(cfg.DBBackend, *db);

  // Stored in opened at once, so that a later failure closes it. An empty DataDir stays empty
  // instead of becoming "/tenants" at the root of the file system; "data" becomes "data/tenants".
  opened.pool = tenant::NewPool({.MaxIdle = cfg.TenantPoolMaxIdle,
                                 .MaxOpen = cfg.TenantPoolMaxOpen,
                                 .Lifetime = {},
                                 .IdleTimeout = cfg.TenantPoolIdleTimeout,
                                 .TotalLimit = cfg.TenantPoolTotalLimit,
                                 .Backend = cfg.DBBackend,
                                 .PGHNSWIndex = cfg.PGHNSWIndex,
                                 .HNSWEfSearch = cfg.HNSWEfSearch,
                                 .PingTimeout = cfg.DBCheckTimeout,
                                 .SQLiteDir = cfg.DataDir.empty() ? std::string() : cfg.DataDir + "/tenants"});

  // Null unless provisioning is enabled on the tidb backend. On another backend the setting earns
  // a warning and does not stop the start.
  std::shared_ptr<tenant::ZeroClient> zero;
  if (cfg.TiDBZeroEnabled) {
    if (cfg.DBBackend == "tidb") {
      zero = tenant::NewZeroClient(cfg.TiDBZeroAPIURL);
    } else {
      logger.Warn("TiDB Zero provisioning is only supported with tidb backend; disabling auto-provisioning",
                  {{"backend", cfg.DBBackend}});
    }
  }

  // Receives embedDims with its default applied and the auto model after the check above, so
  // tenant tables are created to match the embedder in use.
  auto tenantService = service::NewTenantService(tenants, zero, opened.pool, logger, obs.metrics,
                                                 {.autoModel = cfg.EmbedAutoModel,
                                                  .autoDims = cfg.EmbedAutoDims,
                                                  .ftsEnabled = cfg.FTSEnabled,
                                                  .dbFlavor = cfg.DBFlavor,
                                                  .pgTextIndexes = cfg.PGTextIndexes,
                                                  .pgHNSWIndex = cfg.PGHNSWIndex,
                                                  .embedDims = embedDims});

  // Done before there is a router, so no request is served before the configured tenant has been
  // set up.
  if (cfg.BootstrapTenantEnabled) {
    if (auto st = bootstrapSingleTenant(ctx, *tenantService, *tenants, cfg, logger); !st) {
      opened.CloseAll();
      return errors::Fail(st.error());
    }
    if (cfg.BootstrapTenantID == config::kDefaultBootstrapTenantID) {
      logger.Warn(
          "the single tenant uses the built-in default ID, which is publicly known and is also its API key; "
          "set OVRIN_BOOTSTRAP_TENANT_ID to a secret value");
    }
  }

  // A process stopped mid-upload leaves its staged file behind. No upload
  // of this process is on its way yet; one of a replica sharing the
  // directory writes at least once per idle time-out, so a file quiet for
  // twice that is a leftover.
  if (auto removed = handler::removeStaleStagedUploads(cfg.UploadDir, 2 * cfg.UploadIdleTimeout); !removed) {
    // Clearing leftovers is housekeeping, so a failure is logged and the start goes on.
    logger.Warn("failed to remove stale staged uploads", {{"err", removed.error()}});
  } else if (*removed > 0) {
    logger.Info("removed stale staged uploads", {{"count", *removed}});
  }

  handler::RouterParts parts;
  // One bound for both groups: a tenant named by path and by key is one tenant.
  const IdentityOptions identityOptions{
      .lookupTimeout = cfg.DBCheckTimeout,
      .requestTimeout = cfg.RequestDBTimeout,
      .inflight = cfg.TenantMaxInflight > 0
                      ? std::make_shared<middleware::InflightBound>(static_cast<std::size_t>(cfg.TenantMaxInflight))
                      : nullptr};
  // Both resolvers get the same options and with them one shared bound. At a limit of 8, five
  // requests by path and three by key fill it for a tenant; a limit of zero or less leaves the
  // bound null.
  parts.resolveTenant = ResolveTenant(tenants, opened.pool, identityOptions);
  parts.resolveApiKey = ResolveApiKey(tenants, opened.pool, identityOptions);
  // Holds the limiter by reference, so the limiter must live as long as the router.
  parts.rateLimit = [&limiter](std::shared_ptr<http::Handler> next) { return limiter.Middleware(std::move(next)); };
  parts.metrics = [m = obs.metrics](std::shared_ptr<http::Handler> next) { return m->Middleware(std::move(next)); };
  parts.metricsHandler = metrics::NewHandler(obs.registry);

  // Reaches both the API and the upload worker through serviceOptions, so their legs compete for
  // the same few threads.
  auto legs = std::make_shared<executor::Executor>(executor::Options{.threads = kLegThreads, .queue_capacity = kLegQueue});
  // Worker settings below 1 become 16 and those above 1,024 are cut to 1,024, so 0 gives 16 and
  // 5,000 gives 1,024. A queue setting below 1 becomes 10,000. The callback reports changes and
  // not totals, which is why the gauge is added to instead of set.
  auto background = std::make_shared<service::writes::BackgroundWrites>(
      service::writes::BackgroundOptions{
          .workers = static_cast<unsigned>(cfg.WriteWorkers < 1 ? 16 : std::min<std::int64_t>(cfg.WriteWorkers, 1024)),
          .queue_capacity = static_cast<std::size_t>(cfg.WriteQueue < 1 ? 10000 : cfg.WriteQueue),
          .on_queue = [m = obs.metrics](std::int64_t delta) {
            m->BackgroundWriteQueueDepth->Add(static_cast<double>(delta));
          },
          .on_outcome = [m = obs.metrics](std::string_view outcome) { m->CountBackgroundWrite(outcome); }},
      logger);

  // Made apart from the server's settings: g++ 12 at -O3 takes the
  // std::function inside a nested designated initializer for uninitialized.
  service::writes::WriteBatchOptions writeBatches{
      .max_batch = 64,
      .window = std::chrono::milliseconds(2),
      .capacity = static_cast<std::size_t>(cfg.WriteQueue < 1 ? 10000 : cfg.WriteQueue),
      .on_pending = [m = obs.metrics](std::int64_t delta) {
        // Adds to the same gauge as the background queue, so the figure shown is the sum of the
        // writes waiting in both places.
        m->BackgroundWriteQueueDepth->Add(static_cast<double>(delta));
      }};
  // One value for the server and the worker, so a write is retried for the same length of time
  // whichever of them makes it.
  const service::ServiceOptions serviceOptions{.executor = legs, .now = nullptr, .embedRetry = {},
                                               .storeRetry = {.within = cfg.WriteRetryTimeout}};
  // A SkillDocKey other than "always" or "never" falls to the loopback choice, and an IfMatch
  // other than "strict" leaves strict matching off. writeBatches is moved in here and must not be
  // read afterwards.
  auto server = handler::NewServer({.tenant = tenantService,
                                    .uploadTasks = uploadTasks,
                                    .uploadDir = cfg.UploadDir,
                                    .embedder = embedder,
                                    .llmClient = chat,
                                    .autoModel = cfg.EmbedAutoModel,
                                    .ftsEnabled = cfg.FTSEnabled,
                                    .ingestMode = cfg.IngestMode,
                                    .dbBackend = cfg.DBBackend,
                                    .apiKey = cfg.BootstrapTenantID,
                                    .logger = logger,
                                    .serviceOptions = serviceOptions,
                                    .background = background,
                                    .mcpAllowedOrigins = cfg.MCPAllowedOrigins,
                                    .skillDocKey = cfg.SkillDocKey == "always"  ? handler::SkillDocKey::kAlways
                                                   : cfg.SkillDocKey == "never" ? handler::SkillDocKey::kNever
                                                                                : handler::SkillDocKey::kLoopback,
                                    .corsAllowedOrigins = cfg.CORSAllowedOrigins,
                                    .receipts = std::make_shared<service::writes::WriteReceipts>(service::writes::WriteReceiptOptions{
                                        .max = static_cast<std::size_t>(cfg.WriteReceiptsMax),
                                        .ttl = cfg.WriteReceiptsTTL,
                                        .now = nullptr}),
                                    .writeBudget = service::writes::WriteBudget::New(
                                        {.total_bytes = writeBudgetBytes(cfg), .tenant_bytes = 0}),
                                    .writeBatches = std::move(writeBatches),
                                    .strictIfMatch = cfg.IfMatch == "strict",
                                    .hosts = std::make_shared<const middleware::HostPolicy>(
                                        middleware::HostPolicy::ForListener(cfg.ListenAddress, cfg.AllowedHosts))});
  // The last step that can fail: from here to the return nothing gives back an error.
  auto router = server->Router(parts);
  if (!router) {
    opened.CloseAll();
    return errors::Fail(router.error());
  }

  // Uses the server's own service cache, tenant repository and pool. Settings of zero or less fall
  // back to 5 tasks at a time and a poll every 5 seconds.
  auto worker = service::NewUploadWorker({.tasks = uploadTasks,
                                          .tenants = tenants,
                                          .pool = opened.pool,
                                          // Built once per tenant handle, for the API and the worker alike.
                                          .services = server->Services(),
                                          .embedder = embedder,
                                          .autoModel = cfg.EmbedAutoModel,
                                          .mode = cfg.IngestMode,
                                          .logger = logger,
                                          .concurrency = cfg.WorkerConcurrency < 1 ? 5 : cfg.WorkerConcurrency,
                                          .pollInterval = cfg.UploadPollInterval.count() > 0
                                                              ? cfg.UploadPollInterval
                                                              : timeutil::Duration(5s),
                                          .serviceOptions = serviceOptions,
                                          .backfillRate = cfg.BackfillRate,
                                          .staleTimeout = cfg.TaskStaleTimeout,
                                          .missingFileTimeout = cfg.UploadMissingFileTimeout,
                                          .countTask = [m = obs.metrics](std::string_view outcome) {
                                            m->CountImportTask(outcome);
                                          }});
  // Derived from the background context and not from ctx, because the worker has to go on after
  // the start-up task is over. What ends it is the cancel in stop_worker.
  auto workerCtx = std::make_shared<ctx::CancelableContext>(ctx::WithCancel(ctx::Context::Background()));
  // Kept behind a shared pointer because the hooks are copied and a std::thread cannot be. The
  // closure owns the worker and its context, so both last until the thread returns.
  auto workerThread = std::make_shared<std::thread>([worker, workerCtx, logger] {
    if (auto st = worker->Run(workerCtx->context); !st) logger.Error("upload worker error", {{"err", st.error()}});
  });

  // Zero or less means 20 seconds.
  const auto drainFor = cfg.WriteDrainTimeout.count() > 0 ? cfg.WriteDrainTimeout : timeutil::Duration(20s);
  AssembledService assembled;
  assembled.router = *router;
  assembled.hooks.drain_background_writes = [background, drainFor] {
    // The deadline is worked out when the hook is called, so the drain gets its full time however
    // long the service has been running.
    background->Drain(service::writes::BackgroundWrites::Clock::now() +
                      std::chrono::duration_cast<service::writes::BackgroundWrites::Clock::duration>(drainFor));
  };
  // Stopped and joined before the server and the databases go: a task cut
  // off here stays "processing" and is taken up again after a restart.
  assembled.hooks.stop_worker = [workerCtx, workerThread, probe] {
    // The probe is stopped first, if there is one. The cancel must come before the join, which
    // would otherwise wait for a worker nobody told to stop. After the join the thread is no
    // longer joinable, so a repeated call passes over it.
    if (probe) probe->Stop();
    workerCtx->cancel();
    if (workerThread->joinable()) workerThread->join();
  };
  // This hook and the next hold their own pointers, so the pool and the database outlive this
  // function, whose opened goes away without closing anything.
  assembled.hooks.close_pool = [pool = opened.pool] { pool->Close(); };
  assembled.hooks.close_database = [db = opened.db] { (void)db->Close(); };
  return assembled;
}

}  // namespace

// Settings of zero or less mean 30 attempts and a pause of 2 seconds. Each failure is logged with
// its attempt number, and the error of the last one is what the caller gets.
errors::Result<std::shared_ptr<sql::Database>> openDatabaseWithRetry(const ctx::Context& ctx,
                                                                    const config::Config& cfg,
                                                                    const log::Logger& logger) {
  const std::int64_t attempts = cfg.DBConnectMaxRetries <= 0 ? 30 : cfg.DBConnectMaxRetries;
  const timeutil::Duration delay = cfg.DBConnectRetryDelay.count() <= 0 ? timeutil::Duration(2s) : cfg.DBConnectRetryDelay;
  std::optional<errors::Error> last;
  for (std::int64_t attempt = 1; attempt <= attempts; ++attempt) {
    auto db = repository::NewDB(ctx, cfg.DBBackend, cfg.DSN);
    if (db) return db;
    last = db.error();
    logger.Warn("database not ready, retrying", {{"attempt", attempt},
                                                  {"max_retries", attempts},
                                                  {"retry_delay", delay},
                                                  {"err", *last}});
    // False means that ctx ended during the pause; the error then carries the reason ctx ended and
    // not the database's.
    if (!ctx.SleepFor(std::chrono::duration_cast<ctx::Clock::duration>(delay))) {
      return errors::Fail(errors::Wrap("open database after retries", *ctx.Err()));
    }
  }
  // There is at least one attempt, so last has been set whenever the loop runs out.
  return errors::Fail(errors::Wrap("open database after retries", *last));
}

// Creates the record, then the schema, and then marks the tenant active, so it is not shown as
// active before its tables are set up. An existing tenant is left as it is: changed names or
// database settings in the configuration are not carried over to it.
errors::Status bootstrapSingleTenant(const ctx::Context& ctx, const service::TenantService& tenants,
                                     repository::TenantRepo& repo, const config::Config& cfg,
                                     const log::Logger& logger) {
  auto existing = repo.GetByID(ctx, cfg.BootstrapTenantID);
  if (existing) {
    // The ID also works as the tenant's API key, so the log gets its loggable form.
    logger.Info("default tenant already exists", {{"tenant_id", domain::LoggableTenantID(cfg.BootstrapTenantID)}});
    return {};
  }
  // Only "not found" leads on to creation. Another error, such as a lost connection, says nothing
  // about whether the tenant exists.
  if (!errors::Is(existing.error(), domain::ErrNotFound)) {
    return errors::Fail(errors::Wrap("check default tenant", existing.error()));
  }

  domain::Tenant t;
  t.ID = cfg.BootstrapTenantID;
  t.Name = cfg.BootstrapTenantName;
  t.DBHost = cfg.BootstrapTenantDBHost;
  t.DBPort = cfg.BootstrapTenantDBPort;
  t.DBUser = cfg.BootstrapTenantDBUser;
  t.DBPassword = cfg.BootstrapTenantDBPass;
  t.DBName = cfg.BootstrapTenantDBName;
  t.DBTLS = cfg.BootstrapTenantDBTLS;
  t.Provider = cfg.DBFlavor;
  // Replaced by the active status further down, once the schema is in place; the version likewise
  // goes from 0 to 1.
  t.Status = std::string(domain::kTenantProvisioning);
  t.SchemaVersion = 0;

  if (auto st = repo.Create(ctx, t); !st) return errors::Fail(errors::Wrap("create default tenant", st.error()));
  if (auto st = tenants.InitSchemaForTenant(ctx, t); !st) {
    return errors::Fail(errors::Wrap("init default tenant schema", st.error()));
  }
  if (auto st = repo.UpdateStatus(ctx, t.ID, domain::kTenantActive); !st) {
    return errors::Fail(errors::Wrap("activate default tenant", st.error()));
  }
  if (auto st = repo.UpdateSchemaVersion(ctx, t.ID, 1); !st) {
    return errors::Fail(errors::Wrap("set default tenant schema version", st.error()));
  }
  logger.Info("default tenant bootstrapped", {{"tenant_id", domain::LoggableTenantID(t.ID)}, {"provider", t.Provider}});
  return {};
}

// Runs before the start-up task, so a metric that cannot be registered or a data directory already
// taken is reported to the caller directly. The slow work is left to the returned function.
errors::Result<Assembler> NewServiceAssembler(config::Config cfg, log::Logger logger,
                                              middleware::RateLimiter& limiter,
                                              std::shared_ptr<const http::ConnectionStats> connections) {
  Observability obs;
  obs.registry = std::make_shared<prom::Registry>();
  auto m = metrics::NewMetrics(*obs.registry);
  if (!m) return errors::Fail(m.error());
  obs.metrics = *m;
  // Without connection statistics the remaining metrics still work.
  if (connections) {
    if (auto st = metrics::RegisterConnectionMetrics(*obs.registry, std::move(connections)); !st) {
      return errors::Fail(st.error());
    }
  }
  // Before the listener opens: a second process on the directory ends here.
  std::shared_ptr<DataDirLock> dataDir;
  // The other backends take no lock; dataDir stays null and the hooks are left as they were built.
  if (cfg.DBBackend == "sqlite") {
    auto locked = LockDataDir(cfg.DataDir);
    if (!locked) return errors::Fail(locked.error());
    dataDir = std::move(*locked);
  }
  // Keeps the configuration constant and passes a copy to each call, so a repeated call starts
  // from the settings as given and not from ones an earlier call cleared. It also holds the
  // directory lock, which therefore survives a failed call.
  return Assembler([cfg = std::move(cfg), logger = std::move(logger), &limiter, obs = std::move(obs),
                    dataDir](const ctx::Context& ctx) -> errors::Result<AssembledService> {
    auto assembled = buildReadyHandler(ctx, cfg, logger, limiter, obs);
    if (assembled && dataDir) {
      // The lock lasts while the service does: the databases close first.
      assembled->hooks.close_database = [close = std::move(assembled->hooks.close_database), dataDir] {
        if (close) close();
      };
      // The vector indexes are saved while the tenant files are still open:
      // after the writes drained, before the pool closes them.
      assembled->hooks.close_pool = [close = std::move(assembled->hooks.close_pool)] {
        repository::sqlite::SharedIndexedVectors()->SaveAll();
        if (close) close();
      };
    }
    return assembled;
  });
}

}  // namespace ovrin::server
