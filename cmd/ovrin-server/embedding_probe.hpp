#pragma once

// One embedding call at start-up that tells the operator which width the
// configured endpoint answers, next to the width the tables are made with.
// It runs beside the rest of start-up: it never holds it up or fails it.

#include <cstdint>
#include <memory>
#include <thread>

#include "internal/embed/embedder.hpp"
#include "internal/platform/context/context.hpp"
#include "internal/platform/log/log.hpp"

namespace ovrin::server {

// Logs what one call of embedder answers: INFO "embedding endpoint probed"
// with its width when that is configured, a WARN naming both widths when it
// is not, a WARN with the cause when the call fails.
void probeEmbeddingWidth(const ctx::Context& ctx, embed::Embedder& embedder,
                         std::int64_t configured, const log::Logger& logger);

// probeEmbeddingWidth on a thread of its own; stopping (or destroying) it
// cancels a call in flight and waits for the thread.
class EmbeddingProbe {
 public:
  EmbeddingProbe(std::shared_ptr<embed::Embedder> embedder, std::int64_t configured,
                 log::Logger logger);
  ~EmbeddingProbe();
  EmbeddingProbe(const EmbeddingProbe&) = delete;
  EmbeddingProbe& operator=(const EmbeddingProbe&) = delete;

  void Stop();

 private:
  ctx::CancelableContext ctx_;
  std::thread thread_;
};

}  // namespace ovrin::server
