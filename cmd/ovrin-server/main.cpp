// ovrin-server: long-term memory for AI agents over a JSON HTTP API.
//
// The listener opens at once behind a start-up gate; the service is assembled
// in the background and swapped in when ready. SIGINT or SIGTERM shuts down in
// order and exits 0; an invalid configuration or a listener that cannot open
// exits 1.

#include <malloc.h>

#include "cmd/ovrin-server/assembly.hpp"
#include "cmd/ovrin-server/process.hpp"

int main() {
  // Blocks of a mebibyte and more (large request bodies, the texts of large
  // writes) are mapped from the kernel and given back to it when freed. By
  // default the allocator raises this threshold after the first such block
  // is freed and keeps later ones in its heaps, where the memory of writes
  // long stored stays resident, beyond what the write budget accounts for.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ovrin::server::ProcessOptions options;
  options.make_assembler = ovrin::server::NewServiceAssembler;
  return ovrin::server::RunProcess(std::move(options));
}
