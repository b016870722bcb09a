#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "cmd/ovrin-server/bootstrap_gate.hpp"
#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/log/log.hpp"

namespace ovrin::server {

// What the service assembly hands back: the router and what shutdown stops.
struct AssembledService {
  std::shared_ptr<http::Handler> router;
  ShutdownHooks hooks;
};

// Builds the running service. It honours ctx: when the process is told to
// stop while it waits for the database, it gives up promptly, after closing
// what it opened.
using Assembler = std::function<errors::Result<AssembledService>(const ctx::Context& ctx)>;

// The background start-up task: runs the assembly once and switches the gate
// to ready or failed. Without an assembler the gate stays loading.
class StartupTask {
 public:
  StartupTask(BootstrapGate& gate, log::Logger logger, Assembler assemble);
  StartupTask(const StartupTask&) = delete;
  StartupTask& operator=(const StartupTask&) = delete;
  ~StartupTask();

  // Asks the assembly to give up and waits for the task to end.
  void Stop();
  // Waits for the task to end on its own.
  void Wait();

 private:
  void Run();

  BootstrapGate& gate_;
  log::Logger logger_;
  Assembler assemble_;
  ctx::CancelableContext ctx_;
  std::thread thread_;
};

}  // namespace ovrin::server
