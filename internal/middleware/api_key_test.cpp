/*
 * Runs one table of header pairs through RequestAPIKey, each on fresh headers, and compares the
 * returned view with the expected key; an empty expectation means no key was named.
 */
#include "internal/middleware/api_key.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovrin::middleware {
namespace {

TEST(RequestAPIKey, ReadsTheKeyHeaderOrABearerToken) {
  struct Case {
    const char* name;
    std::string api_key;        // X-API-Key, empty: not sent
    std::string authorization;  // empty: not sent
    std::string want;
  };
  const std::vector<Case> cases = {
      {"key header", "k1", "", "k1"},
      {"bearer token", "", "Bearer k2", "k2"},
      {"scheme in any case, blanks around the token", "", "  bEaReR \t k3  ", "k3"},
      {"key header wins over a bearer token", "k1", "Bearer k2", "k1"},
      {"basic credentials are no key", "", "Basic dXNlcjpwYXNz", ""},
      {"scheme glued to the token", "", "Bearerk4", ""},
      {"scheme alone", "", "Bearer", ""},
      {"scheme and blanks", "", "Bearer   ", ""},
      {"a longer scheme name", "", "Bearers k5", ""},
      {"nothing", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers h;
    // Empty values are left out, so these cases meet an absent header, not one sent blank.
    if (!c.api_key.empty()) h.Set("X-API-Key", c.api_key);
    if (!c.authorization.empty()) h.Set("Authorization", c.authorization);
    // The result is a view into h, so it is compared while h is still in scope.
    EXPECT_EQ(RequestAPIKey(h), c.want);
  }
}

}  // namespace
}  // namespace ovrin::middleware
