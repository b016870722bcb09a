/*
 * Checks that wrapping extends the message, that identity and typed details stay reachable through
 * the chain, and that successful results pass through unchanged.
 */
#include "internal/platform/errors/errors.hpp"

#include <gtest/gtest.h>

namespace ovrin::errors {
namespace {

struct Code {
  std::string sqlstate;
};

TEST(Errors, WrapBuildsMessageAndKeepsIdentityThroughCopies) {
  // Each Error built from text gets a node of its own, so the second "not found" below cannot
  // match this one.
  const Error sentinel("not found");
  Error wrapped = Wrap("get memory", Wrap("query", sentinel));
  Error copy = wrapped;  // NOLINT(performance-unnecessary-copy-initialization)

  EXPECT_EQ(copy.Message(), "get memory: query: not found");
  EXPECT_TRUE(Is(copy, sentinel));
  EXPECT_FALSE(Is(copy, Error("not found"))) << "same text, different error";
  EXPECT_FALSE(Is(sentinel, copy)) << "a cause does not match what wraps it";
}

TEST(Errors, DetailIsFoundAnywhereInTheChain) {
  // The detail sits on the cause, so As() has to go past the outer node, which holds none.
  Error coded = Error::WithDetail("duplicate entry", Code{"23505"});
  Error wrapped = Wrap("insert", coded);
  ASSERT_NE(wrapped.As<Code>(), nullptr);
  EXPECT_EQ(wrapped.As<Code>()->sqlstate, "23505");
  EXPECT_EQ(Error("plain").As<Code>(), nullptr);
}

TEST(Errors, WrapResultAddsContextOnlyToFailures) {
  Result<int> ok = 7;
  Result<int> bad = Fail("boom");
  EXPECT_EQ(*WrapResult("step", ok), 7);
  EXPECT_EQ(WrapResult("step", bad).error().Message(), "step: boom");
}

}  // namespace
}  // namespace ovrin::errors
