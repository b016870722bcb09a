/*
 * Pins down what the storage checks accept, refuse and report, and how model output is cut to size
 * before it is kept. The same inputs run against two rule sets, because a value one backend holds
 * may be refused by the other. The table-driven tests pair each input with the exact fault text
 * expected, so rewording a message in the checks breaks them. No database is needed, since the
 * server limits are written into the tables as fixed cases.
 */
#include "internal/service/storable.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/service/model_output.hpp"

namespace ovrin::service {
namespace {

using namespace std::string_literals;

// Fields not named here keep their defaults. The cases below expect kMySQL to take NUL characters,
// so they also depend on the default of nul_allowed.
const repository::StorageRules kPostgres{.nul_allowed = false, .jsonb = true};
const repository::StorageRules kMySQL{.mysql_json = true};

// The boundaries were read off a PostgreSQL 15 server ('[x]'::jsonb).
TEST(StorableTest, NumbersJsonbHolds) {
  // Cases come in pairs on either side of a limit. 12e131071 is 1.2e131072 and so one place too
  // wide, while 0.00001e131076 is just 1e131071 and fits. At the small end 1.000e-16380 needs 3 +
  // 16380 = 16383 digits after the point, and one more zero makes 16384.
  const struct {
    const char* token;
    bool fits;
  } cases[] = {
      {"0", true},
      {"-12.50", true},
      {"1e131071", true},          // the top base-10000 digit
      {"1e131072", false},
      {"1.5e131071", true},
      {"12e131071", false},
      {"0.00001e131076", true},    // leading zeros do not count towards the weight
      {"0.00001e131077", false},
      {"1e-16383", true},          // the most digits after the point
      {"1e-16384", false},
      {"1.000e-16380", true},
      {"1.0000e-16380", false},    // trailing zeros count towards the scale
      {"-0.0e-16383", false},      // even for zero
      {"0e999999", true},          // zero has no weight
      {"0e1073741823", false},     // an exponent the server refuses outright
      {"1E1073741822", false},
      {"1e-0000000000000000016383", true},
      {"1e999999", false},
      {"1e-999999", false},
      {"1e+99999999999999999999999", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fitsNumeric(c.token), c.fits) << c.token;
}

// Wraps inner in the given number of levels, objects at even positions and arrays at odd ones. The
// closing loop runs backwards over the same positions so that each bracket meets its partner:
// nested(2) gives {"k":[1]}.
std::string nested(int levels, std::string_view inner = "1") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += i % 2 == 0 ? "{\"k\":" : "[";
  s += inner;
  for (int i = levels - 1; i >= 0; --i) s += i % 2 == 0 ? "}" : "]";
  return s;
}

// The MySQL column's boundaries were read off a MariaDB 10.11 server
// (JSON_VALID, which its JSON columns check).
TEST(StorableTest, JsonFaultsByBackend) {
  // An inner "[]" counts as a level of its own, so nested(31, "[]") is 32 deep and refused, while
  // two nested(30) side by side in one array reach only 31.
  const std::string tooDeep = "nests arrays and objects more than 31 levels deep";
  const struct {
    std::string raw;
    std::optional<std::string> postgres;
    std::optional<std::string> mysql;
  } cases[] = {
      {R"({"a":[1,"b",{"c":null}]})", std::nullopt, std::nullopt},
      {R"({"k":"a\u0000"})", "contains a NUL character (\\u0000)", std::nullopt},
      {R"({"k\u0000":1})", "contains a NUL character (\\u0000)", std::nullopt},
      {R"("\\u0000")", std::nullopt, std::nullopt},  // an escaped backslash, then text
      {R"("\ud83d\ude00")", std::nullopt, std::nullopt},
      {R"("\ud83d")", "contains an unpaired surrogate escape", "contains an unpaired surrogate escape"},
      {R"("\ud83dx\ude00")", "contains an unpaired surrogate escape", "contains an unpaired surrogate escape"},
      {R"("\ude00")", "contains an unpaired surrogate escape", "contains an unpaired surrogate escape"},
      {R"({"\udbff":1})", "contains an unpaired surrogate escape", "contains an unpaired surrogate escape"},
      {R"({"\udbff\udfff":1})", std::nullopt, std::nullopt},
      {nested(31), std::nullopt, std::nullopt},
      {nested(31, "[]"), std::nullopt, tooDeep},
      {nested(40), std::nullopt, tooDeep},
      {"[\"" + std::string(40, '[') + std::string(40, '{') + "\"]", std::nullopt, std::nullopt},  // inside a string
      {"[" + nested(30) + "," + nested(30) + "]", std::nullopt, std::nullopt},  // siblings, not deeper
      {R"({"n":1e999999})", "number 1e999999 out of range", std::nullopt},
      {R"([0,"1e999999",2])", std::nullopt, std::nullopt},  // a string, not a number
      {"[1" + std::string(200000, '0') + "]", "number 1" + std::string(31, '0') + "... out of range",
       std::nullopt},
      {"\"\xff\"", "is not valid UTF-8", "is not valid UTF-8"},
  };
  // Only the first 40 bytes are printed on failure, since one input carries 200,000 zeros.
  for (const auto& c : cases) {
    EXPECT_EQ(jsonFault(c.raw, kPostgres), c.postgres) << c.raw.substr(0, 40);
    EXPECT_EQ(jsonFault(c.raw, kMySQL), c.mysql) << c.raw.substr(0, 40);
  }
}

TEST(StorableTest, TextAndIdentifierFaults) {
  const struct {
    // Texts with a NUL inside need the s suffix; built from a plain literal, the string would end
    // at the first NUL and the case would test nothing.
    std::string text;
    std::optional<std::string> postgres;
    std::optional<std::string> mysql;
  } texts[] = {
      {"plain", std::nullopt, std::nullopt},
      {"a\0b"s, "contains a NUL character", std::nullopt},
      {"caf\xc3\xa9", std::nullopt, std::nullopt},
      {"caf\xc3", "is not valid UTF-8", "is not valid UTF-8"},
      {"\xed\xa0\x80", "is not valid UTF-8", "is not valid UTF-8"},  // an encoded surrogate
  };
  for (const auto& c : texts) {
    EXPECT_EQ(textFault(c.text, kPostgres), c.postgres) << c.text;
    EXPECT_EQ(textFault(c.text, kMySQL), c.mysql) << c.text;
  }
  // Identifier columns count characters, not bytes.
  EXPECT_EQ(identifierFault(std::string(100, 'a'), kPostgres), std::nullopt);
  EXPECT_EQ(identifierFault(std::string(101, 'a'), kMySQL), "too long (max 100 characters)");
  std::string wide;
  // The euro sign takes three bytes, so this identifier is 300 bytes long yet exactly 100
  // characters.
  for (int i = 0; i < 100; ++i) wide += "\xe2\x82\xac";
  EXPECT_EQ(identifierFault(wide, kPostgres), std::nullopt);
}

TEST(StorableTest, FilterThatCanMatchNothing) {
  domain::MemoryFilter ok;
  ok.Query = "lisbon";
  // The empty tag shows that an empty criterion does not rule a filter out.
  ok.Tags = {"a", ""};
  EXPECT_TRUE(filterCanMatch(ok, kPostgres));
  domain::MemoryFilter nulTag = ok;
  // One tag that cannot be stored is enough to rule out the whole filter, even beside good ones.
  nulTag.Tags.push_back("x\0"s);
  EXPECT_FALSE(filterCanMatch(nulTag, kPostgres));
  EXPECT_TRUE(filterCanMatch(nulTag, kMySQL));
  domain::MemoryFilter badSession = ok;
  // The byte 0xff occurs nowhere in valid UTF-8, so this fails even under the rules that allow
  // NUL.
  badSession.SessionID = "\xff";
  EXPECT_FALSE(filterCanMatch(badSession, kMySQL));
}

TEST(ModelOutputTest, FitModelText) {
  const struct {
    std::string in;
    // A limit in bytes, applied to what is left once NULs are dropped: "a\0\0\0bc" has six bytes,
    // keeps three and fits a limit of 3.
    std::size_t max;
    std::string out;
    // True only when the limit removed text; dropping NULs alone does not set it.
    bool cut;
  } cases[] = {
      {"short", 10, "short", false},
      {"a\0b\0"s, 10, "ab", false},
      {"abcdef", 4, "abcd", true},
      {"\xe2\x82\xac\xe2\x82\xac", 5, "\xe2\x82\xac", true},  // never half a character
      {"\xe2\x82\xac\xe2\x82\xac", 6, "\xe2\x82\xac\xe2\x82\xac", false},
      {"a\0\0\0bc"s, 3, "abc", false},  // NULs do not count
  };
  for (const auto& c : cases) {
    bool cut = false;
    EXPECT_EQ(fitModelText(c.in, c.max, &cut), c.out);
    EXPECT_EQ(cut, c.cut);
  }
}

TEST(ModelOutputTest, CapFactsKeepsTheFirstFifty) {
  std::vector<std::string> facts;
  // Numbered facts show which end is dropped: of 0 to 59, the last one kept must be 49.
  for (int i = 0; i < 60; ++i) facts.push_back("fact " + std::to_string(i));
  capFacts(facts, "test: truncating");
  ASSERT_EQ(facts.size(), 50u);
  EXPECT_EQ(facts.back(), "fact 49");
  std::vector<std::string> few = {"a", "b"};
  capFacts(few, "test: truncating");
  EXPECT_EQ(few.size(), 2u);
}

}  // namespace
}  // namespace ovrin::service
