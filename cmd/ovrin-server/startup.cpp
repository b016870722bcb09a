/*
 * Runs the assembler once on a background thread and passes the outcome to the gate: router and
 * hooks on success, the error on failure, nothing after a stop.
 */
#include "cmd/ovrin-server/startup.hpp"

namespace ovrin::server {

StartupTask::StartupTask(BootstrapGate& gate, log::Logger logger, Assembler assemble)
    : gate_(gate),
      logger_(std::move(logger)),
      assemble_(std::move(assemble)),
      ctx_(ctx::WithCancel(ctx::Context::Background())) {
  // Started in the body, when the members that Run uses are already initialised.
  thread_ = std::thread([this] { Run(); });
}

StartupTask::~StartupTask() { Stop(); }

void StartupTask::Stop() {
  ctx_.cancel();
  if (thread_.joinable()) thread_.join();
}

void StartupTask::Wait() {
  if (thread_.joinable()) thread_.join();
}

void StartupTask::Run() {
  if (!assemble_) return;
  auto assembled = assemble_(ctx_.context);
  if (!assembled) {
    // Giving up because the process is stopping is not a start-up failure.
    if (ctx_.context.Done()) return;
    logger_.Error("service bootstrap failed", {{"err", assembled.error()}});
    gate_.SetError(assembled.error());
    return;
  }
  gate_.SetReady(std::move(assembled->router), std::move(assembled->hooks));
}

}  // namespace ovrin::server
