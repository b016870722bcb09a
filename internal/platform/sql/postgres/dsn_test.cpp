#include "internal/platform/sql/postgres/dsn.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/sql/postgres/conn.hpp"

namespace ovrin::sql::postgres {
namespace {

TEST(ClientMessageTest, MasksThePasswordAndItsPiecesOnly) {
  struct Case {
    const char* dsn;
    const char* message;
    const char* want;
  };
  const Case cases[] = {
      {"postgres://u:s3cret@h/db", "password authentication failed: s3cret\n",
       "password authentication failed: xxxxx"},
      // libpq splits a URL at an unescaped "/" in the password and may quote
      // a piece of it as a database name.
      {"postgres://u:k9/q7@h/db", "database \"q7@h/db\" does not exist",
       "database \"xxxxx@h/db\" does not exist"},
      {"host=h password='p w' dbname=d", "auth failed for p w", "auth failed for xxxxx"},
      // Pieces made of "x" match the masks: each mask must stay one mask
      // (they once multiplied, five-fold per piece).
      {"postgres://u:k9/x/x/x/x/x@h/db", "could not translate host name \"x\" to address",
       "could not translate host name \"xxxxx\" to address"},
      {"postgres://u:p@h/db", "no secret here", "no secret here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto parsed = ParseDSN(c.dsn);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_EQ(ClientMessage(c.message, parsed->secrets), c.want);
  }
}

TEST(ParseDSNTest, RefusesWithoutQuotingTheString) {
  for (const std::string& dsn : std::vector<std::string>{"host=h password='s3cret", "s3cret",
                                                         std::string("password=s3cret\0", 16)}) {
    auto parsed = ParseDSN(dsn);
    ASSERT_FALSE(parsed.has_value()) << dsn;
    EXPECT_EQ(parsed.error().Message().find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace ovrin::sql::postgres
