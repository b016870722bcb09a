#pragma once

// Turning text into vectors on the service side.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"

namespace ovrin::embed {

inline constexpr std::int64_t defaultDims = 1536;

// Embedder computes the vector of one text. Implementations are immutable
// after construction and safe for concurrent use. The services hold it through
// this interface so that tests can put a fake in its place.
class Embedder {
 public:
  Embedder() = default;
  Embedder(const Embedder&) = delete;
  Embedder& operator=(const Embedder&) = delete;
  virtual ~Embedder() = default;

  // The vector of text; the caller's cancellation and deadline apply.
  virtual errors::Result<std::vector<float>> Embed(const ctx::Context& ctx, std::string_view text) = 0;
  // The configured dimension (the endpoint decides the real vector length).
  [[nodiscard]] virtual std::int64_t Dims() const = 0;
};

// Construction settings, in the order the configuration lists them.
struct Config {
  std::string APIKey;
  std::string BaseURL;
  std::string Model;
  std::int64_t Dims = 0;
};

// The embedder that calls an OpenAI-style embeddings endpoint over HTTP.
std::shared_ptr<Embedder> New(const Config& cfg);

}  // namespace ovrin::embed
