/*
 * Runs QueryValue, and QueryUnescape through it, over a table of raw queries, keys and wanted
 * results, where std::nullopt means the key is absent.
 */
#include "internal/platform/http/query.hpp"

#include <gtest/gtest.h>

namespace ovrin::http {
namespace {

TEST(QueryValueTest, FirstDecodedValueOfKey) {
  struct Case {
    const char* query;
    const char* key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"q=a+b%20c&limit=5", "q", "a b c"},
      {"q=one&q=two", "q", "one"},
      {"tags=a,,b", "tags", "a,,b"},
      {"limit=", "limit", ""},
      {"limit", "limit", ""},
      {"offset=-5", "limit", std::nullopt},
      {"q=%zz&q=ok", "q", "ok"},      // a malformed pair is skipped
      {"q=%4", "q", std::nullopt},     // truncated escape
      {"a=1;q=2&q=3", "q", "3"},       // pairs with ";" are dropped whole
      {"%71=x", "q", "x"},             // escaped key
      {"q=%E4%BD%A0", "q", "\xE4\xBD\xA0"},
      {"", "q", std::nullopt},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch; the query is printed to tell which row
    // failed.
    EXPECT_EQ(QueryValue(c.query, c.key), c.want) << c.query;
  }
}

}  // namespace
}  // namespace ovrin::http
