/*
 * Runs preferWait over a table of Prefer header fields, adding each case's strings as separate
 * fields in their order and comparing the seconds that come back. A want of 0 stands for an absent
 * result, whether the preference is missing or its value unusable.
 */
#include "internal/handler/prefer_wait.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovrin::handler {
namespace {

TEST(PreferWaitTest, ReadsTheFirstWaitPreference) {
  const struct {
    std::vector<std::string> fields;
    int want;  // seconds; 0: no wait
  } cases[] = {
      {{"wait=5"}, 5},
      {{"WAIT = 7"}, 7},
      {{"respond-async, wait=10"}, 10},
      {{"return=minimal; foo=\"a,wait=3\", wait=4"}, 4},  // a comma inside quotes splits nothing
      {{"wait=\"12\""}, 12},
      {{"wait=2;param=x"}, 2},
      {{"handling=lenient", "wait=9"}, 9},  // a later field
      {{"wait=61"}, 60},
      {{"wait=99999999999999999999999"}, 60},
      {{"wait=0"}, 0},
      {{"wait=-1"}, 0},
      {{"wait=1.5"}, 0},
      {{"wait="}, 0},
      {{"wait"}, 0},
      {{"waiting=5"}, 0},
      {{"wait=abc, wait=5"}, 0},  // only the first instance counts
      {{""}, 0},
      {{}, 0},
  };
  for (const auto& c : cases) {
    http::Headers h;
    for (const auto& f : c.fields) h.Add("Prefer", f);
    const auto got = preferWait(h);
    // The label shows the first field alone, so a failure of the two-field case reads
    // "handling=lenient".
    const std::string what = c.fields.empty() ? "(none)" : c.fields.front();
    if (c.want == 0) {
      EXPECT_FALSE(got) << what;
    } else {
      // ASSERT stops the test on an absent result, which the next line would otherwise
      // dereference.
      ASSERT_TRUE(got) << what;
      EXPECT_EQ(got->count(), c.want) << what;
    }
  }
}

}  // namespace
}  // namespace ovrin::handler
