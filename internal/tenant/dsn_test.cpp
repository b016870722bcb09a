#include "internal/tenant/dsn.hpp"

#include <gtest/gtest.h>

#include "internal/platform/sql/mysql/dsn.hpp"

namespace ovrin::tenant {
namespace {

domain::Tenant Coordinates(std::string user, std::string password, bool tls) {
  domain::Tenant t;
  t.DBHost = "db.example";
  t.DBPort = 4000;
  t.DBUser = std::move(user);
  t.DBPassword = std::move(password);
  t.DBName = "ovrins";
  t.DBTLS = tls;
  return t;
}

TEST(DSNForBackend, Forms) {
  struct Case {
    const char* backend;
    bool tls;
    const char* want;
  };
  const Case cases[] = {
      {"postgres", true, "postgres://app:secret@db.example:4000/ovrins?sslmode=require"},
      {"stova", false, "postgres://app:secret@db.example:4000/ovrins?sslmode=disable"},
      {"tidb", true, "app:secret@tcp(db.example:4000)/ovrins?parseTime=true&tls=true"},
      {"tidb", false, "app:secret@tcp(db.example:4000)/ovrins?parseTime=true"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DSNForBackend(Coordinates("app", "secret", c.tls), c.backend).value(), c.want);
  }
  // SQLite: a file of the pool's directory, named from the database name
  // alone; a name that could leave the directory is refused.
  EXPECT_EQ(DSNForBackend(Coordinates("app", "secret", false), "sqlite").value(), "ovrins.db");
  for (const char* name : {"../etc/passwd", "a/b", ".hidden", "", "x.db", "sp ace", "semi;colon"}) {
    domain::Tenant t = Coordinates("app", "secret", false);
    t.DBName = name;
    EXPECT_FALSE(DSNForBackend(t, "sqlite")) << name;
  }
  auto refused = DSNForBackend(Coordinates("app", "secret", false), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "DSNForBackend: backend must be specified explicitly (\"postgres\", \"stova\", or \"tidb\")");
}

TEST(DSNForBackend, AwkwardPasswordsReadBackToTheSameCoordinates) {
  for (const std::string password :
       {"p@ss", "a:b", "x/y?z", "50%", "ab%41", "(paren)", "a&b=c", "sp ace", "pässwörd", "x)/y@tcp(h:1)/z", ""}) {
    const auto t = Coordinates("us@er", password, true);
    auto parsed = sql::mysql::ParseDSN(DSNForBackend(t, "tidb").value());
    ASSERT_TRUE(parsed) << password;
    EXPECT_EQ(parsed->user, "us@er");
    EXPECT_EQ(parsed->password, password);
    EXPECT_EQ(parsed->host, "db.example");
    EXPECT_EQ(parsed->port, 4000);
    EXPECT_EQ(parsed->db, "ovrins");
    EXPECT_TRUE(parsed->parse_time);
    EXPECT_EQ(parsed->tls, sql::mysql::TLSMode::kVerify);
  }
  // The MySQL form carries the password as it is, as other tools write it;
  // the URL form percent-encodes it, as URLs require.
  EXPECT_EQ(DSNForBackend(Coordinates("u", "ab%41 (x)", false), "tidb").value(),
            "u:ab%41 (x)@tcp(db.example:4000)/ovrins?parseTime=true");
  EXPECT_EQ(DSNForBackend(Coordinates("u", "p@ss:w/rd?", false), "postgres").value(),
            "postgres://u:p%40ss%3Aw%2Frd%3F@db.example:4000/ovrins?sslmode=disable");
  auto colon = DSNForBackend(Coordinates("u:x", "hunter2", false), "tidb");
  ASSERT_FALSE(colon) << "the MySQL form's user ends at the first colon";
  EXPECT_EQ(colon.error().Message().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace ovrin::tenant
