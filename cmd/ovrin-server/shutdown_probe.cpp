// The real process sequence (RunProcess) with a service injected in code:
// GET /stuck runs a handler that is slow to stop, any other path answers
// 200 at once (so a test knows the gate is ready). Notes on standard error
// tell a test what happened inside.
//
// Usage: shutdown_probe PORT GRACE_MS|default HANDLER_WAIT_MS|default MODE
// MODE "deaf:N": the handler sleeps N ms without looking at its context.
// MODE "slow:N": it waits for its context to end, then takes N ms more.

#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/ovrin-server/process.hpp"

namespace {

using namespace ovrin;
using std::chrono::milliseconds;

void Note(std::string_view what) {
  const std::string line = std::string(what) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    Note("usage: shutdown_probe PORT GRACE_MS HANDLER_WAIT_MS deaf:MS|slow:MS");
    return 2;
  }
  const std::string port = argv[1];
  const std::string mode = argv[4];
  const bool deaf = mode.starts_with("deaf:");
  const milliseconds sleep(std::stoll(mode.substr(5)));

  server::ProcessOptions options;
  options.env = [port](std::string_view name) -> std::optional<std::string> {
    if (name == "OVRIN_DSN") return "postgres://probe@127.0.0.1:1/probe";
    if (name == "OVRIN_PORT") return port;
    return std::nullopt;
  };
  // "default" keeps the production value.
  if (std::string_view(argv[2]) != "default") options.shutdown_grace = milliseconds(std::stoll(argv[2]));
  if (std::string_view(argv[3]) != "default") options.handler_wait = milliseconds(std::stoll(argv[3]));
  options.assemble = [deaf, sleep](const ctx::Context&) -> errors::Result<server::AssembledService> {
    server::AssembledService s;
    s.router = http::MakeHandler([deaf, sleep](http::ResponseWriter& w, http::Request& r) {
      if (r.path == "/stuck") {
        Note("handler entered");
        if (!deaf) r.context.Wait();
        std::this_thread::sleep_for(sleep);
        Note("handler returned");
      }
      w.Write("ok");
    });
    s.hooks.close_pool = [] { Note("close pool"); };
    s.hooks.close_database = [] { Note("close database"); };
    return s;
  };
  return server::RunProcess(std::move(options));
}
