// ovrin-server: long-term memory for AI agents over a JSON HTTP API.
//
// The listener opens at once behind a start-up gate; the service is assembled
// in the background and swapped in when ready. SIGINT or SIGTERM shuts down in
// order and exits 0; an invalid configuration or a listener that cannot open
// exits 1.

#include <unistd.h>

#include <chrono>
#include <memory>

#include "cmd/ovrin-server/bootstrap_gate.hpp"
#include "cmd/ovrin-server/signal_task.hpp"
#include "cmd/ovrin-server/startup.hpp"
#include "internal/config/config.hpp"
#include "internal/middleware/rate_limiter.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/log/log.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ovrin;

constexpr auto kShutdownGrace = 10s;

void RunHook(const std::function<void()>& hook) {
  if (hook) hook();
}

int Run() {
  server::BlockShutdownSignals();

  const log::Logger process_log(std::make_shared<log::JSONHandler>(STDOUT_FILENO, log::Level::kInfo));

  auto cfg = config::Load();
  if (!cfg) {
    process_log.Error("failed to load config", {{"err", cfg.error()}});
    return 1;
  }

  auto gate = std::make_shared<server::BootstrapGate>();
  middleware::RateLimiter limiter(cfg->RateBurst, cfg->RateLimit);

  http::ServerOptions options;
  options.address = ":" + cfg->Port;
  options.read_timeout = 10s;
  options.write_timeout = 30s;
  options.idle_timeout = 60s;
  http::Server http_server(options, gate);

  // The service assembly plugs in here; until it exists the gate stays loading.
  server::Assembler assemble;
  server::StartupTask startup(*gate, process_log, assemble);

  server::SignalTask signals([&](int signo) {
    process_log.Info("received signal, shutting down", {{"signal", signo}});
    startup.Stop();
    const server::ShutdownHooks hooks = gate->Hooks();
    RunHook(hooks.stop_worker);
    auto grace = ctx::WithTimeout(ctx::Context::Background(), kShutdownGrace);
    if (auto st = http_server.Shutdown(grace.context); !st) {
      process_log.Error("shutdown error", {{"err", st.error()}});
    }
    RunHook(hooks.drain_background_writes);
    RunHook(hooks.close_pool);
    RunHook(hooks.close_database);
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
  return 0;
}

}  // namespace

int main() { return Run(); }
