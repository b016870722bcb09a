/*
 * Pins both text forms of a float vector to exact strings around the sizes where the notation
 * changes, then parses random finite floats back from each form and compares them with the
 * originals. The second check needs no expected text, so it covers exponents the tables leave out.
 */
#include "internal/repository/vector_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace ovrin::repository {
namespace {

TEST(VectorText, ExponentsOnlyForVerySmallAndLargeValues) {
  struct Case {
    std::vector<float> v;
    const char* want;
  };
  // The values sit on both sides of each switch: 0.0001 stays plain while the float just below it
  // turns to 9.999999e-05, and 999999 stays plain while 1e6 becomes 1e+06.
  const Case cases[] = {
      {{}, "[]"},
      {{0.5F, 0.00001F, 1500000.0F}, "[0.5,1e-05,1.5e+06]"},
      {{0.0000001F, -0.0123F, 123456.0F, 0.0001F}, "[1e-07,-0.0123,123456,0.0001]"},
      {{0.0F, -1.0F, 0.1F, 0.00009999999F}, "[0,-1,0.1,9.999999e-05]"},
      {{999999.0F, 1e6F, 3.4028235e38F}, "[999999,1e+06,3.4028235e+38]"},
  };
  for (const auto& c : cases) EXPECT_EQ(VectorTextExponent(c.v), c.want);
}

TEST(VectorText, PlainDecimalsNeverHaveExponents) {
  struct Case {
    std::vector<float> v;
    const char* want;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{0.5F, 0.0000001F, -0.0123F}, "[0.5,0.0000001,-0.0123]"},
      {{0.0F, -1.0F, 1500000.0F, 9999999.0F}, "[0,-1,1500000,9999999]"},
      {{1e7F, -3.4028235e38F}, "[10000000,-340282350000000000000000000000000000000]"},
  };
  for (const auto& c : cases) EXPECT_EQ(VectorTextPlain(c.v), c.want);
}

// Whatever the value, its text reads back as the very same float.
TEST(VectorText, EveryValueReadsBackExactly) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<std::uint32_t> bits;
  std::vector<float> values;
  // Random bit patterns, unlike evenly spread values, reach tiny and huge exponents alike. NaN is
  // skipped because it never equals itself, and infinities with it.
  while (values.size() < 2000) {
    const std::uint32_t b = bits(gen);
    float f = 0;
    std::memcpy(&f, &b, sizeof f);
    if (std::isfinite(f)) values.push_back(f);
  }
  values.push_back(1e-45F);  // the smallest subnormal has the longest plain form
  for (const std::string& text : {VectorTextExponent(values), VectorTextPlain(values)}) {
    ASSERT_EQ(text.front(), '[');
    const char* p = text.c_str() + 1;
    for (const float want : values) {
      char* end = nullptr;
      const float got = std::strtof(p, &end);
      ASSERT_NE(end, p);
      EXPECT_EQ(got, want) << std::string_view(p, static_cast<std::size_t>(end - p));
      EXPECT_TRUE(*end == ',' || *end == ']');
      // Steps over the separator; after the closing bracket p rests on the string's terminator and
      // the loop is over.
      p = end + 1;
    }
  }
}

}  // namespace
}  // namespace ovrin::repository
