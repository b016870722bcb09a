/*
 * Draws 1000 UUIDs, checks the layout of each and uses a set to show that none repeats.
 */
#include "internal/platform/uuid/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace ovrin::uuid {
namespace {

TEST(UUID, CanonicalVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = NewV4();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 36u);
    for (std::size_t k = 0; k < id->size(); ++k) {
      const char c = (*id)[k];
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(c, '-');
      } else {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
      }
    }
    EXPECT_EQ((*id)[14], '4');
    // The variant fixes the top two bits of byte 8 at 10, leaving 8, 9, a or b as its first digit.
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace ovrin::uuid
