/*
 * Wraps another embedder and compares the length of each vector it answers with the width it
 * states through Dims. Calls go straight to the inner embedder, and its own errors pass through
 * unchanged. A misfit first tells the callback, then replaces the answer with a WrongWidth error.
 */
#include "internal/embed/width_check.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace ovrin::embed {

namespace {

class WidthChecked final : public Embedder {
 public:
  WidthChecked(std::shared_ptr<Embedder> inner, std::function<void(std::int64_t)> on_misfit)
      : inner_(std::move(inner)), on_misfit_(std::move(on_misfit)) {}

  errors::Result<std::vector<float>> Embed(const ctx::Context& ctx,
                                           std::string_view text) override {
    auto v = inner_->Embed(ctx, text);
    if (!v) return v;
    if (auto bad = misfit(v->size())) return errors::Fail(*bad);
    return v;
  }

  errors::Result<std::vector<std::vector<float>>> EmbedBatch(
      const ctx::Context& ctx, std::span<const std::string_view> texts) override {
    auto vs = inner_->EmbedBatch(ctx, texts);
    if (!vs) return vs;
    for (const auto& v : *vs) {
      // The first misfit refuses the whole batch and ends the loop, so the callback hears once per
      // call: lengths 4, 5, 3 against a width of 4 report only 5.
      if (auto bad = misfit(v.size())) return errors::Fail(*bad);
    }
    return vs;
  }

  [[nodiscard]] std::int64_t Dims() const override { return inner_->Dims(); }

 private:
  std::optional<errors::Error> misfit(std::size_t size) const {
    const auto got = static_cast<std::int64_t>(size);
    if (got == inner_->Dims()) return std::nullopt;
    // Calling an empty std::function throws std::bad_function_call, so a missing callback has to
    // be skipped here.
    if (on_misfit_) on_misfit_(got);
    return WrongWidthError(got, inner_->Dims());
  }

  std::shared_ptr<Embedder> inner_;
  std::function<void(std::int64_t)> on_misfit_;
};

}  // namespace

errors::Error WrongWidthError(std::int64_t got, std::int64_t want) {
  return errors::Error::WithDetail(
      fmt::format("the embedding has {} dimensions, not the configured {} (OVRIN_EMBED_DIMS)", got,
                  want),
      WrongWidth{got, want});
}

std::shared_ptr<Embedder> NewWidthChecked(std::shared_ptr<Embedder> inner,
                                          std::function<void(std::int64_t got)> on_misfit) {
  return std::make_shared<WidthChecked>(std::move(inner), std::move(on_misfit));
}

}  // namespace ovrin::embed
