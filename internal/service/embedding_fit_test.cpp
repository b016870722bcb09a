/*
 * Checks the embedding fit decision with a table of cases. Each case hands a repository stub one
 * answer for the column width, runs the decision with an embedder of 768 dimensions or none, and
 * then checks the returned embedder, the settled flag, the number of column reads and the warning.
 */
#include "internal/service/embedding_fit.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/fake_models.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/unused_memory_repo.hpp"

namespace ovrin::service {
namespace {

using testing::FakeEmbedder;
using testing::LogCapture;

class WidthRepo final : public testing::UnusedMemoryRepo {
 public:
  // The answer can be a width, an empty optional for a column without a fixed width, or an error.
  explicit WidthRepo(errors::Result<std::optional<std::int64_t>> width)
      : width_(std::move(width)) {}
  errors::Result<std::optional<std::int64_t>> EmbeddingWidth(const ctx::Context&) override {
    ++reads;
    return width_;
  }
  // Lets a test tell a skipped check from one that ran and passed.
  int reads = 0;

 private:
  errors::Result<std::optional<std::int64_t>> width_;
};

// Has to equal the logged message exactly, since the captured lines are looked up by it.
constexpr std::string_view kMisfitWarning =
    "the tenant's embedding column has another width than the configured embeddings; its memories "
    "are stored "
    "without embeddings";

TEST(FitTenantEmbedding, OnlyAColumnOfAnotherWidthTurnsTheEmbeddingsOff) {
  using Width = errors::Result<std::optional<std::int64_t>>;
  struct Case {
    const char* name;
    Width column;
    bool withEmbedder;
    const char* autoModel;
    bool embeds;
    bool settled;
    bool read;  // whether the column is read at all
  };
  // The "database embeds" case uses the misfitting width 1536 on purpose: it would lose its
  // embedder if the column were compared.
  const Case cases[] = {
      {"same width", std::optional<std::int64_t>(768), true, "", true, true, true},
      {"no fixed width (LONGTEXT)", std::optional<std::int64_t>(), true, "", true, true, true},
      {"another width", std::optional<std::int64_t>(1536), true, "", false, true, true},
      {"column unreadable", errors::Fail("connection refused"), true, "", true, false, true},
      {"database embeds", std::optional<std::int64_t>(1536), true, "model", true, true, false},
      {"no embedder", std::optional<std::int64_t>(1536), false, "", false, true, false},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so the warning count starts from zero.
    LogCapture logs;
    WidthRepo repo(c.column);
    auto embedder = c.withEmbedder ? std::make_shared<FakeEmbedder>(768) : nullptr;
    const TenantEmbedding fit = FitTenantEmbedding(ctx::Context::Background(), repo, embedder,
                                                   c.autoModel, "tenant-1", log::Default());
    EXPECT_EQ(fit.embedder != nullptr, c.embeds) << c.name;
    EXPECT_EQ(fit.settled, c.settled) << c.name;
    EXPECT_EQ(repo.reads, c.read ? 1 : 0) << c.name;
    // A null embedder alone is no misfit: without a configured one the result is null too, but
    // with no reason and no warning.
    const bool misfit = c.withEmbedder && !c.embeds;
    EXPECT_EQ(fit.misfit.empty(), !misfit) << c.name;
    // An ASSERT, because front() below needs at least one captured line.
    ASSERT_EQ(logs.Count(kMisfitWarning), misfit ? 1u : 0u) << c.name;
    if (misfit) {
      const auto line = logs.Lines(kMisfitWarning).front();
      EXPECT_EQ(line.level, log::Level::kWarn);
      EXPECT_EQ(line.Attr("column_dims"), "1536");
      EXPECT_EQ(line.Attr("configured_dims"), "768");
      EXPECT_EQ(fit.misfit,
                "the tenant's embedding column is vector(1536) and the embeddings are configured "
                "for 768 dimensions "
                "(OVRIN_EMBED_DIMS)");
    }
  }
}

}  // namespace
}  // namespace ovrin::service
