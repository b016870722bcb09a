// ovrin-server: long-term memory for AI agents over a JSON HTTP API.
//
// The listener opens at once behind a start-up gate; the service is assembled
// in the background and swapped in when ready. SIGINT or SIGTERM shuts down in
// order and exits 0; an invalid configuration or a listener that cannot open
// exits 1.

#include "cmd/ovrin-server/assembly.hpp"
#include "cmd/ovrin-server/process.hpp"

int main() {
  ovrin::server::ProcessOptions options;
  options.make_assembler = ovrin::server::NewServiceAssembler;
  return ovrin::server::RunProcess(std::move(options));
}
