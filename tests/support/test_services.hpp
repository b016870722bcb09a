#pragma once

// Access to the database servers that scripts/test-services starts. A test
// that needs one asks for its variable; when it is missing the test is
// skipped on a developer's machine but fails in CI (CI=true), where a
// missing server is a broken setup, not a reason to pass.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace ovrin::testing {

inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

inline std::optional<std::string> TestServiceVar(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace ovrin::testing

// Binds the variable's value to `var`, or skips (fails in CI) the test.
#define OVRIN_REQUIRE_TEST_SERVICE(var, name)                                              \
  std::string var;                                                                         \
  if (auto found_##var = ::ovrin::testing::TestServiceVar((name))) {                         \
    var = *found_##var;                                                                    \
  } else if (::ovrin::testing::InCI()) {                                                   \
    FAIL() << (name) << " is not set: start the test servers (scripts/test-services start)"; \
  } else {                                                                                 \
    GTEST_SKIP() << (name) << " is not set; run the tests with make test";                   \
  }
