#include "internal/repository/sqlite/memory_repo.hpp"

#include <gtest/gtest.h>

namespace ovrin::repository::sqlite {
namespace {

// Whatever a user types reaches FTS5 as quoted words only: no operator,
// column filter or unbalanced quote of theirs is read as query syntax.
TEST(FTSMatchExpression, QuotesEveryWordAndDropsWhatCannotMatch) {
  struct Case {
    const char* query;
    const char* want;
  };
  const Case cases[] = {
      {"quick fox", R"x("quick" "fox")x"},
      {"  fox\tOR\n dog ", R"x("fox" "OR" "dog")x"},
      {"say \"hi", R"x("say" """hi")x"},
      {"content:secret NEAR(a b)", R"x("content:secret" "NEAR(a" "b)")x"},
      {"- * ^ ()", ""},
      {"", ""},
      {"café", R"x("café")x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ftsMatchExpression(c.query), c.want) << c.query;
}

TEST(EmbeddingBlob, KeepsTheFloatsExactly) {
  const std::vector<float> v = {0.1f, -2.5f, 3.0e-7f};
  const sql::Value blob = EmbeddingBlob(v);
  const auto* floats = blob.If<sql::FloatVector>();
  ASSERT_NE(floats, nullptr);
  const std::string bytes(reinterpret_cast<const char*>(floats->values.data()), floats->values.size() * sizeof(float));
  EXPECT_EQ(FloatsOfBlob(bytes), v);
  EXPECT_TRUE(FloatsOfBlob(bytes.substr(1)).empty()) << "a torn blob is no vector";
  EXPECT_TRUE(EmbeddingBlob({}).IsNull());
  EXPECT_NEAR(CosineDistance(v, v), 0, 1e-9);
  EXPECT_EQ(CosineDistance(v, std::vector<float>(3, 0.0f)), 1);
}

}  // namespace
}  // namespace ovrin::repository::sqlite
