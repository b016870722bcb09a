/*
 * Checks the width guard with a fake embedder that states a width of 4 but can answer vectors of
 * another length. Each case sends one single call and one batch through a fresh wrapper, then
 * checks the result, the error detail and how often the callback ran.
 */
#include "internal/embed/width_check.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace ovrin::embed {
namespace {

// Answers vectors of a set length, whatever it says its width is.
class LengthEmbedder final : public Embedder {
 public:
  LengthEmbedder(std::int64_t dims, std::size_t answers) : dims_(dims), answers_(answers) {}
  errors::Result<std::vector<float>> Embed(const ctx::Context&, std::string_view text) override {
    // The text "odd" gets one float more than the others: with answers_ at 4 it yields 5, which
    // misfits a stated width of 4.
    return std::vector<float>(text == "odd" ? answers_ + 1 : answers_, 0.5f);
  }
  [[nodiscard]] std::int64_t Dims() const override { return dims_; }

 private:
  std::int64_t dims_;
  std::size_t answers_;
};

TEST(WidthChecked, OnlyVectorsOfTheConfiguredWidthPass) {
  struct Case {
    std::size_t answered;
    std::vector<std::string_view> batch;
    bool fits;
    std::int64_t reported;  // the length the misfit names
  };
  const Case cases[] = {
      {4, {"a", "b"}, true, 0},
      {3, {"a"}, false, 3},
      {5, {"a"}, false, 5},
      {4, {"a", "odd", "b"}, false, 5},  // one vector of the batch is enough
  };
  for (const Case& c : cases) {
    std::atomic<int> misfits{0};
    std::int64_t seen = 0;
    auto e =
        NewWidthChecked(std::make_shared<LengthEmbedder>(4, c.answered), [&](std::int64_t got) {
          ++misfits;
          seen = got;
        });
    EXPECT_EQ(e->Dims(), 4);
    // The single call takes the batch's first text, so in the last case "a" fits on its own and
    // only the batch is refused.
    auto one = e->Embed(ctx::Context::Background(), c.batch.front());
    auto many = e->EmbedBatch(ctx::Context::Background(), c.batch);
    ASSERT_EQ(one.has_value(), c.answered == 4) << c.answered;
    ASSERT_EQ(many.has_value(), c.fits) << c.answered;
    if (c.fits) {
      EXPECT_EQ(many->size(), c.batch.size());
      EXPECT_EQ(misfits.load(), 0);
      continue;
    }
    const auto* detail = many.error().As<WrongWidth>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->got, c.reported);
    EXPECT_EQ(detail->want, 4);
    EXPECT_EQ(seen, c.reported);
    EXPECT_EQ(many.error().Message(), "the embedding has " + std::to_string(c.reported) +
                                          " dimensions, not the configured 4 (OVRIN_EMBED_DIMS)");
    // With 3 or 5 answered both calls misfit, giving 2; with 4 only the batch holding "odd" does,
    // giving 1.
    EXPECT_EQ(misfits.load(), c.answered == 4 ? 1 : 2) << "one count per call that did not fit";
  }
}

}  // namespace
}  // namespace ovrin::embed
