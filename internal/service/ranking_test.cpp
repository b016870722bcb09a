/*
 * Checks the ranking functions on small lists whose scores, order and ages can be worked out by
 * hand. Records are built by M and compared through Ids, so a mismatch shows ids instead of whole
 * records, while exact scores are read from the separate fused list.
 */
#include "internal/service/ranking.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ovrin::service {
namespace {

using domain::Memory;
using timeutil::Time;

// A record left without a score stands for a keyword hit, which lets the fusion test tell which
// leg's record survived.
Memory M(std::string id, std::optional<double> score = std::nullopt, std::string type = "insight") {
  Memory m;
  m.ID = std::move(id);
  m.Score = score;
  m.MemoryType = std::move(type);
  return m;
}

std::vector<std::string> Ids(const std::vector<Memory>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.ID);
  return out;
}

TEST(FuseResults, ScoresByReciprocalRankWithPinnedWeight) {
  std::vector<double> fused;
  // "both" is first in both lists; "kw" and "vec" second in one list each.
  auto out = fuseResults({M("both"), M("kw")}, {M("both", 0.9), M("vec", 0.8)}, fused);
  ASSERT_EQ(Ids(out), (std::vector<std::string>{"both", "kw", "vec"}));
  // Rank 1 in both lists gives 1/(1 + 60) twice, about 0.0328; rank 2 in one list gives 1/62,
  // about 0.0161.
  EXPECT_DOUBLE_EQ(fused[0], 2.0 / 61);
  EXPECT_DOUBLE_EQ(fused[1], 1.0 / 62);
  EXPECT_DOUBLE_EQ(fused[2], 1.0 / 62);
  EXPECT_FALSE(out[0].Score.has_value()) << "a memory found by both legs keeps its keyword record";

  // First in one list each: the pinned one weighs 1.5 and comes first.
  out = fuseResults({M("insight")}, {M("pinned", 0.5, "pinned")}, fused);
  ASSERT_EQ(Ids(out), (std::vector<std::string>{"pinned", "insight"}));
  EXPECT_DOUBLE_EQ(fused[0], 1.5 / 61);
  EXPECT_DOUBLE_EQ(fused[1], 1.0 / 61);

  // Equal scores: keyword hits, then vector-only hits, each in list order.
  out = fuseResults({M("k1"), M("k2")}, {M("v1", 0.9), M("v2", 0.9)}, fused);
  // k1 and v1 both score 1/61, k2 and v2 both 1/62, so the legs interleave by rank and the keyword
  // hit only wins within each tie.
  EXPECT_EQ(Ids(out), (std::vector<std::string>{"k1", "v1", "k2", "v2"}));
}

TEST(ApplyThreshold, KeepsHitsAtOrAboveTheThreshold) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 0.29 and 0.3 lie on either side of the default threshold; the last two have no usable score
  // and survive only when filtering is off.
  const std::vector<Memory> hits = {M("a", 0.29), M("b", 0.3), M("c", 0.8), M("none"), M("nan", nan)};
  struct Case {
    double minScore;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {0, {"b", "c"}},  // 0 is the default 0.3
      {-1, {"a", "b", "c", "none", "nan"}},
      {0.8, {"c"}},
      {0.31, {"c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Ids(applyThreshold(hits, c.minScore)), c.want) << c.minScore;
}

TEST(Paginate, CutsAtTheEndAndIsEmptyPastIt) {
  std::vector<int> v(15);
  for (int i = 0; i < 15; ++i) v[static_cast<std::size_t>(i)] = i;
  EXPECT_TRUE(paginate(v, 20, 10).empty());
  EXPECT_TRUE(paginate(v, 15, 10).empty());
  // Only 15 - 10 = 5 records remain, fewer than the limit of 10, so the page ends at 15.
  EXPECT_EQ(paginate(v, 10, 10), (std::vector<int>{10, 11, 12, 13, 14}));
  EXPECT_EQ(paginate(v, 0, 2), (std::vector<int>{0, 1}));
}

// The month cases turn on rounding down: 359 days are 8616 hours, or 11.97 months of 720 hours,
// and read 11, while 361 days reach 12.03. The zero time saturates at about 2,562,047 hours, which
// divided by 8760 gives 292 years.
TEST(RelativeAge, ReadsAtEachBoundary) {
  const Time now = Time::FromUnix(1'800'000'000, 500);
  constexpr std::int64_t kMin = 60, kHour = 3600, kDay = 86400;
  struct Case {
    std::int64_t ago_seconds;
    const char* want;
  };
  const Case cases[] = {
      {-kDay, "just now"},
      {59, "just now"},
      {60, "1 minute ago"},
      {90, "1 minute ago"},
      {2 * kMin, "2 minutes ago"},
      {kHour - 1, "59 minutes ago"},
      {kHour, "1 hour ago"},
      {23 * kHour + 59 * kMin, "23 hours ago"},
      {kDay, "1 day ago"},
      {6 * kDay, "6 days ago"},
      {7 * kDay, "1 week ago"},
      {13 * kDay, "1 week ago"},
      {29 * kDay, "4 weeks ago"},
      {30 * kDay, "1 month ago"},
      {45 * kDay, "1 month ago"},
      {359 * kDay, "11 months ago"},
      {361 * kDay, "1 year ago"},  // 12 months of 30 days
      {365 * kDay, "1 year ago"},
      {730 * kDay, "2 years ago"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relativeAge(Time::FromUnix(now.UnixSeconds() - c.ago_seconds, now.Nanos()), now), c.want)
        << c.ago_seconds << " s";
  }
  // One nanosecond short of a minute is still "just now".
  EXPECT_EQ(relativeAge(Time::FromUnix(now.UnixSeconds() - 60, now.Nanos() + 1), now), "just now");
  // The zero time is further back than the elapsed time can count.
  EXPECT_EQ(relativeAge(Time(), now), "292 years ago");
}

}  // namespace
}  // namespace ovrin::service
