#include "cmd/ovrin-server/process.hpp"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>

#include "cmd/ovrin-server/bootstrap_gate.hpp"
#include "cmd/ovrin-server/signal_task.hpp"
#include "internal/middleware/host_check.hpp"
#include "internal/middleware/rate_limiter.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/log/log.hpp"

namespace ovrin::server {

namespace {

using namespace std::chrono_literals;

void RunHook(const std::function<void()>& hook) {
  if (hook) hook();
}

// Raises the soft limit of open descriptors to the hard one, which the
// process may do by itself; returns the soft limit in force.
std::uint64_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                       : static_cast<std::uint64_t>(lim.rlim_cur);
}

// The CPUs this process may run on (a CPU set from taskset or a container
// counts, not the machine's): one I/O thread each, so that threads beyond
// them only wait on one another.
unsigned UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;  // the server's default
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace

std::size_t ConnectionLimitForFiles(std::size_t requested, std::uint64_t open_files) {
  const std::uint64_t room = open_files > 2 * kReservedFiles ? open_files - kReservedFiles : open_files / 2;
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(requested, room)));
}

int RunProcess(ProcessOptions options) {
  BlockShutdownSignals();

  // Buffered per thread: the request log writes a line for every request,
  // and loggers on many cores must not meet on one lock for it.
  const log::Logger process_log(
      std::make_shared<log::JSONHandler>(options.log_fd, log::Level::kInfo, log::Delivery::kBuffered));
  // Whichever way this returns, what was logged is out by then, even if a
  // component still holds the log.
  struct FlushOnReturn {
    const log::Logger& log;
    ~FlushOnReturn() { log.GetHandler()->Flush(); }
  } flush_on_return{process_log};

  auto cfg = config::Load(options.env);
  if (!cfg) {
    process_log.Error("failed to load config", {{"err", cfg.error()}});
    return 1;
  }

  auto hosts = std::make_shared<const middleware::HostPolicy>(
      middleware::HostPolicy::ForListener(cfg->ListenAddress, cfg->AllowedHosts));
  auto gate = std::make_shared<BootstrapGate>(middleware::HostCheck(hosts));
  middleware::RateLimiter limiter(cfg->RateBurst, cfg->RateLimit);

  http::ServerOptions server_options;
  // An IPv6 address is bracketed before its port.
  const std::string& host = cfg->ListenAddress;
  const bool bare_ipv6 = host.find(':') != std::string::npos && !host.starts_with('[');
  server_options.address = (bare_ipv6 ? "[" + host + "]" : host) + ":" + cfg->Port;
  server_options.read_timeout = 10s;
  server_options.write_timeout = 30s;
  server_options.idle_timeout = 60s;
  server_options.body_budget_bytes = config::HTTPBodyBudgetBytes(*cfg);
  server_options.max_workers = static_cast<unsigned>(std::min<std::int64_t>(cfg->MaxHandlers, 65536));
  // Uploads are read as they arrive: held to a pace, not to the read
  // time-out, which a large file on a modest link could never meet.
  server_options.streamed_body_pace = http::BodyPace{
      .idle_timeout = cfg->UploadIdleTimeout,
      .min_bytes_per_second = static_cast<std::uint64_t>(cfg->UploadMinRate),
      .rate_window = cfg->UploadRateWindow};
  // Upload bodies are spooled to disk as they arrive and handled once whole,
  // so a slow upload holds no handler; the spool's files have no names.
  server_options.spool_dir = cfg->UploadDir + "/.spool";
  server_options.spool_max_body_bytes = config::kUploadSpoolBodyBytes;
  server_options.spool_budget_bytes = config::UploadSpoolBytes(*cfg);
  const auto requested_connections = static_cast<std::size_t>(cfg->MaxConnections);
  const std::uint64_t open_files = RaiseOpenFileLimit();
  server_options.max_connections = ConnectionLimitForFiles(requested_connections, open_files);
  if (server_options.max_connections < requested_connections) {
    process_log.Warn("connection limit lowered to fit the open file limit",
                     {{"max_connections", static_cast<std::int64_t>(requested_connections)},
                      {"limit", static_cast<std::int64_t>(server_options.max_connections)},
                      {"open_files", static_cast<std::int64_t>(std::min<std::uint64_t>(open_files, INT64_MAX))}});
  }
  server_options.io_threads = UsableCPUs();
  http::Server http_server(server_options, gate);

  Assembler assemble = options.assemble;
  if (!assemble && options.make_assembler) {
    auto made = options.make_assembler(*cfg, process_log, limiter, http_server.Stats());
    if (!made) {
      process_log.Error("failed to prepare the service", {{"err", made.error()}});
      limiter.Stop();
      return 1;
    }
    assemble = std::move(*made);
  }
  StartupTask startup(*gate, process_log, std::move(assemble));

  std::atomic<bool> handlers_left{false};
  SignalTask signals([&](int signo) {
    process_log.Info("received signal, shutting down", {{"signal", signo}});
    startup.Stop();
    const ShutdownHooks hooks = gate->Hooks();
    RunHook(hooks.stop_worker);
    const auto grace_end = ctx::Clock::now() + options.shutdown_grace;
    auto grace = ctx::WithDeadline(ctx::Context::Background(), grace_end);
    const auto stopped = http_server.Shutdown(grace.context);
    if (!stopped) process_log.Error("shutdown error", {{"err", stopped.error()}});
    RunHook(hooks.drain_background_writes);
    RunHook(hooks.close_pool);
    RunHook(hooks.close_database);
    if (!stopped) {
      // Their contexts are cancelled and their statements fail now that
      // the pool and the database are closed; most handlers return at
      // once. The rest are left behind. The time the closes took counts.
      auto wait = ctx::WithDeadline(ctx::Context::Background(), grace_end + options.handler_wait);
      handlers_left = !http_server.WaitHandlers(wait.context);
    }
  });

  process_log.Info("starting ovrin server", {{"port", cfg->Port}});

  auto served = http_server.Listen();
  if (served) served = http_server.Serve();
  // A signal that came before the listener opened has already shut the
  // server down; that is a normal stop, not a listener failure.
  if (!served && !signals.Signalled()) {
    process_log.Error("server error", {{"err", served.error()}});
    signals.Cancel();
    signals.Wait();
    startup.Stop();
    limiter.Stop();
    return 1;
  }

  signals.Wait();
  process_log.Info("server stopped");
  limiter.Stop();
  if (handlers_left) {
    // A handler still runs on a worker thread, inside the server, the gate
    // and the router, with whatever they hold. Destroying them under it, or
    // the process-wide objects that exit() destroys, would crash the
    // process on its way out; so it ends here without running destructors.
    // The logs are written out first (quick_exit would too): nothing is lost.
    process_log.GetHandler()->Flush();
    std::fflush(nullptr);
    std::quick_exit(0);
  }
  return 0;
}

}  // namespace ovrin::server
