#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "cmd/ovrin-server/startup.hpp"
#include "internal/config/config.hpp"
#include "internal/middleware/rate_limiter.hpp"
#include "internal/platform/http/server.hpp"

namespace ovrin::server {

struct ProcessOptions {
  // Where the configuration comes from.
  config::Lookup env = config::ProcessEnvironment();
  // Builds the service behind the gate; empty leaves the gate loading.
  Assembler assemble;
  // Makes the assembly from the loaded configuration, when assemble is
  // empty; runs before the listener opens.
  std::function<errors::Result<Assembler>(config::Config, log::Logger, middleware::RateLimiter&,
                                          std::shared_ptr<const http::ConnectionStats>)>
      make_assembler;
  // The process log (JSON lines).
  int log_fd = STDOUT_FILENO;
  // How long requests in progress may finish after a signal.
  std::chrono::nanoseconds shutdown_grace = std::chrono::seconds(10);
  // Past that limit, how much longer handlers that ignore their context
  // are given, while the tenant pool and the database close under them.
  // Together the two bound the time from the signal to the exit.
  std::chrono::nanoseconds handler_wait = std::chrono::milliseconds(1500);
};

// Descriptors kept out of the connection limit's reach: databases of the
// tenants and the control plane, outgoing HTTP, upload files, logs.
inline constexpr std::uint64_t kReservedFiles = 1024;

// The connection limit that fits open_files descriptors: the requested one,
// or less when the descriptors would run out first (at least 1).
std::size_t ConnectionLimitForFiles(std::size_t requested, std::uint64_t open_files);

// The process from start to exit: configuration, the listener behind the
// start-up gate, start-up in the background, and the ordered shutdown on
// SIGINT or SIGTERM. Returns the exit status. When handlers still run once
// the shutdown is over, it ends the process itself with status 0 instead
// of returning (see process.cpp). Call first thing in main: it blocks the
// shutdown signals before any thread starts.
int RunProcess(ProcessOptions options);

}  // namespace ovrin::server
